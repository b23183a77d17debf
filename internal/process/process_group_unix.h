// Starting a child as the leader of its own session and process group (a vfork-like clone with
// only async-signal-safe calls before the exec: this process is multi-threaded), tied to the
// starting thread by a parent-death signal, watching for its end without reaping it, and killing
// the whole group.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace tamberlow::process {

// A pipe whose two ends are close-on-exec and numbered above the standard descriptors.
struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};
base::Expected<Pipe> makePipe();

// An eventfd, close-on-exec and non-blocking.
base::Expected<base::UniqueFd> makeEventFd();
// Adds 1 to an eventfd's counter (async-signal-safe, never blocks).
void signalEventFd(int fd);
// Reads and resets an eventfd's counter; 0 when it was zero.
uint64_t drainEventFd(int fd);

bool setNonBlocking(int fd);

struct SpawnRequest {
  std::string path;               // absolute program path, also the child's argv[0]
  std::vector<std::string> args;  // the arguments after argv[0]
  std::string dir;                // working folder; empty keeps ours
  std::vector<std::string> env;   // the child's whole environment
  int stdinFd = -1;               // the child's ends, made its descriptors 0, 1 and 2
  int stdoutFd = -1;
  int stderrFd = -1;
};

class ChildProcess {
 public:
  // Starts the program in a new session (so it has no controlling terminal and a prompt fails
  // at once), with every signal at its default action, an empty signal mask and no descriptor
  // of ours besides the three it is given. The kernel sends the child SIGKILL when the calling
  // thread ends, so that no child outlives this process however it ends: call it from a thread
  // that stays until the child is reaped.
  static base::Expected<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Becomes readable once the child has ended; the child is not reaped by that.
  int exitFd() const { return exitFd_.get(); }

  // SIGKILL to the child's whole process group. Does nothing once the child was reaped, so the
  // group id can never name someone else's processes. Safe from any thread.
  void killGroup();

  // Waits for the child to end and reaps it; returns the wait status. Called once.
  int reap();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  base::UniqueFd exitFd_;
  // Used when pidfd_open is unavailable: waits for the end without reaping, then signals the
  // eventfd in exitFd_.
  std::thread watcher_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  int status_ = 0;       // guarded by mu_
};

// The start time of a running (or not yet reaped) process in clock ticks since boot, as the
// kernel keeps it; nullopt when there is no such process.
std::optional<uint64_t> processStartTicks(pid_t pid);

// Ends what is left of a process group that a child started as its leader at `startTicks`:
// SIGKILL to the group while its leader still runs with that start time, or, once the leader
// is gone, while the group's remaining members all belong to its session and started no
// earlier. Nothing is signalled when the group's ID names another process's group. True when
// the group was signalled.
bool endRecordedGroup(pid_t group, uint64_t startTicks);

// "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
std::string describeWaitStatus(int status);

}  // namespace tamberlow::process
