// Scriptable fake command-line tools for tests: `gh`, `claude`, `codex` (or a `git` that
// misbehaves) as small executables in a temporary bin folder, answering exact argument lists
// from a scenario the test declares, and leaving a record of every call.
//
//   testing::TempDir dir;
//   testing::FakeToolbox box(dir.join("tools"));
//   auto& gh = box.tool("gh");
//   gh.on({"--version"}, FakeAnswer::ok(testing::kFakeGhVersionOutput));
//   gh.on({"api", "user"}, {FakeAnswer::fail(4, "gh auth login\n"),   // first call
//                           FakeAnswer::ok(R"({"login":"octo"})")});  // second and later
//   gh.on({"pr", "view", FakeArg::glob("*")}, FakeAnswer().waitFor(dir.join("go")).out("{}"));
//   auto runner = process::NewExecRunner({"HOME=" + dir.path()}, "");
//   ASSERT_TRUE(box.installInto(*runner));              // SetPath for every fake made so far
//   ... run the code under test ...
//   EXPECT_THAT(gh.unexpectedCalls(), testing::IsEmpty());
//   EXPECT_EQ(gh.calls()[0].input, "...");
//
// How it works: each tool is a two-line /bin/sh script named after the tool that execs the
// compiled fake program with the path of the tool's scenario file, so nothing reaches the fake
// through the environment (the runner passes only its allow-listed variables). The scenario is
// rewritten (atomically) whenever the test declares something, so declarations may change
// between calls. Answers:
// - Argument lists match exactly, element by element; FakeArg::glob matches one argument with
//   fnmatch(3) ('*' also matches '/'), for arguments holding temporary file names. The first
//   declared list that matches wins.
// - A list may have a sequence of answers: the n-th call gets the n-th answer, the last one
//   repeats. Declaring the same list again replaces its answers and restarts its count.
// - An answer runs its steps in the order they were added (write to standard output or error,
//   copy a file to standard output, sleep, wait until a file exists, create a file), then exits
//   with its exit code or kills itself with a signal. Standard input is read to its end before
//   the first step unless ignoreStdin() was asked for.
// - An argument list nobody declared: exit status 1, "fake <name>: unexpected arguments: [...]"
//   on standard error, and a record with `unexpected` set.
// - Calls may run concurrently; numbering and answer counts are kept under a file lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tamberlow::process {
class ExecRunner;
}

namespace tamberlow::testing {

// Version answers the real tools give (first lines the dependency probe and the adapters read).
inline constexpr std::string_view kFakeGitVersionOutput = "git version 2.39.5\n";
inline constexpr std::string_view kFakeGhVersionOutput =
    "gh version 2.63.0 (2024-11-27)\nhttps://github.com/cli/cli/releases/tag/v2.63.0\n";
inline constexpr std::string_view kFakeCodexVersionOutput = "codex-cli 0.177.3\n";
inline constexpr std::string_view kFakeClaudeVersionOutput = "2.1.347 (Claude Code)\n";

// One expected argument: exact bytes (the implicit conversions) or a glob pattern.
class FakeArg {
 public:
  FakeArg(std::string exact) : text_(std::move(exact)) {}  // NOLINT: implicit on purpose
  FakeArg(const char* exact) : text_(exact) {}             // NOLINT: implicit on purpose
  static FakeArg glob(std::string pattern) {
    FakeArg a(std::move(pattern));
    a.glob_ = true;
    return a;
  }
  const std::string& text() const { return text_; }
  bool isGlob() const { return glob_; }

 private:
  std::string text_;
  bool glob_ = false;
};

// What one call answers; built step by step.
class FakeAnswer {
 public:
  // Exit status 0, no output.
  FakeAnswer() = default;
  // Exit status 0 with this standard output.
  static FakeAnswer ok(std::string_view out = {});
  // This exit status with this standard error.
  static FakeAnswer fail(int exitCode, std::string_view err = {});

  FakeAnswer& out(std::string_view bytes);
  FakeAnswer& err(std::string_view bytes);
  // Copies the file's content to standard output when the step runs.
  FakeAnswer& outFile(std::string path);
  FakeAnswer& sleep(std::chrono::milliseconds d);
  // Waits until the path exists; gives up after `limit` with exit status 97 and a message.
  FakeAnswer& waitFor(std::string path, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Creates an empty file (tells the test the call has got this far).
  FakeAnswer& touch(std::string path);
  FakeAnswer& exitCode(int code);
  // Ends by killing itself with the signal instead of exiting.
  FakeAnswer& killedBy(int signal);
  // Does not read standard input.
  FakeAnswer& ignoreStdin();

  // The scenario's JSON form (used by FakeTool).
  std::string toJSON() const;

 private:
  struct Step {
    std::string kind;
    std::string text;
    int64_t number = 0;
  };
  std::vector<Step> steps_;
  int exitCode_ = 0;
  int signal_ = 0;
  bool readStdin_ = true;
};

// One recorded call.
struct FakeCall {
  int64_t seq = 0;  // 1 for the first call of this tool
  pid_t pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the child's whole environment, in order
  std::string input;             // standard input; empty until the fake has read it to the end
  bool inputRead = false;
  int64_t startNs = 0;  // CLOCK_REALTIME nanoseconds
  int64_t endNs = 0;    // 0 while running or when the call was killed
  bool finished = false;
  int exitCode = 0;         // as recorded at the end; minus the signal for killedBy
  bool unexpected = false;  // no declared argument list matched
  int entry = -1;           // index of the matching declaration
  int answer = -1;          // index of the answer given within that declaration
  std::map<std::string, std::string> captured;  // captureFiles: path -> content at start

  // The value of the first environment entry with this name.
  std::optional<std::string> envValue(std::string_view name) const;
};

class FakeTool {
 public:
  const std::string& name() const { return name_; }
  // The executable script.
  const std::string& path() const { return path_; }

  FakeTool& on(std::vector<FakeArg> args, FakeAnswer answer);
  FakeTool& on(std::vector<FakeArg> args, std::vector<FakeAnswer> answers);
  // At the start of every call, copies the files matching the glob(3) pattern into the
  // call's record (for temporary files a caller removes once the tool has ended).
  FakeTool& captureFiles(std::string pattern);

  // Every call so far, in start order.
  std::vector<FakeCall> calls() const;
  // The calls whose arguments are exactly these.
  std::vector<FakeCall> callsWith(const std::vector<std::string>& args) const;
  std::vector<FakeCall> unexpectedCalls() const;
  // Waits until at least n calls have started (true) or the time is up (false).
  bool waitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Forgets the recorded calls and the answer counts; declarations stay.
  void reset();

 private:
  friend class FakeToolbox;
  FakeTool(std::string name, std::string binDir, std::string stateRoot);
  void writeScenario() const;

  struct Declaration {
    std::vector<FakeArg> args;
    std::vector<std::string> answers;  // JSON
  };
  std::string name_;
  std::string path_;
  std::string scenarioPath_;
  std::string logDir_;
  std::string stateDir_;
  std::vector<Declaration> declarations_;
  std::vector<std::string> captureGlobs_;
};

class FakeToolbox {
 public:
  // Keeps its scripts in root + "/bin" and the scenarios and records in root + "/state".
  explicit FakeToolbox(std::string root);
  FakeToolbox(const FakeToolbox&) = delete;
  FakeToolbox& operator=(const FakeToolbox&) = delete;

  // The fake named `name`, made (with no declarations) on first use.
  FakeTool& tool(const std::string& name);
  const std::string& binDir() const { return binDir_; }

  // Points the runner at every fake made so far (ExecRunner::SetPath).
  base::Status installInto(process::ExecRunner& runner) const;

 private:
  std::string root_;
  std::string binDir_;
  std::map<std::string, std::unique_ptr<FakeTool>> tools_;
};

// The compiled fake program the scripts start.
const std::string& fakeToolProgram();

}  // namespace tamberlow::testing
