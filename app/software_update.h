// The application's side of the software update: the build's version, build number and default
// channel, the channel kept in the settings, and the status the UI receives.
//
// SoftwareUpdate owns the updater and its wiring: the window's main thread and quit, the running
// version's lock in its install, what a rollback before this start left, and the update context
// that shutdown cancels. Its one lock, mu_, guards the window services, the update context's
// cancel function and the stopped flag; it is never held across a store call or a call into
// the updater, and no other lock is taken while it is held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/common.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/domain/records.h"
#include "internal/persistence/store.h"
#include "internal/update/linux/feed_signature.h"
#include "internal/update/linux/https_fetch.h"
#include "internal/update/linux/install.h"
#include "internal/update/linux/main_thread.h"
#include "internal/update/service.h"
#include "internal/update/types.h"

namespace tamberlow::app {

// As the build set them.
std::string_view currentVersion();
std::string_view currentBuild();

// The default update channel: "beta" or "stable" as configured, anything else "stable". Without
// an argument, the build's own setting.
update::Channel defaultUpdateChannel();
update::Channel defaultUpdateChannel(std::string_view configured);

// The channel as the setting "softwareUpdate.channel", a JSON string. A missing setting, or a
// value that is not a JSON string, reads as none stored (empty); other store errors are returned
// unchanged.
class updateChannelStore final : public update::ChannelStore {
 public:
  explicit updateChannelStore(persistence::Store& store) : store_(store) {}
  base::Expected<update::Channel> LoadChannel(const base::Context& ctx) override;
  base::Status SaveChannel(const base::Context& ctx, const update::Channel& channel) override;

 private:
  persistence::Store& store_;
};

// What the UI receives: the status's keys, then the running application's version and build.
struct SoftwareUpdateStatus : update::Status {
  std::string CurrentVersion;
  std::string CurrentBuild;
};
// Written only: the UI never sends it back.
void encodeValue(base::json::Value& out, const SoftwareUpdateStatus& in);

// The status with the running version and build filled in.
SoftwareUpdateStatus softwareUpdateStatus(update::Status status);

// An update operation's answer: the status after the call, also when the call failed.
struct SoftwareUpdateAnswer {
  SoftwareUpdateStatus status;
  std::optional<base::Error> error;
};

// The build's settings for updating itself.
struct UpdaterSettings {
  std::string buildType;    // "production" or "dev"
  std::string releaseHost;  // a host without scheme or path; empty: none
  std::string publicKey;    // the release feed's minisign public key line; empty: none
};
UpdaterSettings buildUpdaterSettings();

// The updater an install gets: the feed address, the feed's key and the install it replaces.
struct UpdaterPlan {
  std::string feedURL;
  update::native::PublicKey key;
  update::native::InstallLayout layout;
};

// Whether the application gets an updater, decided once from the build's settings and the
// inspection of the running program's install; the error is the reason it gets none.
base::Expected<UpdaterPlan> planUpdater(
    const UpdaterSettings& settings,
    const base::Expected<update::native::InstallLayout>& inspection);

// What NewApp needs to make the updater of a release build (AppOptions::releaseUpdates).
struct ReleaseUpdates {
  UpdaterSettings settings;
  std::string executable;  // the running program's path
  uid_t uid = 0;           // the user who must own the install
  // Tests only: the CA file of the loopback release host, and no proxy.
  update::native::HttpsOptions https;
};

// The text Settings shows after a version on trial gave way to the previous one.
std::string rolledBackText(std::string_view version);

// The store as it was before a version on trial first opened it, kept beside it as
// "tamberlow.db.before-update-<version>", so that a rollback gives the previous version a store
// it can read even when the version on trial migrated it. The copy is made at the version's
// first start and put back only by a start that gives up on it, both before the page has loaded:
// until then the reviewer has done nothing in that version, so going back to the copy loses
// nothing of theirs. A confirmed version removes it, and so does a trial that ends otherwise
// (the version given up by hand, its fallback gone).
//
// Copies the store of the data folder (written under a temporary name, synced, then renamed)
// and answers the copy's path; empty when there is no store yet (the first start ever).
// `dataFolderLock` is the caller's lock of that data folder (lockDataFolder); a descriptor that
// does not hold it fails, leaving the store as it is.
base::Expected<std::string> keepStoreBeforeUpdate(const domain::AppPaths& paths,
                                                  std::string_view version,
                                                  const base::UniqueFd& dataFolderLock);
// Puts the copy back in place of the store of `dataFolder`: the store and its -wal and -shm
// files are moved aside (kept, never removed) as "tamberlow.db.from-<version>", then the copy
// takes the store's name. Answers what was done, empty when there is no copy; fails, leaving
// the store as it is, when another process holds the data folder.
base::Expected<std::string> restoreStoreBeforeUpdate(const std::string& dataFolder,
                                                     const std::string& copy,
                                                     std::string_view version);
// Removes the copy once the trial that kept it has ended.
void discardStoreBeforeUpdate(const std::string& dataFolder, const std::string& copy);
// Removes what a copy cut short left (its temporary files) in the data folder `paths`, whose
// lock the caller holds.
void removeUnfinishedStoreCopies(const domain::AppPaths& paths);

// At the start of the desktop program, before anything else: a new version on trial that has not
// come up since its last start gives way to the one it replaced (which then replaces this
// process), with the store as it was before that version's first start; a trial that ended
// otherwise takes its copy of the store with it. The first start of a version on trial marks it
// over the data folder `dataFolder` it is going to use. The error says why the previous version
// could not be started.
base::Status superviseUpdateTrial(char** argv, const std::string& dataFolder);

// Once the start holds the window's instance and the data folder `paths` (its lock
// `dataFolderLock`), before the store opens: what an unfinished copy of the store left is
// removed, and the start of a new version on trial counts for it unless the trial names another
// data folder (a start over another folder counts for nothing): the trial is this process's,
// also when another start that still runs marked it first (that one can no longer reach the
// data), and the first start that holds the folder keeps the copy of the store
// (keepStoreBeforeUpdate).
void countStartForUpdateTrial(const domain::AppPaths& paths, const base::UniqueFd& dataFolderLock);
// The start went no further than a hand-over to a running window or a data folder another
// process holds: the trial is left as it was before this start.
void withdrawUpdateTrialStart();

class SoftwareUpdate {
 public:
  // Finds the running program's install (with `release`) and makes the updater over the
  // adapter, or without one over the feed updater of a managed install; with neither the
  // application has no updater.
  SoftwareUpdate(persistence::Store& store, std::shared_ptr<base::Clock> clock, AppHooks hooks,
                 std::shared_ptr<update::Adapter> adapter,
                 const std::optional<ReleaseUpdates>& release);
  // The updater goes first: its loop may still be using the store.
  ~SoftwareUpdate();
  SoftwareUpdate(const SoftwareUpdate&) = delete;
  SoftwareUpdate& operator=(const SoftwareUpdate&) = delete;

  // The window's run-and-wait main thread and its quit, which the feed updater's setup needs.
  void setWindowServices(std::shared_ptr<update::native::MainThread> mainThread,
                         std::function<void()> quit);
  // Starts the updater once, on a context derived from the shell's; nothing after stop.
  void start(const base::Context& shellContext);
  // The page has loaded: the running version confirms itself in its install.
  void confirmStart();
  // Shutdown: cancels the updater's context; nothing more starts.
  void stop();

  // --- The page's operations. Without an updater: state "unsupported" on the build's default
  // channel, and every request answers ErrUpdatesUnsupported.
  SoftwareUpdateStatus GetUpdateStatus() const;
  // A manual check; the status after it, with the check's error.
  SoftwareUpdateAnswer CheckForUpdates();
  // Refuses a channel other than "stable" or "beta" before the updater sees it.
  SoftwareUpdateAnswer SetUpdateChannel(const std::string& channel);
  base::Status InstallUpdate();
  // "Later": ends the offered release; the status after the call, with its error.
  SoftwareUpdateAnswer DismissUpdate();

 private:
  // Finds the running program's install and what a rollback before this start left.
  void inspectReleaseInstall(const ReleaseUpdates& release);
  // The adapter of the feed updater for a managed install, or null when the application gets
  // no updater.
  std::shared_ptr<update::Adapter> releaseUpdateAdapter(const ReleaseUpdates& release);
  void configureUpdater(std::shared_ptr<update::Adapter> adapter);
  void publishUpdateStatus(const update::Status& status);

  persistence::Store& store_;
  std::shared_ptr<base::Clock> clock_;
  AppHooks hooks_;

  mutable std::mutex mu_;
  std::shared_ptr<update::native::MainThread> windowMainThread_;  // guarded by mu_
  std::function<void()> windowQuit_;                              // guarded by mu_
  std::optional<base::CancelFunc> updateCancel_;                  // guarded by mu_
  bool updateStopped_ = false;  // guarded by mu_: shutdown has run, nothing more starts
  // The running version's shared lock in its install, while the process lives.
  base::UniqueFd versionLock_;
  // The running program's install, when it is a managed one; set at construction.
  std::optional<update::native::InstallLayout> installLayout_;
  // The version a rollback gave up on before this start, shown as the updater's failure.
  std::optional<std::string> rolledBack_;
  // Made last at construction; null without an updater.
  std::unique_ptr<update::Service> updater_;
};

}  // namespace tamberlow::app
