// Building analysis bundles of 100 and 1,000 changed files from a real prepared pull request
// (one patch read per file through the repository manager, then written, verified on open and
// removed), against one whole `git diff` of the same range, and against the bundle's own file
// work with patches served from memory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "internal/analysisbundle/bundle.h"
#include "internal/analysisbundle/patch_source.h"
#include "internal/analysisbundle/open.h"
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

void buildOpenClose(benchmark::State& state, Change& c,
                    std::shared_ptr<analysisbundle::PatchSource> patches) {
  analysisbundle::Builder builder{.Root = analysisbundle::BundleRoot(c.data),
                                  .Patches = std::move(patches)};
  for (auto _ : state) {
    auto lease = builder.Build(base::Context::background(), c.input);
    if (!lease) std::abort();
    auto bundle = analysisbundle::Open(c.data, (*lease)->Path(), (*lease)->Digest());
    if (!bundle) std::abort();
    if (!(*lease)->Close()) std::abort();
  }
  state.counters["files"] = static_cast<double>(c.input.Files.size());
}

void BM_BuildBundleFromRepository(benchmark::State& state) {
  Change& c = changeOf(static_cast<int>(state.range(0)));
  buildOpenClose(state, c, std::make_shared<analysisbundle::ManagerPatchSource>(c.manager));
}
BENCHMARK(BM_BuildBundleFromRepository)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BuildBundleFromMemory(benchmark::State& state) {
  Change& c = changeOf(static_cast<int>(state.range(0)));
  buildOpenClose(state, c, c.memory);
}
BENCHMARK(BM_BuildBundleFromMemory)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One `git diff` of the whole range with the same options the manager passes per file.
void BM_WholeGitDiff(benchmark::State& state) {
  Change& c = changeOf(static_cast<int>(state.range(0)));
  std::vector<std::string> args = git::Manager::GitPrefix(c.repo.CachePath);
  for (const char* a : {"diff", "--no-color", "--no-ext-diff", "--no-textconv",
                        "--find-renames=50%", "--diff-algorithm=histogram", "--unified=5"}) {
    args.emplace_back(a);
  }
  args.push_back(c.repo.MergeBaseSHA);
  args.push_back(c.repo.HeadSHA);
  args.emplace_back("--");
  process::Command cmd{.Tool = "git", .Args = args, .MaxOutput = 64 * 1024 * 1024};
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
