/*
 * Runs the software update from the reading of a channel name up to the page's operations, with a
 * scripted adapter in place of a real updater. The tests that need an updater share a fixture that
 * builds an App over that adapter, records the events sent to the page and counts the checks the
 * adapter has answered. The service starts at the first page load and makes its first check in the
 * background, so those tests wait on that count before they compare the adapter's list of calls.
 * Requests go in as JSON through the operations table, or straight to softwareUpdate() where a
 * test needs the status that comes with an error.
 */
#include "app/software_update.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "app/app.h"
#include "app/operations.h"
#include "app/window_controls_linux.h"
#include "internal/base/json.h"
#include "testing/fake_window.h"
#include "testing/temp_dir.h"
#include "testing/update_fakes.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing::FakeUpdateAdapter;

const base::Context kCtx = base::Context::background();

// Sets neither an adapter nor releaseUpdates, so an app made from these options alone has no
// updater. The data folder and HOME both lie under the given folder, which keeps a test's files
// inside its temporary directory.
AppOptions optionsFor(const std::string& dataDir) {
  AppOptions o;
  o.environment = {"TAMBERLOW_DATA_DIR=" + dataDir, "HOME=" + dataDir + "/home"};
  return o;
}

// The last two keys of every status the page gets, without braces or a leading comma. They come
// from the build's own values, so the expected texts hold for whatever version is built, as long
// as those values need no JSON escaping.
std::string versionKeys() {
  return fmt::format(R"("currentVersion":"{}","currentBuild":"{}")", currentVersion(),
                     currentBuild());
}

// The match is exact and case-sensitive: "Beta" falls back to "stable" just as an empty or unknown
// name does.
TEST(SoftwareUpdateTest, DefaultChannelReadsAnyOtherValueAsStable) {
  const std::pair<std::string, std::string> cases[] = {{"beta", "beta"},
                                                       {"stable", "stable"},
                                                       {"", "stable"},
                                                       {"Beta", "stable"},
                                                       {"nightly", "stable"}};
  for (const auto& [configured, want] : cases) {
    EXPECT_EQ(defaultUpdateChannel(configured), want) << configured;
  }
  // The build's own setting may be either channel, so the test asks only that the result is a
  // valid one.
  EXPECT_TRUE(update::validChannel(defaultUpdateChannel()));
}

// Compares the whole text, so a change in key order, in the time format or in the keys written for
// empty values shows here. With no error set, "error" and "errorVisible" are still written.
TEST(SoftwareUpdateTest, StatusJSONHasTheStatusKeysThenTheVersion) {
  update::Status s;
  s.State = "ready";
  s.Channel = "beta";
  s.Offered = update::Release{"0.1.0-beta.16", "16", "https://releases.example/16"};
  s.DownloadedBytes = 2048;
  s.TotalBytes = 2048;
  s.LastCheckedAt = base::Time::fromCivil(2026, 4, 5, 6, 7, 8);
  s.CheckMode = "scheduled";
  EXPECT_EQ(base::json::encode(softwareUpdateStatus(s)),
            R"({"state":"ready","channel":"beta","release":{"version":"0.1.0-beta.16",)"
            R"("build":"16","releaseNotesUrl":"https://releases.example/16"},)"
            R"("downloadedBytes":2048,"totalBytes":2048,"lastCheckedAt":"2026-04-05T06:07:08Z",)"
            R"("checkMode":"scheduled","error":"","errorVisible":false,)" +
                versionKeys() + "}");
  // versionKeys reads the same two functions, so an empty version or build would pass the
  // comparison above; these two lines catch it.
  EXPECT_FALSE(currentVersion().empty());
  EXPECT_FALSE(currentBuild().empty());
}

TEST(SoftwareUpdateTest, ChannelStoreOverTheSetting) {
  testing::TempDir tmp;
  auto store = persistence::Store::Open(tmp.join("db/tamberlow.db"));
  ASSERT_TRUE(store) << store.error().text();
  updateChannelStore channels(**store);

  auto load = channels.LoadChannel(kCtx);
  ASSERT_TRUE(load) << load.error().text();
  // A missing setting is a success with an empty channel, not an error.
  EXPECT_EQ(*load, "") << "missing";

  ASSERT_TRUE(channels.SaveChannel(kCtx, "stable"));
  // The stored text is JSON, so the quotes belong to the value; LoadChannel takes them off again.
  EXPECT_EQ(*(*store)->GetSettingText(kCtx, persistence::SettingUpdateChannel), "\"stable\"");
  EXPECT_EQ(*channels.LoadChannel(kCtx), "stable");

  // Values that are not a JSON string read as none stored; a string is returned as it is,
  // whether or not it names a channel (the service decides).
  const std::pair<Value, std::string> stored[] = {{Value(5), ""},
                                                  {Value::parse(R"({"channel":"beta"})"), ""},
                                                  {Value(nullptr), ""},
                                                  {Value("nightly"), "nightly"}};
  // Each value overwrites the one before in the same setting, so every round reads exactly what it
  // has just stored.
  for (const auto& [value, want] : stored) {
    ASSERT_TRUE((*store)->SetSettingJSON(kCtx, persistence::SettingUpdateChannel, value));
    auto got = channels.LoadChannel(kCtx);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want) << value.dump();
  }

  // Any other store error is returned.
  ASSERT_TRUE((*store)->Close());
  // A closed store must not pass for a missing setting: that would read as "none stored" and hide
  // the failure.
  auto closed = channels.LoadChannel(kCtx);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(base::is(closed.error(), persistence::ErrNotFound));
  EXPECT_FALSE(channels.SaveChannel(kCtx, "beta"));
}

// An app over the fake adapter, started and shown, whose scheduled checks find nothing.
struct UpdatingApp {
  // Over the given data folder, else a fresh one.
  explicit UpdatingApp(std::string dataDir = {}) {
    // The callback keeps `this`; the mutex and atomic members rule out copying or moving the
    // fixture, so the pointer stays good. The status is reported before the count rises, so
    // whoever sees the new count finds the report already made.
    adapter->script([this](auto& s) {
      s.onCheck = [this] {
        adapter->report({.State = "idle"});
        ++checksAnswered;
      };
    });
    // A given folder lets a test put a store there before the app opens it.
    AppOptions o = optionsFor(dataDir.empty() ? tmp.join("data") : dataDir);
    o.updateAdapter = adapter;
    auto made = App::NewApp(std::move(o));
    // gtest's ASSERT macros return from the function and cannot be used in a constructor. On
    // failure `app` stays null and `ops` empty, which is why each test asserts u.app first.
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return;
    app = std::move(*made);
    // An event is kept as its name, then a space and the payload's JSON when there is one. The
    // lock is needed because the background check can send events while the test reads the list.
    app->setEventSink([this](std::string_view name, const Value* payload) {
      std::lock_guard lock(mu);
      events.push_back(std::string(name) + (payload ? " " + base::json::dump(*payload) : ""));
    });
    ops = appOperations(*app);
  }
  ~UpdatingApp() {
    // This is a second shutdown for a test that has already shut the app down itself, so shutdown
    // has to bear being called twice.
    if (app) app->shutdown(shell);
    // Members are destroyed in reverse order of declaration, so without this reset `mu` and
    // `events` would be gone before the app.
    app.reset();  // before the events it sends to
  }
  // startup and the first page load; waits for the check made at start.
  void show() {
    // startup comes first because events reach the page only after it; domReady is what starts the
    // service.
    app->startup(shell);
    app->domReady(shell);
    settle();
  }
  // Waits until a check after the `before`th answered one (the check made at start, by default)
  // has ended and its status has been published.
  void settle(int before = 0) {
    // Polls every millisecond, for at least 30 seconds before giving up. With before = 2 it
    // returns once the third check has been answered.
    for (int i = 0; i < 30000 && checksAnswered <= before; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GT(checksAnswered, before);
  }
  // `args` is the JSON array of the call's arguments and must parse; an unknown operation name
  // throws from at().
  base::Expected<Value> call(const std::string& op, std::string_view args = "[]") {
    return ops.at(op)(*base::json::parse(args));
  }
  // Returns a copy made under the lock, so a test can walk it while further events arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }

  testing::TempDir tmp;
  std::shared_ptr<FakeUpdateAdapter> adapter = std::make_shared<FakeUpdateAdapter>();
  // Raised in the adapter's callback and read by the waiting test thread, hence atomic.
  std::atomic<int> checksAnswered{0};
  std::unique_ptr<App> app;
  shell::Operations ops;
  base::Context shell = base::Context::background();
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
};

TEST(SoftwareUpdateTest, OperationsWithoutAnUpdater) {
  testing::TempDir tmp;
  auto made = App::NewApp(optionsFor(tmp.join("data")));
  ASSERT_TRUE(made) << made.error().text();
  App& app = **made;
  shell::Operations ops = appOperations(app);
  auto call = [&](const std::string& op, std::string_view args = "[]") {
    return ops.at(op)(*base::json::parse(args));
  };
  // With nothing offered and no check made, "release", "lastCheckedAt" and "checkMode" are left
  // out, while the byte counts are written as 0.
  const std::string unsupported =
      R"({"state":"unsupported","channel":")" + defaultUpdateChannel() +
      R"(","downloadedBytes":0,"totalBytes":0,"error":"","errorVisible":false,)" + versionKeys() +
      "}";

  auto status = call("GetUpdateStatus");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(base::json::dump(*status), unsupported);

  // Called directly because the operation answers either a value or an error; the struct shows
  // that the status comes back beside the error.
  SoftwareUpdateAnswer check = app.softwareUpdate().CheckForUpdates();
  EXPECT_EQ(base::json::encode(check.status), unsupported);
  ASSERT_TRUE(check.error);
  EXPECT_TRUE(check.error->sameAs(update::ErrUpdatesUnsupported));
  EXPECT_EQ(call("CheckForUpdates").error().text(), "updates are not supported on this platform");
  EXPECT_EQ(call("SetUpdateChannel", R"(["stable"])").error().text(),
            "updates are not supported on this platform");
  // The channel's name is checked before the updater is looked for: "nightly" is invalid even
  // here, while "stable" gets as far as the unsupported answer.
  EXPECT_EQ(call("SetUpdateChannel", R"(["nightly"])").error().text(),
            "invalid update channel: \"nightly\"");
  EXPECT_EQ(call("InstallUpdate").error().text(), "updates are not supported on this platform");
  EXPECT_EQ(call("DismissUpdate").error().text(), "updates are not supported on this platform");

  app.startup(kCtx);
  app.domReady(kCtx);
  // Startup and a page load with no updater leave the status as it was.
  EXPECT_EQ(base::json::encode(app.softwareUpdate().GetUpdateStatus()), unsupported);
}

// The one decision whether the application gets an updater, over the build's settings and the
// inspection of its install.
TEST(SoftwareUpdateTest, WhoGetsAnUpdater) {
  const std::string key = "RWTe1jvrvEQZrXPuloEEbw9YUGFYDUuBDLTP8edHOesdndP7sJnw6tOV";
  const update::native::InstallLayout layout{.root = "/home/u/.local/lib/tamberlow",
                                             .runningName = "15"};
  const base::Expected<update::native::InstallLayout> managed = layout;
  const base::Expected<update::native::InstallLayout> unmanaged =
      base::fail("/usr/bin/tamberlow is not a managed install: it is not <root>/versions/...");
  // `inspection` is a reference, so `managed` and `unmanaged` must outlive the rows; `reason` need
  // only occur somewhere in the error's text.
  struct Row {
    std::string name;
    UpdaterSettings settings;
    const base::Expected<update::native::InstallLayout>& inspection;
    std::string reason;  // empty: an updater
  };
  // Each refused row differs from the first in one point, so its reason can come from that point
  // alone. The bad key is cut short: 3 + 40 = 43 characters against the 56 of the good one.
  const std::vector<Row> rows = {
      {"all set", {"production", "tamberlow.app", key}, managed, ""},
      {"a development build", {"dev", "tamberlow.app", key}, managed, "development build"},
      {"no host", {"production", "", key}, managed, "no release host"},
      {"no key", {"production", "tamberlow.app", ""}, managed, "no update public key"},
      {"a key that is not one",
       {"production", "tamberlow.app", "RWQ" + key.substr(3, 40)},
       managed,
       "not a minisign public key"},
      {"an unmanaged install",
       {"production", "tamberlow.app", key},
       unmanaged,
       "not a managed install"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    base::Expected<UpdaterPlan> plan = planUpdater(r.settings, r.inspection);
    if (r.reason.empty()) {
      ASSERT_TRUE(plan) << plan.error().text();
      EXPECT_EQ(plan->feedURL, "https://tamberlow.app/api/appcast.xml");
      EXPECT_EQ(plan->layout.root, layout.root);
    } else {
      ASSERT_FALSE(plan);
      EXPECT_NE(plan.error().text().find(r.reason), std::string::npos) << plan.error().text();
    }
  }

  // An application that gets none answers that updates are unsupported, and leaves the disk
  // as it was.
  testing::TempDir tmp;
  AppOptions o = optionsFor(tmp.join("data"));
  // The settings are those of the first row, so only the install stands in the way: the executable
  // lies in a "bin" folder that was never created. The last check of this test shows that looking
  // for the install did not create it.
  o.releaseUpdates = ReleaseUpdates{.settings = {"production", "tamberlow.app", key},
                                    .executable = tmp.join("bin/tamberlow"),
                                    .uid = ::getuid()};
  auto made = App::NewApp(std::move(o));
  ASSERT_TRUE(made) << made.error().text();
  SoftwareUpdateAnswer check = (*made)->softwareUpdate().CheckForUpdates();
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->text(), "updates are not supported on this platform");
  EXPECT_EQ(check.status.State, "unsupported");
  EXPECT_FALSE(std::filesystem::exists(tmp.join("bin")));
}

TEST(SoftwareUpdateTest, OperationsOverTheUpdater) {
  UpdatingApp u;
  ASSERT_TRUE(u.app);
  // Before the first page load the service is not started; the status still comes back.
  SoftwareUpdateAnswer early = u.app->softwareUpdate().CheckForUpdates();
  EXPECT_EQ(early.status.State, "idle");
  EXPECT_EQ(early.status.Channel, defaultUpdateChannel());
  ASSERT_TRUE(early.error);
  EXPECT_EQ(early.error->text(), "update service is not started");

  u.show();
  // Nothing is stored yet, so the service initializes the adapter with the build's default
  // channel, then makes its own check.
  ASSERT_EQ(u.adapter->calls(),
            (std::vector<std::string>{"Initialize " + defaultUpdateChannel(), "Check scheduled"}));

  // A check: the page's call reaches the adapter as a manual check.
  auto checked = u.call("CheckForUpdates");
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ((*checked)["state"], "idle");
  EXPECT_EQ((*checked)["checkMode"], "manual");
  EXPECT_EQ(u.adapter->calls().back(), "Check manual");

  // A failing check: the status comes back with the error.
  u.adapter->script(
      [](auto& s) { s.checkErr = base::Error("the updater cannot check right now"); });
  // The adapter's error comes back with "check for updates: " in front, and the status carries the
  // same text, marked visible.
  SoftwareUpdateAnswer failed = u.app->softwareUpdate().CheckForUpdates();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "check for updates: the updater cannot check right now");
  EXPECT_EQ(failed.status.State, "failed");
  EXPECT_EQ(failed.status.Error, failed.error->text());
  EXPECT_TRUE(failed.status.ErrorVisible);
  EXPECT_EQ(u.call("CheckForUpdates").error().text(),
            "check for updates: the updater cannot check right now");
  // script edits the adapter's settings in place: the callback from the constructor is still there
  // and answers the check that the channel change brings.
  u.adapter->script([](auto& s) { s.checkErr.reset(); });

  // An unknown channel never reaches the service; a known one is saved and handed over.
  size_t calls = u.adapter->calls().size();
  SoftwareUpdateAnswer bad = u.app->softwareUpdate().SetUpdateChannel("Stable");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->text(), "invalid update channel: \"Stable\"");
  EXPECT_TRUE(base::is(*bad.error, update::ErrInvalidChannel));
  EXPECT_EQ(bad.status.State, "failed");  // unchanged
  EXPECT_EQ(u.adapter->calls().size(), calls);
  // Takes the channel that is not the default, so the call is a real change in either kind of
  // build.
  std::string other = defaultUpdateChannel() == "beta" ? "stable" : "beta";
  // Read before the call, because the new check may be answered before the call returns; read
  // afterwards, settle could wait for a check that never comes.
  int answered = u.checksAnswered;
  auto set = u.call("SetUpdateChannel", "[\"" + other + "\"]");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ((*set)["channel"], other);
  EXPECT_EQ((*set)["state"], "idle");
  EXPECT_EQ(u.adapter->calls().at(calls), "SetChannel " + other);
  EXPECT_EQ(*u.app->storeForTest().GetSettingText(kCtx, persistence::SettingUpdateChannel),
            "\"" + other + "\"");
  // The change checks anew on the new channel; that check ends before the next call.
  u.settle(answered);
  EXPECT_EQ(u.adapter->calls().at(calls + 1), "Check scheduled");

  EXPECT_EQ(u.call("InstallUpdate").error().text(), "no update is available to install");
  EXPECT_EQ(u.call("DismissUpdate").error().text(), "no update is available to install");

  // "Later" on an offer ends it: the adapter dismisses it and the page gets the idle status.
  u.adapter->script([&](auto& s) {
    // This callback replaces the counting one, so settle cannot be used from here on. It isn't
    // needed either: a manual check has its outcome by the time the call returns, as the next
    // lines rely on.
    s.onCheck = [&] {
      u.adapter->report({.State = "available", .Offered = update::Release{"0.2.0", "16", ""}});
    };
  });
  ASSERT_TRUE(u.call("CheckForUpdates"));
  ASSERT_EQ(u.app->softwareUpdate().GetUpdateStatus().State, "available");
  auto later = u.call("DismissUpdate");
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ((*later)["state"], "idle");
  EXPECT_FALSE(later->contains("release"));
  EXPECT_EQ(u.adapter->calls().back(), "Dismiss");
  u.adapter->script([](auto& s) { s.onCheck = nullptr; });

  auto status = u.call("GetUpdateStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["currentVersion"], std::string(currentVersion()));

  // Every change went to the page as the update event.
  std::vector<std::string> seen = u.seen();
  ASSERT_FALSE(seen.empty());
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  for (const std::string& e : seen)
    EXPECT_EQ(e.rfind("tamberlow:update:v1 {\"state\":", 0), 0u) << e;
  EXPECT_NE(seen.back().find(versionKeys()), std::string::npos) << seen.back();
}

TEST(SoftwareUpdateTest, TheFirstPageLoadStartsTheUpdaterAndShutdownEndsIt) {
  UpdatingApp u;
  ASSERT_TRUE(u.app);
  // A shell context of its own, so the test can tell the end of the update context from the end of
  // its parent.
  auto [shellCtx, cancelShell] = base::withCancel(kCtx);

  // Before startup: the service starts, but no event reaches the page.
  u.app->domReady(shellCtx);
  u.settle();
  ASSERT_EQ(u.adapter->calls().size(), 2u);
  EXPECT_TRUE(u.seen().empty());
  u.app->startup(shellCtx);
  u.app->domReady(shellCtx);  // a reload starts nothing more
  ASSERT_TRUE(u.call("CheckForUpdates"));
  EXPECT_EQ(u.adapter->calls(), (std::vector<std::string>{"Initialize " + defaultUpdateChannel(),
                                                          "Check scheduled", "Check manual"}));
  // The events of the check made before startup are not sent later; the two seen here belong to
  // the manual check.
  EXPECT_EQ(u.seen().size(), 2u) << "checking and idle, after startup only";

  // shutdown ends the update context first, while the store is still open.
  std::optional<base::Context> updateCtx = u.adapter->initializeContext();
  ASSERT_TRUE(updateCtx);
  EXPECT_FALSE(updateCtx->done());
  std::atomic<bool> storeOpenAtCancel{false};
  // A stop callback runs on the thread that requests the stop, within that request, so it sees the
  // store as it is at the moment of the cancel. The context must not be done yet, or the callback
  // would run right here.
  std::stop_callback onCancel(updateCtx->stopToken(), [&] {
    // No setting named "none" exists, so an open store answers "not found"; a closed one gives a
    // different error.
    storeOpenAtCancel = u.app->storeForTest().GetSettingText(kCtx, "none").error().text() ==
                        "load setting: persistence: not found";
  });
  u.app->shutdown(shellCtx);
  EXPECT_TRUE(updateCtx->done());
  // Starts as false, so this also fails when the callback never ran.
  EXPECT_TRUE(storeOpenAtCancel);
  EXPECT_FALSE(shellCtx.done());
  cancelShell();

  // A page load after shutdown starts nothing.
  UpdatingApp late;
  ASSERT_TRUE(late.app);
  late.app->startup(kCtx);
  late.app->shutdown(kCtx);
  late.app->domReady(kCtx);
  // There is no event to wait for when nothing should happen; the pause gives a service started by
  // mistake time to reach the adapter.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(late.adapter->calls().empty());
}

// A stored channel this version cannot read no longer stops the updater from starting.
TEST(SoftwareUpdateTest, AnUnreadableStoredChannelStartsOnTheDefault) {
  // The two values take different ways to the default: "nightly" loads as a string that names no
  // channel, while 7 is no JSON string and reads as none stored.
  for (const Value& stored : {Value("nightly"), Value(7)}) {
    SCOPED_TRACE(stored.dump());
    testing::TempDir data;
    {
      // The inner block closes this store before the app opens the same file. The path must be the
      // one the app uses under its data folder; the last check of the loop would fail on any
      // other.
      auto store = persistence::Store::Open(data.join("data/database/tamberlow.db"));
      ASSERT_TRUE(store) << store.error().text();
      ASSERT_TRUE((*store)->SetSettingJSON(kCtx, persistence::SettingUpdateChannel, stored));
    }
    UpdatingApp u(data.join("data"));
    ASSERT_TRUE(u.app);
    u.show();
    EXPECT_EQ(u.adapter->calls().front(), "Initialize " + defaultUpdateChannel());
    SoftwareUpdateStatus s = u.app->softwareUpdate().GetUpdateStatus();
    EXPECT_EQ(s.Channel, defaultUpdateChannel());
    EXPECT_NE(s.State, "failed") << s.Error;
    // Falling back to the default does not overwrite the setting: the stored value is still there
    // as it was.
    EXPECT_EQ(*u.app->storeForTest().GetSettingText(kCtx, persistence::SettingUpdateChannel),
              stored.dump());
  }
}

// The menu item asks the page to check, and the page's answer reaches the updater as a manual
// check.
TEST(SoftwareUpdateTest, TheMenuItemLeadsToAManualCheck) {
  UpdatingApp u;
  ASSERT_TRUE(u.app);
  u.show();
  // The window is not connected to the app. The test plays the page's part itself: it sees the
  // menu's event, then makes the call the page would make.
  auto window = std::make_shared<testing::FakeWindow>();
  configureNativeApplicationMenu(kCtx, window);
  window->activate(CheckForUpdatesMenuID);
  std::vector<std::string> log = window->waitForEmits(1);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "emit tamberlow:check-for-updates:v1");

  auto answered = u.call("CheckForUpdates");
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(u.adapter->calls().back(), "Check manual");
}

}  // namespace
}  // namespace tamberlow::app
