// A window shell runtime for tests: records what is asked of the window, keeps menu items the
// way the shell keeps them (one per id) and lets a test choose one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/shell/shell.h"

namespace tamberlow::testing {

class FakeWindow : public shell::Runtime {
 public:
  void emit(std::string_view name, const base::json::Value* payload) override {
    std::lock_guard lock(mu_);
    // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
    // basic_string::_M_replace when a one-character literal is put in front of a string: a false
    // positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    log_.push_back("emit " + std::string(name) + (payload ? " " + base::json::dump(*payload) : ""));
#pragma GCC diagnostic pop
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
    if (!fn) {
      ADD_FAILURE() << "no menu item " << id;
      return;
    }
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

}  // namespace tamberlow::testing
