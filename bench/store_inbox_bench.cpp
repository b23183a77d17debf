// Store benchmarks for the inbox and the catalogue: reading an inbox of 1,000 pull requests
// whose sessions hold 200 KB analyses (beside a plain SELECT of the same rows), refreshing 1,000
// summaries, and searching a catalogue of 20,000 repositories.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/persistence/store.h"
#include "testing/temp_dir.h"

namespace tamberlow::persistence {
namespace {

// Times three store operations with Google Benchmark: listing an inbox, refreshing it and
// searching a repository catalogue. The small builders at the top make predictable records from an
// index, and inboxStore writes them through the store into a database in a temporary folder. The
// inbox readings share one such database, while the refresh and search benchmarks fill their own
// before their timed loops. Each loop also checks its results and aborts the process on a failure,
// so a broken store yields no timings.
const base::Context kCtx = base::Context::background();

// A failed setup step ends the whole process, so no benchmark goes on to time a half-filled store.
void check(const base::Status& s) {
  if (!s) {
    fprintf(stderr, "setup failed: %s\n", s.error().text().c_str());
    std::abort();
  }
}

// The file name repeats every 40 values while the ID and line numbers do not: evidence(100) is
// ev-100 in file_20.cpp, with the numbers 101 and 112, a span of 12 lines.
domain::EvidenceReference evidence(int i) {
  return {"ev-" + std::to_string(i),
          "src/module/file_" + std::to_string(i % 40) + ".cpp",
          "head",
          i + 1,
          i + 12,
          "function_" + std::to_string(i),
          "valid",
          ""};
}

domain::ReviewRisk risk(const std::string& id, const char* level) {
  domain::ReviewRisk r;
  r.ID = id;
  r.Title = "A risk worth a look";
  r.Description = std::string(250, 'r');
  r.Level = level;
  r.Evidence = {evidence(1), evidence(2)};
  r.ValidationStatus = "valid";
  return r;
}

// An analysis whose JSON is about `bytes` long, with risks at the top, in every chapter and in
// its judgments.
domain::ReviewAnalysis bigAnalysis(size_t bytes) {
  domain::ReviewAnalysis a;
  a.SchemaVersion = 2;
  // These are the same SHAs that inboxStore gives its sessions, so the one analysis fits every
  // session's base and head.
  a.BaseSHA = std::string(40, 'b');
  a.HeadSHA = std::string(40, 'c');
  a.Summary = std::string(1000, 's');
  a.SummaryValidation = "valid";
  a.Risks = {risk("top", "medium")};
  domain::ReviewJudgment j;
  j.ID = "j1";
  j.Kind = "risk";
  j.Level = "low";
  a.Judgments = {j};
  // The size is measured before each chapter is added, so the result is at least `bytes` long and
  // overshoots by less than one chapter. Every pass encodes the whole analysis again, which makes
  // large sizes slow to build.
  for (int n = 0; base::json::encode(a).size() < bytes; ++n) {
    domain::ReviewChapter c;
    c.ID = "chapter-" + std::to_string(n);
    c.Title = "Chapter";
    c.Description = std::string(300, 'd');
    c.Status = "notReviewed";
    // Steps of 100 keep these IDs distinct between chapters: chapter 3 gets ev-300 to ev-307.
    for (int i = 0; i < 8; ++i) c.Evidence.push_back(evidence(n * 100 + i));
    // Only chapter risks are "high"; the top risk is "medium" and the judgment "low". BM_Inbox
    // relies on this when it checks the listed risk level.
    for (int i = 0; i < 3; ++i) c.Risks.push_back(risk(c.ID + std::to_string(i), "high"));
    for (int i = 0; i < 4; ++i) {
      domain::Claim f;
      f.ID = c.ID + "-fact-" + std::to_string(i);
      f.Kind = "fact";
      f.Text = std::string(200, 'f');
      f.Evidence = {evidence(i)};
      c.Facts.push_back(f);
    }
    a.Chapters.push_back(std::move(c));
  }
  return a;
}

// With i from 0 to 999, each of the 40 repositories gets 25 pull requests. For example, i = 41
// becomes number 42 in repo-1.
domain::PullRequestSummary summary(int i, const std::string& head) {
  domain::PullRequestSummary s;
  s.Ref.Repository = {"github.com", "acme", "repo-" + std::to_string(i % 40), "", ""};
  s.Ref.Number = i + 1;
  s.Title = "Pull request " + std::to_string(i);
  s.URL = "https://github.com/acme/repo/pull/" + std::to_string(i + 1);
  s.Author = {"someone", "Some One", "https://avatars.example/u/1"};
  // Each pull request is one second newer than the one before, so no two tie on update time and a
  // newest-first order starts with i = 999.
  s.UpdatedAt = base::Time::fromUnix(1767225600 + i);
  s.Additions = 120;
  s.Deletions = 30;
  s.ChangedFiles = 7;
  s.Relationships = {"reviewRequested"};
  s.Labels = {"backend", "needs-review"};
  s.AnalysisStatus = "notStarted";
  s.RiskLevel = "unknown";
  s.BaseSHA = std::string(40, 'b');
  s.HeadSHA = head;
  return s;
}

std::vector<domain::PullRequestSummary> summaries(const std::string& head) {
  std::vector<domain::PullRequestSummary> out;
  for (int i = 0; i < 1000; ++i) out.push_back(summary(i, head));
  return out;
}

// 1,000 stored pull requests, each with a session holding the analysis and four chapters of
// progress.
std::unique_ptr<Store> inboxStore(const testing::TempDir& tmp, bool analyses) {
  auto store = Store::Open(tmp.join("bench.db"));
  if (!store) std::abort();
  std::vector<domain::PullRequestSummary> rows = summaries(std::string(40, 'c'));
  if (!(*store)->RefreshInboxPullRequests(kCtx, rows)) std::abort();
  // Built once and saved for every session, because bigAnalysis encodes its growing result again
  // for each chapter.
  domain::ReviewAnalysis analysis = bigAnalysis(200 * 1024);
  for (int i = 0; i < 1000; ++i) {
    domain::ReviewSession s;
    // Zero-padded hexadecimal gives distinct IDs of 32 characters: 255 becomes thirty zeros
    // followed by ff.
    s.ID = fmt::format("{:032x}", i);
    // The cast assigns only the summary part of the session's pull request; its remaining fields
    // keep their defaults.
    static_cast<domain::PullRequestSummary&>(s.PullRequest) = rows[i];
    s.BaseSHA = rows[i].BaseSHA;
    s.HeadSHA = rows[i].HeadSHA;
    s.Status = "ready";
    s.AnalysisStatus = "notStarted";
    check((*store)->SaveSession(kCtx, s));
    if (!analyses) continue;
    check((*store)->SaveCompletedAnalysis(kCtx, s.ID, analysis));
    // These IDs match the first four chapters that bigAnalysis makes. Chapters 0 and 2 become
    // "blocked", 1 and 3 "reviewed".
    for (int c = 0; c < 4; ++c) {
      check((*store)->SetChapterStatus(kCtx, s.ID, "chapter-" + std::to_string(c),
                                       c % 2 ? "reviewed" : "blocked"));
    }
  }
  // The pointer inside the result is an lvalue of a move-only type, so it has to be moved out
  // explicitly.
  return std::move(*store);
}

// The inbox listing, and beside it, over the same database in the same run, its reference: a
// plain SELECT of the same pull request rows (the columns the listing orders and decodes by),
// and that SELECT with each row's pull request decoded, through a document (decode) and read
// straight into the record (decodeDirect, as the listing reads it).
enum class InboxRead { kListing, kPlainSelect, kSelectAndDecode, kSelectAndDecodeDirect };

// The database the four readings share, built once (building it costs far more than reading).
struct InboxFixture {
  // Declared before the store because members are initialised in order and destroyed in reverse:
  // the folder exists when the database is opened and outlives the store.
  testing::TempDir tmp;
  std::unique_ptr<Store> store = inboxStore(tmp, true);
};

void BM_Inbox(benchmark::State& state) {
  const auto read = static_cast<InboxRead>(state.range(0));
  // Built on the first call and kept until the process exits, since the library may call this
  // function several times for each argument.
  static InboxFixture fixture;
  const testing::TempDir& tmp = fixture.tmp;
  Store* store = fixture.store.get();
  sqlite3* db = nullptr;
  // A second, read-only connection to the file inboxStore created, so the file name must be the
  // same in both places.
  if (sqlite3_open_v2(tmp.join("bench.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT pull_request_json, updated_at, repo_key, number FROM "
                         "pull_requests ORDER BY updated_at DESC, repo_key, number",
                         -1, &st, nullptr) != SQLITE_OK) {
    std::abort();
  }
  for (auto _ : state) {
    if (read == InboxRead::kListing) {
      auto rows = store->ListPullRequestSummaries(kCtx);
      // The summaries were stored with "unknown", so "high" shows that the listing took the level
      // from the stored analysis.
      if (!rows || rows->size() != 1000 || (*rows)[0].RiskLevel != "high") std::abort();
      benchmark::DoNotOptimize(rows);
      continue;
    }
    std::vector<domain::PullRequest> rows;
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // SQLite's column pointers last only until the next step or reset, so each value is copied
      // out, and the plain SELECT pays for these copies too.
      std::string json(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      std::string updated(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      std::string key(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
      // Adding up all four columns gives the loop a result that depends on each of them, so the
      // compiler cannot drop the reads.
      bytes += json.size() + updated.size() + key.size() + sqlite3_column_int64(st, 3);
      if (read == InboxRead::kSelectAndDecode) {
        auto pr = base::json::decode<domain::PullRequest>(json);
        if (!pr) std::abort();
        rows.push_back(std::move(*pr));
      } else if (read == InboxRead::kSelectAndDecodeDirect) {
        auto pr = base::json::decodeDirect<domain::PullRequest>(json);
        if (!pr) std::abort();
        rows.push_back(std::move(*pr));
      }
    }
    // Rewinds the statement so that the next iteration reads from the first row; it is prepared
    // only once, outside the timing.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(rows);
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
  // Indexed by the benchmark argument, so the order must follow InboxRead and the registered range
  // 0 to 3.
  const char* labels[] = {"ListPullRequestSummaries", "plain SELECT", "SELECT + decode",
                          "SELECT + decodeDirect"};
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_Inbox)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshInboxPullRequests(benchmark::State& state) {
  // A fresh store for each call, because refreshing changes the rows and sessions it holds.
  testing::TempDir tmp;
  std::unique_ptr<Store> store = inboxStore(tmp, false);
  // Every other refresh moves every head, so the stale update has sessions to mark.
  std::vector<domain::PullRequestSummary> same = summaries(std::string(40, 'c'));
  std::vector<domain::PullRequestSummary> moved = summaries(std::string(40, 'd'));
  int n = 0;
  for (auto _ : state) {
    // The sessions start at the 'c' head, so n = 0 picks `moved` and already changes every head; n
    // = 1 returns them to 'c'.
    auto stats = store->RefreshInboxPullRequests(kCtx, n++ % 2 ? same : moved);
    if (!stats || stats->PullRequests != 1000) std::abort();
  }
}
BENCHMARK(BM_RefreshInboxPullRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchAccessibleRepositories(benchmark::State& state) {
  testing::TempDir tmp;
  auto store = Store::Open(tmp.join("bench.db"));
  if (!store) std::abort();
  std::vector<domain::Repository> page;
  for (int i = 0; i < 20000; ++i) {
    domain::Repository r;
    r.Ref = {"github.com", "org-" + std::to_string(i % 200), "service-" + std::to_string(i), "",
             ""};
    r.Description = i % 10 == 0 ? "The Widget service for payments" : "An internal tool";
    page.push_back(std::move(r));
    // Repositories are written only in full pages. 20,000 makes exactly 20 of them; with a count
    // that is not a multiple of 1,000, the last partial page would not be stored.
    if (page.size() == 1000) {
      check((*store)->UpsertAccessibleRepositories(kCtx, page, "me", "sync-1"));
      page.clear();
    }
  }
  // Comes after the last page and uses the same account and sync ID as the pages.
  check((*store)->CompleteAccessibleRepositorySync(kCtx, "me", "sync-1"));
  // The data holds 2,000 descriptions with "Widget" and 100 repositories in org-17; the slash
  // tells that owner from org-170 to org-179.
  const std::string queries[] = {"widget", "org-17/", "", "nothing-matches"};
  const std::string& query = queries[state.range(0)];
  int64_t total = 0;
  for (auto _ : state) {
    auto r = (*store)->SearchAccessibleRepositories(kCtx, "me", query, 0, 50);
    if (!r) std::abort();
    total = r->Total;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(query.empty() ? "(empty query)" : query);
  state.counters["matches"] = static_cast<double>(total);
}
BENCHMARK(BM_SearchAccessibleRepositories)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tamberlow::persistence

BENCHMARK_MAIN();
