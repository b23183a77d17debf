// The analysis operations called as a hostile page would call them, through the table the shell
// binds: a second request after a restart, and archiving and deleting a session while requests
// for its analysis race them. No answer carries the database's constraint text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/operations.h"
#include "internal/base/json.h"
#include "testing/app_analysis_env.h"

namespace tamberlow::app {
namespace {

using base::json::Value;
using testing::AnalysisAppEnv;
using testing::ScriptedHarness;

struct Env {
  Env() {
    claude->setBody(testing::completeAtSnapshot);
    codex->setBody(testing::completeAtSnapshot);
  }
  std::shared_ptr<ScriptedHarness> claude = ScriptedHarness::make("claude");
  std::shared_ptr<ScriptedHarness> codex = ScriptedHarness::make("codex");
  AnalysisAppEnv env{{.fakeAgents = false, .adapters = {codex, claude}}};
};

Value startArgs(const std::string& sessionID) {
  return Value::array(
      {sessionID,
       Value{{"profile", {{"harness", "claude"}, {"model", "opus"}, {"reasoning", "high"}}}}});
}

void expectPlainWords(const base::Error& err) {
  EXPECT_THAT(err.text(), ::testing::Not(::testing::HasSubstr("constraint")));
  EXPECT_THAT(err.text(), ::testing::Not(::testing::HasSubstr("FOREIGN KEY")));
}

TEST(HostileAnalysisCallsTest, ASecondRequestAfterARestartIsRefusedInWords) {
  Env s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  shell::Operations ops = appOperations(*s.env.app);
  // Before startup no worker claims it: the run stays queued.
  auto first = ops.at("StartAnalysisWithProfile")(startArgs(session.ID));
  ASSERT_TRUE(first) << first.error().text();

  // After a restart only the store knows of the queued run.
  s.env.restart();
  ops = appOperations(*s.env.app);
  auto second = ops.at("StartAnalysisWithProfile")(startArgs(session.ID));
  ASSERT_FALSE(second);
  expectPlainWords(second.error());
  EXPECT_EQ(second.error().text(),
            "start analysis run: analysis is already queued or running for this session");
  auto runs = s.env.app->storeForTest().ListAnalysisRuns(s.env.ctx(), session.ID);
  ASSERT_TRUE(runs) << runs.error().text();
  EXPECT_EQ(runs->size(), 1u) << "no second run";
}

TEST(HostileAnalysisCallsTest, ArchivingAndDeletingWhileRequestsRace) {
  Env s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  s.env.app->startup(s.env.shell());
  shell::Operations ops = appOperations(*s.env.app);
  const Value id = Value::array({session.ID});
  std::atomic<bool> gone{false};
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      while (!gone) {
        auto r = ops.at("StartAnalysisWithProfile")(startArgs(session.ID));
        if (!r) expectPlainWords(r.error());
        auto c = ops.at("GetActiveAnalysisOperation")(id);
        if (!c) expectPlainWords(c.error());
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 400 && !gone; ++i) {
        auto a = ops.at("ArchiveSession")(id);
        if (!a) expectPlainWords(a.error());
        auto d = ops.at("DeleteArchivedSession")(id);
        if (d) {
          gone = true;
        } else {
          expectPlainWords(d.error());
        }
      }
      gone = true;
    });
  }
  // Whatever won, what is left is consistent: a deleted session has no run left in the store and
  // none registered, and the App ends without waiting on one.
  auto stored = s.env.app->storeForTest().GetSession(s.env.ctx(), session.ID);
  if (!stored) {
    auto runs = s.env.app->storeForTest().ListAnalysisRuns(s.env.ctx(), session.ID);
    ASSERT_TRUE(runs) << runs.error().text();
    EXPECT_TRUE(runs->empty());
    auto active = s.env.app->analysis().GetActiveAnalysisOperation(session.ID);
    ASSERT_TRUE(active) << active.error().text();
    EXPECT_TRUE(testing::eventually([&] {
      auto a = s.env.app->analysis().GetActiveAnalysisOperation(session.ID);
      return a && !*a;
    }));
  }
  s.env.app->shutdown(s.env.shell());
}

// A harness that throws on the worker that takes up a run (no agent's words: a fault in code):
// that run ends alone as a failure that says so, and the worker takes up the next run.
TEST(HostileAnalysisCallsTest, ARunThatThrowsEndsAloneAsAFailure) {
  Env s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> throwing{true};
  s.claude->setProbeGate([&](const base::Context&) {
    if (throwing && std::this_thread::get_id() != caller) {
      throw std::length_error("vector::_M_realloc_insert");
    }
  });
  ASSERT_TRUE(s.env.app->SaveAnalysisDefaults({"claude", "", ""}));
  s.env.app->startup(s.env.shell());
  auto first = s.env.app->analysis().StartAnalysis(session.ID);
  ASSERT_TRUE(first) << first.error().text();
  Operation failed = s.env.events.waitForEnd(first->ID);
  ASSERT_EQ(failed.State, "failed") << failed.Message;
  ASSERT_TRUE(failed.Failure);
  EXPECT_EQ(failed.Failure->Code, "provider_failed");
  EXPECT_EQ(failed.Failure->TechnicalDetails, "analysis run: vector::_M_realloc_insert");
  EXPECT_EQ(s.env.stored(session.ID).LatestAnalysisRun->Status, "failed");

  throwing = false;
  std::optional<Operation> next;
  ASSERT_TRUE(testing::eventually([&] {
    auto started = s.env.app->analysis().StartAnalysis(session.ID);
    if (started) next = *started;
    return started.has_value();
  }));
  EXPECT_EQ(s.env.events.waitForEnd(next->ID).State, "completed");
  s.env.app->shutdown(s.env.shell());
}

// Lines the agent CLI prints mid-run that are not one JSON object (a banner, an object dumped the
// way Node prints it, a record cut short) reach the live progress reader on the thread that
// copies the CLI's output. The run they come in ends as a failure that names the line, and the
// App runs the next analysis as ever.
TEST(HostileAnalysisCallsTest, LinesNoReaderCanReadEndOnlyTheirRun) {
  AnalysisAppEnv env;
  const Value stray = Value::array({"{0", "{x}", "{ type: 'x' }", R"({"\s"})"});
  env.claude->setScenario(base::json::dump(Value{{"live", {{"strayLines", stray}}}}));
  domain::ReviewSession session = env.readyPullRequest(7);
  ASSERT_TRUE(env.app->SaveAnalysisDefaults({"claude", "", ""}));
  env.app->startup(env.shell());
  auto op = env.app->analysis().StartAnalysis(session.ID);
  ASSERT_TRUE(op) << op.error().text();
  Operation last = env.events.waitForEnd(op->ID, std::chrono::seconds(120));
  ASSERT_EQ(last.State, "failed") << last.Message;
  ASSERT_TRUE(last.Failure);
  EXPECT_EQ(last.Failure->Code, "malformed_structured_output");
  EXPECT_THAT(last.Failure->TechnicalDetails, ::testing::StartsWith("invalid Claude stream line "));

  env.claude->setScenario("{}");
  std::optional<Operation> next;
  ASSERT_TRUE(testing::eventually([&] {
    auto started = env.app->analysis().StartAnalysis(session.ID);
    if (started) next = *started;
    return started.has_value();
  }));
  Operation second = env.events.waitForEnd(next->ID, std::chrono::seconds(120));
  EXPECT_EQ(second.State, "completed")
      << (second.Failure ? second.Failure->TechnicalDetails : second.Message);
  env.app->shutdown(env.shell());
}

}  // namespace
}  // namespace tamberlow::app
