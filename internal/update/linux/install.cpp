#include "internal/update/linux/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "internal/base/confined.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/process/process_group_unix.h"

extern char** environ;

namespace tamberlow::update::native {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kLinkPrefix = ".current-";
constexpr std::string_view kUsageLine =
    "context-server requires --data-root, --bundle, and --digest with no extra arguments";
constexpr size_t kMaxSmokeOutput = 64 * 1024;

base::Error installError(std::string_view why) {
  return base::Error(fmt::format("install update: {}", why));
}

// A folder of the user that only the user can write.
base::Status checkOwnFolder(const struct stat& st, std::string_view path, uid_t uid) {
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is not a folder", path));
  if (st.st_uid != uid) {
    return base::fail(fmt::format("{} belongs to another user (uid {})", path, st.st_uid));
  }
  if ((st.st_mode & 022) != 0) {
    return base::fail(fmt::format("{} can be written by other users", path));
  }
  if ((st.st_mode & 0300) != 0300) return base::fail(fmt::format("{} is not writable", path));
  return {};
}

std::string versionLink(std::string_view name) {
  return std::string(kVersionsFolder) + "/" + std::string(name);
}

// The text of the link `name` in `dirFd`; an error when it is not a link.
base::Expected<std::string> readLinkAt(int dirFd, std::string_view name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dirFd, std::string(name).c_str(), buf, sizeof buf);
  if (n < 0) {
    int err = errno;
    if (err == EINVAL) return base::fail(fmt::format("{} is not a symbolic link", name));
    return base::fail(base::sysError(fmt::format("read {}", name), err));
  }
  if (static_cast<size_t>(n) >= sizeof buf) return base::fail(fmt::format("{} is too long", name));
  return std::string(buf, static_cast<size_t>(n));
}

// Takes the flock at once; false when another descriptor holds a conflicting one.
base::Expected<bool> tryLock(int fd, int kind) {
  if (::flock(fd, kind | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return base::fail(base::sysError("lock", errno));
}

// Removes the folder `name` of `dirFd` when its exclusive lock is free at once; false when it
// is in use.
base::Expected<bool> removeUnlocked(int dirFd, const std::string& name) {
  base::UniqueFd fd(::openat(dirFd, name.c_str(), kDirFlags));
  if (!fd) {
    if (errno == ENOENT) return true;
    return base::fail(base::sysError("open " + name, errno));
  }
  TAMBERLOW_TRY_ASSIGN(bool free, tryLock(fd.get(), LOCK_EX));
  if (!free) return false;
  TAMBERLOW_TRY(base::confined::removeTreeAt(dirFd, name));
  return true;
}

// Points `current` at versions/<name> by renaming a new link over it.
base::Status switchCurrent(int rootFd, std::string_view name) {
  TAMBERLOW_TRY_ASSIGN(std::string id, base::randomHex(8));
  std::string temp = std::string(kLinkPrefix) + id;
  if (::symlinkat(versionLink(name).c_str(), rootFd, temp.c_str()) != 0) {
    return base::fail(base::sysError("link " + temp, errno));
  }
  if (::renameat(rootFd, temp.c_str(), rootFd, std::string(kCurrentLink).c_str()) != 0) {
    int err = errno;
    (void)::unlinkat(rootFd, temp.c_str(), 0);
    return base::fail(base::sysError("replace current", err));
  }
  if (::fsync(rootFd) != 0) return base::fail(base::sysError("sync the install folder", errno));
  return {};
}

constexpr size_t kMaxRecordBytes = 4096;

// The JSON record `name` of the install folder; none when it is missing or does not read as an
// object.
std::optional<base::json::Value> readRecord(const std::string& root, std::string_view name) {
  base::UniqueFd dir(::open(root.c_str(), kDirFlags));
  if (!dir) return std::nullopt;
  base::UniqueFd fd(::openat(dir.get(), std::string(name).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  base::Expected<std::string> text = base::confined::readUpTo(fd.get(), kMaxRecordBytes);
  if (!text) return std::nullopt;
  base::Expected<base::json::Value> value = base::json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

std::string textField(const base::json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A version folder's name as the updater makes them: a build number.
bool versionName(std::string_view name) {
  return !name.empty() && name.size() <= 20 &&
         name.find_first_not_of("0123456789") == std::string_view::npos;
}

base::Status writeRecord(const std::string& root, std::string_view name,
                         const base::json::Value& value) {
  return base::writeFileAtomic(root + "/" + std::string(name), base::json::dump(value) + "\n");
}

base::Status writeTrial(const std::string& root, const Trial& trial) {
  base::json::Value v = base::json::Value::object();
  v["version"] = trial.version;
  v["fallback"] = trial.fallback;
  v["shownVersion"] = trial.shownVersion;
  v["started"] = trial.started;
  if (trial.startedBy > 0) {
    v["startedBy"] = trial.startedBy;
    v["startedAt"] = trial.startedAt;
  }
  if (!trial.dataFolder.empty()) v["dataFolder"] = trial.dataFolder;
  if (!trial.storeCopy.empty()) v["storeCopy"] = trial.storeCopy;
  return writeRecord(root, kTrialName, v);
}

void removeRecord(const std::string& root, std::string_view name) {
  base::UniqueFd dir(::open(root.c_str(), kDirFlags));
  if (!dir) return;
  if (::unlinkat(dir.get(), std::string(name).c_str(), 0) == 0) (void)::fsync(dir.get());
}

// The exclusive update lock of the install at `root`, taken at once.
base::Expected<base::UniqueFd> lockInstall(const std::string& rootPath) {
  std::string path = rootPath + "/" + std::string(kUpdateLockName);
  base::UniqueFd root(::open(rootPath.c_str(), kDirFlags));
  if (!root) return base::fail(base::sysError("open " + rootPath, errno));
  base::UniqueFd fd(::openat(root.get(), std::string(kUpdateLockName).c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::sysError("open " + path, errno));
  base::Expected<bool> locked = tryLock(fd.get(), LOCK_EX);
  if (!locked) return base::fail(base::wrap("lock " + path, locked.error()));
  if (!*locked) {
    return base::fail("another Tamberlow process is updating this install (" + path + ")");
  }
  return fd;
}

std::mutex relaunchMu;
std::optional<RelaunchRequest> relaunch;  // guarded by relaunchMu

}  // namespace

base::Expected<InstallLayout> inspectInstall(std::string_view executable, uid_t uid) {
  auto refuse = [&](std::string_view why) {
    return base::fail(fmt::format("{} is not a managed install: {}", executable, why));
  };
  if (executable.ends_with(" (deleted)")) return refuse("it was removed since it started");
  if (!executable.starts_with('/')) return refuse("the path is not absolute");
  // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
  // basic_string::_M_replace when a one-character literal is put in front of a string: a false
  // positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  const std::string suffix = "/" + std::string(kVersionProgram);
#pragma GCC diagnostic pop
  if (!executable.ends_with(suffix))
    return refuse("it is not <root>/versions/<name>/bin/tamberlow");
  std::string_view versionDir = executable.substr(0, executable.size() - suffix.size());
  size_t slash = versionDir.rfind('/');
  std::string_view name = versionDir.substr(slash + 1);
  std::string_view versions = versionDir.substr(0, slash);
  size_t rootSlash = versions.rfind('/');
  if (name.empty() || name == "." || name == ".." || name.starts_with('.') ||
      versions.substr(rootSlash + 1) != kVersionsFolder) {
    return refuse("it is not <root>/versions/<name>/bin/tamberlow");
  }
  InstallLayout layout{.root = std::string(versions.substr(0, rootSlash)),
                       .runningName = std::string(name)};
  if (layout.root.empty()) return refuse("the install cannot be the file system's root");
  for (std::string_view segment : base::split(std::string_view(layout.root).substr(1), '/')) {
    if (segment.empty() || segment == "." || segment == "..") {
      return refuse("the path is not clean");
    }
  }

  base::UniqueFd root(::open(layout.root.c_str(), kDirFlags));
  if (!root) return refuse(base::errnoText(errno) + ": " + layout.root);
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return refuse(base::errnoText(errno));
  if (base::Status own = checkOwnFolder(st, layout.root, uid); !own) {
    return refuse(own.error().text());
  }
  base::UniqueFd versionsFd(::openat(root.get(), std::string(kVersionsFolder).c_str(), kDirFlags));
  if (!versionsFd || ::fstat(versionsFd.get(), &st) != 0) {
    return refuse(fmt::format("{}: {}", layout.versions(), base::errnoText(errno)));
  }
  if (base::Status own = checkOwnFolder(st, layout.versions(), uid); !own) {
    return refuse(own.error().text());
  }
  base::Expected<std::string> current = readLinkAt(root.get(), kCurrentLink);
  if (!current) return refuse(current.error().text());
  if (*current != versionLink(name)) {
    return refuse(fmt::format("current names {}, not {}", base::quote(*current),
                              base::quote(versionLink(name))));
  }
  return layout;
}

base::Expected<base::UniqueFd> holdVersion(const InstallLayout& layout) {
  std::string path = layout.versions() + "/" + layout.runningName;
  base::UniqueFd fd(::open(path.c_str(), kDirFlags));
  if (!fd) return base::fail(base::sysError("open " + path, errno));
  if (::flock(fd.get(), LOCK_SH) != 0) return base::fail(base::sysError("lock " + path, errno));
  return fd;
}

SmokeRunner stagedProgramRunner(std::chrono::milliseconds timeout) {
  return [timeout](const std::string& program,
                   std::stop_token stop) -> base::Expected<SmokeResult> {
    base::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull) return base::fail(base::sysError("open /dev/null", errno));
    TAMBERLOW_TRY_ASSIGN(process::Pipe out, process::makePipe());
    TAMBERLOW_TRY_ASSIGN(process::Pipe err, process::makePipe());
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    TAMBERLOW_TRY_ASSIGN(std::unique_ptr<process::ChildProcess> child,
                         process::ChildProcess::spawn({.path = program,
                                                       .args = {"context-server"},
                                                       .env = std::move(env),
                                                       .stdinFd = devNull.get(),
                                                       .stdoutFd = out.write.get(),
                                                       .stderrFd = err.write.get()}));
    out.write.reset();
    err.write.reset();
    devNull.reset();

    SmokeResult result;
    std::string ignored;
    auto take = [&](base::UniqueFd& fd, std::string& sink) {
      char buf[4096];
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0 && sink.size() < kMaxSmokeOutput) sink.append(buf, static_cast<size_t>(got));
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) fd.reset();
      return got > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    while (!ended && !stop.stop_requested()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd fds[3] = {{child->exitFd(), POLLIN, 0},
                              {out.read ? out.read.get() : -1, POLLIN, 0},
                              {err.read ? err.read.get() : -1, POLLIN, 0}};
      if (::poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 100))) < 0 &&
          errno != EINTR) {
        break;
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) take(out.read, ignored);
      if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) take(err.read, result.errorOutput);
      if ((fds[0].revents & POLLIN) != 0) {
        // It ended: what is left in the pipes is taken without waiting for a grandchild.
        for (auto [fd, sink] : {std::pair{&out.read, &ignored}, {&err.read, &result.errorOutput}}) {
          if (!*fd) continue;
          process::setNonBlocking(fd->get());
          while (*fd && take(*fd, *sink)) {
          }
        }
        ended = true;
      }
    }
    if (!ended) child->killGroup();
    int status = child->reap();
    if (!ended) {
      return base::fail(
          fmt::format("{} did not end within {} s", program,
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
  };
}

VersionedInstall::VersionedInstall(InstallLayout layout, uid_t uid, uint64_t runningBuild,
                                   SmokeRunner smoke)
    : layout_(std::move(layout)),
      uid_(uid),
      runningBuild_(runningBuild),
      smoke_(std::move(smoke)) {}

base::Expected<base::UniqueFd> VersionedInstall::lockForUpdate() const {
  return lockInstall(layout_.root);
}

void VersionedInstall::removeStaleStaging() const {
  base::Expected<base::UniqueFd> lock = lockForUpdate();
  if (!lock) return;
  base::UniqueFd versions(::open(layout_.versions().c_str(), kDirFlags));
  if (!versions) return;
  base::Expected<std::vector<std::string>> names = base::confined::listNames(versions.get());
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(kStagingPrefix)) {
      (void)base::confined::removeTreeAt(versions.get(), name);
    }
  }
}

base::Expected<std::string> VersionedInstall::install(int stagingFd, const std::string& stagingName,
                                                      uint64_t build, std::stop_token stop,
                                                      std::string_view version) const {
  const std::string buildName = std::to_string(build);
  // The install is checked again: it may have changed hands since the application started.
  base::UniqueFd root(::open(layout_.root.c_str(), kDirFlags));
  if (!root) return base::fail(installError(base::sysError("open " + layout_.root, errno).text()));
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) {
    return base::fail(installError(base::errnoText(errno)));
  }
  if (base::Status own = checkOwnFolder(st, layout_.root, uid_); !own) {
    return base::fail(installError(own.error().text()));
  }
  base::UniqueFd versions(::openat(root.get(), std::string(kVersionsFolder).c_str(), kDirFlags));
  if (!versions || ::fstat(versions.get(), &st) != 0) {
    return base::fail(
        installError(fmt::format("{}: {}", layout_.versions(), base::errnoText(errno))));
  }
  if (base::Status own = checkOwnFolder(st, layout_.versions(), uid_); !own) {
    return base::fail(installError(own.error().text()));
  }
  base::Expected<std::string> current = readLinkAt(root.get(), kCurrentLink);
  if (!current) return base::fail(installError(current.error().text()));
  const bool alreadyCurrent = *current == versionLink(buildName);
  if (!alreadyCurrent && *current != versionLink(layout_.runningName)) {
    return base::fail(installError(fmt::format(
        "current names {}, neither the running version nor the update", base::quote(*current))));
  }

  // 1. Only a newer build replaces the running one.
  if (build <= runningBuild_) {
    return base::fail(installError(
        fmt::format("build {} is not newer than the running build {}", build, runningBuild_)));
  }
  const std::string target =
      layout_.versions() + "/" + buildName + "/" + std::string(kVersionProgram);
  if (!alreadyCurrent) {
    // 2. The staged program must load and run here.
    const std::string staged =
        layout_.versions() + "/" + stagingName + "/tree/" + std::string(kVersionProgram);
    base::Expected<SmokeResult> tried = smoke_(staged, stop);
    if (!tried)
      return base::fail(installError("the new version did not run: " + tried.error().text()));
    if (tried->exitCode != 2 || tried->errorOutput.find(kUsageLine) == std::string::npos) {
      std::string said(base::trimSpace(tried->errorOutput.substr(0, 300)));
      return base::fail(
          installError(fmt::format("the new version did not run here (exit status {}{}{})",
                                   tried->exitCode, said.empty() ? "" : ": ", said)));
    }
    if (stop.stop_requested()) return base::fail(base::ErrCanceled);

    // 3. The tree becomes versions/<build>; a leftover of that name goes first when unused.
    base::Expected<bool> removed = removeUnlocked(versions.get(), buildName);
    if (!removed) return base::fail(installError(removed.error().text()));
    if (!*removed) {
      return base::fail(installError(fmt::format("{}/{} exists and another process is using it",
                                                 layout_.versions(), buildName)));
    }
    if (::renameat2(stagingFd, "tree", versions.get(), buildName.c_str(), RENAME_NOREPLACE) != 0) {
      return base::fail(installError(base::sysError("rename the staged tree", errno).text()));
    }
    (void)::fsync(versions.get());

    // 4. The new version goes on trial with the running one as its fallback, and current
    // names it.
    const Trial trial{.version = buildName,
                      .fallback = layout_.runningName,
                      .shownVersion = version.empty() ? buildName : std::string(version)};
    if (base::Status recorded = writeTrial(layout_.root, trial); !recorded) {
      (void)base::confined::removeTreeAt(versions.get(), buildName);
      return base::fail(installError("record the trial: " + recorded.error().text()));
    }
    if (base::Status switched = switchCurrent(root.get(), buildName); !switched) {
      removeRecord(layout_.root, kTrialName);
      (void)base::confined::removeTreeAt(versions.get(), buildName);
      return base::fail(installError(switched.error().text()));
    }
  }

  // 5. Older versions go when no process runs them.
  if (base::Expected<std::vector<std::string>> names = base::confined::listNames(versions.get())) {
    for (const std::string& name : *names) {
      if (name.starts_with('.') || name == buildName || name == layout_.runningName) continue;
      base::Expected<struct stat> entry = base::confined::statAt(versions.get(), name);
      if (!entry || !S_ISDIR(entry->st_mode)) continue;
      (void)removeUnlocked(versions.get(), name);
    }
  }
  return target;
}

void requestRelaunch(RelaunchRequest request) {
  std::lock_guard lock(relaunchMu);
  relaunch = std::move(request);
}

std::optional<RelaunchRequest> requestedRelaunch() {
  std::lock_guard lock(relaunchMu);
  return relaunch;
}

base::Status relaunchIfRequested() {
  std::optional<RelaunchRequest> request = requestedRelaunch();
  if (!request) return {};
  char* argv[] = {request->target.data(), nullptr};
  ::execv(request->target.c_str(), argv);
  int err = errno;
  base::Error failed = base::wrap("relaunch " + request->target, base::sysError("start", err));
  // The new version cannot start: the one that ran stays current.
  base::UniqueFd root(::open(request->previous.root.c_str(), kDirFlags));
  if (!root) {
    return base::fail(base::wrap(failed.text() + "; restore the previous version",
                                 base::sysError("open " + request->previous.root, errno)));
  }
  if (base::Status restored = switchCurrent(root.get(), request->previous.runningName); !restored) {
    return base::fail(
        base::wrap(failed.text() + "; restore the previous version", restored.error()));
  }
  removeRecord(request->previous.root, kTrialName);
  return base::fail(base::Error(failed.text() + "; " + versionLink(request->previous.runningName) +
                                " is current again"));
}

std::optional<Trial> readTrial(const std::string& root) {
  std::optional<base::json::Value> v = readRecord(root, kTrialName);
  if (!v) return std::nullopt;
  Trial t{.version = textField(*v, "version"),
          .fallback = textField(*v, "fallback"),
          .shownVersion = textField(*v, "shownVersion")};
  auto started = v->find("started");
  t.started = started != v->end() && started->is_boolean() && started->get<bool>();
  auto by = v->find("startedBy");
  auto at = v->find("startedAt");
  if (by != v->end() && by->is_number_integer() && at != v->end() && at->is_number_unsigned()) {
    int64_t pid = by->get<int64_t>();
    if (pid > 0 && pid <= INT_MAX) {
      t.startedBy = static_cast<pid_t>(pid);
      t.startedAt = at->get<uint64_t>();
    }
  }
  t.dataFolder = textField(*v, "dataFolder");
  t.storeCopy = textField(*v, "storeCopy");
  if (!versionName(t.version) || !versionName(t.fallback) || t.version == t.fallback) {
    return std::nullopt;
  }
  return t;
}

namespace {

// The trial ends without a rollback or a confirmation: what its first start kept goes with it.
void endTrial(const std::string& root, const Trial& trial, const TrialDataHooks& data) {
  removeRecord(root, kTrialName);
  if (data.discard) data.discard(trial);
}

// This process starts the version on trial over the data folder `dataFolder`: a start while it
// still runs is not a failed one. A copy kept already stays with the folder it was kept in.
void markStartedByThisProcess(Trial& trial, std::string_view dataFolder) {
  trial.started = true;
  std::optional<uint64_t> ticks = process::processStartTicks(::getpid());
  trial.startedBy = ticks ? ::getpid() : 0;
  trial.startedAt = ticks.value_or(0);
  if (trial.storeCopy.empty()) trial.dataFolder = std::string(dataFolder);
}

// Records the trial; a failure is said on standard error and never fails the start.
void writeTrialOrSay(const std::string& root, const Trial& trial) {
  if (base::Status written = writeTrial(root, trial); !written) {
    std::fputs(
        ("The update's trial could not be recorded: " + written.error().text() + "\n").c_str(),
        stderr);
  }
}

// Whether the start that marked the trial is another process that still runs.
bool startedByAnotherRunningProcess(const Trial& trial) {
  return trial.startedBy > 0 && trial.startedBy != ::getpid() &&
         process::processStartTicks(trial.startedBy) == trial.startedAt;
}

}  // namespace

base::Status superviseTrialAtStart(std::string_view executable, uid_t uid, char** argv,
                                   std::string_view dataFolder, const TrialDataHooks& data) {
  // Only the version current names: a program started by its own path is not on trial.
  base::Expected<InstallLayout> layout = inspectInstall(executable, uid);
  if (!layout) return {};
  std::optional<Trial> trial = readTrial(layout->root);
  if (!trial) return {};
  // Another process is updating the install: it decides what current names.
  base::Expected<base::UniqueFd> lock = lockInstall(layout->root);
  if (!lock) return {};
  if (trial->version != layout->runningName) {
    // current names the running version, which is not on trial: the trial was given up (by
    // hand, or by a rollback that ended before removing it).
    endTrial(layout->root, *trial, data);
    return {};
  }
  const std::string fallback =
      layout->versions() + "/" + trial->fallback + "/" + std::string(kVersionProgram);
  if (!trial->started) {
    // The first start: marked as this process's over its data folder, so that a start while it
    // still runs is not taken for a failed one. A start that goes no further than a hand-over or
    // a data folder another process holds takes the mark back (withdrawTrialStart).
    markStartedByThisProcess(*trial, dataFolder);
    writeTrialOrSay(layout->root, *trial);
    return {};
  }
  if (startedByAnotherRunningProcess(*trial)) {
    // The start that marked it still runs (its window is coming up): this one goes on, to be
    // handed over to that window or refused by the data folder's lock.
    return {};
  }
  if (::access(fallback.c_str(), X_OK) != 0) {
    // Nothing to go back to: this version goes on as it is.
    endTrial(layout->root, *trial, data);
    return {};
  }

  base::json::Value record = base::json::Value::object();
  record["version"] = trial->shownVersion.empty() ? trial->version : trial->shownVersion;
  record["build"] = trial->version;
  auto rollbackError = [&](const base::Error& err) {
    return base::fail(base::wrap("roll back the update to " + trial->version, err));
  };
  // The user's data goes back first, so that the fallback finds it as it left it.
  if (data.restore) {
    if (std::string restored = data.restore(*trial); !restored.empty()) record["store"] = restored;
  }
  if (base::Status written = writeRecord(layout->root, kRollbackName, record); !written) {
    return rollbackError(written.error());
  }
  base::UniqueFd root(::open(layout->root.c_str(), kDirFlags));
  if (!root) return rollbackError(base::sysError("open " + layout->root, errno));
  if (base::Status switched = switchCurrent(root.get(), trial->fallback); !switched) {
    return rollbackError(switched.error());
  }
  removeRecord(layout->root, kTrialName);
  lock->reset();

  std::vector<char*> args;
  std::string program = fallback;
  args.push_back(program.data());
  for (int i = 1; argv != nullptr && argv[0] != nullptr && argv[i] != nullptr; ++i) {
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  return rollbackError(base::sysError("start " + program, errno));
}

namespace {

// The trial record as the install names it, read under the update lock: none when the running
// program is not the version on trial, or when another process is updating the install (the
// trial is left to it).
struct LockedTrial {
  InstallLayout layout;
  Trial trial;
  base::UniqueFd lock;
};
std::optional<LockedTrial> lockedTrialOf(std::string_view executable, uid_t uid) {
  base::Expected<InstallLayout> layout = inspectInstall(executable, uid);
  if (!layout) return std::nullopt;
  std::optional<Trial> trial = readTrial(layout->root);
  if (!trial || trial->version != layout->runningName) return std::nullopt;
  base::Expected<base::UniqueFd> lock = lockInstall(layout->root);
  if (!lock) return std::nullopt;
  // Read again under the lock: what another start did meanwhile counts.
  trial = readTrial(layout->root);
  if (!trial || trial->version != layout->runningName) return std::nullopt;
  return LockedTrial{std::move(*layout), std::move(*trial), std::move(*lock)};
}

bool startedByThisProcess(const Trial& trial) {
  return trial.started && trial.startedBy == ::getpid() &&
         process::processStartTicks(::getpid()) == trial.startedAt;
}

}  // namespace

void markTrialStarted(std::string_view executable, uid_t uid, std::string_view dataFolder,
                      const TrialDataHooks& data) {
  std::optional<LockedTrial> locked = lockedTrialOf(executable, uid);
  if (!locked) return;
  Trial& trial = locked->trial;
  const bool ours = startedByThisProcess(trial);
  if (!ours) {
    // The start that holds the trial's data folder is the one it counts, also while the start
    // that marked it still runs: that one can no longer reach the data. A start over another
    // folder counts for nothing, and so does one beside a running start whose folder the
    // record does not name.
    if (trial.started && trial.dataFolder != dataFolder &&
        (!trial.dataFolder.empty() || startedByAnotherRunningProcess(trial))) {
      return;
    }
    markStartedByThisProcess(trial, dataFolder);
  }
  const bool keeps = data.keep && trial.storeCopy.empty();
  if (keeps) {
    trial.dataFolder = std::string(dataFolder);
    data.keep(trial);
  }
  if (!ours || keeps) writeTrialOrSay(locked->layout.root, trial);
}

void withdrawTrialStart(std::string_view executable, uid_t uid) {
  std::optional<LockedTrial> locked = lockedTrialOf(executable, uid);
  if (!locked) return;
  Trial& trial = locked->trial;
  // Only this start's own mark (another start that holds the data folder may have made it its
  // own meanwhile), and only while it kept nothing.
  if (!startedByThisProcess(trial) || !trial.storeCopy.empty()) return;
  trial.started = false;
  trial.startedBy = 0;
  trial.startedAt = 0;
  trial.dataFolder.clear();
  writeTrialOrSay(locked->layout.root, trial);
}

base::Status confirmTrial(const InstallLayout& layout,
                          const std::function<void(const Trial&)>& discard) {
  std::optional<Trial> trial = readTrial(layout.root);
  if (!trial || trial->version != layout.runningName) return {};
  base::UniqueFd root(::open(layout.root.c_str(), kDirFlags));
  if (!root) return base::fail(base::sysError("open " + layout.root, errno));
  if (::unlinkat(root.get(), std::string(kTrialName).c_str(), 0) != 0 && errno != ENOENT) {
    return base::fail(base::sysError("end the update's trial", errno));
  }
  (void)::fsync(root.get());
  if (discard) discard(*trial);
  return {};
}

std::optional<std::string> rolledBackVersion(const InstallLayout& layout) {
  std::optional<base::json::Value> v = readRecord(layout.root, kRollbackName);
  if (!v) return std::nullopt;
  std::string version = textField(*v, "version");
  // Shown to the user: printable ASCII, as the feed's versions are.
  if (version.empty() || version.size() > 64) return std::nullopt;
  for (char c : version) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return version;
}

void clearRollback(const InstallLayout& layout) { removeRecord(layout.root, kRollbackName); }

}  // namespace tamberlow::update::native
