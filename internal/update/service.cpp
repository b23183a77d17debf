/*
 * Turns requests from the application and reports from the platform adapter into changes of one
 * guarded status, and hands numbered copies of it to the sink. Start has to succeed before the
 * other requests are accepted; it reads the channel, initialises the adapter and launches the
 * loop, which runs a scheduled check on a trigger or a tick. Check only begins a check: the
 * outcome arrives through report, which either publishes the new status or ends the check through
 * finishFailure. The active check, a channel change under way and the current state together
 * decide which requests are refused as busy.
 */
#include "internal/update/service.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/text.h"
#include "internal/base/thread_edge.h"

namespace tamberlow::update {

namespace {

constexpr std::chrono::nanoseconds kDefaultCheckInterval = std::chrono::hours(4);

// Runs before the options become const, so the rest of the service can rely on a valid default
// channel and a clock. Only an interval of exactly zero counts as unset: -1ns passes through
// unchanged and later turns the periodic check off in run.
Options withDefaults(Options o) {
  if (!validChannel(o.DefaultChannel)) o.DefaultChannel = std::string(ChannelStable);
  if (o.CheckInterval == std::chrono::nanoseconds::zero()) o.CheckInterval = kDefaultCheckInterval;
  if (!o.Clock) o.Clock = base::systemClock();
  return o;
}

// The sentinel's text opens the message and the sentinel is kept as the cause, as in "invalid
// platform update event: ready event requires release metadata".
base::Error invalidEvent(const std::string& detail) {
  return base::Error::withCause(ErrInvalidPlatformEvent.text() + ": " + detail,
                                ErrInvalidPlatformEvent);
}

// A "failed" event may carry no error. That counts as an invalid event itself, so there is still a
// text to show. With the error "disk full" the result reads "update adapter: disk full".
base::Error adapterFailure(const std::optional<base::Error>& err) {
  if (!err) return invalidEvent("adapter reported failure without an error");
  return base::wrap("update adapter", *err);
}

// Consulted for reports during an active check. A download cannot go back to "idle" or
// "available", and from a state outside these three every report is refused. Repeating
// "downloading" is allowed, which lets progress such as 1/10 and then 2/10 through.
bool allowedTransition(std::string_view from, std::string_view to) {
  if (from == StateChecking) {
    return to == StateIdle || to == StateAvailable || to == StateDownloading || to == StateReady ||
           to == StateFailed;
  }
  if (from == StateAvailable) {
    return to == StateAvailable || to == StateDownloading || to == StateReady || to == StateIdle ||
           to == StateFailed;
  }
  if (from == StateDownloading) {
    return to == StateDownloading || to == StateReady || to == StateFailed;
  }
  return false;
}

}  // namespace

Service::Service(std::shared_ptr<Adapter> adapter, std::shared_ptr<ChannelStore> store,
                 StatusSink sink, Options options)
    : adapter_(std::move(adapter)),
      store_(std::move(store)),
      sink_(std::move(sink)),
      opts_(withDefaults(std::move(options))),
      gate_(std::make_shared<ReportGate>()) {
  status_.State = std::string(StateIdle);
  status_.Channel = opts_.DefaultChannel;
  // The gate points back at the service without owning it. The adapter's report function shares
  // ownership of the gate, so it may outlive the service and still find a valid gate, closed by
  // then.
  gate_->service = this;
}

Service::~Service() {
  {
    std::unique_lock lock(gate_->mu);
    gate_->service = nullptr;
    gate_->cv.wait(lock, [&] { return gate_->running == 0; });
  }
  // The thread is moved out under mu_ but joined after that lock is released, when this local goes
  // out of scope. Joining with mu_ held would deadlock, because a check on the loop takes mu_ too.
  // If no loop was launched the thread is empty and nothing is joined.
  std::jthread loop;
  {
    std::unique_lock lock(mu_);
    loop = std::move(loop_);
  }
  // The loop's own stop request ends its wait; a check it is making finishes first.
}

std::unique_ptr<Service> NewService(std::shared_ptr<Adapter> adapter,
                                    std::shared_ptr<ChannelStore> store, StatusSink sink,
                                    Options options) {
  return std::make_unique<Service>(std::move(adapter), std::move(store), std::move(sink),
                                   std::move(options));
}

update::Status Service::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

// The number and the copy are taken in the same hold of mu_ as the change, so a higher number
// means a later status. Numbers start at 1, above the initial delivered_ of 0, so the first
// publication passes the test in deliver.
Service::Publication Service::snapshotLocked() { return Publication{++seq_, status_}; }

void Service::deliver(const Publication& pub) {
  // Held across the sink so that two publications never reach it out of order; recursive so
  // that a sink may call the service, whose own publication is then delivered first.
  std::lock_guard lock(publishMu_);
  // With 5 delivered, a late 4 is dropped. The number is recorded before the sink runs, so a
  // nested publication 6 made while the sink handles 5 is accepted and leaves 6 as the latest.
  if (pub.seq <= delivered_) return;
  delivered_ = pub.seq;
  if (sink_) sink_(pub.status);
}

base::Status Service::Start(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    // Tested and claimed in one hold of the lock, before the store and the adapter are called, so
    // the second of two concurrent starts is refused. failStart takes the claim back, which lets a
    // failed start be tried again.
    if (started_) return base::fail(ErrServiceAlreadyStarted);
    started_ = true;
  }

  Channel channel = opts_.DefaultChannel;
  if (store_) {
    base::Expected<Channel> stored = store_->LoadChannel(ctx);
    if (!stored) {
      base::Error err = base::wrap("load update channel", stored.error());
      failStart(err);
      return base::fail(err);
    }
    // A stored channel that this version does not know is read as none: the default is used and
    // the setting is left for the next change to replace.
    if (validChannel(*stored)) channel = *stored;
  }
  {
    std::unique_lock lock(mu_);
    status_.Channel = channel;
  }

  // Each report is counted in under the gate's lock before the pointer is used, and the destructor
  // waits for that count to fall to zero. The lock is free while the report runs, so an adapter
  // may report from inside another report.
  ReportFunc report = [gate = gate_](const AdapterEvent& event) {
    Service* service;
    {
      std::lock_guard lock(gate->mu);
      service = gate->service;
      if (service == nullptr) return;
      ++gate->running;
    }
    service->report(event);
    std::lock_guard lock(gate->mu);
    if (--gate->running == 0) gate->cv.notify_all();
  };
  if (base::Status init = adapter_->Initialize(ctx, channel, std::move(report)); !init) {
    // The sentinel is found even beneath added text. started_ stays true on this path, so later
    // requests are refused as unsupported and not as unstarted, and the return comes before a loop
    // is launched.
    if (base::is(init.error(), ErrUpdatesUnsupported)) {
      Publication pub;
      {
        std::unique_lock lock(mu_);
        status_.State = std::string(StateUnsupported);
        pub = snapshotLocked();
      }
      deliver(pub);
      return {};
    }
    base::Error err = base::wrap("initialize updater", init.error());
    failStart(err);
    return base::fail(err);
  }

  Publication pub;
  {
    std::unique_lock lock(mu_);
    if (!opts_.StartFailure.empty()) {
      status_.State = std::string(StateFailed);
      status_.Error = opts_.StartFailure;
      status_.ErrorVisible = true;
    }
    pub = snapshotLocked();
    // Assigned with mu_ held, since loop_ is guarded by it. The snapshot above is numbered before
    // the thread exists, so anything the loop publishes gets a higher number. The context is
    // captured by value and lives as long as the thread's function.
    loop_ = std::jthread([this, ctx](std::stop_token stop) { run(ctx, std::move(stop)); });
  }
  deliver(pub);
  // A failure to show stays until the user checks again or the periodic check runs.
  if (opts_.CheckOnStart && opts_.StartFailure.empty()) requestCheck();
  return {};
}

void Service::failStart(const base::Error& err) {
  Publication pub;
  {
    std::unique_lock lock(mu_);
    started_ = false;
    status_.State = std::string(StateFailed);
    status_.Error = err.text();
    status_.ErrorVisible = true;
    pub = snapshotLocked();
  }
  deliver(pub);
}

// Leaves a note for the loop and returns without waiting for the adapter. The flag outlasts a loop
// that is not waiting yet or is busy, so the request is found at its next wait.
void Service::requestCheck() {
  std::lock_guard lock(triggerMu_);
  if (triggered_) return;  // one request is already waiting
  triggered_ = true;
  triggerCv_.notify_all();
}

void Service::run(const base::Context& ctx, std::stop_token stop) {
  // The context's end wakes the wait; taking the lock first means the wake cannot fall between
  // the waiter's test and its sleep.
  std::stop_callback onEnd(ctx.stopToken(), [this] {
    std::lock_guard lock(triggerMu_);
    triggerCv_.notify_all();
  });
  // A negative interval leaves the loop without ticks: the wait then has no deadline and nextTick
  // is not used.
  const bool ticking = opts_.CheckInterval > std::chrono::nanoseconds::zero();
  base::SteadyTime nextTick = base::SteadyClock::now() + opts_.CheckInterval;
  for (;;) {
    {
      std::unique_lock lock(triggerMu_);
      auto ready = [&] { return triggered_ || ctx.done(); };
      // Both waits return the value of ready, so after the stop test below a false result means
      // that the deadline has passed. If a request and a tick fall together the request is served
      // first, and the overdue tick follows on the next round.
      bool woken = ticking ? triggerCv_.wait_until(lock, stop, nextTick, ready)
                           : triggerCv_.wait(lock, stop, ready);
      if (stop.stop_requested() || ctx.done()) return;
      if (woken) {
        triggered_ = false;
      } else {
        // A tick. Ticks missed while a check ran are dropped, as a ticker drops them.
        base::SteadyTime now = base::SteadyClock::now();
        // Adding to the old deadline keeps the rhythm. With an interval of 30 ms, a tick due at 60
        // and seen at 65 gives 90; seen at 200, 90 is already past and the next one is due at 230.
        nextTick += opts_.CheckInterval;
        if (nextTick <= now) nextTick = now + opts_.CheckInterval;
      }
    }
    // The loop's edge: a check that throws all the same (the sink is the caller's code) ends
    // as a failed scheduled check, and the loop goes on.
    if (std::optional<base::Error> thrown = base::catchAtEdge(
            "scheduled check", [&] { (void)Check(ctx, std::string(CheckScheduled)); })) {
      (void)base::catchAtEdge("scheduled check",
                              [&] { finishFailure(std::string(CheckScheduled), *thrown); });
    }
  }
}

// Success means that the adapter accepted the check, not that it has finished. The adapter may
// report the outcome from inside its own call, because mu_ is not held there.
base::Status Service::Check(const base::Context& ctx, const CheckMode& mode) {
  if (!validCheckMode(mode)) return base::fail(ErrInvalidCheckMode);
  Publication pub;
  bool dismissFirst = false;
  {
    std::unique_lock lock(mu_);
    if (!started_) return base::fail(ErrServiceNotStarted);
    if (status_.State == StateUnsupported) return base::fail(ErrUpdatesUnsupported);
    // A check while an offer waits ends the offer and checks anew.
    dismissFirst = offerWaitingLocked();
    // "ready" and "installing" are tested by state because no check is active in them. A refusal
    // here comes before the first write, so it leaves the status as it was.
    if ((checkActive_ && !dismissFirst) || channelChangeActive_ ||
        status_.State == StateInstalling || status_.State == StateReady) {
      return base::fail(ErrUpdateBusy);
    }
    checkActive_ = true;
    // Without this reset, an install chosen for an earlier update would make the failure of a
    // later scheduled check visible.
    installRequested_ = false;
    status_.State = std::string(StateChecking);
    status_.Offered.reset();
    status_.DownloadedBytes = 0;
    status_.TotalBytes = 0;
    status_.CheckMode = mode;
    status_.Error.clear();
    status_.ErrorVisible = false;
    pub = snapshotLocked();
  }
  deliver(pub);
  // The adapter is the platform's code: what it throws fails the check as an error would.
  auto callAdapter = [](auto&& call) {
    base::Status st;
    if (std::optional<base::Error> thrown =
            base::catchAtEdge("update adapter", [&] { st = call(); })) {
      st = base::fail(*thrown);
    }
    return st;
  };
  if (dismissFirst) {
    if (base::Status dismissed = callAdapter([&] { return adapter_->Dismiss(ctx); }); !dismissed) {
      base::Error err = base::wrap("check for updates", dismissed.error());
      finishFailure(mode, err);
      return base::fail(err);
    }
  }
  if (base::Status checked = callAdapter([&] { return adapter_->Check(ctx, mode); }); !checked) {
    base::Error err = base::wrap("check for updates", checked.error());
    finishFailure(mode, err);
    return base::fail(err);
  }
  return {};
}

// Ends the check for the failures that Check, report and the loop's edge notice. The caller must
// not hold mu_, which is taken here. The time of the last check and its mode stay as they were in
// both branches.
void Service::finishFailure(const CheckMode& mode, const base::Error& err) {
  Publication pub;
  {
    std::unique_lock lock(mu_);
    checkActive_ = false;
    // A failure of a scheduled check is silent, unless the user has chosen to install since:
    // then it is shown, or the UI would say that everything is up to date.
    if (mode == CheckScheduled && !installRequested_) {
      status_.State = std::string(StateIdle);
      status_.Offered.reset();
      status_.DownloadedBytes = 0;
      status_.TotalBytes = 0;
      status_.Error.clear();
      status_.ErrorVisible = false;
    } else {
      status_.State = std::string(StateFailed);
      status_.Error = err.text();
      status_.ErrorVisible = true;
    }
    pub = snapshotLocked();
  }
  deliver(pub);
}

void Service::report(const AdapterEvent& event) {
  Publication pub;
  std::optional<base::Error> failure;
  CheckMode mode;
  {
    std::unique_lock lock(mu_);
    if (!started_ || status_.State == StateUnsupported) return;
    // This branch has to come first: reports during an install arrive with no check active and
    // would otherwise be refused as invalid. A repeated "idle" or "ready" is dropped next, and the
    // rest goes to applyEventLocked.
    if (!checkActive_ && status_.State == StateInstalling) {
      if (!answerInstallLocked(event)) return;
      pub = snapshotLocked();
    } else if (!checkActive_ && event.State == status_.State &&
               (event.State == StateIdle || event.State == StateReady)) {
      return;
    } else if (base::Status applied = applyEventLocked(event); !applied) {
      // The error and the mode are carried out of the block because finishFailure locks mu_
      // itself.
      failure = applied.error();
      mode = status_.CheckMode;
    } else {
      pub = snapshotLocked();
    }
  }
  if (failure) {
    finishFailure(mode, *failure);
    return;
  }
  deliver(pub);
}

bool Service::answerInstallLocked(const AdapterEvent& event) {
  // Without these two answers a failed install, or one that needs choosing again once the update
  // is unpacked, would stay "installing" and refuse every request until a restart.
  if (event.State == StateFailed) {
    status_.State = std::string(StateFailed);
    status_.Error = adapterFailure(event.Err).text();
    status_.ErrorVisible = true;
    return true;
  }
  if (event.State == StateReady) {
    // A second "ready" may come without a release; the one already offered then stays.
    if (event.Offered) status_.Offered = event.Offered;
    status_.State = std::string(StateReady);
    status_.DownloadedBytes = event.DownloadedBytes;
    status_.TotalBytes = event.TotalBytes;
    status_.Error.clear();
    status_.ErrorVisible = false;
    return true;
  }
  return false;
}

// An event refused by one of the tests leaves the status untouched. A "failed" event is different:
// its state is already written when its error is returned. In both cases report passes the error
// to finishFailure, which ends the check.
base::Status Service::applyEventLocked(const AdapterEvent& event) {
  if (!checkActive_) {
    return base::fail(
        invalidEvent(fmt::format("received {} without an active check", base::quote(event.State))));
  }
  if (!allowedTransition(status_.State, event.State)) {
    return base::fail(invalidEvent(fmt::format(
        "cannot transition from {} to {}", base::quote(status_.State), base::quote(event.State))));
  }
  // A total of 0 stands for an unknown size, so 10/0 is accepted while 10/5 and -1/0 are refused.
  if (event.DownloadedBytes < 0 || event.TotalBytes < 0 ||
      (event.TotalBytes > 0 && event.TotalBytes < event.DownloadedBytes)) {
    return base::fail(invalidEvent(
        fmt::format("invalid download progress {}/{}", event.DownloadedBytes, event.TotalBytes)));
  }
  if (event.Offered) status_.Offered = event.Offered;
  // The release may come from an earlier event of the same check: "available" with one, followed
  // by "ready" without one, is accepted. "idle" and "failed" need none.
  if (!status_.Offered) {
    if (event.State == StateAvailable) {
      return base::fail(invalidEvent("available event requires release metadata"));
    }
    if (event.State == StateDownloading || event.State == StateReady) {
      return base::fail(invalidEvent(event.State + " event requires release metadata"));
    }
  }
  status_.State = event.State;
  status_.Error.clear();
  status_.ErrorVisible = false;
  if (event.State == StateDownloading || event.State == StateReady) {
    status_.DownloadedBytes = event.DownloadedBytes;
    status_.TotalBytes = event.TotalBytes;
  }
  if (event.State == StateIdle) {
    checkActive_ = false;
    status_.Offered.reset();
    status_.DownloadedBytes = 0;
    status_.TotalBytes = 0;
    status_.LastCheckedAt = opts_.Clock->now();
  } else if (event.State == StateReady) {
    checkActive_ = false;
    status_.LastCheckedAt = opts_.Clock->now();
  } else if (event.State == StateAvailable) {
    // The platform updater waits for the user's choice: the check stays active, so checks and
    // channel changes stay busy until the install is chosen or the offer ends.
    status_.LastCheckedAt = opts_.Clock->now();
  } else if (event.State == StateFailed) {
    return base::fail(adapterFailure(event.Err));
  }
  return {};
}

base::Status Service::InstallAndRestart(const base::Context& ctx) {
  Publication pub;
  {
    std::unique_lock lock(mu_);
    if (!started_) return base::fail(ErrServiceNotStarted);
    if (status_.State == StateUnsupported) return base::fail(ErrUpdatesUnsupported);
    if (status_.State != StateAvailable && status_.State != StateReady) {
      return base::fail(ErrNoUpdateAvailable);
    }
    // From "available" the check stays active, so the reports of the download still pass through
    // the transition table. From "ready" no check is active, and answers go to
    // answerInstallLocked.
    status_.State =
        std::string(status_.State == StateAvailable ? StateDownloading : StateInstalling);
    status_.Error.clear();
    status_.ErrorVisible = false;
    installRequested_ = true;
    pub = snapshotLocked();
  }
  deliver(pub);
  // Called after the new state is published, because the adapter may report from inside the call:
  // "ready" is then accepted as the step after "downloading".
  if (base::Status installed = adapter_->InstallAndRestart(ctx); !installed) {
    base::Error err = base::wrap("install update", installed.error());
    {
      std::unique_lock lock(mu_);
      // An offer keeps its check active; left set, the flag would make later checks and channel
      // changes busy for good.
      checkActive_ = false;
      status_.State = std::string(StateFailed);
      status_.Error = err.text();
      status_.ErrorVisible = true;
      pub = snapshotLocked();
    }
    deliver(pub);
    return base::fail(err);
  }
  return {};
}

base::Status Service::SetChannel(const base::Context& ctx, const Channel& channel) {
  TAMBERLOW_TRY(validateChannel(channel));
  bool started, unsupported, busy, offerWaiting;
  Channel previous;
  {
    std::unique_lock lock(mu_);
    started = started_;
    unsupported = status_.State == StateUnsupported;
    // A change while an offer waits ends the offer; the check on the new channel follows.
    offerWaiting = offerWaitingLocked();
    busy = (checkActive_ && !offerWaiting) || channelChangeActive_ ||
           status_.State == StateInstalling || status_.State == StateReady;
    previous = status_.Channel;
    // Claimed in the same hold as the tests, so a check or a second change that comes in meanwhile
    // is refused until this one ends.
    if (started && !unsupported && !busy && channel != previous) channelChangeActive_ = true;
  }
  if (!started) return base::fail(ErrServiceNotStarted);
  if (unsupported) return base::fail(ErrUpdatesUnsupported);
  // Tested before busy, so asking for the current channel succeeds even during a download.
  if (channel == previous) return {};
  if (busy) return base::fail(ErrUpdateBusy);

  auto endChange = [this] {
    std::unique_lock lock(mu_);
    channelChangeActive_ = false;
  };
  if (offerWaiting) {
    if (base::Status dismissed = adapter_->Dismiss(ctx); !dismissed) {
      endChange();
      return base::fail(base::wrap("set update channel", dismissed.error()));
    }
    Publication ended;
    {
      std::unique_lock lock(mu_);
      // The adapter may already have reported the end of the offer from inside Dismiss, so the
      // state is looked at again.
      if (offerWaitingLocked()) endOfferLocked();
      ended = snapshotLocked();
    }
    deliver(ended);
  }
  if (store_) {
    if (base::Status saved = store_->SaveChannel(ctx, channel); !saved) {
      endChange();
      return base::fail(base::wrap("save update channel", saved.error()));
    }
  }
  // The store is written first, so a refusal here has to be undone: going from beta to stable
  // saves "stable" and then "beta" again. If that second save fails too, both errors are returned
  // joined.
  if (base::Status set = adapter_->SetChannel(ctx, channel); !set) {
    base::Error err = base::wrap("set update channel", set.error());
    if (store_) {
      if (base::Status restored = store_->SaveChannel(ctx, previous); !restored) {
        err = base::join({err, base::wrap("restore update channel", restored.error())});
      }
    }
    endChange();
    return base::fail(err);
  }

  Publication pub;
  {
    std::unique_lock lock(mu_);
    status_.State = std::string(StateIdle);
    status_.Channel = channel;
    status_.Offered.reset();
    status_.DownloadedBytes = 0;
    status_.TotalBytes = 0;
    status_.CheckMode.clear();
    status_.Error.clear();
    status_.ErrorVisible = false;
    channelChangeActive_ = false;
    installRequested_ = false;
    pub = snapshotLocked();
  }
  deliver(pub);
  // Comes after channelChangeActive_ is cleared; a loop that woke earlier would have its check
  // refused as busy, and run discards that error.
  requestCheck();
  return {};
}

bool Service::offerWaitingLocked() const { return checkActive_ && status_.State == StateAvailable; }

// The mode and the time of the last check are kept, since the check that found the offer did get
// an answer.
void Service::endOfferLocked() {
  checkActive_ = false;
  installRequested_ = false;
  status_.State = std::string(StateIdle);
  status_.Offered.reset();
  status_.DownloadedBytes = 0;
  status_.TotalBytes = 0;
  status_.Error.clear();
  status_.ErrorVisible = false;
}

base::Status Service::Dismiss(const base::Context& ctx) {
  {
    // Reading needs only the shared lock. It is released before the adapter is called, which is
    // why the state is tested again afterwards.
    std::shared_lock lock(mu_);
    if (!started_) return base::fail(ErrServiceNotStarted);
    if (status_.State == StateUnsupported) return base::fail(ErrUpdatesUnsupported);
    if (status_.State != StateAvailable && status_.State != StateReady) {
      return base::fail(ErrNoUpdateAvailable);
    }
  }
  if (base::Status dismissed = adapter_->Dismiss(ctx); !dismissed) {
    return base::fail(base::wrap("dismiss update", dismissed.error()));
  }
  Publication pub;
  {
    std::unique_lock lock(mu_);
    // Unless another request has moved on meanwhile.
    if (status_.State != StateAvailable && status_.State != StateReady) return {};
    endOfferLocked();
    pub = snapshotLocked();
  }
  deliver(pub);
  return {};
}

}  // namespace tamberlow::update
