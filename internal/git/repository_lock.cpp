#include "internal/git/repository_lock.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace tamberlow::git {

namespace {

// How long one timed wait lasts before the context is looked at again.
constexpr std::chrono::milliseconds kWaitSlice(20);

using LockFn = int (*)(pthread_rwlock_t*);
#if defined(__GLIBC__)
using TimedLockFn = int (*)(pthread_rwlock_t*, clockid_t, const struct timespec*);
#endif

struct timespec sliceEnd(const base::Context& ctx) {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  auto end = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) +
             std::chrono::duration_cast<std::chrono::nanoseconds>(kWaitSlice);
  if (auto deadline = ctx.deadline()) {
    auto left = *deadline - base::SteadyClock::now();
    auto capped = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) +
                  std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    if (capped < end) end = capped;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end).count();
  if (ns < 0) ns = 0;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

#if defined(__GLIBC__)
base::Status acquire(pthread_rwlock_t* rw, const base::Context& ctx, LockFn tryLock,
                     TimedLockFn timedLock) {
  for (;;) {
    if (auto e = ctx.err()) return base::fail(*e);
    int rc = tryLock(rw);
    if (rc == 0) return {};
    if (rc != EBUSY) return base::fail(base::sysError("lock repository", rc));
    struct timespec until = sliceEnd(ctx);
    rc = timedLock(rw, CLOCK_MONOTONIC, &until);
    if (rc == 0) {
      // A lock taken just as the context ended is given back.
      if (auto e = ctx.err()) {
        ::pthread_rwlock_unlock(rw);
        return base::fail(*e);
      }
      return {};
    }
    if (rc != ETIMEDOUT) return base::fail(base::sysError("lock repository", rc));
  }
}
#endif

}  // namespace

RepositoryLock::RepositoryLock() {
  pthread_rwlockattr_t attr;
  ::pthread_rwlockattr_init(&attr);
#if defined(__GLIBC__)
  ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  if (::pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  ::pthread_rwlockattr_destroy(&attr);
}

RepositoryLock::~RepositoryLock() { ::pthread_rwlock_destroy(&rw_); }

base::Status RepositoryLock::lockShared(const base::Context& ctx) {
#if defined(__GLIBC__)
  return acquire(&rw_, ctx, ::pthread_rwlock_tryrdlock, ::pthread_rwlock_clockrdlock);
#else
  if (auto e = ctx.err()) return base::fail(*e);
  ::pthread_rwlock_rdlock(&rw_);
  return {};
#endif
}

base::Status RepositoryLock::lockExclusive(const base::Context& ctx) {
#if defined(__GLIBC__)
  return acquire(&rw_, ctx, ::pthread_rwlock_trywrlock, ::pthread_rwlock_clockwrlock);
#else
  if (auto e = ctx.err()) return base::fail(*e);
  ::pthread_rwlock_wrlock(&rw_);
  return {};
#endif
}

void RepositoryLock::unlock() { ::pthread_rwlock_unlock(&rw_); }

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
