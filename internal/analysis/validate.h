// Turns a decoded analysis document into the validated guided review: presentation repaired,
// structure checked, every cited line range checked against the pinned base and head
// revisions, every statement marked with whether valid evidence supports it.
#pragma once

#include <memory>
#include <string>

#include "internal/analysis/schema.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/domain/review.h"

namespace tamberlow::analysis {

// Reads one file at one of the two pinned revisions. Any error counts as the file not
// existing at that revision.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // revision is "base" or "head"; path is repository-relative.
  virtual base::Expected<std::string> ReadFile(const base::Context& ctx,
                                               const domain::Revision& revision,
                                               const std::string& path) = 0;
};

// The pinned revisions of one run and the reader over them.
struct Snapshot {
  std::string BaseSHA;
  std::string HeadSHA;
  std::shared_ptr<FileReader> Files;
};

// Validation issue codes.
inline constexpr std::string_view IssueInvalidEvidence = "invalid_evidence";
inline constexpr std::string_view IssueUnsupportedSummary = "unsupported_summary";
inline constexpr std::string_view IssueUnsupportedAffectedArea = "unsupported_affected_area";
inline constexpr std::string_view IssueUnsupportedBehavioralChange =
    "unsupported_behavioral_change";
inline constexpr std::string_view IssueUnsupportedRisk = "unsupported_risk";
inline constexpr std::string_view IssueUnsupportedClaim = "unsupported_claim";
inline constexpr std::string_view IssueInvalidPath = "invalid_path";
inline constexpr std::string_view IssueUnverifiedSymbol = "unverified_symbol";
inline constexpr std::string_view IssueUnverifiedTest = "unverified_test";

// Validates one decoded document against the snapshot. Reads files only through the
// snapshot's reader, one call at a time on the calling thread, and each (revision, path) at
// most once per call, whether the read succeeds or fails. Keeps no state between calls.
// Fails when the document was made for other revisions, lacks the structure of a guided
// review, or has nothing substantive and evidenced left; everything else is recorded as a
// validation issue in the result.
base::Expected<domain::ReviewAnalysis> Validate(const base::Context& ctx, const Snapshot& snapshot,
                                                const rawAnalysis& raw);

}  // namespace tamberlow::analysis
