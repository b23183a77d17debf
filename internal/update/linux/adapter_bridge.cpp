/*
 * Joins the update service to the updater's C-style functions: requests go down as calls with an
 * error out-parameter, and progress comes back by polling a JSON status document. Initialize has
 * to succeed before other requests reach the bridge, and it starts the thread that runs poll. On
 * that thread each document passes through readNativeStatus and decodeStatus, and a new revision
 * goes on through eventOf and emit to the report function. pollMu_ serves the poller's wait alone
 * and is separate from mu_.
 */
#include "internal/update/linux/adapter_bridge.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/thread_edge.h"
#include "internal/update/linux/bridge.h"

namespace tamberlow::update::native {

namespace {

// Every field but the revision, which is an unsigned 64-bit number and read on its own.
using base::json::field;
const auto kNativeStatusFields = std::make_tuple(
    field("state", &NativeStatus::State), field("version", &NativeStatus::Version),
    field("build", &NativeStatus::Build), field("releaseNotesURL", &NativeStatus::ReleaseNotesURL),
    field("receivedBytes", &NativeStatus::ReceivedBytes),
    field("totalBytes", &NativeStatus::TotalBytes), field("error", &NativeStatus::Error));

// The revision's value: the key as it stands, else one that equals it without regard to case,
// as the other fields are found.
const base::json::Value* revisionOf(const base::json::Value& doc) {
  // With both "Revision":7 and "revision":8 in the document, the exact key wins and gives 8. The
  // pointer refers into doc and must not outlive it.
  if (auto it = doc.find("revision"); it != doc.end()) return &*it;
  for (const auto& [key, value] : doc.items()) {
    if (base::json::equalFoldKey(key, "revision")) return &value;
  }
  return nullptr;
}

base::Expected<NativeStatus> decodeStatus(std::string_view text) {
  TAMBERLOW_TRY_ASSIGN(base::json::Value doc, base::json::parse(text));
  NativeStatus s;
  base::json::DecodeState st;
  TAMBERLOW_TRY(base::json::decodeObject(doc, s, st, kNativeStatusFields, "nativeStatus"));
  // A missing or null revision, or a document that is not an object yet passed decodeObject,
  // leaves Revision at 0, which poll does not report.
  const base::json::Value* revision = doc.is_object() ? revisionOf(doc) : nullptr;
  if (revision == nullptr || revision->is_null()) return s;
  // A negative, fractional or non-numeric revision is refused here, not converted: -1 would
  // otherwise wrap to a huge number.
  if (!revision->is_number_unsigned()) {
    // This field bypasses the table, so the names for the error text are filled in by hand, giving
    // "nativeStatus.revision".
    st.typeName = "nativeStatus";
    st.key = "revision";
    return base::fail(base::json::typeError(*revision, "uint64", st));
  }
  s.Revision = revision->get<uint64_t>();
  return s;
}

base::Status contextError(const base::Context& ctx) {
  if (std::optional<base::Error> err = ctx.err()) return base::fail(*err);
  return {};
}

}  // namespace

BridgeFunctions nativeBridgeFunctions() {
  return BridgeFunctions{
      .initialize = tw_updater_initialize,
      .check = tw_updater_check,
      .setAllowsBeta = tw_updater_set_allows_beta,
      .installAndRestart = tw_updater_install_and_restart,
      .dismiss = tw_updater_dismiss,
      .statusJSON = tw_updater_status_json,
      .freeString = tw_updater_free_string,
      .mainLoopEnded = bridgeMainLoopEnded,
      .stopUpdater = stopBridgeUpdater,
  };
}

namespace {

base::Expected<NativeStatus> readStatusDocument(const BridgeFunctions& functions) {
  char* doc = functions.statusJSON();
  if (doc == nullptr) {
    // Asked only after a null document, so a document that did arrive is still decoded while the
    // application closes. The function itself may be left unset.
    if (functions.mainLoopEnded && functions.mainLoopEnded()) return base::fail(ErrMainLoopEnded);
    return base::fail("the updater returned an empty status");
  }
  // The text is copied before the bridge's string is freed, and decoding works on the copy, so a
  // decode failure has nothing left to release.
  std::string text(doc);
  functions.freeString(doc);
  base::Expected<NativeStatus> status = decodeStatus(text);
  if (!status) return base::fail(base::wrap("decode updater status", status.error()));
  return status;
}

}  // namespace

base::Expected<NativeStatus> readNativeStatus(const BridgeFunctions& functions) {
  // The bridge is the platform's code, called on the poller's thread: what it throws is a
  // failed read.
  base::Expected<NativeStatus> status = base::fail(ErrMainLoopEnded);
  // An exception leaving the thread's function would end the process. The label leads the error
  // text: a thrown "bridge gone" reads "read updater status: bridge gone".
  if (std::optional<base::Error> thrown = base::catchAtEdge(
          "read updater status", [&] { status = readStatusDocument(functions); })) {
    return base::fail(*thrown);
  }
  return status;
}

AdapterEvent eventOf(const NativeStatus& status) {
  AdapterEvent e;
  e.State = status.State;
  // One field is enough: a status with only build "140" offers a release with empty version and
  // notes. With none set, Offered stays empty, which is different from a release with empty
  // fields.
  if (!status.Version.empty() || !status.Build.empty() || !status.ReleaseNotesURL.empty()) {
    e.Offered = Release{status.Version, status.Build, status.ReleaseNotesURL};
  }
  e.DownloadedBytes = status.ReceivedBytes;
  e.TotalBytes = status.TotalBytes;
  if (!status.Error.empty()) e.Err = base::Error(status.Error);
  return e;
}

Adapter::Adapter(AdapterOptions options) : opts_(std::move(options)) {}

Adapter::~Adapter() {
  std::jthread poller;
  bool initialized;
  {
    std::lock_guard lock(mu_);
    // The thread is moved out under the lock but joined after it is released: the poller takes mu_
    // in emit, so joining while holding it could deadlock. The destructor must not run on the
    // poller's own thread, which cannot join itself.
    poller = std::move(poller_);
    initialized = initialized_;
  }
  if (poller.joinable()) {
    // The stop request also wakes the poller's wait, so the join does not sit out the interval.
    poller.request_stop();
    poller.join();
  }
  // Comes after the join, so no status read of this adapter overlaps or follows the stop.
  if (initialized && opts_.functions.stopUpdater) opts_.functions.stopUpdater();
}

base::Status Adapter::Initialize(const base::Context& ctx, const Channel& channel,
                                 ReportFunc report) {
  TAMBERLOW_TRY(contextError(ctx));
  if (!validChannel(channel)) {
    return base::fail(fmt::format("invalid update channel {}", base::quote(channel)));
  }
  if (opts_.feedURL.empty()) return base::fail("an update feed address is required");
  if (!report) return base::fail("an update status reporter is required");
  {
    std::lock_guard lock(mu_);
    if (initialized_) return base::fail("the updater adapter is already initialized");
  }
  // A setup failure returns before the bridge is called and leaves initialized_ false, so
  // Initialize can be called again.
  if (opts_.setup) TAMBERLOW_TRY(opts_.setup());
  const int beta = channel == ChannelBeta ? 1 : 0;
  TAMBERLOW_TRY(nativeCall(
      [&](char** err) { return opts_.functions.initialize(opts_.feedURL.c_str(), beta, err); }));
  std::lock_guard lock(mu_);
  initialized_ = true;
  report_ = std::move(report);
  // ctx is captured by value because the caller's reference may be gone while the thread runs.
  // report_ is already set, and the thread's first emit waits for mu_.
  poller_ = std::jthread([this, ctx](std::stop_token stop) { poll(ctx, std::move(stop)); });
  return {};
}

base::Status Adapter::requireInitialized() const {
  std::lock_guard lock(mu_);
  if (!initialized_) return base::fail("the updater adapter is not initialized");
  return {};
}

base::Status Adapter::SetChannel(const base::Context& ctx, const Channel& channel) {
  TAMBERLOW_TRY(contextError(ctx));
  if (!validChannel(channel)) {
    return base::fail(fmt::format("invalid update channel {}", base::quote(channel)));
  }
  TAMBERLOW_TRY(requireInitialized());
  const int beta = channel == ChannelBeta ? 1 : 0;
  return nativeCall([&](char** err) { return opts_.functions.setAllowsBeta(beta, err); });
}

base::Status Adapter::Check(const base::Context& ctx, const CheckMode& mode) {
  TAMBERLOW_TRY(contextError(ctx));
  TAMBERLOW_TRY(requireInitialized());
  // Tested after the adapter's state, so a bad mode before Initialize reports "not initialized";
  // SetChannel tests its argument first.
  if (!validCheckMode(mode)) {
    return base::fail(fmt::format("invalid update check mode {}", base::quote(mode)));
  }
  // A manual check is one the user asked for; a scheduled one runs in the background.
  const int manual = mode == CheckManual ? 1 : 0;
  return nativeCall([&](char** err) { return opts_.functions.check(manual, err); });
}

base::Status Adapter::InstallAndRestart(const base::Context& ctx) {
  TAMBERLOW_TRY(contextError(ctx));
  TAMBERLOW_TRY(requireInitialized());
  return nativeCall([&](char** err) { return opts_.functions.installAndRestart(err); });
}

base::Status Adapter::Dismiss(const base::Context& ctx) {
  TAMBERLOW_TRY(contextError(ctx));
  TAMBERLOW_TRY(requireInitialized());
  return nativeCall([&](char** err) { return opts_.functions.dismiss(err); });
}

// A nonzero result means success. The error string is freed either way: result 1 with a text still
// succeeds, 0 with a text fails with it, and 0 without one gets the general message.
base::Status Adapter::nativeCall(const std::function<int(char**)>& fn) const {
  char* err = nullptr;
  const int result = fn(&err);
  std::optional<std::string> text;
  if (err != nullptr) {
    text = std::string(err);
    opts_.functions.freeString(err);
  }
  if (result != 0) return {};
  if (text) return base::fail(std::move(*text));
  return base::fail("the update operation failed in the updater");
}

void Adapter::emit(const AdapterEvent& event) {
  ReportFunc report;
  {
    std::lock_guard lock(mu_);
    // The function is copied and called without the lock, so a report may call back into methods
    // that take mu_, such as Check.
    report = report_;
  }
  if (report) report(event);
}

void Adapter::poll(const base::Context& ctx, std::stop_token stop) {
  // The context's end wakes the wait; taking the lock first means the wake cannot fall between
  // the test and the sleep.
  std::stop_callback onEnd(ctx.stopToken(), [this] {
    std::lock_guard lock(pollMu_);
    pollCv_.notify_all();
  });
  uint64_t lastRevision = 0;
  // A failed read is reported once; the next one is reported only after a read has succeeded.
  bool failureReported = false;
  base::SteadyTime next = base::SteadyClock::now() + opts_.pollInterval;
  for (;;) {
    {
      std::unique_lock lock(pollMu_);
      // Ends at the deadline, on a stop request or when the context ends; the test below tells
      // them apart. The first read comes one interval after the start.
      pollCv_.wait_until(lock, stop, next, [&] { return ctx.done(); });
    }
    if (stop.stop_requested() || ctx.done()) return;
    base::SteadyTime now = base::SteadyClock::now();
    next += opts_.pollInterval;
    // Missed ticks are dropped, not run in a burst. With a 100 ms interval, a wake at 450 for the
    // tick due at 200 gives 300, already past, so the next is 550.
    if (next <= now) next = now + opts_.pollInterval;

    base::Expected<NativeStatus> status = readNativeStatus(opts_.functions);
    // The stop or the context's end may have come during the read; its result is then dropped,
    // even a failure.
    if (stop.stop_requested() || ctx.done()) return;
    if (!status) {
      // The application is closing: nothing more will be read.
      if (base::is(status.error(), ErrMainLoopEnded)) return;
      if (!failureReported) {
        failureReported = true;
        AdapterEvent failed;
        failed.State = std::string(StateFailed);
        failed.Err = status.error();
        emit(failed);
      }
      continue;
    }
    // Any good read resets this, even one whose revision is not new.
    failureReported = false;
    // Revision 0 is the bridge's answer before anything happened.
    if (status->Revision == 0 || status->Revision == lastRevision) continue;
    // Compared only for difference, so a lower revision also counts as new.
    lastRevision = status->Revision;
    emit(eventOf(*status));
  }
}

}  // namespace tamberlow::update::native
