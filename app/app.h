// The application object: built once by NewApp, driven by the window shell through its
// lifecycle hooks and public operations.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/software_update.h"
#include "internal/agent/registry.h"
#include "internal/appdata/appdata.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json_fwd.h"
#include "internal/base/queue.h"
#include "internal/base/time.h"
#include "internal/dependencies/detect.h"
#include "internal/domain/records.h"
#include "internal/git/manager.h"
#include "internal/github/client.h"
#include "internal/persistence/store.h"
#include "internal/process/runner.h"
#include "internal/update/service.h"

namespace tamberlow::app {

// What NewApp reads from the process; tests pass their own.
struct AppOptions {
  // "name=value" entries in the platform's order, and the platform's home folder for when the
  // environment names none.
  std::vector<std::string> environment;
  std::string fallbackHome;
  std::shared_ptr<base::Clock> clock = base::systemClock();
  // Called with the runner right after it is made (tests point tools at fakes here).
  std::function<void(process::ExecRunner&)> configureRunner;
  // The platform updater behind the update service; without one the application has no
  // updater and the update operations answer that updates are unsupported.
  std::shared_ptr<update::Adapter> updateAdapter;
};

// Receives the events App sends to the page: a name and an optional JSON payload.
using EventSink = std::function<void(std::string_view name, const base::json::Value* payload)>;

inline constexpr std::string_view EventOperation = "tamberlow:operation:v1";
inline constexpr std::string_view EventSession = "tamberlow:session:v1";
inline constexpr std::string_view EventUpdate = "tamberlow:update:v1";
inline constexpr std::string_view EventCheckForUpdates = "tamberlow:check-for-updates:v1";

// The file in the data folder whose lock marks the one desktop process using it.
inline constexpr std::string_view DataFolderLockName = "tamberlow.lock";

class App {
 public:
  // Builds the application for the running process.
  static base::Expected<std::unique_ptr<App>> NewApp();
  static base::Expected<std::unique_ptr<App>> NewApp(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Lifecycle hooks, called by the window shell with its context.
  void startup(const base::Context& shellContext);
  void domReady(const base::Context& shellContext);
  void shutdown(const base::Context& shellContext);

  // Where events go once startup has stored the shell context.
  void setEventSink(EventSink sink);

  const domain::AppPaths& paths() const { return paths_; }
  persistence::Store& store() { return *store_; }
  process::Runner& runner() { return *runner_; }
  const agent::Registry& harnesses() const { return *harnesses_; }

  // gh's git protocol, "ssh" or "https", asked anew on every call.
  std::string gitProtocol() const { return gitProtocol_(); }
  // The clone address of a repository for the repository cache, by the current protocol.
  std::string cloneAddress(const domain::RepositoryRef& ref) const {
    return preferredGitHubRemote_(ref);
  }

  // The shell context once startup stored it, else a background context.
  base::Context appContext() const;

  // Software update (app/software_update.cpp). Without an updater: state "unsupported" on the
  // build's default channel, and every request answers ErrUpdatesUnsupported.
  SoftwareUpdateStatus GetUpdateStatus() const;
  // A manual check; the status after it, with the check's error.
  SoftwareUpdateAnswer CheckForUpdates();
  // Refuses a channel other than "stable" or "beta" before the updater sees it.
  SoftwareUpdateAnswer SetUpdateChannel(const std::string& channel);
  base::Status InstallUpdate();

 private:
  App() = default;

  // Sends an event to the page; dropped before startup.
  void emit(std::string_view name, const base::json::Value* payload);

  mutable std::shared_mutex mu_;
  std::optional<base::Context> ctx_;                      // guarded by mu_
  std::optional<base::CancelFunc> schedulerCancel_;       // guarded by mu_
  std::optional<base::CancelFunc> updateCancel_;          // guarded by mu_
  std::map<std::string, base::CancelFunc> active_;        // guarded by mu_: operation ID -> cancel
  std::map<std::string, std::string> analysisBySession_;  // guarded by mu_
  std::set<std::string> activeBundles_;                   // guarded by mu_
  EventSink eventSink_;                                   // guarded by mu_

  base::UniqueFd dataFolderLock_;
  domain::AppPaths paths_;
  std::shared_ptr<process::ExecRunner> runner_;
  std::function<std::string()> gitProtocol_;
  std::function<std::string(const domain::RepositoryRef&)> preferredGitHubRemote_;
  std::unique_ptr<agent::Registry> harnesses_;
  std::unique_ptr<dependencies::Detector> detector_;
  std::unique_ptr<github::Client> github_;
  std::shared_ptr<git::Manager> repos_;
  std::unique_ptr<persistence::Store> store_;
  std::shared_ptr<base::Clock> clock_;
  std::unique_ptr<base::Queue<bool>> analysisWake_;
  base::WaitGroup schedulerWG_;

  // Software update (app/software_update.cpp). The updater is made at construction (last, so it
  // is the first to go) and started once by the first domReady, on a context that shutdown
  // cancels.
  void configureUpdater(std::shared_ptr<update::Adapter> adapter);
  void startUpdater(const base::Context& shellContext);
  void publishUpdateStatus(const update::Status& status);
  std::unique_ptr<update::Service> updater_;
  bool updateStopped_ = false;  // guarded by mu_: shutdown has run, nothing more starts
};

// "Operation failed" without an error; else its text trimmed of white space and cut to its
// first 300 bytes on a code-point boundary.
std::string safeMessage(const std::optional<base::Error>& err);

// True when the context was cancelled, or the error is (or wraps) a cancellation; an expired
// deadline does not count.
bool analysisWasCancelled(const base::Context& ctx, const std::optional<base::Error>& err);

// 32 lower-case hexadecimal characters from the secure random source.
base::Expected<std::string> newID();

// Asks gh for its git protocol through the runner: "ssh" when the trimmed, lower-cased answer is
// exactly "ssh", else "https" (also on any failure). Never cached.
std::string githubGitProtocol(process::Runner& runner);

// The clone address on the GitHub host from the owner and name only: the SSH form for "ssh",
// the HTTPS form otherwise.
std::string githubRemote(std::string_view protocol, const domain::RepositoryRef& ref);

// Takes the exclusive lock on the data folder's lock file, or fails with a clear message when
// another process holds it.
base::Expected<base::UniqueFd> lockDataFolder(const std::string& root);

}  // namespace tamberlow::app
