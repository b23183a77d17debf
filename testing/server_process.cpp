/*
 * Starts a child process with three pipes as its standard streams and exchanges lines with it
 * under time limits. What arrives is kept in one buffer for output and one for errors, and a
 * descriptor of -1 marks a stream that is closed. Reading a line also empties the error pipe, so a
 * talkative child is not held up. wait() drains what is left, reaps the child and stores its
 * status, which later calls and the destructor rely on.
 */
#include "testing/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace tamberlow::testing {

ServerProcess::ServerProcess(const std::string& executable, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the child, while the copies dup2 makes at 0, 1
  // and 2 stay open there. A child that inherited the write end of its own input would never see
  // that input end.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // posix_spawn takes null-terminated arrays of mutable pointers. The pointers are collected once
  // the store is complete, because growing the vector could move the strings; the store must
  // outlive the spawn call.
  std::vector<std::string> argvStore{executable};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The executable is taken as a path, without a search of PATH. The error comes back as the
  // return value, so the message below uses rc and not errno.
  int rc = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(),
                         env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent has just closed the child's ends. Had it kept the write ends of output and error,
  // reading them would never reach the end.
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + executable + ": " + std::strerror(rc));
  }
}

ServerProcess::~ServerProcess() {
  // A stored status means the child was already reaped and its pid may belong to another process,
  // so it must not be signalled again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

// A pipe may accept part of the bytes, so the loop continues from what was written and retries
// after a signal. It blocks while the pipe is full.
void ServerProcess::sendRaw(const std::string& bytes) {
  if (in_ < 0) throw std::runtime_error("input already closed");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

void ServerProcess::send(const std::string& line) { sendRaw(line + "\n"); }

// Waits up to timeoutMs for the first bytes, then takes what is already there without waiting. At
// the end of the stream err_ becomes -1 and further calls do nothing.
void ServerProcess::pumpError(int timeoutMs) {
  if (err_ < 0) return;
  pollfd p{err_, POLLIN, 0};
  while (::poll(&p, 1, timeoutMs) > 0) {
    char buf[65536];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) {
      ::close(err_);
      err_ = -1;
      return;
    }
    errBuf_.append(buf, static_cast<size_t>(n));
    timeoutMs = 0;
  }
}

std::optional<std::string> ServerProcess::readLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer comes first because one read can bring several lines: "a\nb\n" yields "a" now and
    // "b" on the next call without touching the pipe.
    if (size_t nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    // The rest is recomputed on each round, so errors or partial lines arriving do not extend the
    // caller's limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, err_ >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // Emptying the error pipe here keeps a child that fills it from blocking before it writes the
    // awaited line.
    if (err_ >= 0 && fds[1].revents != 0) pumpError(0);
    if (fds[0].revents != 0) {
      char buf[65536];
      ssize_t got = ::read(out_, buf, sizeof buf);
      if (got <= 0) {
        ::close(out_);
        out_ = -1;
        continue;
      }
      outBuf_.append(buf, static_cast<size_t>(got));
    }
  }
}

// Lets the child see the end of its input. Repeating the call is harmless, but sendRaw throws
// afterwards.
void ServerProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Does not close the input, so a child that reads until the end needs closeInput() first. Output
// drained here stays available to readLine.
int ServerProcess::wait() {
  if (status_) return *status_;
  // Drain both streams so that the child never blocks on a full pipe while it ends.
  while (out_ >= 0 || err_ >= 0) {
    // poll skips a negative descriptor and reports no events for it, so one closed stream needs no
    // special case.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 2, 60000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      std::string& buf = i == 0 ? outBuf_ : errBuf_;
      if (fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        buf.append(chunk, static_cast<size_t>(got));
      }
    }
  }
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

std::string ServerProcess::errorOutput() {
  pumpError(0);
  return errBuf_;
}

}  // namespace tamberlow::testing
