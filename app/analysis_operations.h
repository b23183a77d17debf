// The analysis operations: turning a request into a queued run, the two workers that claim
// queued runs oldest first and run them through the pipeline, and the live operations the page
// follows (their events, their cancellation, the snapshot a reopened view picks one up from).
//
// Owns the workers' wake-ups and threads, the registered runs with their cancel functions, the
// session -> operation map, the kept events of each unfinished operation, the analysis bundles in
// use, and the hand-off of each run's "queued" event to the worker that claims it.
//
// Locks: mu_ guards the maps, the bundles in use and the queued hand-off, and is held only around
// them (a run's cancel function is called under it): never across a store, git, GitHub or harness
// call, nor a hook. claimMu_ is held by a worker from its claim until the claimed run is
// registered, and by a cancellation of a queued run around the store's cancellation, so that a
// cancellation finds every run either queued or registered. startMu_ is held by a start from its
// last check until its run is inserted, and by the archive (holdStarts) from the cancellation of
// the session's analysis until the store has archived the session, so that a start is either
// cancelled by the archive or inserts its run before it (and the archive cancels that run); both
// hold it across store calls. Order: startMu_, then claimMu_, then mu_ or the store's connection.
// While the archive holds startMu_ it takes the publications' preview lock (the archive's own
// order). App's locks are never held together with these, and none of these is held when a hook
// is called or the review sessions are asked.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/analysis_queue.h"
#include "app/common.h"
#include "app/prepared_cache.h"
#include "app/run_ends.h"
#include "internal/agent/registry.h"
#include "internal/analysisbundle/bundle.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/queue.h"
#include "internal/base/time.h"
#include "internal/domain/records.h"
#include "internal/domain/review.h"
#include "internal/git/manager.h"
#include "internal/persistence/store.h"
#include "internal/process/runner.h"

namespace tamberlow::app {

class ReviewSessions;

class AnalysisOperations {
 public:
  AnalysisOperations(persistence::Store& store, const agent::Registry& harnesses,
                     std::shared_ptr<process::Runner> runner, std::shared_ptr<git::Manager> repos,
                     const domain::AppPaths& paths, std::shared_ptr<base::Clock> clock,
                     ReviewSessions& sessions, UnrecordedRunEnds& runEnds, AppHooks hooks);
  AnalysisOperations(const AnalysisOperations&) = delete;
  AnalysisOperations& operator=(const AnalysisOperations&) = delete;

  // --- The page's operations; each runs under the app context.

  // Queues an analysis of the session with the saved default; without one, the
  // "configuration_required" refusal before anything else is read.
  base::Expected<Operation> StartAnalysis(const std::string& sessionID);
  // Queues with the request's profile, or the saved default when it names none; the profile is
  // saved as the default when asked, also when the request is then refused as already running.
  base::Expected<Operation> StartAnalysisWithProfile(const std::string& sessionID,
                                                     const AnalysisRequest& request);
  // Opens the pull request (ReviewSessions::OpenPullRequest) and queues its session with the
  // saved default.
  base::Expected<InboxAnalysis> QueueInboxAnalysis(const domain::PullRequestRef& ref);
  // Cancels a running analysis through its pipeline, or a queued one at once; anything else is
  // "operation is not active".
  base::Status CancelOperation(const std::string& operationID);
  // The session's unfinished analysis with its kept events, or, after a restart, one built from
  // its stored queued or running run; none otherwise.
  base::Expected<std::optional<OperationSnapshot>> GetActiveAnalysisOperation(
      const std::string& sessionID);

  // Stamps the operation and records it: in its history (the last 100 events of an unfinished
  // operation; a terminal event drops the history), in the operations log (a failed write is
  // ignored) and to the page. Takes mu_ only around the history. Returns the operation as
  // emitted.
  Operation emitOperation(Operation op);

  // --- For the archive.
  // While the returned lock is held, no start inserts a run: the archive holds it from
  // cancelSessionRun until the store has archived the session. Takes startMu_.
  [[nodiscard]] std::unique_lock<std::mutex> holdStarts();
  // Cancels the session's queued or running analysis as CancelOperation does, or a start still
  // resolving its harness; ok when none.
  base::Status cancelSessionRun(const std::string& sessionID);
  // Whether an analysis of the session is queued or running in this process.
  bool sessionRunActive(const std::string& sessionID) const;
  // The analysis bundles that running analyses use now; the clean-up job leaves them alone.
  std::set<std::string> activeBundles() const;

  // --- For App's lifecycle.
  // Starts the two workers on the scheduler context; each counts itself in `tasks` while it
  // runs. Called once.
  void startWorkers(const base::Context& schedulerCtx, base::WaitGroup& tasks);
  // Up to two wake-ups, without waiting.
  void wakeWorkers();
  // Calls the cancel function of every registered run.
  void cancelAll();
  // Joins the workers' threads (after the scheduler context was cancelled).
  void joinWorkers();

 private:
  base::Expected<Operation> startAnalysis(const std::string& sessionID,
                                          std::optional<domain::AnalysisProfile> profile,
                                          bool saveAsDefault);
  // From the request in starting_ to the inserted run; `resolveCtx` is the request's own, which
  // the archive cancels.
  base::Expected<Operation> queueAnalysis(const base::Context& ctx, const base::Context& resolveCtx,
                                          const domain::ReviewSession& session,
                                          const domain::AnalysisProfile& profile,
                                          bool saveAsDefault, Operation op);
  // Why a start whose own context was cancelled did not queue: the archive came (its session is
  // archived now), else the cancellation itself.
  base::Error cancelledStart(const base::Context& ctx, const base::Context& resolveCtx,
                             const std::string& sessionID);
  // Claims queued runs oldest first until the context ends.
  void analysisWorker(const base::Context& ctx);
  // Runs a claimed run that was registered under its own context `runCtx` (derived from the
  // scheduler context) with its cancel function.
  void runQueuedAnalysis(const base::Context& schedulerCtx, const base::Context& runCtx,
                         const domain::AnalysisRun& run);
  // Ends a claimed run that runQueuedAnalysis left by an exception: released and failed.
  void endThrownAnalysis(const domain::AnalysisRun& run, const base::Error& err);
  void prepareAndRunAnalysis(const base::Context& runCtx, Operation op,
                             const domain::ReviewSession& claimed, const agent::Resolution& harness,
                             const domain::ContextTransport& transport);
  void runAnalysis(const base::Context& runCtx, Operation op, const domain::ReviewSession& session,
                   const PreparedState& prepared, const agent::Resolution& harness,
                   const domain::ContextTransport& transport);
  // From the opened bundle to the terminal event; the caller removes the bundle afterwards.
  void analyzeBundle(const base::Context& runCtx, Operation& op,
                     const domain::ReviewSession& session, const PreparedState& prepared,
                     const agent::Resolution& harness, const domain::ContextTransport& transport,
                     const analysisbundle::Lease& lease);
  void followAnalysis(const base::Context& runCtx, Operation& op, agent::EventStream& stream,
                      domain::AnalysisCoverage& coverage);
  void completeAnalysis(Operation& op, std::optional<domain::ReviewAnalysis> analysis,
                        const domain::AnalysisCoverage& coverage);
  // Terminal events: the run recorded under appContext, then emitted. An end the store cannot
  // record is kept (UnrecordedRunEnds) and written later; a failure that cannot be recorded is
  // reported as "persistence_failed", in the words of a save when a result had come and of a
  // record before one otherwise.
  void cancelAnalysisOperation(Operation op, const domain::AnalysisCoverage& coverage);
  void failAnalysisOperation(Operation op, const domain::AnalysisFailure& failure,
                             const domain::AnalysisCoverage& coverage);
  // Drops the run's cancel function and its session's entry, the latter only while it names
  // this operation.
  void releaseAnalysis(const Operation& op);
  void forgetSessionAnalysis(const std::string& sessionID, const std::string& operationID);
  // A worker's claim failed, or succeeded: while claims fail for want of disk space, the queued
  // operations say so, and once one succeeds they wait for a worker again.
  void claimFailed(const base::Error& err);
  void claimSucceeded();
  // The queued operations' latest events get the message; those a worker has registered or a
  // cancellation has ended, or whose "queued" event is still being sent, are left alone.
  void updateQueued(std::string_view message);
  // Calls the registered cancel function of the operation; false when there is none.
  bool cancelActive(const std::string& operationID);
  // Marks the run's "queued" event as sent (or as never to be sent) and wakes the worker that
  // may wait for it.
  void queuedEventSent(const std::string& runID);
  // Waits until the run's "queued" event, and any event of what the queue waits for, has been
  // sent, or the context ends.
  void awaitQueuedEvent(const base::Context& ctx, const std::string& runID);

  base::Context appContext() const { return hooks_.appContext(); }

  persistence::Store& store_;
  const agent::Registry& harnesses_;
  std::shared_ptr<process::Runner> runner_;
  std::shared_ptr<git::Manager> repos_;
  const domain::AppPaths& paths_;
  std::shared_ptr<base::Clock> clock_;
  // Opens the pull request of an inbox analysis, and reloads and prepares the session of a run.
  ReviewSessions& sessions_;
  // The runs' ends the store could not write yet.
  UnrecordedRunEnds& runEnds_;
  AppHooks hooks_;

  // See the top of this file.
  std::mutex startMu_;
  std::mutex claimMu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, base::CancelFunc> active_;        // guarded by mu_: operation ID -> cancel
  // The starts still resolving their harness: operation ID -> session ID and cancel.
  std::map<std::string, std::pair<std::string, base::CancelFunc>> starting_;  // guarded by mu_
  std::map<std::string, std::string> analysisBySession_;  // guarded by mu_
  std::set<std::string> activeBundles_;                   // guarded by mu_
  // Runs inserted as queued whose "queued" event is still being sent: a worker that claims one
  // waits for that event, so that the page never sees the queued state after a later one.
  std::set<std::string> queuedUnsent_;  // guarded by mu_
  std::condition_variable_any queuedSent_;
  // Runs queued by this process, whose request asked the harness whether the reviewer is signed
  // in: the worker that claims one resolves its profile without asking again.
  std::set<std::string> signInAsked_;  // guarded by mu_
  // Whether the last claim failed for want of disk space.
  bool claimsWantSpace_ = false;  // guarded by mu_
  // Queued runs whose event of what the queue waits for is being sent: their next event (the
  // claim's or the cancellation's) waits for it, as for the "queued" event.
  std::set<std::string> updatingQueued_;  // guarded by mu_
  // The kept events of each unfinished operation, oldest first.
  std::map<std::string, std::deque<Operation>> operationHistory_;  // guarded by mu_

  std::unique_ptr<base::Queue<bool>> analysisWake_;
  // Started by startWorkers; joined by joinWorkers. Touched only by App's lifecycle.
  std::vector<std::thread> analysisWorkers_;
};

}  // namespace tamberlow::app
