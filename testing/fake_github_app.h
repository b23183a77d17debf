// A real App (NewApp on a fresh data folder, the real store) whose git, gh and codex are fake
// tools answering exact argument lists, with a clock the test moves, plus builders of the JSON
// answers gh gives for users, repositories and pull requests.
//
//   class MyTest : public testing::FakeGitHubApp {};
//   TEST_F(MyTest, X) {
//     signedInAs("octo");
//     start();
//     auto inbox = app().RefreshInbox();
//   }
//
// The fake tools' folder comes first on PATH, so the runner's own search (which a fresh
// environment check repeats) finds them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "internal/base/context.h"
#include "testing/fake_gh.h"
#include "testing/fake_tool.h"
#include "testing/github_answers.h"
#include "testing/store_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::testing {

using persistence::fixture::ManualClock;
using persistence::fixture::RawDB;

class FakeGitHubApp : public ::testing::Test {
 protected:
  // gh exists from the start, so the runner's first search finds it.
  FakeGitHubApp() { box_.tool("gh"); }

  // 2026-01-01T00:00:00Z
  static base::Time t0() { return base::Time::fromUnix(1767225600); }

  app::AppOptions options() const {
    app::AppOptions o;
    o.environment = {"TAMBERLOW_DATA_DIR=" + dataDir(), "HOME=" + tmp_.join("home"),
                     "PATH=" + box_.binDir() + ":/usr/bin:/bin"};
    o.clock = clock_;
    return o;
  }
  // Builds the App; declare the fake tools before (the runner searches for them once here).
  void start() {
    auto a = app::App::NewApp(options());
    ASSERT_TRUE(a) << a.error().text();
    app_ = std::move(*a);
  }
  app::App& app() { return *app_; }
  persistence::Store& store() { return app_->storeForTest(); }

  std::string dataDir() const { return tmp_.join("data"); }
  std::string dbPath() const { return dataDir() + "/database/tamberlow.db"; }
  // Runs SQL on the database through a second connection (triggers that make writes fail).
  void sql(const std::string& text) { RawDB(dbPath()).exec(text); }
  // Makes every write to the table fail with the message.
  void refuseWrites(const std::string& table, const std::string& message = "disk says no") {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql("CREATE TRIGGER refuse_" + table + "_" + op + " BEFORE " + op + " ON " + table +
          " BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
    }
  }

  void signedInAs(const std::string& login) {
    gh().on({"api", "user"}, FakeAnswer::ok(userJSON(login)));
  }
  void signedOut() { gh().on({"api", "user"}, FakeAnswer::fail(4, kGhSignedOutStderr)); }

  FakeTool& gh() { return box_.tool("gh"); }
  FakeTool& tool(const std::string& name) { return box_.tool(name); }
  // The gh calls whose first arguments are these.
  std::vector<FakeCall> ghCallsStartingWith(const std::vector<std::string>& prefix) {
    std::vector<FakeCall> out;
    for (FakeCall& c : gh().calls()) {
      if (c.args.size() >= prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), c.args.begin())) {
        out.push_back(std::move(c));
      }
    }
    return out;
  }

  void selections(const std::vector<domain::SourceSelection>& s) {
    auto r = store().ReplaceSelections(ctx_, s);
    ASSERT_TRUE(r) << r.error().text();
  }

  TempDir tmp_;
  FakeToolbox box_{tmp_.join("tools")};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(t0());
  std::unique_ptr<app::App> app_;
  base::Context ctx_ = base::Context::background();
};

}  // namespace tamberlow::testing
