/*
 * Keeps contexts as shared ContextState nodes, each leaving kLive at most once and then requesting
 * stop on its own token. An end travels down the tree: the parent's stop request runs the child's
 * parentLink callback, which copies the reason and so reaches grandchildren too. A deadline is
 * noticed both by err(), which looks at the clock, and by the single DeadlineTimer thread.
 * Children hold their parent strongly, while the timer holds weak references and keeps no context
 * alive.
 */
#include "internal/base/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace tamberlow::base {
namespace detail {

enum Reason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };

struct ContextState {
  // Declared before parentLink and so destroyed after it: the callback, which uses a raw pointer
  // to the parent, is unregistered while the parent still exists.
  std::shared_ptr<ContextState> parent;
  std::stop_source source{std::nostopstate};
  std::atomic<int> reason{kLive};
  std::optional<SteadyTime> deadline;
  // Propagates the parent's end to this context; destroyed (unregistered) with the state.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;

  void cancelWith(int r) {
    int expected = kLive;
    // The reason is stored before stop is requested, so a callback or a woken waiter finds it set.
    // A later call finds reason no longer kLive and changes nothing.
    if (reason.compare_exchange_strong(expected, r)) source.request_stop();
  }
};

namespace {

// One thread ends contexts whose deadline has passed, so that stop callbacks and waits on
// their tokens fire on time even when nobody asks the context.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Leaked on purpose: the thread may outlive static destruction at process exit.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void add(SteadyTime when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    // Compared before the insertion, against the entry the thread is waiting for. If that is due
    // in 5 s, a new one at 2 s must wake it, but one at 9 s need not.
    bool earliest = entries_.empty() || when < entries_.begin()->first;
    entries_.emplace(when, std::move(state));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (earliest) cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (SteadyClock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      entries_.erase(first);
      // cancelWith runs stop callbacks on this thread, and one that creates a context with a
      // deadline would take mu_ again in add().
      lock.unlock();
      if (std::shared_ptr<ContextState> s = weak.lock()) s->cancelWith(kDeadline);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<ContextState>> entries_;  // guarded by mu_
  bool started_ = false;                                             // guarded by mu_
};

std::shared_ptr<ContextState> childOf(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->source = std::stop_source();
  child->parent = parent;
  child->deadline = parent->deadline;
  if (parent->source.stop_possible()) {
    ContextState* raw = child.get();
    ContextState* p = parent.get();
    // The callback captures raw pointers because a shared_ptr to the child, stored inside the
    // child, would keep it alive forever. If the parent has already ended, the constructor runs
    // the callback at once and the child starts ended.
    child->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent->source.get_token(),
        std::function<void()>([raw, p] { raw->cancelWith(p->reason.load()); }));
  }
  return child;
}

}  // namespace
}  // namespace detail

Context Context::background() {
  static const std::shared_ptr<detail::ContextState> root =
      std::make_shared<detail::ContextState>();
  return Context(root);
}

std::optional<Error> Context::err() const {
  int r = state_->reason.load();
  // Reports an expired deadline even before the timer thread has run. The reason is then read
  // again, since a cancel on another thread may have come first.
  if (r == detail::kLive && state_->deadline && SteadyClock::now() >= *state_->deadline) {
    state_->cancelWith(detail::kDeadline);
    r = state_->reason.load();
  }
  switch (r) {
    case detail::kCanceled:
      return ErrCanceled;
    case detail::kDeadline:
      return ErrDeadlineExceeded;
    default:
      return std::nullopt;
  }
}

std::optional<SteadyTime> Context::deadline() const { return state_->deadline; }

std::stop_token Context::stopToken() const { return state_->source.get_token(); }

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto child = detail::childOf(parent.state_);
  CancelFunc cancel = [child] { child->cancelWith(detail::kCanceled); };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, SteadyTime deadline) {
  auto child = detail::childOf(parent.state_);
  // A deadline no earlier than the inherited one needs no timer entry: with 20 ms on the parent
  // and 1 h asked here, the parent's end arrives through parentLink.
  if (!child->deadline || deadline < *child->deadline) {
    child->deadline = deadline;
    if (SteadyClock::now() >= deadline) {
      child->cancelWith(detail::kDeadline);
    } else {
      detail::DeadlineTimer::instance().add(deadline, child);
    }
  }
  CancelFunc cancel = [child] { child->cancelWith(detail::kCanceled); };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, SteadyClock::duration timeout) {
  return withDeadline(parent, SteadyClock::now() + timeout);
}

Context withoutCancel(const Context&) { return Context::background(); }

bool isContextError(const Error& err) {
  return is(err, ErrCanceled) || is(err, ErrDeadlineExceeded);
}

Status sleepFor(const Context& ctx, SteadyClock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  SteadyTime until = SteadyClock::now() + d;
  std::stop_token token = ctx.stopToken();
  while (SteadyClock::now() < until) {
    if (auto e = ctx.err()) return fail(*e);
    SteadyTime wake = until;
    if (auto dl = ctx.deadline(); dl && *dl < wake) wake = *dl;
    // Nobody notifies cv, so only the token or the time ends this wait. The loop then asks
    // ctx.err(), which turns a deadline just reached into its error.
    cv.wait_until(lock, token, wake, [] { return false; });
  }
  if (auto e = ctx.err()) return fail(*e);
  return {};
}

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  // A count of zero returns at once, so add() has to come before the task it counts can be missed
  // by a waiter.
  cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace tamberlow::base
