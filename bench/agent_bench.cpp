// Accounting a large agent session: a bundle of 20,000 changed files inventoried in 200 pages
// of 100 changes and 1,000 diff pages read (each result in the Codex envelope, with the text
// and the structured content), then the coverage; and the coverage alone over 10,000
// overlapping ranges.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/agent/access.h"
#include "internal/base/json.h"

namespace {

using namespace tamberlow;
using base::json::Value;

// At kPage changes per page, this gives 20000 / 100 = 200 list_changes results; the division must
// stay exact, or the tail of the manifest would never be listed.
constexpr int kChanges = 20000;
constexpr int kPage = 100;
constexpr int kDiffReads = 1000;
constexpr int64_t kPatchBytes = 200000;

analysisbundle::Manifest manifest() {
  analysisbundle::Manifest m;
  m.Version = 1;
  for (int i = 0; i < kChanges; ++i) {
    analysisbundle::Change c;
    c.ID = fmt::format("f{:06}", i + 1);
    c.Path = fmt::format("src/pkg{}/file{}.go", i % 97, i);
    c.Status = "modified";
    c.Diff.Bytes = kPatchBytes;
    m.Changes.push_back(std::move(c));
  }
  return m;
}

std::string codexEnvelope(const Value& output) {
  Value env = Value::object();
  // The output goes in twice: once dumped to a string, which the outer dump escapes again, and
  // once as a nested value. A 64 KiB page therefore makes a result of over 128 KiB.
  env["content"] = Value::array({Value{{"type", "text"}, {"text", base::json::dump(output)}}});
  env["structured_content"] = output;
  return base::json::dump(env);
}

struct Session {
  // m is declared before calls, so it is complete when the body indexes m.Changes.
  Session() : m(manifest()) {
    for (int page = 0; page < kChanges / kPage; ++page) {
      Value changes = Value::array();
      for (int i = page * kPage; i < (page + 1) * kPage; ++i) {
        const auto& c = m.Changes[static_cast<size_t>(i)];
        changes.push_back(
            Value{{"id", c.ID},
                  {"path", c.Path},
                  {"status", c.Status},
                  {"diff", Value{{"path", ""}, {"sha256", ""}, {"bytes", kPatchBytes}}},
                  {"preview", std::string(700, 'p')}});
      }
      // Doubled braces are fmt escapes for literal ones: page 1 gives {"cursor":100}.
      calls.push_back({"list_changes", fmt::format(R"({{"cursor":{}}})", page * kPage),
                       codexEnvelope(Value{{"changes", changes}, {"hasMore", true}})});
    }
    std::string page(65536, 'd');
    for (int i = 0; i < kDiffReads; ++i) {
      // 1,000 reads cycle over the first 50 files, 20 reads each. Read 120 takes file 20 at cursor
      // 20000. Cursors step by 10000 while a page holds 65536 bytes, so consecutive pages of one
      // file overlap.
      const auto& c = m.Changes[static_cast<size_t>(i % 50)];
      int64_t cursor = (i / 50) * 10000;
      calls.push_back(
          {"read_diff", fmt::format(R"({{"fileId":"{}","cursor":{}}})", c.ID, cursor),
           codexEnvelope(Value{{"content", page}, {"hasMore", true}, {"bytes", 65536}})});
    }
  }
  struct Call {
    std::string tool, args, result;
  };
  analysisbundle::Manifest m;
  std::vector<Call> calls;
};

void BM_RecordSessionAndCoverage(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the session is built only once.
  static const Session session;
  int64_t bytes = 0;
  for (const auto& c : session.calls) bytes += static_cast<int64_t>(c.result.size());
  for (auto _ : state) {
    // A fresh tracker per iteration keeps one pass from adding to the ranges of the last.
    agent::AccessTracker tracker(session.m);
    for (const auto& c : session.calls) {
      if (!tracker.Record(c.tool, c.args, c.result)) state.SkipWithError("record failed");
    }
    benchmark::DoNotOptimize(tracker.Coverage());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_RecordSessionAndCoverage)->Unit(benchmark::kMillisecond);

void BM_CoverageOfManyRanges(benchmark::State& state) {
  analysisbundle::Manifest m = manifest();
  agent::AccessTracker tracker(m);
  for (int i = 0; i < 10000; ++i) {
    // 7919 shares no factor with 200000, so the 10,000 cursors are all distinct and arrive out of
    // order: 0, 7919, 15838, and at i = 26 the product 205894 wraps to 5894.
    int64_t cursor = (static_cast<int64_t>(i) * 7919) % kPatchBytes;
    std::string args = fmt::format(R"({{"fileId":"f000001","cursor":{}}})", cursor);
    if (!tracker.Record("read_diff", args, R"({"bytes":500})")) state.SkipWithError("record");
  }
  // Recording is finished before this loop, so only Coverage() is timed.
  for (auto _ : state) benchmark::DoNotOptimize(tracker.Coverage());
}
BENCHMARK(BM_CoverageOfManyRanges)->Unit(benchmark::kMillisecond);

}  // namespace
