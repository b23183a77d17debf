// What the concerns of app/ share with App and with one another: the event sink and the events'
// names, the short message a failure is shown with, the test for a cancelled analysis, and new
// IDs, and the data folder's lock (App takes it; the software update checks it). A concern
// includes this header, never app/app.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json_fwd.h"

namespace tamberlow::app {

// Receives the events App sends to the page: a name and an optional JSON payload.
using EventSink = std::function<void(std::string_view name, const base::json::Value* payload)>;

inline constexpr std::string_view EventOperation = "tamberlow:operation:v1";
inline constexpr std::string_view EventSession = "tamberlow:session:v1";
inline constexpr std::string_view EventUpdate = "tamberlow:update:v1";
inline constexpr std::string_view EventCheckForUpdates = "tamberlow:check-for-updates:v1";

// The two calls a concern makes up to the application, and the only ones.
struct AppHooks {
  // The shell context once startup stored it, else a background context.
  std::function<base::Context()> appContext;
  // Sends an event to the page; dropped before startup.
  EventSink emit;
};

// "Operation failed" without an error; else its text trimmed of white space and cut to its
// first 300 bytes on a code-point boundary. A tool's own words near the end of the text
// (process::ToolWords) are kept whole: the text before them is cut instead, with an ellipsis.
std::string safeMessage(const std::optional<base::Error>& err);

// True when the context was cancelled, or the error is (or wraps) a cancellation; an expired
// deadline does not count.
bool analysisWasCancelled(const base::Context& ctx, const std::optional<base::Error>& err);

// 32 lower-case hexadecimal characters from the secure random source.
base::Expected<std::string> newID();

// The file in the data folder whose lock marks the one desktop process using it.
inline constexpr std::string_view DataFolderLockName = "tamberlow.lock";
// The failure of a start over a data folder that another desktop process holds.
inline const base::Error ErrDataFolderInUse =
    base::Error::sentinel("the data folder is in use by another Tamberlow process");

// Takes the exclusive lock on the data folder's lock file, or fails with a clear message when
// another process holds it.
base::Expected<base::UniqueFd> lockDataFolder(const std::string& root);

}  // namespace tamberlow::app
