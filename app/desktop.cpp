#include "app/desktop.h"

#include "app/frontend.h"
#include "app/operations.h"
#include "app/update_main_thread.h"

namespace tamberlow::app {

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

}  // namespace tamberlow::app
