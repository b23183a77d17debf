#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/context_server.h"
#include "internal/base/time.h"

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

  auto app = tamberlow::app::App::NewApp();
  if (!app) return fatal(app.error());

  tamberlow::base::Context ctx = tamberlow::base::Context::background();
  (*app)->startup(ctx);
  (*app)->shutdown(ctx);
  return 0;
}
