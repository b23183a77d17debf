#include "app/desktop.h"

#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/frontend.h"
#include "app/operations.h"
#include "app/software_update.h"
#include "app/update_main_thread.h"
#include "internal/base/sha256.h"
#include "internal/base/thread_edge.h"
#include "internal/base/time.h"
#include "internal/persistence/store.h"
#include "internal/shell/painting.h"
#include "internal/update/linux/install.h"

namespace tamberlow::app {

namespace {

// The one fatal log line: local date and time, a blank, the error's text.
void writeFatalLine(const base::Error& err) {
  std::string line = base::Time::nowLocal().formatLogStamp() + " " + err.text() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int failStart(const base::Error& err, const domain::AppPaths& paths, const LaunchHooks& hooks) {
  writeFatalLine(err);
  (void)shell::showErrorDialog(startupFailureMessage(err, paths), hooks.dialogObserver);
  return 1;
}

}  // namespace

std::string applicationIdFor(const appdata::Inputs& inputs) {
  base::Expected<domain::AppPaths> chosen = appdata::Paths(inputs);
  appdata::Inputs defaults = inputs;
  defaults.environment.erase("TAMBERLOW_DATA_DIR");
  base::Expected<domain::AppPaths> standard = appdata::Paths(defaults);
  if (!chosen || (standard && standard->Root == chosen->Root)) return std::string(ApplicationID);
  return fmt::format("{}.d{}", ApplicationID, base::sha256Hex(chosen->Root).substr(0, 16));
}

shell::Message startupFailureMessage(const base::Error& err, const domain::AppPaths& paths) {
  const std::string title = "Tamberlow cannot start";
  if (base::is(err, ErrDataFolderInUse)) {
    return {"Tamberlow is already running", "Tamberlow is already running with this data folder.",
            "Another Tamberlow window is using the data folder " + paths.Root +
                ". Switch to that window, or close it and start Tamberlow again. To run a "
                "second copy, set TAMBERLOW_DATA_DIR to another folder."};
  }
  if (base::is(err, persistence::ErrNotADatabase)) {
    return {title, "Tamberlow's database file is not a database.",
            "The file " + paths.Database +
                " is not an SQLite database, so Tamberlow cannot read it. It was left untouched. "
                "Move it out of the way (or put back a copy you saved) and start Tamberlow again; "
                "it then begins with a new, empty database."};
  }
  if (base::is(err, persistence::ErrNewerDatabase)) {
    return {title, "Tamberlow's database was written by a newer version of Tamberlow.",
            "The database " + paths.Database +
                " holds changes made by a newer version, which this version cannot use safely. "
                "It was left untouched. Install the newer version again, or set "
                "TAMBERLOW_DATA_DIR to another folder to start afresh there."};
  }
  if (const appdata::UnusableFolder* folder = base::as<appdata::UnusableFolder>(err)) {
    return {title, "Tamberlow cannot write to its data folder.",
            "The folder " + folder->path + " cannot be created or written to (" + err.text() +
                "). Make sure it is a folder your account owns and may write to, or set "
                "TAMBERLOW_DATA_DIR to another folder."};
  }
  std::string detail = err.text();
  if (!detail.ends_with('.')) detail += ".";
  if (!paths.Root.empty()) detail += " The data folder is " + paths.Root + ".";
  return {title, "Tamberlow could not start.", detail};
}

namespace {

// The App's operations and lifecycle hooks on the window's options. The page-ready hook needs
// the shell's runtime, which exists only once the shell does: `window` holds it by then.
void bindApp(const std::shared_ptr<App>& app, shell::Options& options,
             const std::shared_ptr<std::shared_ptr<shell::Runtime>>& window,
             const std::string& revision) {
  shell::Operations ops = appOperations(*app);
  for (auto& [name, fn] : ops)
    fn = [app, fn = std::move(fn)](const auto& args) { return fn(args); };
  options.operations = std::move(ops);
  options.startup = [app](const base::Context& ctx) { app->startup(ctx); };
  options.domReady = [app, window, revision](const base::Context& ctx) {
    preparePage(ctx, *window, revision);
    app->domReady(ctx);
  };
  options.shutdown = [app](const base::Context& ctx) { app->shutdown(ctx); };
}

// The App's events to the page and its work for the main thread through the window's runtime.
void attachApp(App& app, const std::shared_ptr<shell::Runtime>& runtime) {
  app.setEventSink([runtime](std::string_view name, const base::json::Value* payload) {
    runtime->emit(name, payload);
  });
  auto mainThread = std::make_shared<ShellMainThread>();
  mainThread->attach(runtime);
  app.setWindowServices(mainThread, [runtime] { runtime->quit(); });
}

// The App made on a thread of its own while the window is built: its data folder locked, the
// trial counted, its store opened and migrated. `take` waits for it.
class AppInTheMaking {
 public:
  explicit AppInTheMaking(AppOptions options)
      : thread_([this, options = std::move(options)]() mutable {
          // The thread's edge: what the making throws is its failure.
          if (std::optional<base::Error> thrown =
                  base::catchAtEdge("start", [&] { made_ = App::NewApp(std::move(options)); })) {
            made_ = base::fail(*thrown);
          }
        }) {}
  base::Expected<std::unique_ptr<App>> take() {
    if (thread_.joinable()) thread_.join();
    return std::move(made_);
  }

 private:
  base::Expected<std::unique_ptr<App>> made_ = base::fail("the application was not made");
  std::jthread thread_;  // last: it ends before made_ goes
};

}  // namespace

base::Status runDesktop(std::shared_ptr<App> app, shell::Options options,
                        const std::string& revision) {
  auto window = std::make_shared<std::shared_ptr<shell::Runtime>>();
  bindApp(app, options, window, revision);
  shell::Shell shellWindow(std::move(options));
  *window = shellWindow.runtime();
  attachApp(*app, *window);
  return shellWindow.run();
}

int launchDesktop(char** argv, const LaunchHooks& hooks) {
  // Before any thread: the choice is made in the environment the web processes inherit.
  shell::choosePainting();
  appdata::Inputs inputs = appdata::processInputs();
  base::Expected<domain::AppPaths> paths = appdata::Paths(inputs);
  if (!paths) return failStart(paths.error(), {}, hooks);

  // A start of a version on trial counts from here (one that ends before its window does too): a
  // version that did not come up since its last start gives way to the previous one here.
  if (base::Status trial = superviseUpdateTrial(argv, paths->Root); !trial) {
    return failStart(trial.error(), *paths, hooks);
  }

  // A second start over the same data folder hands over before it touches the folder. Without a
  // display or a session bus there is nothing to hand over to: the data-folder lock decides.
  // A start that hands over, or that finds the folder held (a window still closing holds it),
  // never came up: it leaves the version on trial as it was.
  base::Expected<std::shared_ptr<shell::Instance>> instance =
      shell::Instance::claim({.applicationId = applicationIdFor(inputs)});
  if (instance && (*instance)->handedOver()) {
    withdrawUpdateTrialStart();
    return 0;
  }

  // The App is made (the data folder locked, the trial counted, the store opened and migrated,
  // in that order) while the window is built; the window is shown only once it is there, and a
  // start that fails shows its dialog without ever showing the window.
  AppOptions appOptions = App::processOptions();
  appOptions.dataFolderHeld = [](const domain::AppPaths& held, const base::UniqueFd& lock) {
    countStartForUpdateTrial(held, lock);
  };
  AppInTheMaking making(std::move(appOptions));

  const std::string& revision = frontendRevision();
  shell::Options options = applicationOptions(embeddedFrontend(), revision);
  // What the web view keeps (its local storage, its cache) is the data folder's like the rest:
  // a reviewer who removes the folder starts afresh, and windows over other folders keep theirs.
  options.websiteDataDirectory = paths->Root + "/" + std::string(WebViewFolderName);
  options.websiteCacheDirectory = paths->Cache + "/" + std::string(WebViewFolderName);
  if (instance) options.instance = *instance;
  auto window = std::make_shared<std::shared_ptr<shell::Runtime>>();
  std::optional<base::Error> startFailure;
  std::shared_ptr<App> app;
  auto takeApp = [&]() -> base::Status {
    if (app || startFailure) return startFailure ? base::fail(*startFailure) : base::Status{};
    base::Expected<std::unique_ptr<App>> created = making.take();
    if (!created) {
      startFailure = created.error();
      return base::fail(created.error());
    }
    app = std::move(*created);
    return {};
  };
  auto failed = [&] {
    if (base::is(*startFailure, ErrDataFolderInUse)) withdrawUpdateTrialStart();
    return failStart(*startFailure, *paths, hooks);
  };
  // Without the registered application there is most likely no display for a window either:
  // the App is waited for first, and a start that fails says only why.
  if (!instance && !takeApp()) return failed();
  options.beforeShow = [&](shell::Options& ready) -> base::Status {
    TAMBERLOW_TRY(takeApp());
    bindApp(app, ready, window, revision);
    attachApp(*app, *window);
    return {};
  };
  base::Status ran = [&] {
    shell::Shell shellWindow(std::move(options));
    *window = shellWindow.runtime();
    return shellWindow.run();
  }();
  // A window that never came still waits for the App before it ends.
  (void)takeApp();
  if (startFailure) return failed();
  app.reset();
  if (!ran) {
    writeFatalLine(ran.error());
    return 1;
  }
  // The window has closed (shutdown ran, the store is closed): an installed update starts in
  // this process's place, so two processes never hold the data folder at once.
  if (auto relaunched = update::native::relaunchIfRequested(); !relaunched) {
    writeFatalLine(relaunched.error());
    return 1;
  }
  return 0;
}

}  // namespace tamberlow::app
