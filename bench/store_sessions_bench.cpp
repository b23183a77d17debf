// Store benchmarks for sessions and runs: loading the archive of 500 sessions that each hold a
// 200 KB analysis, and completing a run with a 1 MB analysis.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/persistence/store.h"
#include "testing/bench_analysis.h"
#include "testing/temp_dir.h"

namespace tamberlow::persistence {
namespace {

using testing::bigAnalysis;

domain::ReviewSession session(const std::string& id, int number) {
  domain::ReviewSession s;
  s.ID = id;
  s.PullRequest.Ref.Repository = {"github.com", "acme", "widget", "", ""};
  s.PullRequest.Ref.Number = number;
  s.PullRequest.Title = "Pull request " + std::to_string(number);
  s.BaseSHA = std::string(40, 'b');
  s.HeadSHA = std::string(40, 'c');
  s.Status = "ready";
  s.AnalysisStatus = "notStarted";
  return s;
}

domain::AnalysisRun run(const std::string& id, const std::string& sessionID) {
  domain::AnalysisRun r;
  r.ID = id;
  r.SessionID = sessionID;
  r.Profile = {"codex", "gpt-5", "high"};
  r.ContextTransport = "tamberlowTools";
  r.SchemaVersion = 2;
  r.InputFingerprint = std::string(64, 'a');
  r.Status = "running";
  return r;
}

void check(const base::Status& s) {
  if (!s) {
    fprintf(stderr, "setup failed: %s\n", s.error().text().c_str());
    std::abort();
  }
}

void BM_ListArchivedSessions(benchmark::State& state) {
  testing::TempDir tmp;
  auto store = Store::Open(tmp.join("bench.db"));
  if (!store) std::abort();
  base::Context ctx = base::Context::background();
  domain::ReviewAnalysis analysis = bigAnalysis(200 * 1024);
  const int sessions = 500;
  for (int i = 0; i < sessions; ++i) {
    std::string id = fmt::format("{:032x}", i);
    check((*store)->SaveSession(ctx, session(id, i + 1)));
    check((*store)->SaveCompletedAnalysis(ctx, id, analysis));
    check((*store)->ArchiveSession(ctx, id, "manual"));
  }
  size_t loaded = 0;
  for (auto _ : state) {
    auto list = (*store)->ListArchivedSessions(ctx);
    if (!list || list->size() != sessions) std::abort();
    loaded += list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["analysis_bytes"] = static_cast<double>(base::json::encode(analysis).size());
  state.counters["sessions/s"] =
      benchmark::Counter(static_cast<double>(loaded), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListArchivedSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompleteAnalysisRun(benchmark::State& state) {
  testing::TempDir tmp;
  auto store = Store::Open(tmp.join("bench.db"));
  if (!store) std::abort();
  base::Context ctx = base::Context::background();
  domain::ReviewAnalysis analysis = bigAnalysis(1024 * 1024);
  check((*store)->SaveSession(ctx, session("s", 1)));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = "run-" + std::to_string(n++);
    check((*store)->StartAnalysisRun(ctx, run(id, "s")));
    state.ResumeTiming();
    check((*store)->CompleteAnalysisRun(ctx, id, analysis, {}));
  }
  state.counters["analysis_bytes"] = static_cast<double>(base::json::encode(analysis).size());
}
BENCHMARK(BM_CompleteAnalysisRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamberlow::persistence

BENCHMARK_MAIN();
