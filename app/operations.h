// The table of App's public operations that the window shell binds to the page: each takes
// the page's arguments (a JSON array, in order) and answers one JSON result or one error.
#pragma once

#include "app/app.h"
#include "internal/shell/shell.h"

namespace tamberlow::app {

shell::Operations appOperations(App& app);

}  // namespace tamberlow::app
