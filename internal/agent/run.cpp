/*
 * Runs one analysis body on a thread of its own and hands its events to a receiver through a
 * bounded queue. StartRun builds one state object that the stream, the thread and the
 * live-progress callbacks share. Non-terminal sends end with the run's context, while the terminal
 * event ignores that context and waits only for room. The task sends that event first, then closes
 * the queue, then ends the contexts.
 */
#include "internal/agent/run.h"

#include <atomic>
#include <exception>
#include <system_error>

#include "internal/agent/failure.h"
#include "internal/agent/progress.h"
#include "internal/base/queue.h"

namespace tamberlow::agent {

namespace detail {

// Lives only in a shared_ptr, since LiveProgress calls shared_from_this. The reporter keeps a
// reference back to this object, so the state must stay at one address.
struct RunState : std::enable_shared_from_this<RunState> {
  RunState() : reporter(*this) {}

  base::Queue<Event> queue{kEventQueueCapacity};
  base::Context ctx = base::Context::background();  // the run's context
  base::CancelFunc cancel;        // cancels the run's context (the stream's own cancellation)
  base::CancelFunc releaseLimit;  // releases the time limit; null without one
  std::function<base::SteadyTime()> now;
  // Set by whichever producer gives up first and never reset, so the other producer stops as well.
  std::atomic<bool> gaveUp{false};
  RunReporter reporter;
};

}  // namespace detail

namespace {

Event taskFailure(std::string text) {
  return FailureEvent(FailureKind::ProviderFailed, base::Error(std::move(text)));
}

void runTask(const std::shared_ptr<detail::RunState>& state, const RunBody& body) {
  Event terminal;
  try {
    terminal = body(state->reporter);
  } catch (const std::exception& e) {
    terminal = taskFailure(std::string("analysis task failed: ") + e.what());
  } catch (...) {
    terminal = taskFailure("analysis task failed");
  }
  if (!terminal.terminal()) terminal = taskFailure("analysis task ended without an outcome");
  // The terminal event waits only for room: only this task closes the queue, and a stream
  // being destroyed drains it.
  (void)state->queue.send(base::Context::background(), std::move(terminal));
  // By now the outcome is queued, so ending the contexts below cannot turn it into a cancellation.
  state->queue.close();
  if (state->releaseLimit) state->releaseLimit();
  state->cancel();
}

}  // namespace

// --- EventStream -------------------------------------------------------------------------

EventStream::~EventStream() {
  // Cancelling comes first so that a send waiting for room gives up; draining then makes room for
  // the terminal event, and only after the close can the join return.
  state_->cancel();
  const base::Context bg = base::Context::background();
  for (;;) {
    auto item = state_->queue.receive(bg);
    if (!item || !*item) break;
  }
  if (task_.joinable()) task_.join();
}

base::Expected<std::optional<Event>> EventStream::Receive(const base::Context& ctx) {
  return state_->queue.receive(ctx);
}

void EventStream::Cancel() { state_->cancel(); }

// --- RunReporter -------------------------------------------------------------------------

const base::Context& RunReporter::Context() const { return state_.ctx; }

bool RunReporter::Send(Event event) {
  if (event.terminal()) return false;
  if (state_.gaveUp.load()) return false;
  // An ended context wins over room in the queue, so nothing non-terminal follows its end.
  if (!state_.queue.sendUnlessDone(state_.ctx, std::move(event))) {
    state_.gaveUp.store(true);
    return false;
  }
  return true;
}

bool RunReporter::GaveUp() const { return state_.gaveUp.load(); }

std::optional<Event> RunReporter::EndedOutcome() const {
  std::optional<base::Error> err = state_.ctx.err();
  if (!err) return std::nullopt;
  if (base::is(*err, base::ErrDeadlineExceeded)) return FailureEvent(FailureKind::Timeout, *err);
  return CancelledEvent(*err);
}

Event RunReporter::EndedEvent() {
  // The time-limited context derives from the one cancelled here, so err() is set afterwards and
  // the dereference below is valid.
  if (!state_.ctx.done()) state_.cancel();
  return *EndedOutcome();
}

process::LineCallback RunReporter::LiveProgress(
    std::function<std::string(std::string_view line)> toText) {
  auto gate = std::make_shared<ProgressGate>(kProgressInterval);
  // The callback owns a share of the state, so the queue and reporter stay alive as long as any
  // copy of it does.
  std::shared_ptr<detail::RunState> state = state_.shared_from_this();
  return [state, gate, toText = std::move(toText)](std::string line) {
    std::string text = toText(line);
    base::SteadyTime now = state->now ? state->now() : base::SteadyClock::now();
    if (gate->Allow(text, now)) state->reporter.Progress(std::move(text));
  };
}

// --- Starting a run ----------------------------------------------------------------------

base::Expected<std::unique_ptr<EventStream>> StartRun(const base::Context& ctx, RunOptions options,
                                                      RunBody body) {
  auto state = std::make_shared<detail::RunState>();
  auto [own, cancel] = base::withCancel(ctx);
  state->cancel = cancel;
  state->ctx = own;
  // The limit is layered on the cancellable context, so state->cancel ends both.
  if (options.Timeout > process::Duration::zero()) {
    auto [limited, release] = base::withTimeout(own, options.Timeout);
    state->ctx = limited;
    state->releaseLimit = release;
  }
  state->now = std::move(options.Now);

  // Made before the thread, so a failed start is cleaned up by the stream's destructor. The
  // constructor is private, which rules out make_unique.
  std::unique_ptr<EventStream> stream(new EventStream(state));
  try {
    stream->task_ = std::thread([state, body = std::move(body)] { runTask(state, body); });
  } catch (const std::system_error& e) {
    // No task: close the queue so that the stream's destructor has nothing to wait for.
    state->queue.close();
    if (state->releaseLimit) state->releaseLimit();
    cancel();
    return base::fail(std::string("start analysis task: ") + e.what());
  }
  return stream;
}

base::Status CheckLaunchPrompt(std::string_view prompt) {
  // Counts bytes, not characters: 16384 passes and 16385 fails.
  if (prompt.size() > static_cast<size_t>(kMaxLaunchPromptBytes)) {
    return base::fail("bounded launch prompt exceeded its invariant");
  }
  return {};
}

}  // namespace tamberlow::agent
