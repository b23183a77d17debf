// AnalysisOperations' run pipeline: what a worker does with a claimed, registered run. It reloads
// the discussion and checks, holds back while CI fails or waits, prepares the repository, builds
// and verifies the bundle, runs the harness, follows its events and saves the validated review with
// the run's completion. Every way out ends the operation exactly once and releases what the run
// took.
#include "app/analysis_pipeline.h"

#include "app/analysis_operations.h"
#include "app/analysis_queue.h"
#include "app/common.h"
#include "app/review_sessions.h"
#include "internal/agent/access.h"
#include "internal/analysisbundle/open.h"
#include "internal/analysisbundle/patch_source.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

// The save of a completed analysis has a time limit of its own.
constexpr std::chrono::seconds kSaveTimeout{10};

// Passing checks drop out of the gate. Failing and Waiting each feed a list of names of their own,
// and the two lists lead to different failures.
enum class CheckClass { Passing, Failing, Waiting };

CheckClass classify(const domain::CheckRun& check) {
  // The conclusion is normalised before any comparison, so " NEUTRAL " becomes "neutral" and
  // passes.
  std::string conclusion = base::toLowerASCII(base::trimSpace(check.Conclusion));
  if (conclusion == "success" || conclusion == "neutral" || conclusion == "skipped") {
    return CheckClass::Passing;
  }
  if (conclusion == "failure" || conclusion == "timed_out" || conclusion == "action_required" ||
      conclusion == "startup_failure") {
    return CheckClass::Failing;
  }
  // Waiting is the fallback: a running check with no conclusion lands here, and so do "cancelled",
  // "stale" or a value this code has never met. An unknown conclusion therefore holds the review
  // back instead of letting it through.
  return CheckClass::Waiting;
}

// Both gate outcomes share this shape and are retryable. The check names go only into
// TechnicalDetails: the prefix "Waiting checks: " with the names build and lint gives "Waiting
// checks: build, lint".
domain::AnalysisFailure gateFailure(std::string_view code, std::string_view title,
                                    std::string_view message, std::string_view prefix,
                                    const std::vector<std::string>& names) {
  domain::AnalysisFailure f;
  f.Code = std::string(code);
  f.Title = std::string(title);
  f.Message = std::string(message);
  f.Action = std::string(domain::RetryActionRetry);
  f.Retryable = true;
  f.TechnicalDetails = std::string(prefix) + base::join(names, ", ");
  return f;
}

}  // namespace

std::optional<domain::AnalysisFailure> analysisCheckFailure(
    const base::List<domain::CheckRun>& checks) {
  // Both lists are filled over the whole input before either is looked at. A waiting check that
  // comes first must not hide a failing one after it: "in_progress" followed by "failure" reports
  // only the failing check.
  std::vector<std::string> failing, waiting;
  for (const domain::CheckRun& check : checks) {
    switch (classify(check)) {
      case CheckClass::Passing: break;
      case CheckClass::Failing: failing.push_back(check.Name); break;
      case CheckClass::Waiting: waiting.push_back(check.Name); break;
    }
  }
  if (!failing.empty()) {
    return gateFailure(domain::FailureChecksFailed, "Review paused while CI is failing",
                       "Fix or rerun the failing checks before Tamberlow spends model time while "
                       "CI is failing.",
                       "Failing checks: ", failing);
  }
  if (!waiting.empty()) {
    return gateFailure(domain::FailureChecksPending, "Review is waiting for CI",
                       "Tamberlow will start the deep review after the current checks are rerun "
                       "or finish successfully.",
                       "Waiting checks: ", waiting);
  }
  // A pull request without checks ends here too, since both lists stay empty, so a repository
  // without CI is never held back.
  return std::nullopt;
}

base::Expected<std::string> EvidenceFileReader::ReadFile(const base::Context& ctx,
                                                         const domain::Revision& revision,
                                                         const std::string& path) {
  TAMBERLOW_TRY_ASSIGN(analysiscontext::FileText file, reader_.ReadFile(ctx, revision, path));
  // The flag is tested before the text is used, so the validator never compares quoted evidence
  // with binary content.
  if (file.Binary) return base::fail("evidence path is binary");
  // The text is a member of a local, which a plain return would copy; the explicit move avoids
  // that for large files.
  return std::move(file.Text);
}

// ---- the pipeline ----

std::set<std::string> AnalysisOperations::activeBundles() const {
  // Reading takes the shared side of the lock, while runAnalysis inserts and erases under the
  // exclusive side. The caller gets a copy, a snapshot that may be out of date as soon as the lock
  // is gone.
  std::shared_lock lock(mu_);
  return activeBundles_;
}

// Takes op by value and carries it from stage to stage; each emitOperation call publishes the
// fields as they stand at that moment. Every step that can fail returns at once after ending the
// operation, so a later step can rely on all earlier ones having succeeded.
void AnalysisOperations::prepareAndRunAnalysis(const base::Context& runCtx, Operation op,
                                               const domain::ReviewSession& claimed,
                                               const agent::Resolution& harness,
                                               const domain::ContextTransport& transport) {
  // Until the bundle exists the registrations go before the terminal event.
  auto endEarly = [&](const base::Error& err, bool cancellable) {
    // A listener that reacts to the terminal event by starting a new analysis must find the
    // session free, so the release comes first.
    releaseAnalysis(op);
    if (cancellable && analysisWasCancelled(runCtx, err)) {
      cancelAnalysisOperation(op, emptyCoverage());
    } else {
      failAnalysisOperation(op, appFailure(domain::FailureContextAccessFailed, safeMessage(err)),
                            emptyCoverage());
    }
  };

  op.Stage = std::string(StageLoadingPullRequestContext);
  op.Message = std::string(MessageLoadingContext);
  emitOperation(op);
  base::Expected<domain::ReviewSession> reloaded =
      sessions_.RefreshPullRequestContext(runCtx, claimed.ID);
  if (!reloaded) return endEarly(reloaded.error(), true);

  // The gate judges the checks that were just reloaded, not those in claimed, which may have
  // changed while the run sat in the queue. It stands before the preparation, so a held run costs
  // neither repository work nor model time.
  if (std::optional<domain::AnalysisFailure> held =
          analysisCheckFailure(reloaded->PullRequest.CheckRuns)) {
    // This path does not use endEarly, because the failure is already built and must keep its own
    // code and message instead of becoming a context access failure.
    releaseAnalysis(op);
    return failAnalysisOperation(op, *held, emptyCoverage());
  }

  op.Stage = std::string(StagePreparingContext);
  op.Message = std::string(MessagePreparingContext);
  emitOperation(op);
  base::Expected<std::shared_ptr<const PreparedState>> prepared =
      sessions_.ensurePrepared(runCtx, claimed.ID);
  if (!prepared) return endEarly(prepared.error(), true);

  // A read that fails because the run was cancelled is a cancellation too.
  base::Expected<domain::ReviewSession> session = store_.GetSession(runCtx, claimed.ID);
  if (!session) return endEarly(session.error(), true);

  // From here runAnalysis owns the terminal event and the release, and op has been moved from, so
  // nothing may use it afterwards. The session handed on is the one just read back, not claimed.
  // The local prepared pointer keeps the state alive for the whole call.
  runAnalysis(runCtx, std::move(op), *session, **prepared, harness, transport);
}

void AnalysisOperations::runAnalysis(const base::Context& runCtx, Operation op,
                                     const domain::ReviewSession& session,
                                     const PreparedState& prepared,
                                     const agent::Resolution& harness,
                                     const domain::ContextTransport& transport) {
  // The bundle is built under the application's data root, the same root that analyzeBundle later
  // passes to Open together with the lease's path and digest.
  analysisbundle::Builder builder;
  builder.Root = analysisbundle::BundleRoot(paths_.Root);
  builder.Patches = std::make_shared<analysisbundle::ManagerPatchSource>(repos_);
  analysisbundle::BuildInput input;
  input.PullRequest = session.PullRequest;
  input.Repository = prepared.Repository;
  input.Files = prepared.Files;
  base::Expected<std::shared_ptr<analysisbundle::Lease>> lease = builder.Build(runCtx, input);
  if (!lease) {
    if (analysisWasCancelled(runCtx, lease.error())) {
      cancelAnalysisOperation(op, emptyCoverage());
    } else {
      failAnalysisOperation(
          op, appFailure(domain::FailureContextAccessFailed, safeMessage(lease.error())),
          emptyCoverage());
    }
    releaseAnalysis(op);
    return;
  }
  // The path is copied out once, so that the insertion before the analysis and the erasure after
  // it use the same key.
  const std::string bundlePath = (*lease)->Path();
  {
    std::unique_lock lock(mu_);
    activeBundles_.insert(bundlePath);
  }
  // This call returns only after the terminal event has gone out, whichever way the analysis
  // ended, so the cleanup below needs no branches.
  analyzeBundle(runCtx, op, session, prepared, harness, transport, **lease);
  // After the terminal event: the bundle leaves the protected set, then the disk, and only then
  // may the session start another analysis.
  {
    std::unique_lock lock(mu_);
    activeBundles_.erase(bundlePath);
  }
  (void)(*lease)->Close();
  releaseAnalysis(op);
}

void AnalysisOperations::analyzeBundle(const base::Context& runCtx, Operation& op,
                                       const domain::ReviewSession& session,
                                       const PreparedState& prepared,
                                       const agent::Resolution& harness,
                                       const domain::ContextTransport& transport,
                                       const analysisbundle::Lease& lease) {
  auto fail = [&](std::string_view code, std::string details,
                  const domain::AnalysisCoverage& coverage) {
    failAnalysisOperation(op, appFailure(code, std::move(details)), coverage);
  };

  base::Expected<analysisbundle::Bundle> bundle =
      analysisbundle::Open(paths_.Root, lease.Path(), lease.Digest());
  if (!bundle) {
    return fail(domain::FailureContextAccessFailed, safeMessage(bundle.error()), emptyCoverage());
  }
  // The coverage starts from the manifest before anything is read. A run that fails at once is
  // thus still stored with its number of changed files, where emptyCoverage would lose it.
  domain::AnalysisCoverage coverage = agent::NewAccessTracker(bundle->Manifest()).Coverage();
  base::Expected<std::shared_ptr<analysiscontext::GitObjectReader>> reader =
      analysiscontext::NewGitObjectReader(runner_, prepared.Repository.CachePath,
                                          session.BaseSHA, session.HeadSHA);
  if (!reader) {
    return fail(domain::FailureContextAccessFailed, safeMessage(reader.error()), coverage);
  }

  op.Stage = std::string(StageAnalyzingChange);
  op.Message = std::string(MessageAnalyzingChange);
  emitOperation(op);
  // The run is marked as running before the harness is started. If the mark cannot be written, the
  // agent is not launched at all.
  if (base::Status marked = store_.MarkAnalysisRunRunning(runCtx, op.RunID); !marked) {
    if (analysisWasCancelled(runCtx, marked.error())) return cancelAnalysisOperation(op, coverage);
    return failAnalysisOperation(op, unrecordedFailure(safeMessage(marked.error())), coverage);
  }

  agent::AnalyzeInput in;
  in.Bundle = lease.Reference();
  in.DataRoot = paths_.Root;
  in.Profile = harness.Profile;
  in.ContextTransport = transport;
  in.Snapshot.BaseSHA = session.BaseSHA;
  in.Snapshot.HeadSHA = session.HeadSHA;
  // The evidence reader shares ownership of the git object reader, so the harness can go on using
  // it for as long as it holds the snapshot.
  in.Snapshot.Files = std::make_shared<EvidenceFileReader>(*reader);
  // Should this process die while the agent runs, the next start ends what is left of its
  // group by this record. A failed write only loses that second guard.
  in.OnAgentStart = [store = &store_, runID = op.RunID](const process::StartedProcess& p) {
    (void)store->RecordAnalysisRunProcess(base::Context::background(), runID, p.Group,
                                          static_cast<int64_t>(p.StartTicks));
  };
  base::Expected<std::unique_ptr<agent::EventStream>> stream =
      harness.Adapter->AnalyzeChange(runCtx, in);
  if (!stream) {
    if (analysisWasCancelled(runCtx, stream.error())) return cancelAnalysisOperation(op, coverage);
    return fail(domain::FailureProviderFailed, safeMessage(stream.error()), coverage);
  }
  // The stream belongs to this frame and is destroyed on return, before runAnalysis closes the
  // bundle the agent was reading.
  followAnalysis(runCtx, op, **stream, coverage);
}

void AnalysisOperations::followAnalysis(const base::Context& runCtx, Operation& op,
                                        agent::EventStream& stream,
                                        domain::AnalysisCoverage& coverage) {
  // The stream is read under a context of its own: once the run's context ends, a read under it
  // would give the context's error instead of the run's terminal "cancelled". Every stream ends
  // with its terminal event or closes, so this read never hangs.
  const base::Context reading = base::Context::background();
  for (;;) {
    base::Expected<std::optional<agent::Event>> next = stream.Receive(reading);
    // An error from the stream and its plain end are treated alike: both leave the loop, and the
    // code after it decides between cancelled and failed.
    if (!next || !*next) break;
    agent::Event event = std::move(**next);
    op.Message = event.Message;
    // Coverage is replaced, not added up, so the last event that carries one decides what is
    // stored. This happens before the cancellation test, so a cancelled run keeps its latest
    // numbers too.
    if (event.Coverage) coverage = *event.Coverage;
    // Once the run is cancelled only the harness's end counts, and a review it completed
    // anyway is not saved: no later stage starts.
    if (runCtx.done() && event.Kind != agent::EventFailed &&
        event.Kind != agent::EventCancelled) {
      if (event.Kind == agent::EventCompleted) return cancelAnalysisOperation(op, coverage);
      // Other events are dropped without being published, but reading goes on until the harness
      // reports its end.
      continue;
    }

    // A warning or progress event sets the stage back to analyzing even after a validating stage,
    // so stages may move backwards.
    if (event.Kind == agent::EventStarted || event.Kind == agent::EventWarning ||
        event.Kind == agent::EventProgress) {
      op.Stage = std::string(StageAnalyzingChange);
      emitOperation(op);
    } else if (event.Kind == agent::EventValidating) {
      // The two validation steps share one event kind, and only the message tells them apart.
      // "Validating STRUCTURED output" gives validatingOutput; "Checking analysis evidence" gives
      // validatingEvidence. Rewording an adapter's message can therefore change the stage.
      bool structured = base::toLowerASCII(event.Message).find("structured") != std::string::npos;
      op.Stage = std::string(structured ? StageValidatingOutput : StageValidatingEvidence);
      emitOperation(op);
    } else if (event.Kind == agent::EventFailed) {
      // The event's own error is preferred to its message, because a wrapped cancellation can be
      // recognised only in the error.
      base::Error err = event.Err ? *event.Err : base::Error(event.Message);
      if (analysisWasCancelled(runCtx, err)) return cancelAnalysisOperation(op, coverage);
      // A failure the adapter has already classified, such as a timeout, is passed on unchanged;
      // the general provider failure is only for events without one.
      if (event.Failure) return failAnalysisOperation(op, *event.Failure, coverage);
      return failAnalysisOperation(
          op, appFailure(domain::FailureProviderFailed, safeMessage(err)), coverage);
    } else if (event.Kind == agent::EventCancelled) {
      return cancelAnalysisOperation(op, coverage);
    } else if (event.Kind == agent::EventCompleted) {
      return completeAnalysis(op, std::move(event.Analysis), coverage);
    } else {
      // An unknown kind still publishes its message but leaves the stage as it was.
      emitOperation(op);
    }
  }
  // Reached when the stream stopped without a terminal event. If the run's context has ended, that
  // explains the silence; otherwise it counts as a provider failure.
  if (runCtx.done()) return cancelAnalysisOperation(op, coverage);
  failAnalysisOperation(op,
                        appFailure(domain::FailureProviderFailed,
                                   "analysis stream ended without a completed review model"),
                        coverage);
}

void AnalysisOperations::completeAnalysis(Operation& op,
                                          std::optional<domain::ReviewAnalysis> analysis,
                                          const domain::AnalysisCoverage& coverage) {
  // The harness can report completion and still deliver no analysis. This is caught before the
  // saving stage is announced, so nothing is stored as completed.
  if (!analysis) {
    return failAnalysisOperation(
        op,
        appFailure(domain::FailureProviderFailed, "analysis completed without a review model"),
        coverage);
  }
  op.Stage = std::string(StageSavingReview);
  op.Message = std::string(MessageSavingReview);
  emitOperation(op);
  base::Status saved;
  {
    // Not under the run's context: a cancellation now does not stop the save.
    auto [saveCtx, release] = base::withTimeout(appContext(), kSaveTimeout);
    saved = store_.CompleteAnalysisRun(saveCtx, op.RunID, *analysis, coverage);
    release();
  }
  if (!saved) {
    // The run was ended meanwhile (its session archived): that is a cancellation.
    base::Expected<domain::AnalysisRun> run = store_.GetAnalysisRun(appContext(), op.RunID);
    // Only a stored status of cancelled turns the failed save into a cancellation. If the run
    // cannot be read back either, the save's own error is reported.
    if (run && run->Status == domain::AnalysisRunCancelled) {
      return cancelAnalysisOperation(op, coverage);
    }
    return failAnalysisOperation(
        op, appFailure(domain::FailurePersistenceFailed, safeMessage(saved.error())), coverage);
  }
  // Success is announced only after the store has accepted the review, so a client that reads the
  // session on this event finds it there. The session event follows the terminal one.
  op.Stage = std::string(StageComplete);
  op.State = std::string(OperationCompleted);
  op.Message = std::string(MessageAnalysisReady);
  emitOperation(op);
  base::json::Value payload = {{"sessionId", op.SessionID}, {"reason", "analysisReady"}};
  hooks_.emit(EventSession, &payload);
}

}  // namespace tamberlow::app
