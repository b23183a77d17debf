// Shared set-up of the repository manager's tests: a fixture folder of origins, a runner whose
// HOME sends GitHub addresses there, and a runner wrapper that records (and can hold) commands.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/git/manager.h"
#include "internal/process/runner.h"
#include "testing/git_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::git {

// Forwards to a real runner and records every command; a hook may run before each command.
class RecordingRunner : public process::Runner {
 public:
  explicit RecordingRunner(std::shared_ptr<process::Runner> inner) : inner_(std::move(inner)) {}

  process::Outcome Run(const base::Context& ctx, const process::Command& cmd) override {
    std::function<void(const process::Command&)> hook;
    {
      std::lock_guard g(mu_);
      commands_.push_back(cmd);
      hook = before_;
    }
    if (hook) hook(cmd);
    return inner_->Run(ctx, cmd);
  }

  void setBefore(std::function<void(const process::Command&)> hook) {
    std::lock_guard g(mu_);
    before_ = std::move(hook);
  }
  std::vector<process::Command> commands() const {
    std::lock_guard g(mu_);
    return commands_;
  }
  void clear() {
    std::lock_guard g(mu_);
    commands_.clear();
  }
  // The commands whose arguments (after the common prefix) start with `sub`.
  std::vector<std::vector<std::string>> subcommands() const {
    std::vector<std::vector<std::string>> out;
    for (const process::Command& c : commands()) out.push_back(stripPrefix(c.Args));
    return out;
  }
  static std::vector<std::string> stripPrefix(const std::vector<std::string>& args) {
    if (args.empty() || !args[0].starts_with("--git-dir=")) return args;
    std::vector<std::string> prefix = Manager::GitPrefix(args[0].substr(10));
    if (args.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), args.begin())) {
      ADD_FAILURE() << "command without the common prefix: " << base::join(args, " ");
      return args;
    }
    return std::vector<std::string>(args.begin() + static_cast<long>(prefix.size()), args.end());
  }

 private:
  std::shared_ptr<process::Runner> inner_;
  mutable std::mutex mu_;
  std::vector<process::Command> commands_;  // guarded by mu_
  std::function<void(const process::Command&)> before_;
};

// A latch a held command waits on.
class Gate {
 public:
  void open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A fixture folder with one origin "Octo/Widgets" and a manager over it.
class ManagerEnv {
 public:
  explicit ManagerEnv(git::RemoteURLFunc remote = nullptr)
      : fx(dir.path()), origin(fx.origin("Octo", "Widgets")) {
    runner = std::make_shared<RecordingRunner>(fx.newRunner());
    manager = Manager::New(dir.join("data/repositories"), dir.join("data/worktrees"), runner,
                           remote ? remote : fx.remoteURL(), std::chrono::seconds(60));
  }

  base::Expected<ManagedRepository> prepare(const testing::FixturePullRequest& pr,
                                            std::vector<Progress>* progress = nullptr) {
    ProgressSink sink;
    if (progress != nullptr) sink = [progress](const Progress& p) { progress->push_back(p); };
    return manager->PreparePR(base::Context::background(), pr.ref, pr.revisions, sink);
  }

  // Builds base on main and head on "feature" with the given edits, opens pull request N and
  // prepares it.
  ManagedRepository prepared(int64_t number,
                             const std::function<void(testing::GitOrigin&)>& baseEdits,
                             const std::function<void(testing::GitOrigin&)>& headEdits) {
    if (origin.run({"rev-parse", "--verify", "--quiet", "HEAD"}).ok()) {
      origin.checkout("main");
    }
    baseEdits(origin);
    origin.commit(CommitOptionsFor("base"));
    origin.checkout("feature-" + std::to_string(number));
    headEdits(origin);
    origin.commit(CommitOptionsFor("head"));
    testing::FixturePullRequest pr =
        fx.pullRequest(origin, number, "main", origin, "feature-" + std::to_string(number));
    base::Expected<ManagedRepository> repo = prepare(pr);
    if (!repo) {
      ADD_FAILURE() << "prepare: " << repo.error().text();
      return {};
    }
    return *repo;
  }

  static testing::CommitOptions CommitOptionsFor(std::string message) {
    testing::CommitOptions o;
    o.message = std::move(message);
    o.allowEmpty = true;
    return o;
  }

  base::Context ctx() const { return base::Context::background(); }

  testing::TempDir dir;
  testing::GitFixture fx;
  testing::GitOrigin& origin;
  std::shared_ptr<RecordingRunner> runner;
  std::shared_ptr<Manager> manager;
};

}  // namespace tamberlow::git
