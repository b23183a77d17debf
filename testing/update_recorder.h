// A delegate and user driver for the updater's tests that writes down every callback the
// updater delivers, on the main thread, and keeps the replies it is handed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/update/linux/updater.h"

namespace tamberlow::testing {

class UpdateRecorder final : public update::native::UpdaterDelegate,
                             public update::native::UserDriver {
 public:
  using ChoiceReply = update::native::ChoiceReply;

  explicit UpdateRecorder(std::string feedURL, bool beta = false)
      : feedURL_(std::move(feedURL)), beta_(beta) {}

  // Every callback as a line: "found 0.2.0 16 <notes>", "update found 0", "no update 1001",
  // "error <text>", "finished", "finished <code>", "download started", "length N",
  // "extraction started", "ready", "dismissed"; "data" lines are summed into received().
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  uint64_t received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t dataCalls() {
    std::lock_guard lock(mu_);
    return dataCalls_;
  }
  // The last reply handed over (for an offer or an update ready to install).
  ChoiceReply lastReply() {
    std::lock_guard lock(mu_);
    return replies_.empty() ? ChoiceReply() : replies_.back();
  }
  // Waits until an event starting with `prefix` has been recorded.
  bool waitFor(const std::string& prefix,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const std::string& e : events_) {
        if (e.starts_with(prefix)) return true;
      }
      return false;
    });
  }

  std::set<std::string> allowedChannels() override {
    if (beta_) return {"beta"};
    return {};
  }
  std::string feedURL() override { return feedURL_; }
  bool shouldPromptForPermissionToCheck() override { return false; }
  void foundValidUpdate(const update::native::OfferedUpdate& u) override {
    add(fmt::format("found {} {} {}", u.displayVersion, u.build, u.releaseNotesURL));
  }
  void didNotFindUpdate() override { add("did not find"); }
  bool willInstallUpdateOnQuit(const update::native::OfferedUpdate&,
                               update::native::Acknowledgement) override {
    add("install on quit");
    return true;
  }
  void abortedWithError(const update::native::UpdaterError& e) override {
    add("aborted " + e.description);
  }
  void finishedUpdateCycle(const std::optional<update::native::UpdaterError>& e) override {
    add(e ? fmt::format("finished {}", e->code) : std::string("finished"));
  }

  void permissionRequest(update::native::PermissionReply) override { add("permission"); }
  void userInitiatedCheckStarted() override { add("check started"); }
  void updateFound(const update::native::OfferedUpdate&, update::native::UpdateStage stage,
                   ChoiceReply reply) override {
    keep(reply);
    add(fmt::format("update found {}", static_cast<int>(stage)));
  }
  void releaseNotesDownloaded() override {}
  void releaseNotesFailedToDownload(const update::native::UpdaterError&) override {}
  void noUpdateFound(const update::native::UpdaterError& e,
                     update::native::Acknowledgement ack) override {
    add(fmt::format("no update {}", e.code));
    ack();
  }
  void updaterError(const update::native::UpdaterError& e,
                    update::native::Acknowledgement ack) override {
    add("error " + e.description);
    ack();
  }
  void downloadStarted() override { add("download started"); }
  void expectedContentLength(uint64_t bytes) override { add(fmt::format("length {}", bytes)); }
  void dataReceived(uint64_t bytes) override {
    std::lock_guard lock(mu_);
    received_ += bytes;
    ++dataCalls_;
  }
  void extractionStarted() override { add("extraction started"); }
  void extractionProgress(double) override {}
  void readyToInstallAndRelaunch(ChoiceReply reply) override {
    keep(reply);
    add("ready");
  }
  void installing(bool) override { add("installing"); }
  void installedAndRelaunched(bool, update::native::Acknowledgement ack) override { ack(); }
  void dismissInstallation() override { add("dismissed"); }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void keep(const ChoiceReply& reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(reply);
  }

  std::string feedURL_;
  bool beta_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;   // guarded by mu_
  std::vector<ChoiceReply> replies_;  // guarded by mu_
  uint64_t received_ = 0;             // guarded by mu_
  size_t dataCalls_ = 0;              // guarded by mu_
};

}  // namespace tamberlow::testing
