/*
 * Checks the queue's capacity bound, order, cancellation and close with plain integers and
 * strings. Tests that need a blocked caller start a second thread that sleeps briefly and then
 * cancels, receives or closes, while the main thread waits. Each helper thread is joined before
 * its test ends, since it uses the test's locals by reference.
 */
#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tamberlow::base {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, TrySendStopsAtCapacityAndReceivesInOrder) {
  Queue<int> q(2);
  EXPECT_TRUE(q.trySend(1));
  EXPECT_TRUE(q.trySend(2));
  EXPECT_FALSE(q.trySend(3));
  auto a = q.receive(Context::background());
  auto b = q.receive(Context::background());
  ASSERT_TRUE(a && b);
  // The first star opens the Expected, the second the optional inside it.
  EXPECT_EQ(**a, 1);
  EXPECT_EQ(**b, 2);
}

TEST(QueueTest, ReceiveGivesUpWhenContextEnds) {
  Queue<int> q(1);
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  auto r = q.receive(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().sameAs(ErrDeadlineExceeded));
}

TEST(QueueTest, SendWaitsForRoomAndGivesUpOnCancel) {
  Queue<int> q(1);
  ASSERT_TRUE(q.trySend(1));
  auto [ctx, cancel] = withCancel(Context::background());
  // The queue is full, so send can end only through this cancel.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  Status s = q.send(ctx, 2);
  canceller.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().sameAs(ErrCanceled));

  // Taking the 1 makes the room the second send waits for, which leaves 3 as the only item.
  std::thread receiver([&] {
    std::this_thread::sleep_for(10ms);
    (void)q.receive(Context::background());
  });
  EXPECT_TRUE(q.send(Context::background(), 3).has_value());
  receiver.join();
  EXPECT_EQ(*q.tryReceive(), 3);
}

TEST(QueueTest, SendUnlessDoneLetsAnEndedContextWin) {
  Queue<int> q(1);
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  // With room: send takes the item, sendUnlessDone refuses it.
  Status refused = q.sendUnlessDone(ctx, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().sameAs(ErrCanceled));
  EXPECT_EQ(q.size(), 0u);
  // The 1 fills the queue again, so the sender below has to wait.
  EXPECT_TRUE(q.send(ctx, 1).has_value());

  // A sender waiting for room when the context ends stays refused once room appears.
  auto [live, stop] = withCancel(Context::background());
  std::thread sender([&, live = live] {
    Status s = q.sendUnlessDone(live, 2);
    EXPECT_FALSE(s.has_value());
  });
  std::this_thread::sleep_for(10ms);
  // The stop must come before the receive: were room made first, the 2 could rightly be queued.
  stop();
  EXPECT_EQ(*q.tryReceive(), 1);
  sender.join();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.sendUnlessDone(Context::background(), 3).has_value());
}

TEST(QueueTest, CloseDrainsThenEndsReceivesAndRefusesSends) {
  Queue<std::string> q(4);
  ASSERT_TRUE(q.trySend("a"));
  q.close();
  EXPECT_FALSE(q.trySend("b"));
  EXPECT_TRUE(is(q.send(Context::background(), "c").error(), ErrQueueClosed));
  auto first = q.receive(Context::background());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "a");
  auto end = q.receive(Context::background());
  // A drained, closed queue is a success holding nullopt, not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(QueueTest, CloseWakesABlockedReceiver) {
  Queue<int> q(1);
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    q.close();
  });
  auto r = q.receive(Context::background());
  closer.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace tamberlow::base
