#include "internal/process/process_group_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"

namespace tamberlow::process {

namespace {

// Moves a descriptor above 0, 1 and 2 so that wiring the child's standard descriptors never
// overwrites another end before it was copied.
base::Expected<base::UniqueFd> aboveStandard(int fd) {
  base::UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::fail(base::sysError("duplicate descriptor", errno));
  return base::UniqueFd(moved);
}

int pidfdOpen(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

base::Expected<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::sysError("create pipe", errno));
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  auto r = aboveStandard(readEnd.release());
  if (!r) return base::fail(r.error());
  auto w = aboveStandard(writeEnd.release());
  if (!w) return base::fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

base::Expected<base::UniqueFd> makeEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::fail(base::sysError("create eventfd", errno));
  return base::UniqueFd(fd);
}

void signalEventFd(int fd) {
  uint64_t one = 1;
  // Fails only when the counter would overflow, which cannot happen here.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

uint64_t drainEventFd(int fd) {
  uint64_t value = 0;
  if (::read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
  return value;
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

base::Expected<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const SpawnRequest& request) {
  SpawnAttributes sa;

  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // Our process ignores SIGPIPE; the child starts with every signal at its default action and
  // nothing blocked, as a program started from a shell would.
  if (int rc = ::posix_spawnattr_setsigdefault(sa.attr(), &all); rc != 0) {
    return base::fail(base::sysError("prepare child signals", rc));
  }
  if (int rc = ::posix_spawnattr_setsigmask(sa.attr(), &none); rc != 0) {
    return base::fail(base::sysError("prepare child signal mask", rc));
  }
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (int rc = ::posix_spawnattr_setflags(sa.attr(), flags); rc != 0) {
    return base::fail(base::sysError("prepare child attributes", rc));
  }

  posix_spawn_file_actions_t* actions = sa.actions();
  int rc = ::posix_spawn_file_actions_adddup2(actions, request.stdinFd, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, request.stdoutFd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, request.stderrFd, 2);
  // Every descriptor of ours is close-on-exec already; this also closes any that some library
  // opened without the flag.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (rc == 0 && !request.dir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions, request.dir.c_str());
  }
  if (rc != 0) return base::fail(base::sysError("prepare child descriptors", rc));

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.path.c_str()));
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.env.size() + 1);
  for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, request.path.c_str(), actions, sa.attr(), argv.data(), envp.data());
  if (rc != 0) {
    // posix_spawn reports a failed chdir and a failed exec alike; name the folder when it is
    // the folder that is unusable.
    if (!request.dir.empty()) {
      struct stat st {};
      if (::stat(request.dir.c_str(), &st) != 0) {
        return base::fail(base::sysError("chdir " + request.dir, errno));
      }
      if (!S_ISDIR(st.st_mode)) return base::fail(base::sysError("chdir " + request.dir, ENOTDIR));
      if (::access(request.dir.c_str(), X_OK) != 0) {
        return base::fail(base::sysError("chdir " + request.dir, errno));
      }
    }
    return base::fail(base::sysError("start " + request.path, rc));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess(pid));
  int pidfd = pidfdOpen(pid);
  if (pidfd >= 0) {
    child->exitFd_.reset(pidfd);
    return child;
  }
  // Without pidfd: a thread waits for the end (without reaping) and signals an eventfd.
  auto efd = makeEventFd();
  if (!efd) {
    child->killGroup();
    child->reap();
    return base::fail(efd.error());
  }
  child->exitFd_ = std::move(*efd);
  int signalFd = child->exitFd_.get();
  child->watcher_ = std::thread([pid, signalFd] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    signalEventFd(signalFd);
  });
  return child;
}

ChildProcess::~ChildProcess() {
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    killGroup();
    reap();
  }
  if (watcher_.joinable()) watcher_.join();
}

void ChildProcess::killGroup() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  // The leader is not reaped yet, so its id still names this group and no other.
  ::kill(-pid_, SIGKILL);
}

int ChildProcess::reap() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  // Wait for the end without holding the lock, so a kill can still get through.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status;
  return status;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::sigdescr_np(sig);
    std::string text = "signal: " + lowerFirst(name != nullptr ? name : std::to_string(sig));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

}  // namespace tamberlow::process
