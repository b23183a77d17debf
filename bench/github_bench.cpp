// The inbox listing's fan-out: 50 repository sources against a fake gh that answers each request
// after 100 ms, reported against the ideal for a bound of four processes at once,
// ceil(50 / 4) times the measured time of one fake call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/github/client.h"
#include "testing/fake_gh.h"

namespace {

using namespace tamberlow;
using namespace std::chrono_literals;

constexpr int kSources = 50;
constexpr int kBound = 4;

const std::string kFields =
    "number,title,url,author,updatedAt,isDraft,additions,deletions,changedFiles,assignees,"
    "reviewRequests,labels,reviewDecision,headRefOid,baseRefOid";

std::string row(int i) {
  return "[{\"number\":" + std::to_string(i + 1) +
         ",\"title\":\"t\",\"url\":\"u\",\"author\":{\"login\":\"a\"},"
         "\"updatedAt\":\"2024-01-01T00:00:00Z\",\"assignees\":[],\"reviewRequests\":[],"
         "\"labels\":[]}]";
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_InboxFiftyRepositorySources(benchmark::State& state) {
  testing::FakeGh fake;
  std::vector<domain::RepositoryRef> sources;
  for (int i = 0; i < kSources; ++i) {
    std::string name = "repo" + std::to_string(i);
    fake.gh().on(
        {"pr", "list", "-R", "o/" + name, "--state", "open", "--limit", "100", "--json", kFields},
        testing::FakeAnswer().sleep(100ms).out(row(i)));
    sources.push_back({"github.com", "o", name, "", ""});
  }
  github::Client client = github::New(fake.runner());
  const base::Context ctx = base::Context::background();

  // One fake call as the listing makes it: spawn, 100 ms answer, decode.
  double one = 1e300;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    github::InboxResult r = client.ListPullRequests(ctx, {{sources[0]}, {}, "me"});
    one = std::min(one, millisSince(start));
    if (r.Items.size() != 1) std::abort();
  }

  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    github::InboxResult r = client.ListPullRequests(ctx, {sources, {}, "me"});
    total += millisSince(start);
    if (r.Items.size() != static_cast<size_t>(kSources) || r.Partial) std::abort();
    benchmark::DoNotOptimize(r);
  }
  const double ideal = ((kSources + kBound - 1) / kBound) * one;
  const double wall = total / static_cast<double>(state.iterations());
  state.counters["one_call_ms"] = one;
  state.counters["ideal_ms"] = ideal;
  state.counters["wall_ms"] = wall;
  state.counters["wall_over_ideal"] = wall / ideal;
  std::vector<testing::FakeCall> calls = fake.gh().calls();
  state.counters["max_running"] = static_cast<double>(testing::maxConcurrentCalls(calls));
  // How long the fake itself took per call, from its own log: the rest of a call's time is
  // process start-up and reaping, and the client's decoding.
  double inFake = 0;
  for (const testing::FakeCall& c : calls) inFake += static_cast<double>(c.endNs - c.startNs) / 1e6;
  state.counters["in_fake_ms"] = inFake / static_cast<double>(calls.size());
}
BENCHMARK(BM_InboxFiftyRepositorySources)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
