// Repository cache throughput against real git repositories made by the fixture kit:
// - listing the changed files of a 20,000-file change;
// - parsing a 32 MiB patch;
// - the patches of a 1,000-file change read through DiffFile one file at a time, against one
//   whole "git diff" of the same range (the floor).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/git/diff.h"
#include "internal/git/manager.h"
#include "internal/process/runner.h"
#include "testing/git_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow {
namespace {

struct Prepared {
  testing::TempDir dir;
  std::unique_ptr<testing::GitFixture> fx;
  std::shared_ptr<process::ExecRunner> runner;
  std::shared_ptr<git::Manager> manager;
  git::ManagedRepository repo;
  std::vector<domain::ChangedFile> files;
};

// A pull request changing `count` files of 40 lines each (two lines changed in every file).
std::unique_ptr<Prepared> preparedChange(int count) {
  auto p = std::make_unique<Prepared>();
  p->fx = std::make_unique<testing::GitFixture>(p->dir.path());
  testing::GitOrigin& o = p->fx->origin("bench", "change" + std::to_string(count));
  auto body = [](int file, bool changed) {
    std::string s;
    for (int line = 0; line < 40; ++line) {
      bool edit = changed && (line == 10 || line == 30);
      s += "file " + std::to_string(file) + " line " + std::to_string(line) +
           (edit ? " changed in the head\n" : " as it was in the base\n");
    }
    return s;
  };
  for (int i = 0; i < count; ++i) {
    o.write("dir" + std::to_string(i / 500) + "/file" + std::to_string(i) + ".txt", body(i, false));
  }
  o.commit("base");
  o.checkout("feature");
  for (int i = 0; i < count; ++i) {
    o.write("dir" + std::to_string(i / 500) + "/file" + std::to_string(i) + ".txt", body(i, true));
  }
  o.commit("head");
  testing::FixturePullRequest pr = p->fx->pullRequest(o, 1, "main", o, "feature");
  p->runner = p->fx->newRunner();
  p->manager = git::Manager::New(p->dir.join("data/repositories"), p->dir.join("data/worktrees"),
                                 p->runner, p->fx->remoteURL(), std::chrono::seconds(600));
  auto repo = p->manager->PreparePR(base::Context::background(), pr.ref, pr.revisions);
  if (!repo) {
    std::fprintf(stderr, "prepare: %s\n", repo.error().text().c_str());
    std::abort();
  }
  p->repo = *repo;
  auto files = p->manager->ChangedFiles(base::Context::background(), p->repo);
  if (!files || files->size() != static_cast<size_t>(count)) std::abort();
  p->files = std::move(*files);
  return p;
}

Prepared& large() {
  static std::unique_ptr<Prepared> p = preparedChange(20000);
  return *p;
}
Prepared& thousand() {
  static std::unique_ptr<Prepared> p = preparedChange(1000);
  return *p;
}

void BM_ChangedFiles20000(benchmark::State& state) {
  Prepared& p = large();
  for (auto _ : state) {
    auto files = p.manager->ChangedFiles(base::Context::background(), p.repo);
    if (!files) state.SkipWithError(files.error().text().c_str());
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(p.files.size());
}
BENCHMARK(BM_ChangedFiles20000)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bigPatch() {
  std::string patch = "diff --git a/big.txt b/big.txt\n--- a/big.txt\n+++ b/big.txt\n";
  const size_t target = 32u * 1024 * 1024;
  int64_t line = 1;
  while (patch.size() < target) {
    // A hunk of 10 context, 5 deleted and 5 added lines of 60 bytes.
    patch += "@@ -" + std::to_string(line) + ",15 +" + std::to_string(line) + ",15 @@ fn()\n";
    for (int i = 0; i < 10; ++i) patch += " " + std::string(59, 'c') + "\n";
    for (int i = 0; i < 5; ++i) patch += "-" + std::string(59, 'd') + "\n";
    for (int i = 0; i < 5; ++i) patch += "+" + std::string(59, 'a') + "\n";
    line += 15;
  }
  return patch;
}

void BM_ParsePatch32MiB(benchmark::State& state) {
  static const std::string patch = bigPatch();
  domain::ChangedFile f;
  f.Path = "big.txt";
  f.Status = "modified";
  for (auto _ : state) {
    auto r = git::ParsePatch(f, patch);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(patch.size()));
}
BENCHMARK(BM_ParsePatch32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every patch of the 1,000-file change, one DiffFile call per file.
void BM_DiffFileEach1000(benchmark::State& state) {
  Prepared& p = thousand();
  for (auto _ : state) {
    size_t bytes = 0;
    for (const domain::ChangedFile& f : p.files) {
      auto d = p.manager->DiffFile(base::Context::background(), p.repo, f, 5);
      if (!d) {
        state.SkipWithError(d.error().text().c_str());
        break;
      }
      bytes += d->Patch.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_DiffFileEach1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: the same patches from one whole "git diff" of the range, parsed as one text.
void BM_WholeDiff1000(benchmark::State& state) {
  Prepared& p = thousand();
  for (auto _ : state) {
    process::Command cmd;
    cmd.Tool = "git";
    cmd.Args = git::Manager::GitPrefix(p.repo.CachePath);
    for (std::string a :
         {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
          "-O/dev/null", "--find-renames=50%", "--diff-algorithm=histogram", "--unified=5"}) {
      cmd.Args.push_back(a);
    }
    cmd.Args.push_back(p.repo.MergeBaseSHA);
    cmd.Args.push_back(p.repo.HeadSHA);
    cmd.MaxOutput = git::kGitOutputLimit;
    process::Outcome out = p.runner->Run(base::Context::background(), cmd);
    if (!out.ok()) state.SkipWithError(out.err->text().c_str());
    benchmark::DoNotOptimize(out.result.Stdout);
  }
}
BENCHMARK(BM_WholeDiff1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamberlow

BENCHMARK_MAIN();
