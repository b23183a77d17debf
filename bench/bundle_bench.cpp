// Building analysis bundles of 100 and 1,000 changed files from a real prepared pull request
// (the patches cut from one diff of the range by the repository manager, then written, verified
// on open and removed), against one whole `git diff` of the same range, against the same build
// with one `git diff` per file, and against the bundle's own file work with patches served from
// memory. The build from the repository also reports its time as a multiple of one whole diff
// measured in the same run ("x_git_diff"; the target is at most 4).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "internal/analysisbundle/bundle.h"
#include "internal/analysisbundle/open.h"
#include "internal/analysisbundle/patch_source.h"
#include "internal/git/manager.h"
#include "internal/process/runner.h"
#include "testing/git_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace tamberlow;

// Patches answered from a table filled beforehand.
class MemoryPatches : public analysisbundle::PatchSource {
 public:
  base::Expected<domain::DiffFile> DiffFile(const base::Context&, const git::ManagedRepository&,
                                            const domain::ChangedFile& file, int) override {
    domain::DiffFile d;
    d.File = file;
    d.Patch = patches.at(file.Path);
    return d;
  }
  std::map<std::string, std::string> patches;
};

// Only DiffFile: every patch is a `git diff` of its own.
class PerFilePatches : public analysisbundle::PatchSource {
 public:
  explicit PerFilePatches(std::shared_ptr<git::Manager> manager) : manager_(std::move(manager)) {}
  base::Expected<domain::DiffFile> DiffFile(const base::Context& ctx,
                                            const git::ManagedRepository& repository,
                                            const domain::ChangedFile& file,
                                            int contextLines) override {
    return manager_->DiffFile(ctx, repository, file, contextLines);
  }

 private:
  std::shared_ptr<git::Manager> manager_;
};

// A prepared pull request changing `files` files of about 40 lines each in a few lines.
struct Change {
  explicit Change(int files) : fixture(dir.path() + "/fixture") {
    testing::GitOrigin& up = fixture.origin("Octo", "Widgets");
    auto body = [](int f, bool changed) {
      std::string s;
      for (int i = 1; i <= 40; ++i) {
        s += fmt::format("func f{}_{}() int {{ return {} }}\n", f, i,
                         changed && i % 13 == 0 ? i * 7 : i);
      }
      return s;
    };
    for (int f = 0; f < files; ++f)
      up.write(fmt::format("pkg{:02d}/file{:04d}.go", f % 50, f), body(f, false));
    up.commit("base");
    up.checkout("feature");
    for (int f = 0; f < files; ++f)
      up.write(fmt::format("pkg{:02d}/file{:04d}.go", f % 50, f), body(f, true));
    up.commit("change");
    testing::FixturePullRequest pr = fixture.pullRequest(up, 1, "main", up, "feature");
    data = dir.path() + "/data";
    runner = fixture.newRunner();
    manager = git::Manager::New(data + "/repositories", data + "/worktrees", runner,
                                fixture.remoteURL(), std::chrono::seconds(300));
    auto r = manager->PreparePR(base::Context::background(), pr.ref, pr.revisions);
    if (!r) std::abort();
    repo = *r;
    auto f = manager->ChangedFiles(base::Context::background(), repo);
    if (!f || static_cast<int>(f->size()) != files) std::abort();
    input.Repository = repo;
    input.PullRequest.Ref = pr.ref;
    input.Files = *f;
    memory = std::make_shared<MemoryPatches>();
    for (const domain::ChangedFile& c : input.Files) {
      auto d = manager->DiffFile(base::Context::background(), repo, c, 5);
      if (!d) std::abort();
      memory->patches[c.Path] = d->Patch;
    }
  }

  testing::TempDir dir;
  testing::GitFixture fixture;
  std::string data;
  std::shared_ptr<process::ExecRunner> runner;
  std::shared_ptr<git::Manager> manager;
  git::ManagedRepository repo;
  analysisbundle::BuildInput input;
  std::shared_ptr<MemoryPatches> memory;
};

Change& changeOf(int files) {
  static std::map<int, std::unique_ptr<Change>> made;
  auto& c = made[files];
  if (!c) c = std::make_unique<Change>(files);
  return *c;
}

// One `git diff` of the whole range with the same options the manager passes.
process::Command wholeDiff(const Change& c) {
  std::vector<std::string> args = git::Manager::GitPrefix(c.repo.CachePath);
  for (const char* a :
       {"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
        "-O/dev/null", "--find-renames=50%", "--diff-algorithm=histogram", "--unified=5"}) {
    args.emplace_back(a);
  }
  args.push_back(c.repo.MergeBaseSHA);
  args.push_back(c.repo.HeadSHA);
  args.emplace_back("--");
  return process::Command{.Tool = "git", .Args = args, .MaxOutput = 64 * 1024 * 1024};
}

using Clock = std::chrono::steady_clock;

// The fastest of a few whole diffs, in seconds.
double wholeDiffSeconds(Change& c) {
  process::Command cmd = wholeDiff(c);
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    if (!c.runner->Run(base::Context::background(), cmd).ok()) std::abort();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (i == 0 || s < best) best = s;
  }
  return best;
}

void buildOpenClose(benchmark::State& state, Change& c,
                    std::shared_ptr<analysisbundle::PatchSource> patches,
                    bool compareWithDiff = false) {
  analysisbundle::Builder builder{.Root = analysisbundle::BundleRoot(c.data),
                                  .Patches = std::move(patches)};
  double building = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto lease = builder.Build(base::Context::background(), c.input);
    if (!lease) std::abort();
    building += std::chrono::duration<double>(Clock::now() - start).count();
    auto bundle = analysisbundle::Open(c.data, (*lease)->Path(), (*lease)->Digest());
    if (!bundle) std::abort();
    if (!(*lease)->Close()) std::abort();
  }
  state.counters["files"] = static_cast<double>(c.input.Files.size());
  state.counters["build_ms"] = 1000 * building / static_cast<double>(state.iterations());
  if (compareWithDiff) {
    double diff = wholeDiffSeconds(c);
    state.counters["git_diff_ms"] = 1000 * diff;
    state.counters["x_git_diff"] = building / static_cast<double>(state.iterations()) / diff;
  }
}

void BM_BuildBundleFromRepository(benchmark::State& state) {
  Change& c = changeOf(static_cast<int>(state.range(0)));
  buildOpenClose(state, c, std::make_shared<analysisbundle::ManagerPatchSource>(c.manager), true);
}
BENCHMARK(BM_BuildBundleFromRepository)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BuildBundleOneDiffPerFile(benchmark::State& state) {
  Change& c = changeOf(static_cast<int>(state.range(0)));
  buildOpenClose(state, c, std::make_shared<PerFilePatches>(c.manager));
}
// 100 files only: the per-file build grows linearly, and 1,000 take tens of seconds.
BENCHMARK(BM_BuildBundleOneDiffPerFile)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildBundleFromMemory(benchmark::State& state) {
  Change& c = changeOf(static_cast<int>(state.range(0)));
  buildOpenClose(state, c, c.memory);
}
BENCHMARK(BM_BuildBundleFromMemory)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One `git diff` of the whole range with the same options.
void BM_WholeGitDiff(benchmark::State& state) {
  Change& c = changeOf(static_cast<int>(state.range(0)));
  process::Command cmd = wholeDiff(c);
  size_t bytes = 0;
  for (auto _ : state) {
    process::Outcome out = c.runner->Run(base::Context::background(), cmd);
    if (!out.ok()) std::abort();
    bytes = out.result.Stdout.size();
  }
  state.counters["files"] = static_cast<double>(c.input.Files.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WholeGitDiff)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
