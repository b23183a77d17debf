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

#include "internal/agent/cli_run.h"
#include "internal/agent/registry.h"
#include "internal/process/runner.h"

namespace tamberlow::agent::claude {

inline constexpr std::string_view kHarnessID = "claude";
inline constexpr std::string_view kHarnessName = "Claude Code";

// The fixed error every tool-policy error of this adapter wraps (shared by both adapters).
inline const base::Error& ErrHarnessPolicyViolation = agent::ErrHarnessPolicyViolation;

// The run's time limit, the byte limit of each output stream and the context server to start
// (empty: the running executable).
using Config = CLIConfig;

// Keeps no state besides its runner and configuration; any number of runs and probes may
// proceed at once. AnalyzeChange fails with "claude: runner is required" without a runner, then
// with the input check's error ("claude: ..." messages) unchanged; else it returns the run's
// stream at once. Capabilities runs "--version", "--help" and "auth status" under the caller's
// context (with the configuration's ProbeCache, the first two only once per installed program);
// InstalledCapabilities leaves "auth status" out; a failed probe comes back with a record whose
// state says why ("missing", "broken", "unsupported").
class Provider final : public CLIAdapter {
 public:
  Provider(std::shared_ptr<process::Runner> runner, Config config);
};

std::shared_ptr<Provider> New(std::shared_ptr<process::Runner> runner, Config config);

}  // namespace tamberlow::agent::claude
