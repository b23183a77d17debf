// What the analysis pipeline decides on its own: the CI gate that holds an analysis back while
// checks fail or wait, and the reader through which the validator checks the evidence of an
// analysis at the pinned revisions.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/analysis/validate.h"
#include "internal/analysiscontext/git_reader.h"
#include "internal/base/list.h"
#include "internal/domain/records.h"
#include "internal/domain/review.h"

namespace tamberlow::app {

// The failure that holds the analysis back, or none. Each check is classed by its conclusion
// (trimmed, lower-cased; its status is not consulted): "success", "neutral" and "skipped" pass;
// "failure", "timed_out", "action_required" and "startup_failure" fail; anything else, the
// empty conclusion included, waits. Any failing check gives "checks_failed" naming the failing
// ones; else any waiting one gives "checks_pending" naming the waiting ones (names as given, in
// order, repeats kept).
std::optional<domain::AnalysisFailure> analysisCheckFailure(
    const base::List<domain::CheckRun>& checks);

// The validator's file reader over the pinned git objects of the prepared pull request: one
// analysis's reads go through one git child (analysiscontext::BatchFileReader), which ends with
// this reader. The reader's errors are returned unchanged; a binary file gives "evidence path
// is binary".
class EvidenceFileReader final : public analysis::FileReader {
 public:
  explicit EvidenceFileReader(std::shared_ptr<const analysiscontext::GitObjectReader> reader)
      : reader_(std::move(reader)) {}

  base::Expected<std::string> ReadFile(const base::Context& ctx, const domain::Revision& revision,
                                       const std::string& path) override;

 private:
  analysiscontext::BatchFileReader reader_;
};

}  // namespace tamberlow::app
