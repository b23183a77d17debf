// The bridge's plain functions, which work on the one bridge of the process: each test runs in
// a process of its own (CTest runs them one by one). The last test runs the update service over
// the real adapter and bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/update/linux/adapter_bridge.h"
#include "internal/update/linux/bridge.h"
#include "internal/update/linux/updater.h"
#include "internal/update/service.h"
#include "testing/temp_dir.h"
#include "testing/update_fakes.h"
#include "testing/update_native_fakes.h"
#include "testing/update_release.h"

namespace tamberlow::update::native {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedUpdaters;
using testing::TestMainThread;

// The last field marks the update as not information-only, so `updateFound` keeps the reply
// instead of dismissing it.
const OfferedUpdate kUpdate{"0.1.0-beta.16", "16", "https://releases.example/16", false};

// The text of a string from the bridge, freed.
std::string take(char* s) {
  // A null result becomes ordinary text, so a refused status call can be compared like any other
  // string.
  if (s == nullptr) return "(null)";
  std::string out(s);
  tw_updater_free_string(s);
  return out;
}

// A call's result and error text ("" when the out-parameter was left alone).
struct Result {
  int result;
  std::string error;
};
template <class Fn>
Result call(Fn fn) {
  // The out-parameter starts at the address of a local. If it still points there, the call did not
  // write to it; if not, it holds an allocated string, which `take` frees. The local itself is
  // therefore not passed to `free`.
  char sentinel = 0;
  char* err = &sentinel;
  int r = fn(&err);
  return {r, err == &sentinel ? "" : take(err)};
}

// The bridge's main thread and scripted updaters, handed over as the adapter's setup does.
struct Bridge {
  // The members declared below are already built when this body runs, so the thread and the
  // factory can be handed over here.
  Bridge() { configureBridge(mainThread, updaters.factory()); }
  ~Bridge() {
    // The bridge lives on; let go of the thread so that it ends with the test.
    configureBridge(nullptr, nullptr);
  }
  std::shared_ptr<TestMainThread> mainThread = std::make_shared<TestMainThread>();
  ScriptedUpdaters updaters;
};

TEST(NativeBridgeFunctions, BeforeInitialization) {
  Bridge b;
  // The short document with two fields shows that no bridge exists; an initialized bridge reports
  // eight.
  EXPECT_EQ(take(tw_updater_status_json()), R"({"revision":0,"state":"idle"})");
  struct Row {
    std::string name;
    std::function<int(char**)> fn;
    std::string error;
  };
  // Install reports the unknown-error text because its work returns before setting a failure,
  // while setting beta names the missing initialization.
  const Row rows[] = {
      // Without a bridge the updater cannot check (not "not initialized").
      {"check", [](char** e) { return tw_updater_check(1, e); }, std::string(CannotCheckText)},
      {"background check", [](char** e) { return tw_updater_check(0, e); },
       std::string(CannotCheckText)},
      {"set beta", [](char** e) { return tw_updater_set_allows_beta(1, e); },
       std::string(NotInitializedText)},
      {"install", [](char** e) { return tw_updater_install_and_restart(e); },
       std::string(UnknownErrorText)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result r = call(row.fn);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error, row.error);
    // Each function runs a second time with nowhere to put the text; `failWith` then makes no copy
    // and still returns 0.
    EXPECT_EQ(row.fn(nullptr), 0) << "a null out-parameter is allowed";
  }
  // None of these calls may create an updater; only initialization asks the factory for one.
  EXPECT_EQ(b.updaters.made(), 0);
  EXPECT_FALSE(bridgeMainLoopEnded());
}

// The two calls differ in feed address and beta flag, so the answers the updater gets later show
// which bridge is alive.
TEST(NativeBridgeFunctions, ASecondInitializeFailsAndTheFirstBridgeKeepsWorking) {
  Bridge b;
  Result first =
      call([](char** e) { return tw_updater_initialize("https://feed.example/a", 1, e); });
  EXPECT_EQ(first.result, 1);
  EXPECT_EQ(first.error, "") << "untouched on success";
  Result second =
      call([](char** e) { return tw_updater_initialize("https://feed.example/b", 0, e); });
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(second.error, AlreadyInitializedText);
  // The second call is turned down before it reaches the factory, so only one updater was made.
  ASSERT_EQ(b.updaters.made(), 1);

  auto updater = b.updaters.last();
  // The revision is still 0: `start` switches off the automatic features but records no state.
  EXPECT_EQ(take(tw_updater_status_json()),
            R"({"revision":0,"state":"idle","version":"","build":"","releaseNotesURL":"",)"
            R"("receivedBytes":0,"totalBytes":0,"error":""})");
  EXPECT_EQ(call([](char** e) { return tw_updater_check(1, e); }).result, 1);
  EXPECT_EQ(call([](char** e) { return tw_updater_check(0, e); }).result, 1);
  updater->deliver([](UpdaterDelegate& d, UserDriver&) {
    EXPECT_EQ(d.feedURL(), "https://feed.example/a");
    EXPECT_EQ(d.allowedChannels(), std::set<std::string>{"beta"});
  });
  // The change reaches the running updater without a new initialization, because the bridge works
  // out the channels each time it is asked.
  Result beta = call([](char** e) { return tw_updater_set_allows_beta(0, e); });
  EXPECT_EQ(beta.result, 1);
  EXPECT_EQ(beta.error, "");
  updater->deliver([](UpdaterDelegate& d, UserDriver&) {
    EXPECT_EQ(d.allowedChannels(), std::set<std::string>{});
  });
  Result nothing = call([](char** e) { return tw_updater_install_and_restart(e); });
  EXPECT_EQ(nothing.result, 0);
  EXPECT_EQ(nothing.error, "No update is ready to install");

  // An offer at the `Installing` stage is reported as "ready" with revision 1, since the calls
  // before it recorded nothing. Installing it then gives "installing" straight away, with no
  // "downloading" in between, and answers the reply once.
  std::vector<UpdateChoice> chosen;
  updater->deliver([&](UpdaterDelegate&, UserDriver& u) {
    u.updateFound(kUpdate, UpdateStage::Installing,
                  ChoiceReply([&](UpdateChoice c) { chosen.push_back(c); }));
  });
  auto doc = base::json::parse(take(tw_updater_status_json()));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["revision"], 1);
  EXPECT_EQ((*doc)["state"], "ready");
  EXPECT_EQ((*doc)["version"], "0.1.0-beta.16");
  Result install = call([](char** e) { return tw_updater_install_and_restart(e); });
  EXPECT_EQ(install.result, 1);
  EXPECT_EQ(install.error, "");
  EXPECT_EQ(chosen, std::vector<UpdateChoice>{UpdateChoice::Install});
  EXPECT_EQ((*base::json::parse(take(tw_updater_status_json())))["state"], "installing");
  // The install is missing from this list because it goes through the offer's reply, not through a
  // method of the updater. The three switches follow "start", the order `UpdaterBridge::start`
  // keeps.
  EXPECT_EQ(updater->calls(),
            (std::vector<std::string>{"start", "automatic checks off", "automatic downloads off",
                                      "system profile off", "check", "background check"}));
}

TEST(NativeBridgeFunctions, AFailedStartDropsTheBridge) {
  Bridge b;
  // An error without text must still give the caller something to show, so the unknown-error text
  // takes its place.
  b.updaters.script([](auto& s) { s.startErr = base::Error(""); });
  Result unnamed =
      call([](char** e) { return tw_updater_initialize("https://feed.example", 0, e); });
  EXPECT_EQ(unnamed.result, 0);
  EXPECT_EQ(unnamed.error, UnknownErrorText);
  b.updaters.script([](auto& s) { s.startErr = base::Error("the feed's signing key is missing"); });
  Result named = call([](char** e) { return tw_updater_initialize("https://feed.example", 0, e); });
  EXPECT_EQ(named.result, 0);
  EXPECT_EQ(named.error, "the feed's signing key is missing");
  // The short document again: the failed bridge was dropped, not kept half started. Otherwise the
  // next initialization would be refused as a second one.
  EXPECT_EQ(take(tw_updater_status_json()), R"({"revision":0,"state":"idle"})");

  b.updaters.script([](auto& s) { s.startErr.reset(); });
  EXPECT_EQ(
      call([](char** e) { return tw_updater_initialize("https://feed.example", 0, e); }).result, 1);
  // Each attempt asks the factory for a new updater: two that failed to start and one that worked.
  EXPECT_EQ(b.updaters.made(), 3);
}

TEST(NativeBridgeFunctions, ANullFeedAddressIsEmptyText) {
  Bridge b;
  ASSERT_EQ(call([](char** e) { return tw_updater_initialize(nullptr, 0, e); }).result, 1);
  b.updaters.last()->deliver([](UpdaterDelegate& d, UserDriver&) { EXPECT_EQ(d.feedURL(), ""); });
}

TEST(NativeBridgeFunctions, ACheckTheUpdaterCannotStartNow) {
  Bridge b;
  // Being unable to check does not prevent initialization; only the check itself is turned down.
  b.updaters.script([](auto& s) { s.canCheck = false; });
  ASSERT_EQ(
      call([](char** e) { return tw_updater_initialize("https://feed.example", 0, e); }).result, 1);
  Result r = call([](char** e) { return tw_updater_check(1, e); });
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.error, CannotCheckText);
}

TEST(NativeBridgeFunctions, DismissEndsTheWaitingOffer) {
  Bridge b;
  // Unlike the second dismissal below, which succeeds with nothing waiting, a dismissal without
  // any bridge is an error.
  Result before = call([](char** e) { return tw_updater_dismiss(e); });
  EXPECT_EQ(before.result, 0);
  EXPECT_EQ(before.error, NotInitializedText);
  ASSERT_EQ(
      call([](char** e) { return tw_updater_initialize("https://feed.example", 0, e); }).result, 1);
  std::vector<std::string> replies;
  ASSERT_TRUE(b.updaters.last()->deliver([&](UpdaterDelegate&, UserDriver& driver) {
    driver.updateFound(kUpdate, UpdateStage::NotDownloaded, ChoiceReply([&](UpdateChoice c) {
                         replies.push_back(std::to_string(int(c)));
                       }));
  }));
  Result r = call([](char** e) { return tw_updater_dismiss(e); });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.error, "");
  // The reply gets `UpdateChoice::Dismiss`, whose numeric value is 2.
  EXPECT_EQ(replies, std::vector<std::string>{"2"});
  base::json::Value doc = base::json::parse(take(tw_updater_status_json())).value();
  EXPECT_EQ(doc["state"], "idle");
  // The offer raised the revision from 0 to 1. `dismiss` resets the fields to "idle" without
  // raising it, so a reader that compares revisions sees no change.
  EXPECT_EQ(doc["revision"], 1) << "the end of the offer is not reported";
  // Nothing waits any more: a second dismissal has no effect.
  EXPECT_EQ(call([](char** e) { return tw_updater_dismiss(e); }).result, 1);
  EXPECT_EQ(replies.size(), 1u);
}

// No `Bridge` is created here, so `onMain` finds a null thread and returns before it can set the
// ended flag. The last expectation needs a fresh process, because that flag stays set once a loop
// has ended.
TEST(NativeBridgeFunctions, WithoutAMainThreadEveryCallIsRefused) {
  EXPECT_EQ(tw_updater_status_json(), nullptr);
  Result r = call([](char** e) { return tw_updater_initialize("https://feed.example", 0, e); });
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.error, UnknownErrorText);
  EXPECT_FALSE(bridgeMainLoopEnded()) << "no loop has ended";
}

// A call waiting when the main loop ends is released, and later calls return at once.
TEST(NativeBridgeFunctions, CallsOnceTheMainLoopHasEnded) {
  Bridge b;
  ASSERT_EQ(
      call([](char** e) { return tw_updater_initialize("https://feed.example", 0, e); }).result, 1);
  // Blocks the main thread, so that the status call below has to wait in the queue instead of
  // running at once.
  std::latch hold(1);
  ASSERT_TRUE(b.mainThread->post([&] { hold.wait(); }));  // the main thread is busy
  std::optional<std::string> waited;
  // Writes `waited` on its own thread; the test reads it only after `join`, so the two do not
  // race. The loop below waits until the call is really queued before the main loop is ended.
  std::jthread reader([&] { waited = take(tw_updater_status_json()); });
  while (b.mainThread->queued() == 0) std::this_thread::sleep_for(1ms);
  b.mainThread->end();
  reader.join();
  EXPECT_EQ(waited, "(null)");
  EXPECT_TRUE(bridgeMainLoopEnded());
  // Released only after the checks above, so the queued status call cannot have been answered by a
  // main thread that came free.
  hold.count_down();

  EXPECT_EQ(tw_updater_status_json(), nullptr);
  // Initialization also reports the unknown-error text, not "already initialized": its work does
  // not run, so it cannot see that a bridge exists.
  const std::function<int(char**)> calls[] = {
      [](char** e) { return tw_updater_check(1, e); },
      [](char** e) { return tw_updater_set_allows_beta(1, e); },
      [](char** e) { return tw_updater_install_and_restart(e); },
      [](char** e) { return tw_updater_initialize("https://feed.example", 0, e); },
  };
  for (const auto& fn : calls) {
    Result r = call(fn);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error, UnknownErrorText);
  }
  // A call that waited for the ended loop would never return: the calls above returning at all
  // is the proof.
}

// The service over the real adapter and bridge, with the scripted updater: a manual check finds
// an update, the install downloads and unpacks it, and the second install installs it.
TEST(NativeBridgeFunctions, TheServiceFollowsTheUpdaterEndToEnd) {
  Bridge b;
  // The setup hands over the same thread and factory that `Bridge` already configured, so
  // `b.updaters` sees the updater the adapter causes to be made.
  auto adapter = std::make_shared<Adapter>(
      AdapterOptions{.feedURL = "https://releases.example/api/appcast.xml",
                     .setup = [&]() -> base::Status {
                       configureBridge(b.mainThread, b.updaters.factory());
                       return {};
                     },
                     .pollInterval = 10ms});
  testing::StatusRecorder published;
  auto service = NewService(adapter, nullptr, published.sink(),
                            Options{.DefaultChannel = "beta", .CheckInterval = -1ns});
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  ASSERT_TRUE(service->Start(ctx));
  ASSERT_TRUE(service->Check(ctx, "manual"));
  auto updater = b.updaters.last();
  ASSERT_TRUE(updater);
  // A manual check must arrive as "check"; a scheduled one would be "background check".
  EXPECT_EQ(updater->calls().back(), "check");

  // The replies run on the bridge's main thread while the test reads the list from its own, hence
  // the mutex. Only the number of entries matters, so empty replies are stored.
  std::mutex mu;
  std::vector<ChoiceReply> replies;  // guarded by mu
  auto keep = [&] {
    return ChoiceReply([&](UpdateChoice c) {
      EXPECT_EQ(c, UpdateChoice::Install);
      std::lock_guard lock(mu);
      replies.emplace_back();
    });
  };
  // Polls because the service learns of changes with a delay. It gives up after 2000 sleeps of 1
  // ms, so a lost change fails the test instead of hanging it.
  auto waitFor = [&](const std::function<bool(const Status&)>& pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred(service->Status())) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };

  // The updater tells both roles about the same update. `foundValidUpdate` only fills in the
  // release fields; the "available" state comes from `updateFound`.
  updater->deliver([&](UpdaterDelegate& d, UserDriver& u) {
    d.foundValidUpdate(kUpdate);
    u.updateFound(kUpdate, UpdateStage::NotDownloaded, keep());
  });
  ASSERT_TRUE(waitFor([](const Status& s) { return s.State == "available"; }));
  EXPECT_EQ(service->Status().Offered,
            (Release{"0.1.0-beta.16", "16", "https://releases.example/16"}));

  ASSERT_TRUE(service->InstallAndRestart(ctx));
  // The byte counts start at 0, the total becomes 1000 and the first piece makes 400.
  updater->deliver([](UpdaterDelegate&, UserDriver& u) {
    u.downloadStarted();
    u.expectedContentLength(1000);
    u.dataReceived(400);
  });
  // The test must wait here. The bridge keeps only its latest values, so if the rest followed at
  // once, a poll could miss 400 of 1000, which is checked at the end.
  ASSERT_TRUE(waitFor([](const Status& s) { return s.DownloadedBytes == 400; }));
  // 600 more bytes complete the 1000, unpacking leaves the state at "downloading", and the second
  // reply waits for the install.
  updater->deliver([&](UpdaterDelegate&, UserDriver& u) {
    u.dataReceived(600);
    u.extractionStarted();
    u.readyToInstallAndRelaunch(keep());
  });
  ASSERT_TRUE(waitFor([](const Status& s) { return s.State == "ready"; }));
  ASSERT_TRUE(service->InstallAndRestart(ctx));
  EXPECT_EQ(take(tw_updater_status_json()).find(R"("state":"installing")") != std::string::npos,
            true);
  std::this_thread::sleep_for(50ms);  // the bridge's "installing" is seen and ignored
  EXPECT_EQ(service->Status().State, "installing");
  {
    std::lock_guard lock(mu);
    // One reply accepted the offer and started the download; the other accepted the finished
    // update.
    EXPECT_EQ(replies.size(), 2u);
  }

  // Published in order; the download's progress only grows.
  std::vector<Status> seen = published.seen();
  std::vector<std::string> states;
  int64_t downloaded = 0;
  bool progress = false;
  // Repeated states are folded into one, because several statuses can be published while a
  // download runs. Within "downloading" the byte count must not go down.
  for (const Status& s : seen) {
    if (states.empty() || states.back() != s.State) states.push_back(s.State);
    if (s.State == "downloading") {
      EXPECT_GE(s.DownloadedBytes, downloaded);
      downloaded = s.DownloadedBytes;
      progress = progress || (s.DownloadedBytes == 400 && s.TotalBytes == 1000);
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"idle", "checking", "available", "downloading",
                                              "ready", "installing"}));
  EXPECT_TRUE(progress);

  // The service and the adapter go before the last check, since letting go of them must stop the
  // updater. The test's own reference keeps the updater alive so that its calls can still be read.
  cancel();
  service.reset();
  adapter.reset();
  EXPECT_EQ(updater->calls().back(), "stop");
}

// The whole road in one process: the service over the real adapter and bridge, and the feed
// updater against the loopback release host.
TEST(NativeBridgeFunctions, TheServiceFollowsTheFeedUpdaterEndToEnd) {
  testing::TempDir tmp;
  testing::ReleaseServer& server = *testing::updateTestWorld().server;
  base::makeDirs(tmp.join("versions")).value();
  testing::writeFile(tmp.join("tree/bin/tamberlow"), "#!/bin/sh\n");
  ::chmod(tmp.join("tree/bin/tamberlow").c_str(), 0755);
  // One MiB of random bytes hardly compresses, so the archive stays large enough for its download
  // to be seen in progress.
  testing::writeFile(tmp.join("tree/share/data"), base::randomBytes(1 << 20).value());
  // Only the build number changes between releases; the version text stays "0.2.0". Build 15
  // equals `runningBuild` and is no update, although its version differs from the running "0.1.0";
  // build 16 is one.
  auto publish = [&](std::string build) {
    return testing::makeRelease({.tree = tmp.join("tree"),
                                 .site = server.site(),
                                 .baseURL = server.url("/"),
                                 .key = &testing::updateTestWorld().key,
                                 .version = "0.2.0",
                                 .build = build,
                                 .platform = platformName(),
                                 .notes = "https://tamberlow.app/releases/" + build});
  };
  publish("15");
  FeedUpdaterOptions opts;
  // The public half of the key pair that `publish` signs with, so releases made here can be
  // verified.
  opts.key = parsePublicKey(testing::updateTestWorld().key.publicKeyLine).value();
  opts.runningBuild = 15;
  opts.platform = platformName();
  opts.version = "0.1.0";
  opts.stagingFolder = tmp.join("versions");
  // The loopback host uses a certificate of the test's own authority, which the updater has to be
  // told about.
  opts.https.caFile = server.caFile();
  opts.https.noProxy = true;

  auto mainThread = std::make_shared<TestMainThread>();
  auto adapter = std::make_shared<Adapter>(
      AdapterOptions{.feedURL = server.url("/appcast.xml"),
                     .setup = [&]() -> base::Status {
                       configureBridge(mainThread, feedUpdaterFactory(opts));
                       return {};
                     },
                     .pollInterval = 10ms});
  testing::StatusRecorder published;
  auto service = NewService(adapter, nullptr, published.sink(),
                            Options{.DefaultChannel = "stable", .CheckInterval = -1ns});
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  ASSERT_TRUE(service->Start(ctx));
  // Allows at least 20 seconds, ten times the scripted test's limit, because real requests, a
  // slowed download and unpacking happen in between.
  auto waitFor = [&](const std::function<bool(const Status&)>& pred) {
    for (int i = 0; i < 20000; ++i) {
      if (pred(service->Status())) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };

  // A scheduled check that finds nothing newer is silent.
  ASSERT_TRUE(service->Check(ctx, "scheduled"));
  // "idle" alone would also match the time before the check began; a set `LastCheckedAt` shows
  // that it has finished.
  ASSERT_TRUE(waitFor([](const Status& s) { return s.State == "idle" && s.LastCheckedAt; }));
  EXPECT_EQ(service->Status().Error, "");
  EXPECT_FALSE(service->Status().ErrorVisible);

  testing::MadeRelease made = publish("16");
  // Slows down only this archive. A MiB in pieces of 8192 bytes is about 128 pieces, which gives
  // the polls several different byte counts to see.
  server.setRoutes({{"/" + made.archive, {{"chunk", 8192}, {"delay", 0.002}}}});
  ASSERT_TRUE(service->Check(ctx, "manual"));
  ASSERT_TRUE(waitFor([](const Status& s) { return s.State == "available"; }));
  EXPECT_EQ(service->Status().Offered,
            (Release{"0.2.0", "16", "https://tamberlow.app/releases/16"}));

  // While the offer waits: a check ends it and finds it again, and so does the check after a
  // change of channel; "Later" ends it.
  auto offers = [&] {
    // Counts published statuses rather than looking at the current state, which can read
    // "available" both before and after a repeated check.
    int n = 0;
    for (const Status& s : published.seen()) n += s.State == "available" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(service->Check(ctx, "manual"));
  ASSERT_TRUE(waitFor([&](const Status& s) { return s.State != "checking"; }));
  ASSERT_EQ(service->Status().State, "available") << service->Status().Error;
  ASSERT_EQ(offers(), 2);
  ASSERT_TRUE(service->SetChannel(ctx, "beta"));
  // Waits for the third offer by number, since the second one may still be showing when
  // `SetChannel` returns.
  ASSERT_TRUE(waitFor([&](const Status&) { return offers() == 3; }));
  EXPECT_EQ(service->Status().Channel, "beta");
  ASSERT_TRUE(service->Dismiss(ctx));
  // Read directly after `Dismiss`, with no waiting: the service must record the end itself, as the
  // bridge does not raise its revision for it.
  EXPECT_EQ(service->Status().State, "idle");
  std::this_thread::sleep_for(100ms);  // ten polls: nothing more is reported
  EXPECT_EQ(service->Status().State, "idle");
  ASSERT_TRUE(service->Check(ctx, "manual"));
  ASSERT_TRUE(waitFor([&](const Status&) { return offers() == 4; }));
  ASSERT_EQ(service->Status().State, "available") << service->Status().Error;

  ASSERT_TRUE(service->InstallAndRestart(ctx));
  // Also accepts "failed", so that a failure ends the wait at once and the next assertion prints
  // its error text.
  ASSERT_TRUE(waitFor([](const Status& s) { return s.State == "ready" || s.State == "failed"; }));
  ASSERT_EQ(service->Status().State, "ready") << service->Status().Error;
  // Both counts equal the archive's real length, and unpacking has not reset them.
  EXPECT_EQ(service->Status().DownloadedBytes, static_cast<int64_t>(made.length));
  EXPECT_EQ(service->Status().TotalBytes, static_cast<int64_t>(made.length));

  std::vector<std::string> states;
  std::vector<int64_t> downloading;
  for (const Status& s : published.seen()) {
    if (states.empty() || states.back() != s.State) states.push_back(s.State);
    if (s.State == "downloading") downloading.push_back(s.DownloadedBytes);
  }
  // In order: start, a silent scheduled check, the first offer, a repeated check straight from
  // "available", the channel change passing through "idle", the dismissal, a new offer, and the
  // download. "available" occurs four times, matching `offers()`.
  EXPECT_EQ(states,
            (std::vector<std::string>{"idle", "checking", "idle", "checking", "available",
                                      "checking", "available", "idle", "checking", "available",
                                      "idle", "checking", "available", "downloading", "ready"}));
  EXPECT_TRUE(std::is_sorted(downloading.begin(), downloading.end()));
  // At least three reports with a smaller first count than last show that progress was published
  // during the download, not only at its end.
  ASSERT_GE(downloading.size(), 3u);
  EXPECT_LT(downloading.front(), downloading.back());

  // The tree is staged.
  std::vector<std::string> staged;
  // The install was not confirmed a second time, so the unpacked tree must still be in its staging
  // folder. There is exactly one, because the earlier offers ended before any download.
  for (const auto& e : std::filesystem::directory_iterator(tmp.join("versions"))) {
    if (e.path().filename().string().starts_with(".staging-")) staged.push_back(e.path());
  }
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(base::readFile(staged[0] + "/tree/bin/tamberlow").value(), "#!/bin/sh\n");

  cancel();
  service.reset();
  adapter.reset();
  // This test does not use the `Bridge` helper, so it has to clear the configured thread and
  // factory itself, after the service and the adapter are gone.
  configureBridge(nullptr, nullptr);
}

}  // namespace
}  // namespace tamberlow::update::native
