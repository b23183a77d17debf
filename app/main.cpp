/*
 * Chooses by the first argument between the context server, a short answer on the terminal and the
 * desktop application. Help and version return 0, a wrong option returns 2, and the other two
 * paths return the code of the function they hand over to.
 */
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/context_server.h"
#include "app/desktop.h"
#include "app/software_update.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: tamberlow [--help | --version]\n"
    "       tamberlow context-server --data-root <folder> --bundle <folder> --digest <hex>\n"
    "\n"
    "Without arguments, starts the Tamberlow desktop application: review GitHub pull requests\n"
    "with a local AI agent. A second start over the same data folder brings the open window to\n"
    "the front.\n"
    "\n"
    "  context-server  the read-only context server of one analysis; the agent tools start it\n"
    "                  when Tamberlow runs an analysis (see tamberlow context-server --help)\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "Environment:\n"
    "  TAMBERLOW_DATA_DIR  the data folder to use instead of $XDG_DATA_HOME/Tamberlow\n"
    "                      (~/.local/share/Tamberlow)\n";

// Writes by length, as a string_view need not end in a null byte.
void write(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  // A child that exits early must not kill us when we write its standard input.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc >= 2) {
    std::string_view first(argv[1]);
    if (first == "context-server") {
      // Leaves out the program name and the subcommand; with nothing after them the range is empty
      // and so is the vector.
      std::vector<std::string> args(argv + 2, argv + argc);
      return tamberlow::app::runContextServer(args, stdin, stdout, stderr);
    }
    // An option answers on its own: nothing below opens a window or touches the data folder.
    // Other arguments are not read and the desktop application starts.
    if (first.starts_with('-')) {
      bool help = first == "--help" || first == "-h";
      bool version = first == "--version";
      // Prepared before it is known to be needed: "--help" alone returns first, "--help x"
      // complains about x, and "--other x" complains about --other.
      std::string complaint = "unknown option " + std::string(first);
      if ((help || version) && argc > 2) complaint = "unexpected argument " + std::string(argv[2]);
      if (help && argc == 2) {
        write(stdout, kUsage);
        return 0;
      }
      if (version && argc == 2) {
        write(stdout, "Tamberlow " + std::string(tamberlow::app::currentVersion()) + "\n");
        return 0;
      }
      write(stderr, "tamberlow: " + complaint + "\n\n" + std::string(kUsage));
      return 2;
    }
  }
  return tamberlow::app::launchDesktop(argv);
}
