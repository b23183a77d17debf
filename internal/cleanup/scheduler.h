// Runs one clean-up job at most once per interval and never twice at the same time. The
// scheduler has no task or timer of its own: its owner calls it once at start and then on every
// tick of a ticker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tamberlow::cleanup {

// The work the scheduler runs.
class Job {
 public:
  virtual ~Job() = default;
  virtual base::Status Cleanup(const base::Context& ctx) = 0;
};

// Any function from a context to a status, as a Job.
class JobFunc final : public Job {
 public:
  using Fn = std::function<base::Status(const base::Context&)>;
  explicit JobFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Status Cleanup(const base::Context& ctx) override { return fn_(ctx); }

 private:
  Fn fn_;
};

// Whether a call ran the job, and the job's error when it failed.
struct RunResult {
  bool ran = false;
  std::optional<base::Error> error;
};

class Scheduler {
 public:
  using Duration = std::chrono::nanoseconds;
  // The clock: a monotonic time (the steady clock unless a test passes its own).
  using NowFunc = std::function<base::SteadyTime()>;

  // How much earlier than a full interval after the last successful start a run is still due,
  // so that a ticker whose period equals the interval runs the job on every tick even when a
  // tick or a start comes a little late or early.
  static constexpr Duration kDueSlack = std::chrono::minutes(1);

  Scheduler(std::shared_ptr<Job> job, Duration interval, NowFunc now = {});

  // Runs the job now unless a run is under way, whatever the interval.
  RunResult RunOnStartup(const base::Context& ctx);
  // Runs the job unless a run is under way or it is not due: it is due before its first
  // success, and then once the interval less kDueSlack has passed since the start of the last
  // successful run (intervals not longer than kDueSlack keep no slack).
  RunResult RunIfDue(const base::Context& ctx);

 private:
  RunResult run(const base::Context& ctx, bool force);

  const std::shared_ptr<Job> job_;
  const Duration interval_;
  const NowFunc now_;
  std::mutex mu_;
  bool running_ = false;                     // guarded by mu_
  std::optional<base::SteadyTime> lastRun_;  // guarded by mu_: start of the last successful run
};

}  // namespace tamberlow::cleanup
