// Cancellation and deadlines that travel with a call, in the manner of Go's context package:
// a context is cancelled by its cancel function, by its deadline, or by its parent. Every
// blocking wait of the system takes a context and wakes when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/error.h"

namespace tamberlow::base {

namespace detail {
struct ContextState;
}

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context background();

  // Null while the context is live; ErrCanceled or ErrDeadlineExceeded (the very sentinels)
  // once it has ended. The first reason that ended it stays.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> deadline() const;

  // Stop is requested on this token when the context ends for any reason. Usable with
  // std::condition_variable_any waits and std::stop_callback.
  std::stop_token stopToken() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;

  friend std::pair<Context, std::function<void()>> withCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> withDeadline(const Context& parent,
                                                                SteadyTime deadline);
  friend Context withoutCancel(const Context& parent);
};

// The cancel function may be called any number of times from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, SteadyClock::duration timeout);
// A context that keeps nothing of the parent's cancellation or deadline.
Context withoutCancel(const Context& parent);

// True when err is, or wraps, the cancellation or the deadline of a context.
bool isContextError(const Error& err);

// Sleeps for `d`, or until ctx ends (then its error).
Status sleepFor(const Context& ctx, SteadyClock::duration d);

// Waits on `cv` with `lock` held until `pred()` holds (success) or ctx ends (its error).
// `pred` is evaluated with the lock held. On return the lock is held.
template <class Lock, class Pred>
Status waitFor(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  // The deadline timer requests stop on the token when the deadline passes.
  cv.wait(lock, ctx.stopToken(), pred);
  if (pred()) return {};
  if (auto e = ctx.err()) return fail(*e);
  return fail(ErrCanceled);
}

// Counts running tasks; wait() blocks until the count is back to zero.
class WaitGroup {
 public:
  void add(int n);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace tamberlow::base
