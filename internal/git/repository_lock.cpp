/*
 * Readers and writers wait on one condition variable over counters guarded by one mutex.
 * RepositoryHold wraps a successful acquisition and gives it back when destroyed, so a failed or
 * abandoned wait leaves nothing to release.
 */
#include "internal/git/repository_lock.h"

namespace tamberlow::git {

RepositoryLock::RepositoryLock() = default;
RepositoryLock::~RepositoryLock() = default;

base::Status RepositoryLock::lockShared(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  base::Status s = base::waitFor(ctx, cv_, lock, [&] { return !writer_ && waitingWriters_ == 0; });
  if (!s) return s;
  ++readers_;
  return {};
}

base::Status RepositoryLock::lockExclusive(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Counted before the wait, so readers arriving from here on queue behind this writer, and taken
  // back whether the wait succeeds or fails.
  ++waitingWriters_;
  base::Status s = base::waitFor(ctx, cv_, lock, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  if (!s) {
    // Readers held back by this writer may go on.
    cv_.notify_all();
    return s;
  }
  writer_ = true;
  return {};
}

void RepositoryLock::unlock() {
  std::lock_guard lock(mu_);
  // One call serves both kinds of hold because a writer and readers never overlap: writer_ alone
  // tells which is being released.
  if (writer_) {
    writer_ = false;
  } else if (readers_ > 0) {
    --readers_;
  }
  cv_.notify_all();
}

int RepositoryLock::waitingWriters() const {
  std::lock_guard lock(mu_);
  return waitingWriters_;
}

base::Expected<RepositoryHold> RepositoryHold::shared(RepositoryLock& lock,
                                                      const base::Context& ctx) {
  if (auto s = lock.lockShared(ctx); !s) return base::fail(s.error());
  return RepositoryHold(&lock);
}

base::Expected<RepositoryHold> RepositoryHold::exclusive(RepositoryLock& lock,
                                                         const base::Context& ctx) {
  if (auto s = lock.lockExclusive(ctx); !s) return base::fail(s.error());
  return RepositoryHold(&lock);
}

}  // namespace tamberlow::git
