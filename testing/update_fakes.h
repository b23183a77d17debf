// Fakes for the update service's tests: a scripted adapter, a channel store in memory, a clock
// that stands still and a sink that records what it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/update/types.h"

namespace tamberlow::testing {

// Records every call ("Initialize beta", "Check manual", "InstallAndRestart",
// "SetChannel stable", "Dismiss"), answers the error set for the operation, and runs the hook set
// for it from inside the call (where it may report). `report` sends an event through the function
// the service handed to Initialize.
class FakeUpdateAdapter final : public update::Adapter {
 public:
  struct Script {
    std::optional<base::Error> initializeErr, checkErr, installErr, setChannelErr, dismissErr;
    std::function<void()> onInitialize, onCheck, onInstall, onSetChannel, onDismiss;
  };

  base::Status Initialize(const base::Context& ctx, const update::Channel& channel,
                          update::ReportFunc report) override {
    return call("Initialize " + channel, [&](Script& s) {
      initializeCtx_ = ctx;
      if (!s.initializeErr) report_ = std::move(report);
      return std::pair(s.initializeErr, s.onInitialize);
    });
  }
  base::Status Check(const base::Context&, const update::CheckMode& mode) override {
    return call("Check " + mode, [](Script& s) { return std::pair(s.checkErr, s.onCheck); });
  }
  base::Status InstallAndRestart(const base::Context&) override {
    return call("InstallAndRestart",
                [](Script& s) { return std::pair(s.installErr, s.onInstall); });
  }
  base::Status SetChannel(const base::Context&, const update::Channel& channel) override {
    return call("SetChannel " + channel,
                [](Script& s) { return std::pair(s.setChannelErr, s.onSetChannel); });
  }
  base::Status Dismiss(const base::Context&) override {
    return call("Dismiss", [](Script& s) { return std::pair(s.dismissErr, s.onDismiss); });
  }

  // Changes the script; the function runs under the fake's lock.
  void script(const std::function<void(Script&)>& change) {
    std::lock_guard lock(mu_);
    change(script_);
  }
  void report(update::AdapterEvent event) {
    update::ReportFunc fn;
    {
      std::lock_guard lock(mu_);
      fn = report_;
    }
    if (fn) fn(event);
  }
  // The context Initialize was called with.
  std::optional<base::Context> initializeContext() {
    std::lock_guard lock(mu_);
    return initializeCtx_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until at least n calls were made; answers the calls so far.
  std::vector<std::string> waitForCalls(size_t n,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  template <class Pick>
  base::Status call(std::string what, Pick pick) {
    std::optional<base::Error> err;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(what));
      std::tie(err, hook) = pick(script_);
      cv_.notify_all();
    }
    if (hook) hook();
    if (err) return base::fail(*err);
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;                               // guarded by mu_
  update::ReportFunc report_;                   // guarded by mu_
  std::optional<base::Context> initializeCtx_;  // guarded by mu_
  std::vector<std::string> calls_;              // guarded by mu_
};

// The channel in memory. A load answers the error set by failLoad; each save takes the next
// answer set by failSaves (none, or none left: it succeeds and stores the channel).
class MemoryChannelStore final : public update::ChannelStore {
 public:
  explicit MemoryChannelStore(update::Channel stored = {}) : stored_(std::move(stored)) {}

  base::Expected<update::Channel> LoadChannel(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (loadErr_) return base::fail(*loadErr_);
    return stored_;
  }
  base::Status SaveChannel(const base::Context&, const update::Channel& channel) override {
    std::lock_guard lock(mu_);
    saves_.push_back(channel);
    if (!saveErrs_.empty()) {
      std::optional<base::Error> err = saveErrs_.front();
      saveErrs_.pop_front();
      if (err) return base::fail(*err);
    }
    stored_ = channel;
    return {};
  }

  void failLoad(base::Error err) {
    std::lock_guard lock(mu_);
    loadErr_ = std::move(err);
  }
  void failSaves(std::vector<std::optional<base::Error>> errs) {
    std::lock_guard lock(mu_);
    saveErrs_.assign(errs.begin(), errs.end());
  }
  update::Channel stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }
  std::vector<update::Channel> saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  std::mutex mu_;
  update::Channel stored_;                           // guarded by mu_
  std::optional<base::Error> loadErr_;               // guarded by mu_
  std::deque<std::optional<base::Error>> saveErrs_;  // guarded by mu_
  std::vector<update::Channel> saves_;               // guarded by mu_
};

// A clock that stands still until the test moves it.
class StillClock final : public base::Clock {
 public:
  explicit StillClock(base::Time t) : t_(t) {}
  base::Time now() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void set(base::Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }

 private:
  mutable std::mutex mu_;
  base::Time t_;  // guarded by mu_
};

// Keeps every status it receives.
class StatusRecorder {
 public:
  update::StatusSink sink() {
    return [this](const update::Status& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }
  std::vector<update::Status> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The states received so far, in order.
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_) out.push_back(s.State);
    return out;
  }
  // Waits until a status with the state arrives (true) or the limit passes (false).
  bool waitForState(std::string_view state,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& s : seen_) {
        if (s.State == state) return true;
      }
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<update::Status> seen_;  // guarded by mu_
};

}  // namespace tamberlow::testing
