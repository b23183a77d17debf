// The Claude Code adapter: the harness "claude". It probes the installed `claude` tool (its
// version, the flags the analysis needs and the signed-in state) and runs one analysis: a
// private temporary MCP configuration names this executable's context server as the only
// server, `claude` runs non-interactively with a fixed, locked-down command line in the
// bundle's "run" folder with the launch prompt on standard input, its output lines become live
// progress, and once it has exited its whole output is read: the tool policy is enforced, every
// context-tool call is accounted, and the structured result is decoded and its evidence
// validated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/agent/registry.h"
#include "internal/process/runner.h"

namespace tamberlow::agent::claude {

inline constexpr std::string_view kHarnessID = "claude";
inline constexpr std::string_view kHarnessName = "Claude Code";

// The fixed error every tool-policy error of this adapter wraps (shared by both adapters).
inline const base::Error& ErrHarnessPolicyViolation = agent::ErrHarnessPolicyViolation;

struct Config {
  // The run's time limit (900 seconds in the application).
  process::Duration Timeout{0};
  // The byte limit for each of the tool's standard output and standard error (32 MiB in the
  // application).
  int64_t MaxOutput = 0;
  // The executable to start as context server; empty means the running executable.
  std::string ContextServerExecutable;
};

// Keeps no state besides its runner and configuration; any number of runs and probes may
// proceed at once.
class Provider final : public HarnessAdapter {
 public:
  Provider(std::shared_ptr<process::Runner> runner, Config config);

  // "claude: runner is required" without a runner; then the input check ("claude: ..."
  // messages), whose error is returned unchanged; else the run's stream, at once.
  base::Expected<std::unique_ptr<EventStream>> AnalyzeChange(const base::Context& ctx,
                                                             const AnalyzeInput& input) override;

  // Runs "--version", "--help" and "auth status" under the caller's context. A failed probe
  // comes back with a record whose state says why ("missing", "broken", "unsupported").
  ProbeResult Capabilities(const base::Context& ctx) override;

  domain::HarnessID ID() const override { return std::string(kHarnessID); }

 private:
  std::shared_ptr<process::Runner> runner_;
  Config config_;
};

std::shared_ptr<Provider> New(std::shared_ptr<process::Runner> runner, Config config);

}  // namespace tamberlow::agent::claude
