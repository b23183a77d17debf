// The "Check for Updates…" item of the application menu, added on the main thread by the window
// shell; these functions only queue the work and return. The window's own title bar (title,
// menu and the desktop's window buttons) is the shell's and stays as it is.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/shell/shell.h"

namespace tamberlow::app {

inline constexpr std::string_view CheckForUpdatesMenuID = "check-for-updates";
inline constexpr std::string_view CheckForUpdatesLabel = "Check for Updates\u2026";
inline constexpr std::string_view CheckForUpdatesEvent = "tamberlow:check-for-updates:v1";

// Rebinds the menu item's callback to this context and window (it shows and un-minimises the
// window, then sends "tamberlow:check-for-updates:v1" without a payload), then adds the item
// to the application menu once.
void configureNativeApplicationMenu(const base::Context& shellContext,
                                    std::shared_ptr<shell::Runtime> window);

// What the menu item runs: starts the current callback on a task of its own and returns at
// once; does nothing before the menu is configured.
void tamberlowCheckForUpdates();

}  // namespace tamberlow::app
