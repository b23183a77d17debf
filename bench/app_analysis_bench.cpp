// "Analyze pull request" to the brief, as the page does it through the bound operations (the
// table the window binds, called by name with JSON arguments): StartAnalysis of an opened pull
// request's session, the session event "analysisReady", then GetSession, whose analysis the
// brief shows. The world's fake codex replays its review at once (no context server, nothing
// read), so the time left over beside the fake's own — from its start to its exit, as it
// records them — is what the application adds to one analysis: the GitHub context reload, the
// repository cache, the bundle, the agent's configuration, starting the agent, validating the
// answer's evidence against the real revisions and saving the review.
//
// Run by hand after a release build:
//   cmake --build build-rel -j3 --target app_analysis_bench && build-rel/bench/app_analysis_bench
//
// A series over the review's citations: the world's review as it is, and with 10 and 40
// extra cited files that the pull request leaves unchanged (the argument), each read by the
// evidence check at the pinned head.
//
// Counters: cited_files (the distinct files at a revision that the stored review cites),
// git_processes and agent_processes (the git children the App's runner started and the fake
// codex's calls, per analysis in the steady state: the first analysis, which clones the
// repository, is left out), per_analysis (wall time from StartAnalysis to GetSession's answer),
// fake (the fake
// codex's own time, Python's start-up before its first line not included), overhead (the
// difference), fake_startup (one `codex --version` through the same fake, start to exit, for
// the interpreter's share of the overhead), codex_calls and gh_calls (the fakes' calls per
// analysis: probes and the run itself, GitHub's reads), codex_calls_first (the first analysis's),
// codex_calls_steady (the mean of the others), codex_calls_before (the calls of the start-up and
// of opening the pull request, before the first analysis) and app_own (the overhead less every
// codex call's own time and one fake_startup per call: the App's own time, as near as the fakes'
// records allow). TAMBERLOW_BENCH_CALLS=1 lists the fake codex's calls of each analysis on
// standard error.
//
// Floors: git_processes at most 3 and agent_processes at most 2 at every size; an extra cited
// file adds under 10 ms to per_analysis; app_own under 0.3 s (Release).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/context_server.h"
#include "app/operations.h"
#include "internal/base/json.h"
#include "internal/process/runner.h"
#include "testing/temp_dir.h"
#include "testing/ui_world.h"

namespace {

using namespace tamberlow;
using base::json::Value;
using Clock = std::chrono::steady_clock;

// The session events the App sent, for a wait on one.
class SessionEvents {
 public:
  void add(std::string_view name, const Value* payload) {
    if (name != "tamberlow:session:v1" || payload == nullptr) return;
    std::lock_guard lock(mu_);
    events_.push_back(*payload);
    cv_.notify_all();
  }
  // Waits for the session's "analysisReady" (true) or the time limit (false); earlier events
  // are dropped.
  bool waitReady(const std::string& sessionId, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    auto end = Clock::now() + limit;
    for (;;) {
      while (!events_.empty()) {
        Value e = std::move(events_.front());
        events_.pop_front();
        if (e.value("sessionId", "") == sessionId && e.value("reason", "") == "analysisReady") {
          return true;
        }
      }
      if (cv_.wait_until(lock, end) == std::cv_status::timeout && events_.empty()) return false;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Value> events_;
};

base::Expected<Value> call(const shell::Operations& ops, const std::string& name, Value args) {
  auto op = ops.find(name);
  if (op == ops.end()) return base::fail("no operation " + name);
  return op->second(args);
}

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

// Every (revision, path) that a reference in the review names.
void citedFiles(const Value& v, std::set<std::pair<std::string, std::string>>& out) {
  if (v.is_object()) {
    if (v.contains("path") && v.contains("revision") && v["path"].is_string() &&
        v["revision"].is_string()) {
      out.emplace(v["revision"].get<std::string>(), v["path"].get<std::string>());
    }
    for (const auto& [key, member] : v.items()) citedFiles(member, out);
  } else if (v.is_array()) {
    for (const Value& item : v) citedFiles(item, out);
  }
}

// Sets TMPDIR for the life of the object, and puts back what it was: each size of the series
// makes a world, and its temporary folder, of its own.
class ScopedTmpDir {
 public:
  ScopedTmpDir() {
    if (const char* was = std::getenv("TMPDIR")) was_ = was;
  }
  ~ScopedTmpDir() {
    if (was_) {
      ::setenv("TMPDIR", was_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;
  void set(const std::string& dir) { ::setenv("TMPDIR", dir.c_str(), 1); }

 private:
  std::optional<std::string> was_;
};

void BM_AnalyzeToBrief(benchmark::State& state) {
  ScopedTmpDir tmp;
  testing::TempDir dir;
  auto made = testing::UiWorld::create(dir.join("world"), "inbox");
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  testing::UiWorld& world = **made;
  // The App hands the agent its schema and model list in the process's temporary folder.
  tmp.set(world.tmpDir());
  auto created = app::App::NewApp(world.appOptions());
  if (!created) {
    state.SkipWithError(created.error().text().c_str());
    return;
  }
  app::App& app = **created;
  if (auto ok = world.prepareApp(app); !ok) {
    state.SkipWithError(ok.error().text().c_str());
    return;
  }
  SessionEvents events;
  app.setEventSink([&events](std::string_view name, const Value* p) { events.add(name, p); });
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  app.startup(ctx);
  shell::Operations ops = app::appOperations(app);

  Value profile = {{"harness", "codex"}, {"model", "gpt-6.3-astra"}, {"reasoning", "low"}};
  Value ref = {{"repository",
                {{"host", "github.com"},
                 {"owner", std::string(testing::kUiWorldOwner)},
                 {"name", std::string(testing::kUiWorldRepository)},
                 {"cloneUrl", ""},
                 {"databaseId", ""}}},
               {"number", testing::kUiWorldPullNumber}};
  std::string sessionId;
  if (auto saved = call(ops, "SaveAnalysisDefaults", Value::array({profile})); !saved) {
    state.SkipWithError(saved.error().text().c_str());
  } else if (auto opened = call(ops, "OpenPullRequest", Value::array({ref})); !opened) {
    state.SkipWithError(opened.error().text().c_str());
  } else {
    sessionId = opened->value("id", "");
  }
  world.replayCodexReview(static_cast<int>(state.range(0)));
  const auto* runner = dynamic_cast<const process::ExecRunner*>(&app.runnerForTest());
  if (runner == nullptr) state.SkipWithError("the App's runner counts no processes");
  const auto before = static_cast<double>(world.codex().calls().size());
  world.codex().clearCalls();

  int64_t fakeNs = 0;
  int64_t fakeAllNs = 0;
  int64_t agentCalls = 0;
  int64_t firstAgentCalls = 0;
  size_t ghBefore = world.gh().calls().size();
  int64_t totalNs = 0;
  int64_t runs = 0;
  int64_t steadyGit = 0;
  int64_t steadyAgent = 0;
  size_t cited = 0;
  for (auto _ : state) {
    if (sessionId.empty() || runner == nullptr) break;
    const int64_t gitBefore = runner->StartedCount("git");
    auto start = Clock::now();
    auto started = call(ops, "StartAnalysis", Value::array({sessionId}));
    if (!started) {
      state.SkipWithError(started.error().text().c_str());
      break;
    }
    if (!events.waitReady(sessionId, std::chrono::seconds(60))) {
      state.SkipWithError("no analysisReady within 60 s");
      break;
    }
    auto session = call(ops, "GetSession", Value::array({sessionId}));
    auto end = Clock::now();
    if (!session || !session->contains("analysis") || (*session)["analysis"].is_null()) {
      state.SkipWithError("the session holds no analysis after analysisReady");
      break;
    }
    totalNs += std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    const int64_t gitStarted = runner->StartedCount("git") - gitBefore;
    std::set<std::pair<std::string, std::string>> files;
    citedFiles((*session)["analysis"], files);
    cited = files.size();
    auto calls = world.codex().calls();
    const testing::FakeAgentCall* run = nullptr;
    for (const auto& c : calls) {
      if (!c.args().empty() && c.args()[0] == "exec") run = &c;
    }
    if (run == nullptr || !run->finished() || !run->problems().empty()) {
      state.SkipWithError("the fake codex saw no faithful analysis call");
      break;
    }
    fakeNs += (*run)["endNs"].get<int64_t>() - (*run)["startNs"].get<int64_t>();
    for (const auto& c : calls) {
      if (c.finished()) fakeAllNs += c["endNs"].get<int64_t>() - c["startNs"].get<int64_t>();
    }
    agentCalls += static_cast<int64_t>(calls.size());
    if (runs == 0) firstAgentCalls = static_cast<int64_t>(calls.size());
    if (runs > 0) {
      steadyGit += gitStarted;
      steadyAgent += static_cast<int64_t>(calls.size());
    }
    if (std::getenv("TAMBERLOW_BENCH_CALLS") != nullptr) {
      for (const auto& c : calls) {
        std::string line;
        for (const std::string& a : c.args()) line += (a.size() > 40 ? a.substr(0, 40) : a) + " ";
        std::fprintf(stderr, "codex %s\n", line.c_str());
      }
    }
    ++runs;
    world.codex().clearCalls();
  }

  // Python's own start-up, which the fake's record leaves out: one probe through the fake.
  int64_t startupNs = 0;
  {
    auto t0 = Clock::now();
    int status = std::system((world.codex().path() + " --version >/dev/null 2>&1").c_str());
    if (status == 0) {
      startupNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    }
  }
  size_t ghCalls = world.gh().calls().size() - ghBefore;
  app.shutdown(ctx);
  cancel();
  if (runs > 0) {
    state.counters["per_analysis"] = seconds(totalNs / runs);
    state.counters["fake"] = seconds(fakeNs / runs);
    state.counters["overhead"] = seconds((totalNs - fakeNs) / runs);
    state.counters["fake_startup"] = seconds(startupNs);
    state.counters["codex_calls"] = static_cast<double>(agentCalls) / static_cast<double>(runs);
    state.counters["app_own"] = seconds((totalNs - fakeAllNs - agentCalls * startupNs) / runs);
    state.counters["codex_calls_first"] = static_cast<double>(firstAgentCalls);
    state.counters["codex_calls_before"] = before;
    if (runs > 1) {
      state.counters["codex_calls_steady"] =
          static_cast<double>(agentCalls - firstAgentCalls) / static_cast<double>(runs - 1);
      state.counters["git_processes"] =
          static_cast<double>(steadyGit) / static_cast<double>(runs - 1);
      state.counters["agent_processes"] =
          static_cast<double>(steadyAgent) / static_cast<double>(runs - 1);
    }
    state.counters["cited_files"] = static_cast<double>(cited);
    state.counters["gh_calls"] = static_cast<double>(ghCalls) / static_cast<double>(runs);
  }
}
BENCHMARK(BM_AnalyzeToBrief)
    ->ArgName("extra_cited")
    ->Arg(0)
    ->Arg(10)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The fake agents start the running executable as their context server; a replay starts
  // none, but the configuration the App writes still names this program.
  if (argc >= 2 && std::string_view(argv[1]) == "context-server") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return app::runContextServer(args, stdin, stdout, stderr);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
