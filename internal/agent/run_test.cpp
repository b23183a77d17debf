/*
 * Exercises the run skeleton through real threads: each stream test starts a body, collects what
 * the stream delivers and compares the event kinds, messages and failure details. Promises,
 * latches and atomics fix the moments that matter, such as a full queue or a body already waiting,
 * before the test cancels or destroys the stream. Bodies often capture test locals by reference,
 * so those locals are declared before the stream and outlive its joining destructor. The last two
 * tests cover the launch prompt's size bound, alone and inside a stub adapter's run.
 */
#include "internal/agent/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "testing/agent_testing.h"
#include "internal/agent/failure.h"
#include "internal/agent/registry.h"

namespace tamberlow::agent {
namespace {

using testutil::capableHarness;
using testutil::StubAdapter;

// Carries no deadline and no cancellation, so a Receive with it returns only for an event or the
// closed queue.
const base::Context kBg = base::Context::background();

std::unique_ptr<EventStream> start(const base::Context& ctx, RunBody body, RunOptions opts = {}) {
  auto stream = StartRun(ctx, std::move(opts), std::move(body));
  // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
  // run that started.
  EXPECT_TRUE(stream) << stream.error().text();
  return std::move(*stream);
}

// Every event until the queue closes.
std::vector<Event> drain(EventStream& stream) {
  std::vector<Event> out;
  for (;;) {
    auto next = stream.Receive(kBg);
    EXPECT_TRUE(next);
    // An error ends the loop as well as a close does; otherwise a failing Receive would repeat
    // forever.
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

std::vector<std::string> kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.Kind);
  return out;
}

domain::ReviewAnalysis sampleAnalysis() {
  domain::ReviewAnalysis a;
  a.SchemaVersion = 2;
  a.Summary = "Retries uploads";
  // One issue is enough for the protocol test to see that CompletedEvent also puts the analysis's
  // issues into the event's own Issues field.
  a.ValidationIssues = base::List<domain::ValidationIssue>(
      {domain::ValidationIssue{"invalid_evidence", "line range is outside the file", "e1"}});
  return a;
}

TEST(RunStream, DeliversTheProtocolInOrderThenCloses) {
  // Five non-terminal events and the terminal one make six, below the capacity of eight, so no
  // send here depends on how soon the test starts to drain.
  auto stream = start(kBg, [](RunReporter& run) -> Event {
    if (!run.Started()) return run.EndedEvent();
    if (!run.Progress(std::string(MessageReadingContext))) return run.EndedEvent();
    if (!run.Validating(std::string(MessageValidatingOutput))) return run.EndedEvent();
    if (!run.Warning(std::string(MessageRecoverableWarning))) return run.EndedEvent();
    if (!run.Validating(std::string(MessageCheckingEvidence))) return run.EndedEvent();
    domain::AnalysisCoverage cov;
    cov.ChangedFilesTotal = 3;
    return CompletedEvent(sampleAnalysis(), cov);
  });
  std::vector<Event> events = drain(*stream);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"started", "progress", "validating", "warning",
                                                     "validating", "completed"}));
  EXPECT_EQ(events[0].Message, "Starting read-only analysis");
  EXPECT_EQ(events[1].Message, "Reading the prepared review context");
  const Event& done = events.back();
  EXPECT_EQ(done.Message, "Analysis ready");
  ASSERT_TRUE(done.Analysis);
  EXPECT_EQ(done.Analysis->Summary, "Retries uploads");
  EXPECT_EQ(done.Issues, sampleAnalysis().ValidationIssues);
  ASSERT_TRUE(done.Coverage);
  EXPECT_EQ(done.Coverage->ChangedFilesTotal, 3);
  EXPECT_FALSE(done.Failure);
  EXPECT_FALSE(done.Err);

  // Closed for good.
  auto after = stream->Receive(kBg);
  // Two levels are checked: the Expected holds a value, so there was no error, and the optional
  // inside it is empty, which means the queue is closed and used up.
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(RunStream, TerminalEventIsDeliveredAfterTheContextEnded) {
  auto [ctx, cancel] = base::withCancel(kBg);
  std::promise<void> filled;
  // Both flags start as true, so reading false later proves that the body ran the send and got a
  // refusal.
  std::atomic<bool> ninthSent{true};
  std::atomic<bool> sentAfterGivingUp{true};
  auto stream = start(ctx, [&](RunReporter& run) -> Event {
    for (size_t i = 0; i < kEventQueueCapacity; ++i) {
      EXPECT_TRUE(run.Progress("step " + std::to_string(i)));
    }
    filled.set_value();
    // The queue is full and nobody reads: this waits until the caller cancels.
    ninthSent = run.Progress("one too many");
    EXPECT_TRUE(run.GaveUp());
    sentAfterGivingUp = run.Progress("after giving up");
    return run.EndedEvent();
  });
  // Waiting here lets the first eight sends finish on a live context. Cancelling sooner could make
  // one of them fail its expectation.
  filled.get_future().wait();
  cancel();
  // Draining starts only after the cancellation, because room made earlier would let the ninth
  // send succeed. The terminal event has been waiting for exactly this room.
  std::vector<Event> events = drain(*stream);
  EXPECT_FALSE(ninthSent.load());
  EXPECT_FALSE(sentAfterGivingUp.load());
  // Eight steps, numbered 0 to 7, plus the terminal event make nine; neither refused send left
  // anything in the queue.
  ASSERT_EQ(events.size(), kEventQueueCapacity + 1);
  EXPECT_EQ(events[7].Message, "step 7");
  const Event& last = events.back();
  EXPECT_EQ(last.Kind, "cancelled");
  EXPECT_EQ(last.Message, "Analysis cancelled");
  ASSERT_TRUE(last.Err);
  EXPECT_TRUE(base::is(*last.Err, base::ErrCanceled));
  EXPECT_FALSE(last.Failure);
}

TEST(RunStream, SendsGiveUpAtOnceOnAnEndedContext) {
  auto [ctx, cancel] = base::withCancel(kBg);
  // Cancelled before the run starts, so the context derived from it has ended before the body's
  // first send. An empty queue then shows that the ended context, not lack of room, causes the
  // refusal.
  cancel();
  std::atomic<bool> sent{true};
  auto stream = start(ctx, [&](RunReporter& run) -> Event {
    sent = run.Started();  // the queue has room, but the run is over
    return run.EndedEvent();
  });
  std::vector<Event> events = drain(*stream);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(kinds(events), std::vector<std::string>{"cancelled"});
}

TEST(RunStream, TimeLimitFailsAsTimeout) {
  auto stream = start(kBg,
                      [](RunReporter& run) -> Event {
                        if (!run.Started()) return run.EndedEvent();
                        // The agent would run here; the run's own time limit ends it.
                        base::Status slept = base::sleepFor(run.Context(), std::chrono::hours(1));
                        // The sleep must report an error: a full hour's sleep would mean that the
                        // 20 ms limit never reached the context given to the body.
                        EXPECT_FALSE(slept);
                        std::optional<Event> ended = run.EndedOutcome();
                        EXPECT_TRUE(ended);
                        // The fallback avoids dereferencing an empty optional when the expectation
                        // above fails. The test then reports a wrong outcome instead of running
                        // into undefined behaviour.
                        return ended ? *ended : Event{};
                      },
                      {.Timeout = std::chrono::milliseconds(20)});
  std::vector<Event> events = drain(*stream);
  // A passed deadline is a "failed" event with a failure attached, unlike a cancellation, which
  // has its own kind and no failure.
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"started", "failed"}));
  const Event& failed = events.back();
  ASSERT_TRUE(failed.Failure);
  EXPECT_EQ(failed.Failure->Code, "timeout");
  EXPECT_EQ(failed.Failure->Title, "Analysis timed out");
  EXPECT_EQ(failed.Message, "The analysis harness did not finish in time.");
  EXPECT_TRUE(failed.Failure->Retryable);
  EXPECT_EQ(failed.Failure->TechnicalDetails, "context deadline exceeded");
  ASSERT_TRUE(failed.Err);
  EXPECT_TRUE(base::is(*failed.Err, base::ErrDeadlineExceeded));
}

TEST(RunStream, CallerCancellationIsNotATimeout) {
  auto [ctx, cancel] = base::withCancel(kBg);
  // Counted down only after the body has checked its live context, so the cancellation cannot
  // overtake that check.
  std::latch waiting(1);
  auto stream = start(ctx,
                      [&](RunReporter& run) -> Event {
                        EXPECT_FALSE(run.EndedOutcome());  // live context: no outcome yet
                        waiting.count_down();
                        (void)base::sleepFor(run.Context(), std::chrono::hours(1));
                        return *run.EndedOutcome();
                      },
                      {.Timeout = std::chrono::hours(2)});
  waiting.wait();
  cancel();
  std::vector<Event> events = drain(*stream);
  ASSERT_EQ(kinds(events), std::vector<std::string>{"cancelled"});
  EXPECT_TRUE(base::is(*events[0].Err, base::ErrCanceled));
}

TEST(RunStream, StreamCancelEndsTheRun) {
  std::latch waiting(1);
  auto stream = start(kBg, [&](RunReporter& run) -> Event {
    waiting.count_down();
    (void)base::sleepFor(run.Context(), std::chrono::hours(1));
    return run.EndedEvent();
  });
  waiting.wait();
  // The caller's context is the background one and is never cancelled, so only the stream's own
  // cancellation can wake the sleeping body. The second call checks that repeating it does no
  // harm.
  stream->Cancel();
  stream->Cancel();
  EXPECT_EQ(kinds(drain(*stream)), std::vector<std::string>{"cancelled"});
}

TEST(RunStream, ReceiveGivesUpWithItsOwnContextAndTheRunGoesOn) {
  std::promise<void> release;
  // RunBody is a std::function, which needs a copyable callable. A shared_future can be captured
  // by copy, a plain future cannot.
  auto released = release.get_future().share();
  auto stream = start(kBg, [released](RunReporter&) -> Event {
    // Waits on the future rather than on the run's context, so no event can arrive before the 5 ms
    // receive below has timed out.
    released.wait();
    return CompletedEvent(domain::ReviewAnalysis{}, {});
  });
  auto [short_, cancelShort] = base::withTimeout(kBg, std::chrono::milliseconds(5));
  auto nothing = stream->Receive(short_);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(base::is(nothing.error(), base::ErrDeadlineExceeded));
  // Released only after the timed-out Receive, so the "completed" event that follows shows that
  // the receiver's expired context did not touch the run.
  release.set_value();
  EXPECT_EQ(kinds(drain(*stream)), std::vector<std::string>{"completed"});
}

TEST(RunStream, DestroyingAnUnreadStreamNeverHangs) {
  // A receiver that stops reading early: the body keeps sending until its sends give up.
  std::atomic<bool> gaveUp{false};
  std::atomic<int> sent{0};
  {
    // The captured flags live outside this block, so they can still be read after the stream's
    // destructor has joined the task at the closing brace.
    auto stream = start(kBg, [&](RunReporter& run) -> Event {
      while (run.Progress("still working")) ++sent;
      gaveUp = run.GaveUp();
      return run.EndedEvent();
    });
    auto first = stream->Receive(kBg);
    ASSERT_TRUE(first && *first);
    // Wait until the queue is full again and the body waits for room.
    while (sent.load() < static_cast<int>(kEventQueueCapacity) + 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(gaveUp.load());
  // Still nine after destruction. The destructor cancels before it drains, and an ended context
  // wins over new room, so draining does not let the tenth send through.
  EXPECT_EQ(sent.load(), static_cast<int>(kEventQueueCapacity) + 1);
}

TEST(RunStream, DestroyingDrainsAWaitingTerminalEvent) {
  // The queue is full when the body returns, so the terminal event waits for room.
  std::atomic<bool> returned{false};
  {
    // Declared before the stream and so destroyed after it: the body's use of the promise is over
    // once the stream has joined the task.
    std::promise<void> full;
    auto stream = start(kBg, [&](RunReporter& run) -> Event {
      for (size_t i = 0; i < kEventQueueCapacity; ++i) EXPECT_TRUE(run.Progress("p"));
      full.set_value();
      // Set before the return, because the terminal event can only be sent afterwards, by the
      // task, once the destructor's drain has made room for it.
      returned = true;
      return CompletedEvent(domain::ReviewAnalysis{}, {});
    });
    full.get_future().wait();
  }
  // Getting here at all is the main result: a destructor that joined without draining would wait
  // forever on the full queue.
  EXPECT_TRUE(returned.load());
}

TEST(RunStream, TerminalKindsAreNotNonTerminalSends) {
  auto stream = start(kBg, [](RunReporter& run) -> Event {
    EXPECT_FALSE(run.Send(CompletedEvent(domain::ReviewAnalysis{}, {})));
    EXPECT_FALSE(run.Send(FailureEvent(FailureKind::ProviderFailed, std::nullopt)));
    EXPECT_FALSE(run.Send(CancelledEvent(base::ErrCanceled)));
    // A terminal kind is refused before the give-up flag is touched, so these three refusals do
    // not silence the run and the progress event below still goes out.
    EXPECT_FALSE(run.GaveUp());
    EXPECT_TRUE(run.Progress("still fine"));
    return FailureEvent(FailureKind::EvidenceFailed, base::Error("no valid evidence"));
  });
  std::vector<Event> events = drain(*stream);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"progress", "failed"}));
  EXPECT_EQ(events[1].Failure->Code, "evidence_validation_failed");
}

TEST(RunStream, ABodyWithoutAnOutcomeStillEndsWithOne) {
  // A body that returns a "progress" event must have it replaced, not delivered: the only event is
  // the failure.
  auto nonTerminal = start(
      kBg, [](RunReporter&) -> Event { return MakeEvent(EventProgress, "forgot to finish"); });
  std::vector<Event> events = drain(*nonTerminal);
  ASSERT_EQ(kinds(events), std::vector<std::string>{"failed"});
  EXPECT_EQ(events[0].Failure->Code, "provider_failed");
  EXPECT_EQ(events[0].Failure->TechnicalDetails, "analysis task ended without an outcome");

  auto throwing = start(kBg, [](RunReporter& run) -> Event {
    run.Started();
    // The "started" event is already queued when this is thrown and stays there. The task catches
    // the exception on its own thread, where an uncaught one would end the program, and adds its
    // text after "analysis task failed: ".
    throw std::runtime_error("boom");
  });
  events = drain(*throwing);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"started", "failed"}));
  EXPECT_EQ(events[1].Failure->TechnicalDetails, "analysis task failed: boom");
}

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<int64_t> millis{0};
  base::SteadyTime now() const {
    return base::SteadyTime(std::chrono::milliseconds(millis.load()));
  }
};

TEST(RunStream, LiveProgressFromTheOutputThreadPassesTheGate) {
  // Declared before the stream because the Now function below refers to it for as long as the run
  // lasts.
  ManualClock clock;
  auto stream = start(kBg,
                      [&](RunReporter& run) -> Event {
                        process::LineCallback onLine = run.LiveProgress(
                            [](std::string_view line) { return std::string(line); });
                        // The runner calls the callback on its own thread while the task waits in
                        // Run.
                        std::thread output([&] {
                          process::LineCallback copy = onLine;  // copies share one gate
                          // At time 0 the first text passes, its repeat through the copy is
                          // dropped, and so is the empty one. At 9900 ms the repeat is still too
                          // early; at 10000 ms it passes, so the dropped attempts did not restart
                          // the interval. "Reading diff for a.go" differs from the last text and
                          // passes, and then "Listing changed files" differs again and passes
                          // without waiting. That makes four progress events.
                          onLine("Listing changed files");
                          copy("Listing changed files");
                          onLine("");
                          clock.millis = 9900;
                          onLine("Listing changed files");
                          clock.millis = 10000;
                          copy("Listing changed files");
                          onLine("Reading diff for a.go");
                          onLine("Listing changed files");
                        });
                        // Joined before the body returns, so the lines are sent before the
                        // terminal event and the thread is done with the body's locals. Destroying
                        // a joinable std::thread would end the program.
                        output.join();
                        return CompletedEvent(domain::ReviewAnalysis{}, {});
                      },
                      {.Now = [&] { return clock.now(); }});
  std::vector<Event> events = drain(*stream);
  std::vector<std::string> messages;
  for (const Event& e : events) messages.push_back(e.Kind + ": " + e.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "progress: Listing changed files", "progress: Listing changed files",
                          "progress: Reading diff for a.go", "progress: Listing changed files",
                          "completed: Analysis ready"}));
}

TEST(RunStream, TwoProducersLoseNothing) {
  constexpr int kEach = 200;
  auto stream = start(kBg, [&](RunReporter& run) -> Event {
    process::LineCallback onLine =
        run.LiveProgress([](std::string_view line) { return std::string(line); });
    std::thread output([&] {
      // Each line has its own number, so none repeats the one before it and the gate lets all 200
      // through whatever the clock says.
      for (int i = 0; i < kEach; ++i) onLine("line " + std::to_string(i));
    });
    // With 400 sends and room for eight, both producers must wait for the receiver again and
    // again, which is where a lost event would show.
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(run.Progress("task " + std::to_string(i)));
    output.join();
    return CompletedEvent(domain::ReviewAnalysis{}, {});
  });
  std::vector<Event> events = drain(*stream);
  // 200 from each producer and one terminal event make 401. The order between the two producers is
  // left open, so only their counts are compared.
  ASSERT_EQ(events.size(), 2u * kEach + 1);
  EXPECT_EQ(events.back().Kind, "completed");
  int lines = 0;
  int tasks = 0;
  // Stops one short of the end to leave out the terminal event checked above.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].Kind, "progress");
    (events[i].Message.starts_with("line ") ? lines : tasks)++;
  }
  EXPECT_EQ(lines, kEach);
  EXPECT_EQ(tasks, kEach);
}

TEST(LaunchPrompt, BoundIs16384Bytes) {
  // The bound itself is allowed; one byte more is the first size that fails.
  EXPECT_TRUE(CheckLaunchPrompt(std::string(16384, 'p')));
  auto over = CheckLaunchPrompt(std::string(16385, 'p'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "bounded launch prompt exceeded its invariant");
}

// A stub adapter that checks its prompt the way both adapters do, before anything starts.
TEST(LaunchPrompt, AnOversizedPromptFailsTheRunBeforeAnyProcess) {
  for (size_t size : {size_t{16384}, size_t{16385}}) {
    SCOPED_TRACE(size);
    auto adapter = std::make_shared<StubAdapter>("stub", capableHarness("stub"));
    std::atomic<bool> agentStarted{false};
    // The size is captured by value and the flag by reference. Both the flag and the adapter are
    // declared before the stream in this pass, so they outlive the run.
    adapter->body = [&, size](RunReporter& run) -> Event {
      if (!run.Started()) return run.EndedEvent();
      std::string prompt(size, 'p');
      if (auto st = CheckLaunchPrompt(prompt); !st) {
        return FailureEvent(FailureKind::PlanTooLarge, st.error());
      }
      // Marks the point where an agent would be started; an oversized prompt returns before it.
      agentStarted = true;
      return CompletedEvent(domain::ReviewAnalysis{}, {});
    };
    auto stream = adapter->AnalyzeChange(kBg, AnalyzeInput{});
    ASSERT_TRUE(stream);
    std::vector<Event> events = drain(**stream);
    // Both sizes give "started" and one terminal event, so the kind of the second event and the
    // flag tell the two cases apart.
    ASSERT_EQ(events.size(), 2u);
    if (size == 16384) {
      EXPECT_TRUE(agentStarted.load());
      EXPECT_EQ(events[1].Kind, "completed");
    } else {
      EXPECT_FALSE(agentStarted.load());
      ASSERT_TRUE(events[1].Failure);
      EXPECT_EQ(events[1].Failure->Code, "retry_requires_replan");
      EXPECT_EQ(events[1].Failure->Action, "changeProfile");
      EXPECT_FALSE(events[1].Failure->Retryable);
      EXPECT_EQ(events[1].Failure->TechnicalDetails,
                "bounded launch prompt exceeded its invariant");
    }
  }
}

}  // namespace
}  // namespace tamberlow::agent
