/*
 * Keeps a copy of the store from before an update, puts it back when the update is rolled back,
 * and runs the updater behind the app's update calls. At process start, superviseUpdateTrial
 * supplies the hooks that restore or discard the copy. Once the data folder is locked, and before
 * the store is opened, countStartForUpdateTrial makes the copy and records its path in the trial.
 * A SoftwareUpdate object then builds the updater, which needs setWindowServices before start, and
 * confirmStart ends the trial and drops the copy. Without an updater, the update calls answer that
 * updates are unsupported. The cancel function, the stopped flag and the window services are
 * guarded by mu_.
 */
#include "app/software_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "app/common.h"
#include "internal/appdata/appdata.h"
#include "internal/base/confined.h"
#include "internal/base/executable.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/update/linux/adapter_bridge.h"
#include "internal/update/linux/bridge.h"
#include "internal/update/linux/updater.h"
#include "internal/update/service.h"

#ifndef TAMBERLOW_VERSION
#define TAMBERLOW_VERSION "0.0.0"
#endif
#ifndef TAMBERLOW_BUILD_NUMBER
#define TAMBERLOW_BUILD_NUMBER "0"
#endif
#ifndef TAMBERLOW_UPDATE_CHANNEL
#define TAMBERLOW_UPDATE_CHANNEL "stable"
#endif
#ifndef TAMBERLOW_BUILD_TYPE
// With this default, planUpdater refuses before it looks at the host or the key, so a build that
// sets none of these macros gets no release updater.
#define TAMBERLOW_BUILD_TYPE "dev"
#endif
#ifndef TAMBERLOW_RELEASE_HOST
#define TAMBERLOW_RELEASE_HOST ""
#endif
#ifndef TAMBERLOW_UPDATE_PUBLIC_KEY
#define TAMBERLOW_UPDATE_PUBLIC_KEY ""
#endif

namespace tamberlow::app {

namespace {
constexpr std::chrono::hours kUpdateCheckInterval{24};
constexpr std::string_view kFeedPath = "/api/appcast.xml";

// The whole text must be one decimal number that fits 64 bits: "42" gives 42, while "42a", "-1",
// an empty text and an overflowing number all give 0.
uint64_t runningBuildNumber() {
  std::string_view text = currentBuild();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

constexpr std::string_view kStoreCopyInfix = ".before-update-";
constexpr std::string_view kStoreAsideInfix = ".from-";
// A copy is written as "<copy>.tmp-" and 16 hexadecimal characters, then renamed.
constexpr std::string_view kStoreCopyTempInfix = ".tmp-";
constexpr size_t kStoreCopyTempIDBytes = 8;

// The store of a data folder, as the data folder's layout places it.
base::Expected<std::string> storeOf(const std::string& dataFolder) {
  // The folder is handed over as an environment entry, so the store's path comes from appdata's
  // own layout rules and is not spelled out a second time here.
  TAMBERLOW_TRY_ASSIGN(domain::AppPaths paths, appdata::Paths(appdata::inputsFrom(
                                                   {"TAMBERLOW_DATA_DIR=" + dataFolder}, "")));
  return paths.Database;
}

// `copy` when it is a copy of the store of `dataFolder` as keepStoreBeforeUpdate names them.
base::Expected<std::string> storeCopyOf(const std::string& dataFolder, const std::string& copy) {
  // This is a check of the text alone, and what comes back is the store's path, not the copy's.
  // With the store /d/app.db, /d/app.db.before-update-1.2 passes, while
  // /d/app.db.before-update-1/../x fails on its slash. Restoring and discarding both pass through
  // here, so a path recorded in a trial cannot make them rename or delete a file outside the
  // store's folder.
  TAMBERLOW_TRY_ASSIGN(std::string store, storeOf(dataFolder));
  if (!copy.starts_with(store + std::string(kStoreCopyInfix)) ||
      copy.find('/', store.size()) != std::string::npos) {
    return base::fail(fmt::format("{} is not a copy of the store {}", base::quote(copy), store));
  }
  return store;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
// A failed lstat reads as absent, whatever the cause.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A rename or an unlink changes the folder, not the file, so it is sure to survive a power loss
// only after the folder itself has been synced.
base::Status syncFolderOf(const std::string& path) {
  std::string folder = base::dirName(path);
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return base::fail(base::sysError("sync " + folder, errno));
  return {};
}

// The store's files beside its main file, which go wherever it goes.
constexpr std::string_view kStoreCompanions[] = {"-wal", "-shm", ""};

// The version in a file name: the release's version when it reads as one, else the build.
std::string fileVersion(const update::native::Trial& trial) {
  // The allowed characters leave out the slash and the space, and a leading dot is refused, so the
  // shown version can go into a file name as it is. "1.4.0-beta" is kept, while "1.4 beta" falls
  // back to trial.version. The copy and the store set aside on a rollback are both named through
  // this function.
  const std::string& shown = trial.shownVersion;
  bool plain = !shown.empty() && shown.size() <= 64 && shown[0] != '.' &&
               shown.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                   "0123456789.+-_") == std::string::npos;
  return plain ? shown : trial.version;
}
// Whether `lock` is the lock file of the data folder `root` and holds its lock: a lock this
// descriptor holds is taken again at once, one that another descriptor holds is not.
base::Status holdsDataFolder(const std::string& root, const base::UniqueFd& lock) {
  const std::string path = root + "/" + std::string(DataFolderLockName);
  struct stat held {};
  struct stat file {};
  // Device and inode are compared because the path may by now lead to another file than the one
  // the descriptor was opened on. A lock on a replaced file would not keep out a process that
  // opens the current one.
  if (!lock || ::fstat(lock.get(), &held) != 0 || ::stat(path.c_str(), &file) != 0 ||
      held.st_dev != file.st_dev || held.st_ino != file.st_ino) {
    return base::fail("the data folder " + root + " is not held by this process");
  }
  // LOCK_NB makes the call return at once with EWOULDBLOCK when another descriptor holds the lock,
  // where it would otherwise wait.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::fail(ErrDataFolderInUse);
    return base::fail(base::sysError("lock " + path, errno));
  }
  return {};
}

// A name keepStoreBeforeUpdate writes a copy under before renaming it: the store's name, the
// copy's infix, anything, the temporary infix and the 16 hexadecimal characters.
bool unfinishedCopyName(std::string_view name, std::string_view storeName) {
  // For the store app.db, app.db.before-update-1.2.tmp-0123456789abcdef matches, and the finished
  // app.db.before-update-1.2 does not. The version in the middle is not checked.
  const std::string prefix = std::string(storeName) + std::string(kStoreCopyInfix);
  const size_t idChars = 2 * kStoreCopyTempIDBytes;
  // The length test must come before the substr below: the subtraction there is unsigned and would
  // wrap on a short name. It also keeps the prefix and the tail from sharing characters.
  if (!name.starts_with(prefix) ||
      name.size() < prefix.size() + kStoreCopyTempInfix.size() + idChars) {
    return false;
  }
  std::string_view tail = name.substr(name.size() - idChars - kStoreCopyTempInfix.size());
  return tail.starts_with(kStoreCopyTempInfix) &&
         tail.substr(kStoreCopyTempInfix.size()).find_first_not_of("0123456789abcdef") ==
             std::string_view::npos;
}
}  // namespace

// Returns the copy's path, or an empty string when there is no store yet. The data goes to a
// temporary name, is synced, and only then renamed, so the final name never stands for a
// half-written copy. An interrupted run leaves the temporary file for removeUnfinishedStoreCopies.
// A copy already kept for the same version is replaced by the rename.
base::Expected<std::string> keepStoreBeforeUpdate(const domain::AppPaths& paths,
                                                  std::string_view version,
                                                  const base::UniqueFd& dataFolderLock) {
  const std::string& store = paths.Database;
  if (!exists(store)) return std::string();
  auto failed = [&](const base::Error& err) {
    return base::fail(base::wrap("copy the store " + store, err));
  };
  // The caller must already hold the data folder's lock, so that no other process that respects
  // the lock changes the store while it is being copied.
  if (base::Status held = holdsDataFolder(paths.Root, dataFolderLock); !held) {
    return failed(held.error());
  }
  const std::string copy = store + std::string(kStoreCopyInfix) + std::string(version);
  base::Expected<std::string> id = base::randomHex(kStoreCopyTempIDBytes);
  if (!id) return failed(id.error());
  const std::string temp = copy + std::string(kStoreCopyTempInfix) + *id;

  if (base::Status copied = persistence::CopyDatabaseFile(store, temp); !copied) {
    (void)::unlink(temp.c_str());
    return failed(copied.error());
  }
  // The sync has to precede the rename, or a crash could leave the final name on a file whose
  // contents never reached the disk. O_NOFOLLOW makes the open fail if the temporary name has
  // become a symbolic link.
  base::UniqueFd written(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!written || ::fsync(written.get()) != 0) {
    // The error is built before the unlink, which may overwrite errno.
    base::Error err = base::sysError("sync " + temp, errno);
    (void)::unlink(temp.c_str());
    return failed(err);
  }
  if (::rename(temp.c_str(), copy.c_str()) != 0) {
    base::Error err = base::sysError("rename " + temp, errno);
    (void)::unlink(temp.c_str());
    return failed(err);
  }
  if (base::Status synced = syncFolderOf(copy); !synced) return failed(synced.error());
  return copy;
}

// Returns the sentence to report, or an empty string when the copy is not there. The rename at the
// end uses up the copy, so a second call for the same trial finds nothing and leaves the store
// alone.
base::Expected<std::string> restoreStoreBeforeUpdate(const std::string& dataFolder,
                                                     const std::string& copy,
                                                     std::string_view version) {
  TAMBERLOW_TRY_ASSIGN(std::string store, storeCopyOf(dataFolder, copy));
  if (!exists(copy)) return std::string();
  auto failed = [&](const base::Error& err) {
    return base::fail(base::wrap("put back the store " + store, err));
  };
  // The descriptor lives until the function returns, so the lock covers every rename and the
  // folder sync.
  base::Expected<base::UniqueFd> held = lockDataFolder(dataFolder);
  if (!held) return failed(held.error());
  // The newer store keeps a name of its own, next to any that an earlier rollback kept.
  std::string aside = store + std::string(kStoreAsideInfix) + std::string(version);
  // If app.db.from-1.4.0 is taken, app.db.from-1.4.0-2 is tried next, then -3. All three names are
  // tested because the store moves together with its companions, and one leftover -wal file would
  // be enough to stop the move partway.
  for (int n = 2; exists(aside) || exists(aside + "-wal") || exists(aside + "-shm"); ++n) {
    aside = store + std::string(kStoreAsideInfix) + std::string(version) + "-" + std::to_string(n);
  }
  bool moved = false;
  // The journal goes before the file it belongs to, so that the copy never meets it.
  for (std::string_view companion : kStoreCompanions) {
    // The empty companion stands for the main file itself, which is last in the list and so moves
    // last.
    std::string from = store + std::string(companion);
    if (!exists(from)) continue;
    std::string to = aside + std::string(companion);
    // RENAME_NOREPLACE makes the move fail if the target has appeared since the loop above looked,
    // so a store kept earlier is not overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return failed(base::sysError("move " + from + " aside", errno));
    }
    moved = true;
  }
  if (::rename(copy.c_str(), store.c_str()) != 0) {
    return failed(base::sysError("rename " + copy, errno));
  }
  // One sync is enough for all the renames, since the store, its copy and the names set aside
  // share a folder.
  if (base::Status synced = syncFolderOf(store); !synced) return failed(synced.error());
  if (!moved) return "the store was put back as it was before the update";
  return "the store was put back as it was before the update; the store of " +
         std::string(version) + " was kept as " + aside;
}

// Failures are not reported. A path that is not named like a copy of this folder's store is left
// untouched.
void discardStoreBeforeUpdate(const std::string& dataFolder, const std::string& copy) {
  if (!storeCopyOf(dataFolder, copy)) return;
  if (::unlink(copy.c_str()) == 0) (void)syncFolderOf(copy);
}

void removeUnfinishedStoreCopies(const domain::AppPaths& paths) {
  const std::string folder = base::dirName(paths.Database);
  const std::string storeName = base::baseName(paths.Database);
  // Listing, deleting and syncing go through this one descriptor, so they act on the same folder
  // even if its path is changed meanwhile.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  base::Expected<std::vector<std::string>> names = base::confined::listNames(dir.get());
  if (!names) return;
  bool removed = false;
  for (const std::string& name : *names) {
    if (!unfinishedCopyName(name, storeName)) continue;
    // Only a file: the copy is never written as anything else.
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) removed = true;
  }
  // A single sync after the loop covers all the removals, and it is skipped when nothing was
  // removed.
  if (removed) (void)::fsync(dir.get());
}

std::string_view currentVersion() { return TAMBERLOW_VERSION; }
std::string_view currentBuild() { return TAMBERLOW_BUILD_NUMBER; }

update::Channel defaultUpdateChannel() { return defaultUpdateChannel(TAMBERLOW_UPDATE_CHANNEL); }

// Anything but the beta channel's exact name gives stable, so a misspelt build setting does not
// put users on beta.
update::Channel defaultUpdateChannel(std::string_view configured) {
  return std::string(configured == update::ChannelBeta ? update::ChannelBeta
                                                       : update::ChannelStable);
}

// A setting that was never stored and one that cannot be read as a string both give an empty
// channel. Other errors from the store are passed on, so a failed read is not mistaken for a
// missing choice.
base::Expected<update::Channel> updateChannelStore::LoadChannel(const base::Context& ctx) {
  base::Expected<std::string> text = store_.GetSettingText(ctx, persistence::SettingUpdateChannel);
  if (!text) {
    if (base::is(text.error(), persistence::ErrNotFound)) return update::Channel();
    return base::fail(text.error());
  }
  // A value that is not a JSON string cannot name a channel; it is left for the next change to
  // replace.
  base::Expected<base::json::Value> value = base::json::parse(*text);
  if (!value || !value->is_string()) return update::Channel();
  return value->get<std::string>();
}

base::Status updateChannelStore::SaveChannel(const base::Context& ctx,
                                             const update::Channel& channel) {
  // The channel is stored as a JSON string, quotes included, because LoadChannel parses it as
  // JSON: "beta" with its quotes reads back, a bare beta would count as no choice.
  return store_.SetSettingJSON(ctx, persistence::SettingUpdateChannel, base::json::Value(channel));
}

void encodeValue(base::json::Value& out, const SoftwareUpdateStatus& in) {
  // The base status is encoded first, and the two keys of this type are added to the same JSON
  // object.
  update::encodeValue(out, static_cast<const update::Status&>(in));
  out["currentVersion"] = in.CurrentVersion;
  out["currentBuild"] = in.CurrentBuild;
}

SoftwareUpdateStatus softwareUpdateStatus(update::Status status) {
  SoftwareUpdateStatus out;
  static_cast<update::Status&>(out) = std::move(status);
  out.CurrentVersion = std::string(currentVersion());
  out.CurrentBuild = std::string(currentBuild());
  return out;
}

UpdaterSettings buildUpdaterSettings() {
  return {.buildType = TAMBERLOW_BUILD_TYPE,
          .releaseHost = TAMBERLOW_RELEASE_HOST,
          .publicKey = TAMBERLOW_UPDATE_PUBLIC_KEY};
}

// The checks run in a fixed order and the first failure is the reason returned. The inspection
// comes in as a result that may hold an error and is looked at last, so a fault in the build's
// settings is named before one in the installation.
base::Expected<UpdaterPlan> planUpdater(
    const UpdaterSettings& settings,
    const base::Expected<update::native::InstallLayout>& inspection) {
  if (settings.buildType == "dev") return base::fail("this is a development build");
  if (settings.releaseHost.empty()) return base::fail("the build names no release host");
  if (settings.publicKey.empty()) return base::fail("the build has no update public key");
  TAMBERLOW_TRY_ASSIGN(update::native::PublicKey key,
                       update::native::parsePublicKey(settings.publicKey));
  std::string feedURL = "https://" + settings.releaseHost + std::string(kFeedPath);
  TAMBERLOW_TRY(update::native::checkHttpsURL(feedURL));
  if (!inspection) return base::fail(inspection.error());
  return UpdaterPlan{.feedURL = std::move(feedURL), .key = key, .layout = *inspection};
}

std::string rolledBackText(std::string_view version) {
  return "The update to " + std::string(version) + " did not start and was rolled back.";
}

// Call this before the process locks the data folder: the restore hook takes that lock itself
// through a new descriptor and would find the folder in use. When the running executable cannot be
// determined, the result is success, so the start goes on without supervision.
base::Status superviseUpdateTrial(char** argv, const std::string& dataFolder) {
  base::Expected<std::string> executable = base::RunningExecutable();
  if (!executable) return {};
  update::native::TrialDataHooks data{
      .restore = [](const update::native::Trial& trial) -> std::string {
        // The data folder the version's first start used, whichever this start names. The
        // version never loaded its page, so the reviewer did nothing in it that the copy loses.
        if (trial.dataFolder.empty() || trial.storeCopy.empty()) return "";
        base::Expected<std::string> restored =
            restoreStoreBeforeUpdate(trial.dataFolder, trial.storeCopy, fileVersion(trial));
        // The copy stays where it is: it is the only store the previous version may read.
        if (!restored) {
          // The hook can return only text, so a failed restore is turned into a message that tells
          // where the copy still lies.
          return "the store was left as it is: " + restored.error().text() +
                 "; its copy from before the update is kept as " + trial.storeCopy;
        }
        return *restored;
      },
      .discard =
          [](const update::native::Trial& trial) {
            if (!trial.storeCopy.empty()) {
              discardStoreBeforeUpdate(trial.dataFolder, trial.storeCopy);
            }
          }};
  return update::native::superviseTrialAtStart(*executable, ::getuid(), argv, dataFolder, data);
}

// Needs the data folder's lock, which keepStoreBeforeUpdate verifies. Leftovers are cleared first,
// before a new temporary copy can exist. The hook borrows both parameters by reference, so it must
// run before this function returns.
void countStartForUpdateTrial(const domain::AppPaths& paths, const base::UniqueFd& dataFolderLock) {
  removeUnfinishedStoreCopies(paths);
  base::Expected<std::string> executable = base::RunningExecutable();
  if (!executable) return;
  update::native::TrialDataHooks data{.keep = [&](update::native::Trial& trial) {
    // Before this version opens the store: what a rollback gives back to the previous one.
    base::Expected<std::string> copy =
        keepStoreBeforeUpdate(paths, fileVersion(trial), dataFolderLock);
    // A failed copy does not stop the start. The trial's storeCopy is then not set here, and with
    // an empty one the restore hook leaves the store as it is.
    if (!copy) {
      std::fputs(("The store could not be copied before the update's first start: " +
                  copy.error().text() + "\n")
                     .c_str(),
                 stderr);
      return;
    }
    // This is empty when there was no store to copy, and both the restore and the discard hook
    // then do nothing.
    trial.storeCopy = *copy;
  }};
  update::native::markTrialStarted(*executable, ::getuid(), paths.Root, data);
}

void withdrawUpdateTrialStart() {
  base::Expected<std::string> executable = base::RunningExecutable();
  if (executable) update::native::withdrawTrialStart(*executable, ::getuid());
}

SoftwareUpdate::SoftwareUpdate(persistence::Store& store, std::shared_ptr<base::Clock> clock,
                               AppHooks hooks, std::shared_ptr<update::Adapter> adapter,
                               const std::optional<ReleaseUpdates>& release)
    : store_(store), clock_(std::move(clock)), hooks_(std::move(hooks)) {
  // The inspection comes first because it sets rolledBack_, which configureUpdater reads for the
  // first status. An adapter passed in by the caller takes precedence over the release's own.
  if (release) inspectReleaseInstall(*release);
  if (!adapter && release) adapter = releaseUpdateAdapter(*release);
  configureUpdater(std::move(adapter));
}

// The updater's status callback uses this object and hooks_, so the updater is let go while the
// other members are still alive.
SoftwareUpdate::~SoftwareUpdate() { updater_.reset(); }

void SoftwareUpdate::inspectReleaseInstall(const ReleaseUpdates& release) {
  base::Expected<update::native::InstallLayout> inspection =
      update::native::inspectInstall(release.executable, release.uid);
  // A failed inspection leaves installLayout_ empty, and confirmStart then does nothing.
  if (!inspection) return;
  // The trial ends when the page has loaded, whether or not this build updates itself.
  installLayout_ = *inspection;
  rolledBack_ = update::native::rolledBackVersion(*inspection);
}

std::shared_ptr<update::Adapter> SoftwareUpdate::releaseUpdateAdapter(
    const ReleaseUpdates& release) {
  base::Expected<update::native::InstallLayout> inspection =
      update::native::inspectInstall(release.executable, release.uid);
  base::Expected<UpdaterPlan> plan = planUpdater(release.settings, inspection);
  // The version is held only once there is a plan, so a build that cannot update itself takes no
  // lock.
  base::Expected<base::UniqueFd> held =
      plan ? update::native::holdVersion(plan->layout) : base::fail(plan.error());
  // Settings shows that updates are off (the "unsupported" status); a normal start writes
  // nothing on standard error.
  if (!plan || !held) return nullptr;
  // The descriptor has to outlive this function. Left in the local variable, it would be closed on
  // return and the lock would go with it.
  versionLock_ = std::move(*held);
  auto install = std::make_shared<update::native::VersionedInstall>(
      plan->layout, release.uid, runningBuildNumber(), update::native::stagedProgramRunner());
  update::native::FeedUpdaterOptions updater{.key = plan->key,
                                             .runningBuild = runningBuildNumber(),
                                             .platform = update::native::platformName(),
                                             .version = std::string(currentVersion()),
                                             .stagingFolder = plan->layout.versions(),
                                             .https = release.https,
                                             .install = install};
  // The setup step runs later, so it keeps its own copy of the options. It is mutable because the
  // quit function is filled in only then, when the window exists.
  return std::make_shared<update::native::Adapter>(update::native::AdapterOptions{
      .feedURL = plan->feedURL, .setup = [this, updater]() mutable -> base::Status {
        std::shared_ptr<update::native::MainThread> mainThread;
        {
          // The lock covers just the reading of the two window services and is released before the
          // bridge is configured.
          std::lock_guard lock(mu_);
          mainThread = windowMainThread_;
          updater.quit = windowQuit_;
        }
        if (!mainThread) return base::fail("the window is not ready for the updater");
        update::native::configureBridge(mainThread, update::native::feedUpdaterFactory(updater));
        return {};
      }});
}

// Must come before the updater's setup runs, which otherwise fails because it finds no main
// thread.
void SoftwareUpdate::setWindowServices(std::shared_ptr<update::native::MainThread> mainThread,
                                       std::function<void()> quit) {
  std::lock_guard lock(mu_);
  windowMainThread_ = std::move(mainThread);
  windowQuit_ = std::move(quit);
}

void SoftwareUpdate::configureUpdater(std::shared_ptr<update::Adapter> adapter) {
  // With no adapter updater_ stays null, and the other methods take that as "updates are
  // unsupported".
  if (!adapter) return;
  // A rollback before this start is shown as the updater's failure.
  updater_ = update::NewService(
      std::move(adapter), std::make_shared<updateChannelStore>(store_),
      [this](const update::Status& status) { publishUpdateStatus(status); },
      update::Options{.DefaultChannel = defaultUpdateChannel(),
                      .CheckInterval = kUpdateCheckInterval,
                      .CheckOnStart = true,
                      .Clock = clock_,
                      .StartFailure = rolledBack_ ? rolledBackText(*rolledBack_) : ""});
}

// The discard hook deletes the copy of the store, which only a rollback would need. A failed
// confirmation is printed and does not stop the app. The rollback record is cleared only when
// there is an updater, since only the updater's status shows it.
void SoftwareUpdate::confirmStart() {
  if (!installLayout_) return;
  // This version has come up: its start no longer counts against it.
  auto discard = [](const update::native::Trial& trial) {
    if (!trial.storeCopy.empty()) discardStoreBeforeUpdate(trial.dataFolder, trial.storeCopy);
  };
  if (base::Status confirmed = update::native::confirmTrial(*installLayout_, discard); !confirmed) {
    std::fputs(("The update could not be confirmed: " + confirmed.error().text() + "\n").c_str(),
               stderr);
  }
  // The rollback is shown now (the updater's first status); it is not shown again.
  if (rolledBack_ && updater_) update::native::clearRollback(*installLayout_);
}

void SoftwareUpdate::publishUpdateStatus(const update::Status& status) {
  base::json::Value payload = base::json::toValue(softwareUpdateStatus(status));
  // The payload is a local value passed by pointer, so it is valid only until emit returns.
  hooks_.emit(EventUpdate, &payload);
}

// Only the first call has an effect: later ones find updateCancel_ set, and after stop the
// updateStopped_ flag blocks them. The service is started after mu_ is released because the
// adapter's setup step locks mu_ too, and holding it here could deadlock.
void SoftwareUpdate::start(const base::Context& shellContext) {
  if (!updater_) return;
  std::optional<base::Context> updateCtx;
  {
    std::lock_guard lock(mu_);
    if (updateCancel_ || updateStopped_) return;
    auto [ctx, cancel] = base::withCancel(shellContext);
    updateCancel_ = cancel;
    updateCtx = ctx;
  }
  // The service reports its own failures through its status.
  (void)updater_->Start(*updateCtx);
}

void SoftwareUpdate::stop() {
  std::optional<base::CancelFunc> updateCancel;
  {
    std::lock_guard lock(mu_);
    // The swap empties the member under the lock, so two calls to stop cannot both run the cancel
    // function. It is called after the lock is released, so whatever it triggers may take mu_. The
    // flag is what prevents a later start, as the emptied member alone would allow one.
    updateCancel.swap(updateCancel_);
    updateStopped_ = true;
  }
  if (updateCancel) (*updateCancel)();
}

// Without an updater the channel shown is the build's default, and the stored setting is not read.
SoftwareUpdateStatus SoftwareUpdate::GetUpdateStatus() const {
  if (updater_) return softwareUpdateStatus(updater_->Status());
  update::Status unsupported;
  unsupported.State = std::string(update::StateUnsupported);
  unsupported.Channel = defaultUpdateChannel();
  return softwareUpdateStatus(std::move(unsupported));
}

SoftwareUpdateAnswer SoftwareUpdate::CheckForUpdates() {
  if (!updater_) return {GetUpdateStatus(), update::ErrUpdatesUnsupported};
  base::Status checked = updater_->Check(hooks_.appContext(), std::string(update::CheckManual));
  // The status is read after Check has returned, so the answer carries the state that the call
  // left behind, also when it failed.
  return {GetUpdateStatus(), checked ? std::nullopt : std::optional(checked.error())};
}

SoftwareUpdateAnswer SoftwareUpdate::SetUpdateChannel(const std::string& channel) {
  // The name is validated before the updater is looked for, so an invalid channel gets its own
  // error even where updates are unsupported.
  if (base::Status valid = update::validateChannel(channel); !valid) {
    return {GetUpdateStatus(), valid.error()};
  }
  if (!updater_) return {GetUpdateStatus(), update::ErrUpdatesUnsupported};
  base::Status set = updater_->SetChannel(hooks_.appContext(), channel);
  return {GetUpdateStatus(), set ? std::nullopt : std::optional(set.error())};
}

base::Status SoftwareUpdate::InstallUpdate() {
  if (!updater_) return base::fail(update::ErrUpdatesUnsupported);
  return updater_->InstallAndRestart(hooks_.appContext());
}

SoftwareUpdateAnswer SoftwareUpdate::DismissUpdate() {
  if (!updater_) return {GetUpdateStatus(), update::ErrUpdatesUnsupported};
  base::Status dismissed = updater_->Dismiss(hooks_.appContext());
  return {GetUpdateStatus(), dismissed ? std::nullopt : std::optional(dismissed.error())};
}

}  // namespace tamberlow::app
