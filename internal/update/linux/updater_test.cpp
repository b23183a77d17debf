#include "internal/update/linux/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/update/linux/feed.h"
#include "testing/temp_dir.h"
#include "testing/update_native_fakes.h"
#include "testing/update_recorder.h"
#include "testing/update_release.h"

namespace tamberlow::update::native {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::updateTestWorld;
namespace fs = std::filesystem;

constexpr uint64_t kRunningBuild = 15;

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// One test's install: its staging folder, a release tree and the feed on the release host.
struct World {
  testing::TempDir tmp;
  testing::ReleaseServer& server = *updateTestWorld().server;

  World() {
    base::makeDirs(tmp.join("versions")).value();
    testing::writeFile(tmp.join("tree/bin/tamberlow"), "#!/bin/sh\necho new\n");
    ::chmod(tmp.join("tree/bin/tamberlow").c_str(), 0755);
    testing::writeFile(tmp.join("tree/share/tamberlow/ThirdPartyNotices.txt"), "notices\n");
    server.setRoutes(base::json::Value::object());
    server.clearRequests();
  }

  testing::MadeRelease publish(std::string build, std::optional<uint64_t> timestamp = {},
                               std::string channel = "") {
    testing::ReleaseSpec spec{.tree = tmp.join("tree"),
                              .site = server.site(),
                              .baseURL = server.url("/"),
                              .key = &updateTestWorld().key,
                              .version = "0.2.0",
                              .build = build,
                              .platform = platformName(),
                              .channel = channel,
                              .notes = "https://tamberlow.app/releases/" + build,
                              .timestamp = timestamp};
    return testing::makeRelease(spec);
  }

  FeedUpdaterOptions options() const {
    FeedUpdaterOptions o;
    o.key = parsePublicKey(updateTestWorld().key.publicKeyLine).value();
    o.runningBuild = kRunningBuild;
    o.platform = platformName();
    o.version = "0.1.0-test";
    o.stagingFolder = tmp.join("versions");
    o.https.caFile = server.caFile();
    o.https.noProxy = true;
    o.https.documentTimeout = 2s;
    return o;
  }

  // The staging folder's entries besides the kept feed time.
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    for (const std::string& n : namesIn(tmp.join("versions"))) {
      if (n != ".feed-timestamp") out.push_back(n);
    }
    return out;
  }
};

// A main thread that refuses the first task queued on it by throwing, as a main loop's code
// might; every other call goes through to `inner`.
class ThrowsOnFirstPost final : public MainThread {
 public:
  explicit ThrowsOnFirstPost(std::shared_ptr<MainThread> inner) : inner_(std::move(inner)) {}
  bool post(std::function<void()> work) override {
    if (!thrown_.exchange(true)) throw std::runtime_error("main loop refused the task");
    return inner_->post(std::move(work));
  }
  bool runAndWait(std::function<void()> work) override {
    return inner_->runAndWait(std::move(work));
  }

 private:
  const std::shared_ptr<MainThread> inner_;
  std::atomic<bool> thrown_{false};
};

// The updater on a main thread of its own, answering to a recorder. `wrap`, when given, wraps
// that main thread in the one the updater is handed.
using MainThreadWrap = std::function<std::shared_ptr<MainThread>(std::shared_ptr<MainThread>)>;
struct UpdaterRun {
  explicit UpdaterRun(FeedUpdaterOptions opts, std::string feedURL, bool beta = false,
                      const MainThreadWrap& wrap = nullptr)
      : recorder(std::move(feedURL), beta) {
    updater = feedUpdaterFactory(std::move(opts))(recorder, recorder, wrap ? wrap(main) : main);
    main->runAndWait([&] { started = updater->start(); });
  }
  ~UpdaterRun() {
    // The updater lives on the main thread, as the bridge keeps it.
    main->runAndWait([&] { updater.reset(); });
  }
  void check(bool manual = true) {
    main->runAndWait([&] {
      if (manual) {
        updater->checkForUpdates();
      } else {
        updater->checkForUpdatesInBackground();
      }
    });
  }
  bool canCheck() {
    bool can = false;
    main->runAndWait([&] { can = updater->canCheckForUpdates(); });
    return can;
  }
  void choose(UpdateChoice choice) {
    ChoiceReply reply = recorder.lastReply();
    main->runAndWait([&] { reply(choice); });
  }

  std::shared_ptr<testing::TestMainThread> main = std::make_shared<testing::TestMainThread>();
  testing::UpdateRecorder recorder;
  std::shared_ptr<Updater> updater;
  base::Status started;
};

TEST(FeedUpdater, NoNewerReleaseEndsTheSessionQuietly) {
  World w;
  w.publish("15");
  UpdaterRun run(w.options(), w.server.url("/appcast.xml"));
  ASSERT_TRUE(run.started) << run.started.error().text();
  EXPECT_TRUE(run.canCheck());
  run.check(false);
  EXPECT_FALSE(run.canCheck());
  ASSERT_TRUE(run.recorder.waitFor("finished"));
  EXPECT_THAT(run.recorder.events(), ElementsAre("no update 1001", "finished 1001"));
  EXPECT_TRUE(run.canCheck());
  // The feed, then its signature; nothing else.
  std::vector<std::string> paths;
  for (const auto& r : w.server.requests()) paths.push_back(r["path"]);
  EXPECT_THAT(paths, ElementsAre("/appcast.xml", "/appcast.xml.minisig"));
  EXPECT_TRUE(w.staged().empty());
}

TEST(FeedUpdater, AnOfferIsDownloadedCheckedAndUnpacked) {
  World w;
  testing::writeFile(w.tmp.join("tree/share/tamberlow/data"), base::randomBytes(1 << 20).value());
  testing::MadeRelease made = w.publish("16");
  // Slow enough that the progress comes in several pieces.
  w.server.setRoutes({{"/" + made.archive, {{"chunk", 4096}, {"delay", 0.002}}}});
  UpdaterRun run(w.options(), w.server.url("/appcast.xml"));
  run.check();
  ASSERT_TRUE(run.recorder.waitFor("update found"));
  EXPECT_THAT(run.recorder.events(),
              ElementsAre("check started", "found 0.2.0 16 https://tamberlow.app/releases/16",
                          "update found 0"));
  EXPECT_FALSE(run.canCheck());  // the session waits for the choice
  EXPECT_TRUE(w.staged().empty());

  run.choose(UpdateChoice::Install);
  ASSERT_TRUE(run.recorder.waitFor("ready"));
  EXPECT_THAT(
      run.recorder.events(),
      ElementsAre("check started", StartsWith("found"), "update found 0", "download started",
                  "length " + std::to_string(made.length), "extraction started", "ready"));
  EXPECT_EQ(run.recorder.received(), made.length);
  EXPECT_GT(run.recorder.dataCalls(), 1u);
  EXPECT_FALSE(run.canCheck());

  // The staging folder holds the archive and the tree, private.
  std::vector<std::string> staged = w.staged();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_THAT(staged[0], StartsWith(".staging-"));
  std::string staging = w.tmp.join("versions/" + staged[0]);
  EXPECT_THAT(namesIn(staging), ElementsAre("archive", "tree"));
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((staging + "/archive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), made.length);
  EXPECT_EQ(base::readFile(staging + "/tree/bin/tamberlow").value(), "#!/bin/sh\necho new\n");
  EXPECT_EQ(base::readFile(staging + "/tree/share/tamberlow/ThirdPartyNotices.txt").value(),
            "notices\n");

  // Dismissed at the last step: the staging goes and the session ends.
  run.choose(UpdateChoice::Dismiss);
  ASSERT_TRUE(run.recorder.waitFor("finished"));
  EXPECT_EQ(run.recorder.events().back(), "finished");
  EXPECT_TRUE(w.staged().empty());
  EXPECT_TRUE(run.canCheck());
}

TEST(FeedUpdater, ABetaReleaseOnlyWhenAllowed) {
  World w;
  w.publish("16", std::nullopt, "beta");
  {
    UpdaterRun stable(w.options(), w.server.url("/appcast.xml"));
    stable.check();
    ASSERT_TRUE(stable.recorder.waitFor("finished"));
    EXPECT_EQ(stable.recorder.events()[1], "no update 1001");
  }
  UpdaterRun beta(w.options(), w.server.url("/appcast.xml"), true);
  beta.check();
  ASSERT_TRUE(beta.recorder.waitFor("update found 0"));
}

// Each refusal of the download deletes what was received and leaves no staging folder.
TEST(FeedUpdater, DownloadRefusals) {
  World w;
  testing::MadeRelease made = w.publish("16");
  const std::string site = w.server.site();
  std::string archive = base::readFile(site + "/" + made.archive).value();
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 0x20;
  testing::writeFile(site + "/flipped.tar.xz", flipped);
  testing::writeFile(site + "/short.tar.xz", archive.substr(0, archive.size() - 10));
  testing::writeFile(site + "/long.tar.xz", archive + "0123456789");

  struct Row {
    std::string name;
    base::json::Value route;
    std::string error;
  };
  std::vector<Row> rows = {
      {"a flipped byte", {{"file", "flipped.tar.xz"}}, "SHA-256 digest differs"},
      {"short", {{"file", "short.tar.xz"}}, "received " + std::to_string(made.length - 10)},
      {"short, cut off", {{"truncate", 100}}, "download update"},
      {"long", {{"file", "long.tar.xz"}}, "larger than"},
      {"long, without a length", {{"file", "long.tar.xz"}, {"length", false}}, "larger than"},
      {"404", {{"status", 404}, {"body", "no"}}, "HTTP 404"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    w.server.setRoutes({{"/" + made.archive, r.route}});
    UpdaterRun run(w.options(), w.server.url("/appcast.xml"));
    run.check();
    ASSERT_TRUE(run.recorder.waitFor("update found"));
    run.choose(UpdateChoice::Install);
    ASSERT_TRUE(run.recorder.waitFor("finished"));
    std::vector<std::string> events = run.recorder.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_THAT(events[events.size() - 2], HasSubstr(r.error));
    EXPECT_THAT(events[events.size() - 2], StartsWith("error "));
    EXPECT_EQ(events.back(), "finished 1");
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("error"); }),
              1);
    EXPECT_TRUE(w.staged().empty());
    EXPECT_TRUE(run.canCheck());
  }

  // Another digest in the signed feed than the archive's own.
  std::string feed = base::readFile(site + "/appcast.xml").value();
  size_t at = feed.find(made.sha256);
  ASSERT_NE(at, std::string::npos);
  feed.replace(at, 64, std::string(64, 'e'));
  testing::writeFile(site + "/appcast.xml", feed);
  testing::minisignSign(updateTestWorld().key, site + "/appcast.xml", site + "/appcast.xml.minisig",
                        testing::trustedComment(4000000000));
  w.server.setRoutes(base::json::Value::object());
  UpdaterRun run(w.options(), w.server.url("/appcast.xml"));
  run.check();
  ASSERT_TRUE(run.recorder.waitFor("update found"));
  run.choose(UpdateChoice::Install);
  ASSERT_TRUE(run.recorder.waitFor("finished"));
  EXPECT_THAT(run.recorder.events(), ::testing::Contains(HasSubstr("SHA-256 digest differs")));
  EXPECT_TRUE(w.staged().empty());
}

// Every failure of a check is one updater error and the finished cycle, and nothing unverified
// is parsed: a feed with a DOCTYPE under a bad signature fails on the signature.
TEST(FeedUpdater, FailedChecks) {
  World w;
  w.publish("16");
  const std::string site = w.server.site();
  testing::writeFile(site + "/doctype.xml", "<!DOCTYPE rss [<!ENTITY x \"y\">]><rss/>");
  testing::minisignSign(updateTestWorld().otherKey, site + "/doctype.xml",
                        site + "/doctype.xml.minisig", testing::trustedComment(1));
  testing::writeFile(site + "/signed-doctype.xml", "<!DOCTYPE rss><rss/>");
  testing::minisignSign(updateTestWorld().key, site + "/signed-doctype.xml",
                        site + "/signed-doctype.xml.minisig", testing::trustedComment(1));
  w.server.setRoutes({{"/missing-sig.xml", {{"file", "appcast.xml"}}},
                      {"/missing-sig.xml.minisig", {{"status", 404}, {"body", "no"}}}});

  struct Row {
    std::string url;
    std::string error;
  };
  std::vector<Row> rows = {
      {w.server.url("/nothing.xml"), "fetch release feed: "},
      {w.server.url("/missing-sig.xml"), "fetch release feed signature: "},
      {w.server.url("/doctype.xml"), "signed by another key"},
      {w.server.url("/signed-doctype.xml"), "release feed has a DOCTYPE"},
      {w.server.url("/appcast.xml", "plain"), "only https is allowed"},
      {w.server.url("/appcast.xml", "selfsigned"), "fetch release feed: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    UpdaterRun run(w.options(), r.url);
    run.check(false);
    ASSERT_TRUE(run.recorder.waitFor("finished"));
    std::vector<std::string> events = run.recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[0], StartsWith("error "));
    EXPECT_THAT(events[0], HasSubstr(r.error));
    EXPECT_EQ(events[1], "finished 1");
    EXPECT_TRUE(run.canCheck());
  }
}

TEST(FeedUpdater, AnOlderSignedFeedIsRefusedOnceANewerOneWasAccepted) {
  World w;
  w.publish("15", 2000000000);
  {
    UpdaterRun run(w.options(), w.server.url("/appcast.xml"));
    run.check();
    ASSERT_TRUE(run.recorder.waitFor("finished"));
    EXPECT_EQ(run.recorder.events()[1], "no update 1001");
  }
  EXPECT_EQ(base::readFile(w.tmp.join("versions/.feed-timestamp")).value(), "2000000000\n");
  // The old feed offering build 16 is held back by the one that followed it.
  w.publish("16", 1999999999);
  UpdaterRun run(w.options(), w.server.url("/appcast.xml"));
  run.check();
  ASSERT_TRUE(run.recorder.waitFor("finished"));
  EXPECT_THAT(run.recorder.events()[1], HasSubstr("an old feed is being served"));
  w.publish("16", 2000000000);
  run.check();
  ASSERT_TRUE(run.recorder.waitFor("update found"));
}

// The feed stalls for longer than the fetch would wait (120 s against 60 s), so that only the
// stop ends the check early: the bound below, half the fetch's own limit, is against a hang,
// not a measure of speed.
TEST(FeedUpdater, StopEndsAStalledCheckAndDeliversNothingMore) {
  World w;
  w.publish("16");
  w.server.setRoutes({{"/appcast.xml", {{"stall", 120}}}});
  FeedUpdaterOptions o = w.options();
  o.https.documentTimeout = 60s;
  UpdaterRun run(o, w.server.url("/appcast.xml"));
  run.check(false);
  // The check is under way once the host has the request.
  for (int i = 0; i < 30000 && w.server.requests().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(w.server.requests().empty());
  auto started = std::chrono::steady_clock::now();
  run.updater->stop();
  EXPECT_FALSE(run.canCheck());
  run.main->runAndWait([&] { run.updater.reset(); });  // joins the worker
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // Whatever the worker queued before it ended has run once the main thread runs this.
  run.main->runAndWait([] {});
  EXPECT_TRUE(run.recorder.events().empty());
}

// The worker's edge: what a session's work throws ends that session as a failure, and the
// next check runs as any other.
TEST(FeedUpdater, ASessionWhoseWorkThrowsFailsAloneAndTheNextCheckRuns) {
  World w;
  w.publish("15");
  UpdaterRun run(w.options(), w.server.url("/appcast.xml"), false,
                 [](std::shared_ptr<MainThread> main) {
                   return std::make_shared<ThrowsOnFirstPost>(std::move(main));
                 });
  ASSERT_TRUE(run.started) << run.started.error().text();
  run.check(false);
  ASSERT_TRUE(run.recorder.waitFor("finished"));
  std::vector<std::string> events = run.recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "error update session: main loop refused the task");
  EXPECT_EQ(events[1], "finished 1");
  EXPECT_TRUE(run.canCheck());
  run.check(false);
  ASSERT_TRUE(run.recorder.waitFor("no update"));
}

TEST(FeedUpdater, AStagingFolderThatIsMissingFailsTheStart) {
  World w;
  FeedUpdaterOptions o = w.options();
  o.stagingFolder = w.tmp.join("no-such-folder");
  UpdaterRun run(o, w.server.url("/appcast.xml"));
  ASSERT_FALSE(run.started);
  EXPECT_THAT(run.started.error().text(), HasSubstr("open update staging folder"));
  EXPECT_FALSE(run.canCheck());
  EXPECT_EQ(platformName().rfind("linux-", 0), 0u);
}

}  // namespace
}  // namespace tamberlow::update::native
