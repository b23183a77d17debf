#include "internal/cleanup/scheduler.h"

#include "internal/base/thread_edge.h"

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
  // is cleared on every way out, and in the same critical section that records a success: were
  // they apart, a caller in between would find the job neither running nor done and run it again.
  struct Finish {
    Scheduler* s;
    base::SteadyTime started;
    bool succeeded = false;
    ~Finish() {
      std::lock_guard lock(s->mu_);
      s->running_ = false;
      if (succeeded) s->lastRun_ = started;
    }
  };
  Finish finish{this, started};
  // The job is the caller's code, run on the caller's thread or the clean-up loop's: what it
  // throws fails this run like an error it returns.
  base::Status status;
  if (std::optional<base::Error> thrown =
          base::catchAtEdge("clean-up job", [&] { status = job_->Cleanup(ctx); })) {
    status = base::fail(*thrown);
  }
  if (!status) return {true, status.error()};  // the last success stays, so the job stays due
  finish.succeeded = true;
  return {true, std::nullopt};
}

}  // namespace tamberlow::cleanup
