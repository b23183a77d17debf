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

std::mutex relaunchMu;
std::optional<RelaunchRequest> relaunch;  // guarded by relaunchMu

}  // namespace

base::Expected<InstallLayout> inspectInstall(std::string_view executable, uid_t uid) {
  auto refuse = [&](std::string_view why) {
    return base::fail(fmt::format("{} is not a managed install: {}", executable, why));
  };
  if (executable.ends_with(" (deleted)")) return refuse("it was removed since it started");
  if (!executable.starts_with('/')) return refuse("the path is not absolute");
  const std::string suffix = "/" + std::string(kVersionProgram);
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
  for (std::string_view segment : base::split(layout.root.substr(1), '/')) {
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
  std::string path = layout_.root + "/" + std::string(kUpdateLockName);
  base::UniqueFd root(::open(layout_.root.c_str(), kDirFlags));
  if (!root) return base::fail(base::sysError("open " + layout_.root, errno));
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
                                                      uint64_t build, std::stop_token stop) const {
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

    // 4. current names the new version.
    if (base::Status switched = switchCurrent(root.get(), buildName); !switched) {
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
  return base::fail(base::Error(failed.text() + "; " + versionLink(request->previous.runningName) +
                                " is current again"));
}

}  // namespace tamberlow::update::native
