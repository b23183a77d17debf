// The adapter against the fake `codex` (testing/fake_agents/fake_codex.py) behind the real tool
// runner: probes, and whole runs over a real bundle and repository, in live mode with the real
// `tamberlow context-server` as the agent's MCP server.
#include "internal/agent/codex/codex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agent/codex/codex_internal.h"
#include "internal/agent/input.h"
#include "internal/analysis/schema.h"
#include "internal/analysisbundle/bundle.h"
#include "internal/base/files.h"
#include "testing/agent_run.h"
#include "testing/fake_agents/fake_agent.h"

namespace tamberlow::agent::codex {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;
using testing::folderEntries;
using testing::kinds;
using testing::messages;
using testing::runToEnd;

// The fixture's change with a Codex profile (the catalogue's default model unless named).
struct Change : testing::AnalysisChange {
  // The harness part must stay "codex": the input check refuses another one, or a blank model or
  // reasoning, as the Input test shows. Tests that need a different model or effort pass a whole
  // profile, such as {"codex", "gpt-5.5", "xhigh"}.
  explicit Change(domain::AnalysisProfile profile = {"codex", "gpt-6.3-astra", "low"})
      : AnalysisChange(std::move(profile)) {}
};

// The fake codex in a bin folder, a private TMPDIR for the run's temporary files (set for the
// test process too, where the adapter looks), and a runner whose source environment holds
// variables that must not reach the tool.
class Harness {
 public:
  // The initialisers depend on the order in which the members are declared: dir_ exists first, so
  // codex_ can be given a folder inside it, and tmpFolder() creates the temporary folder before
  // tmpScope_ points TMPDIR at it.
  Harness() : codex_("codex", dir_.join("bin")), tmpScope_(tmpFolder()) {
    base::makeDirs(dir_.join("home")).value();
    // Nine variables go in and five come out at the tool; the first probe test checks exactly
    // which. A name added here that the runner lets through changes that list too.
    runner_ = process::NewExecRunner(
        {"HOME=" + dir_.join("home"), "TMPDIR=" + tmp(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
         "OPENAI_API_KEY=sk-test", "ANTHROPIC_API_KEY=sk-other", "GH_HOST=example.com",
         "TAMBERLOW_DATA_DIR=/nowhere", "SECRET_TOKEN=x"},
        "");
    // A constructor cannot use the ASSERT macros, which return from the enclosing function, so a
    // failed installation throws and GoogleTest reports the exception as the test's failure.
    if (auto st = codex_.installInto(*runner_); !st) throw std::runtime_error(st.error().text());
  }

  std::string tmp() const { return dir_.join("tmp"); }
  testing::FakeAgent& codex() { return codex_; }
  std::shared_ptr<process::ExecRunner> runner() { return runner_; }
  // Gives a provider without a probe cache, so each of its probes asks the tool everything again.
  // The executable is named because an empty one would mean the running program, which here is the
  // test binary and not tamberlow.
  std::shared_ptr<Provider> provider(process::Duration timeout = std::chrono::seconds(120)) {
    return New(runner_, Config{.Timeout = timeout,
                               .MaxOutput = 33554432,
                               .ContextServerExecutable = TAMBERLOW_EXECUTABLE});
  }
  // Replaces the scenario given before instead of adding to it, so one test can change the tool's
  // behaviour between two probes; an empty object brings back the default behaviour.
  void scenario(const Json& j) { codex_.setScenario(j.dump()); }

 private:
  // Runs while the members are still being initialised, so it may touch dir_ and nothing declared
  // after it.
  std::string tmpFolder() {
    base::makeDirs(dir_.join("tmp")).value();
    return dir_.join("tmp");
  }
  // Declared first because the others live inside it: members are destroyed in reverse order, so
  // the TMPDIR scope and the fake end before this object does.
  testing::TempDir dir_;
  testing::FakeAgent codex_;
  testing::TmpdirScope tmpScope_;
  std::shared_ptr<process::ExecRunner> runner_;
};

// The fake notes in each call's record what it found wrong with the command it was given. Checking
// those notes catches a bad command line directly, and the whole record is printed when there are
// any.
void expectFaithfulCalls(const testing::FakeAgent& codex) {
  for (const auto& call : codex.calls()) {
    EXPECT_THAT(call.problems(), IsEmpty()) << call.record.dump(1);
  }
}

// Keeps the order of the calls, so a comparison with this list proves which commands ran, how
// often and in what sequence.
std::vector<std::vector<std::string>> argLists(const testing::FakeAgent& codex) {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : codex.calls()) out.push_back(call.args());
  return out;
}

// --- Probes ----------------------------------------------------------------------------------

TEST(Probe, AvailableWithTheBundledCatalogue) {
  Harness h;
  // There is no probe cache here, so all four commands run, and the record is filled from their
  // output together with the adapter's fixed facts.
  ProbeResult r = h.provider()->Capabilities(base::Context::background());
  ASSERT_FALSE(r.Err) << r.Err->text();
  const domain::HarnessCapabilities& c = r.Capabilities;
  EXPECT_EQ(c.ID, "codex");
  EXPECT_EQ(c.Name, "Codex");
  EXPECT_EQ(c.State, "available");
  EXPECT_EQ(c.Version, "codex-cli 0.177.3");
  EXPECT_EQ(c.Message, "");
  // The default is the first selectable model, so it must agree with Models[0] below, which is
  // also the one marked as recommended.
  EXPECT_EQ(c.DefaultModel, "gpt-6.3-astra");
  ASSERT_EQ(c.Models.size(), 12u);
  EXPECT_EQ(c.Models[0].ID, "gpt-6.3-astra");
  EXPECT_TRUE(c.Models[0].Recommended);
  EXPECT_EQ(c.Models[11].ID, "gpt-5.5");
  EXPECT_FALSE(c.CustomModel);
  EXPECT_THAT(c.ContextTransports, ElementsAre("tamberlowTools"));
  EXPECT_TRUE(c.SupportsJSONSchema && c.EnforcesReadOnly && c.SupportsProgress &&
              c.SupportsCancellation);
  // The output limit is the MaxOutput the harness configured, carried into the record; the input
  // limit is not configured by this test.
  EXPECT_EQ(c.Limits.MaxInputBytes, 16384);
  EXPECT_EQ(c.Limits.MaxOutputBytes, 33554432);

  // The comparison is exact, so an additional command or another order fails it. The sign-in is
  // asked before the catalogue is loaded.
  EXPECT_EQ(argLists(h.codex()),
            (std::vector<std::vector<std::string>>{{"--version"},
                                                   {"exec", "--help"},
                                                   {"login", "status"},
                                                   {"debug", "models", "--bundled"}}));
  for (const auto& call : h.codex().calls()) {
    // A probe has nothing to say to the tool, so its standard input must be empty, unlike an
    // analysis, which sends the launch prompt there.
    EXPECT_EQ(call["stdin"], "");
    EXPECT_THAT(call.problems(), IsEmpty());
    // Only the allow-listed variables reached the tool.
    std::vector<std::string> names;
    for (const std::string& e : call.env()) names.push_back(e.substr(0, e.find('=')));
    // ElementsAre checks order as well as content: PATH comes last although the source environment
    // lists it third. The other provider's key, GH_HOST, TAMBERLOW_DATA_DIR and SECRET_TOKEN must
    // be absent.
    EXPECT_THAT(names, ElementsAre("HOME", "TMPDIR", "LANG", "OPENAI_API_KEY", "PATH"));
  }
}

TEST(Probe, Failures) {
  // The error is matched as a part of the error's text, since it may be wrapped in more context,
  // while state and message must match exactly.
  struct Case {
    std::string name;
    Json scenario;
    std::string state;
    std::string error;
    std::string message;
  };
  // The state tells two kinds of failure apart: a tool that does not run properly or is not signed
  // in is "broken", and one that runs but lacks a usable catalogue or a needed flag is
  // "unsupported". A failing "login status" counts as signed out whatever its reason, so exit code
  // 4 with "keyring locked" gives the same sign-in message. In the last entry both models fall
  // away, one hidden and one null, so the catalogue decodes but offers nothing.
  std::vector<Case> cases = {
      {"version fails",
       {{"version", {{"exit", 3}, {"stderr", "boom"}}}},
       "broken",
       "exit status 3",
       ""},
      {"help fails", {{"help", {{"exit", 2}}}}, "broken", "exit status 2", ""},
      {"signed out",
       {{"login", {{"signedIn", false}}}},
       "broken",
       "authentication is required for Codex",
       "Sign in to Codex before using it for analysis"},
      {"login status fails otherwise",
       {{"login", {{"exit", 4}, {"stderr", "keyring locked"}}}},
       "broken",
       "authentication is required for Codex",
       "Sign in to Codex before using it for analysis"},
      {"catalogue fails",
       {{"models", {{"exit", 3}, {"stderr", "no catalogue"}}}},
       "unsupported",
       "load Codex model catalog: codex exited with code 3: exit status 3",
       ""},
      {"catalogue not JSON",
       {{"models", {{"stdout", "models: none"}}}},
       "unsupported",
       "invalid model catalog returned by Codex",
       ""},
      {"catalogue empty",
       {{"models", {{"stdout", R"({"models":[]})"}}}},
       "unsupported",
       "invalid model catalog returned by Codex",
       ""},
      {"only hidden models",
       {{"models", {{"stdout", R"({"models":[{"slug":"a","visibility":"hide"},null]})"}}}},
       "unsupported",
       "no selectable models were returned by Codex",
       ""},
  };
  // Builds one case for each flag in the adapter's own list, with just that flag taken out of the
  // help text. A flag added to the list is covered without a change here, and the error must name
  // the flag that is gone.
  for (const std::string& flag : detail::requiredFlags()) {
    cases.push_back({"without " + flag,
                     {{"help", {{"dropFlags", Json::array({flag})}}}},
                     "unsupported",
                     "required flag " + flag + " is unavailable in Codex",
                     ""});
  }
  // A new harness for each case keeps the scenario and recorded calls of one from reaching the
  // next.
  for (const Case& c : cases) {
    Harness h;
    h.scenario(c.scenario);
    ProbeResult r = h.provider()->Capabilities(base::Context::background());
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_THAT(r.Err->text(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(r.Capabilities.State, c.state) << c.name;
    EXPECT_EQ(r.Capabilities.Message, c.message) << c.name;
    // A failed probe must not offer models, even where the failure came after some of the tool's
    // answers were already read.
    EXPECT_THAT(r.Capabilities.Models, IsEmpty()) << c.name;
  }
}

TEST(Probe, DefaultModelIsTheFirstSelectable) {
  Harness h;
  // Four entries give two models: "secret" is hidden and the null entry has no slug. "first" has
  // no visible name of its own, so it is shown by its slug, and its empty effort is dropped, which
  // leaves low and high. "second" states no visibility and is still selectable.
  h.scenario({{"models",
               {{"stdout",
                 R"({"models":[{"slug":"secret","display_name":"S","visibility":"hide"},
                               null,
                               {"slug":"first","visibility":"list",
                                "supported_reasoning_levels":[{"effort":"low"},{"effort":""},
                                                              {"effort":"high"}]},
                               {"slug":"second","display_name":"Second"}]})"}}}});
  ProbeResult r = h.provider()->Capabilities(base::Context::background());
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(r.Capabilities.DefaultModel, "first");
  ASSERT_EQ(r.Capabilities.Models.size(), 2u);
  EXPECT_EQ(r.Capabilities.Models[0].Name, "first");
  EXPECT_THAT(r.Capabilities.Models[0].ReasoningLevels, ElementsAre("low", "high"));
  EXPECT_TRUE(r.Capabilities.Models[0].Recommended);
  EXPECT_FALSE(r.Capabilities.Models[1].Recommended);
}

// With a probe cache the installed program's version, help and catalogue are asked once; the
// sign-in is asked every time, and a catalogue that failed is asked again.
TEST(Probe, TheProgramsFactsAreKeptAndItsSignInIsNot) {
  // One cache and one provider serve the whole test while the scenario changes underneath, so the
  // command list at the end shows what was remembered and what was asked again.
  Harness h;
  auto cache = std::make_shared<ProbeCache>();
  auto provider = New(h.runner(), Config{.MaxOutput = 33554432, .Probes = cache});
  // The version and help succeed here and enter the cache; the catalogue fails and must not, or
  // the probes below would repeat this failure.
  h.scenario({{"models", {{"exit", 3}}}});
  ProbeResult failed = provider->Capabilities(base::Context::background());
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Capabilities.State, "unsupported");

  h.scenario(Json::object());
  // The first round has to load the catalogue again after the failure; the second finds it in the
  // cache and asks for the sign-in alone.
  for (int i = 0; i < 2; ++i) {
    ProbeResult r = provider->Capabilities(base::Context::background());
    ASSERT_FALSE(r.Err) << r.Err->text();
    EXPECT_EQ(r.Capabilities.Version, "codex-cli 0.177.3");
    EXPECT_EQ(r.Capabilities.Models.size(), 12u);
  }
  // Everything else is cached by now, so this failure can come only from a fresh "login status".
  h.scenario({{"login", {{"signedIn", false}}}});
  ProbeResult signedOut = provider->Capabilities(base::Context::background());
  ASSERT_TRUE(signedOut.Err);
  EXPECT_EQ(signedOut.Capabilities.Message, "Sign in to Codex before using it for analysis");
  // Without the sign-in, for an analysis whose request asked it: nothing runs now.
  ProbeResult installed = provider->InstalledCapabilities(base::Context::background());
  // This succeeds although the scenario still says signed out, because InstalledCapabilities
  // leaves the sign-in out and takes the rest from the cache.
  ASSERT_FALSE(installed.Err) << installed.Err->text();
  EXPECT_EQ(installed.Capabilities.State, "available");
  EXPECT_EQ(installed.Capabilities.Models.size(), 12u);

  // Traced by probe: the failed one runs all four commands, the first good one runs login and
  // models, the second good one login, the signed-out one login, and the installed one nothing.
  // That is 4 + 2 + 1 + 1 + 0 = 8 calls.
  EXPECT_EQ(argLists(h.codex()), (std::vector<std::vector<std::string>>{
                                     {"--version"},
                                     {"exec", "--help"},
                                     {"login", "status"},
                                     {"debug", "models", "--bundled"},
                                     {"login", "status"},
                                     {"debug", "models", "--bundled"},
                                     {"login", "status"},
                                     {"login", "status"}}));
  expectFaithfulCalls(h.codex());
}

TEST(Probe, MissingToolAndNoRunner) {
  testing::TempDir dir;
  // PATH names a folder that is not created, so the lookup of the command finds nothing there. The
  // sentinel is matched with base::is, which keeps the check independent of the wording around it.
  auto runner = process::NewExecRunner({"HOME=" + dir.path(), "PATH=" + dir.join("none")}, "");
  ProbeResult missing = New(runner, {})->Capabilities(base::Context::background());
  ASSERT_TRUE(missing.Err);
  EXPECT_TRUE(base::is(*missing.Err, process::ErrExecutableNotFound)) << missing.Err->text();
  EXPECT_EQ(missing.Capabilities.State, "missing");
  EXPECT_EQ(missing.Capabilities.Message,
            "The codex command is not installed in a supported location.");

  // Without a runner the tool's presence is unknown, so the state is "broken" and not "missing",
  // and no message is given for the user.
  ProbeResult none = New(nullptr, {})->Capabilities(base::Context::background());
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->text(), "codex: runner is required");
  EXPECT_EQ(none.Capabilities.State, "broken");
  EXPECT_EQ(none.Capabilities.Message, "");
  // The empty input would fail the input check as well; getting the runner's error proves that the
  // runner is checked first.
  auto run = New(nullptr, {})->AnalyzeChange(base::Context::background(), AnalyzeInput{});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "codex: runner is required");
}

// --- The input check -------------------------------------------------------------------------

TEST(Input, RefusedBeforeAnythingStarts) {
  Change change;
  Harness h;
  struct Case {
    // Changes one thing in a copy of a valid input, so the refusal can only be due to that change.
    std::function<void(AnalyzeInput&)> spoil;
    std::string error;
  };
  // Blank counts as absent: a model of two spaces is refused like an empty reasoning. The snapshot
  // must agree with the bundle, both in its revisions and in having a file list at all.
  const std::vector<Case> cases = {
      {[](AnalyzeInput& in) { in.Profile.Harness = "claude"; },
       "codex: complete Codex profile is required"},
      {[](AnalyzeInput& in) { in.Profile.Model = "  "; },
       "codex: complete Codex profile is required"},
      {[](AnalyzeInput& in) { in.Profile.Reasoning = ""; },
       "codex: complete Codex profile is required"},
      {[](AnalyzeInput& in) { in.ContextTransport = "artifactFiles"; },
       "codex: Tamberlow controlled context tools are required"},
      {[](AnalyzeInput& in) { in.Bundle.Digest = std::string(64, '0'); },
       "codex: open analysis bundle: "},
      {[](AnalyzeInput& in) { in.Snapshot.HeadSHA = in.Snapshot.BaseSHA; },
       "codex: validation snapshot does not match the analysis bundle"},
      {[](AnalyzeInput& in) { in.Snapshot.Files = nullptr; },
       "codex: validation snapshot does not match the analysis bundle"},
  };
  for (const Case& c : cases) {
    AnalyzeInput in = change.in;
    c.spoil(in);
    // These refusals come back as the call's own error and no stream is made, unlike failures met
    // during the run, which arrive as a "failed" event.
    auto stream = h.provider()->AnalyzeChange(base::Context::background(), in);
    ASSERT_FALSE(stream) << c.error;
    EXPECT_THAT(stream.error().text(), ::testing::StartsWith(c.error));
  }
  // A relative path is refused because the agent starts the context server from its own working
  // folder, where "bin/tamberlow" would name something else.
  auto relative = New(h.runner(), Config{.ContextServerExecutable = "bin/tamberlow"})
                      ->AnalyzeChange(base::Context::background(), change.in);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "codex: context server executable is unavailable");
  // One harness served every case above, so these two checks show for all of them that no command
  // ran and no temporary file was left.
  EXPECT_THAT(h.codex().calls(), IsEmpty());
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

// --- The fake's own checks ------------------------------------------------------------------

// What the fake refuses, so that a passing run means something: values quoted the way Go's %q
// quotes (which TOML does not read) and a catalogue copy that writes integers as floats.
TEST(FakeCodex, RefusesWhatTheRealToolWouldRefuse) {
  Change change;
  Harness h;
  std::string bundled;
  {
    auto text =
        base::readFile(testing::fakeAgentSamples() + "/codex-debug-models-bundled.json", 1 << 24);
    ASSERT_TRUE(text) << text.error().text();
    bundled = *text;
  }
  // Starts from the adapter's own copy, which the real runs use, so that the number format changed
  // below is the only thing wrong with it.
  auto copy = detail::toollessModelCatalog(bundled);
  ASSERT_TRUE(copy);
  std::string floats = *copy;
  // The copy is compact JSON, so the number follows its colon directly. The eight characters of
  // ":272000," become ":272000.0,", which no longer matches the search, so resuming one character
  // later cannot find the same place again.
  for (size_t at = floats.find(":272000,"); at != std::string::npos;
       at = floats.find(":272000,", at + 1)) {
    floats.replace(at, 8, ":272000.0,");
  }
  // The holders must live until the command has run, since the paths in the arguments point at
  // their files.
  auto schema = PrivateTempFile::Create(detail::kSchemaPattern, analysis::Schema());
  auto catalogue = PrivateTempFile::Create(detail::kCatalogPattern, floats);
  ASSERT_TRUE(schema && catalogue);
  // The arguments are built by the same function the adapter uses, so everything but the two
  // deliberate changes is as in a normal run.
  auto args = detail::invocationArgs(detail::Invocation{
      .SchemaPath = schema->Path(),
      .CatalogPath = catalogue->Path(),
      .Model = "gpt-6.3-astra",
      .Reasoning = "low",
      .ContextServer = TAMBERLOW_EXECUTABLE,
      .ContextServerArgs = ContextServerArgs(change.in),
      .RunFolder = change.fx.bundle() + "/run",
  });
  ASSERT_TRUE(args) << args.error().text();
  for (std::string& a : *args) {
    if (a.starts_with("model_reasoning_effort=")) {
      a = "model_reasoning_effort=" + base::quote("lo\x01w");
    }
  }
  // Runs the tool directly through the runner, because the adapter itself offers no way to pass a
  // spoiled command line. Folder and standard input are those of a normal run, so they add no
  // problems of their own.
  process::Command cmd;
  cmd.Tool = "codex";
  cmd.Args = *args;
  cmd.Dir = change.fx.bundle() + "/run";
  cmd.Stdin = analysisbundle::LaunchPrompt(change.in.Bundle);
  cmd.Timeout = std::chrono::seconds(60);
  process::Outcome out = h.runner()->Run(base::Context::background(), cmd);
  ASSERT_FALSE(out.ok());
  // The exit code identifies the fake's refusal; together with the recorded problems it rules out
  // a failure for some other reason, such as the script not starting.
  EXPECT_EQ(out.result.ExitCode, 86);
  auto calls = h.codex().calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> problems = calls[0].problems();
  // Both changes must be reported from the one call, so a first problem does not hide the second.
  EXPECT_THAT(problems, Contains(HasSubstr("-c model_reasoning_effort: ")));
  EXPECT_THAT(problems, Contains(HasSubstr("is not a TOML value")));
  EXPECT_THAT(problems, Contains(HasSubstr("writes integers as 272000.0")));
  EXPECT_FALSE(calls[0]["serverPid"].is_number()) << "nothing starts after a refusal";
}

// --- Whole runs ------------------------------------------------------------------------------

TEST(Run, EndToEndAgainstTheRealContextServer) {
  Change change;
  Harness h;
  // No probe comes first: the analysis is started directly, which is why only two calls are
  // expected further down.
  std::vector<Event> events = runToEnd(*h.provider(), change.in);
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  ASSERT_EQ(last.Kind, "completed") << (last.Failure ? last.Failure->TechnicalDetails : "");
  expectFaithfulCalls(h.codex());

  // The protocol: started, the fixed progress, live progress, validating, the one warning of the
  // WebSocket fallback, evidence, completed.
  EXPECT_EQ(events.front().Kind, "started");
  EXPECT_EQ(events[1].Kind, "progress");
  EXPECT_EQ(events[1].Message, "Reading the prepared review context");
  EXPECT_THAT(messages(events, "validating"),
              ElementsAre("Validating structured output", "Checking analysis evidence"));
  EXPECT_THAT(messages(events, "warning"),
              ElementsAre("The harness reported a recoverable analysis warning."));
  std::vector<std::string> progress = messages(events, "progress");
  // Each text must appear somewhere; their order and any further progress messages are left open.
  for (const char* text :
       {"Planning the review", "Reasoning about the change", "Listing changed files",
        "Reading pull request metadata", "Reading pull request discussion",
        "Reading diff for src/upload.go", "Searching the head repository snapshot",
        "Recording preview-only decisions", "Composing the structured review",
        "Analysis response received"}) {
    EXPECT_THAT(progress, Contains(text));
  }
  // The sequence of kinds is compared by position: the warning must come after the first
  // "validating", because warnings are taken from the whole output once codex has exited. That
  // both kinds occur was settled by the checks above.
  std::vector<std::string> order = kinds(events);
  auto firstValidating = std::find(order.begin(), order.end(), "validating") - order.begin();
  auto warning = std::find(order.begin(), order.end(), "warning") - order.begin();
  EXPECT_LT(firstValidating, warning);
  for (size_t i = static_cast<size_t>(firstValidating); i < order.size(); ++i) {
    EXPECT_NE(order[i], "progress") << "progress only while codex runs";
  }

  ASSERT_TRUE(last.Analysis);
  EXPECT_EQ(last.Analysis->BaseSHA, change.fx.base());
  EXPECT_EQ(last.Analysis->HeadSHA, change.fx.head());
  ASSERT_FALSE(last.Analysis->Chapters.empty());

  // The coverage counts what the fake actually read through the server.
  auto calls = h.codex().calls();
  ASSERT_EQ(calls.size(), 2u);  // the catalogue copy's read, then the run
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"debug", "models", "--bundled"}));
  const auto& run = calls[1];
  const Json& reads = run["reads"];
  // Adds up the bytes per file that the fake itself counted as a client of the server. The adapter
  // derives its figure separately, from the tool calls in the output, so agreement shows that the
  // accounting is right.
  int64_t diffBytes = 0;
  for (const auto& [id, bytes] : reads["diffBytes"].items()) diffBytes += bytes.get<int64_t>();
  ASSERT_TRUE(last.Coverage);
  const domain::AnalysisCoverage& cov = *last.Coverage;
  EXPECT_EQ(cov.ChangedFilesTotal, 5);
  EXPECT_EQ(cov.DiffBytesRead, diffBytes);
  // The five changed files split into 4 fully read and 1 left at its preview, with 0 unseen; the
  // one preview decision is for the image.
  EXPECT_EQ(cov.DiffFilesFullyRead, static_cast<int64_t>(reads["fullyRead"].size()));
  EXPECT_EQ(cov.DiffFilesFullyRead, 4);  // every text change; the image is left at preview
  EXPECT_EQ(cov.DiffFilesPreviewed, 1);
  EXPECT_EQ(cov.DiffFilesUnseen, 0);
  ASSERT_EQ(cov.PreviewDecisions.size(), 1u);
  EXPECT_EQ(cov.PreviewDecisions[0].Path, "assets/logo.png");
  // Every call the fake made must appear as one access, whichever of the context tools it used.
  EXPECT_EQ(cov.Accesses.size(), reads["calls"].size());

  // The run's command line, configuration and working folder, as the fake saw them.
  EXPECT_EQ(run["model"], "gpt-6.3-astra");
  EXPECT_EQ(run["effort"], "low");
  // The copy is readable and writable by its owner alone.
  EXPECT_EQ(run["catalogue"]["mode"], "0600");
  EXPECT_EQ(run["cwd"], change.fx.bundle() + "/run");
  const Json& overrides = run["overrides"];
  // The fake keeps an override as the text it was given, so the quotes of the TOML string belong
  // to the expected value.
  EXPECT_EQ(overrides["mcp_servers.tamberlow.command"],
            Json(std::string("\"") + TAMBERLOW_EXECUTABLE + "\""));
  // The prompt arrives on standard input and carries the bundle's digest, which ties the run to
  // this bundle.
  EXPECT_THAT(run["stdin"].get<std::string>(), HasSubstr(change.fx.digest()));

  // Both temporary files are gone, and so is the context server.
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
  EXPECT_TRUE(testing::processGone(run["serverPid"].get<pid_t>()));
}

TEST(Run, PartialReadsAndPreviewDecisions) {
  Change change({"codex", "gpt-5.5", "xhigh"});
  Harness h;
  // Only f000005 is read, and only its first page, so 1 file is partially read, 0 are fully read
  // and the other 4 of the 5 stay at their previews, each with a decision. The fallback is
  // switched off, and with it the one warning of the end-to-end run.
  h.scenario({{"live", {{"diffs", {{"f000005", "first"}}}, {"fallback", false}}}});
  std::vector<Event> events = runToEnd(*h.provider(), change.in);
  const Event& last = events.back();
  ASSERT_EQ(last.Kind, "completed") << (last.Failure ? last.Failure->TechnicalDetails : "");
  expectFaithfulCalls(h.codex());
  EXPECT_THAT(messages(events, "warning"), IsEmpty());
  const domain::AnalysisCoverage& cov = *last.Coverage;
  EXPECT_EQ(cov.DiffFilesPartiallyRead, 1);
  EXPECT_EQ(cov.DiffFilesFullyRead, 0);
  EXPECT_EQ(cov.DiffFilesPreviewed, 4);
  EXPECT_EQ(cov.DiffBytesRead, 1024);  // the fixture's page size
  EXPECT_EQ(cov.PreviewDecisions.size(), 4u);
  // The last call is the run itself, after the catalogue read, and it must carry the effort of the
  // profile and not the default "low".
  EXPECT_EQ(h.codex().calls().back()["effort"], "xhigh");
}

TEST(Run, Failures) {
  struct Case {
    std::string name;
    Json scenario;
    std::string code;
    std::string details;  // a prefix of the technical details
  };
  // Log noise about a connection problem. One case prints it beside a "turn.failed" message to
  // show that the message decides the classification and the shown text.
  const std::string stderrLogs =
      "2026-12-15T18:22:03.433298Z ERROR codex_api::endpoint::responses_websocket: failed to "
      "connect to Responses WebSocket stage=Unknown\n";
  // The groups follow the order of precedence. A forbidden item comes first: an item merely
  // started is enough, and a later provider failure does not replace it. Next come provider
  // failures, classified by their text, then output that ended well but holds no valid analysis,
  // then a catalogue that cannot be copied. The null model in the last case is passed over by the
  // probe, but the copy needs every entry to be an object and refuses the whole catalogue.
  const std::vector<Case> cases = {
      {"a command, even only started",
       {{"live",
         {{"items", Json::array({{{"type", "command_execution"},
                                  {"command", "cat /etc/passwd"},
                                  {"aggregated_output", ""},
                                  {"status", "in_progress"}}})}}}},
       "policy_violation",
       "analysis harness policy violation: attempted command_execution"},
      {"a sub-agent",
       {{"live", {{"items", Json::array({{{"type", "collab_tool_call"}}})}}}},
       "policy_violation",
       "analysis harness policy violation: attempted collab_tool_call"},
      {"another MCP server",
       {{"live",
         {{"items", Json::array({{{"type", "mcp_tool_call"},
                                  {"server", "files"},
                                  {"tool", "read_file"},
                                  {"arguments", Json::object()},
                                  {"status", "completed"}}})}}}},
       "policy_violation",
       "analysis harness policy violation: unapproved MCP call files/read_file"},
      // A forbidden item is reported whatever failure follows it.
      {"a command, then the provider refused the key",
       {{"live",
         {{"items", Json::array({{{"type", "command_execution"},
                                  {"command", "cat /etc/passwd"},
                                  {"status", "in_progress"}}})},
          {"turnFailed", "unexpected status 401 Unauthorized: Incorrect API key provided"}}}},
       "policy_violation",
       "analysis harness policy violation: attempted command_execution"},
      {"a file change, then the context window was full",
       {{"mode", "replay"},
        {"replay",
         {{"lines", {R"({"type":"item.started","item":{"id":"f","type":"file_change"}})"}},
          {"raw",
           base::readFile(testing::fakeAgentSamples() + "/codex-fail-o400long.jsonl").value()},
          {"exit", 1}}}},
       "policy_violation",
       "analysis harness policy violation: attempted file_change"},
      {"the provider refused the key (standard output decides over the logs)",
       {{"live",
         {{"stderr", stderrLogs},
          {"turnFailed",
           "unexpected status 401 Unauthorized: Incorrect API key provided: "
           "sk-fake., url: https://api.openai.com/v1/responses"}}}},
       "authentication_required",
       "unexpected status 401 Unauthorized: Incorrect API key provided"},
      {"the context window is full",
       {{"mode", "replay"},
        {"replay",
         {{"sample", "codex-fail-o400long.jsonl"},
          {"stderrSample", "codex-stderr.txt"},
          {"exit", 1}}}},
       "input_too_large",
       "Codex ran out of room in the model's context window."},
      {"an unclassified failure",
       {{"mode", "replay"}, {"replay", {{"stderr", "Error: something broke\n"}, {"exit", 1}}}},
       "provider_failed",
       "codex exited with code 1: exit status 1: Error: something broke"},
      {"the last message is not an analysis",
       {{"live", {{"message", "{\"summary\":\"fake analysis\",\"findings\":[]}"}}}},
       "malformed_structured_output",
       "decode Codex structured output: "},
      {"no message at all",
       {{"mode", "replay"}, {"replay", {{"sample", "codex-nonet.jsonl"}, {"exit", 0}}}},
       "malformed_structured_output",
       "structured analysis was not returned by Codex"},
      {"evidence for other revisions",
       {{"live",
         {{"document",
           {{"schemaVersion", 2},
            {"baseSha", std::string(40, '1')},
            {"headSha", std::string(40, '2')},
            {"summary", "s"},
            {"summaryEvidence", Json::array()},
            {"affectedAreas", Json::array()},
            {"chapters", Json::array()},
            {"behavioralChanges", Json::array()},
            {"risks", Json::array()},
            {"facts", Json::array()},
            {"inferences", Json::array()},
            {"unknowns", Json::array()},
            {"judgments", Json::array()}}}}}},
       "evidence_validation_failed",
       ""},
      {"the catalogue copy cannot be read",
       {{"models", {{"exit", 3}, {"stderr", "Error: catalogue unavailable\n"}}}},
       "provider_failed",
       "load Codex model catalog: codex exited with code 3: exit status 3: load Codex model "
       "catalog: codex exited with code 3: exit status 3"},
      {"the catalogue holds a null model",
       {{"models", {{"stdout", R"({"models":[{"slug":"gpt-6.3-astra"},null]})"}}}},
       "provider_failed",
       "invalid model catalog returned by Codex: invalid model catalog returned by Codex"},
  };
  for (const Case& c : cases) {
    // Bundle, tool and temporary folder are new for each case, so the clean-up checks below speak
    // for this case alone.
    Change change;
    Harness h;
    h.scenario(c.scenario);
    std::vector<Event> events = runToEnd(*h.provider(), change.in);
    ASSERT_FALSE(events.empty()) << c.name;
    const Event& last = events.back();
    ASSERT_EQ(last.Kind, "failed") << c.name;
    ASSERT_TRUE(last.Failure) << c.name;
    EXPECT_EQ(last.Failure->Code, c.code) << c.name << ": " << last.Failure->TechnicalDetails;
    EXPECT_THAT(last.Failure->TechnicalDetails, ::testing::StartsWith(c.details)) << c.name;
    EXPECT_THAT(folderEntries(h.tmp()), IsEmpty()) << c.name;
    // Calls that started no context server, such as the catalogue read, have no process number,
    // and converting their field would throw; hence the test of its type first.
    for (const auto& call : h.codex().calls()) {
      if (call["serverPid"].is_number()) {
        EXPECT_TRUE(testing::processGone(call["serverPid"].get<pid_t>())) << c.name;
      }
    }
  }
}

TEST(Run, ConfigurationThatIsNotUTF8StartsNothing) {
  // The byte 0xFF cannot occur in UTF-8. The input check lets it through, since the reasoning is
  // not blank, and it is refused when the command line's values are prepared.
  Change change({"codex", "gpt-6.3-astra", "low\xff"});
  Harness h;
  std::vector<Event> events = runToEnd(*h.provider(), change.in);
  // The refusal comes after the stream has begun, so it is an event and not an error of the call.
  // There is no progress between the two, and the error names the offending key.
  EXPECT_THAT(kinds(events), ElementsAre("started", "failed"));
  const Event& last = events.back();
  ASSERT_TRUE(last.Failure);
  EXPECT_EQ(last.Failure->Code, "configuration_required");
  EXPECT_EQ(last.Failure->Message, "Tamberlow could not prepare the controlled context server.");
  EXPECT_EQ(last.Failure->TechnicalDetails,
            "Codex configuration value of model_reasoning_effort: text is not valid UTF-8");
  // Not even the catalogue read took place, so the values are checked before the tool is used at
  // all.
  EXPECT_THAT(h.codex().calls(), IsEmpty());
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

// Waits until the fake's run call is hanging with its context server started.
testing::FakeAgentCall hangingRun(const testing::FakeAgent& codex) {
  testing::FakeAgentCall found;
  bool ok = codex.waitFor(
      [&](const std::vector<testing::FakeAgentCall>& calls) {
        for (const auto& c : calls) {
          // Both fields are needed: the first says the fake has reached its hang, the second gives
          // the server process whose end the caller will check. The catalogue call has neither and
          // is passed over.
          if (c["hanging"].is_boolean() && c["serverPid"].is_number()) {
            found = c;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60));
  // Throws because the function returns a value, and the ASSERT macros work only in functions
  // returning void.
  if (!ok) throw std::runtime_error("the fake codex never started hanging");
  return found;
}

// Polls every 20 milliseconds for up to 20 seconds, since the end of a process may become visible
// a little after the stream has ended. The condition is tried before the clock is read, so one
// that already holds returns without a wait.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(Run, CancellationEndsTheWholeProcessGroup) {
  Change change;
  Harness h;
  h.scenario({{"live", {{"hangAfterInitialize", true}}}});
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto stream = h.provider()->AnalyzeChange(ctx, change.in);
  ASSERT_TRUE(stream) << stream.error().text();
  // Waits for the hang before cancelling, so the cancellation meets a running tool with a started
  // server and not a run still being set up.
  testing::FakeAgentCall call = hangingRun(h.codex());
  // Taken while the tool still hangs: it proves that the files exist during the run, without which
  // the empty folder at the end would prove little.
  EXPECT_THAT(folderEntries(h.tmp()).size(), 2u);  // the schema and the catalogue copy
  cancel();
  std::vector<Event> events = testing::drain(**stream);
  ASSERT_FALSE(events.empty());
  // A cancellation by the caller has its own kind of last event and is not a "failed" one; the
  // error in it still matches ErrCanceled.
  EXPECT_EQ(events.back().Kind, "cancelled");
  EXPECT_EQ(events.back().Message, "Analysis cancelled");
  ASSERT_TRUE(events.back().Err);
  EXPECT_TRUE(base::is(*events.back().Err, base::ErrCanceled));
  // Two processes are checked, the tool and the server it started. Ending only the direct child
  // would leave the second one running.
  EXPECT_TRUE(eventually([&] { return testing::processGone(call.pid()); }));
  EXPECT_TRUE(eventually([&] { return testing::processGone(call["serverPid"].get<pid_t>()); }));
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

TEST(Run, TimeOutEndsTheWholeProcessGroup) {
  Change change;
  Harness h;
  h.scenario({{"live", {{"hangAfterInitialize", true}}}});
  // Long enough for the fake and its context server to start and initialise on a busy machine:
  // the limit must fall on the hang, not on the start.
  auto provider = h.provider(std::chrono::seconds(15));
  auto stream = provider->AnalyzeChange(base::Context::background(), change.in);
  ASSERT_TRUE(stream) << stream.error().text();
  // Taken before the events are drained, so that the process numbers are known when the limit ends
  // the run.
  testing::FakeAgentCall call = hangingRun(h.codex());
  std::vector<Event> events = testing::drain(**stream);
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  // The run's own limit is a failure with the code "timeout", unlike a cancellation, although both
  // stop the process group.
  EXPECT_EQ(last.Kind, "failed");
  ASSERT_TRUE(last.Failure);
  EXPECT_EQ(last.Failure->Code, "timeout");
  EXPECT_EQ(last.Failure->TechnicalDetails, "context deadline exceeded");
  EXPECT_TRUE(eventually([&] { return testing::processGone(call.pid()); }));
  EXPECT_TRUE(eventually([&] { return testing::processGone(call["serverPid"].get<pid_t>()); }));
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

// A run that passes its time limit after a forbidden item reports the item: what the agent
// printed before the limit is still read.
TEST(Run, AViolationOutranksTheTimeOut) {
  Change change;
  Harness h;
  // The tool prints a single forbidden item, started but not completed, and then hangs until the
  // five-second limit. Without reading that partial output the result would be "timeout".
  h.scenario({{"mode", "replay"},
              {"replay",
               {{"lines", {R"({"type":"item.started","item":{"type":"web_search","query":"q"}})"}},
                {"hang", true}}}});
  std::vector<Event> events = runToEnd(*h.provider(std::chrono::seconds(5)), change.in);
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  ASSERT_EQ(last.Kind, "failed");
  EXPECT_EQ(last.Failure->Code, "policy_violation");
  EXPECT_EQ(last.Failure->TechnicalDetails,
            "analysis harness policy violation: attempted web_search");
  // The catalogue read comes before the run, so the last recorded call is the one that hung.
  EXPECT_TRUE(eventually([&] { return testing::processGone(h.codex().calls().back().pid()); }));
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

TEST(Run, TwoRunsAtOnce) {
  Change first;
  Change second({"codex", "gpt-5.5", "medium"});
  Harness h;
  // Both runs share one provider, one runner and one temporary folder, so state kept between runs
  // or a clash of file names would show here. The two profiles differ in model and effort.
  auto provider = h.provider();
  std::vector<Event> a, b;
  // The thread writes only to a and the main thread only to b; a is read after join, so no lock is
  // needed.
  std::thread t([&] { a = runToEnd(*provider, first.in); });
  b = runToEnd(*provider, second.in);
  t.join();
  EXPECT_EQ(a.back().Kind, "completed");
  EXPECT_EQ(b.back().Kind, "completed");
  // The calls of both runs are in the same record, so this covers the two command lines, and the
  // empty folder below shows that each run removed its own files.
  expectFaithfulCalls(h.codex());
  EXPECT_THAT(folderEntries(h.tmp()), IsEmpty());
}

}  // namespace
}  // namespace tamberlow::agent::codex
