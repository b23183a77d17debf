// Fakes for the native update bridge's tests: a main thread of its own that a test can hold and
// end, and a scripted updater that records what the bridge asks of it and lets the test deliver
// the updater's callbacks on that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/update/linux/main_thread.h"
#include "internal/update/linux/updater.h"

namespace tamberlow::testing {

// A thread running queued work in order until end(); then queued work is dropped and waiting
// calls are released with false.
class TestMainThread final : public update::native::MainThread {
 public:
  TestMainThread() : thread_([this] { loop(); }) {}
  ~TestMainThread() override {
    end();
    thread_.join();
  }

  bool post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    queue_.push_back({std::move(work), nullptr});
    cv_.notify_all();
    return true;
  }

  bool runAndWait(std::function<void()> work) override {
    if (std::this_thread::get_id() == thread_.get_id()) {
      {
        std::lock_guard lock(mu_);
        if (ended_) return false;
      }
      work();
      return true;
    }
    auto wait = std::make_shared<Wait>();
    std::unique_lock lock(mu_);
    if (ended_) return false;
    queue_.push_back({std::move(work), wait});
    cv_.notify_all();
    cv_.wait(lock, [&] { return wait->finished; });
    return wait->ran;
  }

  // Ends the loop: what is queued is dropped, calls waiting are released with false.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    for (Item& item : queue_) {
      if (item.wait) item.wait->finished = true;
    }
    queue_.clear();
    cv_.notify_all();
  }

  // True on the thread itself.
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  std::thread::id id() const { return thread_.get_id(); }
  // How many calls are queued and not yet run.
  size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Wait {
    bool finished = false;  // guarded by the thread's mu_
    bool ran = false;
  };
  struct Item {
    std::function<void()> work;
    std::shared_ptr<Wait> wait;
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      if (ended_) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      item.work();
      lock.lock();
      if (item.wait) {
        item.wait->ran = true;
        item.wait->finished = true;
        cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;  // guarded by mu_
  bool ended_ = false;      // guarded by mu_
  std::thread thread_;
};

// An updater that answers as scripted and records the bridge's calls: "start",
// "automatic checks off", "automatic downloads off", "system profile off", "check",
// "background check", "stop".
class ScriptedUpdater final : public update::native::Updater {
 public:
  struct Script {
    std::optional<base::Error> startErr;
    bool canCheck = true;
    // Runs on the main thread inside a check (either kind).
    std::function<void(ScriptedUpdater&)> onCheck;
  };

  ScriptedUpdater(update::native::UpdaterDelegate& delegate, update::native::UserDriver& driver,
                  std::shared_ptr<update::native::MainThread> mainThread, Script script)
      : delegate_(delegate),
        driver_(driver),
        mainThread_(std::move(mainThread)),
        script_(std::move(script)) {}

  base::Status start() override {
    record("start");
    if (script_.startErr) return base::fail(*script_.startErr);
    return {};
  }
  void setAutomaticallyChecks(bool on) override {
    record(on ? "automatic checks on" : "automatic checks off");
  }
  void setAutomaticallyDownloads(bool on) override {
    record(on ? "automatic downloads on" : "automatic downloads off");
  }
  void setSendsSystemProfile(bool on) override {
    record(on ? "system profile on" : "system profile off");
  }
  bool canCheckForUpdates() override { return script_.canCheck && !busy_; }
  // While busy (a session of its own under way) it cannot check, whatever the script says.
  void setBusy(bool on) { busy_ = on; }
  void checkForUpdates() override {
    record("check");
    if (script_.onCheck) script_.onCheck(*this);
  }
  void checkForUpdatesInBackground() override {
    record("background check");
    if (script_.onCheck) script_.onCheck(*this);
  }
  void stop() override { record("stop"); }

  // Delivers callbacks on the main thread, as the updater does, and waits for them.
  bool deliver(const std::function<void(update::native::UpdaterDelegate&,
                                        update::native::UserDriver&)>& fn) {
    std::shared_ptr<update::native::MainThread> mainThread = mainThread_.lock();
    return mainThread && mainThread->runAndWait([&] { fn(delegate_, driver_); });
  }
  update::native::UpdaterDelegate& delegate() { return delegate_; }
  update::native::UserDriver& driver() { return driver_; }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }

  update::native::UpdaterDelegate& delegate_;
  update::native::UserDriver& driver_;
  // Not kept alive by the updater: the bridge that owns it may outlive the test's thread.
  std::weak_ptr<update::native::MainThread> mainThread_;
  const Script script_;
  std::atomic<bool> busy_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Makes scripted updaters with the script it holds, and keeps the last one made.
class ScriptedUpdaters {
 public:
  update::native::UpdaterFactory factory() {
    return [this](update::native::UpdaterDelegate& d, update::native::UserDriver& u,
                  std::shared_ptr<update::native::MainThread> mt) {
      std::lock_guard lock(mu_);
      last_ = std::make_shared<ScriptedUpdater>(d, u, std::move(mt), script_);
      ++made_;
      return last_;
    };
  }
  void script(const std::function<void(ScriptedUpdater::Script&)>& change) {
    std::lock_guard lock(mu_);
    change(script_);
  }
  std::shared_ptr<ScriptedUpdater> last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int made() {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  std::mutex mu_;
  ScriptedUpdater::Script script_;         // guarded by mu_
  std::shared_ptr<ScriptedUpdater> last_;  // guarded by mu_
  int made_ = 0;                           // guarded by mu_
};

}  // namespace tamberlow::testing
