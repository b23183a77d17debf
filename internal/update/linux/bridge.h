// The native update bridge: one process-wide UpdaterBridge that owns the updater, answers as its
// delegate and user driver, and keeps a small status record with a revision counter; and six
// plain functions through which the adapter creates it, starts checks, sets the beta channel,
// installs, and reads the status as a JSON document.
//
// The bridge's state lives on one main thread. Each function may be called from any thread and
// runs its work there, waiting for it; once the main loop has ended it is refused (result 0 with
// the unknown-error text, or a null status). The bridge never asks the user anything: every
// question of the updater is answered here or held until the UI decides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/update/linux/main_thread.h"
#include "internal/update/linux/updater.h"

extern "C" {
// Results are 1 for success and 0 for failure. An error out-parameter, when not null, receives
// on failure a newly allocated copy of the failure's text (free it with tw_updater_free_string);
// on success it is left as it is.

// Creates and starts the one bridge; a null feed address is empty text; non-zero beta is true.
int tw_updater_initialize(const char* feedURL, int allowsBeta, char** error);
// Starts a check the user asked for (non-zero) or a background check, if the updater can check.
int tw_updater_check(int manual, char** error);
int tw_updater_set_allows_beta(int allowsBeta, char** error);
int tw_updater_install_and_restart(char** error);
// Ends the update waiting for the choice (the updater's dismissal) without a recorded change:
// the caller records the end itself. A check asked for before the updater has finished the
// dismissal starts once it has. With nothing waiting it has no effect.
int tw_updater_dismiss(char** error);
// The status document, newly allocated, or null when it cannot be made.
char* tw_updater_status_json(void);
void tw_updater_free_string(char* s);
}

namespace tamberlow::update::native {

// The bridge's own failures.
inline constexpr int64_t kErrNothingToInstall = 1;
inline constexpr int64_t kErrAlreadyInitialized = 2;
inline constexpr int64_t kErrNotInitialized = 3;
inline constexpr int64_t kErrCannotCheck = 4;
inline constexpr std::string_view NothingToInstallText = "No update is ready to install";
inline constexpr std::string_view AlreadyInitializedText = "The updater is already initialized";
inline constexpr std::string_view NotInitializedText = "The updater is not initialized";
inline constexpr std::string_view CannotCheckText =
    "The updater cannot check for updates right now";
inline constexpr std::string_view UnknownErrorText = "The updater failed for an unknown reason";
inline constexpr std::string_view UpdateFailedText = "The update failed in the updater";

// Hands the bridge the thread its state lives on and the factory of its updater. Needed before
// the first function call; a later call replaces both for the calls that follow.
void configureBridge(std::shared_ptr<MainThread> mainThread, UpdaterFactory factory);

// True once a bridge call was refused because the main loop had ended.
bool bridgeMainLoopEnded();

// Stops the bridge's updater, if there is one; never waits for the main thread.
void stopBridgeUpdater();

// The bridge object. Everything but its construction runs on the main thread.
class UpdaterBridge final : public UpdaterDelegate, public UserDriver {
 public:
  UpdaterBridge(std::string feedURL, bool allowsBeta);

  // Makes the updater through the factory, starts it and turns its automatic checks, downloads
  // and system profile off. On failure the updater is dropped.
  base::Status start(const UpdaterFactory& factory, std::shared_ptr<MainThread> mainThread);

  // Each raises the revision by one.
  void recordState(std::string state);
  void recordNoUpdate();
  void recordFailure(const UpdaterError& error);
  // Takes the offered update's fields; always followed by a recorded state.
  void recordRelease(const OfferedUpdate& update);

  // The status document's fields.
  base::json::Value status() const;

  // Installs what waits for the choice, or what is scheduled to install on quit; else
  // "No update is ready to install".
  base::Status installAndRestart();
  // Dismisses what waits for the choice, leaving the revision as it is.
  void dismiss();
  // Starts a check, or holds it until a dismissal has finished; false when the updater cannot
  // check now.
  bool check(bool manual);

  const std::shared_ptr<Updater>& updater() const { return updater_; }
  bool allowsBeta() const { return allowsBeta_; }
  void setAllowsBeta(bool on) { allowsBeta_ = on; }
  const std::string& state() const { return state_; }
  uint64_t revision() const { return revision_; }

  // UpdaterDelegate.
  std::set<std::string> allowedChannels() override;
  std::string feedURL() override;
  bool shouldPromptForPermissionToCheck() override;
  void foundValidUpdate(const OfferedUpdate& update) override;
  void didNotFindUpdate() override;
  bool willInstallUpdateOnQuit(const OfferedUpdate& update, Acknowledgement installNow) override;
  void abortedWithError(const UpdaterError& error) override;
  void finishedUpdateCycle(const std::optional<UpdaterError>& error) override;

  // UserDriver.
  void permissionRequest(PermissionReply reply) override;
  void userInitiatedCheckStarted() override;
  void updateFound(const OfferedUpdate& update, UpdateStage stage, ChoiceReply reply) override;
  void releaseNotesDownloaded() override;
  void releaseNotesFailedToDownload(const UpdaterError& error) override;
  void noUpdateFound(const UpdaterError& error, Acknowledgement ack) override;
  void updaterError(const UpdaterError& error, Acknowledgement ack) override;
  void downloadStarted() override;
  void expectedContentLength(uint64_t bytes) override;
  void dataReceived(uint64_t bytes) override;
  void extractionStarted() override;
  void extractionProgress(double fraction) override;
  void readyToInstallAndRelaunch(ChoiceReply reply) override;
  void installing(bool applicationTerminated) override;
  void installedAndRelaunched(bool relaunched, Acknowledgement ack) override;
  void dismissInstallation() override;

 private:
  std::shared_ptr<Updater> updater_;
  std::string feedURL_;
  bool allowsBeta_ = false;
  std::string state_;
  std::string version_;
  std::string build_;
  std::string releaseNotesURL_;
  std::string failure_;
  uint64_t receivedBytes_ = 0;
  uint64_t totalBytes_ = 0;
  uint64_t revision_ = 0;
  ChoiceReply readyReply_;
  UpdateStage pendingStage_ = UpdateStage::NotDownloaded;
  Acknowledgement installOnQuit_;
  // A dismissal the updater has not finished yet, and the check asked for meanwhile (true for
  // one the user asked for).
  bool dismissing_ = false;
  std::optional<bool> heldCheck_;
};

}  // namespace tamberlow::update::native
