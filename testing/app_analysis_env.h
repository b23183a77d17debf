// An App for analysis tests: the review fixture (testing/app_review_env.h: real origin
// repositories, a fake gh, a stepping clock) plus the harnesses an analysis runs on, and a
// recorder of every event App sends to the page.
//
// Harnesses are either the real adapters over the fake `claude` and `codex` in live mode (they
// start this build's real context server), found on PATH as a user's tools would be, or scripted
// stand-ins whose probe and run the test writes:
//
//   testing::AnalysisAppEnv env;                           // real adapters, fake CLIs
//   auto stub = testing::ScriptedHarness::make("claude");  // or scripted ones:
//   testing::AnalysisAppEnv env({.adapters = {stub}});
//   domain::ReviewSession s = env.readyPullRequest(7);
//   env.app->startup(env.shell());
//   auto op = env.app->analysis().StartAnalysisWithProfile(s.ID, {{{"claude", "opus", "high"}},
//   false}); app::Operation last = env.events.waitForEnd(op->ID);
//
// Every file an adapter writes for a run goes to tmp(), which is TMPDIR for the test process and
// for the tools.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "internal/agent/registry.h"
#include "internal/agent/run.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "testing/agent_run.h"
#include "testing/agent_testing.h"
#include "testing/app_review_env.h"
#include "testing/fake_agents/fake_agent.h"
#include "testing/temp_dir.h"

#ifndef TAMBERLOW_EXECUTABLE
#error "analysis tests name the real application as the context server (TAMBERLOW_EXECUTABLE)"
#endif

namespace tamberlow::testing {

// A harness adapter whose probe and run the test scripts; safe to change between runs while
// another thread probes or runs.
class ScriptedHarness final : public agent::HarnessAdapter {
 public:
  using Body = std::function<agent::Event(agent::RunReporter&, const agent::AnalyzeInput&)>;

  explicit ScriptedHarness(std::string id)
      : id_(std::move(id)), caps_(agent::testutil::capableHarness(id_)) {}
  static std::shared_ptr<ScriptedHarness> make(std::string id) {
    return std::make_shared<ScriptedHarness>(std::move(id));
  }

  base::Expected<std::unique_ptr<agent::EventStream>> AnalyzeChange(
      const base::Context& ctx, const agent::AnalyzeInput& input) override {
    Body body;
    {
      std::lock_guard lock(mu_);
      inputs_.push_back(input);
      body = body_;
    }
    if (!body) return base::fail("scripted harness has no run");
    return agent::StartRun(ctx, {},
                           [body, input](agent::RunReporter& run) { return body(run, input); });
  }

  agent::ProbeResult Capabilities(const base::Context& ctx) override {
    std::function<void(const base::Context&)> gate;
    {
      std::lock_guard lock(mu_);
      ++probes_;
      gate = probeGate_;
    }
    if (gate) gate(ctx);
    std::lock_guard lock(mu_);
    return {caps_, probeErr_};
  }
  domain::HarnessID ID() const override { return id_; }

  void setCapabilities(domain::HarnessCapabilities caps,
                       std::optional<base::Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    caps_ = std::move(caps);
    probeErr_ = std::move(err);
  }
  domain::HarnessCapabilities capabilities() const {
    std::lock_guard lock(mu_);
    return caps_;
  }
  void setBody(Body body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  // Runs at the start of every probe, on the probing thread, before the probe reads its answer
  // (null: none).
  void setProbeGate(std::function<void(const base::Context&)> gate) {
    std::lock_guard lock(mu_);
    probeGate_ = std::move(gate);
  }
  int probes() const {
    std::lock_guard lock(mu_);
    return probes_;
  }
  std::vector<agent::AnalyzeInput> inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
  }

 private:
  const std::string id_;
  mutable std::mutex mu_;
  domain::HarnessCapabilities caps_;
  std::optional<base::Error> probeErr_;
  Body body_;
  std::function<void(const base::Context&)> probeGate_;
  int probes_ = 0;
  std::vector<agent::AnalyzeInput> inputs_;
};

// A run that reports like an adapter and completes with a valid analysis at the snapshot's
// revisions.
inline agent::Event completeAtSnapshot(agent::RunReporter& run, const agent::AnalyzeInput& in) {
  if (!run.Started()) return run.EndedEvent();
  if (!run.Validating(std::string(agent::MessageValidatingOutput))) return run.EndedEvent();
  if (!run.Validating(std::string(agent::MessageCheckingEvidence))) return run.EndedEvent();
  domain::AnalysisCoverage coverage;
  coverage.ChangedFilesTotal = 2;
  coverage.DiffBytesRead = 10;
  return agent::CompletedEvent(analysisAt(in.Snapshot.BaseSHA, in.Snapshot.HeadSHA), coverage);
}

// A run that waits until its context ends.
inline agent::Event waitForCancel(agent::RunReporter& run, const agent::AnalyzeInput&) {
  if (!run.Started()) return run.EndedEvent();
  (void)base::sleepFor(run.Context(), std::chrono::seconds(60));
  return run.EndedEvent();
}

// The operation ended failed with this retryable failure, its technical details holding
// `detailsPart`; the failure's message is the operation's.
inline void expectFailedWith(const app::Operation& op, std::string_view code,
                             std::string_view title, std::string_view message,
                             std::string_view detailsPart) {
  EXPECT_EQ(op.State, "failed");
  ASSERT_TRUE(op.Failure);
  EXPECT_EQ(op.Failure->Code, code);
  EXPECT_EQ(op.Failure->Title, title);
  EXPECT_EQ(op.Message, message);
  EXPECT_EQ(op.Failure->Message, message);
  EXPECT_NE(op.Failure->TechnicalDetails.find(detailsPart), std::string::npos)
      << op.Failure->TechnicalDetails;
  EXPECT_TRUE(op.Failure->Retryable);
}

// One event App sent to the page.
struct SentEvent {
  std::string name;
  base::json::Value payload;  // null when none
};

// Records every event; a hook may act on each operation event on the thread that emitted it.
class EventLog {
 public:
  app::EventSink sink() {
    return [this](std::string_view name, const base::json::Value* payload) {
      SentEvent e{std::string(name), payload != nullptr ? *payload : base::json::Value()};
      std::function<void(const app::Operation&)> hook;
      std::optional<app::Operation> op;
      if (e.name == app::EventOperation) op = decode(e.payload);
      {
        std::lock_guard lock(mu_);
        events_.push_back(e);
        hook = hook_;
      }
      if (hook && op) hook(*op);
      cv_.notify_all();
    };
  }

  // Runs for every operation event from now on (null: none).
  void onOperation(std::function<void(const app::Operation&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  std::vector<SentEvent> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The operation events of one operation, in the order sent.
  std::vector<app::Operation> operations(const std::string& id) const {
    std::vector<app::Operation> out;
    for (const SentEvent& e : all()) {
      if (e.name != app::EventOperation) continue;
      app::Operation op = decode(e.payload);
      if (op.ID == id) out.push_back(std::move(op));
    }
    return out;
  }
  std::vector<std::string> stages(const std::string& id) const {
    std::vector<std::string> out;
    for (const app::Operation& op : operations(id)) out.push_back(op.Stage);
    return out;
  }
  std::vector<app::Operation> terminals(const std::string& id) const {
    std::vector<app::Operation> out;
    for (app::Operation& op : operations(id)) {
      if (op.terminal()) out.push_back(std::move(op));
    }
    return out;
  }
  // The session events' reasons for the session.
  std::vector<std::string> sessionReasons(const std::string& sessionID) const {
    std::vector<std::string> out;
    for (const SentEvent& e : all()) {
      if (e.name == app::EventSession && e.payload.value("sessionId", "") == sessionID) {
        out.push_back(e.payload.value("reason", ""));
      }
    }
    return out;
  }

  // Waits until the predicate holds for the events (true), or gives up after the time. The
  // predicate gets a copy and may call this log.
  bool waitFor(const std::function<bool(const std::vector<SentEvent>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<SentEvent> copy;
      size_t seen = 0;
      {
        std::lock_guard lock(mu_);
        copy = events_;
        seen = events_.size();
      }
      if (done(copy)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mu_);
      // Predicates may also look at state other than the events: look again now and then.
      cv_.wait_until(
          lock,
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
          [&] { return events_.size() != seen; });
    }
  }
  // The operation's terminal event once it was sent; a failed expectation after a minute.
  app::Operation waitForEnd(const std::string& id,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    bool ended = waitFor(
        [&](const std::vector<SentEvent>& events) {
          for (const SentEvent& e : events) {
            if (e.name != app::EventOperation) continue;
            app::Operation op = decode(e.payload);
            if (op.ID == id && op.terminal()) return true;
          }
          return false;
        },
        timeout);
    EXPECT_TRUE(ended) << "operation " << id << " did not end";
    std::vector<app::Operation> t = terminals(id);
    return t.empty() ? app::Operation{} : t.back();
  }
  // Waits until the operation has reached the stage.
  bool waitForStage(const std::string& id, std::string_view stage) const {
    return waitFor([&](const std::vector<SentEvent>& events) {
      for (const SentEvent& e : events) {
        if (e.name != app::EventOperation) continue;
        app::Operation op = decode(e.payload);
        if (op.ID == id && op.Stage == stage) return true;
      }
      return false;
    });
  }

  static app::Operation decode(const base::json::Value& payload) {
    app::Operation op;
    EXPECT_TRUE(base::json::fromValue(payload, op)) << payload.dump();
    return op;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SentEvent> events_;  // guarded by mu_
  std::function<void(const app::Operation&)> hook_;
};

// The agents' folder and the temporary folder; made before the App, so the runner's search
// finds the fake tools there.
struct AnalysisTools {
  explicit AnalysisTools(bool fakeAgents) {
    base::makeDirs(binDir()).value();
    base::makeDirs(tmp()).value();
    if (fakeAgents) installAgents();
  }
  // Links the fake claude and codex into binDir().
  void installAgents() {
    claude = std::make_unique<FakeAgent>("claude", binDir());
    codex = std::make_unique<FakeAgent>("codex", binDir());
  }
  std::string binDir() const { return root.join("bin"); }
  std::string tmp() const { return root.join("tmp"); }

  TempDir root;
  std::unique_ptr<FakeAgent> claude;
  std::unique_ptr<FakeAgent> codex;
};

struct AnalysisEnvOptions {
  // The fake claude and codex are in the agents' folder before the App starts.
  bool fakeAgents = true;
  // When not empty, these stand in for the real adapters.
  std::vector<std::shared_ptr<agent::HarnessAdapter>> adapters;
  // When set, the App's clock.
  std::shared_ptr<base::Clock> clock;
};

class AnalysisAppEnv : public AnalysisTools, public ReviewAppEnv {
 public:
  explicit AnalysisAppEnv(AnalysisEnvOptions options = {})
      : AnalysisTools(options.fakeAgents),
        ReviewAppEnv([this, adapters = options.adapters, clock = options.clock](
                         ReviewAppEnv& env, app::AppOptions& o) {
          for (std::string& entry : o.environment) {
            if (entry.starts_with("PATH=")) {
              entry = "PATH=" + env.gitBinDir() + ":" + binDir() + ":" + env.box.binDir() + ":" +
                      entry.substr(5);
            }
          }
          o.environment.push_back("TMPDIR=" + tmp());
          o.contextServerExecutable = TAMBERLOW_EXECUTABLE;
          if (clock) o.clock = clock;
          if (!adapters.empty()) {
            o.makeAdapters = [adapters](std::shared_ptr<process::ExecRunner>) { return adapters; };
          }
        }) {
    if (app) app->setEventSink(events.sink());
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    shell_ = ctx;
    cancelShell_ = cancel;
  }
  // The App goes first: its workers still send events while they end their runs.
  ~AnalysisAppEnv() {
    app.reset();
    cancelShell_();
  }

  // The window shell's context for the lifecycle hooks.
  const base::Context& shell() const { return shell_; }

  // As the next start of the application: a new App on the same data folder, its events
  // recorded too.
  void restart() {
    reopen();
    if (app) app->setEventSink(events.sink());
  }

  // Pull request n with a two-file change, its discussion and one passing check declared, opened.
  domain::ReviewSession readyPullRequest(int64_t number) {
    FixturePullRequest pr = pullRequest(
        number, [](GitOrigin& o) { o.write("a.txt", "one\ntwo\n"); },
        [](GitOrigin& o) {
          o.write("a.txt", "one\nthree\n");
          o.write("b.txt", "new\n");
        });
    publishContext(number, pr.revisions.HeadSHA, FakeAnswer::ok("[[]]"));
    return open(number);
  }

  // The bundles on disk.
  std::vector<std::string> bundles() const {
    std::string root = analysisbundle::BundleRoot(app->paths().Root);
    if (!std::filesystem::is_directory(root)) return {};
    return folderEntries(root);
  }

  // Whether every bundle is gone, from the disk and from the App's protected set, soon: a run
  // removes its bundle just after its terminal event.
  bool bundlesReleased() const {
    return eventually([&] { return app->analysis().activeBundles().empty() && bundles().empty(); });
  }

  EventLog events;

 private:
  // Set after the review fixture made its own folder, which would otherwise land in tmp().
  TmpdirScope tmpScope_{tmp()};
  base::Context shell_ = base::Context::background();
  base::CancelFunc cancelShell_;
};

}  // namespace tamberlow::testing
