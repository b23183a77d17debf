#include "internal/process/runner.h"

#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/thread_edge.h"
#include "internal/process/output.h"
#include "internal/process/process_group_unix.h"
#include "internal/process/search.h"
#include "internal/process/stream.h"

extern char** environ;

namespace tamberlow::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long the runner waits for the output streams to close after a cancellation or after the
// child has ended, before it closes them itself.
constexpr auto kWaitDelay = std::chrono::seconds(2);
constexpr size_t kReadChunk = 64 * 1024;

const base::Error ErrWaitDelay =
    base::Error::sentinel("wait delay expired before the output streams closed");

base::Error notAllowed(std::string_view tool) {
  return base::Error(fmt::format("tool {} is not allowed", base::quote(tool)));
}

base::Error notFound(std::string_view tool) {
  return base::Error::withCause(fmt::format("{}: {}", ErrExecutableNotFound.text(), tool),
                                ErrExecutableNotFound);
}

void ignoreSigpipe() {
  static std::once_flag once;
  // Writing to a pipe whose reader has gone must give EPIPE, not end this process.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Copies one output stream into its writer until end of file or until told to stop.
class StreamCopier {
 public:
  // `onFailure` runs on the copier's task when the writer (the caller's line callback) throws;
  // it must end the run.
  StreamCopier(std::string_view stream, base::UniqueFd fd, LineWriter& writer, int abandonFd,
               int doneFd, std::function<void()> onFailure)
      : stream_(stream),
        fd_(std::move(fd)),
        writer_(writer),
        abandonFd_(abandonFd),
        doneFd_(doneFd),
        onFailure_(std::move(onFailure)) {}

  void start() {
    thread_ = std::jthread([this] {
      // The line callback is the caller's code: what it throws ends this run, never the
      // process, and the stream is no longer copied.
      if (std::optional<base::Error> thrown =
              base::catchAtEdge(fmt::format("{} line", stream_), [this] { copy(); })) {
        failure_ = base::Error::withCause(
            fmt::format("{}: {}", ErrLineCallbackFailed.text(), thrown->text()),
            ErrLineCallbackFailed);
        onFailure_();
      }
      signalEventFd(doneFd_);
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void abandon() { abandoned_.store(true); }
  // Why the copy ended early; read only after join().
  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  void copy() {
    std::string buf(kReadChunk, '\0');
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {abandonFd_, POLLIN, 0}};
    while (!abandoned_.load()) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) {
        writer_.write(std::string_view(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  const std::string_view stream_;
  base::UniqueFd fd_;
  LineWriter& writer_;
  const int abandonFd_;
  const int doneFd_;
  const std::function<void()> onFailure_;
  std::atomic<bool> abandoned_{false};
  std::optional<base::Error> failure_;
  std::jthread thread_;
};

// What happened to the child.
struct ChildEnd {
  bool started = false;
  std::optional<base::Error> startError;
  int status = 0;
  bool killed = false;                 // the group was killed before the child was reaped
  bool delayExpired = false;           // the output streams were abandoned after the wait delay
  std::optional<base::Error> ioError;  // the run could not be carried on after the start
};

// Starts the child, feeds its standard input, copies its output and waits for its end; kills
// the group when the stop token fires or the streams outlive the wait delay.
ChildEnd runChild(const std::string& path, const Command& cmd, std::vector<std::string> env,
                  const std::stop_token& stop, LineWriter& outWriter, LineWriter& errWriter) {
  ChildEnd end;
  auto fail = [&](base::Error e) {
    end.startError = std::move(e);
    return end;
  };

  auto inPipe = makePipe();
  if (!inPipe) return fail(inPipe.error());
  auto outPipe = makePipe();
  if (!outPipe) return fail(outPipe.error());
  auto errPipe = makePipe();
  if (!errPipe) return fail(errPipe.error());
  auto cancelFd = makeEventFd();
  if (!cancelFd) return fail(cancelFd.error());
  auto doneFd = makeEventFd();
  if (!doneFd) return fail(doneFd.error());
  auto abandonFd = makeEventFd();
  if (!abandonFd) return fail(abandonFd.error());
  if (!setNonBlocking(inPipe->write.get()) || !setNonBlocking(outPipe->read.get()) ||
      !setNonBlocking(errPipe->read.get())) {
    return fail(base::sysError("set pipe non-blocking", errno));
  }

  base::UniqueFd stdinFd = std::move(inPipe->write);
  // An empty standard input is a pipe already closed: the child reads end of input at once.
  if (cmd.Stdin.empty()) stdinFd.reset();

  SpawnRequest request{path,
                       cmd.Args,
                       cmd.Dir,
                       std::move(env),
                       inPipe->read.get(),
                       outPipe->write.get(),
                       errPipe->write.get()};
  auto spawned = ChildProcess::spawn(request);
  inPipe->read.reset();
  outPipe->write.reset();
  errPipe->write.reset();
  if (!spawned) return fail(spawned.error());
  std::unique_ptr<ChildProcess> child = std::move(*spawned);
  end.started = true;
  if (cmd.OnStart) {
    cmd.OnStart({.Group = child->pid(), .StartTicks = processStartTicks(child->pid()).value_or(0)});
  }

  std::atomic<bool> killed{false};
  const int cancelEvent = cancelFd->get();
  // Runs on whichever thread ends the stop context (the caller, the deadline timer or a copier
  // that passed the output limit); it only signals, so it never waits on a copier.
  std::function<void()> stopChild = [&child, &killed, cancelEvent] {
    killed.store(true);
    child->killGroup();
    signalEventFd(cancelEvent);
  };
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  onStop.emplace(stop, stopChild);

  StreamCopier outCopier("stdout", std::move(outPipe->read), outWriter, abandonFd->get(),
                         doneFd->get(), stopChild);
  StreamCopier errCopier("stderr", std::move(errPipe->read), errWriter, abandonFd->get(),
                         doneFd->get(), stopChild);
  auto giveUp = [&] {
    child->killGroup();
    killed.store(true);
    outCopier.abandon();
    errCopier.abandon();
    signalEventFd(abandonFd->get());
  };
  try {
    outCopier.start();
    errCopier.start();
  } catch (const std::system_error& e) {
    // No task to copy a stream: the run cannot go on.
    giveUp();
    outCopier.join();
    errCopier.join();
    onStop.reset();
    end.status = child->reap();
    end.killed = true;
    end.ioError = base::Error(std::string("start output copier: ") + e.what());
    return end;
  }

  std::string_view pendingInput = cmd.Stdin;
  bool exited = false;
  bool cancelled = false;
  uint64_t copiersDone = 0;
  std::optional<Clock::time_point> giveUpAt;

  for (;;) {
    if (exited && copiersDone >= 2 && !stdinFd) break;
    int timeoutMs = -1;
    if (giveUpAt) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - Clock::now());
      if (left.count() <= 0) {
        end.delayExpired = true;
        break;
      }
      timeoutMs = static_cast<int>(left.count());
    }
    pollfd fds[4];
    nfds_t n = 0;
    int exitSlot = -1, cancelSlot = -1, doneSlot = -1, stdinSlot = -1;
    if (!exited) {
      exitSlot = static_cast<int>(n);
      fds[n++] = {child->exitFd(), POLLIN, 0};
    }
    if (!cancelled) {
      cancelSlot = static_cast<int>(n);
      fds[n++] = {cancelEvent, POLLIN, 0};
    }
    if (copiersDone < 2) {
      doneSlot = static_cast<int>(n);
      fds[n++] = {doneFd->get(), POLLIN, 0};
    }
    if (stdinFd) {
      stdinSlot = static_cast<int>(n);
      fds[n++] = {stdinFd.get(), POLLOUT, 0};
    }
    if (::poll(fds, n, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      end.delayExpired = true;  // cannot wait any longer; give the streams up
      break;
    }
    if (exitSlot >= 0 && fds[exitSlot].revents != 0) {
      exited = true;
      if (!giveUpAt) giveUpAt = Clock::now() + kWaitDelay;
    }
    if (cancelSlot >= 0 && fds[cancelSlot].revents != 0) {
      cancelled = true;
      drainEventFd(cancelEvent);
      if (!giveUpAt) giveUpAt = Clock::now() + kWaitDelay;
      stdinFd.reset();  // nobody will read it now
    }
    if (doneSlot >= 0 && fds[doneSlot].revents != 0) copiersDone += drainEventFd(doneFd->get());
    if (stdinSlot >= 0 && stdinFd && fds[stdinSlot].revents != 0) {
      ssize_t w = ::write(stdinFd.get(), pendingInput.data(), pendingInput.size());
      if (w > 0) {
        pendingInput.remove_prefix(static_cast<size_t>(w));
        if (pendingInput.empty()) stdinFd.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: the child does not read its input (any more); that is not an error.
        stdinFd.reset();
      }
    }
  }

  if (end.delayExpired) {
    // The streams are held open past the delay (by a process the child left behind): kill
    // what is left of the group and give the streams up.
    giveUp();
  }
  stdinFd.reset();
  outCopier.join();
  errCopier.join();
  // From here on nothing may signal the group: it is reaped next.
  onStop.reset();
  end.status = child->reap();
  end.killed = killed.load();
  if (outCopier.failure()) {
    end.ioError = outCopier.failure();
  } else if (errCopier.failure()) {
    end.ioError = errCopier.failure();
  }
  return end;
}

}  // namespace

const std::vector<Tool>& AllowedTools() {
  static const std::vector<Tool> tools = {Tool(ToolGit), Tool(ToolGH), Tool(ToolCodex),
                                          Tool(ToolClaude)};
  return tools;
}

bool IsAllowedTool(std::string_view tool) {
  return tool == ToolGit || tool == ToolGH || tool == ToolCodex || tool == ToolClaude;
}

ExecRunner::ExecRunner(std::vector<std::string> source, std::string fallbackHome)
    : source_(std::move(source)), home_(userHomeDir(source_, fallbackHome)) {
  ignoreSigpipe();
  RefreshPaths();
}

Outcome ExecRunner::Run(const base::Context& ctx, const Command& cmd) {
  const auto started = Clock::now();
  auto elapsed = [&] { return std::chrono::duration_cast<Duration>(Clock::now() - started); };

  std::string path;
  std::vector<std::string> env;
  if (base::Status ready = prepare(cmd, path, env); !ready) {
    Result r;
    if (base::is(ready.error(), ErrExecutableNotFound)) {
      r.ExitCode = -1;
      r.Duration = elapsed();
    }
    return {std::move(r), ready.error()};
  }

  // The deadline context carries the caller's cancellation and the command's own time limit;
  // the stop context below it also ends when an output stream passes its limit, and only
  // stops the child.
  base::Context deadlineCtx = ctx;
  base::CancelFunc cancelDeadline;
  if (cmd.Timeout > Duration::zero()) {
    std::tie(deadlineCtx, cancelDeadline) = base::withTimeout(ctx, cmd.Timeout);
  }
  auto [stopCtx, cancelStop] = base::withCancel(deadlineCtx);
  struct Release {
    base::CancelFunc& a;
    base::CancelFunc& b;
    ~Release() {
      if (a) a();
      if (b) b();
    }
  } release{cancelStop, cancelDeadline};

  const int64_t limit = cmd.MaxOutput < 1 ? kDefaultMaxOutput : cmd.MaxOutput;
  LimitedBuffer outBuffer(limit, cancelStop);
  LimitedBuffer errBuffer(limit, cancelStop);
  LineWriter outWriter(outBuffer, cmd.OnStdoutLine);
  LineWriter errWriter(errBuffer, cmd.OnStderrLine);

  ChildEnd end;
  if (auto e = deadlineCtx.err()) {
    end.startError = *e;  // an ended context starts nothing
  } else {
    end = runChild(path, cmd, std::move(env), stopCtx.stopToken(), outWriter, errWriter);
    if (end.started) countStart(cmd.Tool);
  }

  Result result;
  result.Stdout = outBuffer.take();
  result.Stderr = errBuffer.take();

  std::optional<base::Error> processErr;
  int exitCode = -1;
  if (!end.started) {
    processErr = end.startError;
  } else if (end.ioError) {
    processErr = end.ioError;
  } else if (WIFEXITED(end.status)) {
    exitCode = WEXITSTATUS(end.status);
    if (exitCode != 0) processErr = base::Error(describeWaitStatus(end.status));
  } else {
    processErr = base::Error(describeWaitStatus(end.status));
  }
  if (!processErr && end.delayExpired) processErr = ErrWaitDelay;
  if (exitCode == 0 && (processErr || end.killed)) exitCode = -1;
  result.ExitCode = exitCode;
  result.Duration = elapsed();

  if (auto e = deadlineCtx.err()) return {std::move(result), *e};
  if (outBuffer.truncated() || errBuffer.truncated()) {
    const char* stream = outBuffer.truncated() && errBuffer.truncated() ? "stdout and stderr"
                         : outBuffer.truncated()                        ? "stdout"
                                                                        : "stderr";
    return {
        std::move(result),
        base::Error::withCause(fmt::format("{} {} exceeded the {}-byte output limit: {}", cmd.Tool,
                                           stream, limit, ErrOutputLimitExceeded.text()),
                               ErrOutputLimitExceeded)};
  }
  if (processErr) {
    return {std::move(result),
            base::Error::withCause(fmt::format("{} exited with code {}: {}", cmd.Tool,
                                               result.ExitCode, processErr->text()),
                                   *processErr)};
  }
  return {std::move(result), std::nullopt};
}

base::Status ExecRunner::prepare(const Command& cmd, std::string& path,
                                 std::vector<std::string>& env) const {
  if (!IsAllowedTool(cmd.Tool)) return base::fail(notAllowed(cmd.Tool));
  for (const std::string& arg : cmd.Args) {
    if (arg.find('\0') != std::string::npos) return base::fail("command argument contains NUL");
  }
  if (cmd.Dir.find('\0') != std::string::npos) {
    return base::fail("working directory contains NUL");
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = paths_.find(cmd.Tool); it != paths_.end()) path = it->second;
    if (auto it = env_.find(cmd.Tool); it != env_.end()) env = it->second;
  }
  if (path.empty()) return base::fail(notFound(cmd.Tool));
  return {};
}

void ExecRunner::countStart(const Tool& tool) {
  const std::vector<Tool>& tools = AllowedTools();
  for (size_t i = 0; i < tools.size(); ++i) {
    if (tools[i] == tool) started_[i].fetch_add(1);
  }
}

int64_t ExecRunner::StartedCount(const Tool& tool) const {
  const std::vector<Tool>& tools = AllowedTools();
  for (size_t i = 0; i < tools.size(); ++i) {
    if (tools[i] == tool) return started_[i].load();
  }
  return 0;
}

base::Expected<std::unique_ptr<StreamedChild>> ExecRunner::Start(const base::Context& ctx,
                                                                 const Command& cmd) {
  std::string path;
  std::vector<std::string> env;
  TAMBERLOW_TRY(prepare(cmd, path, env));
  if (!cmd.Stdin.empty() || cmd.OnStdoutLine || cmd.OnStderrLine || cmd.OnStart) {
    return base::fail("a streamed command takes no standard input and no callbacks");
  }
  if (auto e = ctx.err()) return base::fail(*e);
  TAMBERLOW_TRY_ASSIGN(std::unique_ptr<StreamedChild> child,
                       startStreamedChild(path, cmd, std::move(env)));
  countStart(cmd.Tool);
  return child;
}

base::Expected<std::string> ExecRunner::ResolvedPath(const Tool& tool) const {
  if (!IsAllowedTool(tool)) return base::fail(notAllowed(tool));
  std::shared_lock lock(mu_);
  auto it = paths_.find(tool);
  if (it == paths_.end() || it->second.empty()) return base::fail(notFound(tool));
  return it->second;
}

void ExecRunner::RefreshPaths() {
  // All probing happens before the lock is taken.
  std::vector<std::string> dirs = executableSearchDirs(source_, home_);
  std::string pathValue = base::join(dirs, ":");
  std::map<Tool, std::string> paths;
  std::map<Tool, std::vector<std::string>> env;
  for (const Tool& tool : AllowedTools()) {
    std::string exe = resolveExecutable(dirs, tool);
    std::vector<std::string> toolEnv = minimalEnvironment(source_, tool, pathValue);
    if (!exe.empty()) prependPath(toolEnv, base::dirName(exe));
    paths[tool] = std::move(exe);
    env[tool] = std::move(toolEnv);
  }
  std::unique_lock lock(mu_);
  paths_.swap(paths);
  env_.swap(env);
}

base::Status ExecRunner::SetPath(const Tool& tool, const std::string& path) {
  if (!IsAllowedTool(tool) || path.empty() || path.find('\0') != std::string::npos ||
      path.front() != '/' || !isExecutable(path)) {
    return base::fail("invalid tool path");
  }
  std::unique_lock lock(mu_);
  paths_[tool] = path;
  prependPath(env_[tool], base::dirName(path));
  return {};
}

std::vector<std::string> ExecRunner::Environment(const Tool& tool) const {
  std::shared_lock lock(mu_);
  auto it = env_.find(tool);
  return it != env_.end() ? it->second : std::vector<std::string>{};
}

std::string PlatformHomeDir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return "";
  return found->pw_dir;
}

std::shared_ptr<ExecRunner> NewExecRunner() {
  std::vector<std::string> source;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) source.emplace_back(*e);
  return std::make_shared<ExecRunner>(std::move(source), PlatformHomeDir());
}

std::shared_ptr<ExecRunner> NewExecRunner(std::vector<std::string> source,
                                          std::string fallbackHome) {
  return std::make_shared<ExecRunner>(std::move(source), std::move(fallbackHome));
}

}  // namespace tamberlow::process
