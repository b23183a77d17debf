// The Codex adapter: the harness "codex". It probes the installed `codex` tool (its version, the
// flags the analysis needs, the signed-in state and its bundled model catalogue) and runs one
// analysis: the analysis schema and a copy of the model catalogue with every tool capability
// switched off go into private temporary files, `codex exec` runs with a fixed, locked-down
// command line whose configuration overrides name this executable's context server as the one
// required MCP server with the six context tools, the launch prompt goes to its standard input,
// its JSON lines become live progress, and once it has exited its whole output is read: the
// item policy is enforced, every completed context-tool call is accounted, at most one warning
// is passed on, and the last agent message is decoded as the structured result and its
// evidence validated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/cli_run.h"
#include "internal/agent/registry.h"
#include "internal/process/runner.h"

namespace tamberlow::agent::codex {

inline constexpr std::string_view kHarnessID = "codex";
inline constexpr std::string_view kHarnessName = "Codex";

// The fixed error every tool-policy error of this adapter wraps (shared by both adapters).
inline const base::Error& ErrHarnessPolicyViolation = agent::ErrHarnessPolicyViolation;

// The run's time limit, the byte limit of each output stream and the context server to start
// (empty: the running executable).
using Config = CLIConfig;

// Keeps no state besides its runner and configuration; any number of runs and probes may
// proceed at once. AnalyzeChange fails with "codex: runner is required" without a runner, then
// with the input check's error ("codex: ..." messages) unchanged; else it returns the run's
// stream at once. Capabilities runs "--version", "exec --help", "login status" and
// "debug models --bundled" under the caller's context (with the configuration's ProbeCache, all
// but "login status" only once per installed program, the run's catalogue read included);
// InstalledCapabilities leaves "login status" out. A failed probe comes back with a record whose
// state says why ("missing", "broken", "unsupported").
class Provider final : public CLIAdapter {
 public:
  Provider(std::shared_ptr<process::Runner> runner, Config config);
};

std::shared_ptr<Provider> New(std::shared_ptr<process::Runner> runner, Config config);

}  // namespace tamberlow::agent::codex
