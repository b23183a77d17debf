// The review sessions: opening a pull request into its session (following moved revisions),
// reloading its discussion and checks, and the session's prepared repository: preparing it in
// the repository cache on first need, keeping it in the prepared-review cache, and the reads of
// the changed files, diffs and files the page shows from it.
//
// ReviewSessions owns the prepared-review cache and the barrier between a session's revisions
// moving and a preparation being cached. Every returned session has passed normalizeSession.
//
// Locks: moveBarrier_ (see its declaration), then the store's connection, then the cache's own
// lock. No other concern's lock is taken while it is held, and it is never held across a git or
// GitHub call. The other concerns call this one holding none of their locks.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/common.h"
#include "app/prepared_cache.h"
#include "app/review_actions.h"
#include "app/run_ends.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/domain/records.h"
#include "internal/domain/review.h"
#include "internal/git/manager.h"
#include "internal/github/client.h"
#include "internal/persistence/store.h"

namespace tamberlow::app {

class ReviewSessions {
 public:
  ReviewSessions(persistence::Store& store, github::Client& github,
                 std::shared_ptr<git::Manager> repos, std::shared_ptr<base::Clock> clock,
                 const UnrecordedRunEnds& runEnds, AppHooks hooks);
  ReviewSessions(const ReviewSessions&) = delete;
  ReviewSessions& operator=(const ReviewSessions&) = delete;

  // --- The page's operations; each runs under the app context.

  // The stored session as the page gets it; the pull request carries the risk its analysis
  // found, as the session's inbox row does, and a run that ended is shown ended also while the
  // store has not taken its end yet.
  base::Expected<domain::ReviewSession> GetSession(const std::string& sessionID);
  // Finds the pull request's current session (or makes one), following moved revisions: a
  // session whose revisions moved gets the fresh pins, turns stale and preparing and loses its
  // prepared repository; the reviewer's work and the old analysis stay.
  base::Expected<domain::ReviewSession> OpenPullRequest(const domain::PullRequestRef& ref);

  // Reads of the session's prepared repository, preparing it on first need; a stale session
  // with an analysis is shown at the analysed revisions.
  base::Expected<std::vector<domain::ChangedFile>> GetChangedFiles(const std::string& sessionID);
  base::Expected<domain::DiffFile> GetDiff(const std::string& sessionID, const std::string& path);
  base::Expected<domain::FileContent> GetFile(const std::string& sessionID, const std::string& path,
                                              const std::string& revision);

  // --- For App, the analysis operations, the publications and the archive.

  // Reloads the session's reviews, review comments and check runs at its stored head; fails
  // and saves nothing when the session's pull request or head moved meanwhile. Publications
  // are not settled here: a caller that wants them settled settles them first.
  base::Expected<domain::ReviewSession> RefreshPullRequestContext(const base::Context& ctx,
                                                                  const std::string& sessionID);
  // The session's prepared state: a cache hit as it is, else prepared, saved "ready" and
  // cached, unless the session's revisions moved meanwhile (then once more).
  base::Expected<std::shared_ptr<const PreparedState>> ensurePrepared(const base::Context& ctx,
                                                                      const std::string& sessionID);
  // Drops the session's prepared repository from the cache.
  void evictPrepared(const std::string& sessionID);
  // An inline draft's anchor checked against the session's prepared diff of the path.
  base::Expected<InlineAnchor> normalizeInline(const std::string& sessionID,
                                               const std::string& path, const InlineAnchor& anchor);

 private:
  base::Expected<PreparedState> prepare(const base::Context& ctx,
                                        const domain::ReviewSession& session);
  // The prepared repository as the session is shown; preparedReviewState also lists the files
  // of a re-pinned one.
  base::Expected<DisplayRepository> preparedReviewRepository(const std::string& sessionID);
  base::Expected<DisplayRepository> preparedReviewState(const std::string& sessionID);
  base::Context appContext() const { return hooks_.appContext(); }

  persistence::Store& store_;
  github::Client& github_;
  std::shared_ptr<git::Manager> repos_;
  std::shared_ptr<base::Clock> clock_;
  const UnrecordedRunEnds& runEnds_;
  AppHooks hooks_;

  // The barrier between a session's revisions moving and a preparation being cached.
  // OpenPullRequest holds it exclusively around the save of moved revisions and the drop of the
  // session's cache entry; ensurePrepared holds it shared around a cache read, and exclusively
  // from its re-read of the session's revisions until the prepared state is saved "ready" and
  // cached. So a preparation of the old revisions either is cached before the move (and the
  // move drops it) or sees the move and prepares again. Held across those store calls (it is
  // taken before the store's connection), never across a git or GitHub call.
  mutable std::shared_mutex moveBarrier_;
  // The prepared repositories by session ID, with a lock of their own.
  PreparedReviewCache prepared_;
};

}  // namespace tamberlow::app
