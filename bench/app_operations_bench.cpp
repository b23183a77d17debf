// Operation events of a running analysis: each one goes into the operation's history, the
// operations log (a store write) and the page's event sink, while another thread reads the
// snapshot the way a reopened view polls it. The analysis is queued through App and held by its
// worker in the profile resolution, so the events are those of a registered session.
// The data folder lies under TMPDIR: each log row is a committed write, so the disk under it
// sets the pace.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "app/app.h"
#include "internal/base/json.h"
#include "testing/agent_testing.h"
#include "testing/temp_dir.h"

namespace {

using namespace tamberlow;

// A harness whose probe holds the worker that resolves a claimed run until its context ends.
class HeldHarness final : public agent::HarnessAdapter {
 public:
  explicit HeldHarness(std::thread::id caller) : caller_(caller) {}
  base::Expected<std::unique_ptr<agent::EventStream>> AnalyzeChange(
      const base::Context&, const agent::AnalyzeInput&) override {
    return base::fail("not in this benchmark");
  }
  agent::ProbeResult Capabilities(const base::Context& ctx) override {
    if (std::this_thread::get_id() != caller_) {
      (void)base::sleepFor(ctx, std::chrono::hours(1));
      return {{}, base::Error("held")};
    }
    return {agent::testutil::capableHarness("claude"), std::nullopt};
  }
  domain::HarnessID ID() const override { return "claude"; }

 private:
  std::thread::id caller_;
};

void check(const base::Status& s, const char* what) {
  if (!s) {
    std::cerr << what << ": " << s.error().text() << "\n";
    std::abort();
  }
}

void BM_EmitOperationWhileReading(benchmark::State& state) {
  testing::TempDir dir;
  app::AppOptions options;
  options.environment = {"TAMBERLOW_DATA_DIR=" + dir.join("data"), "HOME=" + dir.join("home")};
  auto harness = std::make_shared<HeldHarness>(std::this_thread::get_id());
  options.makeAdapters = [harness](std::shared_ptr<process::ExecRunner>) {
    return std::vector<std::shared_ptr<agent::HarnessAdapter>>{harness};
  };
  auto made = app::App::NewApp(std::move(options));
  if (!made) {
    std::cerr << made.error().text() << "\n";
    std::abort();
  }
  std::unique_ptr<app::App> a = std::move(*made);
  base::Context ctx = base::Context::background();

  domain::ReviewSession session;
  session.ID = "session-1";
  session.PullRequest.Ref = {{"github.com", "octo", "widgets", "", ""}, 7};
  session.BaseSHA = std::string(40, 'b');
  session.HeadSHA = std::string(40, 'c');
  session.Status = "ready";
  session.AnalysisStatus = "notStarted";
  check(a->storeForTest().SaveSession(ctx, session), "save session");

  std::atomic<int64_t> delivered{0};
  a->setEventSink([&](std::string_view, const base::json::Value* payload) {
    if (payload != nullptr) delivered.fetch_add(1, std::memory_order_relaxed);
  });
  a->startup(ctx);
  auto queued =
      a->analysis().StartAnalysisWithProfile(session.ID, {{{"claude", "opus", "high"}}, false});
  if (!queued) {
    std::cerr << queued.error().text() << "\n";
    std::abort();
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto snapshot = a->analysis().GetActiveAnalysisOperation(session.ID);
      if (!snapshot || !*snapshot) std::abort();
      benchmark::DoNotOptimize((*snapshot)->events.size());
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  });

  app::Operation op = *queued;
  op.Stage = "analyzingChange";
  op.State = "running";
  int64_t n = 0;
  for (auto _ : state) {
    op.Message = "Reading diff for src/file-" + std::to_string(n++ % 500) + ".go";
    a->analysis().emitOperation(op);
  }
  stop = true;
  reader.join();
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["snapshot reads/s"] =
      benchmark::Counter(static_cast<double>(reads.load()), benchmark::Counter::kIsRate);
  if (delivered.load() < n) std::abort();
  a.reset();
}
BENCHMARK(BM_EmitOperationWhileReading)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
