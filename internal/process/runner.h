// The tool runner: the only way the system starts the command-line tools it needs. It refuses
// any tool outside a fixed allow-list, never goes through a shell, starts each tool from an
// absolute path found by its own search with a minimal environment built for that tool, bounds
// the captured output of each stream, applies an optional time limit, kills the tool's whole
// process group when a run is cancelled, ties each child's life to the runner's (a child gets
// SIGKILL from the kernel when the thread that started it ends), and streams complete output
// lines to optional callbacks while the tool runs.
//
// Every component that starts a tool holds a `Runner`; components that also need the path table
// ask for `PathResolver` / `PathRefresher` with a dynamic_cast and skip the step when the runner
// does not offer it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tamberlow::process {

// A string naming an external tool; only the four values below are allowed.
using Tool = std::string;
inline constexpr std::string_view ToolGit = "git";
inline constexpr std::string_view ToolGH = "gh";
inline constexpr std::string_view ToolCodex = "codex";
inline constexpr std::string_view ToolClaude = "claude";

// The allowed tools, in the order the path table is filled.
const std::vector<Tool>& AllowedTools();
bool IsAllowedTool(std::string_view tool);

using Duration = std::chrono::nanoseconds;

// The per-stream limit used when a command asks for less than one byte.
inline constexpr int64_t kDefaultMaxOutput = 16 * 1024 * 1024;

// Receives one complete output line without its newline (a carriage return before the newline
// stays). The callback owns the string it is given.
using LineCallback = std::function<void(std::string line)>;

// A child the runner started: the leader of its own process group (the group's ID is its
// process ID) and its start time in clock ticks since boot (0 when unknown), which tells it
// from a later process given the same ID.
struct StartedProcess {
  int64_t Group = 0;
  uint64_t StartTicks = 0;
};
using StartCallback = std::function<void(const StartedProcess&)>;

// One request to run a tool.
struct Command {
  process::Tool Tool;
  // The arguments after the program name, one argument each, never through a shell.
  std::vector<std::string> Args;
  // Working folder of the child; empty means the program's own current folder.
  std::string Dir;
  // The child's whole standard input; empty means the child reads end of input at once.
  std::string Stdin;
  // Time limit for the whole run; zero or less means no limit of the runner's own.
  Duration Timeout{0};
  // Byte limit for standard output and standard error, each; less than 1 means 16 MiB.
  int64_t MaxOutput = 0;
  // Called for each complete line of the stream, on the task that copies that stream, in the
  // stream's order. The two callbacks may run at the same time; shared state needs a lock.
  // A callback that throws ends the run: the group is killed and the outcome's error wraps
  // ErrLineCallbackFailed.
  LineCallback OnStdoutLine;
  LineCallback OnStderrLine;
  // Called once the child runs, on the calling thread, before its output is read.
  StartCallback OnStart;
};

// What a run produced.
struct Result {
  std::string Stdout;  // captured standard output, at most the limit
  std::string Stderr;  // captured standard error, at most the limit
  int ExitCode = 0;
  process::Duration Duration{0};  // from the start of Run to its end
};

// A run's result together with its error: callers read Stderr and ExitCode of failed runs.
struct Outcome {
  Result result;
  std::optional<base::Error> err;
  bool ok() const { return !err.has_value(); }
};

// Fixed errors, compared with base::is through any wrapping.
inline const base::Error ErrExecutableNotFound = base::Error::sentinel("tool executable not found");
inline const base::Error ErrOutputLimitExceeded =
    base::Error::sentinel("tool output exceeded limit");
// A line callback threw: the run was ended there and its outcome carries this error.
inline const base::Error ErrLineCallbackFailed =
    base::Error::sentinel("tool output line handler failed");

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs one command. Returns only after the child has ended (or its output streams were
  // abandoned after the wait delay). Safe to call from any number of threads at once.
  virtual Outcome Run(const base::Context& ctx, const Command& cmd) = 0;
};

class PathResolver {
 public:
  virtual ~PathResolver() = default;
  // The absolute executable the runner would start for the tool.
  virtual base::Expected<std::string> ResolvedPath(const Tool& tool) const = 0;
};

class PathRefresher {
 public:
  virtual ~PathRefresher() = default;
  // Searches for the tools again.
  virtual void RefreshPaths() = 0;
};

// A long-lived child whose standard input and output the caller streams (stream.h).
class StreamedChild;

// What a runner offers for streamed children; ask for it with a dynamic_cast.
class StreamStarter {
 public:
  virtual ~StreamStarter() = default;
  // Starts `cmd`'s tool as a streamed child. The command carries no standard input and no
  // callbacks; its Timeout, above zero, bounds the child's whole life (the group is killed when
  // it passes); its MaxOutput bounds the standard error kept (16 MiB below 1). Refusals and
  // start failures are those of a run; an ended context starts nothing.
  virtual base::Expected<std::unique_ptr<StreamedChild>> Start(const base::Context& ctx,
                                                               const Command& cmd) = 0;
};

// The one implementation of the four interfaces over real child processes.
class ExecRunner final : public Runner,
                         public PathResolver,
                         public PathRefresher,
                         public StreamStarter {
 public:
  // `source` is the program's environment (name=value entries in the platform's order), copied
  // once; `fallbackHome` is the platform's answer for the user's home folder, used when no
  // usable HOME entry is in `source` (it may be empty). Searches for the tools once.
  ExecRunner(std::vector<std::string> source, std::string fallbackHome);
  ExecRunner(const ExecRunner&) = delete;
  ExecRunner& operator=(const ExecRunner&) = delete;

  Outcome Run(const base::Context& ctx, const Command& cmd) override;

  base::Expected<std::unique_ptr<StreamedChild>> Start(const base::Context& ctx,
                                                       const Command& cmd) override;

  // How many children of the tool this runner has started, runs and streamed children alike
  // (diagnostics and benchmarks); 0 for a tool outside the four.
  int64_t StartedCount(const Tool& tool) const;

  // "tool %q is not allowed" outside the four; ErrExecutableNotFound wrapped as
  // "tool executable not found: <tool>" when the search found nothing.
  base::Expected<std::string> ResolvedPath(const Tool& tool) const override;

  // Searches again and replaces the path and environment tables as a whole. Runs already
  // started keep the tables they copied.
  void RefreshPaths() override;

  // Replaces one tool's executable with the caller's choice (an absolute path to an executable
  // file, kept exactly as given) and puts its folder first in that tool's PATH. Any refused
  // request fails with "invalid tool path" and changes nothing. A later RefreshPaths discards
  // the override.
  base::Status SetPath(const Tool& tool, const std::string& path);

  // A copy of the environment the tool's child processes get now (diagnostics and tests).
  std::vector<std::string> Environment(const Tool& tool) const;

  // The home folder the search uses.
  const std::string& Home() const { return home_; }

 private:
  // The path and environment a command of the tool starts with, or its refusal.
  base::Status prepare(const Command& cmd, std::string& path, std::vector<std::string>& env) const;
  void countStart(const Tool& tool);

  mutable std::shared_mutex mu_;
  std::map<Tool, std::string> paths_;             // guarded by mu_
  std::map<Tool, std::vector<std::string>> env_;  // guarded by mu_
  const std::vector<std::string> source_;
  const std::string home_;
  // Children started per allowed tool, in the order of AllowedTools.
  std::atomic<int64_t> started_[4] = {};
};

// A runner over the program's own environment and the platform's home folder.
std::shared_ptr<ExecRunner> NewExecRunner();
// A runner over an explicit environment and fallback home (tests, and the context server when it
// is handed an environment of its own).
std::shared_ptr<ExecRunner> NewExecRunner(std::vector<std::string> source,
                                          std::string fallbackHome);

// The platform's answer for the current user's home folder (the password database), or empty.
std::string PlatformHomeDir();

}  // namespace tamberlow::process
