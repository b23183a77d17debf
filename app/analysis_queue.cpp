// AnalysisOperations' queue: the operation records as JSON, turning a request into a queued run,
// and the two workers of AnalysisOperations that claim queued runs oldest first and run them.
#include "app/analysis_queue.h"

#include "app/analysis_operations.h"
#include "app/common.h"
#include "app/review_sessions.h"
#include "internal/analysis/schema.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/thread_edge.h"

namespace tamberlow::app {

namespace {

using base::json::field;
using base::json::kOmitEmpty;

const auto kOperation = std::make_tuple(
    field("id", &Operation::ID), field("sessionId", &Operation::SessionID, kOmitEmpty),
    field("kind", &Operation::Kind), field("stage", &Operation::Stage),
    field("state", &Operation::State), field("message", &Operation::Message),
    field("progress", &Operation::Progress), field("runId", &Operation::RunID, kOmitEmpty),
    field("failure", &Operation::Failure), field("updatedAt", &Operation::UpdatedAt));

const auto kOperationSnapshot = std::make_tuple(field("operation", &OperationSnapshot::operation),
                                                field("events", &OperationSnapshot::events));

const auto kInboxAnalysis = std::make_tuple(field("session", &InboxAnalysis::session),
                                            field("operation", &InboxAnalysis::operation));

const auto kAnalysisRequest =
    std::make_tuple(field("profile", &AnalysisRequest::Profile),
                    field("saveAsDefault", &AnalysisRequest::SaveAsDefault));

// The version of the launch prompt and analysis plan, part of every input fingerprint.
constexpr int64_t kPromptVersion = 3;
// How long a worker waits before it tries a claim that failed again.
constexpr std::chrono::milliseconds kClaimRetryDelay{250};

struct AppFailureText {
  std::string_view code;
  std::string_view title;
  std::string_view message;
};
constexpr AppFailureText kAppFailures[] = {
    {domain::FailureContextAccessFailed, "Review context could not be prepared",
     "Tamberlow could not prepare the bounded pull request context for analysis."},
    {domain::FailureProviderFailed, "Analysis did not complete",
     "The selected harness stopped before Tamberlow received a valid review."},
    {domain::FailurePersistenceFailed, "Analysis could not be saved",
     "Tamberlow received a result but could not save the guided review."},
};

bool blocksUnchangedRetry(const std::optional<domain::AnalysisRun>& latest,
                          const std::string& fingerprint) {
  return latest && latest->Status == domain::AnalysisRunFailed && latest->Failure &&
         (latest->Failure->Code == domain::FailureInputTooLarge ||
          latest->Failure->Code == domain::FailureRetryRequiresReplan) &&
         latest->InputFingerprint == fingerprint;
}

}  // namespace

TAMBERLOW_JSON_DEFINE(Operation, kOperation)
TAMBERLOW_JSON_DEFINE(OperationSnapshot, kOperationSnapshot)
TAMBERLOW_JSON_DEFINE(InboxAnalysis, kInboxAnalysis)
TAMBERLOW_JSON_DEFINE(AnalysisRequest, kAnalysisRequest)

bool Operation::terminal() const {
  return State == OperationCompleted || State == OperationFailed || State == OperationCancelled;
}

domain::AnalysisFailure appFailure(std::string_view code, std::string technicalDetails) {
  domain::AnalysisFailure f;
  for (const AppFailureText& t : kAppFailures) {
    if (t.code != code) continue;
    f.Title = std::string(t.title);
    f.Message = std::string(t.message);
  }
  f.Code = std::string(code);
  f.Action = std::string(domain::RetryActionRetry);
  f.Retryable = true;
  f.TechnicalDetails = std::move(technicalDetails);
  return f;
}

domain::AnalysisFailure unrecordedFailure(std::string technicalDetails) {
  domain::AnalysisFailure f =
      appFailure(domain::FailurePersistenceFailed, std::move(technicalDetails));
  f.Title = "Analysis could not be recorded";
  f.Message =
      "Tamberlow could not record the analysis in its database before it received a result.";
  return f;
}

domain::AnalysisCoverage emptyCoverage() {
  domain::AnalysisCoverage c;
  c.OmittedPaths.markFilled();
  c.Accesses.markFilled();
  return c;
}

domain::ContextTransport controlledTransport(const domain::HarnessCapabilities& capabilities) {
  bool artifactFiles = false;
  for (const domain::ContextTransport& t : capabilities.ContextTransports) {
    if (t == domain::ContextTransportTamberlowTools) return t;
    if (t == domain::ContextTransportArtifactFiles) artifactFiles = true;
  }
  return artifactFiles ? std::string(domain::ContextTransportArtifactFiles) : std::string();
}

std::string inputFingerprint(const domain::ReviewSession& session,
                             const agent::Resolution& resolution,
                             const domain::ContextTransport& transport) {
  base::json::Value input = base::json::Value::object();
  input["BaseSHA"] = session.BaseSHA;
  input["HeadSHA"] = session.HeadSHA;
  input["HarnessVersion"] = resolution.Capabilities.Version;
  input["Profile"] = base::json::toValue(resolution.Profile);
  input["Transport"] = transport;
  input["SchemaVersion"] = analysis::kSchemaVersion;
  input["PromptVersion"] = kPromptVersion;
  // The pull request's own fields only: the discussion, the checks and what moves with them
  // are reloaded by every run, and opening the pull request again empties them, so they would
  // make the same request look new from one path and not from another.
  domain::PullRequest pullRequest = session.PullRequest;
  pullRequest.Reviews = {};
  pullRequest.ReviewComments = {};
  pullRequest.CheckRuns = {};
  pullRequest.UpdatedAt = {};
  pullRequest.ReviewDecision.clear();
  pullRequest.ReviewState.clear();
  pullRequest.Relationships = {};
  pullRequest.AnalysisStatus.clear();
  pullRequest.Progress = {};
  pullRequest.RiskLevel.clear();
  pullRequest.SessionID.clear();
  input["PullRequest"] = base::json::toValue(pullRequest);
  return base::sha256Hex(base::json::dump(input));
}

// ---- starting ----

base::Expected<Operation> AnalysisOperations::StartAnalysis(const std::string& sessionID) {
  // Without a saved default nothing can start, whatever the session.
  base::Expected<domain::AnalysisProfile> saved = store_.GetAnalysisProfile(appContext());
  if (!saved) return base::fail(agent::MakeResolutionError(agent::FailureKind::NotConfigured));
  return startAnalysis(sessionID, *saved, false);
}

base::Expected<Operation> AnalysisOperations::StartAnalysisWithProfile(
    const std::string& sessionID, const AnalysisRequest& request) {
  return startAnalysis(sessionID, request.Profile, request.SaveAsDefault);
}

base::Expected<InboxAnalysis> AnalysisOperations::QueueInboxAnalysis(
    const domain::PullRequestRef& ref) {
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, sessions_.OpenPullRequest(ref));
  TAMBERLOW_TRY_ASSIGN(Operation operation, StartAnalysis(session.ID));
  session.AnalysisStatus = std::string(domain::AnalysisQueued);
  return InboxAnalysis{std::move(session), std::move(operation)};
}

base::Expected<Operation> AnalysisOperations::startAnalysis(
    const std::string& sessionID, std::optional<domain::AnalysisProfile> profile,
    bool saveAsDefault) {
  base::Context ctx = appContext();
  // The end of the session's last run, should the store not have taken it yet, goes in before
  // this request is judged; while the store still refuses it, so is the request.
  if (base::Status settled = runEnds_.settle(ctx, sessionID); !settled) {
    return base::fail(base::wrap("end the previous analysis", settled.error()));
  }
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_.GetSession(ctx, sessionID));
  if (session.ArchivedAt) return base::fail(std::string(kAnalysisOfArchivedSession));
  if (!profile) {
    base::Expected<domain::AnalysisProfile> saved = store_.GetAnalysisProfile(ctx);
    if (!saved) return base::fail(agent::MakeResolutionError(agent::FailureKind::NotConfigured));
    profile = *saved;
  }
  Operation op;
  TAMBERLOW_TRY_ASSIGN(op.ID, newID());
  op.SessionID = session.ID;
  op.Kind = std::string(OperationKindAnalysis);
  op.Stage = std::string(StageQueued);
  op.State = std::string(OperationQueued);
  op.Message = std::string(MessageWaitingForWorker);
  op.RunID = op.ID;

  // Known from here until it has queued or been refused, while its harness is resolved (the
  // probes take a while): an archive that comes meanwhile cancels it.
  auto [resolveCtx, cancelResolve] = base::withCancel(ctx);
  {
    std::unique_lock lock(mu_);
    starting_[op.ID] = {session.ID, cancelResolve};
  }
  const std::string id = op.ID;
  base::Expected<Operation> queued =
      queueAnalysis(ctx, resolveCtx, session, *profile, saveAsDefault, std::move(op));
  {
    std::unique_lock lock(mu_);
    starting_.erase(id);
  }
  cancelResolve();
  if (!queued) return queued;
  // A worker may claim the run as soon as it is inserted; it sends nothing before this event.
  Operation emitted = emitOperation(std::move(*queued));
  queuedEventSent(emitted.ID);
  wakeWorkers();
  return emitted;
}

base::Expected<Operation> AnalysisOperations::queueAnalysis(const base::Context& ctx,
                                                            const base::Context& resolveCtx,
                                                            const domain::ReviewSession& session,
                                                            const domain::AnalysisProfile& profile,
                                                            bool saveAsDefault, Operation op) {
  base::Expected<agent::Resolution> resolved = harnesses_.Resolve(resolveCtx, profile);
  if (!resolved) {
    if (resolveCtx.done()) return base::fail(cancelledStart(ctx, resolveCtx, session.ID));
    return base::fail(resolved.error());
  }
  domain::ContextTransport transport = controlledTransport(resolved->Capabilities);
  std::string fingerprint = inputFingerprint(session, *resolved, transport);

  TAMBERLOW_TRY_ASSIGN(std::optional<domain::AnalysisRun> latest,
                       store_.LatestAnalysisRun(ctx, session.ID));
  if (blocksUnchangedRetry(latest, fingerprint)) {
    return base::fail(std::string(kOversizedRetryRefused));
  }
  // Saved even when the request is refused below.
  if (saveAsDefault) TAMBERLOW_TRY(store_.SaveAnalysisProfile(ctx, resolved->Profile));

  domain::AnalysisRun run;
  run.ID = op.ID;
  run.SessionID = session.ID;
  run.Profile = resolved->Profile;
  run.HarnessVersion = resolved->Capabilities.Version;
  run.ContextTransport = transport;
  run.SchemaVersion = analysis::kSchemaVersion;
  run.InputFingerprint = fingerprint;
  run.Coverage = emptyCoverage();
  run.Status = std::string(domain::AnalysisRunQueued);

  std::lock_guard starts(startMu_);
  // The archive cancels under this lock: a request it cancelled inserts nothing, and a run
  // inserted before it is cancelled by the archive as a queued run.
  if (resolveCtx.done()) return base::fail(cancelledStart(ctx, resolveCtx, session.ID));
  {
    std::unique_lock lock(mu_);
    if (analysisBySession_.contains(session.ID)) {
      return base::fail(std::string(kAnalysisAlreadyRunning));
    }
    analysisBySession_[session.ID] = op.ID;
    queuedUnsent_.insert(op.ID);
    signInAsked_.insert(op.ID);
  }
  if (base::Status inserted = store_.StartAnalysisRun(ctx, run); !inserted) {
    forgetSessionAnalysis(session.ID, op.ID);
    queuedEventSent(op.ID);
    // The store refuses a second active run of the session, also one queued before a restart,
    // and a run of a session archived since it was read.
    if (base::is(inserted.error(), persistence::ErrSessionArchived)) {
      return base::fail(std::string(kAnalysisOfArchivedSession));
    }
    return base::fail(inserted.error());
  }
  return op;
}

base::Error AnalysisOperations::cancelledStart(const base::Context& ctx,
                                               const base::Context& resolveCtx,
                                               const std::string& sessionID) {
  base::Expected<domain::ReviewSession> now = store_.GetSession(ctx, sessionID);
  if (now && now->ArchivedAt) return base::Error(std::string(kAnalysisOfArchivedSession));
  return resolveCtx.err().value_or(base::Error(std::string(kAnalysisOfArchivedSession)));
}

void AnalysisOperations::queuedEventSent(const std::string& runID) {
  {
    std::unique_lock lock(mu_);
    queuedUnsent_.erase(runID);
  }
  queuedSent_.notify_all();
}

void AnalysisOperations::awaitQueuedEvent(const base::Context& ctx, const std::string& runID) {
  std::unique_lock lock(mu_);
  // The wait ends early only when the scheduler context does (shutdown).
  (void)base::waitFor(ctx, queuedSent_, lock, [&] {
    return !queuedUnsent_.contains(runID) && !updatingQueued_.contains(runID);
  });
}

void AnalysisOperations::wakeWorkers() {
  // A worker that wakes claims until the queue is empty, so a wake-up that finds the queue of
  // wake-ups full loses nothing.
  for (size_t i = 0; i < kAnalysisWorkers; ++i) {
    if (!analysisWake_->trySend(true)) break;
  }
}

// ---- the workers ----

void AnalysisOperations::analysisWorker(const base::Context& ctx) {
  for (;;) {
    // Ends the store could not write when their runs ended go in as soon as it takes them.
    std::optional<std::chrono::milliseconds> settleAgain = runEnds_.settleWhenDue(ctx);
    std::unique_lock claimLock(claimMu_);
    base::Expected<std::optional<domain::AnalysisRun>> claimed =
        store_.ClaimNextQueuedAnalysisRun(ctx);
    if (!claimed) {
      claimLock.unlock();
      if (ctx.done()) return;
      claimFailed(claimed.error());
      if (!base::sleepFor(ctx, kClaimRetryDelay)) return;
      continue;
    }
    if (*claimed) {
      // Registered at once, so that a cancellation from now on ends the run, also while its
      // session is read and its profile resolved.
      auto [runCtx, cancel] = base::withCancel(ctx);
      {
        std::unique_lock lock(mu_);
        active_[(*claimed)->ID] = cancel;
        // Also registers a run that a previous process queued.
        analysisBySession_[(*claimed)->SessionID] = (*claimed)->ID;
      }
      claimLock.unlock();
      claimSucceeded();
      // The worker's edge: a run that throws ends alone, as a failure, and the worker goes on.
      if (std::optional<base::Error> thrown = base::catchAtEdge(
              "analysis run", [&] { runQueuedAnalysis(ctx, runCtx, **claimed); })) {
        endThrownAnalysis(**claimed, *thrown);
      }
      cancel();
      continue;
    }
    claimLock.unlock();
    claimSucceeded();
    if (settleAgain) {
      // Idle while ends wait to be written: until a wake-up or their next try.
      auto [waitCtx, stopWaiting] = base::withTimeout(ctx, *settleAgain);
      base::Expected<std::optional<bool>> woken = analysisWake_->receive(waitCtx);
      stopWaiting();
      if (ctx.done() || (woken && !*woken)) return;
      continue;
    }
    base::Expected<std::optional<bool>> woken = analysisWake_->receive(ctx);
    if (!woken || !*woken) return;
  }
}

void AnalysisOperations::endThrownAnalysis(const domain::AnalysisRun& run, const base::Error& err) {
  Operation op;
  op.ID = run.ID;
  op.SessionID = run.SessionID;
  op.Kind = std::string(OperationKindAnalysis);
  op.RunID = run.ID;
  releaseAnalysis(op);
  failAnalysisOperation(std::move(op), appFailure(domain::FailureProviderFailed, safeMessage(err)),
                        emptyCoverage());
}

void AnalysisOperations::runQueuedAnalysis(const base::Context& schedulerCtx,
                                           const base::Context& runCtx,
                                           const domain::AnalysisRun& run) {
  Operation op;
  op.ID = run.ID;
  op.SessionID = run.SessionID;
  op.Kind = std::string(OperationKindAnalysis);
  op.Stage = std::string(StageLoadingPullRequestContext);
  op.State = std::string(OperationRunning);
  op.Message = std::string(MessageLoadingContext);
  op.RunID = run.ID;
  awaitQueuedEvent(schedulerCtx, run.ID);
  emitOperation(op);

  // A cancellation (or the end of the scheduler context, an orderly shutdown) during the two
  // steps before the pipeline ends the run as cancelled, and nothing after the step starts.
  auto endBeforePipeline = [&](const base::Error& err, std::string_view code) {
    releaseAnalysis(op);
    if (analysisWasCancelled(runCtx, err)) {
      cancelAnalysisOperation(op, emptyCoverage());
    } else {
      failAnalysisOperation(op, appFailure(code, safeMessage(err)), emptyCoverage());
    }
  };
  base::Expected<domain::ReviewSession> session = store_.GetSession(runCtx, run.SessionID);
  if (session && runCtx.done()) session = base::fail(*runCtx.err());
  if (!session) return endBeforePipeline(session.error(), domain::FailureContextAccessFailed);
  // The request of a run queued by this process asked whether the reviewer is signed in; one
  // queued before a restart asks now.
  agent::SignIn signIn = agent::SignIn::Ask;
  {
    std::unique_lock lock(mu_);
    if (signInAsked_.erase(run.ID) > 0) signIn = agent::SignIn::AskedAlready;
  }
  base::Expected<agent::Resolution> resolved = harnesses_.Resolve(runCtx, run.Profile, signIn);
  if (resolved && runCtx.done()) resolved = base::fail(*runCtx.err());
  if (!resolved) return endBeforePipeline(resolved.error(), domain::FailureProviderFailed);

  domain::ContextTransport transport = controlledTransport(resolved->Capabilities);
  prepareAndRunAnalysis(runCtx, std::move(op), *session, *resolved, transport);
}

void AnalysisOperations::startWorkers(const base::Context& schedulerCtx, base::WaitGroup& tasks) {
  tasks.add(static_cast<int>(kAnalysisWorkers));
  for (size_t i = 0; i < kAnalysisWorkers; ++i) {
    analysisWorkers_.emplace_back([this, schedulerCtx, &tasks] {
      analysisWorker(schedulerCtx);
      tasks.done();
    });
  }
}

void AnalysisOperations::joinWorkers() {
  for (std::thread& t : analysisWorkers_) {
    if (t.joinable()) t.join();
  }
  analysisWorkers_.clear();
}

}  // namespace tamberlow::app
