// Archiving, deleting and purging sessions whose analysis is queued or still running: archiving
// cancels it, and while a cancelled run has not yet ended, neither a delete nor the clean-up job
// removes its session, and the job keeps the bundle the run reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/analysis_queue.h"
#include "app/archive.h"
#include "testing/app_analysis_env.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
using testing::AnalysisAppEnv;
using testing::ScriptedHarness;

const domain::AnalysisProfile kOpus{"claude", "opus", "high"};

struct Env {
  std::shared_ptr<ScriptedHarness> claude = ScriptedHarness::make("claude");
  std::shared_ptr<ScriptedHarness> codex = ScriptedHarness::make("codex");
  AnalysisAppEnv env{{.fakeAgents = false, .adapters = {codex, claude}}};
  App& app() { return *env.app; }
  std::string runStatus(const std::string& id) {
    auto r = app().storeForTest().GetAnalysisRun(env.ctx(), id);
    return r ? r->Status : r.error().text();
  }
};

TEST(ArchiveAnalysisTest, ArchivingCancelsAQueuedAnalysis) {
  Env s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  // Before startup no worker claims it: the run stays queued and registered.
  auto op = s.app().analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
  ASSERT_TRUE(op) << op.error().text();
  auto archived = s.app().archive().ArchiveSession(session.ID);
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(s.runStatus(op->ID), "cancelled");
  EXPECT_EQ(archived->AnalysisStatus, "notStarted");
  auto active = s.app().analysis().GetActiveAnalysisOperation(session.ID);
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_FALSE(*active);
  // Nothing is registered any more, so the session can go.
  ASSERT_TRUE(s.app().archive().DeleteArchivedSession(session.ID));
}

// An archived session is refused an analysis in words, before any harness is probed, and is
// deleted as if nobody had asked.
TEST(ArchiveAnalysisTest, AnArchivedSessionIsRefusedAnAnalysis) {
  Env s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  ASSERT_TRUE(s.app().storeForTest().SaveAnalysisProfile(s.env.ctx(), kOpus));
  ASSERT_TRUE(s.app().archive().ArchiveSession(session.ID));
  const int probes = s.claude->probes();
  struct Case {
    std::string name;
    std::function<base::Expected<Operation>()> start;
  };
  const Case cases[] = {
      {"with the saved default", [&] { return s.app().analysis().StartAnalysis(session.ID); }},
      {"with a profile",
       [&] {
         return s.app().analysis().StartAnalysisWithProfile(session.ID, {kOpus, true});
       }},
      {"without a profile",
       [&] {
         return s.app().analysis().StartAnalysisWithProfile(session.ID, {{}, false});
       }},
  };
  for (const Case& c : cases) {
    base::Expected<Operation> refused = c.start();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), kAnalysisOfArchivedSession) << c.name;
  }
  EXPECT_EQ(s.claude->probes(), probes);
  auto latest = s.app().storeForTest().LatestAnalysisRun(s.env.ctx(), session.ID);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_FALSE(*latest);
  EXPECT_TRUE(s.app().archive().DeleteArchivedSession(session.ID));
}

// The archive comes while a start resolves its harness (the probe blocks until the archive has
// returned): the start is refused, no run is recorded or analysed, and the session can go.
TEST(ArchiveAnalysisTest, AnArchiveWhileTheHarnessResolvesRefusesTheStart) {
  for (bool probeHonoursCancel : {false, true}) {
    SCOPED_TRACE(probeHonoursCancel ? "the probe ends when cancelled" : "the probe runs on");
    Env s;
    domain::ReviewSession session = s.env.readyPullRequest(7);
    std::mutex mu;
    std::condition_variable_any cv;
    bool probing = false, release = false;
    s.claude->setProbeGate([&](const base::Context& ctx) {
      std::unique_lock lock(mu);
      probing = true;
      cv.notify_all();
      if (probeHonoursCancel) {
        (void)base::waitFor(ctx, cv, lock, [&] { return release; });
      } else {
        cv.wait(lock, [&] { return release; });
      }
    });
    base::Expected<Operation> started = base::fail("not run");
    std::thread starting([&] {
      started = s.app().analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
    });
    bool probed = false;
    {
      std::unique_lock lock(mu);
      probed = cv.wait_for(lock, 20s, [&] { return probing; });
    }
    base::Expected<domain::ReviewSession> archived = s.app().archive().ArchiveSession(session.ID);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    starting.join();
    ASSERT_TRUE(probed);
    ASSERT_TRUE(archived) << archived.error().text();

    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), kAnalysisOfArchivedSession);
    auto latest = s.app().storeForTest().LatestAnalysisRun(s.env.ctx(), session.ID);
    ASSERT_TRUE(latest) << latest.error().text();
    EXPECT_FALSE(*latest);
    EXPECT_TRUE(s.claude->inputs().empty());
    EXPECT_TRUE(s.app().archive().DeleteArchivedSession(session.ID));
  }
}

// A run that goes on after its cancellation until the test lets it end.
TEST(ArchiveAnalysisTest, ACancelledRunStillEndingKeepsItsSessionAndBundle) {
  Env s;
  std::atomic<bool> running{false}, release{false};
  s.claude->setBody([&](agent::RunReporter& run, const agent::AnalyzeInput&) {
    if (!run.Started()) return run.EndedEvent();
    running = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return run.EndedEvent();
  });
  domain::ReviewSession session = s.env.readyPullRequest(7);
  s.app().startup(s.env.shell());
  auto op = s.app().analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
  ASSERT_TRUE(op) << op.error().text();
  ASSERT_TRUE(testing::eventually([&] { return running.load(); }));

  ASSERT_TRUE(s.app().archive().ArchiveSession(session.ID));
  base::Status deleted = s.app().archive().DeleteArchivedSession(session.ID);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), kAnalysisStillFinishing);

  // Past the retention, with the run's bundle a day old: the job keeps both.
  std::set<std::string> bundles = s.app().analysis().activeBundles();
  ASSERT_EQ(bundles.size(), 1u);
  const std::string bundle = *bundles.begin();
  base::Time old = s.env.clock->now().add(-48h);
  struct timespec times[2] = {{old.unixSeconds(), 0}, {old.unixSeconds(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, bundle.c_str(), times, 0), 0);
  s.env.clock->advance(40 * 24h);
  ASSERT_TRUE(s.app().archive().runArchiveCleanup(base::Context::background()));
  EXPECT_TRUE(s.app().storeForTest().GetSession(s.env.ctx(), session.ID));
  EXPECT_EQ(::access(bundle.c_str(), F_OK), 0);

  // Once the run has ended, the next job purges the session.
  release = true;
  ASSERT_TRUE(testing::eventually([&] { return s.app().analysis().activeBundles().empty(); }));
  ASSERT_TRUE(testing::eventually([&] {
    auto active = s.app().analysis().GetActiveAnalysisOperation(session.ID);
    return active && !*active;
  }));
  EXPECT_EQ(s.runStatus(op->ID), "cancelled");
  // The run lets go of its session a moment after its last event and its bundle: a job in that
  // moment still keeps the session, the one after purges it.
  base::Expected<domain::ReviewSession> gone = session;
  ASSERT_TRUE(testing::eventually([&] {
    if (!s.app().archive().runArchiveCleanup(base::Context::background())) return false;
    gone = s.app().storeForTest().GetSession(s.env.ctx(), session.ID);
    return !gone.has_value();
  }));
  EXPECT_TRUE(base::is(gone.error(), persistence::ErrNotFound));
}

}  // namespace
}  // namespace tamberlow::app
