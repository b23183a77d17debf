// The clean-up job through App over 1,000 expired archived reviews, each with a 200 KB analysis
// and 20 comments, while another thread keeps asking for the archive retention as the settings
// page would: the job's time and the longest a retention read waited.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "internal/base/json.h"
#include "testing/bench_analysis.h"
#include "testing/temp_dir.h"

namespace {

using namespace tamberlow;
using namespace std::chrono_literals;

const base::Time kNow = base::Time::fromUnix(1767225600);  // 2026-01-01T00:00:00Z

// A clock the benchmark sets: the archive times lie 40 days before the job's time.
class SetClock final : public base::Clock {
 public:
  base::Time now() const override { return base::Time::fromUnix(seconds_.load()); }
  void set(const base::Time& t) { seconds_ = t.unixSeconds(); }

 private:
  // Held as whole seconds in an atomic, so a thread inside the app may ask for the time while the
  // benchmark thread sets it.
  std::atomic<int64_t> seconds_{kNow.unixSeconds()};
};

// A failed store write ends the process, because a smaller archive would still produce a
// believable time for the cleanup.
void check(const base::Status& s) {
  if (!s) {
    fprintf(stderr, "setup failed: %s\n", s.error().text().c_str());
    std::abort();
  }
}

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

domain::ReviewComment comment(const std::string& sessionID, int i) {
  domain::ReviewComment c;
  c.ID = fmt::format("{}-c{:02}", sessionID, i);
  c.SessionID = sessionID;
  c.Kind = i % 2 == 0 ? "general" : "inline";
  c.Body = std::string(400, 'm');
  if (c.Kind == "inline") {
    c.Path = "src/module/file.cpp";
    c.Line = i + 1;
    c.Side = "RIGHT";
  }
  c.Status = "draft";
  return c;
}

void BM_PurgeExpiredReviews(benchmark::State& state) {
  const int reviews = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    auto clock = std::make_shared<SetClock>();
    app::AppOptions options;
    options.environment = {"TAMBERLOW_DATA_DIR=" + dir.join("data"), "HOME=" + dir.join("home"),
                           "PATH=/usr/bin:/bin"};
    // The app and the benchmark share this one clock object, so the later set calls move the app's
    // time as well.
    options.clock = clock;
    auto made = app::App::NewApp(options);
    if (!made) {
      state.SkipWithError(made.error().text().c_str());
      return;
    }
    app::App& app = **made;
    persistence::Store& store = app.storeForTest();
    base::Context ctx = base::Context::background();
    domain::ReviewAnalysis analysis = testing::bigAnalysis(200 * 1024);
    clock->set(kNow.add(-40 * 24h));
    for (int i = 0; i < reviews; ++i) {
      std::string id = fmt::format("{:032x}", i);
      check(store.SaveSession(ctx, session(id, i + 1)));
      check(store.SaveCompletedAnalysis(ctx, id, analysis));
      for (int c = 0; c < 20; ++c) check(store.SaveComment(ctx, comment(id, c)));
      check(store.ArchiveSession(ctx, id, "manual"));
    }
    clock->set(kNow);

    std::atomic<bool> done{false};
    // Plain variables are enough for these two: only the reader writes them while it runs, and the
    // benchmark thread looks at them after the join.
    std::chrono::nanoseconds longest{0};
    int64_t reads = 0;
    std::thread reader([&] {
      while (!done.load()) {
        auto begun = std::chrono::steady_clock::now();
        auto days = app.archive().GetArchiveRetentionDays();
        longest = std::max(longest, std::chrono::steady_clock::now() - begun);
        // The reviews are 40 days old at the job's time, ten past this retention of 30, so another
        // value would change what counts as expired.
        if (!days || *days != 30) std::abort();
        ++reads;
      }
    });
    state.ResumeTiming();
    auto begun = std::chrono::steady_clock::now();
    base::Status purged = app.archive().runArchiveCleanup(ctx);
    auto took = std::chrono::steady_clock::now() - begun;
    state.PauseTiming();
    // Stops the reader before its results are read; the join must come before any exit from this
    // scope, since destroying a thread that is still joinable ends the program.
    done = true;
    reader.join();
    if (!purged) state.SkipWithError(purged.error().text().c_str());
    // An empty archive shows that the job deleted all 1,000 reviews, so a quick run that purged
    // too little is not taken for a result.
    auto left = app.archive().ListArchivedSessions();
    if (!left || !left->empty()) state.SkipWithError("reviews left after the purge");
    state.counters["job_ms"] = std::chrono::duration<double, std::milli>(took).count();
    state.counters["longest_retention_wait_ms"] =
        std::chrono::duration<double, std::milli>(longest).count();
    state.counters["retention_reads"] = static_cast<double>(reads);
    state.counters["analysis_bytes"] = static_cast<double>(base::json::encode(analysis).size());
    state.ResumeTiming();
  }
}
// One iteration, since the job empties the archive and another would have to store every review
// again.
BENCHMARK(BM_PurgeExpiredReviews)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
