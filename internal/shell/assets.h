// Serving the embedded web UI: a small request/response model, the embedded file server and
// the middleware hook the application puts in front of it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/embed.h"

namespace tamberlow::shell {

// Response headers in the order they were set; names compare without regard to case.
class Headers {
 public:
  // Replaces every header of that name with one of the given value.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value of that name, if any.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct AssetRequest {
  std::string method = "GET";
  std::string path = "/";  // the URI's path, percent-decoded, always starting with "/"
  base::Context context = base::Context::background();
};

struct AssetResponse {
  int status = 200;
  Headers headers;
  // The body: either a view of bytes that live as long as the process (embedded files) or
  // bytes owned by the response.
  std::string_view body;
  std::shared_ptr<const std::string> ownedBody;

  void setBody(std::string bytes);
};

// A handler fills the response for a request. A middleware wraps the next handler: it may set
// headers before calling it, change the request it passes on, or answer by itself.
using AssetHandler = std::function<void(const AssetRequest&, AssetResponse&)>;
using AssetMiddleware = std::function<AssetHandler(AssetHandler next)>;

// The MIME type for a file name by its extension ("application/octet-stream" when unknown).
std::string contentTypeFor(std::string_view name);

// Serves the embedded files: "/" is "index.html", every other path names a file exactly
// (no directory listings, no index pages below the root). A missing file, a path that is not
// clean or a method other than GET and HEAD answers 404 or 405 with a short text body.
// HTML responses carry the Content-Security-Policy `csp` when it is not empty.
AssetHandler embeddedFileServer(std::span<const base::EmbeddedFile> files, std::string csp);

}  // namespace tamberlow::shell
