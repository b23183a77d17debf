// The prepared-review cache: the pull requests already prepared in the repository cache, by
// session ID, bounded by entries, by the changed files of all entries and by idle time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/domain/records.h"
#include "internal/domain/review.h"
#include "internal/git/types.h"

namespace tamberlow::app {

// A pull request prepared in the repository cache and its changed files.
struct PreparedState {
  git::ManagedRepository Repository;
  std::vector<domain::ChangedFile> Files;
};

// A prepared repository as the session is shown. For a stale session with an analysis it is
// re-pinned to the analysed base and head and their own merge base; `files` are then those
// between the two (when asked for), else the prepared ones.
struct DisplayRepository {
  std::shared_ptr<const PreparedState> prepared;
  git::ManagedRepository repository;
  bool rePinned = false;
  std::vector<domain::ChangedFile> rePinnedFiles;  // filled by ReviewSessions::preparedReviewState

  const std::vector<domain::ChangedFile>& files() const {
    return rePinned ? rePinnedFiles : prepared->Files;
  }
};

// The head revision a session is shown and its inline drafts are checked against: the analysed
// head of a stale session with an analysis (lower-cased), else the session's head.
std::string shownHeadSHA(const domain::ReviewSession& session);

// The bounds App builds the cache with.
inline constexpr size_t kPreparedMaxEntries = 32;
inline constexpr size_t kPreparedMaxFiles = 20000;
inline constexpr std::chrono::minutes kPreparedIdleTTL{30};

// Every operation holds the cache's own lock for its whole duration and calls nothing outside
// the cache while holding it. An entry unused for the idle time or longer is never returned;
// after every insertion at most maxEntries entries and maxFiles changed files are held.
class PreparedReviewCache {
 public:
  PreparedReviewCache(size_t maxEntries, size_t maxFiles, std::chrono::nanoseconds idleTTL,
                      std::shared_ptr<base::Clock> clock);

  // The session's entry, marked used now; null when there is none (or it expired).
  std::shared_ptr<const PreparedState> Get(const std::string& sessionID);
  // Replaces the session's entry. A state with more changed files than the whole budget is not
  // kept (the session then has no entry); otherwise the least recently used other entries leave
  // until the bounds hold again.
  void Put(const std::string& sessionID, std::shared_ptr<const PreparedState> state);
  void Delete(const std::string& sessionID);

  size_t size() const;
  size_t totalFiles() const;

 private:
  struct Entry {
    std::shared_ptr<const PreparedState> state;
    base::Time lastUsed;
  };
  void purgeExpiredLocked(const base::Time& now);
  void eraseLocked(std::map<std::string, Entry>::iterator it);

  mutable std::mutex entriesMu_;
  std::map<std::string, Entry> entries_;  // guarded by entriesMu_
  const size_t maxEntries_;
  const size_t maxFiles_;
  size_t totalFiles_ = 0;  // guarded by entriesMu_: the sum of the entries' changed files
  const std::chrono::nanoseconds idleTTL_;
  const std::shared_ptr<base::Clock> clock_;
};

}  // namespace tamberlow::app
