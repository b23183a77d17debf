// The update service's adapter over the native update bridge: it passes the service's requests
// to the bridge's functions, turns their failure texts into errors, and learns what the updater
// does by reading the bridge's status document every 100 ms, reporting each new revision.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/update/types.h"

namespace tamberlow::update::native {

// The bridge's functions (the real ones by default; tests pass their own).
struct BridgeFunctions {
  std::function<int(const char* feedURL, int allowsBeta, char** error)> initialize;
  std::function<int(int manual, char** error)> check;
  std::function<int(int allowsBeta, char** error)> setAllowsBeta;
  std::function<int(char** error)> installAndRestart;
  std::function<int(char** error)> dismiss;
  std::function<char*()> statusJSON;
  std::function<void(char*)> freeString;
  // Tells a read refused because the main loop has ended (the application is closing) from a
  // failed one.
  std::function<bool()> mainLoopEnded;
  // Ends the updater's own work; never waits for the main thread.
  std::function<void()> stopUpdater;
};
BridgeFunctions nativeBridgeFunctions();

// The fields of the status document the adapter reads; other keys are ignored, a missing key is
// empty or 0.
struct NativeStatus {
  uint64_t Revision = 0;
  std::string State;
  std::string Version;
  std::string Build;
  std::string ReleaseNotesURL;
  int64_t ReceivedBytes = 0;
  int64_t TotalBytes = 0;
  std::string Error;
};

// A read the bridge refused because the main loop has ended.
inline const base::Error ErrMainLoopEnded = base::Error::sentinel("the main loop has ended");

// Reads and decodes the status document: "the updater returned an empty status" for a null
// document (ErrMainLoopEnded when the main loop has ended), "decode updater status: …" for one
// that does not decode. The document is freed on every path.
base::Expected<NativeStatus> readNativeStatus(const BridgeFunctions& functions);

// The report of a status: its state as it stands, a release when any of version, build and
// notes address is set, the byte counts, and an error when the document has one.
AdapterEvent eventOf(const NativeStatus& status);

struct AdapterOptions {
  std::string feedURL;
  // Runs in Initialize after the adapter's own checks and before the bridge is made: hands the
  // bridge its main thread and updater factory. Its error is returned unchanged.
  std::function<base::Status()> setup;
  BridgeFunctions functions = nativeBridgeFunctions();
  std::chrono::milliseconds pollInterval{100};
};

// Locking: mu_ guards the initialized flag and the report function only; it is never held
// across a bridge call or a report.
class Adapter final : public update::Adapter {
 public:
  explicit Adapter(AdapterOptions options);
  // Ends polling and waits for it, then stops the updater.
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Makes the bridge on the channel and polls its status until ctx ends.
  base::Status Initialize(const base::Context& ctx, const Channel& channel,
                          ReportFunc report) override;
  base::Status Check(const base::Context& ctx, const CheckMode& mode) override;
  base::Status InstallAndRestart(const base::Context& ctx) override;
  base::Status SetChannel(const base::Context& ctx, const Channel& channel) override;
  base::Status Dismiss(const base::Context& ctx) override;

 private:
  base::Status requireInitialized() const;
  // Calls a bridge function with a fresh error out-parameter and frees what it returns.
  base::Status nativeCall(const std::function<int(char**)>& fn) const;
  void poll(const base::Context& ctx, std::stop_token stop);
  void emit(const AdapterEvent& event);

  const AdapterOptions opts_;
  mutable std::mutex mu_;
  bool initialized_ = false;  // guarded by mu_
  ReportFunc report_;         // guarded by mu_
  std::jthread poller_;       // set once by Initialize, under mu_

  std::mutex pollMu_;
  std::condition_variable_any pollCv_;
};

}  // namespace tamberlow::update::native
