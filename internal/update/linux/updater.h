// What the native update bridge asks of the updater behind it, and the callbacks the updater
// delivers back: to its delegate (questions and what it found) and to its user driver (every
// step that would otherwise be shown to the user). The updater calls both only on the bridge's
// main thread; every reply and acknowledgement it hands over may be called once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/update/linux/extract.h"
#include "internal/update/linux/feed_signature.h"
#include "internal/update/linux/https_fetch.h"
#include "internal/update/linux/install.h"
#include "internal/update/linux/main_thread.h"

namespace tamberlow::update::native {

// A callable that runs its function at most once, however often it is called or copied.
template <class... Args>
class OneShot {
 public:
  OneShot() = default;
  explicit OneShot(std::function<void(Args...)> fn) : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
  }

  void operator()(Args... args) const {
    if (!state_) return;
    std::function<void(Args...)> fn;
    {
      std::lock_guard lock(state_->mu);
      fn = std::move(state_->fn);
      state_->fn = nullptr;
    }
    if (fn) fn(std::forward<Args>(args)...);
  }
  // True until it has been called.
  explicit operator bool() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return static_cast<bool>(state_->fn);
  }

 private:
  struct State {
    std::mutex mu;
    std::function<void(Args...)> fn;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

// The answer to an update offered for a choice.
enum class UpdateChoice : int { Install = 1, Dismiss = 2 };
using ChoiceReply = OneShot<UpdateChoice>;
using Acknowledgement = OneShot<>;

// The answer to the updater's question whether it may check and report on its own.
struct PermissionAnswer {
  bool automaticChecks = false;
  bool sendSystemProfile = false;
};
using PermissionReply = OneShot<PermissionAnswer>;

// An update the feed offers.
struct OfferedUpdate {
  std::string displayVersion;
  std::string build;             // the version string
  std::string releaseNotesURL;   // absolute; empty when none
  bool informationOnly = false;  // nothing to install, only to read about
};

// How far a found update has come.
enum class UpdateStage : int { NotDownloaded = 0, Downloaded = 1, Installing = 2 };

// A failure of the updater; an empty description means it gave none.
struct UpdaterError {
  int64_t code = 0;
  std::string description;
};
// The updater's code for a check that found no update: not a failure.
inline constexpr int64_t kNoUpdateFoundCode = 1001;

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual std::set<std::string> allowedChannels() = 0;
  virtual std::string feedURL() = 0;
  virtual bool shouldPromptForPermissionToCheck() = 0;
  virtual void foundValidUpdate(const OfferedUpdate& update) = 0;
  virtual void didNotFindUpdate() = 0;
  // An update will be installed when the application quits; `installNow` installs and relaunches
  // at once. True: the delegate takes care of it.
  virtual bool willInstallUpdateOnQuit(const OfferedUpdate& update, Acknowledgement installNow) = 0;
  virtual void abortedWithError(const UpdaterError& error) = 0;
  virtual void finishedUpdateCycle(const std::optional<UpdaterError>& error) = 0;
};

class UserDriver {
 public:
  virtual ~UserDriver() = default;
  virtual void permissionRequest(PermissionReply reply) = 0;
  virtual void userInitiatedCheckStarted() = 0;
  virtual void updateFound(const OfferedUpdate& update, UpdateStage stage, ChoiceReply reply) = 0;
  virtual void releaseNotesDownloaded() = 0;
  virtual void releaseNotesFailedToDownload(const UpdaterError& error) = 0;
  virtual void noUpdateFound(const UpdaterError& error, Acknowledgement ack) = 0;
  virtual void updaterError(const UpdaterError& error, Acknowledgement ack) = 0;
  virtual void downloadStarted() = 0;
  virtual void expectedContentLength(uint64_t bytes) = 0;
  virtual void dataReceived(uint64_t bytes) = 0;
  virtual void extractionStarted() = 0;
  virtual void extractionProgress(double fraction) = 0;
  virtual void readyToInstallAndRelaunch(ChoiceReply reply) = 0;
  virtual void installing(bool applicationTerminated) = 0;
  virtual void installedAndRelaunched(bool relaunched, Acknowledgement ack) = 0;
  virtual void dismissInstallation() = 0;
};

// The updater over the release feed. Every call but stop is made on the main thread.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Status start() = 0;
  virtual void setAutomaticallyChecks(bool on) = 0;
  virtual void setAutomaticallyDownloads(bool on) = 0;
  virtual void setSendsSystemProfile(bool on) = 0;
  virtual bool canCheckForUpdates() = 0;
  // A check the user asked for, and one of the updater's own.
  virtual void checkForUpdates() = 0;
  virtual void checkForUpdatesInBackground() = 0;
  // Ends the updater's own work (a download under way) and waits until it has ended; callable
  // from any thread and never waits for the main thread. Callbacks already queued may still
  // arrive.
  virtual void stop() = 0;
};

// Makes the updater for the bridge, which is both its delegate and its user driver; the updater
// delivers its callbacks through the main thread it is given.
using UpdaterFactory = std::function<std::shared_ptr<Updater>(
    UpdaterDelegate& delegate, UserDriver& driver, std::shared_ptr<MainThread> mainThread)>;

// The updater of this system over its signed release feed (updater.cpp).
struct FeedUpdaterOptions {
  PublicKey key;              // the feed's signing key
  uint64_t runningBuild = 0;  // only a higher build is offered
  std::string platform;       // the feed's tw:platform of this machine (platformName())
  std::string version;        // the running version, sent as the User-Agent "Tamberlow/<version>"
  // The folder the staging folders are made in, where the newest accepted feed's signing time
  // is kept too. It must exist.
  std::string stagingFolder;
  HttpsOptions https;  // its time-outs, and the test-only CA file and no-proxy
  ExtractLimits limits;
  // The install an update replaces (its versions folder is the staging folder), and what ends
  // the application for the relaunch. Without an install an update stops at ready to install.
  std::shared_ptr<VersionedInstall> install;
  std::function<void()> quit;
};

// "linux-" followed by the machine's hardware name as uname gives it ("linux-x86_64").
std::string platformName();

// Makes the feed updater. One worker thread does its work, one session at a time: from a check
// to no update, a failure, a dismissal or an install, and the updater cannot check while a
// session lives. Its callbacks are queued on the main thread without waiting; a session's last
// callbacks go in one task, from which on it can check again.
//
// A check fetches the feed and its signature (the feed's address + ".minisig"), verifies them
// and only then parses the feed, and offers the newest allowed release above the running build.
// Installing it downloads the archive into a private staging folder, checks its length and
// SHA-256 against the feed and unpacks it there, ready to install. The install's update lock is
// held from the choice to install to the session's end. Installing then switches the install to
// the new version, requests the relaunch into it and quits.
UpdaterFactory feedUpdaterFactory(FeedUpdaterOptions options);

}  // namespace tamberlow::update::native
