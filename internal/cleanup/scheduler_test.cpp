#include "internal/cleanup/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::cleanup {
namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only when the test (or the job) moves it.
struct FakeClock {
  base::SteadyTime t = base::SteadyTime(1000h);
  Scheduler::NowFunc fn() {
    return [this] { return t; };
  }
};

struct Counting {
  int runs = 0;
  std::function<base::Status()> body = [] { return base::Status{}; };
  std::shared_ptr<Job> job() {
    return std::make_shared<JobFunc>([this](const base::Context&) {
      ++runs;
      return body();
    });
  }
};

const base::Context kCtx = base::Context::background();

TEST(SchedulerTest, FirstCallIsAlwaysDueAndStartupIgnoresTheInterval) {
  FakeClock clock;
  Counting job;
  Scheduler s(job.job(), 24h, clock.fn());
  RunResult first = s.RunIfDue(kCtx);
  EXPECT_TRUE(first.ran);
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(s.RunIfDue(kCtx).ran);  // just ran
  EXPECT_TRUE(s.RunOnStartup(kCtx).ran);
  EXPECT_EQ(job.runs, 2);
}

TEST(SchedulerTest, DueOnceTheIntervalLessTheSlackHasPassedSinceTheLastStart) {
  FakeClock clock;
  Counting job;
  // The job takes ten minutes: due-ness counts from its start, not its end.
  job.body = [&] {
    clock.t += 10min;
    return base::Status{};
  };
  Scheduler s(job.job(), 24h, clock.fn());
  base::SteadyTime start = clock.t;
  ASSERT_TRUE(s.RunOnStartup(kCtx).ran);
  struct Case {
    Scheduler::Duration since;
    bool due;
  };
  for (Case c : {Case{1h, false}, Case{23h + 58min + 59s, false}, Case{23h + 59min, true}}) {
    clock.t = start + c.since;
    EXPECT_EQ(s.RunIfDue(kCtx).ran, c.due) << c.since.count();
  }
  // A short interval keeps no slack.
  Counting quick;
  Scheduler q(quick.job(), 30s, clock.fn());
  ASSERT_TRUE(q.RunIfDue(kCtx).ran);
  clock.t += 29s;
  EXPECT_FALSE(q.RunIfDue(kCtx).ran);
  clock.t += 1s;
  EXPECT_TRUE(q.RunIfDue(kCtx).ran);
}

TEST(SchedulerTest, ADailyTickerRunsTheJobEveryDay) {
  // The application's loop: once at start, then on every tick of a ticker with the interval as
  // its period, started after the start-up run. The job takes a few minutes and each tick is
  // taken up a little late, by up to most of a minute.
  FakeClock clock;
  Counting job;
  job.body = [&] {
    clock.t += 7min;
    return base::Status{};
  };
  Scheduler s(job.job(), 24h, clock.fn());
  ASSERT_TRUE(s.RunOnStartup(kCtx).ran);
  base::SteadyTime tickerStart = clock.t;
  const Scheduler::Duration jitter[] = {0s, 20s, 55s, 3s, 0s, 50s, 5s, 0s, 12s, 45s};
  for (int day = 1; day <= 10; ++day) {
    clock.t = tickerStart + day * 24h + jitter[day - 1];
    EXPECT_TRUE(s.RunIfDue(kCtx).ran) << "day " << day;
  }
  EXPECT_EQ(job.runs, 11);
}

// A run fails by its status or by an exception (which the scheduler catches, on whichever
// thread of ours runs it): either way it stays due.
TEST(SchedulerTest, AFailedRunStaysDue) {
  struct Case {
    std::function<base::Status()> body;
    std::string error;
  };
  const Case cases[] = {
      {[] { return base::Status(base::fail("purge failed")); }, "purge failed"},
      {[]() -> base::Status { throw std::runtime_error("database is locked"); },
       "clean-up job: database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeClock clock;
    Counting job;
    job.body = c.body;
    Scheduler s(job.job(), 24h, clock.fn());
    RunResult failed = s.RunIfDue(kCtx);
    EXPECT_TRUE(failed.ran);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->text(), c.error);
    clock.t += 1s;
    job.body = [] { return base::Status{}; };
    RunResult again = s.RunIfDue(kCtx);
    EXPECT_TRUE(again.ran);
    EXPECT_FALSE(again.error);
    EXPECT_FALSE(s.RunIfDue(kCtx).ran);
    EXPECT_EQ(job.runs, 2);
  }
}

TEST(SchedulerTest, ACallWhileTheJobRunsReturnsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> runs = 0;
  auto job = std::make_shared<JobFunc>([&](const base::Context&) {
    ++runs;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Status{};
  });
  Scheduler s(job, 24h);  // the steady clock
  std::thread first([&] { EXPECT_TRUE(s.RunOnStartup(kCtx).ran); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_FALSE(s.RunOnStartup(kCtx).ran);
  EXPECT_FALSE(s.RunIfDue(kCtx).ran);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(s.RunOnStartup(kCtx).ran);  // free again
}

TEST(SchedulerTest, CallersRacingAtAStandingClockRunTheJobOnce) {
  // Three callers reach a fresh scheduler together while the clock stands still: one of them
  // runs the job, and once it is done the job is not due again. The others keep calling until
  // the run has returned, and the job ends only once one of their calls was turned away, so
  // calls are landing on every step of the run's end: one that came in after the run ended but
  // before its success was recorded would run the job a second time. Tried many times over.
  constexpr int kTrials = 300;
  constexpr int kCallers = 3;
  FakeClock clock;
  std::atomic<int> runs = 0;
  std::atomic<int> refused = 0;
  std::atomic<bool> ended = false;
  auto job = std::make_shared<JobFunc>([&](const base::Context&) {
    ++runs;
    while (refused.load() == 0) std::this_thread::yield();
    return base::Status{};
  });
  std::unique_ptr<Scheduler> s;
  std::barrier start(kCallers + 1), done(kCallers + 1);
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int t = 0; t < kTrials; ++t) {
        start.arrive_and_wait();
        while (!ended.load()) {
          if (s->RunIfDue(kCtx).ran) {
            ended = true;
          } else {
            ++refused;
          }
        }
        done.arrive_and_wait();
      }
    });
  }
  int doubled = 0;
  for (int t = 0; t < kTrials; ++t) {
    runs = 0;
    refused = 0;
    ended = false;
    s = std::make_unique<Scheduler>(job, 24h, clock.fn());
    start.arrive_and_wait();
    done.arrive_and_wait();
    if (runs != 1) ++doubled;
  }
  EXPECT_EQ(doubled, 0) << "trials in which the job did not run exactly once, of " << kTrials;
}

TEST(SchedulerTest, TheJobGetsTheCallersContext) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  bool sawCancelled = false;
  Scheduler s(std::make_shared<JobFunc>([&](const base::Context& c) {
                sawCancelled = c.done();
                return base::Status{};
              }),
              24h);
  EXPECT_TRUE(s.RunOnStartup(ctx).ran);
  EXPECT_TRUE(sawCancelled);
}

}  // namespace
}  // namespace tamberlow::cleanup
