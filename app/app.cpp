// App, the application object: NewApp resolves the data folder, takes its lock, opens the store
// and builds the shared parts (runner, GitHub client, repository cache, agents) and the concerns
// in dependency order; the lifecycle hooks (startup, domReady, shutdown) start and stop the
// scheduled work, and the shell context and the event sink are kept for the concerns. The
// refresh of a pull request's context is App's own, settling its publications first.
#include "app/app.h"

#include <unistd.h>

#include <limits>

extern char** environ;

#include "app/archive.h"
#include "internal/agent/claude/claude.h"
#include "internal/agent/codex/codex.h"
#include "internal/base/executable.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/git/path.h"
#include "internal/process/process_group_unix.h"

namespace tamberlow::app {

namespace {
constexpr std::chrono::seconds kGitCommandTimeout{300};
// Each agent run: its time limit and the byte limit of each of its output streams.
constexpr std::chrono::seconds kAgentTimeout{900};
constexpr int64_t kAgentMaxOutput = 32 << 20;

// The agents of runs that a previous process left active are killed with it by the kernel;
// what they started and left in their groups (a process that set no parent-death signal of
// its own) is ended here, each group only while it is still the one the run recorded.
void endLeftoverRunProcesses(persistence::Store& store) {
  base::Expected<std::vector<persistence::RunProcess>> left =
      store.ListActiveRunProcesses(base::Context::background());
  if (!left) return;  // the runs are still failed as interrupted
  for (const persistence::RunProcess& p : *left) {
    if (p.Group <= 0 || p.Group > std::numeric_limits<pid_t>::max() || p.StartTicks <= 0) continue;
    (void)process::endRecordedGroup(static_cast<pid_t>(p.Group),
                                    static_cast<uint64_t>(p.StartTicks));
  }
}
}  // namespace

std::string githubGitProtocol(process::Runner& runner) {
  process::Command cmd;
  cmd.Tool = std::string(process::ToolGH);
  cmd.Args = {"config", "get", "git_protocol", "--host", std::string(git::GitHubHost)};
  cmd.Timeout = std::chrono::seconds(5);
  cmd.MaxOutput = 1024;
  process::Outcome out = runner.Run(base::Context::background(), cmd);
  if (!out.ok()) return std::string(domain::GitProtocolHTTPS);
  if (base::toLowerASCII(base::trimSpace(out.result.Stdout)) == domain::GitProtocolSSH) {
    return std::string(domain::GitProtocolSSH);
  }
  return std::string(domain::GitProtocolHTTPS);
}

std::string githubRemote(std::string_view protocol, const domain::RepositoryRef& ref) {
  if (protocol == domain::GitProtocolSSH) {
    return "git@" + std::string(git::GitHubHost) + ":" + ref.Owner + "/" + ref.Name + ".git";
  }
  return "https://" + std::string(git::GitHubHost) + "/" + ref.Owner + "/" + ref.Name + ".git";
}

base::Expected<std::unique_ptr<App>> App::NewApp() { return NewApp(processOptions()); }

AppOptions App::processOptions() {
  AppOptions options;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) options.environment.emplace_back(*e);
  options.fallbackHome = process::PlatformHomeDir();
  ReleaseUpdates release{.settings = buildUpdaterSettings(), .uid = ::getuid()};
  base::Expected<std::string> executable = base::RunningExecutable();
  release.executable = executable ? *executable : executable.error().text();
  options.releaseUpdates = std::move(release);
  options.checkEnvironmentAtStartup = true;
  return options;
}

base::Expected<std::unique_ptr<App>> App::NewApp(AppOptions options) {
  std::unique_ptr<App> app(new App());
  app->clock_ = options.clock ? options.clock : base::systemClock();
  app->checkEnvironmentAtStartup_ = options.checkEnvironmentAtStartup;

  // 1. The data paths.
  TAMBERLOW_TRY_ASSIGN(app->paths_, appdata::Resolve(appdata::inputsFrom(options.environment,
                                                                         options.fallbackHome)));

  // Only one desktop process may use a data folder: a second one would take the first one's
  // live analyses for interrupted ones.
  TAMBERLOW_TRY_ASSIGN(app->dataFolderLock_, lockDataFolder(app->paths_.Root));
  if (options.dataFolderHeld) options.dataFolderHeld(app->paths_, app->dataFolderLock_);

  // 2. The one runner of the desktop process.
  app->runner_ = process::NewExecRunner(options.environment, options.fallbackHome);
  if (options.configureRunner) options.configureRunner(*app->runner_);

  // 3. The git-protocol query for the environment check, and the clone address for the
  // repository cache, which asks the protocol anew on every call.
  std::shared_ptr<process::ExecRunner> runner = app->runner_;
  app->gitProtocol_ = [runner] { return githubGitProtocol(*runner); };
  app->preferredGitHubRemote_ = [runner](const domain::RepositoryRef& ref) {
    return githubRemote(githubGitProtocol(*runner), ref);
  };

  // 4. The store, opened and migrated.
  TAMBERLOW_TRY_ASSIGN(app->store_, persistence::Store::Open(app->paths_.Database));
  app->store_->setClock(app->clock_);

  // 5. Runs the previous process left preparing or running can never finish: end what is left
  // of their agents' process groups, then fail them as interrupted before any worker starts.
  // The count is not needed.
  endLeftoverRunProcesses(*app->store_);
  if (base::Expected<int64_t> recovered =
          app->store_->RecoverInterruptedAnalyses(base::Context::background());
      !recovered) {
    (void)app->store_->Close();
    app->store_.reset();
    return base::fail(recovered.error());
  }

  // 6. The two agent adapters over the shared runner, Codex first, and the registry over them.
  // The context server they start is this executable itself unless the options name another.
  std::vector<std::shared_ptr<agent::HarnessAdapter>> adapters;
  if (options.makeAdapters) {
    adapters = options.makeAdapters(app->runner_);
  } else {
    agent::CLIConfig config{.Timeout = kAgentTimeout,
                            .MaxOutput = kAgentMaxOutput,
                            .ContextServerExecutable = options.contextServerExecutable,
                            .Probes = app->probes_};
    adapters = {agent::codex::New(app->runner_, config), agent::claude::New(app->runner_, config)};
  }
  base::Expected<agent::Registry> harnesses = agent::NewRegistry(std::move(adapters));
  if (!harnesses) {
    (void)app->store_->Close();
    app->store_.reset();
    return base::fail(harnesses.error());
  }
  app->harnesses_ = std::make_unique<agent::Registry>(std::move(*harnesses));

  // 7. The dependency probe and the GitHub client, both over the shared runner.
  app->detector_ = std::make_unique<dependencies::Detector>(app->runner_);
  app->github_ = std::make_unique<github::Client>(app->runner_);

  // 8. The repository cache.
  app->repos_ = git::NewManager(app->paths_.Repositories, app->paths_.Worktrees, app->runner_,
                                app->preferredGitHubRemote_, kGitCommandTimeout);

  // 9. The concerns, each over the shared parts and the concerns it asks, in dependency order.
  // What every concern asks of the application: the shell context and sending an event.
  App* self = app.get();
  const AppHooks hooks{
      .appContext = [self] { return self->appContext(); },
      .emit = [self](std::string_view name,
                     const base::json::Value* payload) { self->emit(name, payload); }};
  app->runEnds_ = std::make_unique<UnrecordedRunEnds>(*app->store_);
  app->sessions_ = std::make_unique<ReviewSessions>(*app->store_, *app->github_, app->repos_,
                                                    app->clock_, *app->runEnds_, hooks);
  app->analysis_ = std::make_unique<AnalysisOperations>(
      *app->store_, *app->harnesses_, app->runner_, app->repos_, app->paths_, app->clock_,
      *app->sessions_, *app->runEnds_, hooks);
  app->publications_ = std::make_unique<Publications>(*app->store_, *app->github_, app->clock_,
                                                      *app->sessions_, hooks);
  // 10. The archive and its clean-up job; it asks the analysis operations and the publications
  // for what is theirs, and the publications archive an approved session through it.
  app->archive_ = std::make_unique<Archive>(*app->store_, app->paths_, app->clock_, *app->sessions_,
                                            *app->analysis_, *app->publications_, hooks);
  app->publications_->setArchive(*app->archive_);

  // 11. The sources and catalogues, over the store and the GitHub client.
  app->sources_ = std::make_unique<Sources>(*app->store_, *app->github_, app->clock_, hooks);

  // 12. The updater, last of all.
  app->softwareUpdate_ = std::make_unique<SoftwareUpdate>(
      *app->store_, app->clock_, hooks, std::move(options.updateAdapter), options.releaseUpdates);
  return app;
}
App::~App() {
  // Started without a shutdown: the workers end their runs as shutdown would, and the clean-up
  // task ends, before anything they use goes.
  std::optional<base::CancelFunc> schedulerCancel;
  {
    std::unique_lock lock(mu_);
    schedulerCancel.swap(schedulerCancel_);
  }
  if (schedulerCancel) (*schedulerCancel)();
  if (analysis_) analysis_->cancelAll();
  joinSchedulerTasks();
  softwareUpdate_.reset();  // the updater's loop may still be using the store
  if (store_) (void)store_->Close();
}

base::Context App::appContext() const {
  std::lock_guard lock(ctxMu_);
  return ctx_ ? *ctx_ : base::Context::background();
}

void App::setEventSink(EventSink sink) {
  std::unique_lock lock(mu_);
  eventSink_ = std::move(sink);
}

void App::emit(std::string_view name, const base::json::Value* payload) {
  EventSink sink;
  {
    std::shared_lock lock(mu_);
    std::lock_guard ctxLock(ctxMu_);
    if (!ctx_) return;
    sink = eventSink_;
  }
  if (sink) sink(name, payload);
}

void App::startup(const base::Context& shellContext) {
  std::optional<base::Context> started;
  {
    std::unique_lock lock(mu_);
    {
      std::lock_guard ctxLock(ctxMu_);
      ctx_ = shellContext;
    }
    if (!schedulerCancel_) {
      auto [schedulerCtx, cancel] = base::withCancel(shellContext);
      schedulerCancel_ = cancel;
      analysis_->startWorkers(schedulerCtx, schedulerWG_);
      archive_->startCleanup(schedulerCtx, schedulerWG_);
      started = schedulerCtx;
    }
  }
  if (started && checkEnvironmentAtStartup_) beginFirstEnvironmentCheck(*started);
  // After the workers started, so that runs queued by the previous process are taken up now.
  analysis_->wakeWorkers();
}

void App::setWindowServices(std::shared_ptr<update::native::MainThread> mainThread,
                            std::function<void()> quit) {
  softwareUpdate_->setWindowServices(std::move(mainThread), std::move(quit));
}

void App::domReady(const base::Context& shellContext) {
  softwareUpdate_->start(shellContext);
  softwareUpdate_->confirmStart();
}

void App::shutdown(const base::Context&) {
  softwareUpdate_->stop();
  std::optional<base::CancelFunc> schedulerCancel;
  {
    std::unique_lock lock(mu_);
    schedulerCancel.swap(schedulerCancel_);
  }
  if (schedulerCancel) (*schedulerCancel)();
  analysis_->cancelAll();
  // Each running analysis ends (recorded as cancelled) before its worker returns.
  joinSchedulerTasks();
  if (store_) (void)store_->Close();
}

base::Expected<domain::ReviewSession> App::RefreshPullRequestContext(const std::string& sessionID) {
  base::Context ctx = appContext();
  // Publications GitHub left unanswered are settled while GitHub is asked anyway; one it still
  // cannot tell about stays as it is.
  // (An empty ID would settle every session's.)
  if (!sessionID.empty()) (void)publications_->settlePublications(ctx, sessionID);
  return sessions_->RefreshPullRequestContext(ctx, sessionID);
}

void App::joinSchedulerTasks() {
  schedulerWG_.wait();  // every task on the scheduler context
  if (firstCheckThread_.joinable()) firstCheckThread_.join();
  if (analysis_) analysis_->joinWorkers();
  if (archive_) archive_->joinCleanup();
}

}  // namespace tamberlow::app
