#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/context_server.h"
#include "app/frontend.h"
#include "app/operations.h"
#include "internal/base/time.h"
#include "internal/shell/shell.h"

namespace {

// The one fatal log line: local date and time, a blank, the error's text.
int fatal(const tamberlow::base::Error& err) {
  std::string line = tamberlow::base::Time::nowLocal().formatLogStamp() + " " + err.text() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A child that exits early must not kill us when we write its standard input.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc >= 2 && std::string_view(argv[1]) == "context-server") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return tamberlow::app::runContextServer(args, stdin, stdout, stderr);
  }

  auto created = tamberlow::app::App::NewApp();
  if (!created) return fatal(created.error());
  // Calls still running when the window closes may outlive main's scope; the table keeps
  // App alive until they end.
  std::shared_ptr<tamberlow::app::App> app(std::move(*created));

  namespace app_ns = tamberlow::app;
  namespace shell = tamberlow::shell;
  const std::string& revision = app_ns::frontendRevision();
  shell::Options options = app_ns::applicationOptions(app_ns::embeddedFrontend(), revision);
  shell::Operations ops = app_ns::appOperations(*app);
  for (auto& [name, fn] : ops) fn = [app, fn = std::move(fn)](const auto& args) { return fn(args); };
  options.operations = std::move(ops);

  auto window = std::make_shared<std::shared_ptr<shell::Runtime>>();
  options.startup = [app](const tamberlow::base::Context& ctx) { app->startup(ctx); };
  options.domReady = [app, window, revision](const tamberlow::base::Context& ctx) {
    app_ns::preparePage(ctx, *window, revision);
    app->domReady(ctx);
  };
  options.shutdown = [app](const tamberlow::base::Context& ctx) { app->shutdown(ctx); };

  shell::Shell shellWindow(std::move(options));
  *window = shellWindow.runtime();
  app->setEventSink([runtime = *window](std::string_view name,
                                        const tamberlow::base::json::Value* payload) {
    runtime->emit(name, payload);
  });
  if (auto ok = shellWindow.run(); !ok) return fatal(ok.error());
  return 0;
}
