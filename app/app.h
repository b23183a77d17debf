// The application object: built once by NewApp, driven by the window shell through its
// lifecycle hooks; the operations table (app/operations.cpp) reaches the concerns through it.
//
// App holds the lifecycle, the shell context, the data-folder lock, the shared parts (store,
// runner, GitHub client, repository cache, clock) and the concerns that hold state, each a class
// with its own lock and its operations' contracts in its header: the review sessions, the
// analysis operations, the publications, the sources, the archive and the software update. The
// stateless concerns (environment, inbox, review actions, revision delta, configuration) are
// App's own functions over the shared parts.
//
// NewApp builds the concerns in dependency order: the review sessions; the analysis operations
// and the publications (both ask the sessions); the archive (asks all three); then hands the
// archive to the publications, which archive an approved session through it. A concern's only
// calls up to App are the shell context and the event sink (AppHooks).
//
// Lock order: a concern's own lock, then the store's connection, then a cache's own lock; App's
// shell-context lock (ctxMu_) always last. Where two concerns' locks are held together (the
// archive's start lock, then the publications' preview lock) both headers say so; none is held
// together with App's mu_.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/analysis_config.h"
#include "app/analysis_operations.h"
#include "app/archive.h"
#include "app/common.h"
#include "app/environment.h"
#include "app/inbox_refresh.h"
#include "app/publications.h"
#include "app/review_actions.h"
#include "app/review_sessions.h"
#include "app/run_ends.h"
#include "app/software_update.h"
#include "app/sources.h"
#include "internal/agent/probe_cache.h"
#include "internal/agent/registry.h"
#include "internal/appdata/appdata.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/dependencies/detect.h"
#include "internal/domain/records.h"
#include "internal/git/manager.h"
#include "internal/github/client.h"
#include "internal/persistence/store.h"
#include "internal/process/runner.h"
#include "internal/update/linux/main_thread.h"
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
  // The executable the agent adapters start as context server; empty means this executable.
  // Tests name the real application here, since their own binary is not one.
  std::string contextServerExecutable;
  // Makes the harness adapters over the shared runner in place of Codex and Claude Code (tests
  // pass stubs).
  std::function<std::vector<std::shared_ptr<agent::HarnessAdapter>>(
      std::shared_ptr<process::ExecRunner>)>
      makeAdapters;
  // Without an adapter: the build's update settings and the running program, from which a
  // release build installed as a versioned install gets its updater (NewApp() fills them in).
  std::optional<ReleaseUpdates> releaseUpdates;
  // Called once the data folder is held (with its lock), before the store opens.
  std::function<void(const domain::AppPaths&, const base::UniqueFd& dataFolderLock)> dataFolderHeld;
  // With no usable environment snapshot stored, startup begins the environment check, so that
  // the first Bootstrap need not wait for all of it (processOptions() sets it).
  bool checkEnvironmentAtStartup = false;
};

class App {
 public:
  // Builds the application for the running process (over processOptions()).
  static base::Expected<std::unique_ptr<App>> NewApp();
  // What the running process gives the application: its environment, home and executable.
  static AppOptions processOptions();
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
  // The window's run-and-wait main thread and its quit, which the updater needs; handed over
  // once the window exists, beside the event sink.
  void setWindowServices(std::shared_ptr<update::native::MainThread> mainThread,
                         std::function<void()> quit);

  const domain::AppPaths& paths() const { return paths_; }

  // For tests and benchmarks only: the shared parts; gh's git protocol ("ssh" or "https", asked
  // anew on every call); the clone address the repository cache uses, by the current protocol.
  persistence::Store& storeForTest() { return *store_; }
  process::Runner& runnerForTest() { return *runner_; }
  const agent::Registry& harnessesForTest() const { return *harnesses_; }
  std::string gitProtocolForTest() const { return gitProtocol_(); }
  std::string cloneAddressForTest(const domain::RepositoryRef& ref) const {
    return preferredGitHubRemote_(ref);
  }

  // The shell context once startup stored it, else a background context.
  base::Context appContext() const;

  // The concerns, for the operations table (each header holds its operations' contracts).
  ReviewSessions& sessions() { return *sessions_; }
  AnalysisOperations& analysis() { return *analysis_; }
  Publications& publications() { return *publications_; }
  Sources& sources() { return *sources_; }
  Archive& archive() { return *archive_; }
  SoftwareUpdate& softwareUpdate() { return *softwareUpdate_; }

  // --- The stateless concerns' operations (environment.cpp, inbox_refresh.cpp,
  // review_actions.cpp, revision_delta.cpp, analysis_config.cpp). Each runs under appContext.

  // The first screen: stored inbox, selections, paths and the environment (the stored snapshot,
  // or a fresh check when it is unusable). Never fails.
  domain::BootstrapState Bootstrap();
  // A fresh environment check, saved as the snapshot; one at a time.
  base::Expected<domain::EnvironmentState> RefreshEnvironment();
  // The signed-in GitHub account, or why there is none. Never fails.
  AccountState RefreshAccount();
  // Reloads the inbox from GitHub: a failing source is reported under its key beside the others.
  base::Expected<InboxState> RefreshInbox();

  // Settles the session's publications GitHub left unanswered (one it cannot tell about stays),
  // then reloads the discussion and checks (ReviewSessions::RefreshPullRequestContext).
  base::Expected<domain::ReviewSession> RefreshPullRequestContext(const std::string& sessionID);

  // The reviewer's work; a session returned is as ReviewSessions::GetSession gives it.
  base::Expected<domain::ReviewSession> SetChapterStatus(const std::string& sessionID,
                                                         const std::string& chapterID,
                                                         const domain::ChapterStatus& status);
  base::Expected<domain::ReviewSession> SetJudgmentDecision(const std::string& sessionID,
                                                            const std::string& findingID,
                                                            const std::string& disposition,
                                                            const std::string& note);
  base::Expected<domain::ReviewNote> SaveNote(const NoteInput& input);
  base::Status DeleteNote(const std::string& noteID);
  // An inline anchor is checked on the prepared diff; a draft that a confirmation in flight
  // publishes is refused (Publications::writeDraftUnlessConfirming).
  base::Expected<domain::ReviewComment> SaveDraftComment(const CommentInput& input);
  base::Status DeleteDraftComment(const std::string& commentID);

  // What changed since the analysed head of a stale session.
  base::Expected<domain::RevisionDelta> GetRevisionDelta(const std::string& sessionID);

  // The registered harnesses as the page offers them, and the saved default while it is still
  // selectable. Never fails.
  AnalysisConfiguration GetAnalysisConfiguration();
  // The same after a new search for the tools, so that one installed since the start is found.
  AnalysisConfiguration RefreshAnalysisHarnesses();
  // Resolves the profile (a refusal is returned unchanged and nothing is saved) and saves the
  // resolved profile as the default.
  base::Expected<AnalysisConfiguration> SaveAnalysisDefaults(
      const domain::AnalysisProfile& profile);

 private:
  App() = default;

  // Sends an event to the page; dropped before startup.
  void emit(std::string_view name, const base::json::Value* payload);

  AnalysisConfiguration analysisConfiguration(const base::Context& ctx);
  // Waits for the tasks on the scheduler context (after it was cancelled), then joins the
  // analysis workers' and the clean-up loop's threads.
  void joinSchedulerTasks();

  // The stored environment snapshot when it is usable.
  std::optional<domain::EnvironmentState> cachedEnvironment(const base::Context& ctx);
  // The probe, the git protocol and the account at once; never fails.
  domain::EnvironmentState refreshEnvironment(const base::Context& ctx);

  std::mutex environmentMu_;  // held for a whole RefreshEnvironment

  // A start with no usable snapshot checks the environment from startup on, while the window
  // and its page come up; the first Bootstrap takes that check's result instead of checking.
  // Its result is empty when the check could not be made (the Bootstrap then makes its own).
  using FirstCheck = std::shared_future<std::optional<domain::EnvironmentState>>;
  void beginFirstEnvironmentCheck(const base::Context& schedulerCtx);
  std::optional<FirstCheck> takeFirstEnvironmentCheck();
  std::mutex firstCheckMu_;               // taken alone
  std::optional<FirstCheck> firstCheck_;  // guarded by firstCheckMu_
  std::thread firstCheckThread_;          // started by startup, joined with the scheduler's tasks
  bool checkEnvironmentAtStartup_ = false;

  // Guards what is App's own below; no concern's lock is taken while it is held (startup starts
  // the workers and the clean-up loop under it, which take none).
  mutable std::shared_mutex mu_;
  // The shell context has a lock of its own, so that appContext never waits behind a holder of
  // mu_'s write lock (which may be waiting on a slow store call).
  mutable std::mutex ctxMu_;          // taken last: nothing else is locked while it is held
  std::optional<base::Context> ctx_;  // guarded by ctxMu_
  std::optional<base::CancelFunc> schedulerCancel_;  // guarded by mu_
  EventSink eventSink_;                              // guarded by mu_

  base::UniqueFd dataFolderLock_;
  domain::AppPaths paths_;
  std::shared_ptr<process::ExecRunner> runner_;
  std::function<std::string()> gitProtocol_;
  std::function<std::string(const domain::RepositoryRef&)> preferredGitHubRemote_;
  std::unique_ptr<agent::Registry> harnesses_;
  // What the real adapters' probes learned of the installed tools; emptied by a new search.
  std::shared_ptr<agent::ProbeCache> probes_ = std::make_shared<agent::ProbeCache>();
  std::unique_ptr<dependencies::Detector> detector_;
  std::unique_ptr<github::Client> github_;
  std::shared_ptr<git::Manager> repos_;
  std::unique_ptr<persistence::Store> store_;
  std::shared_ptr<base::Clock> clock_;
  // The tasks on the scheduler context: the analysis workers and the clean-up task.
  base::WaitGroup schedulerWG_;
  // The analysis runs' ends the store has not taken yet; the review sessions show them and the
  // analysis operations write them.
  std::unique_ptr<UnrecordedRunEnds> runEnds_;

  // The concerns, made by NewApp over the shared parts above (so they go before them) in
  // dependency order (so each goes before those it asks; the archive before the publications
  // that hold it). Each guards its own state with its own lock; none of those is held together
  // with mu_; of App's locks only ctxMu_ is taken while one is held.
  std::unique_ptr<ReviewSessions> sessions_;
  // The analysis queue, its workers and the live operations. Its workers are started by the
  // first startup and joined by shutdown, or by the destructor without one.
  std::unique_ptr<AnalysisOperations> analysis_;
  std::unique_ptr<Publications> publications_;
  std::unique_ptr<Sources> sources_;
  // After the analysis operations and the publications, which it asks; its clean-up loop is
  // started by the first startup and joined once schedulerWG_ is back to zero.
  std::unique_ptr<Archive> archive_;

  // The software update: made at construction (last, so it is the first to go) and started
  // once by the first domReady, on a context that shutdown cancels.
  std::unique_ptr<SoftwareUpdate> softwareUpdate_;
};

// Asks gh for its git protocol through the runner: "ssh" when the trimmed, lower-cased answer is
// exactly "ssh", else "https" (also on any failure). Never cached.
std::string githubGitProtocol(process::Runner& runner);

// The clone address on the GitHub host from the owner and name only: the SSH form for "ssh",
// the HTTPS form otherwise.
std::string githubRemote(std::string_view protocol, const domain::RepositoryRef& ref);

}  // namespace tamberlow::app
