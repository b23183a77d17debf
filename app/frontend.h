// Serving the embedded web UI: its revision, the revision path and the middleware that keeps
// the web view from caching any of it, and the window options the entry point hands the shell.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/embed.h"
#include "internal/shell/shell.h"

namespace tamberlow::app {

// The embedded built web UI (frontend/dist); a test build embeds its test asset set instead.
std::span<const base::EmbeddedFile> embeddedFrontend();

// The revision of an embedded set: the first 8 bytes of the SHA-256 of its index page as 16
// lower-case hexadecimal characters, or "unavailable" when it has no index page.
std::string embeddedFrontendRevision(std::span<const base::EmbeddedFile> files);

// The revision of the embedded web UI, computed once when the process starts.
const std::string& frontendRevision();

// "/__frontend/" + revision + "/".
std::string frontendRevisionPath(std::string_view revision);

// Every response gets "Cache-Control: no-store, max-age=0", "Pragma: no-cache" and
// "Expires: 0" before the file server runs; the revision path itself (exactly) serves the
// index page, every other path passes unchanged.
shell::AssetMiddleware preventFrontendCaching(std::string revisionPath);

// The policy of the index page: scripts from the app only, inline styles (the highlighter
// writes style attributes), images from the app and https, no frames, no plug-ins.
std::string frontendContentSecurityPolicy();

// "production" or "dev", as the build was configured.
std::string_view buildType();

// The window options: title, sizes, the embedded files behind preventFrontendCaching, the
// policy and the build type. The entry point adds the operations and the hooks.
shell::Options applicationOptions(std::span<const base::EmbeddedFile> assets,
                                  const std::string& revision);

// The page-ready work of every load: the "Check for Updates…" menu item, and outside
// development builds the move of the page to the revision path. The window's title bar is left
// as the desktop draws it.
void preparePage(const base::Context& shellContext, const std::shared_ptr<shell::Runtime>& window,
                 const std::string& revision);

}  // namespace tamberlow::app
