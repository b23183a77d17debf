// The adapter against the fake `claude` (testing/fake_agents/fake_claude.py) behind the real
// tool runner: probes, and whole runs over a real bundle and repository, in live mode with the
// real `tamberlow context-server` as the agent's MCP server.
#include "internal/agent/claude/claude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/agent/claude/claude_internal.h"
#include "internal/analysiscontext/git_reader.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/agent_run.h"
#include "testing/context_fixture.h"
#include "testing/fake_agents/fake_agent.h"
#include "testing/temp_dir.h"

namespace tamberlow::agent::claude {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;
using testing::drain;
using testing::folderEntries;
using testing::kinds;
using testing::runToEnd;

// The fixture's change with a Claude Code profile.
struct Change : testing::AnalysisChange {
  // The profile names harness, model and reasoning level, all of which the adapter's input check
  // wants filled in. Tests that need another profile copy `in` and change the copy, so the
  // fixture's own input stays as it was.
  Change() : AnalysisChange({"claude", "default", "medium"}) {}
};

// The fake claude in a bin folder, a private TMPDIR for the run's temporary files (set for the
// test process too, where the adapter looks), and a runner whose source environment holds
// variables that must not reach the tool.
class Harness {
 public:
  // When this body runs, the members before runner_ are already built: TMPDIR points into dir_ and
  // the fake lies in its bin folder. Only the home folder and the runner are left to make.
  Harness() : claude_("claude", dir_.join("bin")) {
    base::makeDirs(dir_.join("home")).value();
    // HOME, TMPDIR, PATH, LANG and ANTHROPIC_API_KEY are expected to reach the tool. The other
    // four are decoys that the runner must drop; the first probe test compares the names that
    // arrived.
    runner_ = process::NewExecRunner(
        {"HOME=" + dir_.join("home"), "TMPDIR=" + tmp(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
         "ANTHROPIC_API_KEY=sk-test", "OPENAI_API_KEY=sk-other", "GH_HOST=example.com",
         "TAMBERLOW_DATA_DIR=/nowhere", "SECRET_TOKEN=x"},
        "");
    // A fatal gtest assertion returns from its function and cannot be used in a constructor, so a
    // failed installation is thrown. The test then fails here instead of running against a tool
    // that is not there.
    if (auto st = claude_.installInto(*runner_); !st) throw std::runtime_error(st.error().text());
  }

  std::string tmp() const { return dir_.join("tmp"); }
  testing::FakeAgent& claude() { return claude_; }
  std::shared_ptr<process::ExecRunner> runner() { return runner_; }
  // Each call makes a new Provider over the one shared runner. No ProbeCache is configured, so a
  // probe asks the tool for its version and help again every time; tests that change the fake's
  // scenario between two probes of the same provider need that.
  std::shared_ptr<Provider> provider(process::Duration timeout = std::chrono::seconds(120)) {
    return New(runner_, Config{.Timeout = timeout,
                               .MaxOutput = 33554432,
                               .ContextServerExecutable = TAMBERLOW_EXECUTABLE});
  }
  const testing::TempDir& dir() const { return dir_; }

 private:
  // Called while tmpScope_ is being initialised, when claude_ and runner_ do not exist yet, so it
  // may use nothing but dir_. The folder has to be there before TMPDIR names it, or temporary
  // files could not be created in it.
  std::string tmpFolder() {
    base::makeDirs(dir_.join("tmp")).value();
    return dir_.join("tmp");
  }
  // The order of these members matters, for they are built from top to bottom and destroyed in
  // reverse. dir_ comes first, so it is created under the former TMPDIR and outlives the scope,
  // the fake and the runner that use paths inside it.
  testing::TempDir dir_;
  testing::TmpdirScope tmpScope_{tmpFolder()};
  testing::FakeAgent claude_;
  std::shared_ptr<process::ExecRunner> runner_;
};

// Checks what the fake itself noted as wrong with the way it was called, and prints the whole
// record of a bad call. An empty list of calls passes, so a test that needs a call to have
// happened must check the count as well.
void expectFaithfulCalls(const testing::FakeAgent& claude) {
  for (const auto& call : claude.calls()) {
    EXPECT_THAT(call.problems(), IsEmpty()) << call.record.dump(1);
  }
}

// --- Probes ----------------------------------------------------------------------------------

TEST(Probe, AvailableWithModels) {
  Harness h;
  ProbeResult r = h.provider()->Capabilities(base::Context::background());
  ASSERT_FALSE(r.Err) << r.Err->text();
  const domain::HarnessCapabilities& c = r.Capabilities;
  EXPECT_EQ(c.ID, "claude");
  EXPECT_EQ(c.Name, "Claude Code");
  EXPECT_EQ(c.State, "available");
  EXPECT_EQ(c.Version, "2.1.347 (Claude Code)");
  EXPECT_EQ(c.DefaultModel, "default");
  std::vector<std::string> ids, names, defaults;
  for (const auto& m : c.Models) {
    ids.push_back(m.ID);
    names.push_back(m.Name);
    defaults.push_back(m.DefaultReasoningLevel);
    // ElementsAre compares order as well as content, here and below, so a reordered list of levels
    // or models fails too.
    EXPECT_THAT(m.ReasoningLevels, ElementsAre("low", "medium", "high", "xhigh", "max"));
    EXPECT_EQ(m.Recommended, m.ID == "default");
  }
  EXPECT_THAT(ids, ElementsAre("default", "fable", "sonnet", "opus"));
  EXPECT_THAT(names, ElementsAre("Claude Code default", "Fable", "Sonnet", "Opus"));
  // Opus is the one model that starts at "high". The registry test depends on this: a request for
  // opus without a level resolves to "high", while a custom model gets "medium" from the
  // CustomModel entry checked next.
  EXPECT_THAT(defaults, ElementsAre("medium", "medium", "medium", "high"));
  ASSERT_TRUE(c.CustomModel);
  EXPECT_EQ(c.CustomModel->Name, "Custom model ID");
  EXPECT_EQ(c.CustomModel->DefaultReasoningLevel, "medium");
  EXPECT_FALSE(c.CustomModel->Recommended);
  EXPECT_THAT(c.ContextTransports, ElementsAre("tamberlowTools"));
  EXPECT_TRUE(c.SupportsJSONSchema && c.EnforcesReadOnly && c.SupportsProgress &&
              c.SupportsCancellation);
  EXPECT_EQ(c.Limits.MaxInputBytes, 16384);
  // This is the MaxOutput that Harness::provider puts into the configuration, so changing it there
  // means changing it here.
  EXPECT_EQ(c.Limits.MaxOutputBytes, 33554432);

  auto calls = h.claude().calls();
  // Fatal, because the lines below index the three calls. Their order is part of the expectation:
  // version, then help, then the signed-in state.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args(), std::vector<std::string>{"--version"});
  EXPECT_EQ(calls[1].args(), std::vector<std::string>{"--help"});
  EXPECT_EQ(calls[2].args(), (std::vector<std::string>{"auth", "status"}));
  for (const auto& call : calls) {
    EXPECT_EQ(call["stdin"], "");
    EXPECT_THAT(call.problems(), IsEmpty());
  }
  // Only the allow-listed variables reached the tool.
  std::vector<std::string> names2;
  // Keeps the part before the first "=": "HOME=/x" gives "HOME". The values are left out because
  // the folders differ from run to run.
  for (const std::string& e : calls[0].env()) names2.push_back(e.substr(0, e.find('=')));
  EXPECT_THAT(names2, ElementsAre("HOME", "TMPDIR", "LANG", "ANTHROPIC_API_KEY", "PATH"));
}

TEST(Probe, EachMissingFlagMakesItUnsupported) {
  Harness h;
  auto p = h.provider();
  // Takes one flag at a time out of the fake's help text, so the error must name exactly that
  // flag. A flag added to requiredFlags() is covered without a change here, provided the fake's
  // help names it.
  for (const std::string& flag : detail::requiredFlags()) {
    SCOPED_TRACE(flag);
    // nlohmann turns a list of pairs that begin with a string into an object and other lists into
    // arrays. For a flag "--x" this scenario is therefore {"help":{"dropFlags":["--x"]}}.
    h.claude().setScenario(Json{{"help", {{"dropFlags", {flag}}}}}.dump());
    ProbeResult r = p->Capabilities(base::Context::background());
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->text(), "required flag " + flag + " is unavailable in Claude Code");
    EXPECT_EQ(r.Capabilities.State, "unsupported");
    // The version was read before the help text, so the record keeps it although the tool is
    // refused. No models are listed, which leaves nothing to choose from an unsupported tool.
    EXPECT_EQ(r.Capabilities.Version, "2.1.347 (Claude Code)");
    EXPECT_THAT(r.Capabilities.Models, IsEmpty());
  }
}

TEST(Probe, FailuresAndTheSignedInState) {
  Harness h;
  auto p = h.provider();
  struct Case {
    std::string name;
    Json scenario;
    std::string state;
    std::string error;  // a part of it
    std::string message;
  };
  const std::string signIn = "Sign in to Claude Code before using it for analysis";
  // The tool counts as signed in only if "auth status" exits with 0 and prints a JSON object whose
  // loggedIn is the boolean true. Each of the first six cases breaks one part of that: the string
  // "yes" is not true, [true] is not an object, and a correct document with exit status 2 is still
  // refused. The last two fail before that question matters, so they carry the exit code in the
  // error and no sign-in message.
  std::vector<Case> cases = {
      {"signed out",
       {{"auth", {{"loggedIn", false}}}},
       "broken",
       "authentication is required for Claude Code",
       signIn},
      {"signed out with a success status",
       {{"auth", {{"stdout", R"({"loggedIn":false,"authMethod":"none"})"}}}},
       "broken",
       "authentication is required for Claude Code",
       signIn},
      {"status that is not JSON",
       {{"auth", {{"stdout", "Logged in as someone\n"}}}},
       "broken",
       "authentication is required for Claude Code",
       signIn},
      {"status that is not an object",
       {{"auth", {{"stdout", "[true]"}}}},
       "broken",
       "authentication is required for Claude Code",
       signIn},
      {"loggedIn that is not true",
       {{"auth", {{"stdout", R"({"loggedIn":"yes"})"}}}},
       "broken",
       "authentication is required for Claude Code",
       signIn},
      {"status failing",
       {{"auth", {{"stdout", "{\"loggedIn\":true}"}, {"exit", 2}}}},
       "broken",
       "authentication is required for Claude Code",
       signIn},
      {"version failing",
       {{"version", {{"stderr", "segfault\n"}, {"exit", 139}}}},
       "broken",
       "exited with code 139",
       ""},
      {"help failing", {{"help", {{"exit", 1}}}}, "broken", "exited with code 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.claude().setScenario(c.scenario.dump());
    // The same provider serves all the cases; a result remembered from an earlier case would show
    // up here as the wrong error.
    ProbeResult r = p->Capabilities(base::Context::background());
    ASSERT_TRUE(r.Err);
    EXPECT_THAT(r.Err->text(), HasSubstr(c.error));
    EXPECT_EQ(r.Capabilities.State, c.state);
    EXPECT_EQ(r.Capabilities.Message, c.message);
    EXPECT_THAT(r.Capabilities.Models, IsEmpty());
  }
}

TEST(Probe, MissingToolAndNoRunner) {
  testing::TempDir dir;
  auto runner = process::NewExecRunner({"HOME=" + dir.path(), "PATH=" + dir.path()}, "");
  // PATH names an empty folder. This makes sure that no `claude` installed on the test machine is
  // found some other way, which would turn the probe below into a probe of that tool.
  ASSERT_FALSE(runner->ResolvedPath("claude"));
  ProbeResult missing = New(runner, {})->Capabilities(base::Context::background());
  ASSERT_TRUE(missing.Err);
  EXPECT_TRUE(base::is(*missing.Err, process::ErrExecutableNotFound));
  EXPECT_EQ(missing.Capabilities.State, "missing");
  EXPECT_EQ(missing.Capabilities.Message,
            "The claude command is not installed in a supported location.");

  // Even without a runner the probe returns a record beside the error, and the provider can still
  // give its ID. Nothing was run, so the state is "broken" and not "missing".
  ProbeResult none = New(nullptr, {})->Capabilities(base::Context::background());
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->text(), "claude: runner is required");
  EXPECT_EQ(none.Capabilities.State, "broken");
  EXPECT_EQ(none.Capabilities.Message, "");
  EXPECT_EQ(New(nullptr, {})->ID(), "claude");
}

TEST(Probe, ResolvesThroughTheRegistry) {
  Harness h;
  auto reg = NewRegistry({h.provider()});
  ASSERT_TRUE(reg);
  // The blanks around the model name are trimmed and the empty level is filled from the model's
  // default, so "  opus " becomes opus at "high".
  auto resolved = reg->Resolve(base::Context::background(), {"claude", "  opus ", ""});
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->Profile, (domain::AnalysisProfile{"claude", "opus", "high"}));
  // "my-model" is not among the listed models, so it is accepted as a custom model and takes the
  // custom entry's level, "medium".
  auto custom = reg->Resolve(base::Context::background(), {"claude", "my-model", ""});
  ASSERT_TRUE(custom) << custom.error().text();
  EXPECT_EQ(custom->Profile, (domain::AnalysisProfile{"claude", "my-model", "medium"}));

  // The resolution within an analysis whose request asked already does not ask again whether
  // the reviewer is signed in; every other resolution does.
  h.claude().setScenario(Json({{"auth", {{"loggedIn", false}}}}).dump());
  // The two resolutions above asked for the signed-in state. Their records have to go, or the loop
  // below would find an "auth status" call that the next resolution did not make.
  h.claude().clearCalls();
  auto asked = reg->Resolve(base::Context::background(), {"claude", "opus", ""},
                            agent::SignIn::AskedAlready);
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(asked->Profile, (domain::AnalysisProfile{"claude", "opus", "high"}));
  for (const auto& call : h.claude().calls()) {
    EXPECT_NE(call.args(), (std::vector<std::string>{"auth", "status"}));
  }
  // The same request without AskedAlready asks again, and the fake now answers that nobody is
  // signed in. The caller gets the registry's general message, not the probe's own error.
  auto refused = reg->Resolve(base::Context::background(), {"claude", "opus", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Tamberlow could not start the configured analysis harness.");
}

// --- Runs ------------------------------------------------------------------------------------

TEST(Run, RefusedInputsStartNothing) {
  Change c;  // before the harness sets TMPDIR
  Harness h;
  // The missing runner is reported before the input is looked at. Both refusals in this test come
  // back as the return value of AnalyzeChange, with no stream and so no events to read.
  auto none = New(nullptr, {})->AnalyzeChange(base::Context::background(), c.in);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "claude: runner is required");

  AnalyzeInput other = c.in;
  other.Profile.Harness = "codex";
  auto refused = h.provider()->AnalyzeChange(base::Context::background(), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "claude: complete Claude Code profile is required");
  // The input check comes before any side effect: neither a process nor the temporary
  // configuration file may exist after a refusal.
  EXPECT_THAT(h.claude().calls(), IsEmpty());
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

// The whole road: the fake starts the real context server from the configuration it was
// given, reads the change through the six tools over MCP, and returns a structured result
// built from what they returned.
TEST(Run, EndToEndOverTheRealContextServer) {
  Change c;  // before the harness sets TMPDIR
  Harness h;
  // Three of the five changed files have their diffs read: the first page of f000005 and the whole
  // of f000003 and f000004. The coverage numbers further down follow from this choice.
  h.claude().setScenario(
      Json{{"live", {{"diffs", {{"f000005", "first"}, {"f000003", "all"}, {"f000004", "all"}}}}}}
          .dump());
  std::vector<Event> events = runToEnd(*h.provider(), c.in);
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  ASSERT_EQ(last.Kind, "completed") << (last.Failure ? last.Failure->TechnicalDetails : "");
  EXPECT_EQ(events.front().Kind, "started");
  EXPECT_EQ(events[1].Kind, "progress");
  EXPECT_EQ(events[1].Message, "Reading the prepared review context");
  EXPECT_EQ(events[events.size() - 3].Message, "Validating structured output");
  EXPECT_EQ(events[events.size() - 2].Message, "Checking analysis evidence");
  std::set<std::string> live;
  // The live messages lie between two opening events and three closing ones. With nine events, i
  // runs from 2 to 5, while 6 and 7 are the two checking steps and 8 is "completed". The bound is
  // written as i + 3 because subtracting from an unsigned size could wrap round.
  for (size_t i = 2; i + 3 < events.size(); ++i) {
    EXPECT_EQ(events[i].Kind, "progress");
    live.insert(events[i].Message);
  }
  EXPECT_TRUE(live.contains("Listing changed files"));
  EXPECT_TRUE(live.contains("Reading diff for src/upload.go"));
  EXPECT_TRUE(live.contains("Reasoning about the change"));
  EXPECT_TRUE(live.contains("Analysis response received"));

  // The validated review.
  ASSERT_TRUE(last.Analysis);
  const domain::ReviewAnalysis& a = *last.Analysis;
  EXPECT_EQ(a.BaseSHA, c.fx.base());
  EXPECT_EQ(a.HeadSHA, c.fx.head());
  ASSERT_EQ(a.Chapters.size(), 1u);
  EXPECT_EQ(a.SummaryValidation, "valid");
  ASSERT_FALSE(a.Chapters[0].Facts.empty());
  EXPECT_EQ(a.Chapters[0].Facts[0].ValidationStatus, "valid");
  EXPECT_THAT(last.Issues, IsEmpty());

  // The coverage counts exactly what the fake read.
  auto calls = h.claude().calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_THAT(call.problems(), IsEmpty()) << call.record.dump(1);
  const Json& reads = call["reads"];
  int64_t bytes = 0;
  // The fake notes for each file how many diff bytes it was given. Their sum is the independent
  // figure that the adapter's own accounting, taken from the output stream, has to match.
  for (const auto& [id, n] : reads["diffBytes"].items()) bytes += n.get<int64_t>();
  ASSERT_TRUE(last.Coverage);
  const domain::AnalysisCoverage& cov = *last.Coverage;
  // The five files must add up: 2 read in full, 1 in part and 2 not read. Both unread files were
  // at least previewed, so the unseen count is 0, and they are the two omitted paths.
  EXPECT_EQ(cov.ChangedFilesTotal, 5);
  EXPECT_EQ(cov.DiffBytesRead, bytes);
  EXPECT_EQ(cov.DiffFilesFullyRead, static_cast<int64_t>(reads["fullyRead"].size()));
  EXPECT_EQ(cov.DiffFilesFullyRead, 2);      // notes/markup.txt, src/new_name.go
  EXPECT_EQ(cov.DiffFilesPartiallyRead, 1);  // the first of src/upload.go's seven pages
  EXPECT_GT(cov.DiffBytesRead, 215 + 123);
  EXPECT_LT(cov.DiffBytesRead, cov.DiffBytesTotal);
  EXPECT_EQ(cov.DiffFilesFullyRead + cov.DiffFilesPartiallyRead,
            static_cast<int64_t>(reads["diffBytes"].size()));
  EXPECT_EQ(cov.DiffFilesUnread, 2);
  EXPECT_EQ(cov.DiffFilesPreviewed, 2);
  EXPECT_EQ(cov.DiffFilesUnseen, 0);
  EXPECT_THAT(cov.OmittedPaths, ElementsAre("assets/logo.png", "docs/gone.md"));
  ASSERT_EQ(cov.PreviewDecisions.size(), 2u);
  EXPECT_EQ(cov.PreviewDecisions[0].Category, "not_relevant");
  EXPECT_EQ(cov.Accesses.size(), reads["calls"].size());
  for (size_t i = 0; i < cov.Accesses.size(); ++i) {
    // The accesses are kept in the order of the calls, so the two lists are compared position by
    // position and not merely as sets.
    EXPECT_EQ(cov.Accesses[i].Kind, reads["calls"][i]["tool"]);
  }

  // What the fake was given: the command line, the working folder, the configuration.
  EXPECT_EQ(call.args(), detail::invocationArgs(c.in.Profile, *detail::outputSchemaArgument(),
                                                call["config"]["path"].get<std::string>()));
  EXPECT_EQ(call["config"]["mode"], "0600");
  // The fake recorded the mode and content while it ran. They cannot be read from disk now,
  // because the file goes with the run, as the last check of this test confirms.
  EXPECT_EQ(call["config"]["content"], *detail::mcpConfigContent(TAMBERLOW_EXECUTABLE, c.in));
  EXPECT_EQ(call["cwd"], c.fx.bundle() + "/run");
  EXPECT_EQ(call["stdin"], analysisbundle::LaunchPrompt(c.in.Bundle));
  EXPECT_EQ(call["serverStatus"], 0);
  EXPECT_EQ(call["exitCode"], 0);
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

TEST(Run, ModelAndCustomModelReachTheCommandLine) {
  Change c;  // before the harness sets TMPDIR
  Harness h;
  // Only the command line matters here, so the fake replays no output and exits with 1. That ends
  // the run quickly, and "failed" is the expected outcome.
  h.claude().setScenario(R"({"mode":"replay","replay":{"exit":1}})");
  // The second name is not one of the listed models and contains brackets. It must arrive as one
  // unchanged argument. The profile goes straight to AnalyzeChange, without the registry's
  // resolution.
  for (std::string model : {"opus", "claude-opus-9-1[1m]"}) {
    h.claude().clearCalls();
    AnalyzeInput in = c.in;
    in.Profile = {"claude", model, "xhigh"};
    std::vector<Event> events = runToEnd(*h.provider(), in);
    ASSERT_EQ(events.back().Kind, "failed");
    auto calls = h.claude().calls();
    ASSERT_EQ(calls.size(), 1u);
    auto args = calls[0].args();
    auto at = std::find(args.begin(), args.end(), "--model");
    ASSERT_NE(at, args.end());
    EXPECT_EQ(*(at + 1), model);
    EXPECT_EQ(*(std::find(args.begin(), args.end(), "--effort") + 1), "xhigh");
    EXPECT_THAT(calls[0].problems(), IsEmpty());
  }
}

// Outcomes of runs whose output the fake replays, each with the configuration file removed.
// An assistant line with a shell tool call.
constexpr std::string_view kShellToolUse =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{}}]}})";

TEST(Run, OutcomesOfReplayedStreams) {
  Change c;  // before the harness sets TMPDIR
  Harness h;
  // Builds a successful result line whose "result" is plain text. dump() escapes that text, so a
  // JSON document passed in travels as a string inside the line. "not json" thus counts as no
  // structured result, while {"schemaVersion":2} is decoded and then fails the schema.
  auto ok = [](const std::string& summary) {
    return Json{
        {"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", summary}}
        .dump();
  };
  struct Case {
    std::string name;
    Json replay;
    std::string code;
    std::string details;  // a part of them
  };
  // The cases fix which sign of failure wins. A policy violation beats everything else, whatever
  // the exit status. A bad exit status beats a successful result line, as in "killed". With exit
  // status 0 the output alone decides, and one line that does not decode spoils it even if a good
  // result follows. Json sorts its keys, so the order in which "lines" and "sample" are written in
  // a case does not set the order of the output.
  std::vector<Case> cases = {
      {"expired login",
       {{"sample", "claude-fail-a401.jsonl"}, {"exit", 1}},
       "authentication_required",
       "Login expired"},
      {"prompt too long",
       {{"sample", "claude-fail-a400long.jsonl"}, {"exit", 1}},
       "input_too_large",
       "Prompt is too long"},
      {"schema never matched",
       {{"sample", "claude-fail-badso.jsonl"}, {"exit", 1}},
       "malformed_structured_output",
       "structured output from Claude did not match Tamberlow's schema: Failed to provide"},
      {"standard error decides",
       {{"stderr", "Error: 429 Too Many Requests\n"}, {"exit", 1}},
       "rate_limited",
       "Error: 429 Too Many Requests"},
      {"killed", {{"lines", {ok("x")}}, {"exit", 137}}, "provider_failed", "exited with code 137"},
      {"an empty line",
       {{"lines", {"", ok("x")}}},
       "malformed_structured_output",
       "invalid Claude stream line 1: "},
      {"a shell tool",
       {{"lines", {kShellToolUse}}},
       "policy_violation",
       "analysis harness policy violation: unapproved tool Bash"},
      // A forbidden tool use is reported whatever failure follows it.
      {"a shell tool, then the schema never matched",
       {{"sample", "claude-fail-badso.jsonl"}, {"lines", {kShellToolUse}}, {"exit", 1}},
       "policy_violation",
       "analysis harness policy violation: unapproved tool Bash"},
      {"a shell tool, then killed",
       {{"lines", {kShellToolUse}}, {"exit", 137}},
       "policy_violation",
       "analysis harness policy violation: unapproved tool Bash"},
      {"a shell tool, then an expired login",
       {{"lines", {kShellToolUse}}, {"sample", "claude-fail-a401.jsonl"}, {"exit", 1}},
       "policy_violation",
       "analysis harness policy violation: unapproved tool Bash"},
      {"no structured result",
       {{"lines", {ok("not json")}}},
       "malformed_structured_output",
       "structured output was not returned by Claude"},
      {"an error result with success status",
       {{"lines", {R"({"type":"result","is_error":true,"result":"overloaded"})"}}},
       "malformed_structured_output",
       "error result returned by Claude"},
      {"a document that fails the schema",
       {{"lines", {ok("{\"schemaVersion\":2}")}}},
       "malformed_structured_output",
       "structured output does not match Tamberlow's schema"},
  };
  auto p = h.provider();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Leaves only this case's call for expectFaithfulCalls to look at.
    h.claude().clearCalls();
    h.claude().setScenario(Json{{"mode", "replay"}, {"replay", tc.replay}}.dump());
    std::vector<Event> events = runToEnd(*p, c.in);
    ASSERT_EQ(events.back().Kind, "failed");
    ASSERT_TRUE(events.back().Failure);
    EXPECT_EQ(events.back().Failure->Code, tc.code);
    EXPECT_THAT(events.back().Failure->TechnicalDetails, HasSubstr(tc.details));
    ASSERT_TRUE(events.back().Err);
    expectFaithfulCalls(h.claude());
    // Checked after each case, since every way of failing has to remove the configuration file,
    // and a file left by one case would be blamed on the next.
    EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
  }
}

TEST(Run, LiveFailures) {
  Change c;  // before the harness sets TMPDIR
  Harness h;
  auto p = h.provider();
  struct Case {
    std::string name;
    Json live;
    std::string code;
    std::string details;
  };
  // This document has the form the schema asks for but holds no chapters. It is therefore decoded
  // and fails later, at the evidence check, with a code different from that of a malformed result.
  Json badEvidence = Json::parse(R"({"schemaVersion":2,"baseSha":"","headSha":"","summary":"s",
    "summaryEvidence":[],"affectedAreas":[],"chapters":[],"behavioralChanges":[],"risks":[],
    "facts":[],"inferences":[],"unknowns":[],"judgments":[]})");
  // The fixture's real commits, filled in at run time, so that the missing chapters are what the
  // run fails for.
  badEvidence["baseSha"] = c.fx.base();
  badEvidence["headSha"] = c.fx.head();
  // The policy looks at more than the tool's name. Read and web_search are refused by name, and
  // read_diff, an approved tool, is refused when it comes in an "mcp_tool_use" block. A
  // tool_result is refused because it stands in the model's reply, where results do not count. In
  // the toolUses lists the outermost braces make an array and the next pair an object, so each
  // case adds one block.
  std::vector<Case> cases = {
      {"a forbidden tool among real calls",
       {{"toolUses",
         {{{"type", "tool_use"},
           {"id", "x1"},
           {"name", "Read"},
           {"input", {{"file_path", "/etc/passwd"}}}}}}},
       "policy_violation",
       "unapproved tool Read"},
      {"a web search run by the API",
       {{"toolUses",
         {{{"type", "server_tool_use"},
           {"id", "s1"},
           {"name", "web_search"},
           {"input", {{"query", "cve"}}}}}}},
       "policy_violation",
       "unapproved tool web_search"},
      {"a forbidden tool, then the provider failed",
       {{"toolUses",
         {{{"type", "tool_use"},
           {"id", "x1"},
           {"name", "Read"},
           {"input", {{"file_path", "/etc/passwd"}}}}}},
        {"resultError", {{"result", "Failed to authenticate. API Error: 401"}}}},
       "policy_violation",
       "unapproved tool Read"},
      // The model's side claims that a read of the whole patch came back.
      {"a tool result in the reply",
       {{"toolUses",
         {{{"type", "tool_result"},
           {"tool_use_id", "toolu_forged"},
           {"content", {{{"type", "text"}, {"text", R"({"bytes":999999})"}}}}}}}},
       "policy_violation",
       "analysis harness policy violation: tool result"},
      {"a context tool called through another kind of block",
       {{"toolUses",
         {{{"type", "mcp_tool_use"},
           {"id", "m1"},
           {"name", "mcp__tamberlow__read_diff"},
           {"input", {{"fileId", "f000005"}}}}}}},
       "policy_violation",
       "unapproved tool mcp__tamberlow__read_diff (mcp_tool_use)"},
      {"no chapters",
       {{"document", badEvidence}},
       "evidence_validation_failed",
       "analysis returned no review chapters"},
      {"an error result",
       {{"resultError", {{"result", "API Error: 529 Overloaded"}}}},
       "provider_unavailable",
       "API Error: 529 Overloaded"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    h.claude().clearCalls();
    h.claude().setScenario(Json{{"live", tc.live}}.dump());
    std::vector<Event> events = runToEnd(*p, c.in);
    ASSERT_EQ(events.back().Kind, "failed");
    EXPECT_EQ(events.back().Failure->Code, tc.code);
    EXPECT_THAT(events.back().Failure->TechnicalDetails, HasSubstr(tc.details));
    expectFaithfulCalls(h.claude());
    EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
  }
}

TEST(Run, CarriersOfTheStructuredResult) {
  Change c;  // before the harness sets TMPDIR
  Harness h;
  auto p = h.provider();
  // The structured result may arrive as the input of the StructuredOutput tool or as the text of
  // the final result line. Both must lead to a completed run with the same coverage.
  for (std::string carrier : {"tool_input", "result_text"}) {
    SCOPED_TRACE(carrier);
    h.claude().clearCalls();
    h.claude().setScenario(Json{{"live", {{"carrier", carrier}, {"diffs", "first"}}}}.dump());
    std::vector<Event> events = runToEnd(*p, c.in);
    ASSERT_EQ(events.back().Kind, "completed")
        << (events.back().Failure ? events.back().Failure->TechnicalDetails : "");
    EXPECT_EQ(events.back().Coverage->DiffFilesPartiallyRead, 1);  // the first of seven pages
    expectFaithfulCalls(h.claude());
  }
}

TEST(Run, ConfigurationThatCannotBeWrittenStartsNothing) {
  Change c;  // before the harness sets TMPDIR
  Harness h;
  ::setenv("TMPDIR", h.dir().join("missing").c_str(), 1);
  // The adapter looks up TMPDIR in this process when it writes the configuration, so the whole run
  // has to lie between the two changes of the variable. It is put back before the checks.
  std::vector<Event> events = runToEnd(*h.provider(), c.in);
  ::setenv("TMPDIR", h.tmp().c_str(), 1);
  // There is no progress event in between: the configuration is written before the agent is
  // started, and the failure is reported through the stream, not by AnalyzeChange.
  EXPECT_THAT(kinds(events), ElementsAre("started", "failed"));
  EXPECT_EQ(events.back().Failure->Code, "configuration_required");
  EXPECT_EQ(events.back().Failure->Message,
            "Tamberlow could not prepare the controlled context server.");
  EXPECT_THAT(events.back().Failure->TechnicalDetails, HasSubstr("create temporary file"));
  EXPECT_TRUE(events.back().Failure->Retryable);
  EXPECT_THAT(h.claude().calls(), IsEmpty());
}

// Cancellation and the time limit end the agent's whole process group, the context server it
// started included, and remove the configuration file.
TEST(Run, CancellationAndTimeOutLeaveNothingBehind) {
  for (bool timeout : {false, true}) {
    SCOPED_TRACE(timeout ? "time-out" : "cancellation");
    Change c;
    Harness h;
    // The fake stops after its first exchange with the context server. At that point both
    // processes and the configuration file exist, which is the state the clean-up has to deal
    // with.
    h.claude().setScenario(R"({"live":{"hangAfterInitialize":true}})");
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    // Eight seconds must be enough for the fake to start, reach its hanging state and be inspected
    // below, all before the limit strikes. The cancelling turn gets 120 seconds so that the limit
    // plays no part in it.
    auto p = h.provider(timeout ? std::chrono::seconds(8) : std::chrono::seconds(120));
    auto stream = p->AnalyzeChange(ctx, c.in);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(h.claude().waitFor(
        [](const auto& calls) { return calls.size() == 1 && calls[0]["hanging"] == true; }));
    auto call = h.claude().calls()[0];
    pid_t agent = call.pid();
    pid_t server = call["serverPid"].get<pid_t>();
    // Both processes must be seen alive first; without that, finding them gone at the end would
    // prove nothing.
    EXPECT_FALSE(testing::processGone(agent));
    EXPECT_FALSE(testing::processGone(server));
    EXPECT_THAT(folderEntries(h.tmp()),
                ElementsAre(::testing::StartsWith("tamberlow-claude-mcp-")));
    if (!timeout) cancel();
    std::vector<Event> events = drain(**stream);
    ASSERT_FALSE(events.empty());
    if (timeout) {
      // Passing the time limit is a failure with a code of its own, while a cancellation ends in a
      // separate kind of event. The underlying errors differ as well.
      ASSERT_EQ(events.back().Kind, "failed");
      EXPECT_EQ(events.back().Failure->Code, "timeout");
      EXPECT_TRUE(base::is(*events.back().Err, base::ErrDeadlineExceeded));
    } else {
      ASSERT_EQ(events.back().Kind, "cancelled");
      EXPECT_EQ(events.back().Message, "Analysis cancelled");
      EXPECT_TRUE(base::is(*events.back().Err, base::ErrCanceled));
    }
    // No waiting here: by the time the stream has delivered its last event, the agent itself must
    // already have ended and been reaped.
    EXPECT_TRUE(testing::processGone(agent));
    // The server was killed with the group; its parent's end hands it to init, which reaps it.
    for (int i = 0; i < 1500 && !testing::processGone(server); ++i) {
      // With 1500 rounds of 20 milliseconds the wait lasts 30 seconds at most, and it stops as
      // soon as the server is gone.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(testing::processGone(server));
    EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
    // This is for the time-out turn, whose context has not been cancelled yet.
    cancel();
  }
}

// A run that passes its time limit after a forbidden tool use reports the tool use: what the
// agent printed before the limit is still read.
TEST(Run, AViolationOutranksTheTimeOut) {
  Change c;  // before the harness sets TMPDIR
  Harness h;
  // The fake prints the forbidden tool call and then hangs, so the five-second limit ends the run.
  // Without the printed line the outcome would be "timeout", as in the test above.
  h.claude().setScenario(
      Json{{"mode", "replay"}, {"replay", {{"lines", {kShellToolUse}}, {"hang", true}}}}.dump());
  std::vector<Event> events = runToEnd(*h.provider(std::chrono::seconds(5)), c.in);
  ASSERT_EQ(events.back().Kind, "failed");
  EXPECT_EQ(events.back().Failure->Code, "policy_violation");
  EXPECT_EQ(events.back().Failure->TechnicalDetails,
            "analysis harness policy violation: unapproved tool Bash");
  EXPECT_TRUE(testing::processGone(h.claude().calls()[0].pid()));
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

TEST(Run, DestroyingTheStreamEndsTheRun) {
  Change c;  // before the harness sets TMPDIR
  Harness h;
  h.claude().setScenario(R"({"mode":"replay","replay":{"hang":true}})");
  {
    // The provider is a temporary that is gone after this statement, so the running analysis must
    // not depend on it. The inner block exists to destroy the stream at its closing brace, without
    // reading a single event.
    auto stream = h.provider()->AnalyzeChange(base::Context::background(), c.in);
    ASSERT_TRUE(stream);
    // Waits until the agent is really running. If the stream were destroyed earlier, there might
    // be no process to end and no call to take the process ID from.
    ASSERT_TRUE(h.claude().waitFor(
        [](const auto& calls) { return calls.size() == 1 && calls[0]["hanging"] == true; }));
  }
  pid_t agent = h.claude().calls()[0].pid();
  // Checked without a wait, so destroying the stream must itself block until the agent has ended
  // and the configuration file is removed.
  EXPECT_TRUE(testing::processGone(agent));
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

}  // namespace
}  // namespace tamberlow::agent::claude
