// OpenPullRequest of a pull request whose session exists, with 1,000 other pull requests stored
// (each about 4 KB of JSON, as full pull requests are) and with none. The fake gh answers at
// once, so what grows with the stored rows is the application's own work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "app/app.h"
#include "internal/base/json.h"
#include "testing/fake_tool.h"
#include "testing/temp_dir.h"

namespace {

using namespace tamberlow;

const std::string kBase(40, 'b');
const std::string kHead(40, 'c');

// The answer the fake gives for pull request 7. Base and head name the same repository, so it is a
// branch of octo/widgets itself and not of a fork.
std::string metadata() {
  base::json::Value repo = {{"clone_url", "https://github.com/octo/widgets.git"},
                            {"owner", {{"login", "octo"}}},
                            {"name", "widgets"}};
  base::json::Value v = {{"number", 7},
                         {"title", "Open me"},
                         {"body", std::string(2000, 'b')},
                         {"html_url", "https://github.com/octo/widgets/pull/7"},
                         {"updated_at", "2026-01-01T00:00:00Z"},
                         {"user", {{"login", "author"}}},
                         {"base", {{"ref", "main"}, {"sha", kBase}, {"repo", repo}}},
                         {"head", {{"ref", "topic"}, {"sha", kHead}, {"repo", repo}}},
                         {"labels", base::json::Value::array({{{"name", "bug"}}})}};
  return base::json::dump(v);
}

domain::PullRequest storedRow(int i) {
  domain::PullRequest pr;
  // Spreads the rows over 50 repositories while 100 + i keeps each number unique: row 7 is repo-7
  // number 107 and row 57 is repo-7 number 157.
  pr.Ref = {{"github.com", "octo", "repo-" + std::to_string(i % 50), "", ""}, 100 + i};
  pr.Title = "Stored pull request " + std::to_string(i);
  pr.Body = std::string(3000, 'x');
  pr.BaseSHA = kBase;
  pr.HeadSHA = kHead;
  pr.Relationships = {"selectedRepo", "reviewRequested"};
  pr.Labels = {"one", "two", "three"};
  for (int c = 0; c < 5; ++c) {
    domain::Commit commit;
    commit.SHA = std::string(40, 'a');
    commit.Message = "commit message " + std::to_string(c);
    pr.Commits.push_back(commit);
  }
  return pr;
}

void BM_OpenPullRequest(benchmark::State& state) {
  testing::TempDir dir;
  testing::FakeToolbox box(dir.join("tools"));
  testing::FakeTool& gh = box.tool("gh");
  const std::string path = "repos/octo/widgets/pulls/7";
  gh.on({"api", path}, testing::FakeAnswer::ok(metadata()));
  // With --slurp gh wraps the pages in one outer array, so this is a single page without commits.
  gh.on({"api", "--paginate", "--slurp", path + "/commits?per_page=100"},
        testing::FakeAnswer::ok("[[]]"));
  app::AppOptions options;
  options.environment = {"TAMBERLOW_DATA_DIR=" + dir.join("data"), "HOME=" + dir.join("home"),
                         "PATH=/usr/bin:/bin"};
  // The fake reaches the app through its runner, since the PATH above does not name the toolbox's
  // folder. The box is captured by reference and declared before the app, so it is destroyed after
  // it.
  options.configureRunner = [&](process::ExecRunner& r) { (void)box.installInto(r); };
  auto made = app::App::NewApp(options);
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  app::App& app = **made;
  base::Context ctx = base::Context::background();
  // The argument is the number of stored rows; with 0 the loop does nothing and the open runs
  // against a store without them.
  for (int i = 0; i < state.range(0); ++i) {
    if (!app.storeForTest().UpsertPullRequest(ctx, storedRow(i))) {
      state.SkipWithError("store a pull request");
      return;
    }
  }
  // The stored rows lie in repo-0 to repo-49, so none of them is the pull request opened here and
  // they only add bulk.
  const domain::PullRequestRef ref{{"github.com", "octo", "widgets", "", ""}, 7};
  // The first open happens before the timed loop, so creating the session is not measured and each
  // timed open finds it there.
  if (auto first = app.sessions().OpenPullRequest(ref); !first) {
    state.SkipWithError(first.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto s = app.sessions().OpenPullRequest(ref);
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["storedPullRequests"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenPullRequest)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Step 1 of the open alone over 1,000 stored rows: the one-row lookup by key that
// OpenPullRequest makes, against listing and decoding every row and scanning them.
void BM_StoredRowLookup(benchmark::State& state) {
  testing::TempDir dir;
  auto store = persistence::Store::Open(dir.join("t.db"));
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  base::Context ctx = base::Context::background();
  for (int i = 0; i < 1000; ++i) (void)(*store)->UpsertPullRequest(ctx, storedRow(i));
  // Row 7, whose stored key is octo, repo-7 and 107, asked for with other capitals in the owner
  // and name.
  const domain::PullRequestRef ref{{"github.com", "Octo", "Repo-7", "", ""}, 107};
  // Argument 0 takes the lookup by key and 1 the full listing; both runs fill the same 1,000 rows
  // first, so their times can be compared.
  const bool scan = state.range(0) == 1;
  for (auto _ : state) {
    if (scan) {
      auto rows = (*store)->ListPullRequests(ctx);
      benchmark::DoNotOptimize(rows);
    } else {
      auto row = (*store)->GetPullRequest(ctx, ref);
      benchmark::DoNotOptimize(row);
    }
  }
  state.SetLabel(scan ? "list and scan" : "one row by key");
}
BENCHMARK(BM_StoredRowLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
