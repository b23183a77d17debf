// The bridge object's answers to the updater, over a scripted updater on a test main thread.
// (The plain functions, which work on the one bridge of the process, have tests of their own.)
#include "internal/update/linux/bridge.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/update_native_fakes.h"

namespace tamberlow::update::native {
namespace {

using testing::ScriptedUpdater;
using testing::ScriptedUpdaters;
using testing::TestMainThread;

// The offer that the tests pass around. Its version, build and notes address are the values
// expected back in the status fields, and a test that needs a different offer changes a copy.
const OfferedUpdate kUpdate{"1.4.0", "140", "https://releases.example/1.4.0", false};

// A started bridge; `on` runs its work on the test main thread, as the updater's callbacks do.
struct Fixture {
  // Starts the bridge on the test main thread and waits for that to finish, so a test body begins
  // with a started bridge. EXPECT is used because gtest's ASSERT macros return from the enclosing
  // function and cannot be used in a constructor.
  explicit Fixture(bool beta = false) : bridge("https://releases.example/feed.xml", beta) {
    EXPECT_TRUE(
        mainThread->runAndWait([&] { EXPECT_TRUE(bridge.start(updaters.factory(), mainThread)); }));
  }
  // Waits until the work has run, which is why callers can capture locals by reference. An ASSERT
  // that fails inside `fn` leaves only that lambda; the test body goes on after `on` returns.
  void on(const std::function<void(UpdaterBridge&)>& fn) {
    ASSERT_TRUE(mainThread->runAndWait([&] { fn(bridge); }));
  }
  // Takes the status on the main thread and carries it out by value, for checks made in the test
  // body.
  base::json::Value status() {
    base::json::Value v;
    on([&](UpdaterBridge& b) { v = b.status(); });
    return v;
  }

  // Members are destroyed in reverse order, so the bridge, declared last, goes first, while the
  // updaters and the main thread it was started with still exist. Keep this order.
  std::shared_ptr<TestMainThread> mainThread = std::make_shared<TestMainThread>();
  ScriptedUpdaters updaters;
  UpdaterBridge bridge;
};

// What a reply was given.
struct Replies {
  // One list for choices and acknowledgements together, so a comparison checks the order of
  // replies and that none came twice.
  std::vector<std::string> log;
  // Writes the choice as its number: the tests expect 1 after an install and 2 after an offer is
  // put off. The closure keeps `this`, so the object has to stay in place while a reply may still
  // be called.
  ChoiceReply choice() {
    return ChoiceReply(
        [this](UpdateChoice c) { log.push_back("choice " + std::to_string(int(c))); });
  }
  // The text is copied into the closure, so each acknowledgement keeps its own label in the log.
  Acknowledgement ack(std::string what = "ack") {
    return Acknowledgement([this, what] { log.push_back(what); });
  }
};

TEST(UpdaterBridgeTest, StartMakesTheUpdaterAndTurnsItsAutomationOff) {
  Fixture f;
  // ASSERT, because the next line goes through the pointer.
  ASSERT_TRUE(f.updaters.last());
  EXPECT_EQ(f.updaters.last()->calls(),
            (std::vector<std::string>{"start", "automatic checks off", "automatic downloads off",
                                      "system profile off"}));
  // Comparing the dumped text fixes the key names, their order and the zero values of a fresh
  // bridge. It also shows that starting leaves the revision at 0.
  EXPECT_EQ(f.status().dump(),
            R"({"revision":0,"state":"idle","version":"","build":"","releaseNotesURL":"",)"
            R"("receivedBytes":0,"totalBytes":0,"error":""})");

  // A start that fails drops the updater.
  ScriptedUpdaters failing;
  // The scripted error makes the updater's own start fail, and the bridge's start has to hand back
  // the same text.
  failing.script([](auto& s) { s.startErr = base::Error("feed unreachable"); });
  UpdaterBridge b("x", false);
  base::Status st = b.start(failing.factory(), f.mainThread);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "feed unreachable");
  EXPECT_FALSE(b.updater());
  // The call list ends at the failed start: the three calls that turn automation off must not
  // follow it.
  EXPECT_EQ(failing.last()->calls(), std::vector<std::string>{"start"});
}

// The channel answer follows the beta setting at the time of the question: one bridge begins
// without it and one with it, and each is switched the other way after start.
TEST(UpdaterBridgeTest, DelegateAnswers) {
  Fixture stable(false), beta(true);
  stable.on([](UpdaterBridge& b) {
    EXPECT_EQ(b.allowedChannels(), std::set<std::string>{});
    EXPECT_EQ(b.feedURL(), "https://releases.example/feed.xml");
    EXPECT_FALSE(b.shouldPromptForPermissionToCheck());
    b.setAllowsBeta(true);
    EXPECT_EQ(b.allowedChannels(), std::set<std::string>{"beta"});
  });
  beta.on([](UpdaterBridge& b) {
    EXPECT_EQ(b.allowedChannels(), std::set<std::string>{"beta"});
    b.setAllowsBeta(false);
    EXPECT_EQ(b.allowedChannels(), std::set<std::string>{});
  });
}

// Each callback from a fresh bridge, or from one that has an update waiting: the state, the
// fields, how far the revision moves, and the replies given.
TEST(UpdaterBridgeTest, CallbackTable) {
  const UpdaterError failure{7, "the archive is damaged"};
  // One callback case. The loop below gives each row its own fixture, runs `act` on the main
  // thread and compares what is left with the other fields.
  struct Row {
    std::string name;
    bool fromAvailable;  // start from an update found at stage 0 (revision 1)
    std::function<void(UpdaterBridge&, Replies&)> act;
    std::string state;
    // Counted from after the preparatory offer, so a row with `fromAvailable` that expects 1 ends
    // at revision 2.
    int revisionStep;
    // The offer's waiting choice writes to the same log. An empty list in a `fromAvailable` row
    // therefore also proves that the waiting choice was not answered.
    std::vector<std::string> replies;
    std::string fields;  // version|build|notes|received|total|error
  };
  // Ends in a bar because the error, the last field, is empty.
  const std::string offered = "1.4.0|140|https://releases.example/1.4.0|0|0|";
  const std::string empty = "|||0|0|";
  const Row rows[] = {
      {"found a valid update",
       false,
       [](UpdaterBridge& b, Replies&) { b.foundValidUpdate(kUpdate); },
       "idle",
       0,
       {},
       offered},
      {"did not find an update",
       true,
       [](UpdaterBridge& b, Replies&) { b.didNotFindUpdate(); },
       "idle",
       1,
       {},
       empty},
      {"will install on quit",
       false,
       [](UpdaterBridge& b, Replies& r) {
         // The acknowledgement is kept, not called: the state becomes ready while the log stays
         // empty.
         EXPECT_TRUE(b.willInstallUpdateOnQuit(kUpdate, r.ack("install now")));
       },
       "ready",
       1,
       {},
       offered},
      {"aborted with 1001",
       true,
       [](UpdaterBridge& b, Replies&) {
         // This code means there is nothing to install, so the abort ends idle with the offer's
         // fields cleared. The next row, with another code, ends failed and keeps them beside the
         // error text.
         b.abortedWithError({kNoUpdateFoundCode, "none"});
       },
       "idle",
       1,
       {},
       empty},
      {"aborted with an error",
       true,
       [&](UpdaterBridge& b, Replies&) { b.abortedWithError(failure); },
       "failed",
       1,
       {},
       "1.4.0|140|https://releases.example/1.4.0|0|0|the archive is damaged"},
      {"aborted without a description",
       false,
       [](UpdaterBridge& b, Replies&) {
         // With an empty description the status must still explain the failure, so a fixed
         // sentence is expected in the error field.
         b.abortedWithError({9, ""});
       },
       "failed",
       1,
       {},
       "|||0|0|The update failed in the updater"},
      {"permission request",
       false,
       [](UpdaterBridge& b, Replies& r) {
         // The request is answered within the callback, with no to both questions, in line with
         // the automation that start turns off.
         b.permissionRequest(PermissionReply([&r](PermissionAnswer a) {
           r.log.push_back(std::string("permission checks=") + (a.automaticChecks ? "1" : "0") +
                           " profile=" + (a.sendSystemProfile ? "1" : "0"));
         }));
       },
       "idle",
       0,
       {"permission checks=0 profile=0"},
       empty},
      {"user-initiated check started",
       false,
       [](UpdaterBridge& b, Replies&) { b.userInitiatedCheckStarted(); },
       "idle",
       0,
       {},
       empty},
      {"information-only update",
       false,
       [](UpdaterBridge& b, Replies& r) {
         // An update that can only be read about is answered at once with choice 2 and never
         // becomes available. Its fields stay in the status, though, and the revision moves.
         OfferedUpdate info = kUpdate;
         info.informationOnly = true;
         b.updateFound(info, UpdateStage::NotDownloaded, r.choice());
       },
       "idle",
       1,
       {"choice 2"},
       offered},
      {"found at stage 0",
       false,
       [](UpdaterBridge& b, Replies& r) {
         // The stage picks the state: an update not yet downloaded is available, while the two
         // later stages in the next rows are ready.
         b.updateFound(kUpdate, UpdateStage::NotDownloaded, r.choice());
       },
       "available",
       1,
       {},
       offered},
      {"found at stage 1",
       false,
       [](UpdaterBridge& b, Replies& r) {
         b.updateFound(kUpdate, UpdateStage::Downloaded, r.choice());
       },
       "ready",
       1,
       {},
       offered},
      {"found at stage 2",
       false,
       [](UpdaterBridge& b, Replies& r) {
         b.updateFound(kUpdate, UpdateStage::Installing, r.choice());
       },
       "ready",
       1,
       {},
       offered},
      {"release notes",
       true,
       [&](UpdaterBridge& b, Replies&) {
         // Neither outcome of fetching the notes may disturb the offer, even when an error comes
         // with it.
         b.releaseNotesDownloaded();
         b.releaseNotesFailedToDownload(failure);
       },
       "available",
       0,
       {},
       offered},
      {"no update found",
       true,
       [](UpdaterBridge& b, Replies& r) {
         // Here the updater waits for an acknowledgement, so it must be given as well as the offer
         // cleared.
         b.noUpdateFound({kNoUpdateFoundCode, ""}, r.ack());
       },
       "idle",
       1,
       {"ack"},
       empty},
      {"updater error",
       true,
       [&](UpdaterBridge& b, Replies& r) { b.updaterError(failure, r.ack()); },
       "failed",
       1,
       {"ack"},
       "1.4.0|140|https://releases.example/1.4.0|0|0|the archive is damaged"},
      {"download started",
       true,
       [](UpdaterBridge& b, Replies&) {
         // Bytes counted before the start are dropped: the 5 makes one revision, the start makes
         // the second and sets the count back to 0, as the expected fields show.
         b.dataReceived(5);
         b.downloadStarted();
       },
       "downloading",
       2,
       {},
       offered},
      {"expected length and data",
       true,
       [](UpdaterBridge& b, Replies&) {
         // Each of the three calls moves the revision, and 300 + 200 gives the 500 received. The
         // state stays available because no download start was reported.
         b.expectedContentLength(1000);
         b.dataReceived(300);
         b.dataReceived(200);
       },
       "available",
       3,
       {},
       "1.4.0|140|https://releases.example/1.4.0|500|1000|"},
      {"extraction",
       true,
       [](UpdaterBridge& b, Replies&) {
         // Unpacking is shown as downloading. The two calls together make one revision, so
         // progress does not add a revision of its own.
         b.extractionStarted();
         b.extractionProgress(0.5);
       },
       "downloading",
       1,
       {},
       offered},
      {"ready to install",
       true,
       [](UpdaterBridge& b, Replies& r) { b.readyToInstallAndRelaunch(r.choice()); },
       "ready",
       1,
       {},
       offered},
      {"installing and relaunched",
       true,
       [](UpdaterBridge& b, Replies& r) {
         // These callbacks leave the state and revision alone, but the acknowledgement is still
         // owed to the updater.
         b.installing(true);
         b.installedAndRelaunched(true, r.ack());
       },
       "available",
       0,
       {"ack"},
       offered},
      {"dismissed while available",
       true,
       [](UpdaterBridge& b, Replies&) { b.dismissInstallation(); },
       "idle",
       1,
       {},
       offered},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    Replies replies;
    // Made from the row's own `replies`, so that an unexpected answer to the waiting offer would
    // show up in the final comparison.
    ChoiceReply waiting = replies.choice();
    f.on([&](UpdaterBridge& b) {
      if (row.fromAvailable) b.updateFound(kUpdate, UpdateStage::NotDownloaded, waiting);
      // Read after the optional offer, which keeps that offer's own revision out of the row's
      // step.
      uint64_t before = b.revision();
      row.act(b, replies);
      EXPECT_EQ(b.state(), row.state);
      EXPECT_EQ(b.revision() - before, uint64_t(row.revisionStep));
      base::json::Value s = b.status();
      EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}|{}", s["version"].get<std::string>(),
                            s["build"].get<std::string>(), s["releaseNotesURL"].get<std::string>(),
                            s["receivedBytes"].get<uint64_t>(), s["totalBytes"].get<uint64_t>(),
                            s["error"].get<std::string>()),
                row.fields);
    });
    EXPECT_EQ(replies.log, row.replies);
  }
}

// What the end of an update cycle records, by the state the cycle left.
TEST(UpdaterBridgeTest, FinishedCycleByState) {
  // Ways to bring a fresh bridge into each state, in the same order as `states` below. The two
  // arrays are read with one index, so a new entry has to go into both at the same place.
  const std::function<void(UpdaterBridge&, Replies&)> reach[] = {
      [](UpdaterBridge&, Replies&) {},  // idle
      [](UpdaterBridge& b, Replies& r) {
        b.updateFound(kUpdate, UpdateStage::NotDownloaded, r.choice());
      },
      [](UpdaterBridge& b, Replies&) { b.downloadStarted(); },
      [](UpdaterBridge& b, Replies& r) { b.readyToInstallAndRelaunch(r.choice()); },
      [](UpdaterBridge& b, Replies& r) {
        // Installing is reached only through a waiting choice, so the update is first made ready
        // and then accepted.
        b.readyToInstallAndRelaunch(r.choice());
        ASSERT_TRUE(b.installAndRestart());
      },
      [](UpdaterBridge& b, Replies&) {
        b.abortedWithError({3, "offline"});
      },
  };
  const std::string states[] = {"idle",  "available",  "downloading",
                                "ready", "installing", "failed"};
  struct Ending {
    std::optional<UpdaterError> error;
    std::string name;
  };
  const Ending endings[] = {{std::nullopt, "no error"},
                            {UpdaterError{kNoUpdateFoundCode, "none"}, "1001"},
                            {UpdaterError{5, "signature mismatch"}, "an error"}};
  // Six states with three endings each make 18 cases, each on a new bridge.
  for (size_t i = 0; i < std::size(states); ++i) {
    for (const Ending& end : endings) {
      SCOPED_TRACE(states[i] + " ending with " + end.name);
      Fixture f;
      Replies r;
      f.on([&](UpdaterBridge& b) {
        reach[i](b, r);
        ASSERT_EQ(b.state(), states[i]);
        uint64_t before = b.revision();
        b.finishedUpdateCycle(end.error);
        // These four states outlast the end of a cycle, with no new revision. Idle and installing
        // do not: an error turns them to failed and the other two endings to idle. Even idle to
        // idle counts as one revision.
        bool kept = states[i] == "available" || states[i] == "downloading" ||
                    states[i] == "ready" || states[i] == "failed";
        std::string want = kept ? states[i] : (end.name == "an error" ? "failed" : "idle");
        EXPECT_EQ(b.state(), want);
        EXPECT_EQ(b.revision() - before, kept ? 0u : 1u);
        // Only a failure recorded by this ending is checked for its text. A bridge that had
        // already failed is among the kept states and is left out here.
        if (want == "failed" && !kept) {
          EXPECT_EQ(b.status()["error"], "signature mismatch");
        }
      });
    }
  }
}

TEST(UpdaterBridgeTest, StageRulesAndTheStageOneRoad) {
  struct Case {
    UpdateStage found;
    // For a downloaded update, ready is followed by downloading, since it still has to be
    // unpacked. One found at the installing stage goes straight to installing.
    std::vector<std::string> states;  // after found, then after each install
  };
  const Case cases[] = {
      {UpdateStage::NotDownloaded, {"available", "downloading"}},
      {UpdateStage::Downloaded, {"ready", "downloading"}},
      {UpdateStage::Installing, {"ready", "installing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.found));
    Fixture f;
    Replies r;
    f.on([&](UpdaterBridge& b) {
      b.updateFound(kUpdate, c.found, r.choice());
      EXPECT_EQ(b.state(), c.states[0]);
      ASSERT_TRUE(b.installAndRestart());
      EXPECT_EQ(b.state(), c.states[1]);
      // Nothing waits any more.
      base::Status again = b.installAndRestart();
      // The first install used up the choice, so a second has nothing to answer and must say so in
      // an error.
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text(), "No update is ready to install");
    });
    // Exactly one entry: the refused second install did not answer the updater again.
    EXPECT_EQ(r.log, std::vector<std::string>{"choice 1"});
  }

  // Found already downloaded: the install unpacks it, the updater asks again once it is ready,
  // and the second install installs.
  Fixture f;
  Replies r;
  f.on([&](UpdaterBridge& b) {
    b.updateFound(kUpdate, UpdateStage::Downloaded, r.choice());
    ASSERT_TRUE(b.installAndRestart());
    EXPECT_EQ(b.state(), "downloading");
    b.extractionStarted();
    // The updater asks with a new reply. The first was spent by the install above, so this one is
    // what the second install answers.
    b.readyToInstallAndRelaunch(r.choice());
    EXPECT_EQ(b.state(), "ready");
    ASSERT_TRUE(b.installAndRestart());
    EXPECT_EQ(b.state(), "installing");
  });
  EXPECT_EQ(r.log, (std::vector<std::string>{"choice 1", "choice 1"}));
}

TEST(UpdaterBridgeTest, InstallOnQuitAndDismissal) {
  Fixture f;
  Replies r;
  f.on([&](UpdaterBridge& b) {
    EXPECT_TRUE(b.willInstallUpdateOnQuit(kUpdate, r.ack("install now")));
    // With no choice waiting, the install calls the kept install-on-quit acknowledgement. The
    // state then goes to idle, not installing, and the acknowledgement is used up.
    ASSERT_TRUE(b.installAndRestart());
    EXPECT_EQ(b.state(), "idle");
    EXPECT_FALSE(b.installAndRestart());
  });
  EXPECT_EQ(r.log, std::vector<std::string>{"install now"});

  // A waiting choice comes first; "no update" forgets both.
  Fixture g;
  Replies q;
  g.on([&](UpdaterBridge& b) {
    EXPECT_TRUE(b.willInstallUpdateOnQuit(kUpdate, q.ack("install now")));
    // Now both a choice and an install on quit are waiting. Each install takes one: first the
    // choice, then the acknowledgement, as the log confirms.
    b.readyToInstallAndRelaunch(q.choice());
    ASSERT_TRUE(b.installAndRestart());
    EXPECT_EQ(b.state(), "installing");
    ASSERT_TRUE(b.installAndRestart());  // then the install on quit
    // The new offer's choice is forgotten without being answered, so the log below still has just
    // two entries.
    b.updateFound(kUpdate, UpdateStage::NotDownloaded, q.choice());
    b.didNotFindUpdate();
    EXPECT_FALSE(b.installAndRestart());
  });
  EXPECT_EQ(q.log, (std::vector<std::string>{"choice 1", "install now"}));

  // Dismissed while ready: stays ready, but nothing waits for the choice any more.
  Fixture d;
  Replies s;
  d.on([&](UpdaterBridge& b) {
    b.readyToInstallAndRelaunch(s.choice());
    uint64_t before = b.revision();
    b.dismissInstallation();
    EXPECT_EQ(b.state(), "ready");
    EXPECT_EQ(b.revision(), before);
    EXPECT_FALSE(b.installAndRestart());
  });
  // The updater ended the session itself, so the choice is dropped and not answered.
  EXPECT_TRUE(s.log.empty());
}

// Putting an offer off: the updater is told to dismiss it, the bridge's record follows without
// a new revision, and a check asked for before the updater has finished the dismissal starts
// once it has.
TEST(UpdaterBridgeTest, DismissingAnOfferAndCheckingAnew) {
  {
    SCOPED_TRACE("a check held until the dismissal has finished");
    Fixture f;
    Replies r;
    f.on([&](UpdaterBridge& b) {
      b.updateFound(kUpdate, UpdateStage::NotDownloaded, r.choice());
      ASSERT_EQ(b.state(), "available");
      const uint64_t revision = b.revision();
      // The updater's session lives on until it has dealt with the dismissal.
      f.updaters.last()->setBusy(true);
      // Putting the offer off answers it with choice 2 and sets the state to idle at once, without
      // waiting for the updater to finish.
      b.dismiss();
      EXPECT_EQ(r.log, std::vector<std::string>{"choice 2"});
      EXPECT_EQ(b.state(), "idle");
      EXPECT_EQ(b.revision(), revision);
      EXPECT_FALSE(b.installAndRestart());
      // Returns success although the updater is still busy: the check is accepted and held.
      EXPECT_TRUE(b.check(true));
      // The updater's end of the dismissed session records nothing and starts the check.
      b.dismissInstallation();
      f.updaters.last()->setBusy(false);
      EXPECT_EQ(b.revision(), revision);
      // This is still the last call made during start. Neither the dismissal callback nor the end
      // of the busy spell has released the held check.
      EXPECT_EQ(f.updaters.last()->calls().back(), "system profile off");
      // The end of the cycle releases the check. It also records nothing, unlike an ordinary end
      // from idle, which moves the revision.
      b.finishedUpdateCycle(std::nullopt);
      EXPECT_EQ(b.revision(), revision);
      EXPECT_EQ(b.state(), "idle");
    });
    EXPECT_EQ(f.updaters.last()->calls().back(), "check");
    EXPECT_EQ(f.status()["version"], "");
  }
  {
    SCOPED_TRACE("a ready update, then no held check");
    Fixture f;
    Replies r;
    f.on([&](UpdaterBridge& b) {
      b.readyToInstallAndRelaunch(r.choice());
      b.dismiss();
      EXPECT_EQ(b.state(), "idle");
      const uint64_t revision = b.revision();
      b.dismissInstallation();
      b.finishedUpdateCycle(std::nullopt);
      EXPECT_EQ(b.revision(), revision);
      // Dismissed, the next check goes to the updater at once.
      EXPECT_TRUE(b.check(false));
    });
    EXPECT_EQ(r.log, std::vector<std::string>{"choice 2"});
    // `check(false)` reaches the updater as a background check, while `check(true)` in the other
    // blocks arrives as a plain one.
    EXPECT_EQ(f.updaters.last()->calls().back(), "background check");
  }
  {
    SCOPED_TRACE("a dismissal whose end the updater never reports holds no check");
    Fixture f;
    Replies r;
    f.on([&](UpdaterBridge& b) {
      b.updateFound(kUpdate, UpdateStage::NotDownloaded, r.choice());
      b.dismiss();
      // The updater was not set busy here, so the check goes out although no end of the cycle was
      // ever reported. Otherwise a missing report would hold up checks for good.
      EXPECT_TRUE(b.check(true));
    });
    EXPECT_EQ(f.updaters.last()->calls().back(), "check");
  }
  {
    SCOPED_TRACE("nothing waits; a held check the updater cannot start");
    Fixture f;
    Replies r;
    f.on([&](UpdaterBridge& b) {
      const uint64_t revision = b.revision();
      // With no offer there is nothing to answer, so neither state nor revision changes.
      b.dismiss();
      EXPECT_EQ(b.revision(), revision);
      EXPECT_EQ(b.state(), "idle");
    });
    ScriptedUpdaters cannot;
    // This needs a second bridge, since the fixture's updater has already been made. It shares the
    // fixture's main thread but has its own updaters.
    cannot.script([](auto& s) { s.canCheck = false; });
    UpdaterBridge b("https://releases.example/feed.xml", false);
    ASSERT_TRUE(f.mainThread->runAndWait([&] {
      ASSERT_TRUE(b.start(cannot.factory(), f.mainThread));
      b.updateFound(kUpdate, UpdateStage::NotDownloaded, r.choice());
      b.dismiss();
      // Accepting the check is no promise that it can run. The refusal appears only when the cycle
      // ends and the held check is tried, so it is reported through the state and not through this
      // return value.
      EXPECT_TRUE(b.check(true));
      b.finishedUpdateCycle(std::nullopt);
      EXPECT_EQ(b.state(), "failed");
      EXPECT_EQ(b.status()["error"], CannotCheckText);
    }));
  }
}

TEST(UpdaterBridgeTest, ReceivedBytesAreClampedToTheExpectedLength) {
  struct Case {
    std::string name;
    std::function<void(UpdaterBridge&)> act;
    // A total of 0 stands for a length that is not known, in which case the received count has no
    // upper bound from it.
    uint64_t received, total;
  };
  const Case cases[] = {
      {"length first",
       [](UpdaterBridge& b) {
         // 600 + 600 would be 1200, which is cut to the expected 1000.
         b.expectedContentLength(1000);
         b.dataReceived(600);
         b.dataReceived(600);
       },
       1000, 1000},
      {"data first",
       [](UpdaterBridge& b) {
         // The 1500 is cut only when the length arrives, so the limit must be applied on both
         // callbacks.
         b.dataReceived(1500);
         b.expectedContentLength(1000);
       },
       1000, 1000},
      {"unknown length", [](UpdaterBridge& b) { b.dataReceived(1500); }, 1500, 0},
      {"length 0 after data",
       [](UpdaterBridge& b) {
         b.dataReceived(1500);
         b.expectedContentLength(0);
       },
       1500, 0},
      {"no overflow",
       [](UpdaterBridge& b) {
         // A plain 64-bit sum would wrap round to 8. The count has to stop at the largest value
         // instead.
         b.dataReceived(UINT64_MAX - 1);
         b.dataReceived(10);
       },
       UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.on([&](UpdaterBridge& b) {
      b.downloadStarted();
      c.act(b);
      base::json::Value s = b.status();
      EXPECT_EQ(s["receivedBytes"].get<uint64_t>(), c.received);
      EXPECT_EQ(s["totalBytes"].get<uint64_t>(), c.total);
    });
  }
}

TEST(UpdaterBridgeTest, NoUpdateAtTheEndOfACycleLeavesAnOfferAvailable) {
  Fixture f;
  Replies r;
  f.on([&](UpdaterBridge& b) {
    b.updateFound(kUpdate, UpdateStage::NotDownloaded, r.choice());
    // The same code given to `abortedWithError` clears an offer. As the end of a cycle it must
    // not, or the user would lose an update that can still be installed.
    b.finishedUpdateCycle(UpdaterError{kNoUpdateFoundCode, "none"});
    EXPECT_EQ(b.state(), "available");
    EXPECT_EQ(b.status()["version"], "1.4.0");
    ASSERT_TRUE(b.installAndRestart()) << "the offer still waits";
  });
}

}  // namespace
}  // namespace tamberlow::update::native
