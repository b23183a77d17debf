// Per-call latency of the context tools: read_diff pages of a 1 MiB patch (each call verifies
// the whole artifact again, then pages it), as a Service operation and through the protocol
// layer; search_snapshot over a pinned tree of 10,000 files (each call runs git grep again);
// and the page cut alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "internal/analysisbundle/bundle.h"
#include "testing/bundle_testing.h"
#include "internal/analysisbundle/open.h"
#include "internal/analysiscontext/git_reader.h"
#include "internal/analysiscontext/server.h"
#include "internal/analysiscontext/service.h"
#include "internal/process/runner.h"
#include "testing/git_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace tamberlow;
using analysiscontext::Service;

const base::Context kCtx = base::Context::background();

// A unified patch of about `bytes` bytes, with a few multi-byte characters in it.
std::string patchOf(size_t bytes) {
  std::string p = "diff --git a/big.txt b/big.txt\n--- a/big.txt\n+++ b/big.txt\n@@ -1,1 +1,1 @@\n";
  for (int i = 0; p.size() < bytes; ++i) {
    p += fmt::format("+line {} of the generated table, caf\u00e9 \u65e5\u672c {}\n", i, i * 7);
  }
  p.resize(bytes - 1);
  while ((static_cast<unsigned char>(p.back()) & 0xC0) == 0x80 ||
         static_cast<unsigned char>(p.back()) >= 0xC0) {
    p.pop_back();
  }
  p += "\n";
  return p;
}

class NoReader : public analysiscontext::ObjectReader {
 public:
  base::Expected<analysiscontext::FileText> ReadFile(const base::Context&, const domain::Revision&,
                                                     const std::string&) const override {
    return base::fail("no files");
  }
  base::Expected<std::vector<analysiscontext::SearchMatch>> Search(
      const base::Context&, const domain::Revision&, const std::string&) const override {
    return std::vector<analysiscontext::SearchMatch>{};
  }
};

// One bundle whose only change is a 1 MiB patch, with the largest budgets.
struct BigPatch {
  BigPatch() {
    fx.source->answers["big.txt"].Patch = patchOf(1 << 20);
    auto in = analysisbundle::testutil::sampleInput(
        {analysisbundle::testutil::changed("big.txt", "modified")});
    in.Limits = {
        .PageBytes = 65536, .FileRangeLines = 400, .MaxCalls = 1000, .MaxServedBytes = 33554432};
    lease = *fx.builder.Build(kCtx, in);
    bundle.emplace(*analysisbundle::Open(fx.data.path(), lease->Path(), lease->Digest()));
  }
  std::shared_ptr<Service> service() const {
    return std::make_shared<Service>(*bundle, std::make_shared<NoReader>());
  }
  analysisbundle::testutil::Fixture fx;
  std::shared_ptr<analysisbundle::Lease> lease;
  std::optional<analysisbundle::Bundle> bundle;
};

BigPatch& bigPatch() {
  static BigPatch b;
  return b;
}

// The budgets end a service after a few hundred pages: a fresh one, outside the timing.
template <class Fn>
void withFreshServices(benchmark::State& state, Fn&& fn) {
  std::shared_ptr<Service> svc = bigPatch().service();
  int used = 0;
  for (auto _ : state) {
    if (++used > 400) {
      state.PauseTiming();
      svc = bigPatch().service();
      used = 1;
      state.ResumeTiming();
    }
    fn(*svc);
  }
}

void BM_ReadDiff_1MiB(benchmark::State& state) {
  const int64_t cursor = state.range(0);
  int64_t served = 0;
  withFreshServices(state, [&](Service& svc) {
    auto got = svc.ReadDiff(kCtx, {.FileID = "f000001", .Cursor = cursor});
    if (!got) state.SkipWithError(got.error().text().c_str());
    served += got ? static_cast<int64_t>(got->JSON.size()) : 0;
    benchmark::DoNotOptimize(got);
  });
  state.SetBytesProcessed(served);
}
BENCHMARK(BM_ReadDiff_1MiB)->Arg(0)->Arg(524288)->Unit(benchmark::kMicrosecond);

void BM_ReadDiff_1MiB_Protocol(benchmark::State& state) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_diff",)"
      R"("arguments":{"fileId":"f000001","cursor":524288}}})";
  std::shared_ptr<Service> svc = bigPatch().service();
  auto server = std::make_unique<analysiscontext::Server>(
      svc, std::make_shared<analysiscontext::Log>(nullptr));
  int used = 0;
  for (auto _ : state) {
    if (++used > 400) {
      state.PauseTiming();
      svc = bigPatch().service();
      server = std::make_unique<analysiscontext::Server>(
          svc, std::make_shared<analysiscontext::Log>(nullptr));
      used = 1;
      state.ResumeTiming();
    }
    std::optional<std::string> reply = server->Handle(kCtx, line);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ReadDiff_1MiB_Protocol)->Unit(benchmark::kMicrosecond);

// The page cut alone on a 64 KiB window of text with multi-byte characters.
void BM_Page(benchmark::State& state) {
  static const std::string text = patchOf(1 << 20);
  for (auto _ : state) {
    auto got = analysiscontext::page(text, 524288, state.range(0));
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Page)->Arg(65536)->Arg(262144);

// A pinned tree of 10,000 files of 20 lines each in a bare cache, and a service over it.
struct BigTree {
  BigTree() : git(dir.path() + "/fixture") {
    testing::GitOrigin& up = git.origin("Octo", "Widgets");
    for (int f = 0; f < 10000; ++f) {
      std::string body;
      for (int i = 1; i <= 20; ++i) {
        body += fmt::format("func handler{}_{}(w Writer) error {{ return w.Write({}) }}\n", f, i,
                            f % 100 == 0 && i == 10 ? "retryMarker" : "nil");
      }
      up.write(fmt::format("pkg{:03}/file{:05}.go", f / 100, f), body);
    }
    base = up.commit("base");
    up.write("pkg000/file00000.go", "package changed\n");
    head = up.commit("head");
    cache = git.bareClone(up, dir.path() + "/data/repositories/github.com/octo/widgets.git");
    // A local clone links loose objects; a cache fetched from GitHub holds packs.
    testing::runFixtureGit(cache, {"repack", "-adq"});
    reader = *analysiscontext::NewGitObjectReader(process::NewExecRunner(), cache, base, head);
    auto in = analysisbundle::testutil::sampleInput(
        {analysisbundle::testutil::changed("a.txt", "modified")});
    in.Limits = {
        .PageBytes = 65536, .FileRangeLines = 400, .MaxCalls = 1000, .MaxServedBytes = 33554432};
    lease = *fx.builder.Build(kCtx, in);
    bundle.emplace(*analysisbundle::Open(fx.data.path(), lease->Path(), lease->Digest()));
  }
  std::shared_ptr<Service> service() const { return std::make_shared<Service>(*bundle, reader); }

  testing::TempDir dir;
  testing::GitFixture git;
  std::string base, head, cache;
  std::shared_ptr<analysiscontext::GitObjectReader> reader;
  analysisbundle::testutil::Fixture fx;
  std::shared_ptr<analysisbundle::Lease> lease;
  std::optional<analysisbundle::Bundle> bundle;
};

BigTree& bigTree() {
  static BigTree t;
  return t;
}

void searchBench(benchmark::State& state, const std::string& query, size_t expected) {
  std::shared_ptr<Service> svc = bigTree().service();
  int used = 0;
  for (auto _ : state) {
    if (++used > 400) {
      state.PauseTiming();
      svc = bigTree().service();
      used = 1;
      state.ResumeTiming();
    }
    auto got = svc->SearchSnapshot(kCtx, {.Query = query, .Revision = "base"});
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      break;
    }
    if (got->Output.Matches.size() != expected) {
      state.SkipWithError("unexpected number of matches");
      break;
    }
  }
}

// 100 matches (two pages; the first is served).
void BM_SearchSnapshot_10000Files_Matches(benchmark::State& state) {
  searchBench(state, "retryMarker", 50);
}
BENCHMARK(BM_SearchSnapshot_10000Files_Matches)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// No match anywhere (git grep exits with 1 after reading every file).
void BM_SearchSnapshot_10000Files_NoMatch(benchmark::State& state) {
  searchBench(state, "no such text anywhere", 0);
}
BENCHMARK(BM_SearchSnapshot_10000Files_NoMatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One line of every file: 10,000 matches parsed and sorted, one page of 50 served.
void BM_SearchSnapshot_10000Files_EveryFile(benchmark::State& state) {
  searchBench(state, "_1(w Writer)", 50);
}
BENCHMARK(BM_SearchSnapshot_10000Files_EveryFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
