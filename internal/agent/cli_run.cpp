/*
 * Starts a command-line agent's run on a stream and settles how such a run ends. AnalyzeChange
 * goes through StartCLIRun, which checks the input and gathers it in one shared CLIRun before the
 * body starts. A body whose command failed hands the outcome to AgentCommandFailure; a body with
 * an answer goes on to CompleteAnalysis. Both consult the run's own end, because a cancelled or
 * expired run makes later steps fail for reasons that are not the agent's. The capability calls
 * use the same runner, without a stream.
 */
#include "internal/agent/cli_run.h"

#include <fmt/format.h>

#include "internal/agent/failure.h"
#include "internal/analysis/validate.h"

namespace tamberlow::agent {

base::Expected<std::unique_ptr<EventStream>> StartCLIRun(
    const base::Context& ctx, std::shared_ptr<process::Runner> runner, const CLIConfig& config,
    const HarnessNames& names, const AnalyzeInput& input, CLIRunBody body) {
  if (!runner) return base::fail(fmt::format("{}: runner is required", names.ID));
  TAMBERLOW_TRY_ASSIGN(CheckedInput checked,
                       CheckInput(names, input, config.ContextServerExecutable));

  // The stream is returned while the body may still be running, so config and input are copied
  // here instead of referenced. The lambda's shared pointer keeps them alive for the run's task.
  auto in = std::make_shared<CLIRun>();
  in->runner = std::move(runner);
  in->config = config;
  in->input = input;
  in->manifest = std::make_shared<const analysisbundle::Manifest>(checked.Bundle.Manifest());
  in->bundlePath = checked.Bundle.Path();
  in->executable = std::move(checked.ContextServer);
  return StartRun(ctx, RunOptions{.Timeout = config.Timeout},
                  [in, body = std::move(body)](RunReporter& run) { return body(run, *in); });
}

CLIAdapter::CLIAdapter(HarnessNames names, Probe probe, CLIRunBody body,
                       std::shared_ptr<process::Runner> runner, CLIConfig config,
                       std::vector<std::vector<std::string>> factCommands)
    : names_(names),
      probe_(probe),
      body_(std::move(body)),
      runner_(std::move(runner)),
      config_(std::move(config)) {
  // A null runner must stay null: wrapped in a caching runner it would get past the null check in
  // StartCLIRun, and a probe could no longer see that it is missing.
  if (runner_ && config_.Probes && !factCommands.empty()) {
    runner_ = std::make_shared<ProbeCachingRunner>(std::move(runner_), config_.Probes,
                                                   std::move(factCommands));
  }
}

base::Expected<std::unique_ptr<EventStream>> CLIAdapter::AnalyzeChange(const base::Context& ctx,
                                                                       const AnalyzeInput& input) {
  return StartCLIRun(ctx, runner_, config_, names_, input, body_);
}

ProbeResult CLIAdapter::Capabilities(const base::Context& ctx) {
  return probe_(runner_.get(), ctx, config_.MaxOutput, SignIn::Ask);
}

ProbeResult CLIAdapter::InstalledCapabilities(const base::Context& ctx) {
  return probe_(runner_.get(), ctx, config_.MaxOutput, SignIn::AskedAlready);
}

void MarkVersionFailure(domain::HarnessCapabilities& caps, const base::Error& err,
                        std::string_view command) {
  if (!base::is(err, process::ErrExecutableNotFound)) {
    caps.State = std::string(domain::HarnessBroken);
    return;
  }
  caps.State = std::string(domain::HarnessMissing);
  caps.Message = fmt::format("The {} command is not installed in a supported location.", command);
}

Event AgentCommandFailure(const RunReporter& run, const process::Outcome& out,
                          const ToolPolicy& policy, const ProviderFailureClassifier& classify) {
  // Read once and used at two ranks: a cancellation is answered before the policy is asked, the
  // run's deadline only after it. The code below dereferences out.err, so callers must pass an
  // outcome that failed.
  std::optional<Event> ended = run.EndedOutcome();
  if (ended && ended->Kind == EventCancelled) return *ended;
  if (base::Status st = policy(out.result.Stdout); !st) {
    return FailureEvent(FailureKind::PolicyViolation, st.error());
  }
  if (ended) return *ended;
  // The run had not ended when it was asked above, so this deadline is taken to be the command's
  // own.
  if (base::is(*out.err, base::ErrDeadlineExceeded)) {
    return FailureEvent(FailureKind::Timeout, *out.err);
  }
  // The output's reading failed and ended the run: the provider's own words say nothing of it.
  if (base::is(*out.err, process::ErrLineCallbackFailed)) {
    return FailureEvent(FailureKind::MalformedOutput, *out.err);
  }
  return classify(*out.err, out.result);
}

Event CompleteAnalysis(RunReporter& run, const CLIRun& in,
                       base::Expected<analysis::rawAnalysis> raw, const AccessTracker& tracker) {
  if (!raw) {
    return FailureEvent(base::is(raw.error(), ErrHarnessPolicyViolation)
                            ? FailureKind::PolicyViolation
                            : FailureKind::MalformedOutput,
                        raw.error());
  }

  // False means that the run has ended, so its own terminal event is returned and the evidence is
  // not read.
  if (!run.Validating(std::string(MessageCheckingEvidence))) return run.EndedEvent();

  base::Expected<domain::ReviewAnalysis> analysis =
      analysis::Validate(run.Context(), in.input.Snapshot, *raw);
  // The evidence reader fails once the run has ended; such a result says nothing.
  if (std::optional<Event> ended = run.EndedOutcome()) return *ended;
  if (!analysis) return FailureEvent(FailureKind::EvidenceFailed, analysis.error());
  return CompletedEvent(std::move(*analysis), tracker.Coverage());
}

}  // namespace tamberlow::agent
