/*
 * Drives the update service over a scripted adapter, an in-memory channel store, a clock set by
 * hand and a recorder of published statuses, and pins down its states, error texts and order of
 * calls. Many cases go through Harness: start the service, begin a check, feed in reports as the
 * platform would, then read the status or the recorded calls. Cases about the loop switch on ticks
 * or the check at start and wait for adapter calls, because those checks run on another thread.
 * Two late cases bring their own sink, to test nested calls and the order of publications between
 * threads.
 */
#include "internal/update/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/update_fakes.h"

namespace tamberlow::update {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpdateAdapter;
using testing::MemoryChannelStore;
using testing::StatusRecorder;
using testing::StillClock;

// No test ends this context, so a loop started directly on it stops when its service is destroyed.
const base::Context kCtx = base::Context::background();
// Two distinct times, so that moving the clock from one to the other shows which event stamped the
// last check. The second has a fraction of half a second, which the JSON test expects as
// "10:00:00.5Z".
const base::Time kT1 = base::Time::fromCivil(2026, 3, 1, 9, 30, 0);
const base::Time kT2 = base::Time::fromCivil(2026, 3, 2, 10, 0, 0, 500000000);

// The notes address is built from the version, so release("1.3.0") differs from the default in two
// fields and a plain comparison tells a replaced offer from a kept one.
Release release(std::string version = "1.2.0") {
  return Release{version, "120", "https://releases.example/notes/" + version};
}

// The defaults give a bare report with no release, counts of 0 and no error. The cases on missing
// metadata depend on this: event("ready") carries no release at all.
AdapterEvent event(std::string state, std::optional<Release> offered = std::nullopt,
                   int64_t downloaded = 0, int64_t total = 0,
                   std::optional<base::Error> err = std::nullopt) {
  return AdapterEvent{std::move(state), std::move(offered), downloaded, total, std::move(err)};
}

std::string json(const Status& s) { return base::json::encode(s); }

// A service over the fakes: no periodic check and no check at start unless a test asks.
struct Harness {
  // The interval is -1ns because zero would be replaced by four hours and leave ticks on. The
  // empty stored channel is not a valid one, so Start falls back on the "beta" of the options. The
  // clock in the options is replaced, so a test that passes its own options still runs on the
  // harness's clock.
  explicit Harness(Channel stored = {},
                   Options o = {
                       .DefaultChannel = "beta", .CheckInterval = -1ns, .CheckOnStart = false}) {
    store = std::make_shared<MemoryChannelStore>(stored);
    o.Clock = clock;
    service = NewService(adapter, store, published.sink(), o);
  }
  // A failed ASSERT leaves only the function it stands in. After a failed start the calling test
  // goes on, and its later expectations fail as well.
  void start() { ASSERT_TRUE(service->Start(kCtx)); }
  // A started service whose manual check the adapter answered with the events.
  void checkThenReport(std::initializer_list<AdapterEvent> events,
                       const CheckMode& mode = "manual") {
    start();
    ASSERT_TRUE(service->Check(kCtx, mode));
    // Delivered on the test's own thread, one after another, so the status already reflects the
    // last event when this helper returns.
    for (const AdapterEvent& e : events) adapter->report(e);
  }
  Status status() const { return service->Status(); }

  std::shared_ptr<FakeUpdateAdapter> adapter = std::make_shared<FakeUpdateAdapter>();
  std::shared_ptr<MemoryChannelStore> store;
  std::shared_ptr<StillClock> clock = std::make_shared<StillClock>(kT1);
  StatusRecorder published;
  // Declared last and therefore destroyed first, while the adapter, the clock and the recorder
  // behind the sink still exist. Moving it up would let the loop publish into a recorder that is
  // already gone.
  std::unique_ptr<Service> service;
};

// Whole strings are compared, so the order of the keys counts as much as their values. The
// release, the time and the mode vanish when unset, while the counts, the error and its flag are
// written even at 0, empty and false.
TEST(UpdateTypesTest, StatusJSONKeepsTheKeyOrderAndLeavesOutWhatIsAbsent) {
  Status bare;
  bare.State = "idle";
  bare.Channel = "stable";
  EXPECT_EQ(json(bare), R"({"state":"idle","channel":"stable","downloadedBytes":0,"totalBytes":0,)"
                        R"("error":"","errorVisible":false})");

  Status full = bare;
  full.State = "downloading";
  full.Offered = release();
  full.DownloadedBytes = 500;
  full.TotalBytes = 1000;
  full.LastCheckedAt = kT2;
  full.CheckMode = "manual";
  full.Error = "";
  EXPECT_EQ(json(full),
            R"({"state":"downloading","channel":"stable","release":{"version":"1.2.0",)"
            R"("build":"120","releaseNotesUrl":"https://releases.example/notes/1.2.0"},)"
            R"("downloadedBytes":500,"totalBytes":1000,"lastCheckedAt":"2026-03-02T10:00:00.5Z",)"
            R"("checkMode":"manual","error":"","errorVisible":false})");

  // The decoded status is encoded again and the two texts are compared, so a field that the
  // decoder dropped or changed would show up as a difference.
  auto back = base::json::decode<Status>(json(full));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(json(*back), json(full));
}

// Matching is exact: "Beta" fails on its capital and "stable " on the trailing blank.
TEST(UpdateTypesTest, Vocabularies) {
  EXPECT_TRUE(validChannel("stable"));
  EXPECT_TRUE(validChannel("beta"));
  for (const char* bad : {"", "Beta", "nightly", "stable "}) EXPECT_FALSE(validChannel(bad)) << bad;
  EXPECT_TRUE(validCheckMode("manual"));
  EXPECT_TRUE(validCheckMode("scheduled"));
  EXPECT_FALSE(validCheckMode("Manual"));
  EXPECT_TRUE(validateChannel("beta"));
  // The channel has a quote in the middle, which must come out escaped, so that the end of the
  // quoted input stays clear in the message.
  base::Status bad = validateChannel("night\"ly");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid update channel: \"night\\\"ly\"");
  EXPECT_TRUE(base::is(bad.error(), ErrInvalidChannel));
  // A long channel is quoted by its first bytes only.
  base::Status huge = validateChannel(std::string(1 << 20, 'c'));
  // The input is 1,048,576 bytes long, yet the message holds only kQuotedInputBytes of them and an
  // ellipsis. Cutting the text must not lose the cause, which is checked last.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(),
            "invalid update channel: \"" + std::string(base::kQuotedInputBytes, 'c') + "…\"");
  EXPECT_TRUE(base::is(huge.error(), ErrInvalidChannel));
}

TEST(UpdateServiceTest, NewServiceFillsTheDefaults) {
  // Only the channel is given, and it is an unknown one, so the interval and the clock come from
  // the defaults and the channel is replaced without an error.
  auto s = NewService(std::make_shared<FakeUpdateAdapter>(), nullptr, nullptr,
                      Options{.DefaultChannel = "nightly"});
  EXPECT_EQ(s->options().DefaultChannel, "stable");
  EXPECT_EQ(s->options().CheckInterval, std::chrono::hours(4));
  ASSERT_TRUE(s->options().Clock);
  EXPECT_EQ(json(s->Status()),
            R"({"state":"idle","channel":"stable","downloadedBytes":0,"totalBytes":0,)"
            R"("error":"","errorVisible":false})");
  // Without a store or a sink it still starts and checks.
  ASSERT_TRUE(s->Start(kCtx));
  // The adapter accepts the call and nothing is reported afterwards, so the status stays at
  // "checking".
  EXPECT_TRUE(s->Check(kCtx, "manual"));
  EXPECT_EQ(s->Status().State, "checking");
}

TEST(UpdateServiceTest, StartUsesTheStoredChannelAndRefusesASecondStart) {
  // The stored "stable" has to win over the "beta" of the harness's options, both in the status
  // and in the call to the adapter.
  Harness h("stable");
  h.start();
  EXPECT_EQ(h.adapter->calls(), std::vector<std::string>{"Initialize stable"});
  EXPECT_EQ(h.published.states(), std::vector<std::string>{"idle"});
  EXPECT_EQ(h.status().Channel, "stable");

  base::Status again = h.service->Start(kCtx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().sameAs(ErrServiceAlreadyStarted));
  EXPECT_EQ(again.error().text(), "update service is already started");
  // The second start is refused before it reaches the adapter, so the list still holds the one
  // call of the first start.
  EXPECT_EQ(h.adapter->calls().size(), 1u);
}

// A stored value this version does not know (a later channel, a hand-edited setting) no longer
// fails every start: the default channel is used and the setting stays until the next change.
TEST(UpdateServiceTest, AnUnknownStoredChannelReadsAsNoneStored) {
  Harness h("nightly");
  h.start();
  EXPECT_EQ(h.adapter->calls(), std::vector<std::string>{"Initialize beta"});
  EXPECT_EQ(h.status().State, "idle");
  EXPECT_EQ(h.status().Channel, "beta");
  // Start only reads the store. Falling back on the default must not overwrite the setting, so no
  // save is recorded until SetChannel is called below.
  EXPECT_TRUE(h.store->saves().empty());
  EXPECT_EQ(h.store->stored(), "nightly");
  // The channel can be changed, which replaces the setting.
  ASSERT_TRUE(h.service->SetChannel(kCtx, "stable"));
  EXPECT_EQ(h.store->stored(), "stable");
}

TEST(UpdateServiceTest, FailedStartsAreVisibleAndLeaveTheServiceNotStarted) {
  struct Case {
    std::string name;
    // Runs after the service is built and before it starts. That is early enough, because the
    // constructor calls neither the store nor the adapter.
    std::function<void(Harness&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"store", [](Harness& h) { h.store->failLoad(base::Error("database is locked")); },
       "load update channel: database is locked"},
      {"adapter",
       [](Harness& h) {
         h.adapter->script([](auto& s) { s.initializeErr = base::Error("no feed address"); });
       },
       "initialize updater: no feed address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    base::Status st = h.service->Start(kCtx);
    ASSERT_FALSE(st);
    // The caller and the status must get the same text, prefix included; the status is checked for
    // it below.
    EXPECT_EQ(st.error().text(), c.want);
    Status s = h.status();
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Error, c.want);
    EXPECT_TRUE(s.ErrorVisible);
    EXPECT_EQ(h.published.states(), std::vector<std::string>{"failed"});
    // A failed start takes back its claim, so the requests are refused as not started, although
    // the visible state is "failed".
    EXPECT_TRUE(h.service->Check(kCtx, "manual").error().sameAs(ErrServiceNotStarted));
    EXPECT_TRUE(h.service->SetChannel(kCtx, "stable").error().sameAs(ErrServiceNotStarted));
    EXPECT_TRUE(h.service->InstallAndRestart(kCtx).error().sameAs(ErrServiceNotStarted));
    h.adapter->report(event("idle"));  // a report before a start is ignored
    EXPECT_EQ(h.published.states().size(), 1u);
  }
}

TEST(UpdateServiceTest, AnUnsupportedPlatformIsFinal) {
  // Ticks and the check at start are both switched on here, so that a loop launched by mistake
  // would be noticed.
  Harness h({}, Options{.DefaultChannel = "beta", .CheckInterval = 10ms, .CheckOnStart = true});
  // The sentinel is wrapped on purpose: Start has to recognise it beneath the added text.
  h.adapter->script(
      [](auto& s) { s.initializeErr = base::wrap("native updater", ErrUpdatesUnsupported); });
  ASSERT_TRUE(h.service->Start(kCtx));
  EXPECT_EQ(h.status().State, "unsupported");
  EXPECT_EQ(h.published.states(), std::vector<std::string>{"unsupported"});
  base::Status check = h.service->Check(kCtx, "manual");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().text(), "updates are not supported on this platform");
  // The start itself succeeded, so the requests answer with ErrUpdatesUnsupported and not with
  // ErrServiceNotStarted.
  EXPECT_TRUE(h.service->InstallAndRestart(kCtx).error().sameAs(ErrUpdatesUnsupported));
  EXPECT_TRUE(h.service->SetChannel(kCtx, "stable").error().sameAs(ErrUpdatesUnsupported));
  h.adapter->report(event("available", release()));
  // No loop runs: neither the check at start nor a tick reaches the adapter.
  std::this_thread::sleep_for(60ms);
  // At an interval of 10 ms a running loop would have had several ticks within the 60 ms of the
  // pause.
  EXPECT_EQ(h.adapter->calls(), std::vector<std::string>{"Initialize beta"});
  EXPECT_EQ(h.status().State, "unsupported");
}

TEST(UpdateServiceTest, CheckRefusals) {
  Harness h;
  EXPECT_TRUE(h.service->Check(kCtx, "manual").error().sameAs(ErrServiceNotStarted));
  h.start();
  // A service that is started and idle would accept a check, so these two refusals are due to the
  // mode alone.
  EXPECT_TRUE(h.service->Check(kCtx, "hourly").error().sameAs(ErrInvalidCheckMode));
  EXPECT_EQ(h.service->Check(kCtx, "").error().text(), "invalid update check mode");
  ASSERT_TRUE(h.service->Check(kCtx, "manual"));
  EXPECT_EQ(h.service->Check(kCtx, "manual").error().text(),
            "an update operation is already in progress");
  // One check for four further calls: the refused ones, whether for mode, state or being busy, do
  // not reach the adapter.
  EXPECT_EQ(h.adapter->calls(), (std::vector<std::string>{"Initialize beta", "Check manual"}));
}

// Every state a check can be in, against every state a report can carry.
TEST(UpdateServiceTest, TransitionTable) {
  struct From {
    std::string state;
    // Empty for "checking", since Check sets that state by itself.
    std::vector<AdapterEvent> reach;  // reported after the check began
    std::set<std::string> allowed;
  };
  const From froms[] = {
      {"checking", {}, {"idle", "available", "downloading", "ready", "failed"}},
      {"available",
       {event("available", release())},
       {"available", "downloading", "ready", "idle", "failed"}},
      {"downloading", {event("downloading", release(), 1, 10)}, {"downloading", "ready", "failed"}},
  };
  // "checking", "installing" and "unsupported" are states that the service gives itself. An
  // adapter that reports one of them is refused in the same way as with the made-up "bogus".
  const std::string events[] = {"idle",       "checking", "available",   "downloading", "ready",
                                "installing", "failed",   "unsupported", "bogus"};
  // What an allowed report leaves behind.
  const std::map<std::string, std::string> results = {{"idle", "idle"},
                                                      {"available", "available"},
                                                      {"downloading", "downloading"},
                                                      {"ready", "ready"},
                                                      {"failed", "failed"}};
  // Three starting states and nine reports make 27 cases. Each gets a new harness, so that no flag
  // or release left by an earlier case plays a part.
  for (const From& from : froms) {
    for (const std::string& to : events) {
      SCOPED_TRACE(from.state + " -> " + to);
      Harness h;
      h.start();
      ASSERT_TRUE(h.service->Check(kCtx, "manual"));
      for (const AdapterEvent& e : from.reach) h.adapter->report(e);
      // Guards the case itself: if the starting state were not reached, the result below would say
      // nothing about the transition.
      ASSERT_EQ(h.status().State, from.state);
      // One event suits all the targets. It has a release, valid counts of 2/10 and an error, so a
      // refusal can only come from the transition itself; the error is read for "failed" alone.
      h.adapter->report(event(to, release(), 2, 10, base::Error("disk full")));
      Status s = h.status();
      if (from.allowed.contains(to)) {
        EXPECT_EQ(s.State, results.at(to));
        EXPECT_EQ(s.Error, to == "failed" ? "update adapter: disk full" : "");
        EXPECT_EQ(s.ErrorVisible, to == "failed");
      } else {
        EXPECT_EQ(s.State, "failed");
        // The message names both states, and the check was started by hand, so the refusal has to
        // be visible.
        EXPECT_EQ(s.Error, "invalid platform update event: cannot transition from \"" + from.state +
                               "\" to \"" + to + "\"");
        EXPECT_TRUE(s.ErrorVisible);
      }
    }
  }
}

TEST(UpdateServiceTest, WhatEachReportedStateKeeps) {
  Harness h;
  // A single check is followed from the offer to "ready", with the clock moved in between, to see
  // which fields each report writes and which it leaves alone.
  h.checkThenReport({event("available", release())});
  Status s = h.status();
  EXPECT_EQ(s.Offered, release());
  EXPECT_EQ(s.LastCheckedAt, kT1);
  EXPECT_EQ(s.CheckMode, "manual");
  // "downloading" without a release keeps the one offered, and takes the byte counts.
  h.clock->set(kT2);
  // The clock already stands at the second time, so a stamp made by a progress report would be
  // seen below.
  h.adapter->report(event("downloading", std::nullopt, 500, 1000));
  s = h.status();
  EXPECT_EQ(s.State, "downloading");
  EXPECT_EQ(s.Offered, release());
  EXPECT_EQ(s.DownloadedBytes, 500);
  EXPECT_EQ(s.TotalBytes, 1000);
  EXPECT_EQ(s.LastCheckedAt, kT1);  // only idle, available and ready set it

  // "ready" with a new release replaces it, ends the check and sets the time.
  h.adapter->report(event("ready", release("1.3.0"), 1000, 1000));
  s = h.status();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Offered, release("1.3.0"));
  EXPECT_EQ(s.LastCheckedAt, kT2);
  EXPECT_TRUE(h.service->Check(kCtx, "manual").error().sameAs(ErrUpdateBusy));  // ready is busy

  // "idle" drops the release and the counts and keeps the time of the check.
  Harness idle;
  // The closing "idle" carries a release and the counts 3/4 on purpose: nothing of them may remain
  // in the status.
  idle.checkThenReport({event("available", release()), event("idle", release(), 3, 4)});
  s = idle.status();
  EXPECT_EQ(s.State, "idle");
  EXPECT_FALSE(s.Offered);
  EXPECT_EQ(s.DownloadedBytes, 0);
  EXPECT_EQ(s.TotalBytes, 0);
  EXPECT_EQ(s.LastCheckedAt, kT1);
  // A new check clears the release and the counts but keeps the last check's time.
  idle.clock->set(kT2);
  // The clock has moved on, but beginning a check is not yet an answer, so the time of the earlier
  // one must still stand.
  ASSERT_TRUE(idle.service->Check(kCtx, "scheduled"));
  s = idle.status();
  EXPECT_EQ(s.State, "checking");
  EXPECT_EQ(s.CheckMode, "scheduled");
  EXPECT_EQ(s.LastCheckedAt, kT1);
  EXPECT_EQ(idle.published.states(),
            (std::vector<std::string>{"idle", "checking", "available", "idle", "checking"}));
}

TEST(UpdateServiceTest, ProgressAndReleaseMetadataChecks) {
  struct Case {
    std::string name;
    std::vector<AdapterEvent> events;
    // Checked against the status, not a return value, because a report gives its sender no answer.
    std::string wantError;  // empty: accepted
  };
  // The progress cases mark the limits: 10/5 has more bytes than the total, while 10/0 passes
  // because a total of 0 means unknown. In "release offered earlier" the "ready" has no release of
  // its own and is accepted, since the offer before it left one in the status.
  const Case cases[] = {
      {"more downloaded than the total",
       {event("downloading", release(), 10, 5)},
       "invalid platform update event: invalid download progress 10/5"},
      {"unknown total", {event("downloading", release(), 10, 0)}, ""},
      {"negative downloaded",
       {event("downloading", release(), -1, 0)},
       "invalid platform update event: invalid download progress -1/0"},
      {"negative total",
       {event("downloading", release(), 0, -1)},
       "invalid platform update event: invalid download progress 0/-1"},
      {"available without a release",
       {event("available")},
       "invalid platform update event: available event requires release metadata"},
      {"downloading without a release",
       {event("downloading", std::nullopt, 1, 2)},
       "invalid platform update event: downloading event requires release metadata"},
      {"ready without a release",
       {event("ready")},
       "invalid platform update event: ready event requires release metadata"},
      {"release offered earlier", {event("available", release()), event("ready")}, ""},
      {"failed without an error",
       {event("failed")},
       "invalid platform update event: adapter reported failure without an error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs under both modes, because the same bad report has to be shown after a manual
    // check and hidden after a scheduled one.
    for (const char* mode : {"manual", "scheduled"}) {
      SCOPED_TRACE(mode);
      Harness h;
      h.start();
      ASSERT_TRUE(h.service->Check(kCtx, mode));
      for (const AdapterEvent& e : c.events) h.adapter->report(e);
      Status s = h.status();
      if (c.wantError.empty()) {
        EXPECT_EQ(s.Error, "");
        // An accepted event may leave the service in different states, so only the absence of a
        // failure is tested here.
        EXPECT_NE(s.State, "failed");
        continue;
      }
      // A bad report ends the check; silently when the check was scheduled.
      if (std::string_view(mode) == "manual") {
        EXPECT_EQ(s.State, "failed");
        EXPECT_EQ(s.Error, c.wantError);
        EXPECT_TRUE(s.ErrorVisible);
      } else {
        EXPECT_EQ(s.State, "idle");
        EXPECT_EQ(s.Error, "");
        EXPECT_FALSE(s.ErrorVisible);
        EXPECT_FALSE(s.Offered);
      }
      EXPECT_EQ(s.CheckMode, mode);
      // This would be refused as busy if the bad report had left the check active.
      EXPECT_TRUE(h.service->Check(kCtx, "manual")) << "the check has ended";
    }
  }
}

TEST(UpdateServiceTest, AFailedAdapterCheckIsSilentOnlyWhenScheduled) {
  for (const char* mode : {"scheduled", "manual"}) {
    SCOPED_TRACE(mode);
    Harness h;
    // It leaves a time in the status, so a failure that cleared it would be noticed further down.
    h.checkThenReport({event("idle")});  // a first check sets the time
    h.adapter->script(
        [](auto& s) { s.checkErr = base::Error("the updater cannot check right now"); });
    // The returned error is the same in both modes. Only what the status shows depends on the
    // mode.
    base::Status st = h.service->Check(kCtx, mode);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "check for updates: the updater cannot check right now");
    Status s = h.status();
    EXPECT_EQ(s.CheckMode, mode);
    EXPECT_EQ(s.LastCheckedAt, kT1);
    if (std::string_view(mode) == "scheduled") {
      EXPECT_EQ(s.State, "idle");
      EXPECT_EQ(s.Error, "");
      EXPECT_FALSE(s.ErrorVisible);
    } else {
      EXPECT_EQ(s.State, "failed");
      EXPECT_EQ(s.Error, "check for updates: the updater cannot check right now");
      EXPECT_TRUE(s.ErrorVisible);
    }
  }
}

// Whether `done` holds within 20 seconds, looking every millisecond.
bool eventually(const std::function<bool()>& done) {
  // Suits changes made on the loop's thread, which the test cannot wait for directly. It returns
  // as soon as the condition holds, so the full time is spent only on a failure, and it looks once
  // more after the last pause.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// An adapter that throws fails the check as an error would, on the caller's thread and on the
// service's own loop, which goes on checking.
TEST(UpdateServiceTest, AnAdapterThatThrowsFailsOnlyThatCheck) {
  Harness manual;
  manual.start();
  manual.adapter->script([](auto& s) { s.onCheck = [] { throw std::runtime_error("no reply"); }; });
  base::Status st = manual.service->Check(kCtx, "manual");
  ASSERT_FALSE(st);
  // Two prefixes are stacked: the inner one is added where the exception is caught, the outer one
  // by Check. An error that the adapter returned without throwing would have only the outer one.
  EXPECT_EQ(st.error().text(), "check for updates: update adapter: no reply");
  EXPECT_EQ(manual.status().State, "failed");
  EXPECT_EQ(manual.status().Error, "check for updates: update adapter: no reply");

  Harness h({}, Options{.DefaultChannel = "beta", .CheckInterval = -1ns, .CheckOnStart = true});
  std::atomic<int> checks{0};
  h.adapter->script([&](auto& s) {
    s.onCheck = [&] {
      // Only the first call throws. A later one reports "idle" from inside the call, which ends
      // that check before the adapter returns.
      if (++checks == 1) throw std::runtime_error("no reply");
      h.adapter->report(event("idle"));
    };
  });
  ASSERT_TRUE(h.service->Start(kCtx));
  // The two calls are the initialisation and the first check. A recorded call need not have
  // finished, so the test then waits for "idle"; until then a channel change would be refused as
  // busy.
  ASSERT_EQ(h.adapter->waitForCalls(2).size(), 2u);
  // The failed scheduled check ended silently; a channel change asks the loop for another.
  ASSERT_TRUE(eventually([&] { return h.status().State == "idle"; }));
  ASSERT_TRUE(h.service->SetChannel(kCtx, "stable"));
  EXPECT_EQ(h.adapter->waitForCalls(4),
            (std::vector<std::string>{"Initialize beta", "Check scheduled", "SetChannel stable",
                                      "Check scheduled"}));
}

TEST(UpdateServiceTest, ReportsWithoutAnActiveCheck) {
  // The same idle or ready again is ignored, without a publication.
  Harness idle;
  idle.start();
  // The service is already "idle" and has no check active, so the report says nothing new. Treated
  // as invalid, it would turn a healthy status into a failure.
  idle.adapter->report(event("idle"));
  EXPECT_EQ(idle.published.states(), std::vector<std::string>{"idle"});

  Harness ready;
  ready.checkThenReport({event("ready", release(), 7, 7)});
  // Counted after "ready" has been published, so any growth would come from the repeated report
  // alone.
  size_t before = ready.published.states().size();
  ready.adapter->report(event("ready", release(), 7, 7));
  EXPECT_EQ(ready.published.states().size(), before);
  EXPECT_EQ(ready.status().State, "ready");

  // "idle" while "failed" becomes a failure, visible after a manual check and silent after a
  // scheduled one.
  for (const char* mode : {"manual", "scheduled"}) {
    SCOPED_TRACE(mode);
    Harness h;
    h.checkThenReport({event("failed", std::nullopt, 0, 0, base::Error("feed unreachable"))}, mode);
    Status failed = h.status();
    // The scheduled failure has already become "idle" here, which makes the next report a mere
    // repeat. In manual mode the same report meets "failed" and counts as invalid, so its text
    // replaces "feed unreachable".
    ASSERT_EQ(failed.State, std::string_view(mode) == "manual" ? "failed" : "idle");
    h.adapter->report(event("idle"));
    Status s = h.status();
    if (std::string_view(mode) == "manual") {
      EXPECT_EQ(s.State, "failed");
      EXPECT_EQ(s.Error,
                "invalid platform update event: received \"idle\" without an active check");
      EXPECT_TRUE(s.ErrorVisible);
    } else {
      EXPECT_EQ(s.State, "idle");  // "idle" while "idle": ignored
      EXPECT_EQ(s.Error, "");
    }
  }

  // An offer with no check behind it fails too.
  Harness stray;
  stray.start();
  ASSERT_TRUE(stray.service->Check(kCtx, "manual"));
  stray.adapter->report(event("idle"));
  // The "idle" before it ended the check, so this offer has none behind it. The mode of that
  // manual check is still in the status, which is why the failure is visible.
  stray.adapter->report(event("available", release()));
  EXPECT_EQ(stray.status().Error,
            "invalid platform update event: received \"available\" without an active check");
}

TEST(UpdateServiceTest, InstallMovesAvailableToDownloadingAndReadyToInstalling) {
  Harness h;
  EXPECT_TRUE(h.service->InstallAndRestart(kCtx).error().sameAs(ErrServiceNotStarted));
  h.start();
  // Started but with nothing offered, the service gives a different refusal from the one before
  // the start.
  base::Status none = h.service->InstallAndRestart(kCtx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no update is available to install");

  ASSERT_TRUE(h.service->Check(kCtx, "manual"));
  h.adapter->report(event("available", release()));
  ASSERT_TRUE(h.service->InstallAndRestart(kCtx));
  EXPECT_EQ(h.status().State, "downloading");
  // The first request has already moved the state to "downloading", so a second click finds
  // nothing to install until "ready" is reported.
  EXPECT_TRUE(h.service->InstallAndRestart(kCtx).error().sameAs(ErrNoUpdateAvailable));
  // Neither this report nor the next brings a release. The one offered first has to last up to
  // "installing", where it is compared.
  h.adapter->report(event("downloading", std::nullopt, 400, 800));
  h.adapter->report(event("ready", std::nullopt, 800, 800));
  ASSERT_TRUE(h.service->InstallAndRestart(kCtx));
  Status s = h.status();
  EXPECT_EQ(s.State, "installing");
  EXPECT_EQ(s.Offered, release());
  // No check is active during "installing", so it is the state alone that makes these two requests
  // busy.
  EXPECT_TRUE(h.service->Check(kCtx, "manual").error().sameAs(ErrUpdateBusy));
  EXPECT_TRUE(h.service->SetChannel(kCtx, "stable").error().sameAs(ErrUpdateBusy));
  EXPECT_EQ(h.adapter->calls(),
            (std::vector<std::string>{"Initialize beta", "Check manual", "InstallAndRestart",
                                      "InstallAndRestart"}));
  // The first "downloading" is published by the request and the second by the report of 400/800.
  EXPECT_EQ(h.published.states(),
            (std::vector<std::string>{"idle", "checking", "available", "downloading", "downloading",
                                      "ready", "installing"}));
}

TEST(UpdateServiceTest, AFailedInstallCallIsVisibleAndEndsTheCheck) {
  Harness h;
  // The offer is found by a scheduled check, whose failures are normally silent. An install that
  // the adapter refuses outright has to be shown all the same, since InstallAndRestart records the
  // failure itself.
  h.checkThenReport({event("available", release())}, "scheduled");
  h.adapter->script([](auto& s) { s.installErr = base::Error("No update is ready to install"); });
  base::Status st = h.service->InstallAndRestart(kCtx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "install update: No update is ready to install");
  Status s = h.status();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "install update: No update is ready to install");
  EXPECT_TRUE(s.ErrorVisible);
  // Accepted only because the failed install also ended the check that the offer had kept active.
  EXPECT_TRUE(h.service->Check(kCtx, "manual"));
}

// Once the user chose to install, a failure the platform reports is shown even when a scheduled
// check found the update; otherwise the UI would end up saying that everything is up to date.
TEST(UpdateServiceTest, AFailureAfterAnAcceptedInstallIsVisibleUntilTheNextCheck) {
  Harness h;
  h.checkThenReport({event("available", release())}, "scheduled");
  ASSERT_TRUE(h.service->InstallAndRestart(kCtx));
  // The failure comes as a report after the install call has succeeded, so it goes through
  // finishFailure and its rule about scheduled checks.
  h.adapter->report(event("failed", std::nullopt, 0, 0, base::Error("signature does not match")));
  Status s = h.status();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "update adapter: signature does not match");
  EXPECT_TRUE(s.ErrorVisible);
  // The mode has not changed, so it is the accepted install that made the failure visible.
  EXPECT_EQ(s.CheckMode, "scheduled");

  // The next check is silent again when scheduled.
  ASSERT_TRUE(h.service->Check(kCtx, "scheduled"));
  // The new check has forgotten the earlier install, so a failure in the same mode is silent this
  // time.
  h.adapter->report(event("failed", std::nullopt, 0, 0, base::Error("feed unreachable")));
  EXPECT_EQ(h.status().State, "idle");
  EXPECT_FALSE(h.status().ErrorVisible);

  // So after a channel change.
  Harness c;
  c.checkThenReport({event("available", release())}, "scheduled");
  ASSERT_TRUE(c.service->InstallAndRestart(kCtx));
  c.adapter->report(event("downloading", release(), 1, 2));
  // An unknown state is an invalid step from "downloading" and ends the check. It is shown because
  // the install was accepted.
  c.adapter->report(event("bogus"));
  ASSERT_EQ(c.status().State, "failed");
  ASSERT_TRUE(c.service->SetChannel(kCtx, "stable"));
  // The check the change asks for runs on the loop.
  ASSERT_EQ(c.adapter->waitForCalls(5).back(), "Check scheduled");
  c.adapter->report(event("bogus"));
  EXPECT_EQ(c.status().State, "idle");
  EXPECT_FALSE(c.status().ErrorVisible);
}

// While installing with no check active, the platform's failure is shown and a second "ready"
// offers the install again (an update found already downloaded is unpacked first and then
// asks again); any other report stays ignored.
TEST(UpdateServiceTest, ReportsWhileInstalling) {
  // "ready" ends the check, so after the install the service is "installing" with no check active,
  // which is the only situation in which answerInstallLocked is asked.
  auto installing = [](Harness& h) {
    h.checkThenReport({event("ready", release(), 9, 9)});
    ASSERT_TRUE(h.service->InstallAndRestart(kCtx));
    ASSERT_EQ(h.status().State, "installing");
  };

  Harness ignored;
  installing(ignored);
  size_t before = ignored.published.states().size();
  // Outside an install, reports like these would be refused with a failure when no check is
  // active. Here they must change neither the status nor the number of publications.
  for (const char* state : {"idle", "available", "downloading", "installing", "checking"}) {
    ignored.adapter->report(event(state, release(), 1, 9));
  }
  EXPECT_EQ(ignored.status().State, "installing");
  EXPECT_EQ(ignored.published.states().size(), before);

  Harness failed;
  installing(failed);
  failed.adapter->report(
      event("failed", std::nullopt, 0, 0, base::Error("cannot replace the app")));
  Status s = failed.status();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "update adapter: cannot replace the app");
  EXPECT_TRUE(s.ErrorVisible);
  // A reported failure leads out of "installing"; as long as that state lasted, this check would
  // be refused as busy.
  EXPECT_TRUE(failed.service->Check(kCtx, "manual"));

  Harness again;
  installing(again);
  again.adapter->report(event("downloading", release(), 9, 9));  // unpacking: ignored
  // It comes without a release, so the offer compared below has to be the one kept from the first
  // "ready".
  again.adapter->report(event("ready", std::nullopt, 9, 9));
  s = again.status();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Offered, release());
  EXPECT_EQ(s.Error, "");
  ASSERT_TRUE(again.service->InstallAndRestart(kCtx));
  EXPECT_EQ(again.status().State, "installing");
  std::vector<std::string> calls = again.adapter->calls();
  // Both requests reached the adapter: the second "ready" made the install available again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "InstallAndRestart"), 2);
}

TEST(UpdateServiceTest, SetChannel) {
  Harness h;
  EXPECT_TRUE(h.service->SetChannel(kCtx, "stable").error().sameAs(ErrServiceNotStarted));
  h.checkThenReport({event("available", release()), event("idle")});
  // Only the capital letter is wrong, which is enough: the channel is validated before the state
  // of the service is considered.
  base::Status invalid = h.service->SetChannel(kCtx, "Stable");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "invalid update channel: \"Stable\"");
  EXPECT_TRUE(base::is(invalid.error(), ErrInvalidChannel));

  // The same channel: nothing happens.
  size_t published = h.published.states().size();
  // "beta" is current because nothing was stored and the options name it. The request succeeds
  // without touching the store or publishing.
  ASSERT_TRUE(h.service->SetChannel(kCtx, "beta"));
  EXPECT_EQ(h.published.states().size(), published);
  EXPECT_TRUE(h.store->saves().empty());

  // A change, here out of a failure: saved, handed to the adapter, the status reset to idle
  // with the last check's time kept, and a check requested.
  Harness c;
  c.checkThenReport(
      {event("available", release()), event("failed", std::nullopt, 0, 0, base::Error("offline"))});
  // "failed" is not a busy state, so the change below is accepted without a new check first.
  ASSERT_EQ(c.status().State, "failed");
  size_t before = c.published.seen().size();
  ASSERT_TRUE(c.service->SetChannel(kCtx, "stable"));
  EXPECT_EQ(c.store->stored(), "stable");
  // What the change published (the check it asks for may already be under way).
  std::vector<Status> seen = c.published.seen();
  ASSERT_GT(seen.size(), before);
  // The index is the number of statuses seen before the change, so this is the first one the
  // change published. Its text has no mode, because a channel change clears it, while the time of
  // the last check is still there.
  Status s = seen[before];
  EXPECT_EQ(json(s), R"({"state":"idle","channel":"stable","downloadedBytes":0,"totalBytes":0,)"
                     R"("lastCheckedAt":"2026-03-01T09:30:00Z","error":"","errorVisible":false})");
  // The fourth call is made on the loop's thread, so it has to be waited for. The save does not
  // show up here, as the list holds only calls to the adapter.
  EXPECT_EQ(c.adapter->waitForCalls(4),
            (std::vector<std::string>{"Initialize beta", "Check manual", "SetChannel stable",
                                      "Check scheduled"}));
}

// An offer waiting for the user's choice can be put off: "Later" ends it, and a check or a
// channel change ends it and checks anew.
TEST(UpdateServiceTest, AnOfferCanBePutOff) {
  {
    SCOPED_TRACE("later, while available and while ready");
    // The two routes differ in more than the state: at "available" the check is still active, at
    // "ready" it has ended. Dismiss has to lead to the same status from both.
    for (const std::vector<AdapterEvent>& reach :
         {std::vector{event("available", release())},
          std::vector{event("available", release()), event("ready", release(), 8, 8)}}) {
      Harness h;
      h.start();
      ASSERT_TRUE(h.service->Check(kCtx, "manual"));
      for (const AdapterEvent& e : reach) h.adapter->report(e);
      // With the clock moved, the unchanged time of 09:30 in the text below shows that ending an
      // offer does not count as a check.
      h.clock->set(kT2);
      ASSERT_TRUE(h.service->Dismiss(kCtx));
      Status s = h.status();
      EXPECT_EQ(json(s), R"({"state":"idle","channel":"beta","downloadedBytes":0,)"
                         R"("totalBytes":0,"lastCheckedAt":"2026-03-01T09:30:00Z",)"
                         R"("checkMode":"manual","error":"","errorVisible":false})");
      EXPECT_EQ(h.published.states().back(), "idle");
      // The offer has ended: its late report of idle is nothing new, and checks are free.
      h.adapter->report(event("idle"));
      EXPECT_EQ(h.status().State, "idle");
      // Accepted only if no check was left active by the offer. The list of calls then shows that
      // this check did not dismiss anything again.
      ASSERT_TRUE(h.service->Check(kCtx, "manual"));
      EXPECT_EQ(h.adapter->calls(), (std::vector<std::string>{"Initialize beta", "Check manual",
                                                              "Dismiss", "Check manual"}));
    }
  }
  {
    SCOPED_TRACE("later with nothing offered, or refused by the adapter");
    Harness h;
    EXPECT_TRUE(h.service->Dismiss(kCtx).error().sameAs(ErrServiceNotStarted));
    h.start();
    EXPECT_TRUE(h.service->Dismiss(kCtx).error().sameAs(ErrNoUpdateAvailable));
    ASSERT_TRUE(h.service->Check(kCtx, "manual"));
    EXPECT_TRUE(h.service->Dismiss(kCtx).error().sameAs(ErrNoUpdateAvailable));  // checking
    h.adapter->report(event("available", release()));
    h.adapter->script([](auto& sc) { sc.dismissErr = base::Error("not now"); });
    base::Status refused = h.service->Dismiss(kCtx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "dismiss update: not now");
    // The adapter refused, so the offer stays whole and can still be installed or dismissed later.
    EXPECT_EQ(h.status().State, "available");
    EXPECT_EQ(h.status().Offered, release());
  }
  {
    SCOPED_TRACE("check now while an offer waits");
    Harness h;
    h.checkThenReport({event("available", release())});
    ASSERT_TRUE(h.service->Check(kCtx, "manual"));
    EXPECT_EQ(h.status().State, "checking");
    // The old release goes when the check begins, before the adapter has answered, so the page
    // does not show an offer that has ended.
    EXPECT_FALSE(h.status().Offered);
    h.adapter->report(event("available", release("1.3.0")));
    EXPECT_EQ(h.status().State, "available");
    EXPECT_EQ(h.status().Offered, release("1.3.0"));
    // The dismissal must come between the two checks: the old offer is ended before the platform
    // is asked again.
    EXPECT_EQ(h.adapter->calls(), (std::vector<std::string>{"Initialize beta", "Check manual",
                                                            "Dismiss", "Check manual"}));
    // An offer that cannot be ended fails the check, visibly when asked for.
    h.adapter->script([](auto& sc) { sc.dismissErr = base::Error("not now"); });
    base::Status failed = h.service->Check(kCtx, "manual");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "check for updates: not now");
    // Here the offer is not kept, unlike after a refused Dismiss: the state had moved on to
    // "checking" before the adapter was asked.
    EXPECT_EQ(h.status().State, "failed");
    EXPECT_TRUE(h.status().ErrorVisible);
  }
  {
    SCOPED_TRACE("a channel change while an offer waits");
    Harness h;
    h.checkThenReport({event("available", release())});
    ASSERT_TRUE(h.service->SetChannel(kCtx, "stable"));
    EXPECT_EQ(h.store->stored(), "stable");
    EXPECT_EQ(h.adapter->waitForCalls(5),
              (std::vector<std::string>{"Initialize beta", "Check manual", "Dismiss",
                                        "SetChannel stable", "Check scheduled"}));
    std::vector<Status> seen = h.published.seen();
    // The first three statuses are "idle", "checking" and "available"; the change adds numbers 3
    // and 4. The loop's check may add more by now, so the count is a lower bound.
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[3].State, "idle");  // the offer ended
    EXPECT_EQ(seen[3].Channel, "beta");
    EXPECT_EQ(seen[4].State, "idle");  // on the new channel
    EXPECT_EQ(seen[4].Channel, "stable");
    EXPECT_FALSE(seen[4].Offered);

    // An offer the adapter cannot end leaves the channel and the offer as they were.
    Harness k;
    k.checkThenReport({event("available", release())});
    k.adapter->script([](auto& sc) { sc.dismissErr = base::Error("not now"); });
    base::Status refused = k.service->SetChannel(kCtx, "stable");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "set update channel: not now");
    EXPECT_EQ(k.status().State, "available");
    EXPECT_EQ(k.status().Channel, "beta");
    // The offer is ended before the channel is saved, so a refusal at that point leaves nothing in
    // the store to restore.
    EXPECT_TRUE(k.store->saves().empty());
  }
  {
    SCOPED_TRACE("downloading and installing stay busy");
    Harness h;
    h.checkThenReport({event("available", release())});
    ASSERT_TRUE(h.service->InstallAndRestart(kCtx));
    // The download keeps the check active, but "downloading" no longer counts as a waiting offer,
    // so it is not dismissed to make room for the check.
    EXPECT_TRUE(h.service->Check(kCtx, "manual").error().sameAs(ErrUpdateBusy));
    EXPECT_TRUE(h.service->SetChannel(kCtx, "stable").error().sameAs(ErrUpdateBusy));
    EXPECT_TRUE(h.service->Dismiss(kCtx).error().sameAs(ErrNoUpdateAvailable));
  }
}

// A failure the application knows of at start is shown in place of the check at start.
TEST(UpdateServiceTest, AFailureToShowAtStartReplacesTheCheckAtStart) {
  // With ticks off, a check at start is the only one that could reach the adapter unasked, and the
  // failure text has to suppress it.
  Harness h({}, Options{.DefaultChannel = "beta",
                        .CheckInterval = -1ns,
                        .CheckOnStart = true,
                        .StartFailure = "The update to 0.2.0 did not start and was rolled back."});
  h.start();
  Status s = h.status();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "The update to 0.2.0 did not start and was rolled back.");
  EXPECT_TRUE(s.ErrorVisible);
  std::this_thread::sleep_for(50ms);
  // The adapter is initialised as usual; the failure is only shown and does not keep the service
  // from starting.
  EXPECT_EQ(h.adapter->calls(), (std::vector<std::string>{"Initialize beta"}));
  // "Try again" leaves it.
  ASSERT_TRUE(h.service->Check(kCtx, "manual"));
  EXPECT_EQ(h.status().State, "checking");
}

TEST(UpdateServiceTest, SetChannelFailures) {
  const base::Error restoreErr("database is closed");
  struct Case {
    std::string name;
    // An empty entry lets that save through, and so does running out of entries. That is how the
    // second case restores its channel although its list is empty.
    std::vector<std::optional<base::Error>> saves;  // the store's answers in turn
    std::optional<base::Error> adapterErr;
    std::string want;
    std::vector<std::string> wantSaves;
    // In the last case this stays "stable" while the status keeps "beta": the new channel was
    // saved, the adapter refused it, and the restoring save failed.
    std::string wantStored;
  };
  const Case cases[] = {
      {"save fails",
       {base::Error("disk full")},
       std::nullopt,
       "save update channel: disk full",
       {"stable"},
       "beta"},
      {"adapter fails: the stored channel is restored",
       {},
       base::Error("not initialized"),
       "set update channel: not initialized",
       {"stable", "beta"},
       "beta"},
      {"adapter and restore fail",
       {std::nullopt, restoreErr},
       base::Error("not initialized"),
       "set update channel: not initialized\nrestore update channel: database is closed",
       {"stable", "beta"},
       "stable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h("beta");
    h.start();
    h.store->failSaves(c.saves);
    h.adapter->script([&](auto& s) { s.setChannelErr = c.adapterErr; });
    size_t published = h.published.states().size();
    base::Status st = h.service->SetChannel(kCtx, "stable");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // Both sides are false when a case has no adapter error, so the one line serves the whole
    // table.
    EXPECT_EQ(c.adapterErr && base::is(st.error(), *c.adapterErr), c.adapterErr.has_value());
    // Only the last case lists two answers. There both causes must be found in the joined error,
    // not just the first.
    EXPECT_EQ(base::is(st.error(), restoreErr), c.saves.size() == 2);
    EXPECT_EQ(h.store->saves(), c.wantSaves);
    EXPECT_EQ(h.store->stored(), c.wantStored);
    std::vector<std::string> calls = h.adapter->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetChannel stable"), c.adapterErr ? 1 : 0);
    EXPECT_EQ(h.status().Channel, "beta");
    EXPECT_EQ(h.status().State, "idle");
    // No offer was waiting, so a failed change has nothing to announce and the count stays the
    // same.
    EXPECT_EQ(h.published.states().size(), published);
    // The change has ended: the next one goes through.
    h.adapter->script([](auto& s) { s.setChannelErr.reset(); });
    // Would be refused as busy if the failed change had not released its claim.
    EXPECT_TRUE(h.service->SetChannel(kCtx, "stable"));
  }
}

TEST(UpdateServiceTest, ChecksAtStartOnTicksAndAfterAChannelChangeUntilTheContextEnds) {
  Harness h({}, Options{.DefaultChannel = "beta", .CheckInterval = 30ms, .CheckOnStart = true});
  // Each check the adapter answers at once with no update.
  h.adapter->script([&](auto& s) { s.onCheck = [&] { h.adapter->report(event("idle")); }; });
  // Derived from the endless context, so this test can end the loop while the service itself lives
  // on.
  auto [ctx, cancel] = base::withCancel(kCtx);
  ASSERT_TRUE(h.service->Start(ctx));
  // Four calls are the initialisation and three checks: the first asked for at start, the others
  // brought by ticks 30 ms apart.
  std::vector<std::string> calls = h.adapter->waitForCalls(4);
  ASSERT_GE(calls.size(), 4u);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], "Check scheduled");
  cancel();
  std::this_thread::sleep_for(50ms);  // a check already under way may still finish
  size_t after = h.adapter->calls().size();
  std::this_thread::sleep_for(100ms);
  // The 100 ms pause leaves room for about three more ticks, so an unchanged count shows that the
  // loop has stopped.
  EXPECT_EQ(h.adapter->calls().size(), after) << "no check after the context ended";
}

// Requests made while the loop is busy collapse into one pending check.
TEST(UpdateServiceTest, TwoQuickCheckRequestsLeaveOnePending) {
  Harness h({}, Options{.DefaultChannel = "beta", .CheckInterval = -1ns, .CheckOnStart = true});
  // The first latch tells the test that the loop is inside its first check, and the second keeps
  // it there until both channel changes are made.
  std::latch held(1), release(1);
  std::atomic<int> checks{0};
  h.adapter->script([&](auto& s) {
    s.onCheck = [&] {
      h.adapter->report(event("idle"));  // the check ends at once...
      if (++checks == 1) {               // ...but the first call holds the loop
        held.count_down();
        release.wait();
      }
    };
  });
  ASSERT_TRUE(h.service->Start(kCtx));
  held.wait();
  // Two channel changes, each asking for a check, while the loop is held.
  ASSERT_TRUE(h.service->SetChannel(kCtx, "stable"));
  // The first change has left its request waiting, which the held loop cannot take yet, so this
  // one adds nothing. Neither change is busy, because the check had already reported "idle" before
  // it was held.
  ASSERT_TRUE(h.service->SetChannel(kCtx, "beta"));
  release.count_down();
  EXPECT_EQ(h.adapter->waitForCalls(5).size(), 5u);
  // The fifth call is the pending check. The pause gives a wrongly kept second request time to
  // show up as a sixth.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.adapter->calls(),
            (std::vector<std::string>{"Initialize beta", "Check scheduled", "SetChannel stable",
                                      "SetChannel beta", "Check scheduled"}));
}

// The sink and the adapter's calls may call back into the service.
TEST(UpdateServiceTest, CallbacksMayCallTheServiceAgain) {
  auto adapter = std::make_shared<FakeUpdateAdapter>();
  std::unique_ptr<Service> svc;
  std::vector<std::string> seen;
  std::vector<std::string> answers;
  // Refers to svc before it is assigned, which works because nothing is published until Start is
  // called further down.
  StatusSink sink = [&](const Status& s) {
    seen.push_back(s.State);
    EXPECT_EQ(svc->Status().State.empty(), false);
    // The count limits the nested check to the first status, or a later "idle" would start yet
    // another one.
    if (s.State == "idle" && seen.size() == 1) {
      answers.push_back(svc->Check(kCtx, "manual") ? "ok" : "error");
    }
    if (s.State == "checking") {
      // The check that published "checking" is active, so this change must be refused at once;
      // waiting for it to end would block the very thread that runs it.
      base::Status busy = svc->SetChannel(kCtx, "stable");
      answers.push_back(busy ? "ok" : busy.error().text());
    }
  };
  // The adapter reports from inside its own calls.
  adapter->script([&](auto& s) {
    s.onCheck = [&] { adapter->report(event("available", release())); };
    // The state is already "downloading" when the adapter is called, so a "ready" reported from
    // inside the call is a valid step.
    s.onInstall = [&] { adapter->report(event("ready", release(), 5, 5)); };
    s.onSetChannel = [&] { (void)svc->Status(); };
  });
  svc = NewService(adapter, std::make_shared<MemoryChannelStore>(), sink,
                   Options{.DefaultChannel = "beta", .CheckInterval = -1ns});
  ASSERT_TRUE(svc->Start(kCtx));
  ASSERT_TRUE(svc->InstallAndRestart(kCtx));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"idle", "checking", "available", "downloading", "ready"}));
  // The refusal comes first: it is noted while the nested check is still publishing "checking",
  // and the "ok" only once that check has returned.
  EXPECT_EQ(answers,
            (std::vector<std::string>{"an update operation is already in progress", "ok"}));
  EXPECT_EQ(svc->Status().State, "ready");
}

// A change made on one thread is never overtaken on its way out by an older one still being
// delivered on another: here the sink is slow with "checking" while the adapter's report of
// "available" comes in, and the page must end on "available".
TEST(UpdateServiceTest, PublicationsLeaveInTheOrderOfTheChanges) {
  auto adapter = std::make_shared<FakeUpdateAdapter>();
  std::latch slowEntered(1), releaseSlow(1);
  std::mutex mu;
  std::vector<std::string> delivered;  // guarded by mu, in the order deliveries finished
  StatusSink sink = [&](const Status& s) {
    if (s.State == "checking") {
      // Signals that the delivery of "checking" has begun; the next line then keeps the sink busy
      // until the test lets go.
      slowEntered.count_down();
      releaseSlow.wait();
    }
    std::lock_guard lock(mu);
    delivered.push_back(s.State);
  };
  auto svc =
      NewService(adapter, nullptr, sink, Options{.DefaultChannel = "beta", .CheckInterval = -1ns});
  ASSERT_TRUE(svc->Start(kCtx));
  // Runs on its own thread because the sink blocks it. It holds the publication lock meanwhile but
  // not mu_, so the report below can still change the status.
  std::jthread checker([&] { EXPECT_TRUE(svc->Check(kCtx, "manual")); });
  slowEntered.wait();
  std::jthread poller([&] { adapter->report(event("available", release())); });
  // The status can be read while a delivery hangs, and shows "available" before the sink has heard
  // of it. The limit keeps a broken service from hanging the test.
  for (int i = 0; i < 30000 && svc->Status().State != "available"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(svc->Status().State, "available");
  // The status changes before its copy is handed on. The pause gives the second delivery time to
  // reach the sink too early if nothing held it back.
  std::this_thread::sleep_for(20ms);
  releaseSlow.count_down();
  // Both threads have to finish before the list is compared, since each adds its entry at the end
  // of its delivery.
  checker.join();
  poller.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, (std::vector<std::string>{"idle", "checking", "available"}));
}

TEST(UpdateServiceTest, ReportsAfterTheServiceIsGoneAreDropped) {
  Harness h({}, Options{.DefaultChannel = "beta", .CheckInterval = 5ms});
  h.start();
  h.service.reset();  // ends the loop without the context ending
  // The adapter outlives the service here and still has the report function. The destructor has
  // emptied the gate, so the report returns before it touches the service.
  h.adapter->report(event("idle"));
  EXPECT_EQ(h.published.states(), std::vector<std::string>{"idle"});
}

}  // namespace
}  // namespace tamberlow::update
