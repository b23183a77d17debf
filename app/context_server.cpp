#include "app/context_server.h"

namespace tamberlow::app {

int runContextServer(const std::vector<std::string>&, FILE*, FILE*, FILE* err) {
  // The server itself arrives with the analysis-context component; until then every start is
  // refused the way a bad command line is.
  std::fputs("context-server requires --data-root, --bundle, and --digest with no extra arguments\n",
             err);
  return 2;
}

}  // namespace tamberlow::app
