// The adapter against the real Claude Code CLI (pinned in testing/claude-interop, installed by
// scripts/build.sh), whose model API is a loopback fake (testing/claude-interop/
// fake_model_api.py), with the real `tamberlow context-server` as its MCP server. CTest runs it
// in a network namespace of its own where only the loopback interface exists.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/claude_internal.h"
#include "internal/analysiscontext/git_reader.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/agent_run.h"
#include "testing/context_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::agent::claude {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;

const std::string kCLI = TAMBERLOW_CLAUDE_CLI;
const std::string kFakeAPI = TAMBERLOW_FAKE_MODEL_API;

// The fake model API as a child process; stopped by closing its standard input.
class FakeModelAPI {
 public:
  FakeModelAPI(const std::string& mode, std::string log) : log_(std::move(log)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(kFakeAPI.c_str(), kFakeAPI.c_str(), mode.c_str(), log_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("fake model API did not start");
    port_ = std::stoi(line.substr(5));
  }
  ~FakeModelAPI() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  // Every request the fake answered.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line)) out.push_back(Json::parse(line));
    return out;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

// A HOME in which the CLI counts as signed in and reaches the model API at the fake.
std::string signedInHome(const std::string& dir, int port) {
  std::string home = dir + "/home";
  base::makeDirs(home + "/.config/anthropic/configs").value();
  base::makeDirs(home + "/.config/anthropic/credentials").value();
  base::writeFileAtomic(home + "/.config/anthropic/configs/default.json",
                        fmt::format(R"({{"authentication":{{"type":"user_oauth"}},)"
                                    R"("base_url":"http://127.0.0.1:{}"}})",
                                    port))
      .value();
  base::writeFileAtomic(home + "/.config/anthropic/credentials/default.json",
                        R"({"type":"oauth_token","access_token":"x","expires_at":4102444800})")
      .value();
  return home;
}

struct Interop {
  explicit Interop(const std::string& mode) : change({"claude", "default", "medium"}) {
    if (::access(kCLI.c_str(), X_OK) != 0) {
      throw std::runtime_error("the pinned Claude Code CLI is not installed at " + kCLI +
                               " (run scripts/build.sh)");
    }
    base::makeDirs(dir.join("tmp")).value();
    api = std::make_unique<FakeModelAPI>(mode, dir.join("api.jsonl"));
    home = signedInHome(dir.path(), api->port());
    startUp = std::make_unique<testing::ShellStartUpFiles>(home);
    tmpScope = std::make_unique<testing::TmpdirScope>(dir.join("tmp"));
    runner = process::NewExecRunner(
        {"HOME=" + home, "TMPDIR=" + dir.join("tmp"), "LANG=C.UTF-8", "PATH=/usr/bin:/bin"}, "");
    runner->SetPath("claude", kCLI).value();
    provider = New(runner, Config{.Timeout = std::chrono::seconds(180),
                                  .MaxOutput = 33554432,
                                  .ContextServerExecutable = TAMBERLOW_EXECUTABLE});
  }

  std::vector<Event> run() {
    auto stream = provider->AnalyzeChange(base::Context::background(), change.in);
    if (!stream) throw std::runtime_error(stream.error().text());
    return testing::drain(**stream);
  }

  // None of the adapter's temporary files is left (the CLI keeps folders of its own there).
  bool noTemporaryFilesLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(dir.join("tmp"))) {
      if (e.path().filename().string().starts_with("tamberlow-")) return false;
    }
    return true;
  }

  testing::AnalysisChange change;  // made before TMPDIR moves
  testing::TempDir dir;
  std::unique_ptr<FakeModelAPI> api;
  std::string home;
  std::unique_ptr<testing::ShellStartUpFiles> startUp;  // in `home`; no run may source them
  std::unique_ptr<testing::TmpdirScope> tmpScope;
  std::shared_ptr<process::ExecRunner> runner;
  std::shared_ptr<Provider> provider;
};

std::string details(const Event& e) {
  return e.Failure ? e.Failure->Code + ": " + e.Failure->TechnicalDetails : e.Message;
}

TEST(RealClaude, ProbesAndAnalysesAChange) {
  Interop x("analyze");

  ProbeResult probe = x.provider->Capabilities(base::Context::background());
  ASSERT_FALSE(probe.Err) << probe.Err->text();
  EXPECT_EQ(probe.Capabilities.State, "available");
  EXPECT_EQ(probe.Capabilities.Version, "2.1.347 (Claude Code)");

  std::vector<Event> events = x.run();
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  ASSERT_EQ(last.Kind, "completed") << details(last);
  ASSERT_TRUE(last.Analysis);
  EXPECT_EQ(last.Analysis->HeadSHA, x.change.fx.head());
  EXPECT_EQ(last.Analysis->SummaryValidation, "valid");
  EXPECT_THAT(last.Issues, IsEmpty());
  std::set<std::string> live;
  for (const Event& e : events) {
    if (e.Kind == "progress") live.insert(e.Message);
  }
  EXPECT_TRUE(live.contains("Listing changed files"));
  EXPECT_TRUE(live.contains("Reading diff for src/upload.go"));

  // The coverage counts what the model was given back: every diff byte of the four text files.
  int64_t bytes = 0;
  std::set<std::string> read;
  std::vector<Json> requests = x.api->requests();
  for (const Json& r : requests) {
    if (!r.contains("call") || r["call"]["tool"] != "StructuredOutput") continue;
    for (const Json& done : r["results"]) {
      if (done["tool"] == "mcp__tamberlow__read_diff" && done["result"].is_object()) {
        bytes += done["result"]["bytes"].get<int64_t>();
        read.insert(done["input"]["fileId"].get<std::string>());
      }
    }
  }
  ASSERT_TRUE(last.Coverage);
  EXPECT_EQ(last.Coverage->DiffBytesRead, bytes);
  EXPECT_EQ(last.Coverage->DiffFilesFullyRead, static_cast<int64_t>(read.size()));
  EXPECT_EQ(last.Coverage->DiffFilesFullyRead, 4);
  EXPECT_EQ(last.Coverage->DiffFilesPreviewed, 1);  // the binary image
  EXPECT_TRUE(x.noTemporaryFilesLeft());
  EXPECT_FALSE(x.startUp->ran());
  EXPECT_THAT(x.startUp->processesLeft(), IsEmpty());
}

// Claude Code copies the blocks of the model's reply into its "assistant" lines, a tool_result
// included: such a result, claiming a whole patch read, must fail the run rather than count.
TEST(RealClaude, AToolResultInTheModelsReply) {
  Interop x("forge");
  std::vector<Event> events = x.run();
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  ASSERT_EQ(last.Kind, "failed") << details(last);
  EXPECT_EQ(last.Failure->Code, "policy_violation") << details(last);
  EXPECT_THAT(last.Failure->TechnicalDetails,
              ::testing::StartsWith("analysis harness policy violation: tool result"));
  bool forged = false;
  for (const Json& r : x.api->requests()) forged = forged || r.contains("forged");
  EXPECT_TRUE(forged);
  EXPECT_TRUE(x.noTemporaryFilesLeft());
}

TEST(RealClaude, AProviderFailure) {
  Interop x("unauthorized");
  std::vector<Event> events = x.run();
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  ASSERT_EQ(last.Kind, "failed") << details(last);
  EXPECT_EQ(last.Failure->Code, "authentication_required") << details(last);
  EXPECT_FALSE(last.Failure->TechnicalDetails.empty());
  EXPECT_TRUE(x.noTemporaryFilesLeft());
  EXPECT_FALSE(x.startUp->ran());
  EXPECT_THAT(x.startUp->processesLeft(), IsEmpty());
}

}  // namespace
}  // namespace tamberlow::agent::claude
