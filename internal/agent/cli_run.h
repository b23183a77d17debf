// What both command-line harness adapters (Claude Code, Codex) share around one run of their
// agent: their configuration, the checked input a run body works from, starting the run after
// the input check, and the two ends of a run that are the same for both: the agent's command
// failing, and the structured result turned into a validated analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/access.h"
#include "internal/agent/input.h"
#include "internal/agent/probe_cache.h"
#include "internal/agent/run.h"
#include "internal/analysis/schema.h"
#include "internal/process/runner.h"

namespace tamberlow::agent {

struct CLIConfig {
  // The run's time limit (900 seconds in the application).
  process::Duration Timeout{0};
  // The byte limit for each of the tool's standard output and standard error (32 MiB in the
  // application).
  int64_t MaxOutput = 0;
  // The executable to start as context server; empty means the running executable.
  std::string ContextServerExecutable;
  // Where the adapters keep what their probes learn of the installed program (shared by the
  // adapters of one application); null: every probe asks the tool.
  std::shared_ptr<ProbeCache> Probes;
};

// One run's checked input, shared by value with the run's task.
struct CLIRun {
  std::shared_ptr<process::Runner> runner;
  CLIConfig config;
  AnalyzeInput input;
  std::shared_ptr<const analysisbundle::Manifest> manifest;
  std::string bundlePath;
  std::string executable;  // the context server to start

  // The bundle's "run" folder, where the agent runs.
  std::string RunFolder() const { return bundlePath + "/run"; }
};

using CLIRunBody = std::function<Event(RunReporter&, const CLIRun&)>;

// AnalyzeChange of a command-line adapter: "<id>: runner is required" without a runner; then
// the input check, whose error is returned unchanged; else the run's stream, at once, with the
// body running on the run's task.
base::Expected<std::unique_ptr<EventStream>> StartCLIRun(
    const base::Context& ctx, std::shared_ptr<process::Runner> runner, const CLIConfig& config,
    const HarnessNames& names, const AnalyzeInput& input, CLIRunBody body);

// A command-line adapter: its names, its probe and its run body over the shared runner and its
// configuration. It keeps no other state; any number of runs and probes may proceed at once.
class CLIAdapter : public HarnessAdapter {
 public:
  using Probe = ProbeResult (*)(process::Runner* runner, const base::Context& ctx,
                                int64_t maxOutput, SignIn signIn);

  // `factCommands` are the argument lists of the tool's commands that answer with facts of the
  // installed program only; with a configured ProbeCache the probe and the run body answer them
  // from the cache (ProbeCachingRunner).
  CLIAdapter(HarnessNames names, Probe probe, CLIRunBody body,
             std::shared_ptr<process::Runner> runner, CLIConfig config,
             std::vector<std::vector<std::string>> factCommands = {});

  // StartCLIRun with this adapter's names, runner, configuration and body.
  base::Expected<std::unique_ptr<EventStream>> AnalyzeChange(const base::Context& ctx,
                                                             const AnalyzeInput& input) override;
  // The probe under the caller's context, with the configured output limit.
  ProbeResult Capabilities(const base::Context& ctx) override;
  // The same without the sign-in command.
  ProbeResult InstalledCapabilities(const base::Context& ctx) override;
  domain::HarnessID ID() const override { return std::string(names_.ID); }

 private:
  HarnessNames names_;
  Probe probe_;
  CLIRunBody body_;
  std::shared_ptr<process::Runner> runner_;
  CLIConfig config_;
};

// A probe's record after the tool's version command failed with `err`: "missing" when the
// command is not found, with the message "The <command> command is not installed in a supported
// location.", else "broken" (the message left as it was).
void MarkVersionFailure(domain::HarnessCapabilities& caps, const base::Error& err,
                        std::string_view command);

// How an adapter reads a failed run of its agent that was neither cancelled nor timed out.
using ProviderFailureClassifier =
    std::function<Event(const base::Error& err, const process::Result& result)>;

// An adapter's tool policy over its agent's whole standard output: the first forbidden tool use
// it shows (an error wrapping ErrHarnessPolicyViolation), else success.
using ToolPolicy = std::function<base::Status(std::string_view output)>;

// The terminal event of an agent command that did not succeed: "cancelled" when the caller
// cancelled the run; else the "policy_violation" failure when the output so far shows a
// forbidden tool use, whatever failure followed it (a time-out included); else the "timeout"
// failure when the run's or the command's own deadline passed; else what `classify` makes of
// it.
Event AgentCommandFailure(const RunReporter& run, const process::Outcome& out,
                          const ToolPolicy& policy, const ProviderFailureClassifier& classify);

// The end of a run whose agent answered: a missing structured result is a policy violation
// when its error wraps ErrHarnessPolicyViolation, else malformed output; then the evidence is
// checked against the run's snapshot (after the MessageCheckingEvidence progress) and the run
// completes with the analysis and the tracker's coverage.
Event CompleteAnalysis(RunReporter& run, const CLIRun& in,
                       base::Expected<analysis::rawAnalysis> raw, const AccessTracker& tracker);

}  // namespace tamberlow::agent
