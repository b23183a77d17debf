// The analysis queue and live operations through App: starting and refusing requests, the
// workers, cancellation in every state, and the snapshot a reopened view reads. The harnesses
// are scripted; the repositories, the store and the pipeline around them are real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "app/analysis_queue.h"
#include "app/operations.h"
#include "internal/agent/failure.h"
#include "internal/base/json.h"
#include "testing/app_analysis_env.h"
#include "testing/store_fixture.h"

namespace tamberlow::app {
namespace {

using base::json::Value;
using testing::AnalysisAppEnv;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::GitOrigin;
using ::testing::HasSubstr;
using testing::ScriptedHarness;

const domain::AnalysisProfile kOpus{"claude", "opus", "high"};

// Scripted harnesses under both IDs, completing every run unless a test says otherwise.
struct Stubs {
  Stubs() {
    claude->setBody(testing::completeAtSnapshot);
    codex->setBody(testing::completeAtSnapshot);
  }
  base::Expected<Operation> start(const std::string& sessionID,
                                  std::optional<domain::AnalysisProfile> profile = kOpus,
                                  bool saveAsDefault = false) {
    return env.app->analysis().StartAnalysisWithProfile(sessionID,
                                                        {std::move(profile), saveAsDefault});
  }
  Operation started(const std::string& sessionID,
                    std::optional<domain::AnalysisProfile> profile = kOpus) {
    auto op = start(sessionID, std::move(profile));
    EXPECT_TRUE(op) << op.error().text();
    return op ? *op : Operation{};
  }
  // Started once the session's previous run has released it: its terminal event comes before
  // the release.
  base::Expected<Operation> startWhenFree(const std::string& sessionID,
                                          const domain::AnalysisProfile& profile = kOpus) {
    for (int i = 0;; ++i) {
      auto op = start(sessionID, profile);
      if (op || op.error().text() != kAnalysisAlreadyRunning || i == 2000) return op;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Operation startedWhenFree(const std::string& sessionID,
                            const domain::AnalysisProfile& profile = kOpus) {
    auto op = startWhenFree(sessionID, profile);
    EXPECT_TRUE(op) << op.error().text();
    return op ? *op : Operation{};
  }
  // Every claude run fails as too large for the harness.
  void everyRunTooLarge() {
    claude->setBody([](agent::RunReporter&, const agent::AnalyzeInput&) {
      return agent::FailureEvent(agent::FailureKind::InputTooLarge,
                                 base::Error("prompt is too long"));
    });
  }
  domain::AnalysisRun run(const std::string& id) {
    auto r = env.app->storeForTest().GetAnalysisRun(env.ctx(), id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : domain::AnalysisRun{};
  }
  std::string dbPath() const { return env.app->paths().Database; }
  // Starts the App with every claim refused by the database, so that runs stay queued while the
  // page receives events.
  void startupWithoutClaims() {
    persistence::fixture::RawDB raw(dbPath());
    raw.exec(
        "CREATE TRIGGER no_claims BEFORE UPDATE ON analysis_runs WHEN NEW.status = 'preparing' "
        "BEGIN SELECT RAISE(ABORT, 'claims refused'); END");
    env.app->startup(env.shell());
  }

  std::shared_ptr<ScriptedHarness> claude = ScriptedHarness::make("claude");
  std::shared_ptr<ScriptedHarness> codex = ScriptedHarness::make("codex");
  AnalysisAppEnv env{{.fakeAgents = false, .adapters = {codex, claude}}};
};

// A latch a run body waits on, honouring the run's context.
class Latch {
 public:
  void open() { open_ = true; }
  bool wait(const base::Context& ctx) {
    while (!open_) {
      if (!base::sleepFor(ctx, std::chrono::milliseconds(5))) return false;
    }
    return true;
  }

 private:
  std::atomic<bool> open_{false};
};

void expectConfigurationRequired(const base::Error& err) {
  EXPECT_EQ(err.text(), "Choose an installed analysis harness before starting the first analysis.");
  const agent::ResolutionError* re = base::as<agent::ResolutionError>(err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Failure,
            (domain::AnalysisFailure{"configuration_required", "AI analysis is not configured",
                                     "Choose an installed analysis harness before starting the "
                                     "first analysis.",
                                     "configure", false, ""}));
}

// ---- starting ----

TEST(StartAnalysisTest, WithoutADefaultTheRefusalComesBeforeTheSession) {
  Stubs s;
  auto unknown = s.env.app->analysis().StartAnalysis("no-such-session");
  ASSERT_FALSE(unknown);
  expectConfigurationRequired(unknown.error());
  EXPECT_EQ(s.claude->probes(), 0);

  // Asked without a profile, the session is read first: an unknown one is the store's refusal.
  auto noSession = s.env.app->analysis().StartAnalysisWithProfile("no-such-session", {});
  ASSERT_FALSE(noSession);
  EXPECT_TRUE(base::is(noSession.error(), persistence::ErrNotFound)) << noSession.error().text();
  domain::ReviewSession session = s.env.readyPullRequest(7);
  auto noDefault = s.env.app->analysis().StartAnalysisWithProfile(session.ID, {});
  ASSERT_FALSE(noDefault);
  expectConfigurationRequired(noDefault.error());
  EXPECT_TRUE(s.env.events.all().empty());
}

TEST(StartAnalysisTest, QueuesOneRunPerSession) {
  Stubs s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  ASSERT_TRUE(s.env.app->SaveAnalysisDefaults(kOpus));
  auto op = s.env.app->analysis().StartAnalysis(session.ID);
  ASSERT_TRUE(op) << op.error().text();
  EXPECT_EQ(op->ID.size(), 32u);
  EXPECT_EQ(op->RunID, op->ID);
  EXPECT_EQ(op->SessionID, session.ID);
  EXPECT_EQ(op->Kind, "analysis");
  EXPECT_EQ(op->Stage, "queued");
  EXPECT_EQ(op->State, "queued");
  EXPECT_EQ(op->Message, "Waiting for an analysis worker");
  EXPECT_FALSE(op->Failure);

  domain::AnalysisRun run = s.run(op->ID);
  EXPECT_EQ(run.Status, "queued");
  EXPECT_EQ(run.Profile, kOpus);
  EXPECT_EQ(run.HarnessVersion, "1.0.0");
  EXPECT_EQ(run.ContextTransport, "tamberlowTools");
  EXPECT_EQ(run.SchemaVersion, 2);
  EXPECT_EQ(run.InputFingerprint.size(), 64u);
  EXPECT_EQ(s.env.stored(session.ID).AnalysisStatus, "queued");
  Value json = base::json::toValue(*op);
  EXPECT_FALSE(json.contains("progress"));
  EXPECT_FALSE(json.contains("failure"));
  // Before startup nothing reaches the page, but the history and the log have the event.
  EXPECT_TRUE(s.env.events.all().empty());
  auto inMemory = s.env.app->analysis().GetActiveAnalysisOperation(session.ID);
  ASSERT_TRUE(inMemory && *inMemory);
  EXPECT_EQ((*inMemory)->events, std::vector<Operation>{*op});
  auto log = s.env.app->storeForTest().ListOperations(s.env.ctx(), 10);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Subject, session.ID);
  EXPECT_EQ((*log)[0].Status, "queued");
  EXPECT_EQ((*log)[0].Detail, "Waiting for an analysis worker");
  EXPECT_EQ((*log)[0].UpdatedAt, op->UpdatedAt);

  auto twice = s.start(session.ID);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "analysis is already running for this session");

  // After a restart only the store knows of the queued run, and refuses the second one.
  s.env.restart();
  auto afterRestart = s.start(session.ID);
  ASSERT_FALSE(afterRestart);
  EXPECT_EQ(afterRestart.error().text(),
            "start analysis run: analysis is already queued or running for this session");
  // The refused request left no registration: the view reads the stored run.
  auto snapshot = s.env.app->analysis().GetActiveAnalysisOperation(session.ID);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  ASSERT_TRUE(*snapshot);
  EXPECT_EQ((*snapshot)->operation.ID, op->ID);
  EXPECT_EQ((*snapshot)->operation.Stage, "queued");
  EXPECT_EQ((*snapshot)->operation.State, "queued");
  EXPECT_EQ((*snapshot)->operation.Message, "Waiting for an analysis worker");
  EXPECT_EQ((*snapshot)->operation.UpdatedAt, s.run(op->ID).UpdatedAt);
  EXPECT_EQ((*snapshot)->events, std::vector<Operation>{(*snapshot)->operation});
}

TEST(StartAnalysisTest, ARequestedDefaultIsSavedAfterTheOversizedCheckAndBeforeTheBusyOne) {
  Stubs s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  s.started(session.ID);
  const domain::AnalysisProfile sonnet{"claude", "sonnet", "low"};
  auto busy = s.start(session.ID, sonnet, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "analysis is already running for this session");
  EXPECT_EQ(*s.env.app->storeForTest().GetAnalysisProfile(s.env.ctx()), sonnet);

  // A profile that does not resolve is refused before anything is saved.
  auto unresolved = s.start(session.ID, domain::AnalysisProfile{"claude", "sonnet", "ultra"}, true);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(), "Choose a reasoning level supported by the selected model.");
  EXPECT_EQ(*s.env.app->storeForTest().GetAnalysisProfile(s.env.ctx()), sonnet);
}

// A run the harness found too large is not repeated unchanged: not for the same profile,
// harness version, revisions and pull request (whatever its discussion and checks, which every
// run reloads).
TEST(StartAnalysisTest, AnUnchangedOversizedRequestIsNotRepeated) {
  Stubs s;
  std::atomic<agent::FailureKind> failWith{agent::FailureKind::InputTooLarge};
  s.claude->setBody([&](agent::RunReporter&, const agent::AnalyzeInput&) {
    return agent::FailureEvent(failWith.load(), base::Error("prompt is too long"));
  });
  domain::ReviewSession session = s.env.readyPullRequest(7);
  // The discussion and checks as the runs will reload them: a reload that changes nothing keeps
  // the fingerprint.
  ASSERT_TRUE(s.env.app->RefreshPullRequestContext(session.ID));
  s.env.app->startup(s.env.shell());
  auto runToEnd = [&](const domain::AnalysisProfile& p) {
    Operation op = s.startedWhenFree(session.ID, p);
    return s.env.events.waitForEnd(op.ID);
  };
  Operation first = runToEnd(kOpus);
  ASSERT_TRUE(first.Failure);
  EXPECT_EQ(first.Failure->Code, "input_too_large");

  struct Case {
    const char* what;
    std::function<void()> change;
    domain::AnalysisProfile profile;
    bool refused;
  };
  std::string head = session.HeadSHA;
  const domain::AnalysisProfile kMedium{"claude", "opus", "medium"};
  const domain::AnalysisProfile kMax{"claude", "opus", "max"};
  const Case cases[] = {
      {"unchanged", [] {}, kOpus, true},
      {"another level", [] {}, {"claude", "opus", "low"}, false},
      {"the first level again", [] {}, kOpus, false},  // the latest run is the other level's
      {"unchanged again", [] {}, kOpus, true},
      {"a new harness version",
       [&] {
         domain::HarnessCapabilities caps = s.claude->capabilities();
         caps.Version = "1.0.1";
         s.claude->setCapabilities(caps);
       },
       kOpus, false},
      {"another check run is no new request",
       [&] {
         s.env.gh.on({"api", "--paginate", "--slurp",
                      "repos/Octo/Widgets/commits/" + head + "/check-runs?per_page=100"},
                     FakeAnswer::ok(R"([{"check_runs":[{"id":6,"name":"lint",)"
                                    R"("status":"completed","conclusion":"skipped"}]}])"));
         ASSERT_TRUE(s.env.app->RefreshPullRequestContext(session.ID));
       },
       kOpus, true},
      {"a moved head",
       [&] {
         testing::FixturePullRequest moved =
             s.env.moveHead(7, [](GitOrigin& o) { o.write("c.txt", "more\n"); });
         s.env.publishContext(7, moved.revisions.HeadSHA, FakeAnswer::ok("[[]]"));
         s.env.open(7);
       },
       kOpus, false},
      {"a plan too large, unchanged",
       [&] {
         failWith = agent::FailureKind::PlanTooLarge;
         ASSERT_EQ(runToEnd(kMedium).Failure->Code, "retry_requires_replan");
       },
       kMedium, true},
      {"another failure, unchanged",
       [&] {
         failWith = agent::FailureKind::RateLimited;
         ASSERT_EQ(runToEnd(kMax).Failure->Code, "rate_limited");
       },
       kMax, false},
  };
  for (const Case& c : cases) {
    c.change();
    auto retry = s.startWhenFree(session.ID, c.profile);
    if (c.refused) {
      ASSERT_FALSE(retry) << c.what;
      EXPECT_EQ(retry.error().text(),
                "input_too_large: Tamberlow will not repeat the unchanged oversized analysis "
                "request; change the profile or analysis plan")
          << c.what;
      continue;
    }
    ASSERT_TRUE(retry) << c.what << ": " << retry.error().text();
    s.env.events.waitForEnd(retry->ID);
  }
}

// The inbox's retry opens the pull request again (which empties the stored discussion) and the
// overview's starts from the session as the last run left it: the same request is refused from
// either, whichever queued the run that was too large.
TEST(StartAnalysisTest, AnOversizedRequestIsRefusedFromTheInboxAndTheOverviewAlike) {
  Stubs s;
  s.everyRunTooLarge();
  domain::ReviewSession session = s.env.readyPullRequest(7);
  // Every run reloads a discussion of one review, which opening the pull request empties again.
  s.env.gh.on({"api", "--paginate", "--slurp",
               testing::ReviewAppEnv::pullPath(7) + "/reviews?per_page=100"},
              FakeAnswer::ok(testing::ReviewAppEnv::oneReview(session.HeadSHA)));
  s.env.app->startup(s.env.shell());
  const std::string kRefused =
      "input_too_large: Tamberlow will not repeat the unchanged oversized analysis request; "
      "change the profile or analysis plan";
  auto fromInbox = [&] {
    return s.env.app->analysis().QueueInboxAnalysis(testing::ReviewAppEnv::ref(7));
  };
  auto fromOverview = [&] { return s.start(session.ID); };

  // Queued from the overview, refused from the overview and then from the inbox.
  Operation first = s.env.events.waitForEnd(s.started(session.ID, kOpus).ID);
  ASSERT_TRUE(first.Failure);
  ASSERT_EQ(first.Failure->Code, "input_too_large");
  ASSERT_TRUE(s.env.app->SaveAnalysisDefaults(kOpus));
  auto overview = fromOverview();
  ASSERT_FALSE(overview);
  EXPECT_EQ(overview.error().text(), kRefused);
  auto inbox = fromInbox();
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error().text(), kRefused);

  // A moved head lifts the refusal; the run it queues from the inbox is too large again, and
  // the overview then refuses it.
  testing::FixturePullRequest moved =
      s.env.moveHead(7, [](GitOrigin& o) { o.write("c.txt", "more\n"); });
  s.env.publishContext(7, moved.revisions.HeadSHA,
                       FakeAnswer::ok(testing::ReviewAppEnv::oneReview(moved.revisions.HeadSHA)));
  auto queued = fromInbox();
  ASSERT_TRUE(queued) << queued.error().text();
  Operation second = s.env.events.waitForEnd(queued->operation.ID);
  ASSERT_TRUE(second.Failure);
  ASSERT_EQ(second.Failure->Code, "input_too_large");
  overview = fromOverview();
  ASSERT_FALSE(overview);
  EXPECT_EQ(overview.error().text(), kRefused);
  inbox = fromInbox();
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error().text(), kRefused);
  // A new profile lifts it from either path.
  auto another = s.start(session.ID, domain::AnalysisProfile{"claude", "opus", "low"});
  EXPECT_TRUE(another) << another.error().text();
}

// The pull request's own fields are part of the request: an edit on GitHub lifts the refusal
// once a path has read it (the inbox's opens the pull request again; the overview's starts from
// the session as stored, which is what its run would send). So does another transport.
TEST(StartAnalysisTest, AnEditedPullRequestOrAnotherTransportIsANewRequest) {
  Stubs s;
  s.everyRunTooLarge();
  domain::ReviewSession session = s.env.readyPullRequest(7);
  s.env.app->startup(s.env.shell());
  ASSERT_TRUE(s.env.app->SaveAnalysisDefaults(kOpus));
  const std::string kRefused =
      "input_too_large: Tamberlow will not repeat the unchanged oversized analysis request; "
      "change the profile or analysis plan";
  auto fromInbox = [&]() -> base::Expected<Operation> {
    TAMBERLOW_TRY_ASSIGN(InboxAnalysis queued,
                         s.env.app->analysis().QueueInboxAnalysis(testing::ReviewAppEnv::ref(7)));
    return queued.operation;
  };
  auto fromOverview = [&] { return s.start(session.ID); };
  auto tooLarge = [&](base::Expected<Operation> op) {
    ASSERT_TRUE(op) << op.error().text();
    Operation last = s.env.events.waitForEnd(op->ID);
    ASSERT_TRUE(last.Failure);
    EXPECT_EQ(last.Failure->Code, "input_too_large");
    EXPECT_TRUE(testing::eventually(
        [&] { return !*s.env.app->analysis().GetActiveAnalysisOperation(session.ID); }));
  };
  auto refused = [&](base::Expected<Operation> op, const char* what) {
    ASSERT_FALSE(op) << what;
    EXPECT_EQ(op.error().text(), kRefused) << what;
  };

  tooLarge(fromOverview());
  refused(fromOverview(), "unchanged, from the overview");
  refused(fromInbox(), "unchanged, from the inbox");
  // Labelled on GitHub: the stored session does not know yet; the inbox reads it.
  s.env.publish(7, R"([{"name":"needs-review"}])");
  refused(fromOverview(), "edited on GitHub, from the stored session");
  tooLarge(fromInbox());
  refused(fromOverview(), "edited and read, from the overview");
  refused(fromInbox(), "edited and read, from the inbox");

  // The harness offers only artifact files now.
  domain::HarnessCapabilities caps = s.claude->capabilities();
  caps.ContextTransports = base::List<std::string>({std::string(domain::ContextTransportArtifactFiles)});
  s.claude->setCapabilities(caps);
  auto other = fromOverview();
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(s.run(other->ID).ContextTransport, "artifactFiles");
}

// ---- the operation history and the snapshot ----

TEST(ActiveOperationTest, TheLastHundredEventsOfARunningAnalysis) {
  Stubs s;
  Latch release;
  s.claude->setBody([&](agent::RunReporter& run, const agent::AnalyzeInput& in) {
    for (int i = 0; i < 150; ++i) {
      if (!run.Progress("step " + std::to_string(i))) return run.EndedEvent();
    }
    if (!release.wait(run.Context())) return run.EndedEvent();
    return testing::completeAtSnapshot(run, in);
  });
  domain::ReviewSession session = s.env.readyPullRequest(7);
  s.env.app->startup(s.env.shell());
  Operation op = s.started(session.ID);
  ASSERT_TRUE(s.env.events.waitFor([&](const auto&) {
    std::vector<Operation> sent = s.env.events.operations(op.ID);
    return !sent.empty() && sent.back().Message == "step 149";
  }));

  auto snapshot = s.env.app->analysis().GetActiveAnalysisOperation(session.ID);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  ASSERT_TRUE(*snapshot);
  const std::vector<Operation>& events = (*snapshot)->events;
  // Queued, two loads, preparing and analysing came first; only the newest 100 are kept.
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().Message, "step 50");
  EXPECT_EQ(events.back().Message, "step 149");
  EXPECT_EQ((*snapshot)->operation, events.back());
  EXPECT_EQ(events.back().Stage, "analyzingChange");
  EXPECT_EQ(events.back().State, "running");
  std::vector<Operation> sent = s.env.events.operations(op.ID);
  EXPECT_EQ(events, std::vector<Operation>(sent.end() - 100, sent.end()));

  release.open();
  EXPECT_EQ(s.env.events.waitForEnd(op.ID).State, "completed");
  // Finished: the history is gone and the stored run is not active.
  auto after = s.env.app->analysis().GetActiveAnalysisOperation(session.ID);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(ActiveOperationTest, SessionIDs) {
  Stubs s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  for (const char* blank : {"", " ", " \t\u00a0"}) {
    auto r = s.env.app->analysis().GetActiveAnalysisOperation(blank);
    ASSERT_FALSE(r) << blank;
    EXPECT_EQ(r.error().text(), "session ID is required");
  }
  auto never = s.env.app->analysis().GetActiveAnalysisOperation(session.ID);
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  s.started(session.ID);
  auto padded = s.env.app->analysis().GetActiveAnalysisOperation(" " + session.ID + " ");
  ASSERT_TRUE(padded);
  EXPECT_FALSE(*padded);  // looked up as given
  auto exact = s.env.app->analysis().GetActiveAnalysisOperation(session.ID);
  ASSERT_TRUE(exact);
  ASSERT_TRUE(*exact);
  EXPECT_EQ((*exact)->operation.Stage, "queued");
}

// ---- cancelling ----

TEST(CancelOperationTest, AQueuedRunEndsAtOnce) {
  Stubs s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  s.startupWithoutClaims();
  Operation op = s.started(session.ID);
  ASSERT_TRUE(s.env.app->analysis().CancelOperation(op.ID));
  std::vector<Operation> sent = s.env.events.operations(op.ID);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Stage, "cancelled");
  EXPECT_EQ(sent[1].State, "cancelled");
  EXPECT_EQ(sent[1].Message, "Queued analysis cancelled");
  EXPECT_EQ(sent[1].RunID, op.ID);
  EXPECT_EQ(sent[1].SessionID, session.ID);
  domain::AnalysisRun run = s.run(op.ID);
  EXPECT_EQ(run.Status, "cancelled");
  EXPECT_FALSE(run.Failure);
  EXPECT_EQ(s.env.stored(session.ID).AnalysisStatus, "notStarted");
  EXPECT_FALSE(*s.env.app->analysis().GetActiveAnalysisOperation(session.ID));

  // Ended, unknown: nothing to cancel. The session is free for a new request.
  for (const std::string& id : {op.ID, std::string("no-such-operation"), std::string()}) {
    auto again = s.env.app->analysis().CancelOperation(id);
    ASSERT_FALSE(again) << id;
    EXPECT_EQ(again.error().text(), "operation is not active");
  }
  EXPECT_TRUE(s.start(session.ID));
}

// A claimed run is registered at its claim: a cancellation while its profile still resolves
// ends it as cancelled, whether the probe notices the cancellation or goes on to its answer, and
// no later stage starts.
TEST(CancelOperationTest, WhileTheClaimedRunResolvesItsProfile) {
  for (bool probeHonoursCancel : {true, false}) {
    SCOPED_TRACE(probeHonoursCancel ? "the probe ends with the cancellation"
                                    : "the probe answers after the cancellation");
    Stubs s;
    domain::ReviewSession session = s.env.readyPullRequest(7);
    const std::thread::id testThread = std::this_thread::get_id();
    std::atomic<bool> probing{false};
    Latch release;
    s.claude->setProbeGate([&](const base::Context& ctx) {
      if (std::this_thread::get_id() == testThread) return;
      probing = true;
      release.wait(probeHonoursCancel ? ctx : base::Context::background());
    });
    Operation op = s.started(session.ID);
    s.env.app->startup(s.env.shell());
    for (int i = 0; i < 2000 && !probing; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(probing);

    ASSERT_TRUE(s.env.app->analysis().CancelOperation(op.ID));
    release.open();
    Operation last = s.env.events.waitForEnd(op.ID);
    EXPECT_EQ(last.State, "cancelled");
    EXPECT_EQ(last.Message, "Analysis cancelled");
    EXPECT_EQ(s.env.events.terminals(op.ID).size(), 1u);
    EXPECT_EQ(s.run(op.ID).Status, "cancelled");
    EXPECT_FALSE(s.run(op.ID).Failure);
    for (const Operation& sent : s.env.events.operations(op.ID)) {
      EXPECT_TRUE(sent.Stage == "queued" || sent.Stage == "loadingPullRequestContext" ||
                  sent.Stage == "cancelled")
          << sent.Stage;
    }
    EXPECT_TRUE(s.claude->inputs().empty());
    // The session is free again.
    EXPECT_TRUE(testing::eventually(
        [&] { return !*s.env.app->analysis().GetActiveAnalysisOperation(session.ID); }));
    EXPECT_TRUE(s.startWhenFree(session.ID));
  }
}

// A cancellation races the worker's claim: whichever takes the run, it ends once, and the page's
// last word matches the stored run.
TEST(CancelOperationTest, RacingTheClaim) {
  Stubs s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  s.env.app->startup(s.env.shell());
  int cancelledQueued = 0, cancelledRunning = 0, completed = 0;
  for (int round = 0; round < 50; ++round) {
    Operation op = s.startedWhenFree(session.ID);
    base::Status cancel = s.env.app->analysis().CancelOperation(op.ID);
    Operation last = s.env.events.waitForEnd(op.ID);
    ASSERT_EQ(s.env.events.terminals(op.ID).size(), 1u) << "round " << round;
    domain::AnalysisRun run = s.run(op.ID);
    EXPECT_EQ(run.Status, last.State) << "round " << round;
    if (!cancel) {
      // Only a run that ended before the cancellation has nothing to cancel.
      EXPECT_EQ(cancel.error().text(), "operation is not active");
      EXPECT_EQ(last.State, "completed") << "round " << round;
    }
    if (last.Message == "Queued analysis cancelled") ++cancelledQueued;
    if (last.Message == "Analysis cancelled") ++cancelledRunning;
    if (last.State == "completed") ++completed;
    // Nothing follows the terminal event.
    EXPECT_TRUE(s.env.events.operations(op.ID).back().terminal());
  }
  EXPECT_EQ(cancelledQueued + cancelledRunning + completed, 50);
}

TEST(CancelOperationTest, FromTheSinkAtTheFirstAnalysisStageAndAtTheSave) {
  struct Case {
    const char* what;
    std::string stage;
    std::string wantState;
    std::string wantStored;
  };
  const Case cases[] = {
      // Before the run is marked running: the mark fails under the cancelled context.
      {"analysing", "analyzingChange", "cancelled", "cancelled"},
      // The save runs under the application's context and completes.
      {"saving", "savingReview", "completed", "completed"},
  };
  for (const Case& c : cases) {
    Stubs s;
    domain::ReviewSession session = s.env.readyPullRequest(7);
    std::atomic<bool> once{false};
    std::optional<base::Status> cancelled;
    s.env.events.onOperation([&](const Operation& op) {
      if (op.Stage == c.stage && !once.exchange(true))
        cancelled = s.env.app->analysis().CancelOperation(op.ID);
    });
    s.env.app->startup(s.env.shell());
    Operation op = s.started(session.ID);
    Operation last = s.env.events.waitForEnd(op.ID);
    ASSERT_TRUE(cancelled) << c.what;
    EXPECT_TRUE(*cancelled) << c.what;
    EXPECT_EQ(last.State, c.wantState) << c.what;
    EXPECT_EQ(s.run(op.ID).Status, c.wantStored) << c.what;
    EXPECT_EQ(s.env.events.terminals(op.ID).size(), 1u) << c.what;
    EXPECT_TRUE(s.env.bundlesReleased()) << c.what;
  }
}

// A cancellation at each stage of a run, from the sink of that stage's first event: the run ends
// cancelled once, no later stage starts, and a second cancellation or one of the ended run finds
// nothing to cancel.
TEST(CancelOperationTest, AtEachStageNoLaterStageStarts) {
  const std::vector<std::string> order = {"queued",           "loadingPullRequestContext",
                                          "preparingContext", "analyzingChange",
                                          "validatingOutput", "validatingEvidence",
                                          "savingReview"};
  for (size_t at = 1; at + 1 < order.size(); ++at) {
    const std::string& stage = order[at];
    SCOPED_TRACE(stage);
    Stubs s;
    domain::ReviewSession session = s.env.readyPullRequest(7);
    std::atomic<bool> once{false};
    std::optional<base::Status> cancelled, twice;
    s.env.events.onOperation([&](const Operation& op) {
      if (op.Stage != stage || once.exchange(true)) return;
      cancelled = s.env.app->analysis().CancelOperation(op.ID);
      twice = s.env.app->analysis().CancelOperation(op.ID);
    });
    s.env.app->startup(s.env.shell());
    Operation op = s.started(session.ID);
    Operation last = s.env.events.waitForEnd(op.ID);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(*cancelled);
    EXPECT_TRUE(*twice);  // still registered until the pipeline ends
    EXPECT_EQ(last.State, "cancelled");
    EXPECT_EQ(last.Message, "Analysis cancelled");
    EXPECT_EQ(s.run(op.ID).Status, "cancelled");
    EXPECT_EQ(s.env.events.terminals(op.ID).size(), 1u);
    for (const Operation& sent : s.env.events.operations(op.ID)) {
      auto place = std::find(order.begin(), order.end(), sent.Stage);
      if (sent.Stage == "cancelled") continue;
      ASSERT_NE(place, order.end()) << sent.Stage;
      EXPECT_LE(static_cast<size_t>(place - order.begin()), at) << sent.Stage;
    }
    EXPECT_FALSE(s.env.stored(session.ID).Analysis);
    // Once the pipeline has let the run go, there is nothing to cancel.
    EXPECT_TRUE(testing::eventually([&] { return !s.env.app->analysis().CancelOperation(op.ID); }));
    auto ended = s.env.app->analysis().CancelOperation(op.ID);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "operation is not active");
    EXPECT_TRUE(s.env.bundlesReleased());
  }
}

// ---- the workers ----

TEST(AnalysisWorkerTest, AClaimThatFailsIsRetriedWithoutAWakeUp) {
  Stubs s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  s.startupWithoutClaims();
  Operation op = s.started(session.ID);
  persistence::fixture::RawDB raw(s.dbPath());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(s.run(op.ID).Status, "queued");
  EXPECT_EQ(s.env.events.operations(op.ID).size(), 1u);
  raw.exec("DROP TRIGGER no_claims");
  EXPECT_EQ(s.env.events.waitForEnd(op.ID).State, "completed");
}

// A clock that, once armed, holds the test thread's first reading after a run was committed as
// queued (the stamp of its "queued" event) and lets the workers claim it meanwhile.
class QueuedEventGate final : public base::Clock {
 public:
  base::Time now() const override {
    std::function<void()> held;
    {
      std::lock_guard lock(mu_);
      if (action_ && std::this_thread::get_id() == thread_ && committed_()) held.swap(action_);
    }
    if (held) held();
    return base::Time::now();
  }
  // On the calling thread, once committed() holds: runs the action once before answering.
  void arm(std::function<bool()> committed, std::function<void()> action) {
    std::lock_guard lock(mu_);
    thread_ = std::this_thread::get_id();
    committed_ = std::move(committed);
    action_ = std::move(action);
  }

 private:
  mutable std::mutex mu_;
  std::thread::id thread_;
  std::function<bool()> committed_;
  mutable std::function<void()> action_;
};

// A worker may claim a run the moment it is inserted, before the request has sent its "queued"
// event; the page still sees "queued" first, and nothing after the end.
TEST(AnalysisWorkerTest, TheQueuedEventComesFirstEvenWhenAWorkerClaimsAtOnce) {
  auto gate = std::make_shared<QueuedEventGate>();
  auto claude = ScriptedHarness::make("claude");
  claude->setBody(testing::completeAtSnapshot);
  AnalysisAppEnv env({.fakeAgents = false, .adapters = {claude}, .clock = gate});
  domain::ReviewSession other = env.readyPullRequest(8);
  domain::ReviewSession session = env.readyPullRequest(7);
  persistence::fixture::RawDB raw(env.app->paths().Database);
  // Both workers retry their refused claims of the other run every 250 ms, without waiting for
  // a wake-up.
  raw.exec(
      "CREATE TRIGGER no_claims BEFORE UPDATE ON analysis_runs WHEN NEW.status = 'preparing' "
      "BEGIN SELECT RAISE(ABORT, 'claims refused'); END");
  env.app->startup(env.shell());
  auto first = env.app->analysis().StartAnalysisWithProfile(other.ID, {kOpus, false});
  ASSERT_TRUE(first) << first.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto loadingRuns = [](const std::vector<testing::SentEvent>& sent) {
    std::set<std::string> ids;
    for (const testing::SentEvent& e : sent) {
      if (e.name == EventOperation &&
          e.payload.value("stage", std::string()) == StageLoadingPullRequestContext) {
        ids.insert(e.payload.value("id", std::string()));
      }
    }
    return ids.size();
  };
  gate->arm(
      [&] { return raw.one("SELECT count(*) FROM analysis_runs WHERE status = 'queued'") == "2"; },
      [&] {
        raw.exec("DROP TRIGGER no_claims");
        // Long enough for the workers to claim both runs and report them, unless they wait.
        (void)env.events.waitFor([&](const auto& sent) { return loadingRuns(sent) == 2; },
                                 std::chrono::milliseconds(1500));
      });
  auto op = env.app->analysis().StartAnalysisWithProfile(session.ID, {kOpus, false});
  ASSERT_TRUE(op) << op.error().text();
  for (const std::string& id : {first->ID, op->ID}) {
    ASSERT_EQ(env.events.waitForEnd(id).State, "completed");
    std::vector<std::string> stages = env.events.stages(id);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "queued");
    EXPECT_EQ(stages.back(), "complete");
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "queued"), 1);
  }
  // The finished run keeps no history.
  EXPECT_FALSE(*env.app->analysis().GetActiveAnalysisOperation(session.ID));
}

// The harness's failure cannot be recorded: the operation says that the analysis could not be
// recorded (no result had come), and once the store takes writes again the workers write the
// run's end, the harness's failure, by themselves.
TEST(AnalysisWorkerTest, AFailureThatCannotBeRecordedIsReportedAsPersistence) {
  Stubs s;
  s.claude->setBody([](agent::RunReporter&, const agent::AnalyzeInput&) {
    return agent::FailureEvent(agent::FailureKind::RateLimited, base::Error("slow down"));
  });
  domain::ReviewSession session = s.env.readyPullRequest(7);
  persistence::fixture::RawDB raw(s.dbPath());
  raw.exec(
      "CREATE TRIGGER no_failures BEFORE UPDATE ON analysis_runs WHEN NEW.status = 'failed' "
      "BEGIN SELECT RAISE(ABORT, 'failures refused'); END");
  s.env.app->startup(s.env.shell());
  Operation op = s.started(session.ID);
  testing::expectFailedWith(
      s.env.events.waitForEnd(op.ID), "persistence_failed", "Analysis could not be recorded",
      "Tamberlow could not record the analysis in its database before it received a result.",
      "failures refused");
  EXPECT_EQ(s.run(op.ID).Status, "running");
  raw.exec("DROP TRIGGER no_failures");
  ASSERT_TRUE(testing::eventually([&] { return s.run(op.ID).Status == "failed"; }));
  ASSERT_TRUE(s.run(op.ID).Failure);
  EXPECT_EQ(s.run(op.ID).Failure->Code, "rate_limited");
}

// A run in the harness when the application ends: by its shutdown, or by its destruction after a
// startup without one. Either way the run ends once, as cancelled, before the workers return, and
// the data folder is free for the next start.
TEST(AnalysisWorkerTest, EndingTheApplicationMidRunRecordsACancellation) {
  struct Case {
    const char* what;
    bool shutdown;  // else the App is destroyed without one
  };
  for (const Case& c : {Case{"shutdown", true}, Case{"destroyed", false}}) {
    SCOPED_TRACE(c.what);
    Stubs s;
    s.claude->setBody(testing::waitForCancel);
    domain::ReviewSession session = s.env.readyPullRequest(7);
    s.env.app->startup(s.env.shell());
    Operation op = s.started(session.ID);
    ASSERT_TRUE(s.env.events.waitFor([&](const auto&) {
      std::vector<Operation> sent = s.env.events.operations(op.ID);
      return !sent.empty() && sent.back().Message == agent::MessageStarted;
    }));
    if (c.shutdown) {
      s.env.app->shutdown(s.env.shell());
    } else {
      s.env.app.reset();
    }
    std::vector<Operation> ended = s.env.events.terminals(op.ID);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].State, "cancelled");
    EXPECT_EQ(ended[0].Message, "Analysis cancelled");
    s.env.restart();
    EXPECT_EQ(s.run(op.ID).Status, "cancelled");
    EXPECT_TRUE(s.env.bundles().empty());  // the run ended before the workers returned
  }
}

// The scheduler context ends while a claimed run resolves its profile: an orderly shutdown ends
// the run as cancelled, not as a provider failure.
TEST(AnalysisWorkerTest, ShutdownWhileAClaimedRunResolvesRecordsACancellation) {
  Stubs s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> probing{false};
  s.claude->setProbeGate([&](const base::Context& ctx) {
    if (std::this_thread::get_id() == testThread) return;
    probing = true;
    (void)base::sleepFor(ctx, std::chrono::seconds(60));
    s.claude->setCapabilities(s.claude->capabilities(), base::Error("probe interrupted"));
  });
  Operation op = s.started(session.ID);
  s.env.app->startup(s.env.shell());
  for (int i = 0; i < 2000 && !probing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(probing);
  s.env.app->shutdown(s.env.shell());
  std::vector<Operation> ended = s.env.events.terminals(op.ID);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].State, "cancelled");
  persistence::fixture::RawDB raw(s.dbPath());
  EXPECT_EQ(
      raw.one("SELECT status || '/' || failure_code FROM analysis_runs WHERE id = '" + op.ID + "'"),
      "cancelled/");
}

TEST(AnalysisWorkerTest, ARunQueuedBeforeARestartIsTakenUpAfterIt) {
  Stubs s;
  domain::ReviewSession session = s.env.readyPullRequest(7);
  Operation op = s.started(session.ID);
  s.env.restart();

  // Claimed but not yet registered: the view reads the stored run as loading.
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> probing{false};
  Latch release;
  s.claude->setProbeGate([&](const base::Context& ctx) {
    if (std::this_thread::get_id() == testThread) return;
    probing = true;
    release.wait(ctx);
  });
  s.env.app->startup(s.env.shell());
  for (int i = 0; i < 2000 && !probing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(probing);
  auto snapshot = s.env.app->analysis().GetActiveAnalysisOperation(session.ID);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->operation.ID, op.ID);
  EXPECT_EQ((*snapshot)->operation.Stage, "loadingPullRequestContext");
  EXPECT_EQ((*snapshot)->operation.State, "running");
  EXPECT_EQ((*snapshot)->operation.Message, "Loading GitHub discussion and checks");
  EXPECT_EQ((*snapshot)->events.size(), 1u);
  release.open();
  EXPECT_EQ(s.env.events.waitForEnd(op.ID).State, "completed");
  EXPECT_EQ(s.env.stored(session.ID).AnalysisStatus, "ready");
}

TEST(AnalysisWorkerTest, AtMostTwoAnalysesRunAtOnce) {
  Stubs s;
  std::atomic<int> running{0}, most{0};
  Latch release;
  s.claude->setBody([&](agent::RunReporter& run, const agent::AnalyzeInput& in) {
    int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    bool go = release.wait(run.Context());
    --running;
    if (!go) return run.EndedEvent();
    return testing::completeAtSnapshot(run, in);
  });
  std::vector<domain::ReviewSession> sessions;
  for (int n : {7, 8, 9}) sessions.push_back(s.env.readyPullRequest(n));
  s.env.app->startup(s.env.shell());
  std::vector<Operation> ops;
  for (const domain::ReviewSession& session : sessions) ops.push_back(s.started(session.ID));
  ASSERT_TRUE(s.env.events.waitFor([&](const auto&) { return running.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(running.load(), 2);
  // The third is still waiting for a worker.
  EXPECT_THAT(s.env.events.stages(ops[2].ID), ElementsAre("queued"));
  release.open();
  for (const Operation& op : ops) EXPECT_EQ(s.env.events.waitForEnd(op.ID).State, "completed");
  EXPECT_EQ(most.load(), 2);
}

// ---- the bound operations ----

TEST(AnalysisOperationsTest, TheEightOperationsAnswerJSON) {
  Stubs s;
  s.env.pullRequest(
      7, [](GitOrigin& o) { o.write("a.txt", "one\n"); },
      [](GitOrigin& o) { o.write("a.txt", "two\n"); });
  shell::Operations ops = appOperations(*s.env.app);
  auto call = [&](const std::string& name, std::string_view args) -> base::Expected<Value> {
    auto it = ops.find(name);
    if (it == ops.end()) return base::fail("not bound: " + name);
    return it->second(*base::json::parse(args));
  };
  auto value = [&](const std::string& name, std::string_view args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error().text();
    return r ? *r : Value();
  };
  EXPECT_EQ(value("GetAnalysisConfiguration", "[]")["harnesses"][0]["id"], "claude");
  EXPECT_EQ(value("RefreshAnalysisHarnesses", "[]")["harnesses"][1]["id"], "codex");
  auto refused = call("StartAnalysis", R"(["nothing"])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Choose an installed analysis harness before starting the first analysis.");
  EXPECT_EQ(
      value("SaveAnalysisDefaults", R"([{"harness":"claude","model":"opus"}])")["defaultProfile"],
      *base::json::parse(R"({"harness":"claude","model":"opus","reasoning":"high"})"));
  Value inbox = value("QueueInboxAnalysis",
                      R"([{"repository":{"host":"github.com","owner":"Octo","name":"Widgets"},)"
                      R"("number":7}])");
  EXPECT_EQ(inbox["session"]["analysisStatus"], "queued");
  EXPECT_EQ(inbox["operation"]["state"], "queued");
  std::string sessionID = inbox["session"]["id"].get<std::string>();
  std::string quoted = "\"" + sessionID + "\"";
  Value snapshot = value("GetActiveAnalysisOperation", "[" + quoted + "]");
  EXPECT_EQ(snapshot["operation"]["id"], inbox["operation"]["id"]);
  EXPECT_EQ(snapshot["events"].size(), 1u);
  EXPECT_EQ(value("CancelOperation", "[\"" + inbox["operation"]["id"].get<std::string>() + "\"]"),
            Value(nullptr));
  EXPECT_EQ(value("GetActiveAnalysisOperation", "[" + quoted + "]"), Value(nullptr));
  Value withProfile =
      value("StartAnalysisWithProfile", "[" + quoted +
                                            R"(, {"profile":{"harness":"claude","model":"sonnet",)"
                                            R"("reasoning":"low"},"saveAsDefault":true}])");
  EXPECT_EQ(withProfile["stage"], "queued");
  EXPECT_EQ(*s.env.app->storeForTest().GetAnalysisProfile(s.env.ctx()),
            (domain::AnalysisProfile{"claude", "sonnet", "low"}));
  auto busy = call("StartAnalysis", "[" + quoted + "]");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "analysis is already running for this session");
}

}  // namespace
}  // namespace tamberlow::app
