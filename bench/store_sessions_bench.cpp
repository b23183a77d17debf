// Store benchmarks for sessions and runs: listing the archive of 50, 500 and 2,000 sessions that
// each hold a 200 KB analysis (beside a SELECT and one JSON parse of the same rows), and
// completing a run with a 1 MB analysis.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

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

void exec(sqlite3* db, const std::string& q) {
  char* err = nullptr;
  if (sqlite3_exec(db, q.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "setup failed: %s\n%s\n", err != nullptr ? err : "", q.c_str());
    std::abort();
  }
}

// One database of kMaxSessions sessions, each with the same 200 KB analysis and its chapter
// progress. The first session goes through the store; the others are copies of its rows made
// in one transaction (through the store each would cost a commit of its own). Each benchmark
// archives the first n sessions, each at its own time, and leaves the rest active.
constexpr int kMaxSessions = 2000;

struct ArchiveFixture {
  testing::TempDir tmp;
  std::unique_ptr<Store> store;
  sqlite3* db = nullptr;
  size_t analysisBytes = 0;

  ArchiveFixture() {
    auto opened = Store::Open(tmp.join("bench.db"));
    if (!opened) std::abort();
    store = std::move(*opened);
    base::Context ctx = base::Context::background();
    domain::ReviewAnalysis analysis = bigAnalysis(200 * 1024);
    analysisBytes = base::json::encode(analysis).size();
    const std::string first = fmt::format("{:032x}", 0);
    check(store->SaveSession(ctx, session(first, 1)));
    check(store->SaveCompletedAnalysis(ctx, first, analysis));
    if (sqlite3_open(tmp.join("bench.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db, 5000);
    const std::string copies =
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) ",
                    kMaxSessions - 1);
    exec(db, "BEGIN");
    exec(db, copies +
                 "INSERT INTO review_sessions (id, repo_key, pr_number, base_sha, head_sha, "
                 "status, analysis_status, pull_request_json, is_stale, stale_reason, "
                 "created_at, updated_at) SELECT printf('%032x', i), repo_key, i + 1, base_sha, "
                 "head_sha, status, analysis_status, pull_request_json, is_stale, stale_reason, "
                 "created_at, updated_at FROM n, review_sessions WHERE id = '" +
                 first + "'");
    exec(db, copies +
                 "INSERT INTO analyses (session_id, schema_version, base_sha, head_sha, "
                 "analysis_json, created_at, updated_at, risk_rank) SELECT printf('%032x', i), "
                 "schema_version, base_sha, head_sha, analysis_json, created_at, updated_at, "
                 "risk_rank FROM n, analyses WHERE session_id = '" +
                 first + "'");
    exec(db, copies +
                 "INSERT INTO chapter_progress (session_id, chapter_id, status, updated_at) "
                 "SELECT printf('%032x', i), chapter_id, status, updated_at FROM n, "
                 "chapter_progress WHERE session_id = '" +
                 first + "'");
    exec(db, "COMMIT");
  }
  ~ArchiveFixture() { sqlite3_close(db); }

  // The first n sessions archived, the newest archive first in ID order; the rest active.
  void archive(int n) {
    exec(db, fmt::format(
                 "UPDATE review_sessions SET archive_reason = 'manual', archived_at = CASE WHEN "
                 "pr_number <= {} THEN strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1767225600 + "
                 "pr_number, 'unixepoch') ELSE NULL END",
                 n));
  }
};

ArchiveFixture& archiveFixture() {
  static ArchiveFixture fixture;
  return fixture;
}

// The archive listing, and beside it in the same run its reference over the same rows: one
// SELECT of the archived sessions with their analyses, in the listing's order, and one JSON
// parse of each analysis.
void BM_ListArchivedSessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  ArchiveFixture& f = archiveFixture();
  f.archive(sessions);
  base::Context ctx = base::Context::background();
  for (auto _ : state) {
    auto list = f.store->ListArchivedSessions(ctx);
    if (!list || list->size() != static_cast<size_t>(sessions) || !(*list)[0].Analysis) {
      std::abort();
    }
    benchmark::DoNotOptimize(list);
  }
  state.counters["analysis_bytes"] = static_cast<double>(f.analysisBytes);
  state.counters["us/session"] =
      benchmark::Counter(static_cast<double>(sessions) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListArchivedSessions)
    ->Arg(50)
    ->Arg(500)
    ->Arg(kMaxSessions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ArchiveReferenceSelectAndParse(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  ArchiveFixture& f = archiveFixture();
  f.archive(sessions);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(f.db,
                         "SELECT s.id, s.pull_request_json, a.analysis_json FROM review_sessions "
                         "s JOIN analyses a ON a.session_id = s.id WHERE s.archived_at IS NOT "
                         "NULL ORDER BY s.archived_at DESC, s.id DESC",
                         -1, &st, nullptr) != SQLITE_OK) {
    std::abort();
  }
  for (auto _ : state) {
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string_view json(static_cast<const char*>(sqlite3_column_blob(st, 2)),
                            static_cast<size_t>(sqlite3_column_bytes(st, 2)));
      auto doc = base::json::parse(json);
      if (!doc) std::abort();
      benchmark::DoNotOptimize(doc);
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != sessions) std::abort();
  }
  sqlite3_finalize(st);
  state.counters["us/session"] =
      benchmark::Counter(static_cast<double>(sessions) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ArchiveReferenceSelectAndParse)
    ->Arg(50)
    ->Arg(500)
    ->Arg(kMaxSessions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
