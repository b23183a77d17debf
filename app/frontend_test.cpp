#include "app/frontend.h"

#include <gtest/gtest.h>

#include <array>

#include "internal/base/sha256.h"
#include "internal/shell/bridge.h"

namespace tamberlow::app {
namespace {

constexpr std::string_view kIndex = "<!doctype html><html lang=\"en\"><title>Tamberlow</title></html>";
constexpr std::array<base::EmbeddedFile, 2> kFiles{{
    {"assets/index-abc.js", "export {}"},
    {"index.html", kIndex},
}};

shell::AssetResponse serve(const shell::AssetHandler& h, std::string path) {
  shell::AssetRequest req;
  req.path = std::move(path);
  shell::AssetResponse resp;
  h(req, resp);
  return resp;
}

TEST(FrontendRevision, FirstEightBytesOfTheIndexDigest) {
  std::string want = base::sha256Hex(kIndex).substr(0, 16);
  EXPECT_EQ(embeddedFrontendRevision(kFiles), want);
  EXPECT_EQ(want.size(), 16u);
  EXPECT_EQ(frontendRevisionPath(want), "/__frontend/" + want + "/");
}

TEST(FrontendRevision, UnavailableWithoutAnIndexPage) {
  constexpr std::array<base::EmbeddedFile, 1> noIndex{{{"assets/index-abc.js", "export {}"}}};
  EXPECT_EQ(embeddedFrontendRevision(noIndex), "unavailable");
  EXPECT_EQ(embeddedFrontendRevision({}), "unavailable");
  EXPECT_EQ(frontendRevisionPath(embeddedFrontendRevision({})), "/__frontend/unavailable/");
}

TEST(PreventFrontendCaching, RevisionPathExactlyServesTheIndex) {
  std::string revision = embeddedFrontendRevision(kFiles);
  std::string path = frontendRevisionPath(revision);
  shell::AssetHandler h = preventFrontendCaching(path)(shell::embeddedFileServer(kFiles, "csp"));
  struct Case {
    std::string path;
    int status;
    bool index;
  };
  const Case cases[] = {
      {"/", 200, true},
      {path, 200, true},
      {path + "index.html", 404, false},
      {path + "assets/index-abc.js", 404, false},
      {path.substr(0, path.size() - 1), 404, false},   // without the closing slash
      {"/__frontend/0000000000000000/", 404, false},    // another revision
      {"/__frontend/", 404, false},
      {"/assets/index-abc.js", 200, false},
      {"/missing.css", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    shell::AssetResponse r = serve(h, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(std::string(r.body) == kIndex, c.index);
    // Every response, a missing file's too, carries the three headers.
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store, max-age=0");
    EXPECT_EQ(r.headers.get("Pragma"), "no-cache");
    EXPECT_EQ(r.headers.get("Expires"), "0");
    EXPECT_TRUE(r.headers.get("Content-Type").has_value());
  }
}

TEST(PreventFrontendCaching, PassesTheRequestContextOn) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::optional<base::Context> seen;
  std::string seenPath;
  shell::AssetHandler h = preventFrontendCaching("/__frontend/r/")(
      [&](const shell::AssetRequest& req, shell::AssetResponse&) {
        seen = req.context;
        seenPath = req.path;
      });
  shell::AssetRequest req;
  req.path = "/__frontend/r/";
  req.context = ctx;
  shell::AssetResponse resp;
  h(req, resp);
  EXPECT_EQ(seenPath, "/");
  ASSERT_TRUE(seen);
  cancel();
  EXPECT_TRUE(seen->done());
}

TEST(ApplicationOptions, WindowAndPolicy) {
  shell::Options o = applicationOptions(kFiles, "rev");
  EXPECT_EQ(o.title, "Tamberlow");
  EXPECT_EQ(o.width, 1440);
  EXPECT_EQ(o.height, 900);
  EXPECT_EQ(o.minWidth, 1024);
  EXPECT_EQ(o.minHeight, 700);
  EXPECT_EQ(o.assets.size(), kFiles.size());
  EXPECT_TRUE(o.buildType == "production" || o.buildType == "dev");
  const std::string& csp = o.contentSecurityPolicy;
  for (const char* part : {"script-src 'self';", "style-src 'self' 'unsafe-inline';",
                           "img-src 'self' https:;", "frame-src 'none';", "object-src 'none';"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(csp.find("wasm"), std::string::npos);
  shell::AssetResponse r = serve(o.middleware(shell::embeddedFileServer(kFiles, csp)), "/__frontend/rev/");
  EXPECT_EQ(std::string(r.body), kIndex);
}

}  // namespace
}  // namespace tamberlow::app
