// The update service: one status (state, channel, offered release, progress, last check, the
// error and whether to show it), four requests (start, check, install and restart, change the
// channel), a periodic check and the platform adapter's reports turned into status changes.
// Every change is published to the sink.
//
// Locking: mu_ guards the status and the flags. The adapter, the channel store and the sink are
// never called with mu_ held: a publication copies the status under mu_ and hands the copy to
// the sink after releasing it. Publications reach the sink one at a time and in the order of the
// changes; a copy that a newer one has overtaken is not delivered. The sink may call the
// service again (a nested publication is delivered before the call returns).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "internal/update/types.h"

namespace tamberlow::update {

class Service {
 public:
  // The store and the sink may be absent.
  Service(std::shared_ptr<Adapter> adapter, std::shared_ptr<ChannelStore> store, StatusSink sink,
          Options options);
  // Ends the check loop and waits for it; reports that arrive afterwards are dropped.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the channel, initialises the adapter and starts the check loop on ctx (which ends it),
  // then asks for a check when CheckOnStart is set. An adapter that answers unsupported leaves
  // the state "unsupported" and the start succeeds. Any other failure leaves the service not
  // started, with a visible "failed" state.
  base::Status Start(const base::Context& ctx);

  // A copy of the current status.
  update::Status Status() const;

  base::Status Check(const base::Context& ctx, const CheckMode& mode);
  base::Status InstallAndRestart(const base::Context& ctx);
  base::Status SetChannel(const base::Context& ctx, const Channel& channel);
  // Ends the offered release ("available" or "ready") at the user's wish: the state returns to
  // "idle". Otherwise ErrNoUpdateAvailable.
  base::Status Dismiss(const base::Context& ctx);

  const Options& options() const { return opts_; }

 private:
  struct Publication {
    uint64_t seq = 0;
    update::Status status;
  };
  // Reports reach the service through the gate, which the destructor closes first, waiting for
  // the reports already let through. No lock is held while a report runs.
  struct ReportGate {
    std::mutex mu;
    std::condition_variable cv;
    Service* service = nullptr;  // guarded by mu; null once closed
    int running = 0;             // guarded by mu: reports let through and not yet done
  };

  void report(const AdapterEvent& event);
  base::Status applyEventLocked(const AdapterEvent& event);
  // While installing with no check active: a failure or a second "ready" changes the status
  // (true); any other report is ignored (false).
  bool answerInstallLocked(const AdapterEvent& event);
  void finishFailure(const CheckMode& mode, const base::Error& err);
  // An offer waits for the user's choice ("available" with the check active); mu_ held.
  bool offerWaitingLocked() const;
  // The offer has ended: "idle" with no release and no check active; mu_ held.
  void endOfferLocked();
  void failStart(const base::Error& err);
  void requestCheck();
  void run(const base::Context& ctx, std::stop_token stop);

  // Takes the copy to publish; mu_ must be held.
  Publication snapshotLocked();
  // Hands the copy to the sink unless a newer one has been delivered.
  void deliver(const Publication& pub);

  const std::shared_ptr<Adapter> adapter_;
  const std::shared_ptr<ChannelStore> store_;
  const StatusSink sink_;
  const Options opts_;
  const std::shared_ptr<ReportGate> gate_;

  mutable std::shared_mutex mu_;
  update::Status status_;             // guarded by mu_
  bool started_ = false;              // guarded by mu_
  bool checkActive_ = false;          // guarded by mu_
  bool channelChangeActive_ = false;  // guarded by mu_
  // An install was accepted since the last check or channel change: failures are shown
  // whatever the check's mode.
  bool installRequested_ = false;  // guarded by mu_
  uint64_t seq_ = 0;               // guarded by mu_: the number of the latest change
  std::jthread loop_;              // guarded by mu_

  std::recursive_mutex publishMu_;
  uint64_t delivered_ = 0;  // guarded by publishMu_

  // The one-slot trigger of the check loop.
  std::mutex triggerMu_;
  std::condition_variable_any triggerCv_;
  bool triggered_ = false;  // guarded by triggerMu_
};

// Builds a service with the defaults filled in: a channel that is not valid becomes "stable",
// a zero check interval 4 hours, an absent clock the system clock. The status starts "idle" on
// the default channel.
std::unique_ptr<Service> NewService(std::shared_ptr<Adapter> adapter,
                                    std::shared_ptr<ChannelStore> store, StatusSink sink,
                                    Options options);

}  // namespace tamberlow::update
