#include "app/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "internal/base/json.h"
#include "testing/fake_github_app.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing::FakeAnswer;
using testing::FakeCall;

const std::vector<testing::FakeArg> kProtocolQuery = {"config", "get", "git_protocol", "--host",
                                                      "github.com"};

class EnvironmentTest : public testing::FakeGitHubApp {
 protected:
  // Fakes for the five processes of a fresh check, each answering after `delay`.
  void declareTools(std::chrono::milliseconds delay = 0ms, bool withCodex = true) {
    tool("git").on({"--version"}, FakeAnswer().sleep(delay).out(testing::kFakeGitVersionOutput));
    gh().on({"--version"}, FakeAnswer().sleep(delay).out(testing::kFakeGhVersionOutput));
    gh().on(kProtocolQuery, FakeAnswer().sleep(delay).out("ssh\n"));
    gh().on({"api", "user"}, FakeAnswer().sleep(delay).out(testing::userJSON("octo")));
    if (withCodex) {
      tool("codex").on({"--version"},
                       FakeAnswer().sleep(delay).out(testing::kFakeCodexVersionOutput));
    }
  }
  std::vector<FakeCall> allCalls() {
    std::vector<FakeCall> all;
    for (const char* name : {"git", "gh", "codex"}) {
      for (FakeCall& c : tool(name).calls()) all.push_back(std::move(c));
    }
    return all;
  }
  void resetCalls() {
    for (const char* name : {"git", "gh", "codex"}) tool(name).reset();
  }
  void storeSnapshot(const std::string& json) {
    auto v = base::json::parse(json);
    ASSERT_TRUE(v) << json;
    auto saved = store().SetSettingJSON(ctx_, persistence::SettingEnvironmentSnapshot, *v);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // A Bootstrap answered by a fresh check against declareTools()'s fakes.
  static void expectFreshCheck(const domain::BootstrapState& b) {
    EXPECT_FALSE(b.EnvironmentCached);
    ASSERT_EQ(b.Dependencies.size(), 3u);
    EXPECT_EQ(b.Dependencies[0].Version, "git version 2.39.5");
    EXPECT_EQ(b.GitProtocol, "ssh");
    ASSERT_TRUE(b.Account);
    EXPECT_EQ(b.Account->Login, "octo");
  }
  // Builds the App as the desktop does: with no usable snapshot, startup begins the check.
  void startCheckingAtStartup() {
    app::AppOptions o = options();
    o.checkEnvironmentAtStartup = true;
    auto a = app::App::NewApp(std::move(o));
    ASSERT_TRUE(a) << a.error().text();
    app_ = std::move(*a);
  }
  domain::EnvironmentState storedSnapshot() {
    domain::EnvironmentState s;
    auto r = store().GetSetting(ctx_, persistence::SettingEnvironmentSnapshot, s);
    EXPECT_TRUE(r) << r.error().text();
    return s;
  }
};

// The snapshot text with the given dependencies, account part and protocol.
std::string snapshot(const std::string& dependencies, const std::string& account = "",
                     const std::string& protocol = "https",
                     const std::string& refreshedAt = R"(,"refreshedAt":"2025-12-01T10:00:00Z")") {
  return R"({"dependencies":)" + dependencies + account + R"(,"gitProtocol":")" + protocol + "\"" +
         refreshedAt + "}";
}
const std::string kThree =
    R"([{"name":"git","state":"available","version":"git version 2.40.0"},)"
    R"({"name":"gh","state":"broken","message":"Found but could not run"},)"
    R"({"name":"codex","state":"missing","message":"Not installed in a supported location"}])";

TEST_F(EnvironmentTest, UnusableSnapshotsStartAFreshCheckThatIsSaved) {
  declareTools();
  start();
  const std::string account = R"(,"account":{"login":"octo","name":"","avatarUrl":""})";
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"four dependencies",
       snapshot(R"([{"name":"git","state":"available"},{"name":"gh","state":"available"},)"
                R"({"name":"codex","state":"available"},{"name":"codex","state":"missing"}])")},
      {"claude instead of codex",
       snapshot(R"([{"name":"git","state":"available"},{"name":"gh","state":"available"},)"
                R"({"name":"claude","state":"available"}])")},
      {"git twice",
       snapshot(R"([{"name":"git","state":"available"},{"name":"gh","state":"available"},)"
                R"({"name":"git","state":"available"}])")},
      {"state unknown",
       snapshot(R"([{"name":"git","state":"unknown"},{"name":"gh","state":"available"},)"
                R"({"name":"codex","state":"available"}])")},
      {"protocol HTTPS", snapshot(kThree, account, "HTTPS")},
      {"blank login", snapshot(kThree, R"(,"account":{"login":" \t "})")},
      {"no refreshedAt", snapshot(kThree, account, "https", "")},
      {"not a snapshot", R"({"dependencies":"git"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeSnapshot(c.text);
    clock_->advance(1s);
    domain::BootstrapState b = app().Bootstrap();
    expectFreshCheck(b);
    domain::EnvironmentState saved = storedSnapshot();
    EXPECT_TRUE(validEnvironmentState(saved));
    EXPECT_EQ(saved.Dependencies, b.Dependencies);
    EXPECT_EQ(saved.RefreshedAt, clock_->now());
  }
  EXPECT_TRUE(gh().unexpectedCalls().empty());
}

TEST_F(EnvironmentTest, UsableSnapshotStartsNoProcess) {
  declareTools();
  start();
  for (const std::string& account :
       {std::string(R"(,"account":{"login":"octo","name":"Octo","avatarUrl":"https://a/o"})"),
        std::string()}) {
    SCOPED_TRACE(account.empty() ? "without account" : "with account");
    storeSnapshot(snapshot(kThree, account));
    domain::BootstrapState b = app().Bootstrap();
    EXPECT_TRUE(b.EnvironmentCached);
    ASSERT_EQ(b.Dependencies.size(), 3u);
    EXPECT_EQ(b.Dependencies[1].State, "broken");
    EXPECT_EQ(b.GitProtocol, "https");
    EXPECT_EQ(b.Account.has_value(), !account.empty());
    EXPECT_EQ(b.Paths, app().paths());
  }
  EXPECT_TRUE(allCalls().empty());
}

TEST_F(EnvironmentTest, BootstrapWithNothingStoredAnswersEmptyLists) {
  declareTools();
  start();
  Value v = base::json::toValue(app().Bootstrap());
  EXPECT_EQ(v["selections"], Value::array());
  EXPECT_EQ(v["inbox"], Value::array());
  EXPECT_EQ(v["environmentCached"], false);
  EXPECT_EQ(v["account"]["login"], "octo");
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dependencies", "paths", "account", "gitProtocol",
                                            "selections", "inbox", "environmentCached"}));
}

TEST_F(EnvironmentTest, BootstrapInboxIsNewestFirstAndKeepsTheStoreOrderAmongEqualTimes) {
  start();
  storeSnapshot(snapshot(kThree));  // no fresh check needed
  // Written at increasing store times, so the store lists them c, b, y, a; by GitHub's time y is
  // newest and c, b and a tie (the store's order, not key order).
  struct Row {
    std::string name;
    int64_t githubSeconds;
  };
  for (const Row& r : {Row{"a", 10}, Row{"y", 20}, Row{"b", 10}, Row{"c", 10}}) {
    domain::PullRequest pr;
    pr.Ref = persistence::fixture::prRef("o", r.name, 1);
    pr.UpdatedAt = base::Time::fromUnix(1767225600 + r.githubSeconds);
    pr.AnalysisStatus = "notStarted";
    pr.RiskLevel = "unknown";  // Relationships and Labels stay null lists
    clock_->advance(1s);
    ASSERT_TRUE(store().UpsertPullRequest(ctx_, pr));
  }
  domain::BootstrapState b = app().Bootstrap();
  std::vector<std::string> order;
  for (const auto& row : b.Inbox) order.push_back(row.Ref.Repository.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"y", "c", "b", "a"}));
  Value v = base::json::toValue(b);
  EXPECT_EQ(v["inbox"][0]["relationships"], Value::array());
  EXPECT_EQ(v["inbox"][0]["labels"], Value::array());
}

TEST_F(EnvironmentTest, BootstrapLeavesOutSelectionsOfArchivedStoredRepositories) {
  start();
  storeSnapshot(snapshot(kThree));
  domain::Repository archived{{"github.com", "o", "Old", "", ""}, "", false, true, {}};
  domain::Repository live{{"github.com", "o", "live", "", ""}, "", false, false, {}};
  ASSERT_TRUE(store().UpsertRepositories(ctx_, {archived, live}));
  selections({{"organization", "acme", true},
              {"repository", "o/old", false},
              {"repository", "o/live", true}});
  domain::BootstrapState b = app().Bootstrap();
  std::vector<std::string> keys;
  for (const auto& s : b.Selections) keys.push_back(s.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"acme", "o/live"}));
}

TEST_F(EnvironmentTest, AStartWithoutASnapshotChecksFromStartupAndTheFirstBootstrapTakesIt) {
  declareTools(300ms);
  startCheckingAtStartup();
  app().startup(ctx_);
  // The check runs before the page asks for anything.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (allCalls().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(allCalls().empty()) << "startup began no environment check";

  domain::BootstrapState b = app().Bootstrap();
  expectFreshCheck(b);
  EXPECT_EQ(allCalls().size(), 5u) << "the first Bootstrap checked again";
  EXPECT_EQ(storedSnapshot().Dependencies, b.Dependencies);

  // A later Bootstrap answers from the snapshot the check saved.
  domain::BootstrapState again = app().Bootstrap();
  EXPECT_TRUE(again.EnvironmentCached);
  EXPECT_EQ(again.Dependencies, b.Dependencies);
  EXPECT_EQ(allCalls().size(), 5u);
  app().shutdown(ctx_);
}

TEST_F(EnvironmentTest, AStartWithAUsableSnapshotBeginsNoCheck) {
  declareTools();
  startCheckingAtStartup();
  storeSnapshot(snapshot(kThree));
  app().startup(ctx_);
  domain::BootstrapState b = app().Bootstrap();
  EXPECT_TRUE(b.EnvironmentCached);
  EXPECT_EQ(b.Dependencies[1].State, "broken");
  app().shutdown(ctx_);
  EXPECT_TRUE(allCalls().empty());
}

TEST_F(EnvironmentTest, RefreshEnvironmentRunsItsFiveProcessesAtOnceAndOneCheckAtATime) {
  declareTools(400ms);
  start();
  auto first = app().RefreshEnvironment();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(testing::maxConcurrentCalls(allCalls()), 5u);
  ASSERT_EQ(first->Dependencies.size(), 3u);
  EXPECT_EQ(first->Dependencies[0].Name, "git");
  EXPECT_EQ(first->Dependencies[1].Version, "gh version 2.63.0 (2024-11-27)");
  EXPECT_EQ(first->Dependencies[2].State, "available");
  EXPECT_EQ(first->GitProtocol, "ssh");
  ASSERT_TRUE(first->Account);
  EXPECT_EQ(first->Account->Login, "octo");
  EXPECT_EQ(first->RefreshedAt, clock_->now());
  EXPECT_EQ(storedSnapshot(), *first);

  resetCalls();
  std::thread other([&] { EXPECT_TRUE(app().RefreshEnvironment()); });
  EXPECT_TRUE(app().RefreshEnvironment());
  other.join();
  std::vector<FakeCall> calls = allCalls();
  ASSERT_EQ(calls.size(), 10u);
  std::sort(calls.begin(), calls.end(),
            [](const FakeCall& a, const FakeCall& b) { return a.startNs < b.startNs; });
  int64_t firstEnded = 0;
  for (size_t i = 0; i < 5; ++i) firstEnded = std::max(firstEnded, calls[i].endNs);
  EXPECT_LT(firstEnded, calls[5].startNs) << "the second check started before the first ended";
}

TEST_F(EnvironmentTest, RefreshEnvironmentFindsAToolInstalledSinceTheLastCheck) {
  declareTools(0ms, /*withCodex=*/false);
  start();
  auto before = app().RefreshEnvironment();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->Dependencies[2],
            (domain::DependencyStatus{"codex", "missing", "", "",
                                      "Not installed in a supported location"}));

  tool("codex").on({"--version"}, FakeAnswer::ok(testing::kFakeCodexVersionOutput));
  auto after = app().RefreshEnvironment();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->Dependencies[2],
            (domain::DependencyStatus{"codex", "available", tool("codex").path(),
                                      "codex-cli 0.177.3", ""}));
}

TEST_F(EnvironmentTest, FailingSnapshotSaveFailsRefreshButNotBootstrap) {
  declareTools();
  start();
  refuseWrites("settings");
  auto r = app().RefreshEnvironment();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "save environment snapshot: save setting: disk says no");
  domain::BootstrapState b = app().Bootstrap();
  EXPECT_FALSE(b.EnvironmentCached);
  EXPECT_EQ(b.Dependencies.size(), 3u);
}

TEST_F(EnvironmentTest, RefreshAccountReportsTheClassifiedFailure) {
  start();
  struct Case {
    std::string name;
    FakeAnswer answer;
    AccountState want;
  };
  const Case cases[] = {
      {"signed in",
       FakeAnswer::ok(testing::userJSON("octo")),
       {"authenticated", domain::GitHubUser{"octo", "The octo", "https://avatars.example/octo"},
        ""}},
      {"signed out",
       FakeAnswer::fail(4, testing::kGhSignedOutStderr),
       {"authenticationRequired", std::nullopt, "Sign in with gh auth login to use GitHub."}},
      {"bad credentials",
       FakeAnswer::fail(1, "gh: Bad credentials (HTTP 401)\n"),
       {"authenticationExpired", std::nullopt,
        "GitHub credentials have expired. Run gh auth login to reconnect."}},
      {"not JSON",
       FakeAnswer::ok("<html>rate limited</html>"),
       {"unavailable", std::nullopt, "GitHub account status could not be verified."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gh().on({"api", "user"}, c.answer);
    EXPECT_EQ(app().RefreshAccount(), c.want);
  }
  // The JSON leaves out an absent user and an empty message.
  gh().on({"api", "user"}, FakeAnswer::fail(4, testing::kGhSignedOutStderr));
  EXPECT_EQ(
      base::json::encode(app().RefreshAccount()),
      R"({"status":"authenticationRequired","message":"Sign in with gh auth login to use GitHub."})");
  gh().on({"api", "user"}, FakeAnswer::ok(testing::userJSON("octo")));
  EXPECT_EQ(base::json::toValue(app().RefreshAccount()).contains("message"), false);
}

}  // namespace
}  // namespace tamberlow::app
