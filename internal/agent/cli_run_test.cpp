// How a command-line adapter ends a run whose agent command did not succeed.
#include "internal/agent/cli_run.h"

#include <gtest/gtest.h>

#include <latch>

#include "internal/agent/failure.h"
#include "internal/base/context.h"

namespace tamberlow::agent {
namespace {

const base::Context kBg = base::Context::background();

// A policy that finds a violation in output holding "Bash".
base::Status policy(std::string_view output) {
  if (output.find("Bash") == std::string_view::npos) return {};
  return base::fail(base::Error::withCause(
      std::string(ErrHarnessPolicyViolation.text()) + ": unapproved tool Bash",
      ErrHarnessPolicyViolation));
}

// A classifier that names what it was given.
Event classify(const base::Error& err, const process::Result&) {
  return FailureEvent(FailureKind::ProviderFailed, err);
}

// The terminal event of a run whose agent command ended with `commandError` and `stdout`;
// `ending` is how the run's own context ends first: "" (it stays live), "deadline" (its time
// limit passes) or "cancel" (the caller cancels it).
Event outcome(std::string_view ending, std::string stdout_, base::Error commandError) {
  auto [ctx, cancel] = base::withCancel(kBg);
  std::latch waiting(1);
  process::Outcome out;
  out.result.Stdout = std::move(stdout_);
  out.result.ExitCode = 1;
  out.err = std::move(commandError);
  auto stream = StartRun(
      ctx,
      RunOptions{.Timeout = ending == "deadline" ? process::Duration(std::chrono::milliseconds(20))
                                                 : process::Duration(std::chrono::hours(1))},
      [&](RunReporter& run) -> Event {
        waiting.count_down();
        // The agent would run here until the run's context ends.
        if (!ending.empty()) (void)base::sleepFor(run.Context(), std::chrono::hours(1));
        return AgentCommandFailure(run, out, policy, classify);
      });
  EXPECT_TRUE(stream);
  waiting.wait();
  if (ending == "cancel") cancel();
  std::optional<Event> last;
  for (;;) {
    auto next = (*stream)->Receive(kBg);
    if (!next || !*next) break;
    last = std::move(**next);
  }
  cancel();
  return last.value_or(Event{});
}

TEST(AgentCommandFailure, AViolationOutranksEveryFailureButTheCallersCancellation) {
  const std::string violating = R"({"type":"assistant","name":"Bash"})"
                                "\n";
  const base::Error exited("claude exited with code 1: exit status 1");
  const base::Error commandDeadline = base::Error::withCause(
      std::string(base::ErrDeadlineExceeded.text()), base::ErrDeadlineExceeded);
  const base::Error handlerFailed = base::Error::withCause(
      "claude exited with code -1: tool output line handler failed: stdout line: bad line",
      process::ErrLineCallbackFailed);
  struct Case {
    std::string name;
    std::string ending;
    std::string stdout_;
    base::Error err;
    std::string kind;
    std::string code;  // empty for "cancelled"
  };
  const std::vector<Case> cases = {
      {"failed, a violation in the output", "", violating, exited, "failed", "policy_violation"},
      {"failed, a clean output", "", "{}\n", exited, "failed", "provider_failed"},
      {"the command's deadline, a violation", "", violating, commandDeadline, "failed",
       "policy_violation"},
      {"the command's deadline, a clean output", "", "{}\n", commandDeadline, "failed", "timeout"},
      {"the run's time limit, a violation", "deadline", violating, commandDeadline, "failed",
       "policy_violation"},
      {"the run's time limit, a clean output", "deadline", "", commandDeadline, "failed",
       "timeout"},
      {"cancelled by the caller, a violation", "cancel", violating, base::ErrCanceled, "cancelled",
       ""},
      {"a line handler that failed, a violation", "", violating, handlerFailed, "failed",
       "policy_violation"},
      {"a line handler that failed, a clean output", "", "{}\n", handlerFailed, "failed",
       "malformed_structured_output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = outcome(c.ending, c.stdout_, c.err);
    ASSERT_EQ(e.Kind, c.kind);
    if (c.code.empty()) continue;
    ASSERT_TRUE(e.Failure);
    EXPECT_EQ(e.Failure->Code, c.code);
    if (c.code == "malformed_structured_output") {
      EXPECT_EQ(e.Failure->TechnicalDetails, handlerFailed.text());
    }
    if (c.code == "policy_violation") {
      EXPECT_EQ(e.Failure->TechnicalDetails,
                "analysis harness policy violation: unapproved tool Bash");
      EXPECT_TRUE(base::is(*e.Err, ErrHarnessPolicyViolation));
    }
  }
}

}  // namespace
}  // namespace tamberlow::agent
