#include "internal/base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tamberlow::base {
namespace {

using namespace std::chrono_literals;

// Runs `count` items that each hold their slot for a moment, and reports how many ran at once
// at most and how often each index ran.
struct Observed {
  int most = 0;
  std::vector<int> runs;
};
Observed observe(size_t count, size_t limit) {
  Observed o;
  o.runs.assign(count, 0);
  std::atomic<int> running{0};
  std::mutex mu;
  forEachBounded(count, limit, [&](size_t i) {
    int now = ++running;
    {
      std::lock_guard lock(mu);
      o.most = std::max(o.most, now);
      ++o.runs[i];
    }
    std::this_thread::sleep_for(20ms);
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
