#include "app/frontend.h"

#include "app/third_party_notices.h"
#include "app/window_controls_linux.h"
#include "internal/base/sha256.h"
#include "internal/shell/bridge.h"

#ifndef TAMBERLOW_BUILD_TYPE
#define TAMBERLOW_BUILD_TYPE "production"
#endif
#ifndef TAMBERLOW_VERSION
#define TAMBERLOW_VERSION "0.0.0"
#endif

namespace tamberlow::app {

// The application icon in its built sizes (48 and 256 pixels), embedded at build time.
std::span<const base::EmbeddedFile> applicationIcons();

std::string embeddedFrontendRevision(std::span<const base::EmbeddedFile> files) {
  for (const base::EmbeddedFile& f : files) {
    if (f.name == "index.html") return base::sha256Hex(f.data).substr(0, 16);
  }
  return "unavailable";
}

std::string frontendRevisionPath(std::string_view revision) {
  return "/__frontend/" + std::string(revision) + "/";
}

shell::AssetMiddleware preventFrontendCaching(std::string revisionPath) {
  return [revisionPath = std::move(revisionPath)](shell::AssetHandler next) -> shell::AssetHandler {
    return [revisionPath, next = std::move(next)](const shell::AssetRequest& req,
                                                  shell::AssetResponse& resp) {
      resp.headers.set("Cache-Control", "no-store, max-age=0");
      resp.headers.set("Pragma", "no-cache");
      resp.headers.set("Expires", "0");
      if (req.path == revisionPath) {
        shell::AssetRequest copy = req;
        // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
        // basic_string::_M_replace when a one-character literal is assigned to a string: a false
        // positive (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
        copy.path = "/";
#pragma GCC diagnostic pop
        next(copy, resp);
        return;
      }
      next(req, resp);
    };
  };
}

std::string frontendContentSecurityPolicy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' https:; font-src 'self'; connect-src 'self'; frame-src 'none'; "
         "child-src 'none'; worker-src 'self'; object-src 'none'; base-uri 'self'; "
         "form-action 'none'; frame-ancestors 'none'";
}

std::string_view buildType() { return TAMBERLOW_BUILD_TYPE; }

shell::Options applicationOptions(std::span<const base::EmbeddedFile> assets,
                                  const std::string& revision) {
  shell::Options o;
  o.title = "Tamberlow";
  o.width = 1440;
  o.height = 900;
  o.minWidth = 1024;
  o.minHeight = 700;
  o.programName = "tamberlow";
  o.version = TAMBERLOW_VERSION;
  o.aboutComments = "Review GitHub pull requests chapter by chapter with a local AI agent.";
  o.aboutLicense = aboutLicenseText();
  for (const base::EmbeddedFile& icon : applicationIcons()) o.iconPngs.push_back(icon.data);
  o.assets = assets;
  o.middleware = preventFrontendCaching(frontendRevisionPath(revision));
  o.contentSecurityPolicy = frontendContentSecurityPolicy();
  o.buildType = std::string(buildType());
  // The page loads at its revision path from the start, where the page-ready hook would move it:
  // one load of the page, not one at "/" and then another.
  if (o.buildType != "dev") o.startPath = frontendRevisionPath(revision);
  return o;
}

void preparePage(const base::Context& shellContext, const std::shared_ptr<shell::Runtime>& window,
                 const std::string& revision) {
  if (!window) return;
  configureNativeApplicationMenu(shellContext, window);
  if (window->buildType() != "dev") {
    window->runScript(shell::moveToPathScript(frontendRevisionPath(revision)));
  }
}

}  // namespace tamberlow::app
