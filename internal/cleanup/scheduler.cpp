#include "internal/cleanup/scheduler.h"

namespace tamberlow::cleanup {

Scheduler::Scheduler(std::shared_ptr<Job> job, Duration interval, NowFunc now)
    : job_(std::move(job)),
      interval_(interval),
      now_(now ? std::move(now) : NowFunc([] { return base::SteadyClock::now(); })) {}

RunResult Scheduler::RunOnStartup(const base::Context& ctx) { return run(ctx, true); }

RunResult Scheduler::RunIfDue(const base::Context& ctx) { return run(ctx, false); }

RunResult Scheduler::run(const base::Context& ctx, bool force) {
  base::SteadyTime started;
  {
    std::lock_guard lock(mu_);
    if (running_) return {};
    started = now_();
    if (!force && lastRun_) {
      Duration due = interval_ > kDueSlack ? interval_ - kDueSlack : interval_;
      if (started - *lastRun_ < due) return {};
    }
    running_ = true;
  }
  // The job runs without the lock, so other callers return at once instead of waiting. The flag
  // is cleared on every way out.
  struct Clear {
    Scheduler* s;
    ~Clear() {
      std::lock_guard lock(s->mu_);
      s->running_ = false;
    }
  };
  base::Status status;
  {
    Clear clear{this};
    status = job_->Cleanup(ctx);
  }
  std::lock_guard lock(mu_);
  if (status) {
    lastRun_ = started;
    return {true, std::nullopt};
  }
  // A failed run leaves the last success as it was, so the job stays due.
  return {true, status.error()};
}

}  // namespace tamberlow::cleanup
