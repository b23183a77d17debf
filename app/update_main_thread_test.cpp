#include "app/update_main_thread.h"

#include <gtest/gtest.h>

#include "testing/fake_window.h"

namespace tamberlow::app {
namespace {

// A window whose main thread is the caller's, and whose loop the test ends.
class LoopWindow final : public testing::FakeWindow {
 public:
  bool postToMainThread(std::function<void()> work) override {
    if (ended) return false;
    work();
    return true;
  }
  bool runOnMainThreadAndWait(std::function<void()> work) override {
    if (ended) return false;
    work();
    return true;
  }
  bool ended = false;
};

TEST(ShellMainThreadTest, RefusesUntilTheWindowIsHandedOverAndAfterItsLoopEnds) {
  ShellMainThread main;
  int ran = 0;
  EXPECT_FALSE(main.attached());
  EXPECT_FALSE(main.post([&] { ++ran; }));
  EXPECT_FALSE(main.runAndWait([&] { ++ran; }));
  EXPECT_EQ(ran, 0);

  auto window = std::make_shared<LoopWindow>();
  main.attach(window);
  EXPECT_TRUE(main.attached());
  EXPECT_TRUE(main.post([&] { ++ran; }));
  EXPECT_TRUE(main.runAndWait([&] { ++ran; }));
  EXPECT_EQ(ran, 2);

  window->ended = true;
  EXPECT_FALSE(main.runAndWait([&] { ++ran; }));
  EXPECT_FALSE(main.post([&] { ++ran; }));
  EXPECT_EQ(ran, 2);

  // A window without a main loop of its own refuses.
  main.attach(std::make_shared<testing::FakeWindow>());
  EXPECT_FALSE(main.runAndWait([&] { ++ran; }));
}

}  // namespace
}  // namespace tamberlow::app
