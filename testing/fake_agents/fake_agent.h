// The fake agent programs of testing/fake_agents (fake_claude.py, fake_codex.py) installed for a
// test: a link named after the tool in a bin folder, the scenario beside it and the records of
// every call the tool received.
//
//   testing::TempDir dir;
//   testing::FakeAgent claude("claude", dir.join("bin"));
//   claude.setScenario(R"({"mode": "replay", "replay": {"lines": ["..."], "exit": 0}})");
//   auto runner = process::NewExecRunner({"HOME=" + dir.path(), "TMPDIR=" + tmp}, "");
//   ASSERT_TRUE(claude.installInto(*runner));
//   ... run the code under test ...
//   for (const auto& call : claude.calls()) EXPECT_THAT(call.problems(), IsEmpty());
//
// What the scenario holds and what a record says is described at the top of each fake's script.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace tamberlow::process {
class ExecRunner;
}

namespace tamberlow::testing {

// One call's record, as the fake last wrote it.
struct FakeAgentCall {
  nlohmann::json record;

  std::vector<std::string> args() const;
  std::vector<std::string> env() const;
  // The contract violations the fake noticed (empty for a faithful caller).
  std::vector<std::string> problems() const;
  pid_t pid() const;
  bool finished() const;
  // A member of the record, or null.
  const nlohmann::json& operator[](const char* key) const;
};

class FakeAgent {
 public:
  // Links binDir/<tool> (binDir is created) to the fake's script.
  FakeAgent(std::string tool, std::string binDir);
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& tool() const { return tool_; }
  // The executable the runner is to start.
  const std::string& path() const { return path_; }

  // Replaces the scenario (JSON text; atomically, so a running call sees the old or the new).
  void setScenario(std::string_view json);

  // The record of every call so far, in the order the calls started.
  std::vector<FakeAgentCall> calls() const;
  // Forgets the recorded calls.
  void clearCalls() const;
  // Waits until `done` holds for the records (true) or the time is up (false).
  bool waitFor(const std::function<bool(const std::vector<FakeAgentCall>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Points the runner's tool at the fake (ExecRunner::SetPath).
  base::Status installInto(process::ExecRunner& runner) const;

 private:
  std::string tool_;
  std::string path_;
};

// The absolute path of the fake's script, fake_<tool>.py.
std::string fakeAgentScript(std::string_view tool);
// The folder of the fakes' copies of the real tools' output (testing/fake_agents/samples).
std::string fakeAgentSamples();

// Whether the process is gone (or a zombie nobody reaped yet).
bool processGone(pid_t pid);

}  // namespace tamberlow::testing
