/*
 * Runs contexts and WaitGroup with real threads and short real delays. Results are compared with
 * sameAs, so an error that merely has the right text would not pass. The waits use predicates that
 * stay false and condition variables nobody notifies, which leaves the end of the context as the
 * way out.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tamberlow::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_TRUE(sleepFor(bg, 1ms).has_value());
}

TEST(ContextTest, CancelWakesAWaitingThreadWithCanceled) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::mutex mu;
  std::condition_variable_any cv;
  Status result;
  std::atomic<bool> waiting = false;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    waiting = true;
    result = waitFor(ctx, cv, lock, [] { return false; });
  });
  while (!waiting) std::this_thread::yield();
  // The flag is set before waitFor is entered, so this pause gives the thread time to block. A
  // cancel that came early would still give the same result, because waitFor checks the token
  // first.
  std::this_thread::sleep_for(10ms);
  cancel();
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().sameAs(ErrCanceled));
  EXPECT_EQ(result.error().text(), "context canceled");
}

TEST(ContextTest, ExpiredDeadlineWakesAWaitingThreadWithDeadlineExceeded) {
  auto start = SteadyClock::now();
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  Status result = waitFor(ctx, cv, lock, [] { return false; });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().sameAs(ErrDeadlineExceeded));
  EXPECT_EQ(result.error().text(), "context deadline exceeded");
  // start is taken before the context is made, so the deadline lies at least 30 ms after it; the
  // bound leaves 5 ms of slack.
  EXPECT_GE(SteadyClock::now() - start, 25ms);
  // A later cancel does not change the first reason.
  cancel();
  EXPECT_TRUE(ctx.err()->sameAs(ErrDeadlineExceeded));
}

TEST(ContextTest, ParentEndPropagatesWithItsReason) {
  auto [parent, cancelParent] = withTimeout(Context::background(), 20ms);
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
  EXPECT_EQ(grandchild.deadline(), parent.deadline());  // the earlier deadline wins
  // The sleep of 5 s is cut short at the inherited 20 ms deadline, although the grandchild asked
  // for 1 h.
  EXPECT_FALSE(sleepFor(grandchild, 5s).has_value());
  EXPECT_TRUE(child.err()->sameAs(ErrDeadlineExceeded));
  EXPECT_TRUE(grandchild.err()->sameAs(ErrDeadlineExceeded));

  auto [p2, cancel2] = withCancel(Context::background());
  auto [c2, cancelC2] = withCancel(p2);
  cancelC2();  // a child's cancel leaves the parent alive
  EXPECT_FALSE(p2.err().has_value());
  EXPECT_TRUE(c2.err()->sameAs(ErrCanceled));
  cancel2();
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = withCancel(Context::background());
  cancel();
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_TRUE(child.err()->sameAs(ErrCanceled));
  // A deadline already in the past ends the context inside withDeadline, without the timer thread.
  auto [past, cancelPast] = withDeadline(Context::background(), SteadyClock::now() - 1s);
  EXPECT_TRUE(past.err()->sameAs(ErrDeadlineExceeded));
}

TEST(ContextTest, StopCallbackFiresOnDeadlineWithoutAnyoneAsking) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  std::atomic<bool> fired = false;
  std::stop_callback cb(ctx.stopToken(), [&] { fired = true; });
  // Polls for up to 15000 times 2 ms, or 30 s, and leaves as soon as the callback has fired.
  // ctx.err() is not called here because it would end the context itself and hide a timer that
  // never ran.
  for (int i = 0; i < 15000 && !fired; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(fired);
}

TEST(ContextTest, IsContextErrorSeesThroughWrapping) {
  EXPECT_TRUE(isContextError(wrap("save", ErrCanceled)));
  EXPECT_TRUE(isContextError(wrap("save", ErrDeadlineExceeded)));
  // The text is equal, but this is a separate error with its own identity.
  EXPECT_FALSE(isContextError(Error("context canceled")));
}

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> count = 0;
  wg.add(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      ++count;
      wg.done();
    });
  }
  wg.wait();
  // Each thread counts before it calls done(), so all three increments are visible once wait()
  // returns. The joins still follow, as destroying a joinable thread terminates the program.
  EXPECT_EQ(count, 3);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tamberlow::base
