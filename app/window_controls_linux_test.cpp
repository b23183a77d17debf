#include "app/window_controls_linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "testing/fake_window.h"

namespace tamberlow::app {
namespace {

using testing::FakeWindow;

TEST(WindowControls, MenuItemAddedOnceAndItsCallbackRebound) {
  auto first = std::make_shared<FakeWindow>();
  auto ctx = base::Context::background();
  configureNativeApplicationMenu(ctx, first);
  configureNativeApplicationMenu(ctx, first);
  ASSERT_EQ(first->items().size(), 1u);
  EXPECT_EQ(first->items()[0].id, "check-for-updates");
  EXPECT_EQ(first->items()[0].label, "Check for Updates\u2026");

  // Chosen: shows and un-minimises the window, then sends the event without payload, on a
  // task of its own.
  first->activate("check-for-updates");
  auto log = first->waitForEmits(1);
  EXPECT_EQ(
      log, (std::vector<std::string>{"show", "unminimise", "emit tamberlow:check-for-updates:v1"}));
  ASSERT_EQ(first->emitThreads().size(), 1u);
  EXPECT_NE(first->emitThreads()[0], std::this_thread::get_id());

  // A later page load rebinds the callback: the same native item now reaches the new window.
  auto second = std::make_shared<FakeWindow>();
  configureNativeApplicationMenu(ctx, second);
  first->clear();
  first->activate("check-for-updates");
  EXPECT_EQ(second->waitForEmits(1).back(), "emit tamberlow:check-for-updates:v1");
  EXPECT_TRUE(first->waitForEmits(0).empty());
}

// The callback runs on a thread of its own: a window that throws ends only that request, and
// the next one reaches the window.
TEST(WindowControls, ACallbackThatThrowsEndsOnlyItsRequest) {
  class ThrowsOnce : public FakeWindow {
   public:
    void show() override {
      if (!thrown_.exchange(true)) throw std::runtime_error("the window is gone");
      FakeWindow::show();
    }

   private:
    std::atomic<bool> thrown_{false};
  };
  auto w = std::make_shared<ThrowsOnce>();
  configureNativeApplicationMenu(base::Context::background(), w);
  w->activate("check-for-updates");
  w->activate("check-for-updates");
  EXPECT_EQ(w->waitForEmits(1), (std::vector<std::string>{"show", "unminimise",
                                                          "emit tamberlow:check-for-updates:v1"}));
}

TEST(WindowControls, ACallbackBoundToAnEndedContextDoesNothing) {
  auto w = std::make_shared<FakeWindow>();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  configureNativeApplicationMenu(ctx, w);
  cancel();
  tamberlowCheckForUpdates();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(w->waitForEmits(0).empty());
}

}  // namespace
}  // namespace tamberlow::app
