// The analysis queue as the page sees it: the operation record of one analysis with its stages
// and states, the snapshot a reopened view picks a running analysis up from, the requests that
// start one, the failures App makes itself, and the input fingerprint of a run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/registry.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/domain/review.h"

namespace tamberlow::app {

// Stages, in the order one analysis passes them.
inline constexpr std::string_view StageQueued = "queued";
inline constexpr std::string_view StageLoadingPullRequestContext = "loadingPullRequestContext";
inline constexpr std::string_view StagePreparingContext = "preparingContext";
inline constexpr std::string_view StageAnalyzingChange = "analyzingChange";
inline constexpr std::string_view StageValidatingOutput = "validatingOutput";
inline constexpr std::string_view StageValidatingEvidence = "validatingEvidence";
inline constexpr std::string_view StageSavingReview = "savingReview";
inline constexpr std::string_view StageComplete = "complete";
inline constexpr std::string_view StageFailed = "failed";
inline constexpr std::string_view StageCancelled = "cancelled";

// States; the last three are terminal: an operation emits nothing after one of them.
inline constexpr std::string_view OperationQueued = "queued";
inline constexpr std::string_view OperationRunning = "running";
inline constexpr std::string_view OperationCompleted = "completed";
inline constexpr std::string_view OperationFailed = "failed";
inline constexpr std::string_view OperationCancelled = "cancelled";

inline constexpr std::string_view OperationKindAnalysis = "analysis";

inline constexpr std::string_view MessageWaitingForWorker = "Waiting for an analysis worker";
// A queued analysis while the workers cannot claim it for want of disk space.
inline constexpr std::string_view MessageWaitingForSpace =
    "Waiting for disk space: the disk that holds Tamberlow's database is full";
inline constexpr std::string_view MessageLoadingContext = "Loading GitHub discussion and checks";
inline constexpr std::string_view MessagePreparingContext = "Preparing bounded review context";
inline constexpr std::string_view MessageAnalyzingChange =
    "Analyzing the change with controlled read-only context";
inline constexpr std::string_view MessageSavingReview = "Saving the validated guided review";
inline constexpr std::string_view MessageAnalysisReady = "Analysis ready";
inline constexpr std::string_view MessageAnalysisCancelled = "Analysis cancelled";
inline constexpr std::string_view MessageQueuedAnalysisCancelled = "Queued analysis cancelled";

// The kept events of one unfinished operation.
inline constexpr size_t kOperationHistoryLimit = 100;
// At most this many analyses run at once, one per worker.
inline constexpr size_t kAnalysisWorkers = 2;

// One change of an analysis operation, as the page receives it.
struct Operation {
  std::string ID;         // the run's ID
  std::string SessionID;  // omitted when empty
  std::string Kind;       // "analysis"
  std::string Stage;
  std::string State;
  std::string Message;            // always written
  std::optional<double> Progress;  // never set by this system
  std::string RunID;               // omitted when empty
  std::optional<domain::AnalysisFailure> Failure;  // only in the state "failed"
  base::Time UpdatedAt;                            // stamped when emitted
  bool operator==(const Operation&) const = default;

  bool terminal() const;
};

struct OperationSnapshot {
  Operation operation;          // the latest event
  std::vector<Operation> events;  // the kept history, oldest first
  bool operator==(const OperationSnapshot&) const = default;
};

struct InboxAnalysis {
  domain::ReviewSession session;
  Operation operation;
  bool operator==(const InboxAnalysis&) const = default;
};

struct AnalysisRequest {
  std::optional<domain::AnalysisProfile> Profile;  // absent: the saved default
  bool SaveAsDefault = false;
  bool operator==(const AnalysisRequest&) const = default;
};

TAMBERLOW_JSON_DECLARE(Operation);
TAMBERLOW_JSON_DECLARE(OperationSnapshot);
TAMBERLOW_JSON_DECLARE(InboxAnalysis);
TAMBERLOW_JSON_DECLARE(AnalysisRequest);

// The refusal of a retry of an unchanged request the harness found too large.
inline constexpr std::string_view kOversizedRetryRefused =
    "input_too_large: Tamberlow will not repeat the unchanged oversized analysis request; change "
    "the profile or analysis plan";
inline constexpr std::string_view kAnalysisAlreadyRunning =
    "analysis is already running for this session";
// The refusal of an analysis of an archived session, also of one the archive overtook.
inline constexpr std::string_view kAnalysisOfArchivedSession =
    "This review is archived; restore it before starting an analysis.";
inline constexpr std::string_view kOperationNotActive = "operation is not active";
inline constexpr std::string_view kSessionIDRequired = "session ID is required";

// A failure App makes itself: "context_access_failed", "provider_failed" or
// "persistence_failed" with its title and message, action "retry", retryable, and the given
// technical details.
domain::AnalysisFailure appFailure(std::string_view code, std::string technicalDetails);

// "persistence_failed" for a run whose end the store could not record before any result came:
// "Analysis could not be recorded", action "retry", retryable, with the technical details.
domain::AnalysisFailure unrecordedFailure(std::string technicalDetails);

// A coverage of nothing read: counts zero, the omitted paths and the accesses empty lists.
domain::AnalysisCoverage emptyCoverage();

// "tamberlowTools" when the harness offers it, else "artifactFiles" when offered, else empty.
domain::ContextTransport controlledTransport(const domain::HarnessCapabilities& capabilities);

// SHA-256 (lower-case hexadecimal) of the compact JSON of the run's input: the session's pins,
// the harness version, the resolved profile, the transport, the schema and prompt versions and
// the pull request's own fields (not its discussion, checks, update time or review decision,
// which every run reloads), so that the same request gives the same fingerprint from the
// inbox and from the overview.
std::string inputFingerprint(const domain::ReviewSession& session,
                             const agent::Resolution& resolution,
                             const domain::ContextTransport& transport);

}  // namespace tamberlow::app
