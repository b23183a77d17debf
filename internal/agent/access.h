// Accounting of the agent's context accesses: the approved context tools, the tracker that
// checks every completed context-tool call against the bundle's manifest and turns the calls
// into the run's coverage, and the short progress texts shown while the agent works.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/analysisbundle/bundle.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/domain/review.h"

namespace tamberlow::agent {

// The six context tools, in their fixed order; the adapters build their allow-lists from it.
const std::vector<std::string>& ApprovedContextTools();
// True exactly for the six bare names (case-sensitive, without any prefix an agent adds).
bool IsAllowedContextTool(std::string_view name);

// One run's accounting. Owned by one task at a time; never touches the disk.
class AccessTracker {
 public:
  // A tracker over a copy of the manifest with empty tables; `clock` gives the accesses' time
  // (the system clock when null).
  explicit AccessTracker(analysisbundle::Manifest manifest,
                         std::shared_ptr<base::Clock> clock = nullptr);

  // Accounts one completed, successful context-tool call: the bare tool name, the call's input
  // as the agent sent it and the result as the agent received it (often wrapped in the agent's
  // own content records). A call whose omission decisions do not all hold is dropped without
  // an error and changes nothing. Errors (an unapproved tool, an unknown changed file, an
  // invalid diff range) end the reading of the agent's output.
  base::Status Record(std::string_view tool, std::string_view arguments, std::string_view result);

  // The coverage of what was recorded so far; changes nothing.
  domain::AnalysisCoverage Coverage() const;

 private:
  struct Range {
    int64_t Start = 0;
    int64_t End = 0;  // exclusive
  };
  const analysisbundle::Change* change(std::string_view id) const;

  analysisbundle::Manifest manifest_;
  std::shared_ptr<base::Clock> clock_;
  std::map<std::string, size_t, std::less<>> index_;  // change ID -> position in the manifest
  std::vector<domain::ContextAccess> accesses_;
  std::map<std::string, std::vector<Range>, std::less<>> ranges_;  // in call order, unmerged
  std::set<std::string, std::less<>> diffRead_;
  std::set<std::string, std::less<>> listed_;
  std::map<std::string, domain::DiffOmissionDecision, std::less<>> decisions_;
};

inline AccessTracker NewAccessTracker(analysisbundle::Manifest manifest,
                                      std::shared_ptr<base::Clock> clock = nullptr) {
  return AccessTracker(std::move(manifest), std::move(clock));
}

// The progress text for one context-tool call, or an empty text for a tool that is not
// approved.
std::string ContextActivityMessage(std::string_view tool, std::string_view arguments,
                                   const analysisbundle::Manifest& manifest);

}  // namespace tamberlow::agent
