// The archive: archiving review sessions by hand or after an approving review, restoring and
// deleting them, the archive retention, and the daily clean-up job that removes unused analysis
// bundles and purges archived sessions past the retention.
//
// Archive owns the clean-up scheduler and the thread of the clean-up loop; everything else it
// does is over the store. It asks the analysis operations to cancel a session's run (and whether
// one is still registered, and which bundles are in use), the publications to drop a session's
// previews and to settle the publications GitHub did not answer, and the review sessions for the
// session as the page gets it and to evict its prepared repository, through their narrow calls.
// The publications call back into it (archiveSession, after an approval), holding none of their
// locks.
//
// Locks: none of its own. The clean-up loop's thread is started and joined only by App's
// lifecycle (startCleanup, joinCleanup), which never runs the two at once. An archive holds the
// analysis operations' start lock (holdStarts) while it cancels the session's analysis, drops its
// previews (taking the publications' preview lock: start lock first, then that one) and archives
// it in the store; no other lock is held when it calls the other concerns or a hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/common.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/cleanup/scheduler.h"
#include "internal/domain/records.h"
#include "internal/domain/review.h"
#include "internal/persistence/store.h"

namespace tamberlow::app {

class AnalysisOperations;
class Publications;
class ReviewSessions;

// Reasons of the session event (EventSession) for archive changes.
inline constexpr std::string_view kSessionArchived = "archived";
inline constexpr std::string_view kSessionRestored = "restored";
inline constexpr std::string_view kSessionDeleted = "deleted";

inline constexpr std::string_view kArchiveCancelAnalysis = "archive review: cancel analysis";
inline constexpr std::string_view kAnalysisStillFinishing =
    "analysis cancellation is still finishing; try again shortly";

// The clean-up job (unused bundles, then expired archived sessions) runs at start-up and then
// once a day.
inline constexpr std::chrono::hours kCleanupInterval{24};

class Archive {
 public:
  Archive(persistence::Store& store, const domain::AppPaths& paths,
          std::shared_ptr<base::Clock> clock, ReviewSessions& sessions,
          AnalysisOperations& analysis, Publications& publications, AppHooks hooks);
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // --- The page's operations; each runs under the app context. Archive changes send the
  // session event once startup ran; purges send none.

  // The archive retention in days: 30 when unset, 0 keeps archived sessions for good.
  base::Expected<int64_t> GetArchiveRetentionDays();
  // Stores 0 to 36500 days; a negative or larger value is refused and nothing stored.
  base::Expected<int64_t> SetArchiveRetentionDays(int64_t days);
  // The archived sessions, most recently archived first.
  base::Expected<std::vector<domain::ReviewSession>> ListArchivedSessions();
  // Archives by hand (reason "manual"): archiveSession below.
  base::Expected<domain::ReviewSession> ArchiveSession(const std::string& sessionID);
  // Makes an archived session active again; its analysis and previews stay gone.
  base::Expected<domain::ReviewSession> RestoreSession(const std::string& sessionID);
  // Deletes an archived session with all its local work, unless an analysis or a publication
  // of it is unfinished.
  base::Status DeleteArchivedSession(const std::string& sessionID);
  // The clean-up job: removes the analysis bundles no running analysis uses and that are a day
  // old, settles the publications GitHub did not answer, then deletes the archived sessions
  // older than the retention, oldest first, passing over those with unfinished work. The
  // scheduler runs it at startup and daily; it ends with the context's error once the context
  // ends.
  base::Status runArchiveCleanup(const base::Context& ctx);

  // --- For the publications, and ArchiveSession.
  // Cancels the session's analysis, drops its previews, archives it in the store (an archived
  // session keeps its first time and reason), evicts its prepared repository and sends
  // "archived"; the session as the page gets it. By hand, and for the publications after an
  // approving review (called with none of their locks held).
  base::Expected<domain::ReviewSession> archiveSession(const std::string& sessionID,
                                                       const domain::ArchiveReason& reason);

  // --- For App's lifecycle.
  // Starts the clean-up loop on the scheduler context; it counts itself in `tasks` while it
  // runs. Called once.
  void startCleanup(const base::Context& schedulerCtx, base::WaitGroup& tasks);
  // Joins the loop's thread (after the scheduler context was cancelled).
  void joinCleanup();

 private:
  // The clean-up task: the job once, then on every daily tick until the context ends.
  void archiveCleanupLoop(const base::Context& ctx);
  // Sends the session event {"sessionId", "reason"}; dropped before startup.
  void emitSessionChange(const std::string& sessionID, std::string_view reason);
  base::Context appContext() const { return hooks_.appContext(); }

  persistence::Store& store_;
  const domain::AppPaths& paths_;
  std::shared_ptr<base::Clock> clock_;
  ReviewSessions& sessions_;
  AnalysisOperations& analysis_;
  Publications& publications_;
  AppHooks hooks_;

  std::unique_ptr<cleanup::Scheduler> cleanupScheduler_;
  // Started by startCleanup; joined by joinCleanup.
  std::thread cleanupLoop_;
};

}  // namespace tamberlow::app
