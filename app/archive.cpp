// Archiving review sessions, restoring and deleting them, the archive retention, the session
// event, and the daily clean-up job that removes unused analysis bundles and purges archived
// sessions past the retention.
#include "app/archive.h"

#include "app/analysis_operations.h"
#include "app/publications.h"
#include "app/review_sessions.h"
#include "app/sessions.h"
#include "internal/analysisbundle/cleanup.h"
#include "internal/base/json.h"

namespace tamberlow::app {

Archive::Archive(persistence::Store& store, const domain::AppPaths& paths,
                 std::shared_ptr<base::Clock> clock, ReviewSessions& sessions,
                 AnalysisOperations& analysis, Publications& publications, AppHooks hooks)
    : store_(store),
      paths_(paths),
      clock_(std::move(clock)),
      sessions_(sessions),
      analysis_(analysis),
      publications_(publications),
      hooks_(std::move(hooks)),
      cleanupScheduler_(std::make_unique<cleanup::Scheduler>(
          std::make_shared<cleanup::JobFunc>(
              [this](const base::Context& ctx) { return runArchiveCleanup(ctx); }),
          kCleanupInterval)) {}

// --- Retention ----------------------------------------------------------------------------------

base::Expected<int64_t> Archive::GetArchiveRetentionDays() {
  TAMBERLOW_TRY_ASSIGN(domain::ArchiveRetention retention,
                       store_.GetArchiveRetention(appContext()));
  return retention.Days;
}

base::Expected<int64_t> Archive::SetArchiveRetentionDays(int64_t days) {
  // The store refuses a negative value and one above the cap with the texts the page shows.
  TAMBERLOW_TRY(store_.SaveArchiveRetention(appContext(), domain::ArchiveRetention{days}));
  return days;
}

// --- Archive operations -------------------------------------------------------------------------

base::Expected<std::vector<domain::ReviewSession>> Archive::ListArchivedSessions() {
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::ReviewSession> sessions,
                       store_.ListArchivedSessions(appContext()));
  for (domain::ReviewSession& s : sessions) s = normalizeSession(std::move(s));
  return sessions;
}

base::Expected<domain::ReviewSession> Archive::archiveSession(const std::string& sessionID,
                                                              const domain::ArchiveReason& reason) {
  if (sessionID.empty()) return base::fail(std::string(kSessionIDRequired));
  {
    // No analysis of the session starts between its cancellation and the archive: a start
    // still resolving its harness is cancelled here, and one that comes later is refused.
    std::unique_lock<std::mutex> noStarts = analysis_.holdStarts();
    if (base::Status cancelled = analysis_.cancelSessionRun(sessionID); !cancelled) {
      return base::fail(base::wrap(kArchiveCancelAnalysis, cancelled.error()));
    }
    publications_.dropSessionPreviews(sessionID);
    // The store settles the analysis status and cancels the session's unfinished runs.
    TAMBERLOW_TRY(store_.ArchiveSession(appContext(), sessionID, reason));
  }
  sessions_.evictPrepared(sessionID);
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, sessions_.GetSession(sessionID));
  emitSessionChange(sessionID, kSessionArchived);
  return session;
}

base::Expected<domain::ReviewSession> Archive::ArchiveSession(const std::string& sessionID) {
  return archiveSession(sessionID, std::string(domain::ArchiveManual));
}

base::Expected<domain::ReviewSession> Archive::RestoreSession(const std::string& sessionID) {
  TAMBERLOW_TRY(store_.RestoreSession(appContext(), sessionID));
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, sessions_.GetSession(sessionID));
  emitSessionChange(sessionID, kSessionRestored);
  return session;
}

base::Status Archive::DeleteArchivedSession(const std::string& sessionID) {
  // A cancelled analysis still writes its end; the session goes only after that.
  if (analysis_.sessionRunActive(sessionID)) {
    return base::fail(std::string(kAnalysisStillFinishing));
  }
  publications_.dropSessionPreviews(sessionID);
  // The store refuses an active session and one with an unfinished run or publication.
  TAMBERLOW_TRY(store_.DeleteSession(appContext(), sessionID));
  sessions_.evictPrepared(sessionID);
  emitSessionChange(sessionID, kSessionDeleted);
  return {};
}

void Archive::emitSessionChange(const std::string& sessionID, std::string_view reason) {
  base::json::Value payload = {{"sessionId", sessionID}, {"reason", std::string(reason)}};
  hooks_.emit(EventSession, &payload);
}

// --- The clean-up job
// -----------------------------------------------------------------------------

base::Status Archive::runArchiveCleanup(const base::Context& ctx) {
  // The bundles in use now are kept; one that a run starts later is younger than a day.
  analysisbundle::ScavengeResult scavenged = analysisbundle::Scavenge(
      paths_.Root, analysis_.activeBundles(), std::chrono::nanoseconds(0), clock_);

  // Publications GitHub left unanswered are settled first, so that a session they held back can
  // go; one GitHub still cannot tell about keeps its session. They are settled even when the
  // scavenge failed: their drafts and approvals wait on it, not on the bundles.
  (void)publications_.settlePublications(ctx, "");
  // After a failed scavenge nothing is purged in this run.
  if (scavenged.Err) return base::fail(*scavenged.Err);

  // The IDs alone: loading every candidate with its analysis would hold the store's one
  // connection, and so every other operation, for as long as that takes.
  TAMBERLOW_TRY_ASSIGN(std::vector<std::string> candidates,
                       store_.ListArchivePurgeCandidateIDs(ctx, clock_->now().utc()));
  std::vector<base::Error> errors;
  for (const std::string& sessionID : candidates) {
    if (std::optional<base::Error> ended = ctx.err()) return base::fail(*ended);
    // A session whose analysis is still registered goes by a later run.
    if (analysis_.sessionRunActive(sessionID)) continue;
    base::Status deleted = store_.DeleteSession(ctx, sessionID);
    if (!deleted) {
      // An unresolved publication or an unfinished run keeps the session until it is settled.
      if (base::is(deleted.error(), persistence::ErrPublicationNeedsReconciliation) ||
          base::is(deleted.error(), persistence::ErrSessionHasUnfinishedWork)) {
        continue;
      }
      errors.push_back(deleted.error());
      continue;
    }
    sessions_.evictPrepared(sessionID);
  }
  if (!errors.empty()) return base::fail(base::join(std::move(errors)));
  return {};
}

void Archive::archiveCleanupLoop(const base::Context& ctx) {
  // The scheduler reports its own outcome; a failed run simply stays due for the next tick.
  (void)cleanupScheduler_->RunOnStartup(ctx);
  // Ticks at fixed times from the start, as a ticker would; a tick missed while the job ran is
  // dropped.
  base::SteadyTime next = base::SteadyClock::now() + kCleanupInterval;
  while (true) {
    if (!base::sleepFor(ctx, next - base::SteadyClock::now())) return;
    (void)cleanupScheduler_->RunIfDue(ctx);
    base::SteadyTime now = base::SteadyClock::now();
    while (next <= now) next += kCleanupInterval;
  }
}

void Archive::startCleanup(const base::Context& schedulerCtx, base::WaitGroup& tasks) {
  tasks.add(1);
  cleanupLoop_ = std::thread([this, schedulerCtx, &tasks] {
    archiveCleanupLoop(schedulerCtx);
    tasks.done();
  });
}

void Archive::joinCleanup() {
  if (cleanupLoop_.joinable()) cleanupLoop_.join();
}

}  // namespace tamberlow::app
