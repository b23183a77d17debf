// An App built by NewApp for review tests: a data folder and a GitHub of real origin repositories
// (testing/git_fixture.h) reached through the user's git configuration, a fake `gh` answering
// the pull-request reads from those origins, a `git` that logs every run before running the
// real one, and a clock that steps on every reading and can run an action at a chosen reading.
//
//   testing::ReviewAppEnv env;
//   testing::FixturePullRequest pr = env.pullRequest(7, [](GitOrigin& o) { o.write("a", "1\n"); },
//                                                    [](GitOrigin& o) { o.write("a", "2\n"); });
//   domain::ReviewSession s = env.open(7);             // OpenPullRequest through the fake gh
//   auto files = env.app->sessions().GetChangedFiles(s.ID);      // prepares in the data folder's
//   cache
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/fake_tool.h"
#include "testing/git_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::testing {

// Whether `done` holds within 20 seconds, looking every 20 milliseconds.
inline bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each reading is one millisecond after the previous one, so rows written one after the other
// never share a time. atReading runs an action at the n-th reading from the call on (on the
// reading thread, before that reading returns); readings the action itself makes only count.
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(base::Time start) : ns_(start.unixNanos()) {}

  base::Time now() const override {
    std::function<void()> action;
    int64_t ns = 0;
    {
      std::lock_guard lock(mu_);
      ns = ns_;
      ns_ += 1000000;
      ++readings_;
      if (action_ && readings_ == target_) action.swap(action_);
    }
    if (action) action();
    return base::Time::fromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
  }

  // The readings made so far.
  int64_t readings() const {
    std::lock_guard lock(mu_);
    return readings_;
  }
  void atReading(int64_t n, std::function<void()> action) {
    std::lock_guard lock(mu_);
    target_ = readings_ + n;
    action_ = std::move(action);
  }
  bool armed() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(action_);
  }
  // Moves the time on (or back, for a negative duration).
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    ns_ += d.count();
  }

 private:
  mutable std::mutex mu_;
  mutable int64_t ns_;
  mutable int64_t readings_ = 0;
  int64_t target_ = 0;
  mutable std::function<void()> action_;
};

inline const base::Time kAppT0 = base::Time::fromUnix(1767225600);  // 2026-01-01T00:00:00Z

// A small validated analysis pinned to the given revisions.
inline domain::ReviewAnalysis analysisAt(const std::string& base, const std::string& head) {
  domain::ReviewAnalysis a;
  a.SchemaVersion = 2;
  a.BaseSHA = base;
  a.HeadSHA = head;
  a.Summary = "What changed";
  a.SummaryValidation = "valid";
  return a;
}

// The events an App sends as text lines: each its name, a blank and its compact JSON payload.
class EventLines {
 public:
  app::EventSink sink() {
    return [this](std::string_view name, const base::json::Value* payload) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(name) + " " + (payload ? base::json::dump(*payload) : ""));
    };
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

class ReviewAppEnv {
 public:
  // Lets a test add to the App's options before NewApp (its own tools, adapters, folders).
  using Adjust = std::function<void(ReviewAppEnv&, app::AppOptions&)>;

  explicit ReviewAppEnv(const Adjust& adjust = nullptr)
      : fx(dir.path()),
        origin(fx.origin("Octo", "Widgets")),
        box(dir.join("tools")),
        gh(box.tool("gh")),
        clock(std::make_shared<SteppingClock>(kAppT0)),
        gitLog(dir.join("git.log")) {
    gh.on({"config", "get", "git_protocol", "--host", "github.com"}, FakeAnswer::ok("https\n"));
    std::string wrapper = dir.join("bin/git");
    writeFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + gitLog + "'\nexec '" + realGit() +
                           "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    writeFile(gitLog, "");
    app::AppOptions options;
    options.environment = fx.runnerEnvironment();
    options.environment.push_back("TAMBERLOW_DATA_DIR=" + dir.join("data"));
    options.clock = clock;
    options.configureRunner = [this, wrapper](process::ExecRunner& runner) {
      EXPECT_TRUE(box.installInto(runner));
      EXPECT_TRUE(runner.SetPath("git", wrapper));
    };
    if (adjust) adjust(*this, options);
    options_ = options;
    reopen();
  }

  // The git wrapper's folder; on PATH it stands for git once the runner searches again.
  std::string gitBinDir() const { return dir.join("bin"); }

  // Destroys the App and makes a new one on the same data folder with the same options, as the
  // next start of the application would.
  void reopen() {
    app.reset();
    auto made = app::App::NewApp(options_);
    if (!made) {
      ADD_FAILURE() << "NewApp: " << made.error().text();
      return;
    }
    app = std::move(*made);
  }

  static domain::PullRequestRef ref(int64_t number) {
    return {{"github.com", "Octo", "Widgets", "", ""}, number};
  }
  static std::string pullPath(int64_t number) {
    return "repos/Octo/Widgets/pulls/" + std::to_string(number);
  }

  // Base on main and head on "feature-<n>" with the given edits; publishes pull request n (its
  // pull head in the origin and its metadata in the fake gh).
  FixturePullRequest pullRequest(int64_t number, const std::function<void(GitOrigin&)>& baseEdits,
                                 const std::function<void(GitOrigin&)>& headEdits) {
    if (origin.run({"rev-parse", "--verify", "--quiet", "HEAD"}).ok()) origin.checkout("main");
    baseEdits(origin);
    origin.commit(commitOptions("base"));
    origin.checkout(branch(number));
    headEdits(origin);
    origin.commit(commitOptions("head"));
    return publish(number);
  }

  // Commits the edits on top of pull request n's branch and publishes the new head.
  FixturePullRequest moveHead(int64_t number, const std::function<void(GitOrigin&)>& edits) {
    origin.checkout(branch(number));
    edits(origin);
    origin.commit(commitOptions("moved head"));
    return publish(number);
  }

  // Sets the pull head in the origin to the branch's tip and declares what GitHub answers for
  // the pull request now.
  FixturePullRequest publish(int64_t number, const std::string& labelsJSON = "[]") {
    FixturePullRequest pr = fx.pullRequest(origin, number, "main", origin, branch(number));
    base::json::Value repo = {{"clone_url", "https://github.com/Octo/Widgets.git"},
                              {"owner", {{"login", "Octo"}}},
                              {"name", "Widgets"}};
    base::json::Value meta = {
        {"number", number},
        {"title", "Pull request " + std::to_string(number)},
        {"body", ""},
        {"html_url", "https://github.com/Octo/Widgets/pull/" + std::to_string(number)},
        {"updated_at", "2026-01-01T00:00:00Z"},
        {"draft", false},
        {"user", {{"login", "author"}}},
        {"base", {{"ref", "main"}, {"sha", pr.revisions.BaseSHA}, {"repo", repo}}},
        {"head", {{"ref", branch(number)}, {"sha", pr.revisions.HeadSHA}, {"repo", repo}}},
        {"additions", 1},
        {"deletions", 0},
        {"changed_files", 1},
        {"requested_reviewers", base::json::Value::array()},
        {"assignees", base::json::Value::array()},
        {"labels", *base::json::parse(labelsJSON)}};
    gh.on({"api", pullPath(number)}, FakeAnswer::ok(base::json::dump(meta)));
    gh.on({"api", "--paginate", "--slurp", pullPath(number) + "/commits?per_page=100"},
          FakeAnswer::ok("[[]]"));
    return pr;
  }

  // Declares the discussion and checks of pull request n at its head; `reviews` answers the
  // reviews request (tests may hold it).
  void publishContext(int64_t number, const std::string& headSHA, FakeAnswer reviews) {
    gh.on({"api", "--paginate", "--slurp", pullPath(number) + "/reviews?per_page=100"},
          std::move(reviews));
    gh.on({"api", "--paginate", "--slurp", pullPath(number) + "/comments?per_page=100"},
          FakeAnswer::ok("[[]]"));
    gh.on({"api", "--paginate", "--slurp",
           "repos/Octo/Widgets/commits/" + headSHA + "/check-runs?per_page=100"},
          FakeAnswer::ok(R"([{"check_runs":[{"id":5,"name":"build","status":"completed",)"
                         R"("conclusion":"success","html_url":"https://github.com/c/5"}]}])"));
  }
  static std::string oneReview(const std::string& headSHA) {
    return R"([[{"id":11,"user":{"login":"rev"},"body":"looks fine","state":"APPROVED",)"
           R"("html_url":"https://github.com/r/11","commit_id":")" +
           headSHA + R"(","submitted_at":"2026-01-01T00:00:00Z"}]])";
  }

  domain::ReviewSession open(int64_t number) {
    auto s = app->sessions().OpenPullRequest(ref(number));
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : domain::ReviewSession{};
  }
  domain::ReviewSession stored(const std::string& id) {
    auto s = app->storeForTest().GetSession(ctx(), id);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : domain::ReviewSession{};
  }

  // The git runs logged so far (one line each, its arguments joined by blanks).
  std::vector<std::string> gitRuns() const {
    std::ifstream in(gitLog);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  base::Context ctx() const { return base::Context::background(); }

  // Waits until the file exists (a held fake answer touches it); false after ten seconds.
  static bool waitForFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      if (::access(path.c_str(), F_OK) == 0) return true;
      ::usleep(10000);
    }
    return false;
  }

  // A fake answer that touches `held` and then waits for `release` before answering `out`
  // (well within the 5-second limit of the git-protocol query).
  static FakeAnswer held(const std::string& heldPath, const std::string& release,
                         std::string_view out) {
    FakeAnswer a;
    a.touch(heldPath).waitFor(release, std::chrono::seconds(4)).out(out);
    return a;
  }
  void declareGitProtocol(std::vector<FakeAnswer> answers) {
    gh.on({"config", "get", "git_protocol", "--host", "github.com"}, std::move(answers));
  }

  static std::string branch(int64_t number) { return "feature-" + std::to_string(number); }
  static CommitOptions commitOptions(std::string message) {
    CommitOptions o;
    o.message = std::move(message);
    o.allowEmpty = true;
    return o;
  }

  TempDir dir;
  GitFixture fx;
  GitOrigin& origin;
  FakeToolbox box;
  FakeTool& gh;
  std::shared_ptr<SteppingClock> clock;
  std::string gitLog;
  std::unique_ptr<app::App> app;

 private:
  app::AppOptions options_;
  static std::string realGit() {
    const char* p = std::getenv("PATH");
    for (std::string_view d : base::split(p != nullptr ? p : "/usr/bin:/bin", ':')) {
      std::string candidate = std::string(d) + "/git";
      if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "/usr/bin/git";
  }
};

}  // namespace tamberlow::testing
