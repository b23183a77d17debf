#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/context_server.h"
#include "app/desktop.h"
#include "app/frontend.h"
#include "app/software_update.h"
#include "internal/base/time.h"
#include "internal/update/linux/install.h"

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

  // A new version that did not come up at its last start gives way to the previous one.
  if (auto trial = tamberlow::app::superviseUpdateTrial(argv); !trial) return fatal(trial.error());

  auto created = tamberlow::app::App::NewApp();
  if (!created) return fatal(created.error());
  std::shared_ptr<tamberlow::app::App> app(std::move(*created));

  const std::string& revision = tamberlow::app::frontendRevision();
  auto options = tamberlow::app::applicationOptions(tamberlow::app::embeddedFrontend(), revision);
  if (auto ok = tamberlow::app::runDesktop(std::move(app), std::move(options), revision); !ok) {
    return fatal(ok.error());
  }
  // The window has closed (shutdown ran, the store is closed): an installed update starts in
  // this process's place, so two processes never hold the data folder at once.
  if (auto relaunched = tamberlow::update::native::relaunchIfRequested(); !relaunched) {
    return fatal(relaunched.error());
  }
  return 0;
}
