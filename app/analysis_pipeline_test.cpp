// The analysis run pipeline through App: whole runs with the real adapters over the fake
// claude and codex and the real context server, the CI gate, the harness's events and their
// ends, the evidence reader, and revisions that move while a run saves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/analysis_pipeline.h"
#include "app/analysis_queue.h"
#include "app/sessions.h"
#include "internal/agent/failure.h"
#include "internal/analysiscontext/git_reader.h"
#include "internal/base/json.h"
#include "testing/app_analysis_env.h"

namespace tamberlow::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::AnalysisAppEnv;
using testing::eventually;
using testing::FakeAnswer;
using testing::GitOrigin;
using testing::ReviewAppEnv;
using testing::ScriptedHarness;
using Json = nlohmann::json;

// Passed explicitly by the tests that script the harness, so they do not depend on saved defaults.
const domain::AnalysisProfile kOpus{"claude", "opus", "high"};

// The stages of an operation with repeats of "analyzingChange" in a row taken as one.
std::vector<std::string> collapsed(const std::vector<std::string>& stages) {
  std::vector<std::string> out;
  for (const std::string& s : stages) {
    // Only the analyzing stage is folded, because the number of progress events varies with the
    // agent. The two loadingPullRequestContext events in a row are both expected and must stay
    // visible.
    if (!out.empty() && out.back() == s && s == StageAnalyzingChange) continue;
    out.push_back(s);
  }
  return out;
}

// ---- whole runs ----

TEST(AnalysisPipelineTest, EndToEndWithEachHarness) {
  // Runs the same pull request through both real adapters. The expected stages, messages and
  // stored records are the same for each, so a difference between the adapters shows up under its
  // harness name.
  struct Case {
    std::string harness;
    Json scenario;
  };
  const Case cases[] = {
      // Without the WebSocket fallback codex reports no warning between its two checks.
      {"codex", {{"live", {{"fallback", false}}}}},
      {"claude", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.harness);
    AnalysisAppEnv env;
    testing::FakeAgent& agent = c.harness == "codex" ? *env.codex : *env.claude;
    agent.setScenario(c.scenario.dump());
    // The first function writes the base and the second the head. One file is modified and one is
    // added, which gives the two changed files expected in the coverage below.
    testing::FixturePullRequest pr = env.pullRequest(
        7, [](GitOrigin& o) { o.write("src/main.go", "package main\n\nfunc main() {}\n"); },
        [](GitOrigin& o) {
          o.write("src/main.go", "package main\n\nfunc main() { run() }\n");
          o.write("src/run.go", "package main\n\nfunc run() {}\n");
        });
    // The published discussion holds one review, and finding it in the stored session later proves
    // that the run reloaded it.
    env.publishContext(7, pr.revisions.HeadSHA, FakeAnswer::ok(ReviewAppEnv::oneReview(
                                                    pr.revisions.HeadSHA)));
    // The empty model and effort leave the choice to the application. The defaults are needed
    // because QueueInboxAnalysis is given no profile.
    auto defaults = env.app->SaveAnalysisDefaults({c.harness, "", ""});
    ASSERT_TRUE(defaults) << defaults.error().text();
    env.app->startup(env.shell());

    auto queued = env.app->analysis().QueueInboxAnalysis(ReviewAppEnv::ref(7));
    ASSERT_TRUE(queued) << queued.error().text();
    EXPECT_EQ(queued->session.AnalysisStatus, "queued");
    EXPECT_EQ(queued->operation.State, "queued");
    const std::string id = queued->operation.ID;
    const std::string sessionID = queued->session.ID;
    // The long limit allows for real child processes; the wait ends as soon as the terminal event
    // arrives.
    Operation last = env.events.waitForEnd(id, std::chrono::seconds(120));
    ASSERT_EQ(last.State, "completed")
        << (last.Failure ? last.Failure->TechnicalDetails : last.Message);
    EXPECT_EQ(last.Stage, "complete");
    EXPECT_EQ(last.Message, "Analysis ready");

    // This order pins the path through the pipeline: reload, prepare, analyze, validate the
    // structure before the evidence, save, and only then complete.
    EXPECT_THAT(collapsed(env.events.stages(id)),
                ElementsAre("queued", "loadingPullRequestContext", "loadingPullRequestContext",
                            "preparingContext", "analyzingChange", "validatingOutput",
                            "validatingEvidence", "savingReview", "complete"));
    // The session event follows the terminal operation event.
    EXPECT_TRUE(eventually([&] { return !env.events.sessionReasons(sessionID).empty(); }));
    EXPECT_THAT(env.events.sessionReasons(sessionID), ElementsAre("analysisReady"));
    // Every recorded call of the fake is checked, including the ones made before the analysis
    // itself.
    for (const auto& call : agent.calls()) EXPECT_THAT(call.problems(), IsEmpty());

    domain::ReviewSession session = env.stored(sessionID);
    EXPECT_EQ(session.AnalysisStatus, "ready");
    EXPECT_FALSE(session.IsStale);
    ASSERT_TRUE(session.Analysis);
    EXPECT_EQ(session.Analysis->HeadSHA, pr.revisions.HeadSHA);
    // The reloaded discussion went into the session.
    ASSERT_EQ(session.PullRequest.Reviews.size(), 1u);
    ASSERT_TRUE(session.LatestAnalysisRun);
    const domain::AnalysisRun& run = *session.LatestAnalysisRun;
    // The operation and the stored run share one ID, so a client can find the run from the event
    // it received.
    EXPECT_EQ(run.ID, id);
    EXPECT_EQ(run.Status, "completed");
    EXPECT_EQ(run.Profile.Harness, c.harness);
    EXPECT_FALSE(run.HarnessVersion.empty());

    // The stored coverage counts what the fake read through the context server.
    const auto calls = agent.calls();
    ASSERT_FALSE(calls.empty());
    // The last call is the analysis itself; earlier ones only ask about the installed tool. Its
    // record of what it read is the independent count that the stored coverage is held against.
    const Json& reads = calls.back()["reads"];
    int64_t diffBytes = 0;
    // The bytes are summed over the files because the stored coverage holds one total.
    for (const auto& [file, bytes] : reads["diffBytes"].items()) diffBytes += bytes.get<int64_t>();
    EXPECT_EQ(run.Coverage.ChangedFilesTotal, 2);
    EXPECT_EQ(run.Coverage.DiffBytesRead, diffBytes);
    // Without this, two zeros would agree and the comparison above would prove nothing.
    EXPECT_GT(diffBytes, 0);
    EXPECT_EQ(run.Coverage.DiffFilesFullyRead, static_cast<int64_t>(reads["fullyRead"].size()));
    EXPECT_EQ(run.Coverage.Accesses.size(), reads["calls"].size());

    // Nothing of the run is left: no bundle, no temporary file, no process.
    EXPECT_TRUE(env.bundlesReleased());
    EXPECT_THAT(testing::folderEntries(env.tmp()), IsEmpty());
    // The process may take a moment to disappear after the terminal event, so this is polled
    // instead of checked once.
    EXPECT_TRUE(eventually([&] { return testing::processGone(calls.back().pid()); }));
    // The log row follows the operation to its end.
    auto log = env.app->storeForTest().ListOperations(env.ctx(), 10);
    ASSERT_TRUE(log);
    ASSERT_FALSE(log->empty());
    EXPECT_EQ((*log)[0].ID, id);
    EXPECT_EQ((*log)[0].Status, "completed");
    EXPECT_EQ((*log)[0].Detail, "Analysis ready");
    // A new analysis of the session is accepted once this one has released it (the end of the
    // test cancels that one).
    std::string refusal;
    // The retry is needed because runAnalysis releases the session after the terminal event: for a
    // short time a new start is still refused. The last refusal is kept for the message if it
    // never succeeds.
    EXPECT_TRUE(eventually([&] {
      auto started = env.app->analysis().StartAnalysis(sessionID);
      if (!started) refusal = started.error().text();
      return started.has_value();
    })) << refusal;
  }
}

// Cancels while the agent hangs and checks that both the agent and the context server it uses are
// gone, along with the bundle and the temporary files.
TEST(AnalysisPipelineTest, CancellingARunningAgentLeavesNoProcess) {
  AnalysisAppEnv env;
  env.codex->setScenario(Json{{"live", {{"hangAfterInitialize", true}}}}.dump());
  domain::ReviewSession session = env.readyPullRequest(7);
  ASSERT_TRUE(env.app->SaveAnalysisDefaults({"codex", "", ""}));
  env.app->startup(env.shell());
  auto op = env.app->analysis().StartAnalysis(session.ID);
  ASSERT_TRUE(op) << op.error().text();

  testing::FakeAgentCall hanging;
  ASSERT_TRUE(env.codex->waitFor([&](const std::vector<testing::FakeAgentCall>& calls) {
    for (const auto& c : calls) {
      // Waits until the call is marked as hanging and the server's process number is known.
      // Cancelling earlier would leave nothing to look for in the checks below.
      if (c["hanging"].is_boolean() && c["serverPid"].is_number()) {
        hanging = c;
        return true;
      }
    }
    return false;
  }));
  // The bundle must be in the protected set and on disk while the agent runs; otherwise the check
  // at the end that it was released would pass without meaning anything.
  EXPECT_EQ(env.app->analysis().activeBundles().size(), 1u);
  EXPECT_EQ(env.bundles().size(), 1u);
  ASSERT_TRUE(env.app->analysis().CancelOperation(op->ID));
  Operation last = env.events.waitForEnd(op->ID);
  EXPECT_EQ(last.State, "cancelled");
  EXPECT_EQ(last.Message, "Analysis cancelled");
  EXPECT_EQ(env.stored(session.ID).LatestAnalysisRun->Status, "cancelled");
  // The run is recorded as cancelled, while the session, which has no saved review, goes back to
  // not started.
  EXPECT_EQ(env.stored(session.ID).AnalysisStatus, "notStarted");
  EXPECT_TRUE(eventually([&] { return testing::processGone(hanging.pid()); }));
  EXPECT_TRUE(eventually(
      [&] { return testing::processGone(hanging["serverPid"].get<pid_t>()); }));
  EXPECT_THAT(testing::folderEntries(env.tmp()), IsEmpty());
  EXPECT_TRUE(env.bundlesReleased());
}

// What the installed agent says of itself is asked once: an analysis after the first asks it
// only whether the reviewer is signed in, once, when the request is queued (the worker that
// takes it up does not ask again), and then runs it; its evidence is read through one git
// child, so it starts no more than three git processes. A new search asks everything again.
TEST(AnalysisPipelineTest, AnAnalysisAsksTheAgentOnlyWhatMayHaveChanged) {
  // The facts are questions whose answers do not change between runs, and signIn is the one
  // question repeated for each analysis.
  struct Case {
    std::string harness;
    Json scenario;
    std::vector<std::vector<std::string>> facts;
    std::vector<std::string> signIn;
  };
  const Case cases[] = {
      {"codex",
       {{"live", {{"fallback", false}}}},
       {{"--version"}, {"exec", "--help"}, {"debug", "models", "--bundled"}},
       {"login", "status"}},
      {"claude", Json::object(), {{"--version"}, {"--help"}}, {"auth", "status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.harness);
    AnalysisAppEnv env;
    testing::FakeAgent& agent = c.harness == "codex" ? *env.codex : *env.claude;
    agent.setScenario(c.scenario.dump());
    domain::ReviewSession session = env.readyPullRequest(7);
    ASSERT_TRUE(env.app->SaveAnalysisDefaults({c.harness, "", ""}));
    env.app->startup(env.shell());
    auto args = [&] {
      std::vector<std::vector<std::string>> out;
      for (const auto& call : agent.calls()) out.push_back(call.args());
      return out;
    };
    // Runs one analysis to its end and leaves only its own calls on record, because the earlier
    // ones are cleared first. Starting is retried, since the previous round may not yet have
    // released the session.
    auto analyse = [&] {
      agent.clearCalls();
      std::string refusal;
      std::optional<Operation> op;
      EXPECT_TRUE(eventually([&] {
        auto started = env.app->analysis().StartAnalysis(session.ID);
        if (!started) refusal = started.error().text();
        if (started) op = *started;
        return started.has_value();
      })) << refusal;
      // A start that was never accepted has already failed the expectation above; returning here
      // avoids reading an empty operation.
      if (!op) return false;
      Operation last = env.events.waitForEnd(op->ID, std::chrono::seconds(120));
      EXPECT_EQ(last.State, "completed")
          << (last.Failure ? last.Failure->TechnicalDetails : last.Message);
      return last.State == "completed";
    };

    // Casting to a reference throws if the application uses another kind of runner, so the git
    // counts below cannot silently come from the wrong object.
    const auto& runner = dynamic_cast<const process::ExecRunner&>(env.app->runnerForTest());
    // The first round shows that the facts are not asked again once the application has started,
    // and the second that this still holds after a complete analysis.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const int64_t gitBefore = runner.StartedCount("git");
      ASSERT_TRUE(analyse());
      std::vector<std::vector<std::string>> calls = args();
      // Exactly two calls are allowed, the sign-in question and the analysis. This has to stop the
      // test on a mismatch, because both entries are indexed next.
      ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
      EXPECT_EQ(calls[0], c.signIn);
      for (const auto& facts : c.facts) EXPECT_NE(calls[1], facts);
      // The first round also fetches the pull request into the cache.
      if (round > 0) {
        // The counter covers the whole life of the runner, so only the difference over this round
        // is compared. One of the three processes is the single child that serves all evidence
        // reads.
        EXPECT_LE(runner.StartedCount("git") - gitBefore, 3);
      }
    }
    for (const auto& call : agent.calls()) EXPECT_THAT(call.problems(), IsEmpty());

    // The settings' harness list asks the same; a new search of the installed tools asks them
    // again.
    agent.clearCalls();
    env.app->GetAnalysisConfiguration();
    std::vector<std::vector<std::string>> calls = args();
    // Listing the harnesses uses the remembered facts, so the sign-in question is the only call.
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{c.signIn}));
    agent.clearCalls();
    env.app->RefreshAnalysisHarnesses();
    calls = args();
    for (const auto& facts : c.facts) {
      // After a refresh each fact is asked again, and exactly once: zero would mean the old
      // answers were kept, two that a question was repeated.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), facts), 1) << facts[0];
    }
  }
}

// ---- the CI gate ----

domain::CheckRun check(std::string name, std::string conclusion) {
  domain::CheckRun c;
  c.Name = std::move(name);
  // The status is the same for every check, even for those that stand for running ones, because
  // the gate looks only at the conclusion.
  c.Status = "completed";
  c.Conclusion = std::move(conclusion);
  return c;
}

// Covers the gate as a plain function, without an application around it. An empty code in a case
// means that the analysis may go ahead.
TEST(AnalysisGateTest, ChecksByConclusion) {
  struct Case {
    const char* what;
    base::List<domain::CheckRun> checks;
    std::string code;  // "" : no failure
    std::string details;
  };
  // The odd spellings " NEUTRAL " and "Timed_Out" exercise trimming and lower-casing. In the mixed
  // case the waiting check comes first and must still give way to the failing one. The last case
  // leaves out the passing "e" and lists "a" twice.
  const Case cases[] = {
      {"no checks", {}, "", ""},
      {"passing", {check("a", "success"), check("b", " NEUTRAL "), check("c", "skipped")}, "", ""},
      {"only cancelled", {check("build", "cancelled")}, "checks_pending", "Waiting checks: build"},
      {"running", {check("build", ""), check("lint", "stale")}, "checks_pending",
       "Waiting checks: build, lint"},
      {"one failing, one waiting", {check("wait", "in_progress"), check("fail", "failure")},
       "checks_failed", "Failing checks: fail"},
      {"every failing kind, repeats kept",
       {check("a", "failure"), check("b", "Timed_Out"), check("c", "action_required"),
        check("d", "startup_failure"), check("a", "failure"), check("e", "success")},
       "checks_failed", "Failing checks: a, b, c, d, a"},
  };
  for (const Case& c : cases) {
    std::optional<domain::AnalysisFailure> f = analysisCheckFailure(c.checks);
    if (c.code.empty()) {
      EXPECT_FALSE(f) << c.what;
      continue;
    }
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->Code, c.code) << c.what;
    EXPECT_EQ(f->TechnicalDetails, c.details) << c.what;
    EXPECT_EQ(f->Action, "retry") << c.what;
    EXPECT_TRUE(f->Retryable) << c.what;
  }
  // The wording shown to the reviewer is checked apart from the table, once for each of the two
  // failures.
  auto pending = analysisCheckFailure({check("x", "")});
  EXPECT_EQ(pending->Title, "Review is waiting for CI");
  EXPECT_EQ(pending->Message,
            "Tamberlow will start the deep review after the current checks are rerun or finish "
            "successfully.");
  auto failing = analysisCheckFailure({check("x", "failure")});
  EXPECT_EQ(failing->Title, "Review paused while CI is failing");
  EXPECT_EQ(failing->Message,
            "Fix or rerun the failing checks before Tamberlow spends model time while CI is "
            "failing.");
}

// Sends a waiting check through a whole run, to show that the gate acts before any preparation and
// that its failure reaches both the event and the stored run.
TEST(AnalysisGateTest, AWaitingCheckStopsTheRunBeforeTheBundle) {
  auto stub = ScriptedHarness::make("claude");
  stub->setBody(testing::completeAtSnapshot);
  AnalysisAppEnv env({.fakeAgents = false, .adapters = {stub}});
  domain::ReviewSession session = env.readyPullRequest(7);
  // The answer is set after the session was made ready, so it is what the reload inside the run
  // receives. The conclusion "cancelled" counts as waiting, although the check's status is
  // completed.
  env.gh.on({"api", "--paginate", "--slurp",
             "repos/Octo/Widgets/commits/" + session.HeadSHA + "/check-runs?per_page=100"},
            FakeAnswer::ok(R"([{"check_runs":[{"id":5,"name":"build","status":"completed",)"
                           R"("conclusion":"cancelled"}]}])"));
  env.app->startup(env.shell());
  auto op = env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
  ASSERT_TRUE(op) << op.error().text();
  Operation last = env.events.waitForEnd(op->ID);
  EXPECT_EQ(last.State, "failed");
  ASSERT_TRUE(last.Failure);
  EXPECT_EQ(last.Failure->Code, "checks_pending");
  EXPECT_EQ(last.Failure->TechnicalDetails, "Waiting checks: build");
  EXPECT_EQ(last.Message, last.Failure->Message);
  // The list goes from loading straight to failed; preparingContext is missing because the gate
  // returns before that stage is announced.
  EXPECT_THAT(env.events.stages(op->ID),
              ElementsAre("queued", "loadingPullRequestContext", "loadingPullRequestContext",
                          "failed"));
  EXPECT_EQ(*env.stored(session.ID).LatestAnalysisRun->Failure, *last.Failure);
  // The harness was never handed an input, so no model time was spent.
  EXPECT_TRUE(stub->inputs().empty());
  // The registrations went before the terminal event: the session is free at once.
  EXPECT_TRUE(env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false}));
}

// ---- the harness's events ----

agent::Event failedEvent(std::string message, std::optional<domain::AnalysisFailure> failure,
                         std::optional<base::Error> err) {
  // The event is put together by hand so that Failure and Err can each be left out, which is what
  // followAnalysis chooses by: first a cancellation in the error, then the ready failure, then the
  // error or message text.
  agent::Event e;
  e.Kind = std::string(agent::EventFailed);
  e.Message = std::move(message);
  e.Failure = std::move(failure);
  e.Err = std::move(err);
  return e;
}

TEST(AnalysisPipelineTest, HowEachEndOfTheHarnessIsReported) {
  using Body = ScriptedHarness::Body;
  // Built by the agent library itself, so the case checks that a classified failure keeps its code
  // instead of being replaced by provider_failed.
  const domain::AnalysisFailure timeout =
      agent::MakeFailure(agent::FailureKind::Timeout, base::Error("context deadline exceeded"));
  // The 400 letters stand between spaces. The expected detail is exactly 300 letters, so the text
  // is trimmed before it is cut; cutting first would keep two spaces and leave 298.
  const std::string longMessage = "  " + std::string(400, 'x') + "  ";
  struct Case {
    const char* what;
    Body body;  // null: the harness refuses the input at once
    std::string state;
    std::string code;
    std::string details;
  };
  // Each case names one way a harness can end and the state, failure code and details that must
  // follow. An empty code stands for a cancellation, which carries no failure.
  const Case cases[] = {
      {"completed without an analysis",
       [](agent::RunReporter&, const agent::AnalyzeInput&) {
         agent::Event e;
         e.Kind = std::string(agent::EventCompleted);
         e.Message = "Analysis ready";
         return e;
       },
       "failed", "provider_failed", "analysis completed without a review model"},
      {"failed without error or failure",
       [](agent::RunReporter&, const agent::AnalyzeInput&) {
         return failedEvent("  the harness gave up\n", std::nullopt, std::nullopt);
       },
       "failed", "provider_failed", "the harness gave up"},
      {"failed with a long message",
       [&](agent::RunReporter&, const agent::AnalyzeInput&) {
         return failedEvent(longMessage, std::nullopt, std::nullopt);
       },
       "failed", "provider_failed", std::string(300, 'x')},
      {"failed with the adapter's failure",
       [&](agent::RunReporter&, const agent::AnalyzeInput&) {
         return failedEvent(timeout.Message, timeout, base::Error("context deadline exceeded"));
       },
       "failed", "timeout", "context deadline exceeded"},
      {"failed with a wrapped cancellation",
       [](agent::RunReporter&, const agent::AnalyzeInput&) {
         // Nobody cancelled this run, so its context is still live. The outcome rests on the
         // wrapped error alone and not on the message "stopped".
         return failedEvent("stopped", std::nullopt, base::wrap("agent", base::ErrCanceled));
       },
       "cancelled", "", ""},
      {"cancelled", [](agent::RunReporter&, const agent::AnalyzeInput&) {
         return agent::CancelledEvent(base::ErrCanceled);
       },
       "cancelled", "", ""},
      {"refused at once", nullptr, "failed", "provider_failed", "scripted harness has no run"},
  };
  // One application and one session serve all the cases in turn, so every way of ending must also
  // leave the session able to start again.
  auto stub = ScriptedHarness::make("claude");
  AnalysisAppEnv env({.fakeAgents = false, .adapters = {stub}});
  domain::ReviewSession session = env.readyPullRequest(7);
  env.app->startup(env.shell());
  for (const Case& c : cases) {
    stub->setBody(c.body);
    std::optional<Operation> op;
    // The previous case may still be closing its bundle after its terminal event, so the start is
    // repeated until it is accepted.
    ASSERT_TRUE(eventually([&] {
      auto started = env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
      if (started) op = *started;
      return started.has_value();
    })) << c.what;
    Operation last = env.events.waitForEnd(op->ID);
    EXPECT_EQ(last.State, c.state) << c.what;
    // The stored run is compared as well as the event, because a client may see either of them
    // first.
    domain::AnalysisRun run = *env.app->storeForTest().GetAnalysisRun(env.ctx(), op->ID);
    EXPECT_EQ(run.Status, c.state) << c.what;
    if (c.code.empty()) {
      EXPECT_FALSE(last.Failure) << c.what;
      EXPECT_EQ(last.Message, "Analysis cancelled") << c.what;
      continue;
    }
    ASSERT_TRUE(last.Failure) << c.what;
    EXPECT_EQ(last.Failure->Code, c.code) << c.what;
    EXPECT_EQ(last.Failure->TechnicalDetails, c.details) << c.what;
    EXPECT_EQ(last.Message, last.Failure->Message) << c.what;
    // The same failure must be in the event and in the store, so a later reload of the session
    // shows what the event said.
    EXPECT_EQ(*run.Failure, *last.Failure) << c.what;
    // The coverage of the opened bundle is stored even though nothing was read.
    EXPECT_EQ(run.Coverage.ChangedFilesTotal, 2) << c.what;
    EXPECT_TRUE(env.bundlesReleased()) << c.what;
  }
}

// Follows one scripted run event by event, to pin which stage each kind of event gives and that
// the harness's own words reach the client unchanged.
TEST(AnalysisPipelineTest, EventStagesAndMessages) {
  auto stub = ScriptedHarness::make("claude");
  stub->setBody([](agent::RunReporter& run, const agent::AnalyzeInput& in) {
    // Each sending call returns false once the run has ended, and the script then returns the
    // event for that end instead of going on.
    if (!run.Started()) return run.EndedEvent();
    if (!run.Progress("Reading diff for a.txt")) return run.EndedEvent();
    // The pipeline has no branch for "heartbeat". It is sent while the stage is analyzingChange
    // and is expected to keep it.
    if (!run.Send(agent::MakeEvent("heartbeat", "Still thinking"))) return run.EndedEvent();
    // The capital letters check that the search for "structured" ignores case. The warning sent
    // next takes the stage back from validatingOutput to analyzingChange.
    if (!run.Validating("Validating STRUCTURED output")) return run.EndedEvent();
    if (!run.Warning("A warning")) return run.EndedEvent();
    if (!run.Validating("Checking analysis evidence")) return run.EndedEvent();
    domain::AnalysisCoverage coverage;
    // The value 10 differs from what the manifest alone would give, so finding it in the store
    // proves that the completed event's coverage replaced the initial one.
    coverage.DiffBytesRead = 10;
    return agent::CompletedEvent(testing::analysisAt(in.Snapshot.BaseSHA, in.Snapshot.HeadSHA),
                                 coverage);
  });
  AnalysisAppEnv env({.fakeAgents = false, .adapters = {stub}});
  domain::ReviewSession session = env.readyPullRequest(7);
  env.app->startup(env.shell());
  auto op = env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
  ASSERT_TRUE(op);
  ASSERT_EQ(env.events.waitForEnd(op->ID).State, "completed");
  // Stage and message are compared as pairs and without folding, so a missing, repeated or
  // misplaced event fails the test.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Operation& o : env.events.operations(op->ID)) seen.emplace_back(o.Stage, o.Message);
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(
      seen,
      ElementsAreArray(std::vector<P>{
          {"queued", "Waiting for an analysis worker"},
          {"loadingPullRequestContext", "Loading GitHub discussion and checks"},
          {"loadingPullRequestContext", "Loading GitHub discussion and checks"},
          {"preparingContext", "Preparing bounded review context"},
          {"analyzingChange", "Analyzing the change with controlled read-only context"},
          {"analyzingChange", "Starting read-only analysis"},
          {"analyzingChange", "Reading diff for a.txt"},
          {"analyzingChange", "Still thinking"},  // another kind keeps the stage
          {"validatingOutput", "Validating STRUCTURED output"},
          {"analyzingChange", "A warning"},
          {"validatingEvidence", "Checking analysis evidence"},
          {"savingReview", "Saving the validated guided review"},
          {"complete", "Analysis ready"},
      }));
  // The analysis and the coverage of the completed event were saved with the run.
  domain::ReviewSession stored = env.stored(session.ID);
  EXPECT_EQ(stored.LatestAnalysisRun->Coverage.DiffBytesRead, 10);
  EXPECT_EQ(stored.Analysis->Summary, "What changed");
}

// The validator reads evidence through the pinned revisions of the prepared repository, all of
// one analysis's reads through one git child.
TEST(AnalysisPipelineTest, TheEvidenceReaderReadsThePinnedRevisions) {
  auto stub = ScriptedHarness::make("claude");
  // The script runs on a worker while the test body reads the results, so the list is guarded by
  // this mutex.
  std::mutex mu;
  std::vector<std::string> reads;
  // The script has to exist before the application does, but it needs the application's runner.
  // The pointer is filled in later, before startup lets a worker run the script.
  std::atomic<const process::ExecRunner*> runner{nullptr};
  // The initial -1 cannot be a real count, so a script that never got this far cannot be mistaken
  // for one that started no git process.
  std::atomic<int64_t> gitStarted{-1};
  stub->setBody([&](agent::RunReporter& run, const agent::AnalyzeInput& in) {
    // Counting from here leaves out the git processes that preparing the repository and building
    // the bundle have already started.
    const int64_t before = runner.load()->StartedCount("git");
    // The four reads cover a changed file on both sides, a binary file, and a file that exists
    // only at the head and so has to be missing at the base.
    for (auto [revision, path] : {std::pair{"head", "a.txt"}, std::pair{"base", "a.txt"},
                                  std::pair{"head", "logo.bin"}, std::pair{"base", "b.txt"}}) {
      auto got = in.Snapshot.Files->ReadFile(run.Context(), revision, path);
      std::lock_guard lock(mu);
      reads.push_back(got ? "ok: " + *got : "error: " + got.error().text());
    }
    gitStarted = runner.load()->StartedCount("git") - before;
    return testing::completeAtSnapshot(run, in);
  });
  AnalysisAppEnv env({.fakeAgents = false, .adapters = {stub}});
  testing::FixturePullRequest pr = env.pullRequest(
      7, [](GitOrigin& o) { o.write("a.txt", "old\n"); },
      [](GitOrigin& o) {
        o.write("a.txt", "new\n");
        o.write("b.txt", "added\n");
        // The length is given because the content has a zero byte in the middle; without it the
        // string would end there, after 4 of its 7 bytes.
        o.write("logo.bin", std::string("\x89PNG\0\x01\x02", 7));
      });
  env.publishContext(7, pr.revisions.HeadSHA, FakeAnswer::ok("[[]]"));
  domain::ReviewSession session = env.open(7);
  // This must come before startup, since the script uses the pointer without checking it for null.
  runner = dynamic_cast<const process::ExecRunner*>(&env.app->runnerForTest());
  ASSERT_NE(runner.load(), nullptr);
  env.app->startup(env.shell());
  auto op = env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
  ASSERT_TRUE(op);
  ASSERT_EQ(env.events.waitForEnd(op->ID).State, "completed");
  std::lock_guard lock(mu);
  // The size is asserted first because the four results are then read by index.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0], "ok: new\n");
  EXPECT_EQ(reads[1], "ok: old\n");
  EXPECT_EQ(reads[2], "error: evidence path is binary");
  EXPECT_EQ(reads[3], "error: path is not a file at the pinned revision");
  // Four reads, two of which end in errors, still needed only one git child, so a refused read
  // does not cost a new process.
  EXPECT_EQ(gitStarted.load(), 1);

  // The same reader straight over the cache: the object reader's error comes back unchanged.
  auto cache = env.app->sessions().GetChangedFiles(session.ID);
  ASSERT_TRUE(cache);
  std::vector<agent::AnalyzeInput> inputs = stub->inputs();
  ASSERT_EQ(inputs.size(), 1u);
  // The input is pinned to the revisions the session was opened at, the ones the evidence reader
  // serves.
  EXPECT_EQ(inputs[0].Snapshot.BaseSHA, session.BaseSHA);
  EXPECT_EQ(inputs[0].Snapshot.HeadSHA, session.HeadSHA);
  EXPECT_EQ(inputs[0].ContextTransport, "tamberlowTools");
  EXPECT_EQ(inputs[0].Profile, kOpus);
  EXPECT_EQ(inputs[0].DataRoot, env.app->paths().Root);
}

// ---- revisions that move, and a session archived, while the run saves ----

TEST(AnalysisPipelineTest, AHeadThatMovesDuringTheSaveLeavesTheSessionStale) {
  // Two different writers can notice a new head, and each must leave the finished review marked as
  // stale.
  struct Case {
    const char* what;
    bool byOpen;  // else by the store's inbox write
  };
  for (const Case& c : {Case{"reopened", true}, Case{"inbox refresh", false}}) {
    SCOPED_TRACE(c.what);
    auto stub = ScriptedHarness::make("claude");
    stub->setBody(testing::completeAtSnapshot);
    AnalysisAppEnv env({.fakeAgents = false, .adapters = {stub}});
    domain::ReviewSession session = env.readyPullRequest(7);
    std::string movedHead;
    std::atomic<bool> once{false};
    // completeAnalysis announces the saving stage just before it calls the store, which makes this
    // event the moment to move the head: the harness is done, but nothing has been saved.
    env.events.onOperation([&](const Operation& op) {
      // The stage is tested first, so other events do not use up the flag; the flag then lets the
      // move happen only once.
      if (op.Stage != StageSavingReview || once.exchange(true)) return;
      testing::FixturePullRequest moved =
          env.moveHead(7, [](GitOrigin& o) { o.write("c.txt", "later\n"); });
      movedHead = moved.revisions.HeadSHA;
      if (c.byOpen) {
        EXPECT_TRUE(env.app->sessions().OpenPullRequest(ReviewAppEnv::ref(7)));
      } else {
        // Only the reference and the two revisions are filled in, enough for the store to see that
        // the pull request has moved.
        domain::PullRequestSummary summary;
        summary.Ref = ReviewAppEnv::ref(7);
        summary.BaseSHA = moved.revisions.BaseSHA;
        summary.HeadSHA = movedHead;
        EXPECT_TRUE(env.app->storeForTest().RefreshInboxPullRequests(env.ctx(), {summary}));
      }
    });
    env.app->startup(env.shell());
    auto op = env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
    ASSERT_TRUE(op);
    // The run still completes: a moved head makes the review stale but does not discard the work.
    ASSERT_EQ(env.events.waitForEnd(op->ID).State, "completed");

    domain::ReviewSession after = env.stored(session.ID);
    EXPECT_TRUE(after.IsStale);
    EXPECT_EQ(after.AnalysisStatus, "stale");
    ASSERT_TRUE(after.Analysis);
    // The saved review keeps the head it was made for and is not relabelled with the new one.
    EXPECT_EQ(after.Analysis->HeadSHA, session.HeadSHA);
    EXPECT_EQ(after.LatestAnalysisRun->Status, "completed");
    if (c.byOpen) {
      EXPECT_EQ(after.StaleReason, kStaleReasonMoved);
      // After reopening, the difference between the reviewed head and the new one can be asked
      // for, and it must run from the old to the new.
      auto delta = env.app->GetRevisionDelta(session.ID);
      ASSERT_TRUE(delta) << delta.error().text();
      EXPECT_TRUE(delta->Available) << delta->Reason;
      EXPECT_EQ(delta->FromHeadSHA, session.HeadSHA);
      EXPECT_EQ(delta->ToHeadSHA, movedHead);
    } else {
      // The inbox write gives a reason of its own, which names the new revisions as base..head;
      // the base stays the same because only the head moved.
      EXPECT_EQ(after.StaleReason,
                "pull request revision changed to " + session.BaseSHA + ".." + movedHead);
    }
  }
}

// Archiving ends the stored run while the pipeline is about to save. The save is then refused,
// completeAnalysis finds the run cancelled in the store and reports that instead of a persistence
// failure.
TEST(AnalysisPipelineTest, ASessionArchivedDuringTheSaveEndsTheRunCancelled) {
  auto stub = ScriptedHarness::make("claude");
  stub->setBody(testing::completeAtSnapshot);
  AnalysisAppEnv env({.fakeAgents = false, .adapters = {stub}});
  domain::ReviewSession session = env.readyPullRequest(7);
  std::atomic<bool> once{false};
  env.events.onOperation([&](const Operation& op) {
    // The archive is written during the saving event, before CompleteAnalysisRun is called, so the
    // store has already ended the run when the save arrives.
    if (op.Stage == StageSavingReview && !once.exchange(true)) {
      EXPECT_TRUE(env.app->storeForTest().ArchiveSession(env.ctx(), session.ID, "manual"));
    }
  });
  env.app->startup(env.shell());
  auto op = env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
  ASSERT_TRUE(op);
  Operation last = env.events.waitForEnd(op->ID);
  EXPECT_EQ(last.State, "cancelled");
  EXPECT_EQ(last.Message, "Analysis cancelled");
  EXPECT_FALSE(last.Failure);
  // Archiving and the refused save both concern the end of this run, yet only one terminal event
  // may reach the client.
  EXPECT_EQ(env.events.terminals(op->ID).size(), 1u);
  EXPECT_EQ(env.stored(session.ID).LatestAnalysisRun->Status, "cancelled");
  // The harness did deliver a review, but nothing of it may appear in the archived session.
  EXPECT_FALSE(env.stored(session.ID).Analysis);
}

// A step that fails because the run was cancelled reports the cancellation: here the re-read of
// the session after a preparation the cache already held.
TEST(AnalysisPipelineTest, ACancelledReReadIsACancellation) {
  auto stub = ScriptedHarness::make("claude");
  stub->setBody(testing::completeAtSnapshot);
  AnalysisAppEnv env({.fakeAgents = false, .adapters = {stub}});
  domain::ReviewSession session = env.readyPullRequest(7);
  ASSERT_TRUE(env.app->sessions().GetChangedFiles(session.ID));  // prepared and cached
  std::atomic<bool> once{false};
  env.events.onOperation([&](const Operation& op) {
    // The stage is announced before ensurePrepared is called, so the cancellation is in place
    // before the remaining steps of the run.
    if (op.Stage == StagePreparingContext && !once.exchange(true)) {
      EXPECT_TRUE(env.app->analysis().CancelOperation(op.ID));
    }
  });
  env.app->startup(env.shell());
  auto op = env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
  ASSERT_TRUE(op);
  Operation last = env.events.waitForEnd(op->ID);
  EXPECT_EQ(last.State, "cancelled");
  // A cancellation must not look like a context access failure, which is what the same error would
  // become if endEarly did not test for it.
  EXPECT_FALSE(last.Failure);
  EXPECT_EQ(env.stored(session.ID).LatestAnalysisRun->Status, "cancelled");
  // The run ended before a bundle was built, so the harness was never called.
  EXPECT_TRUE(stub->inputs().empty());
}

}  // namespace
}  // namespace tamberlow::app
