/*
 * Checks the embedded file server, the header list and the extension lookup without any network or
 * window. The server tests build a handler over a small fixed set of files and call it directly
 * through one helper, then inspect the status, headers and body of the filled response. The
 * remaining tests call Headers and contentTypeFor on their own.
 */
#include "internal/shell/assets.h"

#include <gtest/gtest.h>

#include <array>

namespace tamberlow::shell {
namespace {

// The names carry no leading slash, as the server strips it from the request path before the
// lookup. The array has static storage, so the body views stay valid after a handler is gone.
constexpr std::array<base::EmbeddedFile, 3> kFiles{{
    {"assets/app-1234.js", "console.log(1)"},
    {"assets/app-1234.css", "body{}"},
    {"index.html", "<!doctype html><title>Tamberlow</title>"},
}};

// Runs one request on a fresh response. Returning it by value is fine for the body view: it points
// either into kFiles or into the string that the returned response still owns.
AssetResponse get(const AssetHandler& h, std::string path, std::string method = "GET") {
  AssetRequest req;
  req.path = std::move(path);
  req.method = std::move(method);
  AssetResponse resp;
  h(req, resp);
  return resp;
}

TEST(EmbeddedFileServer, ServesFilesByExactPathWithTheirTypes) {
  AssetHandler h = embeddedFileServer(kFiles, "default-src 'self'");
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // The last four paths fail for different reasons: "/assets/" and "/assets/../index.html" are not
  // in clean form, "//index.html" has a doubled slash, and "index.html" lacks the leading one. Two
  // of them would reach an existing file if they were normalised instead of refused.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>Tamberlow</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>Tamberlow</title>"},
      {"/assets/app-1234.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/app-1234.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets/../index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"//index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AssetResponse r = get(h, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), c.type);
    EXPECT_EQ(std::string(r.body), c.body);
  }
}

TEST(EmbeddedFileServer, PolicyOnlyOnHtmlAndOnlyWhenGiven) {
  AssetHandler h = embeddedFileServer(kFiles, "default-src 'self'; frame-src 'none'");
  EXPECT_EQ(get(h, "/").headers.get("Content-Security-Policy"),
            "default-src 'self'; frame-src 'none'");
  // get returns an empty optional for a header that is absent, which is what tells "no policy"
  // from an empty policy value.
  EXPECT_FALSE(get(h, "/assets/app-1234.js").headers.get("Content-Security-Policy"));
  AssetHandler none = embeddedFileServer(kFiles, "");
  EXPECT_FALSE(get(none, "/").headers.get("Content-Security-Policy"));
}

TEST(EmbeddedFileServer, HeadHasNoBodyAndOtherMethodsAreRefused) {
  AssetHandler h = embeddedFileServer(kFiles, "");
  AssetResponse head = get(h, "/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  AssetResponse post = get(h, "/", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.get("Allow"), "GET, HEAD");
}

// The middleware sets its header before calling the file server, so the server must add to the
// response rather than start it afresh. Both the 200 and the 404 branch are covered, and the
// lower-case lookup also relies on names comparing without case.
TEST(EmbeddedFileServer, MiddlewareHeadersSurviveTheFileServer) {
  AssetHandler files = embeddedFileServer(kFiles, "");
  AssetMiddleware mw = [](AssetHandler next) -> AssetHandler {
    return [next](const AssetRequest& req, AssetResponse& resp) {
      resp.headers.set("Cache-Control", "no-store");
      next(req, resp);
    };
  };
  AssetHandler h = mw(files);
  EXPECT_EQ(get(h, "/").headers.get("cache-control"), "no-store");
  EXPECT_EQ(get(h, "/nope").headers.get("Cache-Control"), "no-store");
}

TEST(Headers, SetReplacesWithoutRegardToCase) {
  Headers h;
  // add does not look for an existing name, so the list holds two entries here until set folds
  // them into one.
  h.add("X-A", "1");
  h.add("x-a", "2");
  h.set("X-a", "3");
  ASSERT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.get("X-A"), "3");
  h.remove("x-A");
  EXPECT_FALSE(h.get("X-A"));
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(contentTypeFor("a/b.SVG"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("a.woff2"), "font/woff2");
  EXPECT_EQ(contentTypeFor("noext"), "application/octet-stream");
  // The dot belongs to a directory, so the file itself has no extension.
  EXPECT_EQ(contentTypeFor("dir.v1/file"), "application/octet-stream");
}

}  // namespace
}  // namespace tamberlow::shell
