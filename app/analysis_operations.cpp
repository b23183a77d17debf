// Live analysis operations: emitting an operation's events (its history, the operations log and
// the page), ending an operation as cancelled or failed, cancelling on request (also for the
// archive and App's shutdown), and the snapshot a reopened view picks a running analysis up from.
#include "app/analysis_operations.h"

#include "app/analysis_queue.h"
#include "app/common.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {
// The wake-ups that may wait for the workers.
constexpr size_t kWakeCapacity = 2;
}  // namespace

AnalysisOperations::AnalysisOperations(persistence::Store& store, const agent::Registry& harnesses,
                                       std::shared_ptr<process::Runner> runner,
                                       std::shared_ptr<git::Manager> repos,
                                       const domain::AppPaths& paths,
                                       std::shared_ptr<base::Clock> clock, ReviewSessions& sessions,
                                       UnrecordedRunEnds& runEnds, AppHooks hooks)
    : store_(store),
      harnesses_(harnesses),
      runner_(std::move(runner)),
      repos_(std::move(repos)),
      paths_(paths),
      clock_(std::move(clock)),
      sessions_(sessions),
      runEnds_(runEnds),
      hooks_(std::move(hooks)),
      analysisWake_(std::make_unique<base::Queue<bool>>(kWakeCapacity)) {}

Operation AnalysisOperations::emitOperation(Operation op) {
  op.UpdatedAt = clock_->now().utc();
  {
    std::unique_lock lock(mu_);
    if (op.terminal()) {
      operationHistory_.erase(op.ID);
    } else {
      std::deque<Operation>& history = operationHistory_[op.ID];
      history.push_back(op);
      while (history.size() > kOperationHistoryLimit) history.pop_front();
    }
  }
  persistence::Operation row;
  row.ID = op.ID;
  row.Kind = op.Kind;
  row.Subject = op.SessionID;
  row.Status = op.State;
  row.Detail = op.Message;
  row.UpdatedAt = op.UpdatedAt;
  // The log is a record for diagnosis; a failed write never changes the operation.
  (void)store_.SaveOperation(appContext(), row);
  base::json::Value payload = base::json::toValue(op);
  hooks_.emit(EventOperation, &payload);
  return op;
}

void AnalysisOperations::cancelAnalysisOperation(Operation op,
                                                 const domain::AnalysisCoverage& coverage) {
  op.Stage = std::string(StageCancelled);
  op.State = std::string(OperationCancelled);
  op.Message = std::string(MessageAnalysisCancelled);
  op.Failure.reset();
  // Under the application's context, so that a cancelled run is still recorded; an end the
  // store cannot take now is written once it can.
  if (!op.RunID.empty()) {
    (void)runEnds_.record(appContext(), op.RunID, op.SessionID, std::nullopt, coverage);
  }
  emitOperation(std::move(op));
}

void AnalysisOperations::failAnalysisOperation(Operation op, const domain::AnalysisFailure& failure,
                                               const domain::AnalysisCoverage& coverage) {
  domain::AnalysisFailure reported = failure;
  if (!op.RunID.empty()) {
    if (base::Status recorded =
            runEnds_.record(appContext(), op.RunID, op.SessionID, failure, coverage);
        !recorded) {
      // The run is over all the same; the store gets its end once it takes writes again.
      std::string details = safeMessage(recorded.error());
      reported = op.Stage == StageSavingReview
                     ? appFailure(domain::FailurePersistenceFailed, std::move(details))
                     : unrecordedFailure(std::move(details));
    }
  }
  op.Stage = std::string(StageFailed);
  op.State = std::string(OperationFailed);
  op.Message = reported.Message;
  op.Failure = std::move(reported);
  emitOperation(std::move(op));
}

void AnalysisOperations::forgetSessionAnalysis(const std::string& sessionID,
                                               const std::string& operationID) {
  std::unique_lock lock(mu_);
  signInAsked_.erase(operationID);
  // A newer request of the session may have taken the entry since.
  if (auto it = analysisBySession_.find(sessionID);
      it != analysisBySession_.end() && it->second == operationID) {
    analysisBySession_.erase(it);
  }
}

void AnalysisOperations::releaseAnalysis(const Operation& op) {
  std::unique_lock lock(mu_);
  active_.erase(op.ID);
  if (auto it = analysisBySession_.find(op.SessionID);
      it != analysisBySession_.end() && it->second == op.ID) {
    analysisBySession_.erase(it);
  }
}

void AnalysisOperations::claimFailed(const base::Error& err) {
  if (!base::is(err, persistence::ErrDatabaseFull)) return;
  {
    std::unique_lock lock(mu_);
    if (claimsWantSpace_) return;
    claimsWantSpace_ = true;
  }
  updateQueued(MessageWaitingForSpace);
}

void AnalysisOperations::claimSucceeded() {
  {
    std::unique_lock lock(mu_);
    if (!claimsWantSpace_) return;
    claimsWantSpace_ = false;
  }
  updateQueued(MessageWaitingForWorker);
}

void AnalysisOperations::updateQueued(std::string_view message) {
  std::vector<Operation> queued;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, history] : operationHistory_) {
      if (history.empty() || history.back().State != OperationQueued) continue;
      if (history.back().Message == message || active_.contains(id) || queuedUnsent_.contains(id) ||
          updatingQueued_.contains(id)) {
        continue;
      }
      // A cancelled run has left its session's entry before it sends its end.
      auto owner = analysisBySession_.find(history.back().SessionID);
      if (owner == analysisBySession_.end() || owner->second != id) continue;
      queued.push_back(history.back());
      updatingQueued_.insert(id);
    }
  }
  for (Operation& op : queued) {
    const std::string id = op.ID;
    op.Message = std::string(message);
    emitOperation(std::move(op));
    {
      std::unique_lock lock(mu_);
      updatingQueued_.erase(id);
    }
    queuedSent_.notify_all();
  }
}

bool AnalysisOperations::cancelActive(const std::string& operationID) {
  std::unique_lock lock(mu_);
  auto it = active_.find(operationID);
  if (it == active_.end()) return false;
  it->second();
  return true;
}

void AnalysisOperations::cancelAll() {
  std::vector<base::CancelFunc> active;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, cancel] : active_) active.push_back(cancel);
  }
  for (const base::CancelFunc& cancel : active) cancel();
}

std::unique_lock<std::mutex> AnalysisOperations::holdStarts() {
  return std::unique_lock<std::mutex>(startMu_);
}

base::Status AnalysisOperations::cancelSessionRun(const std::string& sessionID) {
  std::optional<std::string> operationID;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, start] : starting_) {
      if (start.first == sessionID) start.second();
    }
    if (auto it = analysisBySession_.find(sessionID); it != analysisBySession_.end()) {
      operationID = it->second;
    }
  }
  if (!operationID) return {};
  return CancelOperation(*operationID);
}

bool AnalysisOperations::sessionRunActive(const std::string& sessionID) const {
  std::shared_lock lock(mu_);
  return analysisBySession_.contains(sessionID);
}

base::Status AnalysisOperations::CancelOperation(const std::string& operationID) {
  // A registered run ends through its pipeline, which notices the cancellation.
  if (cancelActive(operationID)) return {};
  base::Context ctx = appContext();
  base::Expected<domain::AnalysisRun> run = store_.GetAnalysisRun(ctx, operationID);
  if (!run || run->Status != domain::AnalysisRunQueued) {
    return base::fail(std::string(kOperationNotActive));
  }
  {
    // A worker registers what it claims before it lets go of the claim lock: a run that is no
    // longer queued here is registered, or has ended.
    std::lock_guard claimLock(claimMu_);
    TAMBERLOW_TRY_ASSIGN(bool cancelled,
                         store_.CancelQueuedAnalysisRun(ctx, run->ID, emptyCoverage()));
    if (!cancelled) {
      if (cancelActive(operationID)) return {};
      return base::fail(std::string(kOperationNotActive));
    }
  }
  forgetSessionAnalysis(run->SessionID, run->ID);
  // A run inserted just now may still be sending its "queued" event, or one that says what the
  // queue waits for: "cancelled" follows them.
  awaitQueuedEvent(ctx, run->ID);
  Operation op;
  op.ID = run->ID;
  op.SessionID = run->SessionID;
  op.Kind = std::string(OperationKindAnalysis);
  op.Stage = std::string(StageCancelled);
  op.State = std::string(OperationCancelled);
  op.Message = std::string(MessageQueuedAnalysisCancelled);
  op.RunID = run->ID;
  emitOperation(std::move(op));
  return {};
}

base::Expected<std::optional<OperationSnapshot>> AnalysisOperations::GetActiveAnalysisOperation(
    const std::string& sessionID) {
  if (base::isBlank(sessionID)) return base::fail(std::string(kSessionIDRequired));
  {
    std::shared_lock lock(mu_);
    if (auto id = analysisBySession_.find(sessionID); id != analysisBySession_.end()) {
      if (auto history = operationHistory_.find(id->second);
          history != operationHistory_.end() && !history->second.empty()) {
        OperationSnapshot snapshot;
        snapshot.events.assign(history->second.begin(), history->second.end());
        snapshot.operation = snapshot.events.back();
        return std::optional<OperationSnapshot>(std::move(snapshot));
      }
    }
  }
  // Nothing in memory: a run queued or left running by a previous process, or none. A run
  // whose end the store could not write yet is over.
  TAMBERLOW_TRY_ASSIGN(std::optional<domain::AnalysisRun> latest,
                       store_.LatestAnalysisRun(appContext(), sessionID));
  if (!latest || runEnds_.holds(latest->ID)) return std::optional<OperationSnapshot>{};
  Operation op;
  if (latest->Status == domain::AnalysisRunQueued) {
    op.Stage = std::string(StageQueued);
    op.State = std::string(OperationQueued);
    std::shared_lock lock(mu_);
    op.Message = std::string(claimsWantSpace_ ? MessageWaitingForSpace : MessageWaitingForWorker);
  } else if (latest->Status == domain::AnalysisRunPreparing ||
             latest->Status == domain::AnalysisRunRunning) {
    op.Stage = std::string(StageLoadingPullRequestContext);
    op.State = std::string(OperationRunning);
    op.Message = std::string(MessageLoadingContext);
  } else {
    return std::optional<OperationSnapshot>{};
  }
  op.ID = latest->ID;
  op.RunID = latest->ID;
  op.SessionID = sessionID;
  op.Kind = std::string(OperationKindAnalysis);
  op.UpdatedAt = latest->UpdatedAt;
  return std::optional<OperationSnapshot>(OperationSnapshot{op, {op}});
}

}  // namespace tamberlow::app
