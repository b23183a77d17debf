#include "internal/process/process_group_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/base/files.h"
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

// What the child needs between clone and exec, laid out before the clone so that the child
// touches no allocator, lock or other state of this process: only system calls.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null keeps ours
  int fds[3] = {-1, -1, -1};
  pid_t parent = 0;
  // Written by the child when a step fails (the parent is suspended until the child execs or
  // exits and shares its memory): which step and its errno.
  int failedStep = 0;
  int failedErrno = 0;
};

enum : int { kStepNone = 0, kStepSetup = 1, kStepChdir = 2, kStepExec = 3 };

// The child's code is left out of a sanitizer's instrumentation: it runs on a stack the
// sanitizer does not know, in memory it shares with the suspended parent thread, and what the
// instrumentation records there (the frames' guard bytes, the accesses) would be taken for the
// parent's once the child has gone.
#define TAMBERLOW_CHILD_CODE __attribute__((no_sanitize("address", "thread")))

// ThreadSanitizer also intercepts the calls themselves and takes each for one of this process's
// threads: its clone takes the child for a fork and marks every other thread of the shared
// process gone (the parent then ends at its next new thread), its sigaction rewrites the
// handlers it keeps for the parent, its _exit finishes the parent's run. In a ThreadSanitizer
// build the child therefore reaches the system through entry points it does not intercept.
#if defined(__SANITIZE_THREAD__)
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
extern "C" int __sigaction(int sig, const struct sigaction* act, struct sigaction* old);
extern "C" int __dup2(int fd, int fd2);

int startChild(int (*fn)(void*), void* stack, int flags, void* arg) {
  return __clone(fn, stack, flags, arg);
}
TAMBERLOW_CHILD_CODE int childSigaction(int sig, const struct sigaction* act) {
  return __sigaction(sig, act, nullptr);
}
TAMBERLOW_CHILD_CODE int childDup2(int fd, int fd2) { return __dup2(fd, fd2); }
TAMBERLOW_CHILD_CODE long childPrctl(int option, unsigned long arg) {
  return ::syscall(SYS_prctl, option, arg, 0UL, 0UL, 0UL);
}
TAMBERLOW_CHILD_CODE int childUnblockSignals() {
  // The kernel's signal set is one word (the C library's is larger).
  unsigned long none = 0;
  return static_cast<int>(
      ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none));
}
TAMBERLOW_CHILD_CODE int childClose(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }
#else
int startChild(int (*fn)(void*), void* stack, int flags, void* arg) {
  return ::clone(fn, stack, flags, arg);
}
TAMBERLOW_CHILD_CODE int childSigaction(int sig, const struct sigaction* act) {
  return ::sigaction(sig, act, nullptr);
}
TAMBERLOW_CHILD_CODE int childDup2(int fd, int fd2) { return ::dup2(fd, fd2); }
TAMBERLOW_CHILD_CODE long childPrctl(int option, unsigned long arg) {
  return ::prctl(option, arg);
}
TAMBERLOW_CHILD_CODE int childUnblockSignals() {
  sigset_t none;
  sigemptyset(&none);
  return ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
TAMBERLOW_CHILD_CODE int childClose(int fd) { return ::close(fd); }
#endif

TAMBERLOW_CHILD_CODE [[noreturn]] void childFailed(ChildSetup& s, int step) {
  s.failedErrno = errno;
  s.failedStep = step;
  ::_Exit(127);
}

// Runs in the child, on a stack of its own, sharing memory with the suspended parent thread.
// Only async-signal-safe calls.
TAMBERLOW_CHILD_CODE int childMain(void* arg) {
  ChildSetup& s = *static_cast<ChildSetup*>(arg);
  // Every signal at its default action (our process ignores SIGPIPE); the mask still blocks
  // everything, as the parent set it for the clone.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)childSigaction(sig, &dfl);
  }
  if (::setsid() < 0) childFailed(s, kStepSetup);
  // The kernel kills the child when the thread that started it ends, which lives until the
  // child has been reaped; should this process already have gone, the child is someone
  // else's now and must not run.
  if (childPrctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(s, kStepSetup);
  if (::getppid() != s.parent) {
    errno = ESRCH;
    childFailed(s, kStepSetup);
  }
  for (int i = 0; i < 3; ++i) {
    if (childDup2(s.fds[i], i) < 0) childFailed(s, kStepSetup);
  }
  // Every descriptor of ours is close-on-exec already; this also closes any that some library
  // opened without the flag.
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 65536; ++fd) (void)childClose(fd);
  }
  if (s.dir != nullptr && ::chdir(s.dir) != 0) childFailed(s, kStepChdir);
  if (childUnblockSignals() != 0) childFailed(s, kStepSetup);
  ::execve(s.path, s.argv, s.envp);
  childFailed(s, kStepExec);
}

// The child's stack: mapped before the clone, unmapped once the child has exec'ed or exited.
class ChildStack {
 public:
  static constexpr size_t kSize = 64 * 1024;
  ChildStack() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : p;
  }
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  bool ok() const { return base_ != nullptr; }
  void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_ = nullptr;
};

// Blocks every signal of the calling thread while it lives, so that no handler of ours runs
// in the child before it has reset them.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~BlockAllSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

 private:
  sigset_t old_;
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
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.path.c_str()));
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.env.size() + 1);
  for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  ChildSetup setup;
  setup.path = request.path.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.dir = request.dir.empty() ? nullptr : request.dir.c_str();
  setup.fds[0] = request.stdinFd;
  setup.fds[1] = request.stdoutFd;
  setup.fds[2] = request.stderrFd;
  setup.parent = ::getpid();

  ChildStack stack;
  if (!stack.ok()) return base::fail(base::sysError("prepare child stack", errno));
  pid_t pid = -1;
  int cloneErrno = 0;
  {
    BlockAllSignals blocked;
    // As vfork: the child shares our memory and this thread waits until it has exec'ed or
    // exited, so the setup it reads stays put and its failure is known on return.
    pid = startChild(childMain, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    cloneErrno = errno;
  }
  if (pid < 0) return base::fail(base::sysError("start " + request.path, cloneErrno));
  if (setup.failedStep != kStepNone) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (setup.failedStep == kStepChdir) {
      return base::fail(base::sysError("chdir " + request.dir, setup.failedErrno));
    }
    if (setup.failedStep == kStepSetup) {
      return base::fail(base::sysError("prepare child", setup.failedErrno));
    }
    return base::fail(base::sysError("start " + request.path, setup.failedErrno));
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

namespace {

struct ProcessStat {
  long group = 0;
  long session = 0;
  uint64_t startTicks = 0;
  bool zombie = false;
};

// Fields 3 (state), 5 (process group), 6 (session) and 22 (start time) of /proc/<pid>/stat.
std::optional<ProcessStat> readProcessStat(pid_t pid) {
  auto text = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields = base::fields(std::string_view(*text).substr(close + 1));
  // fields[0] is field 3 (the state).
  if (fields.size() < 20) return std::nullopt;
  auto number = [](std::string_view f, auto& out) {
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && ptr == f.data() + f.size();
  };
  ProcessStat st;
  st.zombie = fields[0] == "Z" || fields[0] == "X";
  if (!number(fields[2], st.group) || !number(fields[3], st.session) ||
      !number(fields[19], st.startTicks)) {
    return std::nullopt;
  }
  return st;
}

}  // namespace

std::optional<uint64_t> processStartTicks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto st = readProcessStat(pid);
  if (!st) return std::nullopt;
  return st->startTicks;
}

bool endRecordedGroup(pid_t group, uint64_t startTicks) {
  if (group <= 1 || group == ::getpgrp()) return false;
  if (auto leader = readProcessStat(group)) {
    // A process with the group's ID: the recorded leader only when it started then and
    // still leads that group.
    if (leader->startTicks != startTicks || leader->group != group) return false;
    return ::kill(-group, SIGKILL) == 0;
  }
  // The leader is gone. The kernel gives no new process an ID that still names a group, so
  // live members of the group are the leader's descendants; they must also be in its session
  // and younger than it.
  bool members = false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  while (struct dirent* e = ::readdir(proc)) {
    long pid = 0;
    std::string_view name(e->d_name);
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || ptr != name.data() + name.size()) continue;
    auto st = readProcessStat(static_cast<pid_t>(pid));
    if (!st || st->group != group || st->zombie) continue;
    if (st->session != group || st->startTicks < startTicks) {
      ::closedir(proc);
      return false;
    }
    members = true;
  }
  ::closedir(proc);
  return members && ::kill(-group, SIGKILL) == 0;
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
