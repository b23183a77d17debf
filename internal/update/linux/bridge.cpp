/*
 * Carries calls from plain C functions to one process-wide bridge and turns the updater's
 * callbacks into a status record that can be polled. A `tw_updater_*` call goes through `onMain`
 * to the main thread, runs a method of the `UpdaterBridge` held in `Host`, and brings back a
 * result code or allocated text. In the other direction the updater calls the bridge as its
 * delegate and user driver, and the `record*` methods store the state and raise the revision that
 * `tw_updater_status_json` reports. `configureBridge` has to come first, then
 * `tw_updater_initialize`; until then calls are refused or find no bridge.
 */
#include "internal/update/linux/bridge.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "internal/base/json.h"

namespace tamberlow::update::native {

namespace {

// These words appear unchanged in the "state" field of the status document, so changing one
// changes what its readers see.
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kAvailable = "available";
constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kReady = "ready";
constexpr std::string_view kInstalling = "installing";
constexpr std::string_view kFailed = "failed";

// What the functions share across threads, and the one bridge. Leaked on purpose: the bridge
// lives to the end of the process, and a function may still be called during static destruction.
struct Host {
  std::mutex mu;
  std::shared_ptr<MainThread> mainThread;  // guarded by mu
  UpdaterFactory factory;                  // guarded by mu
  std::shared_ptr<Updater> updater;        // guarded by mu: the bridge's, for stopping it
  // Set by `onMain` when the thread refuses work. Nothing here sets it back, so it stays true even
  // if `configureBridge` later supplies another thread.
  std::atomic<bool> loopEnded{false};
  // Created and dropped only in work run through `onMain`, which is why it needs no lock.
  // `updater` above is a second reference for threads that must not touch the bridge.
  std::unique_ptr<UpdaterBridge> bridge;  // main thread only
};

Host& host() {
  static Host* h = new Host();
  return *h;
}

// Runs the work on the bridge's main thread and waits for it; false when refused (no main thread
// yet, or its loop has ended). The work never lets an exception out into the main loop.
bool onMain(const std::function<void()>& work) {
  // The pointer is copied so that `mu` is free during the wait. `tw_updater_initialize` locks `mu`
  // inside its work on the main thread, so holding it here would deadlock both threads.
  std::shared_ptr<MainThread> mainThread;
  {
    std::lock_guard lock(host().mu);
    mainThread = host().mainThread;
  }
  if (!mainThread) return false;
  bool ran = mainThread->runAndWait([&work] {
    try {
      work();
    } catch (const std::exception&) {
      // The result the work leaves unset reports the failure.
    }
  });
  // Reached only when a thread was configured. Having no thread at all returns earlier and does
  // not count as an ended loop.
  if (!ran) host().loopEnded = true;
  return ran;
}

// A newly allocated copy, freed with tw_updater_free_string (the system's free).
char* copyText(std::string_view text) {
  // One byte more than the text, for the terminator: "idle" takes five. It must be `malloc`,
  // because `tw_updater_free_string` releases the copy with `free`.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Returns 0 so that a caller can hand its result straight back as the failure code. If the copy
// cannot be allocated, `*error` becomes null while the result is still 0.
int failWith(char** error, std::string_view text) {
  if (error != nullptr) *error = copyText(text.empty() ? UnknownErrorText : text);
  return 0;
}

std::string textOf(const base::Error& err) {
  return err.text().empty() ? std::string(UnknownErrorText) : err.text();
}

}  // namespace

void configureBridge(std::shared_ptr<MainThread> mainThread, UpdaterFactory factory) {
  std::lock_guard lock(host().mu);
  host().mainThread = std::move(mainThread);
  host().factory = std::move(factory);
}

bool bridgeMainLoopEnded() { return host().loopEnded.load(); }

void stopBridgeUpdater() {
  // The reference taken under the lock keeps the updater alive during `stop`, which runs after the
  // lock is released, so a slow stop does not block calls that need `mu`.
  std::shared_ptr<Updater> updater;
  {
    std::lock_guard lock(host().mu);
    updater = host().updater;
  }
  if (updater) updater->stop();
}

// ---- UpdaterBridge ------------------------------------------------------------------------

UpdaterBridge::UpdaterBridge(std::string feedURL, bool allowsBeta)
    : feedURL_(std::move(feedURL)), allowsBeta_(allowsBeta), state_(kIdle) {}

base::Status UpdaterBridge::start(const UpdaterFactory& factory,
                                  std::shared_ptr<MainThread> mainThread) {
  // The bridge passes itself twice, as delegate and as user driver, so its address must not change
  // while the updater can call it. An empty factory leaves `updater_` null and ends in the
  // unknown-error text.
  if (factory) updater_ = factory(*this, *this, std::move(mainThread));
  if (!updater_) return base::fail(std::string(UnknownErrorText));
  if (base::Status started = updater_->start(); !started) {
    updater_.reset();
    return started;
  }
  updater_->setAutomaticallyChecks(false);
  updater_->setAutomaticallyDownloads(false);
  updater_->setSendsSystemProfile(false);
  return {};
}

void UpdaterBridge::recordState(std::string state) {
  state_ = std::move(state);
  // Every state but "failed" clears the old failure text. `recordFailure` therefore sets
  // `failure_` first and then records "failed", which keeps it.
  if (state_ != kFailed) failure_.clear();
  ++revision_;
}

void UpdaterBridge::recordNoUpdate() {
  // The held replies are dropped without being called, so nothing can be installed from them
  // afterwards. The whole reset raises the revision once, through `recordState`.
  readyReply_ = {};
  installOnQuit_ = {};
  version_.clear();
  build_.clear();
  releaseNotesURL_.clear();
  receivedBytes_ = 0;
  totalBytes_ = 0;
  recordState(std::string(kIdle));
}

void UpdaterBridge::recordFailure(const UpdaterError& error) {
  failure_ = error.description.empty() ? std::string(UpdateFailedText) : error.description;
  recordState(std::string(kFailed));
}

void UpdaterBridge::recordRelease(const OfferedUpdate& update) {
  version_ = update.displayVersion;
  build_ = update.build;
  releaseNotesURL_ = update.releaseNotesURL;
}

base::json::Value UpdaterBridge::status() const {
  base::json::Value v = base::json::Value::object();
  v["revision"] = revision_;
  v["state"] = state_;
  v["version"] = version_;
  v["build"] = build_;
  v["releaseNotesURL"] = releaseNotesURL_;
  v["receivedBytes"] = receivedBytes_;
  v["totalBytes"] = totalBytes_;
  v["error"] = failure_;
  return v;
}

base::Status UpdaterBridge::installAndRestart() {
  if (readyReply_) {
    // The reply is taken out and the new state recorded before the call. Anything the updater
    // reports from within the reply then lands on top of this state, and a second install cannot
    // use the same reply.
    ChoiceReply reply = readyReply_;
    readyReply_ = {};
    // An offer still to be downloaded moves to "downloading"; one at the `Installing` stage, as
    // set by `readyToInstallAndRelaunch`, moves to "installing".
    recordState(std::string(pendingStage_ == UpdateStage::Installing ? kInstalling : kDownloading));
    reply(UpdateChoice::Install);
    return {};
  }
  if (installOnQuit_) {
    Acknowledgement installNow = installOnQuit_;
    installOnQuit_ = {};
    recordState(std::string(kIdle));
    installNow();  // installs and relaunches at once
    return {};
  }
  return base::fail(std::string(NothingToInstallText));
}

void UpdaterBridge::dismiss() {
  if (!readyReply_ && !installOnQuit_) return;
  // Only the waiting choice is answered below. A scheduled install on quit is just forgotten,
  // since its acknowledgement would install at once.
  ChoiceReply reply = readyReply_;
  readyReply_ = {};
  installOnQuit_ = {};
  // The fields follow, the revision does not: a report of this end could reach the service
  // after a check it started next, and end that check.
  state_ = std::string(kIdle);
  failure_.clear();
  version_.clear();
  build_.clear();
  releaseNotesURL_.clear();
  receivedBytes_ = 0;
  totalBytes_ = 0;
  if (reply) {
    // Set before the reply, because the updater may call back from inside it:
    // `dismissInstallation` then records nothing, and `finishedUpdateCycle` knows the session was
    // already accounted for.
    dismissing_ = true;
    reply(UpdateChoice::Dismiss);
  }
}

bool UpdaterBridge::check(bool manual) {
  if (dismissing_) {
    if (updater_ && !updater_->canCheckForUpdates()) {
      // Reports success although nothing has started yet; `finishedUpdateCycle` starts the check
      // later. One slot is kept, so a newer request replaces an older one.
      heldCheck_ = manual;
      return true;
    }
    // The updater has ended the dismissed session without saying so.
    dismissing_ = false;
  }
  if (!updater_ || !updater_->canCheckForUpdates()) return false;
  if (manual) {
    updater_->checkForUpdates();
  } else {
    updater_->checkForUpdatesInBackground();
  }
  return true;
}

std::set<std::string> UpdaterBridge::allowedChannels() {
  if (allowsBeta_) return {"beta"};
  return {};
}

std::string UpdaterBridge::feedURL() { return feedURL_; }

bool UpdaterBridge::shouldPromptForPermissionToCheck() { return false; }

void UpdaterBridge::foundValidUpdate(const OfferedUpdate& update) { recordRelease(update); }

void UpdaterBridge::didNotFindUpdate() { recordNoUpdate(); }

bool UpdaterBridge::willInstallUpdateOnQuit(const OfferedUpdate& update,
                                            Acknowledgement installNow) {
  recordRelease(update);
  installOnQuit_ = std::move(installNow);
  recordState(std::string(kReady));
  return true;
}

void UpdaterBridge::abortedWithError(const UpdaterError& error) {
  // Finding nothing can arrive as an error code; it is recorded as "idle", not as a failure.
  if (error.code == kNoUpdateFoundCode) {
    recordNoUpdate();
  } else {
    recordFailure(error);
  }
}

void UpdaterBridge::finishedUpdateCycle(const std::optional<UpdaterError>& error) {
  if (dismissing_) {
    // The end of a dismissed session, already recorded; a check asked for meanwhile starts now.
    dismissing_ = false;
    // The slot is emptied before `check` runs, so the request is used once. With `dismissing_`
    // already false, `check` asks the updater instead of holding the request again. The caller was
    // told the check had started, so a refusal now can only show as a recorded failure.
    std::optional<bool> held = std::exchange(heldCheck_, std::nullopt);
    if (held && !check(*held))
      recordFailure(UpdaterError{.description = std::string(CannotCheckText)});
    return;
  }
  // What the cycle already recorded stands: an offer waiting for the choice, a download, an
  // update ready to install or a failure.
  if (state_ == kAvailable || state_ == kDownloading || state_ == kReady || state_ == kFailed) {
    return;
  }
  // Reached in "idle" or "installing". Even when the state stays "idle" the revision rises, so a
  // poller can tell that the cycle ended.
  if (error && error->code != kNoUpdateFoundCode) {
    recordFailure(*error);
  } else {
    recordNoUpdate();
  }
}

void UpdaterBridge::permissionRequest(PermissionReply reply) {
  reply(PermissionAnswer{.automaticChecks = false, .sendSystemProfile = false});
}

void UpdaterBridge::userInitiatedCheckStarted() {}

void UpdaterBridge::updateFound(const OfferedUpdate& update, UpdateStage stage, ChoiceReply reply) {
  recordRelease(update);
  // Nothing can be installed from such an update, so the session is answered at once and
  // `readyReply_` is left alone. The release fields keep the announced version.
  if (update.informationOnly) {
    reply(UpdateChoice::Dismiss);
    recordState(std::string(kIdle));
    return;
  }
  readyReply_ = std::move(reply);
  pendingStage_ = stage;
  // Whatever is past `NotDownloaded` counts as "ready". `pendingStage_` keeps the difference, so
  // that `installAndRestart` can choose between "downloading" and "installing".
  recordState(std::string(stage == UpdateStage::NotDownloaded ? kAvailable : kReady));
}

void UpdaterBridge::releaseNotesDownloaded() {}

void UpdaterBridge::releaseNotesFailedToDownload(const UpdaterError&) {}

void UpdaterBridge::noUpdateFound(const UpdaterError&, Acknowledgement ack) {
  recordNoUpdate();
  ack();
}

void UpdaterBridge::updaterError(const UpdaterError& error, Acknowledgement ack) {
  recordFailure(error);
  ack();
}

void UpdaterBridge::downloadStarted() {
  receivedBytes_ = 0;
  totalBytes_ = 0;
  recordState(std::string(kDownloading));
}

void UpdaterBridge::expectedContentLength(uint64_t bytes) {
  totalBytes_ = bytes;
  // A total of 0 means the length is unknown and sets no cap. If 400 bytes were counted before a
  // length of 300 arrives, the count drops to 300.
  if (totalBytes_ != 0 && receivedBytes_ > totalBytes_) receivedBytes_ = totalBytes_;
  ++revision_;
}

void UpdaterBridge::dataReceived(uint64_t bytes) {
  // `bytes` is an increment: 400 and then 600 make 1000. Adding at most the remaining room stops
  // the sum at the largest value instead of wrapping to a small one, and a known total then caps
  // it.
  uint64_t room = std::numeric_limits<uint64_t>::max() - receivedBytes_;
  receivedBytes_ += bytes < room ? bytes : room;
  if (totalBytes_ != 0 && totalBytes_ < receivedBytes_) receivedBytes_ = totalBytes_;
  ++revision_;
}

// Unpacking still counts as "downloading", and the byte counts stay as they were.
void UpdaterBridge::extractionStarted() { recordState(std::string(kDownloading)); }

void UpdaterBridge::extractionProgress(double) {}

void UpdaterBridge::readyToInstallAndRelaunch(ChoiceReply reply) {
  readyReply_ = std::move(reply);
  // Makes the next `installAndRestart` record "installing", where the first answer to the same
  // offer recorded "downloading".
  pendingStage_ = UpdateStage::Installing;
  recordState(std::string(kReady));
}

void UpdaterBridge::installing(bool) {}

void UpdaterBridge::installedAndRelaunched(bool, Acknowledgement ack) { ack(); }

void UpdaterBridge::dismissInstallation() {
  readyReply_ = {};
  if (dismissing_) return;
  // "ready" stays, because `installOnQuit_` is untouched and may still be run by
  // `installAndRestart`. Other states go to "idle", which lets a later `finishedUpdateCycle`
  // record the error of an interrupted download.
  if (state_ != kReady) recordState(std::string(kIdle));
}

}  // namespace tamberlow::update::native

// ---- The plain functions ----------------------------------------------------------------------

using tamberlow::update::native::UpdaterBridge;
namespace native = tamberlow::update::native;

extern "C" int tw_updater_initialize(const char* feedURL, int allowsBeta, char** error) {
  try {
    std::string feed = feedURL != nullptr ? feedURL : "";
    native::UpdaterFactory factory;
    std::shared_ptr<native::MainThread> mainThread;
    {
      std::lock_guard lock(native::host().mu);
      factory = native::host().factory;
      mainThread = native::host().mainThread;
    }
    // Stands if the work throws: `onMain` swallows the exception, `made` stays false and this text
    // is reported.
    std::string failure(native::UnknownErrorText);
    bool made = false;
    bool ran = native::onMain([&] {
      native::Host& h = native::host();
      if (h.bridge) {
        failure = native::AlreadyInitializedText;
        return;
      }
      h.bridge = std::make_unique<UpdaterBridge>(std::move(feed), allowsBeta != 0);
      if (tamberlow::base::Status started = h.bridge->start(factory, mainThread); !started) {
        // Dropped, so that a later initialization may try again.
        h.bridge.reset();
        failure = native::textOf(started.error());
        return;
      }
      // The bridge belongs to the main thread, but `stopBridgeUpdater` reads `updater` from other
      // threads, so it is published under the lock, and only after a successful start.
      std::lock_guard lock(h.mu);
      h.updater = h.bridge->updater();
      made = true;
    });
    if (ran && made) return 1;
    return native::failWith(error, ran ? failure : std::string(native::UnknownErrorText));
  } catch (const std::exception&) {
    return native::failWith(error, native::UnknownErrorText);
  }
}

extern "C" int tw_updater_check(int manual, char** error) {
  try {
    bool started = false;
    bool ran = native::onMain([&] {
      const auto& bridge = native::host().bridge;
      started = bridge && bridge->check(manual != 0);
    });
    if (started) return 1;
    return native::failWith(error, ran ? native::CannotCheckText : native::UnknownErrorText);
  } catch (const std::exception&) {
    return native::failWith(error, native::UnknownErrorText);
  }
}

extern "C" int tw_updater_set_allows_beta(int allowsBeta, char** error) {
  try {
    bool set = false;
    bool ran = native::onMain([&] {
      if (!native::host().bridge) return;
      // Starts no check; the new value counts the next time the updater asks for
      // `allowedChannels`.
      native::host().bridge->setAllowsBeta(allowsBeta != 0);
      set = true;
    });
    if (set) return 1;
    return native::failWith(error, ran ? native::NotInitializedText : native::UnknownErrorText);
  } catch (const std::exception&) {
    return native::failWith(error, native::UnknownErrorText);
  }
}

extern "C" int tw_updater_install_and_restart(char** error) {
  try {
    std::string failure(native::UnknownErrorText);
    bool installed = false;
    // The result of `onMain` is not needed: a refused call and a missing bridge both leave
    // `failure` at the unknown-error text.
    native::onMain([&] {
      if (!native::host().bridge) return;
      tamberlow::base::Status st = native::host().bridge->installAndRestart();
      if (st) {
        installed = true;
      } else {
        failure = native::textOf(st.error());
      }
    });
    if (installed) return 1;
    return native::failWith(error, failure);
  } catch (const std::exception&) {
    return native::failWith(error, native::UnknownErrorText);
  }
}

extern "C" int tw_updater_dismiss(char** error) {
  try {
    bool dismissed = false;
    bool ran = native::onMain([&] {
      if (!native::host().bridge) return;
      native::host().bridge->dismiss();
      dismissed = true;
    });
    if (dismissed) return 1;
    return native::failWith(error, ran ? native::NotInitializedText : native::UnknownErrorText);
  } catch (const std::exception&) {
    return native::failWith(error, native::UnknownErrorText);
  }
}

extern "C" char* tw_updater_status_json(void) {
  try {
    std::string text;
    bool made = false;
    native::onMain([&] {
      tamberlow::base::json::Value doc;
      if (native::host().bridge) {
        doc = native::host().bridge->status();
      } else {
        // Without a bridge the document has these two fields only, with the values a new bridge
        // also starts from.
        doc = tamberlow::base::json::Value::object();
        doc["revision"] = 0;
        doc["state"] = "idle";
      }
      text = tamberlow::base::json::dump(doc);
      made = true;
    });
    return made ? native::copyText(text) : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

extern "C" void tw_updater_free_string(char* s) { std::free(s); }
