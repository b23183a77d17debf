// The desktop wiring of a built App: its bound operations, lifecycle hooks and event sink on
// the window shell, then the shell's run loop. The executable and the test window programs run
// the same wiring.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "internal/base/error.h"
#include "internal/shell/shell.h"

namespace tamberlow::app {

// Runs the window until it closes. `options` are the window options (applicationOptions, with
// whatever a test program adds); the operations, the hooks and the event sink are set here.
// Calls still running when the window closes keep `app` alive until they end. `revision` is the
// embedded UI's revision the page is moved to.
base::Status runDesktop(std::shared_ptr<App> app, shell::Options options,
                        const std::string& revision);

}  // namespace tamberlow::app
