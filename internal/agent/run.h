// The run skeleton every harness adapter shares: one task per analysis run that reports
// through a bounded stream of events ending in exactly one terminal event.
//
// An adapter's AnalyzeChange checks its input and then calls StartRun with the caller's
// context, its time limit and the body of the run:
//
//   return StartRun(ctx, {.Timeout = config.Timeout},
//                   [=, this](RunReporter& run) -> Event {
//     if (!run.Started()) return run.EndedEvent();
//     ... write temporary files; on error:  return FailureEvent(FailureKind::..., err);
//     process::Command cmd{...};
//     cmd.OnStdoutLine = run.LiveProgress([&](std::string_view line) {
//       return progressMessage(line, manifest);
//     });
//     if (!run.Progress(std::string(MessageReadingContext))) return run.EndedEvent();
//     process::Outcome out = runner->Run(run.Context(), cmd);
//     if (!out.ok()) {
//       if (auto ended = run.EndedOutcome()) return *ended;   // cancelled or timed out
//       return ClassifiedFailureEvent(KeywordSet::..., text, *out.err);
//     }
//     if (!run.Validating(std::string(MessageValidatingOutput))) return run.EndedEvent();
//     ...
//     return CompletedEvent(std::move(analysis), tracker.Coverage());
//   });
//
// The rules the skeleton keeps, whatever the body does:
// - The stream is a queue with room for kEventQueueCapacity events. The run's context is the
//   caller's context with the time limit added (and a cancellation of the stream's own); the
//   time limit is released when the task ends.
// - Non-terminal events (RunReporter::Send and its shorthands) wait for room in the queue or
//   for the end of the run's context, whichever comes first; an ended context wins over room
//   that appears at the same moment, and a send made after the context has ended gives up at
//   once. Once one send has given up, every later non-terminal send gives up too: from then on
//   the run sends nothing but its terminal event.
// - The body's return value is the run's one terminal event ("completed", "failed" or
//   "cancelled"). It waits only for room, so it is delivered also after the run's context has
//   ended; then the task closes the queue and ends. A body that returns a non-terminal event or
//   throws ends the run with the "provider_failed" failure instead.
// - Sends may come from several producers: the task itself and, while it waits for the agent,
//   the runner's output-line callback made by LiveProgress.
// - Destroying the EventStream cancels the run, drains the queue and joins the task, so a
//   receiver that stops reading early never leaves a task blocked or running.
// - The body runs on the task's own thread: what it captures must live until the stream is
//   destroyed (capture values, or an adapter that outlives its runs).
// - The receiver reads until it has a terminal event or Receive gives nullopt; under these
//   rules a stream never closes without its terminal event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agent/event.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/process/runner.h"

namespace tamberlow::agent {

// Room of a run's event queue.
inline constexpr size_t kEventQueueCapacity = 8;
// The largest launch prompt an adapter sends, and the harnesses' reported input limit.
inline constexpr int64_t kMaxLaunchPromptBytes = 16384;
// The interval of the gate that drops quick repeats of the same progress text.
inline constexpr std::chrono::seconds kProgressInterval{10};

namespace detail {
struct RunState;
}
class RunReporter;
class EventStream;

struct RunOptions {
  // The run's own time limit added to the caller's context; zero or less adds none.
  process::Duration Timeout{0};
  // Where the progress gate's time comes from; null means the steady clock.
  std::function<base::SteadyTime()> Now;
};

// The body of a run: reports through the RunReporter and returns the run's terminal event.
using RunBody = std::function<Event(RunReporter&)>;

// Starts the run's task with `body` and returns the stream at once. Fails only when the task
// cannot be started (then nothing runs).
base::Expected<std::unique_ptr<EventStream>> StartRun(const base::Context& ctx, RunOptions options,
                                                      RunBody body);

// The receiving end of one run. Has one receiver; not safe for two at once.
class EventStream {
 public:
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // Cancels the run, drains the queue until the task closes it, and joins the task.
  ~EventStream();

  // The next event; nullopt once the task has closed the queue and every event was taken; the
  // context's error when `ctx` ends first (the run goes on; receive again or destroy the
  // stream). Read until a terminal event or nullopt.
  base::Expected<std::optional<Event>> Receive(const base::Context& ctx);

  // Cancels the run's context, as cancelling the caller's context does. Idempotent.
  void Cancel();

 private:
  friend base::Expected<std::unique_ptr<EventStream>> StartRun(const base::Context&, RunOptions,
                                                               RunBody);
  explicit EventStream(std::shared_ptr<detail::RunState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::RunState> state_;
  std::thread task_;
};

// What the body of a run reports through. Safe for use from the run's task and from one
// output-line callback at the same time.
class RunReporter {
 public:
  RunReporter(const RunReporter&) = delete;
  RunReporter& operator=(const RunReporter&) = delete;

  // The run's context: pass it to everything the run waits on.
  const base::Context& Context() const;

  // Sends a non-terminal event; false when the send gave up because the run's context has
  // ended (now or at an earlier send). A terminal kind is refused (false) and sends nothing:
  // a run's terminal event is the body's return value.
  bool Send(Event event);
  bool Started() { return Send(MakeEvent(EventStarted, std::string(MessageStarted))); }
  bool Progress(std::string message) { return Send(MakeEvent(EventProgress, std::move(message))); }
  bool Warning(std::string message) { return Send(MakeEvent(EventWarning, std::move(message))); }
  bool Validating(std::string message) {
    return Send(MakeEvent(EventValidating, std::move(message)));
  }

  // True once a non-terminal send has given up.
  bool GaveUp() const;

  // The terminal event of a run whose context has ended: "cancelled" with the context's error
  // when it was cancelled, the "timeout" failure (with the context's error) when its deadline
  // passed. Nullopt while the context is live.
  std::optional<Event> EndedOutcome() const;
  // EndedOutcome for a body that knows the context has ended (a send gave up). Should the
  // context still be live, the run is cancelled first, so the result is always terminal.
  Event EndedEvent();

  // An output-line callback for the runner: each line becomes a text through `toText`, and a
  // text the progress gate lets through (never empty; a repeat of the last text only after
  // kProgressInterval) is sent as a "progress" event. A send that gives up is dropped; the run
  // then ends through its context. Copies of the callback share one gate.
  process::LineCallback LiveProgress(std::function<std::string(std::string_view line)> toText);

 private:
  friend struct detail::RunState;
  explicit RunReporter(detail::RunState& state) : state_(state) {}
  detail::RunState& state_;
};

// The launch-prompt bound both adapters check before starting anything: longer than
// kMaxLaunchPromptBytes fails with "bounded launch prompt exceeded its invariant" (report it
// with FailureKind::PlanTooLarge).
base::Status CheckLaunchPrompt(std::string_view prompt);

}  // namespace tamberlow::agent
