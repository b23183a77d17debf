// The prepared-review cache, and the head a session is shown at.
#include "app/prepared_cache.h"

#include "internal/base/text.h"

namespace tamberlow::app {

// ---- the cache ----

PreparedReviewCache::PreparedReviewCache(size_t maxEntries, size_t maxFiles,
                                         std::chrono::nanoseconds idleTTL,
                                         std::shared_ptr<base::Clock> clock)
    : maxEntries_(maxEntries), maxFiles_(maxFiles), idleTTL_(idleTTL), clock_(std::move(clock)) {}

std::shared_ptr<const PreparedState> PreparedReviewCache::Get(const std::string& sessionID) {
  std::lock_guard lock(entriesMu_);
  base::Time now = clock_->now();
  // Must run before the lookup: otherwise an entry past its idle time would be found and marked
  // used again.
  purgeExpiredLocked(now);
  auto it = entries_.find(sessionID);
  if (it == entries_.end()) return nullptr;
  it->second.lastUsed = now;
  // The caller shares ownership, so the state outlives a later eviction or replacement.
  return it->second.state;
}

void PreparedReviewCache::Put(const std::string& sessionID,
                              std::shared_ptr<const PreparedState> state) {
  std::lock_guard lock(entriesMu_);
  base::Time now = clock_->now();
  purgeExpiredLocked(now);
  // The old entry goes before the size check, so a null or oversized state leaves none behind and
  // its files are not counted twice.
  if (auto it = entries_.find(sessionID); it != entries_.end()) eraseLocked(it);
  if (!state || state->Files.size() > maxFiles_) return;
  // Counted before the move on the next line, which leaves state null.
  totalFiles_ += state->Files.size();
  entries_[sessionID] = Entry{std::move(state), now};
  // With a budget of 20000, three entries of 5000 files plus a new one of 6000 make 21000;
  // evicting the oldest gives 16000 and ends the loop.
  while (entries_.size() > maxEntries_ || totalFiles_ > maxFiles_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Skipped because an entry with an equal lastUsed could otherwise lose to the new one.
      if (it->first == sessionID) continue;
      if (oldest == entries_.end() || it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    if (oldest == entries_.end()) break;  // only the new entry is left, and it fits
    eraseLocked(oldest);
  }
}

void PreparedReviewCache::Delete(const std::string& sessionID) {
  std::lock_guard lock(entriesMu_);
  if (auto it = entries_.find(sessionID); it != entries_.end()) eraseLocked(it);
}

size_t PreparedReviewCache::size() const {
  std::lock_guard lock(entriesMu_);
  return entries_.size();
}

size_t PreparedReviewCache::totalFiles() const {
  std::lock_guard lock(entriesMu_);
  return totalFiles_;
}

void PreparedReviewCache::purgeExpiredLocked(const base::Time& now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken first, since erasing invalidates the iterator to the erased entry only.
    auto next = std::next(it);
    // Reaching the idle time exactly counts as expired.
    if (it->second.lastUsed.add(idleTTL_) <= now) eraseLocked(it);
    it = next;
  }
}

// Needs entriesMu_ held and a valid iterator; the state is non-null because Put stores no null.
// The total is reduced while the entry still exists.
void PreparedReviewCache::eraseLocked(std::map<std::string, Entry>::iterator it) {
  totalFiles_ -= it->second.state->Files.size();
  entries_.erase(it);
}

// ---- what the session shows ----

std::string shownHeadSHA(const domain::ReviewSession& session) {
  // An analysis with an empty head also falls back to the session's head, returned with its case
  // unchanged.
  if (!session.IsStale || !session.Analysis || session.Analysis->HeadSHA.empty()) {
    return session.HeadSHA;
  }
  return base::toLowerASCII(session.Analysis->HeadSHA);
}

}  // namespace tamberlow::app
