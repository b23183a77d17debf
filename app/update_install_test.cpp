// The application's updater installing a release of the real build: the install is the build
// laid out by `cmake --install` (the installed-release fixture), the release host is the
// loopback one, and the update runs through the service, the real adapter, the bridge and the
// feed updater, whose trial run starts the real staged executable.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/software_update.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/update/linux/bridge.h"
#include "internal/update/linux/install.h"
#include "internal/update/linux/updater.h"
#include "testing/temp_dir.h"
#include "testing/update_native_fakes.h"
#include "testing/update_release.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::Context kCtx = base::Context::background();

std::string linkOf(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateInstallTest, TheApplicationsUpdaterInstallsARealRelease) {
  testing::TempDir tmp;
  testing::UpdateTestWorld& world = testing::updateTestWorld();
  testing::ReleaseServer& server = *world.server;
  const std::string running(currentBuild());
  const uint64_t runningBuild = std::stoull(running);

  // The install: a copy of the fixture, so each run starts from the running version alone.
  const std::string root = tmp.join("app");
  fs::copy(TAMBERLOW_INSTALLED_RELEASE, root,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const std::string& d : {root, root + "/versions"}) fs::permissions(d, fs::perms(0755));
  ASSERT_EQ(linkOf(root + "/current"), "versions/" + running);
  const std::string runningTree = root + "/versions/" + running;
  const std::string executable = runningTree + "/bin/tamberlow";

  // Releases are packed at xz's fastest level: the test is about installing them.
  ::setenv("XZ_OPT", "-0", 1);
  auto publish = [&](const std::string& tree, uint64_t build) {
    return testing::makeRelease(
        {.tree = tree,
         .site = server.site() + "/api",
         .baseURL = server.url("/api/"),
         .key = &world.key,
         .version = "0.2.0",
         .build = std::to_string(build),
         .platform = update::native::platformName(),
         .notes = "https://tamberlow.app/releases/" + std::to_string(build)});
  };
  // The first release's program does not load here: a truncated copy of the real one.
  const std::string broken = tmp.join("broken");
  fs::copy(runningTree, broken, fs::copy_options::recursive);
  ASSERT_EQ(::truncate((broken + "/bin/tamberlow").c_str(), 4096), 0);
  publish(broken, runningBuild + 1);

  AppOptions o;
  o.environment = {"TAMBERLOW_DATA_DIR=" + tmp.join("data"), "HOME=" + tmp.join("home")};
  o.releaseUpdates =
      ReleaseUpdates{.settings = {.buildType = "production",
                                  .releaseHost = "127.0.0.1:" + std::to_string(server.port()),
                                  .publicKey = world.key.publicKeyLine},
                     .executable = executable,
                     .uid = ::getuid(),
                     .https = {.caFile = server.caFile(), .noProxy = true}};
  std::atomic<int> quits{0};
  std::mutex mu;
  std::vector<std::string> states;  // each state the page was sent, once a run; guarded by mu
  auto made = App::NewApp(std::move(o));
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<App> app = std::move(*made);
  auto mainThread = std::make_shared<testing::TestMainThread>();
  app->setWindowServices(mainThread, [&] { ++quits; });
  app->setEventSink([&](std::string_view, const base::json::Value* payload) {
    if (payload == nullptr || !payload->contains("state")) return;
    std::lock_guard lock(mu);
    std::string state = (*payload)["state"].get<std::string>();
    if (states.empty() || states.back() != state) states.push_back(state);
  });
  app->startup(kCtx);
  app->domReady(kCtx);

  auto waitFor = [&](const std::function<bool(const SoftwareUpdateStatus&)>& pred) {
    for (int i = 0; i < 30000; ++i) {
      if (pred(app->softwareUpdate().GetUpdateStatus())) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  auto settled = [](const SoftwareUpdateStatus& s) {
    return s.State == "available" || s.State == "ready" || s.State == "failed" ||
           (s.State == "idle" && s.LastCheckedAt);
  };
  // Offered, downloaded and unpacked: ready to install.
  auto downloadOffer = [&](uint64_t build) {
    ASSERT_TRUE(waitFor(settled));
    // The check made at start may have found it already; its offer waits for the choice.
    if (app->softwareUpdate().GetUpdateStatus().State != "available") {
      SoftwareUpdateAnswer checked = app->softwareUpdate().CheckForUpdates();
      ASSERT_FALSE(checked.error) << checked.error->text();
      ASSERT_TRUE(waitFor(settled));
    }
    SoftwareUpdateStatus s = app->softwareUpdate().GetUpdateStatus();
    ASSERT_EQ(s.State, "available") << s.Error;
    ASSERT_TRUE(s.Offered);
    EXPECT_EQ(s.Offered->Build, std::to_string(build));
    ASSERT_TRUE(app->softwareUpdate().InstallUpdate());
    ASSERT_TRUE(waitFor(
        [](const SoftwareUpdateStatus& s) { return s.State == "ready" || s.State == "failed"; }));
    ASSERT_EQ(app->softwareUpdate().GetUpdateStatus().State, "ready")
        << app->softwareUpdate().GetUpdateStatus().Error;
  };

  // A release that does not run here is refused before anything is switched.
  downloadOffer(runningBuild + 1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app->softwareUpdate().InstallUpdate());
  ASSERT_TRUE(waitFor([](const SoftwareUpdateStatus& s) { return s.State == "failed"; }))
      << app->softwareUpdate().GetUpdateStatus().State;
  SoftwareUpdateStatus failed = app->softwareUpdate().GetUpdateStatus();
  EXPECT_TRUE(failed.ErrorVisible);
  EXPECT_NE(failed.Error.find("the new version did not run here"), std::string::npos)
      << failed.Error;
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(update::native::requestedRelaunch());
  EXPECT_EQ(linkOf(root + "/current"), "versions/" + running);
  EXPECT_FALSE(fs::exists(root + "/versions/" + std::to_string(runningBuild + 1)));

  // The real build as the next release: its program runs, current names it, and the
  // application is asked to quit for the relaunch.
  const uint64_t next = runningBuild + 2;
  publish(runningTree, next);
  downloadOffer(next);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app->softwareUpdate().InstallUpdate());
  EXPECT_EQ(app->softwareUpdate().GetUpdateStatus().State, "installing");
  for (int i = 0; i < 30000 && quits == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(quits, 1);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(states.empty());
    // From the second offer on: checked, offered, downloaded, ready, installed.
    std::vector<std::string> last(std::find(states.rbegin(), states.rend(), "failed").base(),
                                  states.end());
    EXPECT_EQ(last, (std::vector<std::string>{"checking", "available", "downloading", "ready",
                                              "installing"}))
        << base::join(states, " ");
  }
  EXPECT_EQ(app->softwareUpdate().GetUpdateStatus().State, "installing");
  EXPECT_EQ(linkOf(root + "/current"), "versions/" + std::to_string(next));
  std::optional<update::native::RelaunchRequest> relaunch = update::native::requestedRelaunch();
  ASSERT_TRUE(relaunch);
  EXPECT_EQ(relaunch->target, root + "/versions/" + std::to_string(next) + "/bin/tamberlow");
  EXPECT_EQ(relaunch->previous.root, root);
  EXPECT_EQ(relaunch->previous.runningName, running);
  EXPECT_EQ(base::readFile(relaunch->target).value(), base::readFile(executable).value());

  app->shutdown(kCtx);
  app.reset();
  update::native::configureBridge(nullptr, nullptr);
  // The running version stays for a rollback. The session's staging folder, now without its
  // tree, is left to the new version's updater to remove at its start (this process keeps the
  // update lock until it execs).
  std::vector<std::string> left;
  for (const std::string& name : namesIn(root + "/versions")) {
    if (!name.starts_with(".staging-")) {
      left.push_back(name);
    } else {
      EXPECT_FALSE(fs::exists(root + "/versions/" + name + "/tree")) << name;
    }
  }
  std::vector<std::string> kept = {".feed-timestamp", running, std::to_string(next)};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}

}  // namespace
}  // namespace tamberlow::app
