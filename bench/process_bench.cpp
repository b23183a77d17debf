// Spawn-and-wait latency of the tool runner against posix_spawn alone, and the cost of copying
// 32 MiB of output with and without line callbacks.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "internal/process/runner.h"

extern char** environ;

namespace {

using namespace tamberlow;

constexpr int64_t k32MiB = 32 * 1024 * 1024;

std::shared_ptr<process::ExecRunner> runnerFor(const char* program) {
  auto runner = process::NewExecRunner({"PATH=/usr/bin:/bin", "HOME=/nonexistent"}, "");
  if (!runner->SetPath("git", program)) std::abort();
  return runner;
}

void BM_PosixSpawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0) std::abort();
    int status;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_PosixSpawnTrue)->UseRealTime();

void BM_RunnerTrue(benchmark::State& state) {
  auto runner = runnerFor("/bin/true");
  for (auto _ : state) {
    process::Outcome out = runner->Run(base::Context::background(), {.Tool = "git"});
    if (!out.ok()) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunnerTrue)->UseRealTime();

// 32 MiB of 64-byte lines on standard output; with a callback when the argument is 1.
void BM_Runner32MiBOutput(benchmark::State& state) {
  auto runner = runnerFor("/bin/sh");
  std::string line(63, 'x');
  process::Command cmd{.Tool = "git",
                       .Args = {"-c", "yes " + line + " | head -c " + std::to_string(k32MiB)},
                       .MaxOutput = k32MiB};
  int64_t lines = 0;
  if (state.range(0) == 1) cmd.OnStdoutLine = [&](std::string l) { lines += !l.empty(); };
  for (auto _ : state) {
    process::Outcome out = runner->Run(base::Context::background(), cmd);
    if (!out.ok() || out.result.Stdout.size() != static_cast<size_t>(k32MiB)) std::abort();
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k32MiB);
}
BENCHMARK(BM_Runner32MiBOutput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
