#include "internal/process/stream.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "internal/base/files.h"
#include "internal/process/process_group_unix.h"

namespace tamberlow::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long a child is given to exit once its standard input has closed, and how long its
// standard error is still read after it has exited, before the group is killed or the stream
// given up.
constexpr auto kEndDelay = std::chrono::seconds(2);
constexpr size_t kReadChunk = 64 * 1024;

int pollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// The child's ends of its three standard streams, handed to the keeper that starts it.
struct ChildEnds {
  base::UniqueFd in;
  base::UniqueFd out;
  base::UniqueFd err;
};

}  // namespace

struct StreamedChild::State {
  Tool tool;
  int64_t stderrLimit = kDefaultMaxOutput;
  std::optional<Clock::time_point> lifeEnd;

  base::UniqueFd in;      // our end of its standard input, non-blocking
  base::UniqueFd out;     // our end of its standard output, non-blocking
  base::UniqueFd err;     // read by the keeper only
  base::UniqueFd finish;  // eventfd: the owner asks the keeper to end the child
  base::UniqueFd reaped;  // eventfd, signalled once the child was reaped and never drained
  base::UniqueFd wake;    // eventfd: a caller's context ended during a wait

  // Started by the keeper, which lives until it has reaped the child: the kernel ties the
  // child's life to the thread that started it.
  std::unique_ptr<ChildProcess> child;
  std::jthread keeper;

  std::atomic<bool> finished{false};
  std::string pending;  // standard output read but not yet handed out; the caller's only

  mutable std::mutex mu;
  std::condition_variable reapedCv;
  std::string stderrText;  // guarded by mu
  bool isReaped = false;   // guarded by mu
  bool lifeExpired = false;  // guarded by mu
  int status = 0;          // guarded by mu

  void kill() {
    finished.store(true);
    if (child) child->killGroup();
  }

  // Runs on the keeper thread: starts the child, copies its standard error, ends it when its
  // life passes or the owner asks, and reaps it.
  void keep(SpawnRequest request, ChildEnds ends,
            std::promise<std::optional<base::Error>> started) {
    auto spawned = ChildProcess::spawn(request);
    ends = ChildEnds{};  // the child holds its own copies now
    if (!spawned) {
      started.set_value(spawned.error());
      return;
    }
    child = std::move(*spawned);
    started.set_value(std::nullopt);

    bool exited = false;
    bool asked = false;
    std::optional<Clock::time_point> giveUpAt;  // kill the group, or stop reading its errors
    std::string buf(kReadChunk, '\0');
    for (;;) {
      if (exited && !err) break;
      std::optional<Clock::time_point> until = giveUpAt;
      if (!exited && lifeEnd && (!until || *lifeEnd < *until)) until = lifeEnd;
      pollfd fds[3];
      nfds_t n = 0;
      int exitSlot = -1, errSlot = -1, finishSlot = -1;
      if (!exited) {
        exitSlot = static_cast<int>(n);
        fds[n++] = {child->exitFd(), POLLIN, 0};
      }
      if (err) {
        errSlot = static_cast<int>(n);
        fds[n++] = {err.get(), POLLIN, 0};
      }
      if (!asked) {
        finishSlot = static_cast<int>(n);
        fds[n++] = {finish.get(), POLLIN, 0};
      }
      int ready = ::poll(fds, n, pollTimeout(until));
      if (ready < 0 && errno != EINTR) {
        // Nothing can be watched any more: end the child now and reap it.
        kill();
        break;
      }
      auto now = Clock::now();
      if (!exited && lifeEnd && now >= *lifeEnd) {
        {
          std::lock_guard lock(mu);
          lifeExpired = true;
        }
        lifeEnd.reset();
        kill();
      }
      if (giveUpAt && now >= *giveUpAt) {
        giveUpAt.reset();
        if (exited) {
          err.reset();  // held open by a process the child left behind
        } else {
          kill();
          giveUpAt = now + kEndDelay;
        }
      }
      if (ready <= 0) continue;
      if (errSlot >= 0 && fds[errSlot].revents != 0) {
        ssize_t got = ::read(err.get(), buf.data(), buf.size());
        if (got > 0) {
          std::lock_guard lock(mu);
          auto room = static_cast<size_t>(std::max<int64_t>(
              0, stderrLimit - static_cast<int64_t>(stderrText.size())));
          stderrText.append(buf.data(), std::min(room, static_cast<size_t>(got)));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          err.reset();
        }
      }
      if (exitSlot >= 0 && fds[exitSlot].revents != 0) {
        exited = true;
        finished.store(true);
        giveUpAt = now + kEndDelay;
      }
      if (finishSlot >= 0 && fds[finishSlot].revents != 0) {
        asked = true;
        if (!exited) giveUpAt = now + kEndDelay;
      }
    }
    int st = child->reap();
    {
      std::lock_guard lock(mu);
      status = st;
      isReaped = true;
    }
    reapedCv.notify_all();
    signalEventFd(reaped.get());
  }

  // The error of a child whose output or input ended: how it ended, once the keeper knows.
  base::Error endedError() {
    finished.store(true);
    std::unique_lock lock(mu);
    reapedCv.wait_for(lock, kEndDelay, [&] { return isReaped; });
    if (lifeExpired) return base::ErrDeadlineExceeded;
    if (!isReaped) {
      lock.unlock();
      kill();
      return base::Error(fmt::format("{} closed its standard output", tool));
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return base::Error(
        fmt::format("{} exited with code {}: {}", tool, code, describeWaitStatus(status)));
  }

  base::Error finishedError() const {
    return base::Error(fmt::format("{} is no longer running", tool));
  }

  enum class Ready { Stream, Reaped };

  // Waits until `fd` is ready for `events` or the child was reaped. When ctx ends first the
  // child is killed and the context's error returned.
  base::Expected<Ready> waitFor(const base::Context& ctx, int fd, short events) {
    (void)drainEventFd(wake.get());
    const int wakeFd = wake.get();
    std::stop_callback onStop(ctx.stopToken(), [wakeFd] { signalEventFd(wakeFd); });
    for (;;) {
      if (auto e = ctx.err()) {
        kill();
        return base::fail(*e);
      }
      pollfd fds[3] = {{fd, events, 0}, {wakeFd, POLLIN, 0}, {reaped.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        kill();
        return base::fail(base::sysError(fmt::format("wait for {}", tool), errno));
      }
      if (fds[0].revents != 0) return Ready::Stream;
      if (fds[1].revents != 0) {
        (void)drainEventFd(wakeFd);
        continue;
      }
      if (fds[2].revents != 0) return Ready::Reaped;
    }
  }

  // Appends what standard output has now, waiting for at least one byte.
  base::Status readMore(const base::Context& ctx) {
    bool reapedSeen = false;
    for (;;) {
      const size_t before = pending.size();
      pending.resize(before + kReadChunk);
      ssize_t n = ::read(out.get(), pending.data() + before, kReadChunk);
      pending.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) return {};
      if (n == 0) return base::fail(endedError());
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        int e = errno;
        kill();
        return base::fail(base::sysError(fmt::format("read {} output", tool), e));
      }
      // Gone, and nothing left to read: a process it left behind holds the stream open.
      if (reapedSeen) return base::fail(endedError());
      TAMBERLOW_TRY_ASSIGN(Ready ready, waitFor(ctx, out.get(), POLLIN));
      reapedSeen = ready == Ready::Reaped;
    }
  }

  base::Status usableFor(const base::Context& ctx) {
    if (finished.load()) return base::fail(finishedError());
    if (auto e = ctx.err()) {
      kill();
      return base::fail(*e);
    }
    return {};
  }
};

StreamedChild::StreamedChild(std::unique_ptr<State> state) : state_(std::move(state)) {}

StreamedChild::~StreamedChild() {
  // End of input first; the keeper kills the group when the child does not exit soon after.
  state_->in.reset();
  signalEventFd(state_->finish.get());
  if (state_->keeper.joinable()) state_->keeper.join();
}

base::Status StreamedChild::Write(const base::Context& ctx, std::string_view bytes) {
  State& s = *state_;
  TAMBERLOW_TRY(s.usableFor(ctx));
  while (!bytes.empty()) {
    ssize_t n = ::write(s.in.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return base::fail(s.endedError());
    if (n < 0 && errno != EAGAIN) {
      int e = errno;
      s.kill();
      return base::fail(base::sysError(fmt::format("write {} input", s.tool), e));
    }
    TAMBERLOW_TRY_ASSIGN(State::Ready ready, s.waitFor(ctx, s.in.get(), POLLOUT));
    if (ready == State::Ready::Reaped) return base::fail(s.endedError());
  }
  return {};
}

base::Expected<std::string> StreamedChild::ReadLine(const base::Context& ctx, size_t maxBytes) {
  State& s = *state_;
  TAMBERLOW_TRY(s.usableFor(ctx));
  size_t scanned = 0;
  for (;;) {
    size_t nl = s.pending.find('\n', scanned);
    if (nl != std::string::npos && nl <= maxBytes) {
      std::string line = s.pending.substr(0, nl);
      s.pending.erase(0, nl + 1);
      return line;
    }
    if (nl != std::string::npos || s.pending.size() > maxBytes) {
      s.kill();
      return base::fail(
          fmt::format("{} wrote a line longer than {} bytes", s.tool, maxBytes));
    }
    scanned = s.pending.size();
    TAMBERLOW_TRY(s.readMore(ctx));
  }
}

base::Expected<std::string> StreamedChild::Read(const base::Context& ctx, size_t n) {
  State& s = *state_;
  TAMBERLOW_TRY(s.usableFor(ctx));
  if (s.pending.capacity() < n) s.pending.reserve(n);
  while (s.pending.size() < n) TAMBERLOW_TRY(s.readMore(ctx));
  std::string bytes;
  if (s.pending.size() == n) {
    bytes.swap(s.pending);
  } else {
    bytes = s.pending.substr(0, n);
    s.pending.erase(0, n);
  }
  return bytes;
}

void StreamedChild::Kill() { state_->kill(); }

bool StreamedChild::Usable() const { return !state_->finished.load(); }

int64_t StreamedChild::Group() const { return state_->child->pid(); }

std::string StreamedChild::Stderr() const {
  std::lock_guard lock(state_->mu);
  return state_->stderrText;
}

base::Expected<std::unique_ptr<StreamedChild>> startStreamedChild(const std::string& path,
                                                                  const Command& cmd,
                                                                  std::vector<std::string> env) {
  auto state = std::make_unique<StreamedChild::State>();
  state->tool = cmd.Tool;
  if (cmd.MaxOutput >= 1) state->stderrLimit = cmd.MaxOutput;
  if (cmd.Timeout > Duration::zero()) {
    state->lifeEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(cmd.Timeout);
  }

  TAMBERLOW_TRY_ASSIGN(Pipe inPipe, makePipe());
  TAMBERLOW_TRY_ASSIGN(Pipe outPipe, makePipe());
  TAMBERLOW_TRY_ASSIGN(Pipe errPipe, makePipe());
  TAMBERLOW_TRY_ASSIGN(state->finish, makeEventFd());
  TAMBERLOW_TRY_ASSIGN(state->reaped, makeEventFd());
  TAMBERLOW_TRY_ASSIGN(state->wake, makeEventFd());
  if (!setNonBlocking(inPipe.write.get()) || !setNonBlocking(outPipe.read.get()) ||
      !setNonBlocking(errPipe.read.get())) {
    return base::fail(base::sysError("set pipe non-blocking", errno));
  }
  state->in = std::move(inPipe.write);
  state->out = std::move(outPipe.read);
  state->err = std::move(errPipe.read);

  SpawnRequest request{path,
                       cmd.Args,
                       cmd.Dir,
                       std::move(env),
                       inPipe.read.get(),
                       outPipe.write.get(),
                       errPipe.write.get()};
  ChildEnds ends{std::move(inPipe.read), std::move(outPipe.write), std::move(errPipe.write)};
  std::promise<std::optional<base::Error>> started;
  std::future<std::optional<base::Error>> result = started.get_future();
  StreamedChild::State* s = state.get();
  try {
    s->keeper = std::jthread(
        [s](SpawnRequest req, ChildEnds childEnds,
            std::promise<std::optional<base::Error>> told) {
          s->keep(std::move(req), std::move(childEnds), std::move(told));
        },
        std::move(request), std::move(ends), std::move(started));
  } catch (const std::system_error& e) {
    return base::fail(std::string("start keeper of ") + cmd.Tool + ": " + e.what());
  }
  if (std::optional<base::Error> failed = result.get()) {
    s->keeper.join();
    return base::fail(*failed);
  }
  return std::unique_ptr<StreamedChild>(new StreamedChild(std::move(state)));
}

}  // namespace tamberlow::process
