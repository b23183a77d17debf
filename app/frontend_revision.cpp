// The revision of the web UI embedded in this executable, computed once at process start.
#include "app/frontend.h"

namespace tamberlow::app {

namespace {
const std::string kFrontendRevision = embeddedFrontendRevision(embeddedFrontend());
}  // namespace

const std::string& frontendRevision() { return kFrontendRevision; }

}  // namespace tamberlow::app
