// Analyses while the store cannot write: its file on a small disk that the test fills (a tmpfs
// mounted over the database folder) while a run loads its context, while it saves its result,
// and while a run waits in the queue. A run that ends is over in memory whatever the store
// answered, and the store gets its end once it takes writes again, without a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "app/analysis_queue.h"
#include "internal/base/files.h"
#include "testing/app_analysis_env.h"
#include "testing/small_disk.h"

namespace tamberlow::app {
namespace {

using testing::AnalysisAppEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReviewAppEnv;
using testing::ScriptedHarness;

const domain::AnalysisProfile kOpus{"claude", "opus", "high"};
constexpr const char* kDiskFull = "the disk that holds Tamberlow's database is full";

// An App over scripted harnesses whose database folder is a small disk of its own, with pull
// request 7 opened.
struct FullDiskEnv {
  FullDiskEnv() {
    claude->setBody(testing::completeAtSnapshot);
    session = env.readyPullRequest(7);
    std::string folder = base::dirName(env.app->paths().Database);
    env.app.reset();
    disk = std::make_unique<testing::SmallDisk>(folder);
    env.restart();
  }
  ~FullDiskEnv() {
    // The App goes before its disk.
    env.app.reset();
  }
  base::Expected<Operation> start() {
    return env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
  }
  domain::AnalysisRun stored(const std::string& runID) {
    auto run = env.app->storeForTest().GetAnalysisRun(env.ctx(), runID);
    EXPECT_TRUE(run) << run.error().text();
    return run ? *run : domain::AnalysisRun{};
  }
  // Over for the page: no active operation, the session not running, no cancellation.
  void expectOver(const Operation& op, const std::string& sessionStatus) {
    // A run releases the session just after its terminal event.
    ASSERT_TRUE(
        testing::eventually([&] { return !env.app->analysis().sessionRunActive(session.ID); }));
    auto active = env.app->analysis().GetActiveAnalysisOperation(session.ID);
    ASSERT_TRUE(active) << active.error().text();
    EXPECT_FALSE(*active);
    auto shown = env.app->sessions().GetSession(session.ID);
    ASSERT_TRUE(shown) << shown.error().text();
    EXPECT_EQ(shown->AnalysisStatus, sessionStatus);
    ASSERT_TRUE(shown->LatestAnalysisRun);
    EXPECT_EQ(shown->LatestAnalysisRun->ID, op.ID);
    EXPECT_EQ(shown->LatestAnalysisRun->Status, "failed");
    auto cancel = env.app->analysis().CancelOperation(op.ID);
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error().text(), kOperationNotActive);
  }

  std::shared_ptr<ScriptedHarness> claude = ScriptedHarness::make("claude");
  AnalysisAppEnv env{{.fakeAgents = false, .adapters = {claude}}};
  domain::ReviewSession session;
  std::unique_ptr<testing::SmallDisk> disk;
};

// The disk fills while the run loads the discussion and checks: the save of the reloaded
// session fails and so does the record of that failure. The operation says that the analysis
// could not be recorded (no result had come), the run is over for the page, a new request is
// refused for the disk while it is full, and once there is room the next request writes the
// old run's end first and runs.
TEST(AnalysisStoreFaultTest, ARunWhoseFailureCannotBeRecordedIsOverAndRecordedOnceThereIsRoom) {
  FullDiskEnv f;
  ASSERT_TRUE(f.disk->mounted());
  const std::string held = f.env.dir.join("reviews.held");
  const std::string release = f.env.dir.join("reviews.release");
  f.env.publishContext(7, f.session.HeadSHA, ReviewAppEnv::held(held, release, "[[]]"));
  f.env.app->startup(f.env.shell());
  auto op = f.start();
  ASSERT_TRUE(op) << op.error().text();
  ASSERT_TRUE(ReviewAppEnv::waitForFile(held));
  f.disk->fill();
  testing::writeFile(release, "");

  testing::expectFailedWith(
      f.env.events.waitForEnd(op->ID), "persistence_failed", "Analysis could not be recorded",
      "Tamberlow could not record the analysis in its database before it received a result.",
      kDiskFull);
  // The store could not take the end: the fault was real.
  EXPECT_EQ(f.stored(op->ID).Status, "preparing");
  f.expectOver(*op, "failed");

  auto refused = f.start();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr(kDiskFull));
  EXPECT_THAT(refused.error().text(), Not(HasSubstr("already")));

  f.disk->empty();
  auto retry = f.start();
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(f.env.events.waitForEnd(retry->ID).State, "completed");
  domain::AnalysisRun ended = f.stored(op->ID);
  EXPECT_EQ(ended.Status, "failed");
  ASSERT_TRUE(ended.Failure);
  // The store keeps why the run ended.
  EXPECT_EQ(ended.Failure->Code, "context_access_failed");
  EXPECT_THAT(ended.Failure->TechnicalDetails, HasSubstr(kDiskFull));
}

// The disk fills while the harness works: its result cannot be saved, nor the failure. The
// operation keeps the words of a save failure after a result; the run is over for the page, and
// once there is room the workers write its end by themselves, before any new request.
TEST(AnalysisStoreFaultTest, AResultThatCannotBeSavedEndsTheRunAndItsEndIsWrittenOnceThereIsRoom) {
  FullDiskEnv f;
  ASSERT_TRUE(f.disk->mounted());
  testing::SmallDisk* disk = f.disk.get();
  f.claude->setBody([disk](agent::RunReporter& run, const agent::AnalyzeInput& in) {
    disk->fill();
    return testing::completeAtSnapshot(run, in);
  });
  f.env.app->startup(f.env.shell());
  auto op = f.start();
  ASSERT_TRUE(op) << op.error().text();

  testing::expectFailedWith(
      f.env.events.waitForEnd(op->ID), "persistence_failed", "Analysis could not be saved",
      "Tamberlow received a result but could not save the guided review.", kDiskFull);
  EXPECT_EQ(f.stored(op->ID).Status, "running");
  f.expectOver(*op, "failed");

  f.disk->empty();
  ASSERT_TRUE(testing::eventually([&] { return f.stored(op->ID).Status == "failed"; }));
  EXPECT_EQ(f.stored(op->ID).Failure->Code, "persistence_failed");
  EXPECT_EQ(f.env.stored(f.session.ID).AnalysisStatus, "failed");
  f.claude->setBody(testing::completeAtSnapshot);
  auto retry = f.start();
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(f.env.events.waitForEnd(retry->ID).State, "completed");
}

// A run queued while the disk is full: the workers cannot claim it, and the operation says it
// waits for disk space, also to a view that picks it up; once there is room it runs by itself.
TEST(AnalysisStoreFaultTest, AQueuedRunSaysItWaitsForDiskSpaceAndRunsOnceThereIsRoom) {
  FullDiskEnv f;
  ASSERT_TRUE(f.disk->mounted());
  // Queued before the workers start, then the disk fills.
  auto op = f.start();
  ASSERT_TRUE(op) << op.error().text();
  f.disk->fill();
  f.env.app->startup(f.env.shell());
  auto waitsForSpace = [&] {
    for (const Operation& sent : f.env.events.operations(op->ID)) {
      if (sent.State == "queued" && sent.Message == MessageWaitingForSpace) return true;
    }
    return false;
  };
  ASSERT_TRUE(f.env.events.waitFor([&](const auto&) { return waitsForSpace(); }));
  EXPECT_EQ(std::string(MessageWaitingForSpace),
            "Waiting for disk space: the disk that holds Tamberlow's database is full");
  auto active = f.env.app->analysis().GetActiveAnalysisOperation(f.session.ID);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->operation.State, "queued");
  EXPECT_EQ((*active)->operation.Message, MessageWaitingForSpace);

  f.disk->empty();
  EXPECT_EQ(f.env.events.waitForEnd(op->ID).State, "completed");
  std::vector<std::string> stages = f.env.events.stages(op->ID);
  EXPECT_EQ(stages.back(), "complete");
}

}  // namespace
}  // namespace tamberlow::app
