#include "app/desktop.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/frontend.h"
#include "app/operations.h"
#include "app/software_update.h"
#include "app/update_main_thread.h"
#include "internal/base/sha256.h"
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

base::Status runDesktop(std::shared_ptr<App> app, shell::Options options,
                        const std::string& revision) {
  shell::Operations ops = appOperations(*app);
  for (auto& [name, fn] : ops)
    fn = [app, fn = std::move(fn)](const auto& args) { return fn(args); };
  options.operations = std::move(ops);

  // The page-ready hook needs the shell's runtime, which exists only once the shell does.
  auto window = std::make_shared<std::shared_ptr<shell::Runtime>>();
  options.startup = [app](const base::Context& ctx) { app->startup(ctx); };
  options.domReady = [app, window, revision](const base::Context& ctx) {
    preparePage(ctx, *window, revision);
    app->domReady(ctx);
  };
  options.shutdown = [app](const base::Context& ctx) { app->shutdown(ctx); };

  shell::Shell shellWindow(std::move(options));
  *window = shellWindow.runtime();
  app->setEventSink([runtime = *window](std::string_view name, const base::json::Value* payload) {
    runtime->emit(name, payload);
  });
  auto mainThread = std::make_shared<ShellMainThread>();
  mainThread->attach(*window);
  app->setWindowServices(mainThread, [runtime = *window] { runtime->quit(); });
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

  AppOptions appOptions = App::processOptions();
  appOptions.dataFolderHeld = [](const domain::AppPaths& held, const base::UniqueFd& lock) {
    countStartForUpdateTrial(held, lock);
  };
  auto created = App::NewApp(std::move(appOptions));
  if (!created) {
    if (base::is(created.error(), ErrDataFolderInUse)) withdrawUpdateTrialStart();
    return failStart(created.error(), *paths, hooks);
  }
  std::shared_ptr<App> app(std::move(*created));

  const std::string& revision = frontendRevision();
  shell::Options options = applicationOptions(embeddedFrontend(), revision);
  // What the web view keeps (its local storage, its cache) is the data folder's like the rest:
  // a reviewer who removes the folder starts afresh, and windows over other folders keep theirs.
  options.websiteDataDirectory = app->paths().Root + "/" + std::string(WebViewFolderName);
  options.websiteCacheDirectory = app->paths().Cache + "/" + std::string(WebViewFolderName);
  if (instance) options.instance = *instance;
  if (auto ok = runDesktop(std::move(app), std::move(options), revision); !ok) {
    writeFatalLine(ok.error());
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
