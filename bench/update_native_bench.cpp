// The cost of idle polling: one poll cycle of the native update adapter reads the bridge's status
// document on the bridge's main thread from the polling thread, decodes it and compares its
// revision. The adapter does this every 100 ms for the life of the application; the counters
// give the cost of one cycle and of an hour of cycles (36,000), as process CPU time (both
// threads) and wall time.
//
// Two main threads: the GLib main loop that the window shell runs (an idle source per call), and
// the tests' own thread with a condition variable.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "internal/update/linux/adapter_bridge.h"
#include "internal/update/linux/bridge.h"
#include "testing/update_native_fakes.h"

namespace {

using namespace tamberlow;
using update::native::MainThread;

constexpr double kCyclesPerHour = 3600.0 / 0.1;

// A GLib main loop on a thread of its own, reached the way the window shell reaches its loop.
class GLibMainThread final : public MainThread {
 public:
  GLibMainThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
  }
  ~GLibMainThread() override {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool post(std::function<void()> work) override {
    invoke(std::move(work));
    return true;
  }
  bool runAndWait(std::function<void()> work) override {
    if (g_main_context_is_owner(context_)) {
      work();
      return true;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    invoke([&] {
      work();
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return true;
  }

 private:
  void invoke(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

double processSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The one bridge of the process, made once, with an idle updater.
testing::ScriptedUpdaters& updaters() {
  static testing::ScriptedUpdaters u;
  return u;
}

// Makes the bridge on the first call.
void initializeBridgeOnce() {
  static bool made = [] {
    char* err = nullptr;
    if (tw_updater_initialize("https://releases.example/api/appcast.xml", 1, &err) == 0) {
      std::abort();
    }
    return true;
  }();
  (void)made;
}

template <class Main>
void BM_IdlePollCycle(benchmark::State& state) {
  auto mainThread = std::make_shared<Main>();
  update::native::configureBridge(mainThread, updaters().factory());
  initializeBridgeOnce();
  update::native::BridgeFunctions functions = update::native::nativeBridgeFunctions();
  uint64_t last = 0;
  int64_t reported = 0;
  double cpuStart = processSeconds();
  auto wallStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto status = update::native::readNativeStatus(functions);
    if (!status) {
      state.SkipWithError(status.error().text().c_str());
      break;
    }
    if (status->Revision != 0 && status->Revision != last) {
      last = status->Revision;
      ++reported;
    }
    benchmark::DoNotOptimize(last);
  }
  double cpu = processSeconds() - cpuStart;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  double n = double(state.iterations());
  state.counters["cpu_us_per_cycle"] = cpu / n * 1e6;
  state.counters["cpu_s_per_hour"] = cpu / n * kCyclesPerHour;
  state.counters["wall_us_per_cycle"] = wall / n * 1e6;
  state.counters["reports"] = double(reported);
  update::native::configureBridge(nullptr, nullptr);
}
BENCHMARK(BM_IdlePollCycle<GLibMainThread>)->Name("IdlePollCycle/GLibMainLoop")->UseRealTime();
BENCHMARK(BM_IdlePollCycle<testing::TestMainThread>)
    ->Name("IdlePollCycle/TestMainThread")
    ->UseRealTime();

// The adapter's own poll loop, paced every millisecond for a second, so that each cycle also pays
// for waking both threads as the 100 ms ticks do.
void BM_PacedAdapterPolling(benchmark::State& state) {
  auto mainThread = std::make_shared<GLibMainThread>();
  update::native::configureBridge(mainThread, updaters().factory());
  initializeBridgeOnce();
  auto cycles = std::make_shared<std::atomic<int64_t>>(0);
  update::native::BridgeFunctions functions = update::native::nativeBridgeFunctions();
  functions.stopUpdater = [] {};
  auto read = functions.statusJSON;
  functions.statusJSON = [read, cycles] {
    ++*cycles;
    return read();
  };
  double cpu = 0;
  for (auto _ : state) {
    // The bridge exists already: its initialize is answered as a success, so that the adapter's
    // poll loop runs over the real status function.
    update::native::BridgeFunctions f = functions;
    f.initialize = [](const char*, int, char**) { return 1; };
    update::native::Adapter adapter(
        update::native::AdapterOptions{.feedURL = "https://releases.example/api/appcast.xml",
                                       .functions = f,
                                       .pollInterval = std::chrono::milliseconds(1)});
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    double start = processSeconds();
    if (!adapter.Initialize(ctx, "beta", [](const update::AdapterEvent&) {})) std::abort();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cancel();
    cpu += processSeconds() - start;
  }
  double n = double(cycles->load());
  state.counters["cycles"] = n;
  state.counters["cpu_us_per_cycle"] = cpu / n * 1e6;
  state.counters["cpu_s_per_hour"] = cpu / n * kCyclesPerHour;
  update::native::configureBridge(nullptr, nullptr);
}
BENCHMARK(BM_PacedAdapterPolling)
    ->Name("PacedAdapterPolling/GLibMainLoop")
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
