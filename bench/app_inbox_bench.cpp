// RefreshInbox through the real App over 20 organization and 30 repository sources, against a
// fake gh that answers every request after 100 ms. The ideal for a bound of four gh processes at
// once is one account check, then ceil(30 / 4) rounds of repository fetches, then ceil(50 / 4)
// rounds of source listings, each round one fake call long.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "testing/fake_gh.h"
#include "testing/fake_tool.h"
#include "testing/temp_dir.h"

namespace {

using namespace tamberlow;
using namespace std::chrono_literals;

constexpr int kOrganizations = 20;
constexpr int kRepositories = 30;
constexpr int kBound = 4;
constexpr auto kDelay = 100ms;

const std::string kRepoViewFields =
    "id,name,nameWithOwner,description,updatedAt,isPrivate,isArchived,owner";
const std::string kPullRequestFields =
    "number,title,url,author,updatedAt,isDraft,additions,deletions,changedFiles,assignees,"
    "reviewRequests,labels,reviewDecision,headRefOid,baseRefOid";

std::string prRow(int number) {
  return "{\"number\":" + std::to_string(number) +
         ",\"title\":\"t\",\"url\":\"u\",\"author\":{\"login\":\"a\"},"
         "\"updatedAt\":\"2026-01-01T00:00:00Z\",\"assignees\":[],\"reviewRequests\":[],"
         "\"labels\":[],\"headRefOid\":\"h\",\"baseRefOid\":\"b\"}";
}

std::string orgNode(const std::string& org, int number) {
  return "{\"number\":" + std::to_string(number) +
         ",\"title\":\"t\",\"url\":\"u\",\"updatedAt\":\"2026-01-02T00:00:00Z\",\"author\":{"
         "\"login\":\"a\"},\"assignees\":{\"nodes\":[]},\"reviewRequests\":{\"nodes\":[]},"
         "\"labels\":{\"nodes\":[]},\"headRefOid\":\"h\",\"baseRefOid\":\"b\",\"repository\":{"
         "\"id\":\"R\",\"name\":\"repo\",\"nameWithOwner\":\"" +
         org + "/repo\",\"isPrivate\":false,\"isArchived\":false,\"owner\":{\"login\":\"" + org +
         "\"}}}";
}

std::string rowsOf(const std::string& a, const std::string& b) {
  std::string out = "[";
  out += a;
  out += ",";
  out += b;
  out += "]";
  return out;
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_RefreshInboxFiftySources(benchmark::State& state) {
  testing::TempDir dir;
  testing::FakeToolbox box(dir.join("tools"));
  testing::FakeTool& gh = box.tool("gh");
  gh.on({"api", "user"}, testing::FakeAnswer().sleep(kDelay).out("{\"login\":\"me\"}"));
  for (int i = 0; i < kOrganizations; ++i) {
    std::string org = "org" + std::to_string(i);
    gh.on({"api", "graphql", "-f",
           "search=org:" + org + " is:pr is:open archived:false sort:updated-desc", "-f",
           testing::FakeArg::glob("query=*")},
          testing::FakeAnswer().sleep(kDelay).out(
              "{\"data\":{\"search\":{\"issueCount\":2,\"nodes\":[" + orgNode(org, 1) + "," +
              orgNode(org, 2) + "]}}}"));
  }
  std::vector<domain::SourceSelection> selections;
  for (int i = 0; i < kOrganizations; ++i) {
    selections.push_back({"organization", "org" + std::to_string(i), true});
  }
  for (int i = 0; i < kRepositories; ++i) {
    std::string name = "repo" + std::to_string(i);
    gh.on({"repo", "view", "o/" + name, "--json", kRepoViewFields},
          testing::FakeAnswer().sleep(kDelay).out(
              "{\"id\":\"R" + std::to_string(i) + "\",\"name\":\"" + name +
              "\",\"nameWithOwner\":\"o/" + name +
              "\",\"isPrivate\":false,\"isArchived\":false,\"owner\":{\"login\":\"o\"}}"));
    gh.on({"pr", "list", "-R", "o/" + name, "--state", "open", "--limit", "100", "--json",
           kPullRequestFields},
          testing::FakeAnswer().sleep(kDelay).out(rowsOf(prRow(1), prRow(2))));
    selections.push_back({"repository", "o/" + name, true});
  }

  app::AppOptions options;
  options.environment = {"TAMBERLOW_DATA_DIR=" + dir.join("data"), "HOME=" + dir.join("home"),
                         "PATH=" + box.binDir() + ":/usr/bin:/bin"};
  auto made = app::App::NewApp(options);
  if (!made) {
    std::cerr << made.error().text() << "\n";
    std::abort();
  }
  app::App& app = **made;
  if (!app.sources().SaveSelections(selections)) std::abort();

  // One fake call as the app makes it: spawn, 100 ms answer, decode.
  double one = 1e300;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    app::AccountState account = app.RefreshAccount();
    one = std::min(one, millisSince(start));
    if (account.Status != "authenticated") std::abort();
  }

  // Four fake calls at once, as every round of the refresh runs them: how much a call slows
  // down when four processes start and answer together.
  double round = 1e300;
  {
    std::vector<domain::SourceSelection> four(selections.end() - 4, selections.end());
    if (!app.sources().SaveSelections(four)) std::abort();
    for (int i = 0; i < 5; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto refreshed = app.sources().RefreshSelectedRepositories();
      round = std::min(round, millisSince(start));
      if (!refreshed || refreshed->Repositories.size() != 4) std::abort();
    }
    if (!app.sources().SaveSelections(selections)) std::abort();
  }

  gh.reset();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto inbox = app.RefreshInbox();
    total += millisSince(start);
    if (!inbox || inbox->Partial ||
        inbox->Items.size() != static_cast<size_t>(2 * (kOrganizations + kRepositories))) {
      std::cerr << (inbox ? "partial or short inbox" : inbox.error().text()) << "\n";
      std::abort();
    }
    benchmark::DoNotOptimize(inbox);
  }
  const int rounds = 1 + (kRepositories + kBound - 1) / kBound +
                     (kOrganizations + kRepositories + kBound - 1) / kBound;
  const double ideal = rounds * one;
  const double wall = total / static_cast<double>(state.iterations());
  state.counters["one_call_ms"] = one;
  state.counters["ideal_ms"] = ideal;
  state.counters["wall_ms"] = wall;
  state.counters["wall_over_ideal"] = wall / ideal;
  state.counters["round_of_four_ms"] = round;
  state.counters["wall_over_rounds_of_four"] = wall / (rounds * round);
  std::vector<testing::FakeCall> calls = gh.calls();
  state.counters["max_running"] = static_cast<double>(testing::maxConcurrentCalls(calls));
  // How long the fake itself took per call during the refreshes, from its own log: above the
  // 100 ms it sleeps is the fake's own work, slower when four run at once.
  double inFake = 0;
  for (const testing::FakeCall& c : calls) inFake += static_cast<double>(c.endNs - c.startNs) / 1e6;
  state.counters["in_fake_ms"] = inFake / static_cast<double>(calls.size());
}
BENCHMARK(BM_RefreshInboxFiftySources)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
