#include "internal/base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::base {
namespace {

using namespace std::chrono_literals;

// Runs `count` items and reports how many ran at once at most and how often each index ran. The
// first min(count, limit) indexes go one to each task (an item holds its task until it ends), so
// they wait for each other: the bound is reached on any machine, however its threads are
// scheduled.
struct Observed {
  int most = 0;
  std::vector<int> runs;
};
Observed observe(size_t count, size_t limit) {
  Observed o;
  o.runs.assign(count, 0);
  const size_t together = std::max<size_t>(1, std::min(count, limit));
  std::latch allIn(static_cast<std::ptrdiff_t>(together));
  std::atomic<int> running{0};
  std::mutex mu;
  forEachBounded(count, limit, [&](size_t i) {
    int now = ++running;
    {
      std::lock_guard lock(mu);
      o.most = std::max(o.most, now);
      ++o.runs[i];
    }
    if (i < together) allIn.arrive_and_wait();
    --running;
  });
  return o;
}

TEST(ForEachBoundedTest, RunsEveryIndexOnceWithinTheBound) {
  struct Case {
    size_t count, limit;
    int most;
  };
  for (const Case& c : {Case{10, 4, 4}, Case{3, 4, 3}, Case{5, 1, 1}, Case{4, 0, 1}}) {
    Observed o = observe(c.count, c.limit);
    EXPECT_EQ(o.most, c.most) << c.count << " items, bound " << c.limit;
    EXPECT_EQ(o.runs, std::vector<int>(c.count, 1)) << c.count << " items, bound " << c.limit;
  }
  bool called = false;
  forEachBounded(0, 4, [&](size_t) { called = true; });
  EXPECT_FALSE(called);
}

// Every task throws, the helpers' too (the three items meet before they throw, one on each
// task): the caller gets one of the exceptions once all have ended, and nothing else starts.
TEST(ForEachBoundedTest, AnItemThatThrowsEndsTheFanOutOnTheCallersTask) {
  std::latch allIn(3);
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  auto fanOut = [&] {
    forEachBounded(10, 3, [&](size_t i) {
      ++started;
      if (i < 3) allIn.arrive_and_wait();
      ++ended;
      throw std::runtime_error("item " + std::to_string(i));
    });
  };
  EXPECT_THROW(fanOut(), std::runtime_error);
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(ended.load(), 3);
}

TEST(ForEachBoundedTest, ReturnsOnlyAfterEveryItemHasEnded) {
  std::vector<int> done(8, 0);
  forEachBounded(done.size(), 3, [&](size_t i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (8 - i)));
    done[i] = 1;
  });
  EXPECT_EQ(done, std::vector<int>(8, 1));
}

}  // namespace
}  // namespace tamberlow::base
