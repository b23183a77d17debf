// One item of an analysis run's event stream: how a harness adapter reports a run's progress
// and its one outcome to the review application.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/list.h"
#include "internal/domain/review.h"

namespace tamberlow::agent {

// The kind of an event. "completed", "failed" and "cancelled" are terminal: a run's stream
// carries exactly one of them, last.
using EventKind = std::string;
inline constexpr std::string_view EventStarted = "started";
inline constexpr std::string_view EventProgress = "progress";
inline constexpr std::string_view EventWarning = "warning";
inline constexpr std::string_view EventValidating = "validating";
inline constexpr std::string_view EventCompleted = "completed";
inline constexpr std::string_view EventFailed = "failed";
inline constexpr std::string_view EventCancelled = "cancelled";

bool IsTerminalEvent(std::string_view kind);

// The fixed messages of the events every run sends.
inline constexpr std::string_view MessageStarted = "Starting read-only analysis";
inline constexpr std::string_view MessageReadingContext = "Reading the prepared review context";
inline constexpr std::string_view MessageValidatingOutput = "Validating structured output";
inline constexpr std::string_view MessageCheckingEvidence = "Checking analysis evidence";
inline constexpr std::string_view MessageRecoverableWarning =
    "The harness reported a recoverable analysis warning.";
inline constexpr std::string_view MessageCompleted = "Analysis ready";
inline constexpr std::string_view MessageCancelled = "Analysis cancelled";

struct Event {
  EventKind Kind;
  std::string Message;
  // Only on "completed": the validated analysis, its validation issues and the run's coverage.
  std::optional<domain::ReviewAnalysis> Analysis;
  base::List<domain::ValidationIssue> Issues;  // omitted when empty
  std::optional<domain::AnalysisCoverage> Coverage;
  // Only on "failed".
  std::optional<domain::AnalysisFailure> Failure;
  // The error behind "failed" and "cancelled"; never written to JSON.
  std::optional<base::Error> Err;

  bool terminal() const { return IsTerminalEvent(Kind); }
};

// A non-terminal event of the given kind and message.
Event MakeEvent(std::string_view kind, std::string message);
// "completed" with the analysis, its issues and the coverage.
Event CompletedEvent(domain::ReviewAnalysis analysis, domain::AnalysisCoverage coverage);
// "cancelled" with the context's error.
Event CancelledEvent(base::Error err);

TAMBERLOW_JSON_DECLARE(Event);

}  // namespace tamberlow::agent
