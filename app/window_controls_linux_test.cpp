#include "app/window_controls_linux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/json.h"

namespace tamberlow::app {
namespace {

// Records what the glue asks of the window; menu items are kept the way the shell keeps them
// (one per id).
class FakeWindow : public shell::Runtime {
 public:
  void emit(std::string_view name, const base::json::Value* payload) override {
    std::lock_guard lock(mu_);
    log_.push_back("emit " + std::string(name) + (payload ? " " + base::json::dump(*payload) : ""));
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  void runScript(std::string script) override { record("script " + script); }
  void show() override { record("show"); }
  void unminimise() override { record("unminimise"); }
  void minimise() override { record("minimise"); }
  void toggleMaximise() override { record("toggleMaximise"); }
  void quit() override { record("quit"); }
  base::Status openURL(std::string_view) override { return {}; }
  void configureWindowChrome() override { record("chrome"); }
  void addApplicationMenuItem(shell::MenuItem item) override {
    std::lock_guard lock(mu_);
    for (const auto& i : items_) {
      if (i.id == item.id) return;
    }
    items_.push_back(std::move(item));
  }
  std::string buildType() const override { return "production"; }
  std::string pageOrigin() const override { return "tamberlow://app"; }

  void record(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
  }
  std::vector<std::string> waitForEmits(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return threads_.size() >= n; });
    return log_;
  }
  void activate(std::string_view id) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      for (const auto& i : items_) {
        if (i.id == id) fn = i.activate;
      }
    }
    ASSERT_TRUE(fn);
    fn();
  }
  std::vector<shell::MenuItem> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::thread::id> emitThreads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    log_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<std::thread::id> threads_;
  std::vector<shell::MenuItem> items_;
};

TEST(WindowControls, ChromeIsQueuedOnTheWindow) {
  FakeWindow w;
  configureNativeWindowChrome(w);
  EXPECT_EQ(w.waitForEmits(0), std::vector<std::string>{"chrome"});
}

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
  EXPECT_EQ(log, (std::vector<std::string>{"show", "unminimise", "emit tamberlow:check-for-updates:v1"}));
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
