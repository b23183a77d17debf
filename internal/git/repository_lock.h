// One repository's reader/writer lock. Writers are preferred: once a preparation waits, new
// readers queue behind it, so a steady stream of reads cannot starve it. (glibc's default
// rwlock, which std::shared_mutex uses, prefers readers; a timed pthread rwlock would have to
// give up its place in the queue every time it looks at the context again.) Because of that
// preference a thread must never take the lock again while holding it: a writer arriving in
// between would deadlock both.
//
// Waiting honours the caller's context exactly: the wait wakes and gives up with the context's
// error the moment it ends, leaving its place.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tamberlow::git {

class RepositoryLock {
 public:
  RepositoryLock();
  ~RepositoryLock();
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

  base::Status lockShared(const base::Context& ctx);
  base::Status lockExclusive(const base::Context& ctx);
  // Releases either kind of hold.
  void unlock();

  // Writers waiting for the lock now (for tests).
  int waitingWriters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int readers_ = 0;         // guarded by mu_: shared holds
  bool writer_ = false;     // guarded by mu_: an exclusive hold
  int waitingWriters_ = 0;  // guarded by mu_
};

// Holds a RepositoryLock (shared or exclusive) until destroyed.
class RepositoryHold {
 public:
  static base::Expected<RepositoryHold> shared(RepositoryLock& lock, const base::Context& ctx);
  static base::Expected<RepositoryHold> exclusive(RepositoryLock& lock, const base::Context& ctx);
  RepositoryHold(RepositoryHold&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
  RepositoryHold& operator=(RepositoryHold&&) = delete;
  RepositoryHold(const RepositoryHold&) = delete;
  ~RepositoryHold() { release(); }
  void release() {
    if (lock_ != nullptr) lock_->unlock();
    lock_ = nullptr;
  }

 private:
  explicit RepositoryHold(RepositoryLock* lock) : lock_(lock) {}
  RepositoryLock* lock_;
};

}  // namespace tamberlow::git
