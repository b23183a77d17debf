/*
 * Tests the adapter against a scripted bridge. FakeBridge records requests and hands out answers
 * and status documents, while Harness puts an adapter with a 5 ms poll over it and collects the
 * reported events. Polling runs on its own thread, so tests of reported events wait for a number
 * of status reads before they look at the events. Strings handed out and strings freed are
 * counted, which shows whether the adapter releases what the bridge gives it.
 */
#include "internal/update/linux/adapter_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

#include "testing/update_fakes.h"

namespace tamberlow::update::native {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Context::background();

// Allocated with malloc because the fake's freeString releases with std::free. The extra byte
// holds the terminator: "idle" takes 5 bytes.
char* copy(std::string_view s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

// The bridge's functions over a script: each call is recorded ("initialize <feed> <beta>",
// "check <manual>", "beta <flag>", "install", "dismiss", "setup", "stop"), answers the result set
// for it (with an error string when one is set, allocated here and counted when freed), and the
// status reads take the scripted documents in turn (null for std::nullopt), repeating the last.
struct FakeBridge {
  // The default result 1 is the bridge's success value, so a call with no scripted answer succeeds
  // without an error text.
  struct Answer {
    int result = 1;
    std::optional<std::string> error;  // returned through the out-parameter
  };

  // The returned functions hold a pointer to this object, which must outlive every adapter built
  // on them. They lock mu because the test's thread and the poller both call in.
  BridgeFunctions functions() {
    auto answer = [this](const std::string& call, char** err) {
      std::lock_guard lock(mu);
      calls.push_back(call);
      // The key is the whole recorded call, so an answer for "check 1" leaves "check 0" alone.
      // Testing with contains first keeps operator[] from adding an entry for each unscripted
      // call.
      Answer a = answers.contains(call) ? answers[call] : Answer{};
      if (a.error) {
        *err = copy(*a.error);
        // Error strings and status documents share this counter, as both come back through
        // freeString.
        ++allocated;
      }
      return a.result;
    };
    return BridgeFunctions{
        .initialize =
            [answer](const char* feed, int beta, char** err) {
              return answer(std::string("initialize ") + feed + " " + std::to_string(beta), err);
            },
        .check = [answer](int manual,
                          char** err) { return answer("check " + std::to_string(manual), err); },
        .setAllowsBeta =
            [answer](int beta, char** err) { return answer("beta " + std::to_string(beta), err); },
        .installAndRestart = [answer](char** err) { return answer("install", err); },
        .dismiss = [answer](char** err) { return answer("dismiss", err); },
        .statusJSON = [this]() -> char* {
          std::lock_guard lock(mu);
          ++reads;
          // An empty script answers revision 0, which the adapter does not report, so tests that
          // are not about status see no events.
          std::optional<std::string> doc = documents.empty()
                                               ? std::optional<std::string>(R"({"revision":0})")
                                               : documents.front();
          // The last document stays in the queue: with three scripted, the fourth read gets the
          // third again.
          if (documents.size() > 1) documents.pop_front();
          // A null answer counts as a read but not as an allocation, since there is nothing to
          // free.
          if (!doc) return nullptr;
          ++allocated;
          return copy(*doc);
        },
        .freeString =
            [this](char* s) {
              std::lock_guard lock(mu);
              ++freed;
              std::free(s);
            },
        .mainLoopEnded =
            [this] {
              std::lock_guard lock(mu);
              return loopEnded;
            },
        .stopUpdater =
            [this] {
              std::lock_guard lock(mu);
              calls.push_back("stop");
            },
    };
  }
  std::vector<std::string> callLog() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The change runs with mu held, so it must set the fields directly. Calling callLog, script or
  // waitForReads from inside it would lock the same mutex twice.
  void script(const std::function<void(FakeBridge&)>& change) {
    std::lock_guard lock(mu);
    change(*this);
  }
  // Waits until the status was read at least n times.
  bool waitForReads(int n, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu);
        // The count rises when a read begins, so the event of read n may still be on its way. It
        // is certain to be reported once read n + 1 has begun, so a test must wait for at least
        // one read past the one it cares about.
        if (reads >= n) return true;
      }
      // Sleeps with the lock released, so that the poller can get on with its reads.
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::mutex mu;
  std::vector<std::string> calls;                    // guarded by mu
  std::map<std::string, Answer> answers;             // guarded by mu
  std::deque<std::optional<std::string>> documents;  // guarded by mu
  bool loopEnded = false;                            // guarded by mu
  int reads = 0, allocated = 0, freed = 0;           // guarded by mu
};

// An adapter over the fake bridge with a fast poll, and the events it reports.
struct Harness {
  Harness() {
    adapter =
        std::make_unique<Adapter>(AdapterOptions{.feedURL = "https://releases.example/appcast.xml",
                                                 .setup = [this]() -> base::Status {
                                                   // Setup writes to the same log as the bridge's
                                                   // calls, so one comparison shows that it ran before
                                                   // initialize.
                                                   std::lock_guard lock(bridge.mu);
                                                   bridge.calls.push_back("setup");
                                                   // Read when Initialize runs, not when the harness is
                                                   // built, so a test can still set the error
                                                   // afterwards.
                                                   if (setupErr) return base::fail(*setupErr);
                                                   return {};
                                                 },
                                                 .functions = bridge.functions(),
                                                 .pollInterval = 5ms});
  }
  ReportFunc report() {
    // Runs on the poller's thread while the test may be reading the events, hence the lock.
    return [this](const AdapterEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::vector<AdapterEvent> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    // Goes through seen, which takes mu itself, so it must not be called with that lock held.
    for (const AdapterEvent& e : seen()) out.push_back(e.State);
    return out;
  }

  FakeBridge bridge;
  std::optional<base::Error> setupErr;
  std::unique_ptr<Adapter> adapter;
  std::mutex mu;
  std::vector<AdapterEvent> events;  // guarded by mu
};

// The refused calls often carry later mistakes as well, so the error text shows which check came
// first: the ended context also has an unknown channel and no reporter, and the unknown channel
// has no reporter.
TEST(NativeAdapterTest, InitializeChecksInOrder) {
  auto [ended, cancel] = base::withCancel(kCtx);
  cancel();
  auto noReport = ReportFunc();
  struct Case {
    std::string name;
    std::function<base::Status(Harness&)> call;
    std::string want;
  };
  const Case cases[] = {
      // An ended context wins over every other problem.
      {"ended context",
       [&](Harness& h) { return h.adapter->Initialize(ended, "nightly", noReport); },
       "context canceled"},
      {"invalid channel", [&](Harness& h) { return h.adapter->Initialize(kCtx, "Beta", noReport); },
       "invalid update channel \"Beta\""},
      {"no feed address",
       [&](Harness&) {
         // Each function in this table is empty, and calling one would throw
         // std::bad_function_call, so the refusal has to come before any call. The destructor
         // calls none either, because Initialize did not succeed.
         Adapter a(AdapterOptions{.functions = BridgeFunctions{}});
         return a.Initialize(kCtx, "beta", noReport);
       },
       "an update feed address is required"},
      {"no reporter", [&](Harness& h) { return h.adapter->Initialize(kCtx, "beta", noReport); },
       "an update status reporter is required"},
      {"setup fails",
       [&](Harness& h) {
         // The arguments are all valid here, so the call gets as far as setup, and its error comes
         // back with nothing added.
         h.setupErr = base::Error("the window's services were never handed over");
         return h.adapter->Initialize(kCtx, "beta", h.report());
       },
       "the window's services were never handed over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own harness, so the call log below holds the traces of that case alone.
    Harness h;
    base::Status st = c.call(h);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    std::vector<std::string> calls = h.bridge.callLog();
    // Only the failing setup leaves a trace, and no initialize follows it; the other refusals
    // touch neither setup nor the bridge.
    EXPECT_EQ(calls, c.name == "setup fails" ? std::vector<std::string>{"setup"}
                                             : std::vector<std::string>{});
  }
  Harness ok;
  ASSERT_TRUE(ok.adapter->Initialize(kCtx, "beta", ok.report()));
  // These arguments would pass on a fresh adapter, so only the initialized flag can refuse them.
  // The log below holds a single "setup", so the second call stopped before running it again.
  base::Status again = ok.adapter->Initialize(kCtx, "stable", ok.report());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the updater adapter is already initialized");
  EXPECT_EQ(
      ok.bridge.callLog(),
      (std::vector<std::string>{"setup", "initialize https://releases.example/appcast.xml 1"}));
}

TEST(NativeAdapterTest, OperationsBeforeInitializeAndOnAnEndedContext) {
  Harness h;
  auto [ended, cancel] = base::withCancel(kCtx);
  cancel();
  EXPECT_EQ(h.adapter->Check(kCtx, "manual").error().text(),
            "the updater adapter is not initialized");
  EXPECT_EQ(h.adapter->Check(kCtx, "hourly").error().text(),
            "the updater adapter is not initialized")
      << "the adapter's state comes before the mode";
  EXPECT_EQ(h.adapter->InstallAndRestart(kCtx).error().text(),
            "the updater adapter is not initialized");
  EXPECT_EQ(h.adapter->Dismiss(kCtx).error().text(), "the updater adapter is not initialized");
  EXPECT_EQ(h.adapter->SetChannel(kCtx, "stable").error().text(),
            "the updater adapter is not initialized");
  // The channel is tested before the adapter's state, the reverse of Check above, so the bad name
  // is what gets reported.
  EXPECT_EQ(h.adapter->SetChannel(kCtx, "night").error().text(),
            "invalid update channel \"night\"");
  ASSERT_TRUE(h.adapter->Initialize(kCtx, "stable", h.report()));
  size_t calls = h.bridge.callLog().size();
  // The list makes all four calls before the loop body runs. Their arguments are valid and the
  // adapter is initialized, so the context is the only reason to refuse.
  for (base::Status st : {h.adapter->Check(ended, "manual"), h.adapter->InstallAndRestart(ended),
                          h.adapter->SetChannel(ended, "beta"), h.adapter->Dismiss(ended)}) {
    ASSERT_FALSE(st);
    // Compares the error itself and not just its text: the context's error must come through as
    // the same one.
    EXPECT_TRUE(st.error().sameAs(base::ErrCanceled));
  }
  EXPECT_EQ(h.bridge.callLog().size(), calls) << "nothing reaches the bridge";
  // With the adapter now initialized, the same call as before gets past the state test and fails
  // on the mode.
  EXPECT_EQ(h.adapter->Check(kCtx, "hourly").error().text(),
            "invalid update check mode \"hourly\"");
}

TEST(NativeAdapterTest, RequestsReachTheBridge) {
  Harness h;
  ASSERT_TRUE(h.adapter->Initialize(kCtx, "stable", h.report()));
  ASSERT_TRUE(h.adapter->Check(kCtx, "manual"));
  ASSERT_TRUE(h.adapter->Check(kCtx, "scheduled"));
  ASSERT_TRUE(h.adapter->SetChannel(kCtx, "beta"));
  ASSERT_TRUE(h.adapter->SetChannel(kCtx, "stable"));
  ASSERT_TRUE(h.adapter->InstallAndRestart(kCtx));
  ASSERT_TRUE(h.adapter->Dismiss(kCtx));
  // Comparing the whole log also shows that no extra call was made. Polling does not disturb it,
  // because status reads are counted and not logged. A manual check passes 1 and a scheduled one
  // 0; beta passes 1 and stable 0.
  EXPECT_EQ(
      h.bridge.callLog(),
      (std::vector<std::string>{"setup", "initialize https://releases.example/appcast.xml 0",
                                "check 1", "check 0", "beta 1", "beta 0", "install", "dismiss"}));
  // Destroying the adapter joins the poller before it stops the updater, so "stop" is in the log
  // once reset returns.
  h.adapter.reset();
  EXPECT_EQ(h.bridge.callLog().back(), "stop") << "the adapter's end stops the updater";
}

TEST(NativeAdapterTest, BridgeFailuresBecomeErrorsAndTheirStringsAreFreedOnce) {
  Harness h;
  h.bridge.script([](FakeBridge& b) {
    // The three answers cover a failure with a text, a failure without one, and a success that
    // still hands over a string to be freed.
    b.answers["check 1"] = {0, "The updater cannot check for updates right now"};
    b.answers["install"] = {0, std::nullopt};
    b.answers["beta 1"] = {1, "ignored on success"};
  });
  ASSERT_TRUE(h.adapter->Initialize(kCtx, "stable", h.report()));
  EXPECT_EQ(h.adapter->Check(kCtx, "manual").error().text(),
            "The updater cannot check for updates right now");
  EXPECT_EQ(h.adapter->InstallAndRestart(kCtx).error().text(),
            "the update operation failed in the updater");
  EXPECT_TRUE(h.adapter->SetChannel(kCtx, "beta"));
  h.adapter.reset();  // polling ends: every status read has been freed too
  std::lock_guard lock(h.bridge.mu);
  // The lock is taken after the adapter is gone, so both counters are final. A string leaked or
  // freed twice would make them differ.
  EXPECT_EQ(h.bridge.freed, h.bridge.allocated);
  // Keeps the comparison above from passing with 0 on both sides: "check 1" and "beta 1" each
  // handed out a string, while "install" had none.
  EXPECT_GE(h.bridge.allocated, 2);

  // A failed initialization passes the bridge's text on and leaves the adapter uninitialized.
  Harness f;
  f.bridge.script([](FakeBridge& b) {
    // The key holds the feed address and the beta flag, so it matches only an Initialize on the
    // beta channel with the harness's feed.
    b.answers["initialize https://releases.example/appcast.xml 1"] = {0, "feed unreachable"};
  });
  EXPECT_EQ(f.adapter->Initialize(kCtx, "beta", f.report()).error().text(), "feed unreachable");
  EXPECT_EQ(f.adapter->Check(kCtx, "manual").error().text(),
            "the updater adapter is not initialized");
  // Without answers the same call gets the default success, so the retry runs on the very adapter
  // that failed before.
  f.bridge.script([](FakeBridge& b) { b.answers.clear(); });
  EXPECT_TRUE(f.adapter->Initialize(kCtx, "beta", f.report())) << "a later one may succeed";
}

TEST(NativeAdapterTest, ReadNativeStatusAndItsEvent) {
  // No adapter and no poller here: the reads run on the test's own thread, so the script is
  // changed without taking the lock.
  FakeBridge b;
  BridgeFunctions fns = b.functions();
  // The revision is the largest unsigned 64-bit number, which a signed or floating-point path
  // would not keep exactly. The "extra" key checks that unknown keys are skipped.
  b.documents = {R"({"revision":18446744073709551615,"state":"downloading","version":"",)"
                 R"("build":"","releaseNotesURL":"","receivedBytes":500,"totalBytes":1000,)"
                 R"("error":"","extra":[1,2]})"};
  auto s = readNativeStatus(fns);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Revision, UINT64_MAX);
  AdapterEvent e = eventOf(*s);
  EXPECT_EQ(e.State, "downloading");
  EXPECT_FALSE(e.Offered) << "no release: the service keeps the one it has";
  EXPECT_EQ(e.DownloadedBytes, 500);
  EXPECT_EQ(e.TotalBytes, 1000);
  EXPECT_FALSE(e.Err);

  b.documents = {R"({"revision":4,"state":"failed","build":"140","error":"disk full"})"};
  e = eventOf(*readNativeStatus(fns));
  ASSERT_TRUE(e.Offered);
  // The build alone makes a release; the missing version and notes address stay empty.
  EXPECT_EQ(*e.Offered, (Release{"", "140", ""}));
  ASSERT_TRUE(e.Err);
  EXPECT_EQ(e.Err->text(), "disk full");

  // Keys are matched without regard to case, as everywhere else; missing ones read as empty.
  b.documents = {R"({"Revision":7,"STATE":"idle"})"};
  auto folded = readNativeStatus(fns);
  ASSERT_TRUE(folded) << folded.error().text();
  EXPECT_EQ(folded->Revision, 7u);
  EXPECT_EQ(folded->State, "idle");
  EXPECT_EQ(folded->TotalBytes, 0);

  // Each entry pairs a document with the start of the error it must give; a null document stands
  // for the bridge returning no string. The last one has a good revision but a byte count written
  // as a string, so the failure comes from the field table.
  const std::pair<std::optional<std::string>, std::string> bad[] = {
      {std::nullopt, "the updater returned an empty status"},
      {"not json", "decode updater status: "},
      {R"({"revision":-1})",
       "decode updater status: json: cannot unmarshal number -1 into field nativeStatus.revision "
       "of type uint64"},
      {R"({"revision":1.5})", "decode updater status: json: cannot unmarshal number 1.5"},
      {R"({"revision":1,"receivedBytes":"5"})", "decode updater status: "},
  };
  for (const auto& [doc, want] : bad) {
    b.documents = {doc};
    auto r = readNativeStatus(fns);
    ASSERT_FALSE(r) << doc.value_or("null");
    // rfind with position 0 can match only at the start, so this tests a prefix, and the rest of
    // the parser's wording may vary.
    EXPECT_EQ(r.error().text().rfind(want, 0), 0u) << r.error().text();
  }
  // The bridge is the platform's code, read on the poller's thread: what it throws is a failed
  // read like any other.
  BridgeFunctions throwing = fns;
  // Replaces only the status function in a copy of the table; fns itself still reads from the
  // script below.
  throwing.statusJSON = []() -> char* { throw std::runtime_error("bridge gone"); };
  auto thrown = readNativeStatus(throwing);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "read updater status: bridge gone");

  b.documents = {std::nullopt};
  // The same null document gave "the updater returned an empty status" above; only this flag turns
  // it into the sentinel.
  b.loopEnded = true;
  EXPECT_TRUE(readNativeStatus(fns).error().sameAs(ErrMainLoopEnded));
  // Covers the reads that failed to decode too, so the document is freed on those paths as well.
  // The null and throwing reads allocated nothing.
  EXPECT_EQ(b.freed, b.allocated);
}

TEST(NativeAdapterTest, OnlyNewRevisionsAreReported) {
  Harness h;
  h.bridge.script([](FakeBridge& b) {
    // Read 1 has revision 0 and is skipped, read 2 reports revision 3, read 3 repeats it, and read
    // 4 reports revision 4 although nothing else changed. That makes two events.
    b.documents = {R"({"revision":0,"state":"idle"})",
                   R"({"revision":3,"state":"available","version":"1.4.0"})",
                   R"({"revision":3,"state":"available","version":"1.4.0"})",
                   R"({"revision":4,"state":"available","version":"1.4.0"})",
                   R"({"revision":4,"state":"available","version":"1.4.0"})"};
  });
  ASSERT_TRUE(h.adapter->Initialize(kCtx, "stable", h.report()));
  // Eight reads go past the five documents, so the last one has been repeated several times
  // without a further event.
  ASSERT_TRUE(h.bridge.waitForReads(8));
  EXPECT_EQ(h.states(), (std::vector<std::string>{"available", "available"}));
}

// A failed read is reported once, and polling goes on: the next revision is reported as usual.
TEST(NativeAdapterTest, AFailedReadIsReportedOnceAndPollingGoesOn) {
  Harness h;
  h.bridge.script([](FakeBridge& b) {
    // Read 1 reports revision 2 and read 2 the first failure; reads 3 and 4 fail silently. Read 5
    // is good but not new, so it reports nothing and only rearms the failure report. Read 6 fails
    // and is reported, and read 7 brings revision 5: four events in all.
    b.documents = {R"({"revision":2,"state":"available","version":"1.4.0"})",
                   "{broken",
                   "{broken",
                   std::nullopt,
                   R"({"revision":2,"state":"available","version":"1.4.0"})",
                   "{broken",
                   R"({"revision":5,"state":"downloading","version":"1.4.0","receivedBytes":1})"};
  });
  ASSERT_TRUE(h.adapter->Initialize(kCtx, "stable", h.report()));
  ASSERT_TRUE(h.bridge.waitForReads(10));
  std::vector<AdapterEvent> seen = h.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].State, "available");
  EXPECT_EQ(seen[1].State, "failed");
  ASSERT_TRUE(seen[1].Err);
  EXPECT_EQ(seen[1].Err->text().rfind("decode updater status: ", 0), 0u) << seen[1].Err->text();
  // A failure event is built from the error alone and does not carry over the release from the
  // event before it.
  EXPECT_FALSE(seen[1].Offered);
  EXPECT_EQ(seen[1].DownloadedBytes, 0);
  EXPECT_EQ(seen[2].State, "failed") << "again after a good read";
  EXPECT_EQ(seen[3].State, "downloading");
  EXPECT_EQ(seen[3].DownloadedBytes, 1);
}

TEST(NativeAdapterTest, PollingEndsSilentlyWhenTheMainLoopHasEnded) {
  Harness h;
  h.bridge.script([](FakeBridge& b) {
    b.documents = {R"({"revision":1,"state":"idle"})", std::nullopt};
    // Set from the start, yet the first document is still read and reported: the flag matters only
    // once a read returns null.
    b.loopEnded = true;
  });
  ASSERT_TRUE(h.adapter->Initialize(kCtx, "stable", h.report()));
  ASSERT_TRUE(h.bridge.waitForReads(2));
  // About ten poll intervals, time enough for a poller that had not ended to read again.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(h.bridge.mu);
  EXPECT_EQ(h.bridge.reads, 2) << "no read after the refusal";
  // A "failed" entry here would mean that closing the application was reported as an update
  // failure.
  EXPECT_EQ(h.states(), std::vector<std::string>{"idle"});
}

TEST(NativeAdapterTest, PollingEndsWithItsContext) {
  Harness h;
  // Atomic because the test's thread sets it while the poller reads it.
  std::atomic<bool> cancelOnRead{false};
  auto [ctx, cancel] = base::withCancel(kCtx);
  // The read that sees the context end fails, and its failure is not reported.
  BridgeFunctions fns = h.bridge.functions();
  auto inner = fns.statusJSON;
  // Replaces the harness's adapter before it was initialized, so nothing had to be stopped. This
  // one has no setup function, and Initialize skips that step.
  h.adapter =
      std::make_unique<Adapter>(AdapterOptions{.feedURL = "https://releases.example/appcast.xml",
                                               .functions =
                                                   [&] {
                                                     BridgeFunctions f = fns;
                                                     f.statusJSON = [&, inner]() -> char* {
                                                       // Ends the context in the middle of a read and makes
                                                       // that read fail. The poller tests the context again
                                                       // after the read, so it returns before it looks at
                                                       // the failure.
                                                       if (cancelOnRead) {
                                                         cancel();
                                                         return nullptr;
                                                       }
                                                       return inner();
                                                     };
                                                     return f;
                                                   }(),
                                               .pollInterval = 5ms});
  h.bridge.script([](FakeBridge& b) { b.documents = {R"({"revision":1,"state":"idle"})"}; });
  ASSERT_TRUE(h.adapter->Initialize(ctx, "stable", h.report()));
  // The second read begins only after the first one's event was reported, so "idle" is in the list
  // before the context ends.
  ASSERT_TRUE(h.bridge.waitForReads(2));
  cancelOnRead = true;
  // The next read sees the context end.
  for (int i = 0; i < 30000 && !ctx.err(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ctx.err());
  int reads;
  {
    std::lock_guard lock(h.bridge.mu);
    reads = h.bridge.reads;
  }
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(h.bridge.mu);
  EXPECT_EQ(h.bridge.reads, reads) << "polling has ended";
  // The main loop flag is not set here, so the null document would have shown up as "failed" had
  // the poller not seen the context's end first.
  EXPECT_EQ(h.states(), std::vector<std::string>{"idle"});
}

}  // namespace
}  // namespace tamberlow::update::native
