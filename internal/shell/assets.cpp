/*
 * Answers page requests from files held in memory. embeddedFileServer indexes the files by name
 * once and returns a handler that keeps the index; for a request the handler checks the method,
 * then the path, then looks the name up and derives the content type from the extension. It writes
 * headers by replacing those of the same name, so others that a wrapping middleware set earlier
 * remain. File bodies are views of the embedded bytes, while error texts are owned by the
 * response.
 */
#include "internal/shell/assets.h"

#include <algorithm>
#include <unordered_map>

#include "internal/base/text.h"

namespace tamberlow::shell {

namespace {

bool sameName(std::string_view a, std::string_view b) { return base::equalFold(a, b); }

}  // namespace

// Removing first and appending after means a replaced header moves to the end: with A, B stored,
// setting A leaves B, A.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return sameName(e.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

// The view is taken from the shared string, not from `bytes`, which ends with this call. Copies of
// the response share that heap string, so their `body` stays valid even when the text is short
// enough to sit inside the string object.
void AssetResponse::setBody(std::string bytes) {
  ownedBody = std::make_shared<const std::string>(std::move(bytes));
  body = *ownedBody;
}

std::string contentTypeFor(std::string_view name) {
  static const std::unordered_map<std::string_view, std::string_view> types = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  // The directory part goes first, or "dir.v1/file" would yield the extension "v1/file".
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : std::string(it->second);
}

AssetHandler embeddedFileServer(std::span<const base::EmbeddedFile> files, std::string csp) {
  // Copies of the returned handler share this one index.
  auto byName = std::make_shared<std::unordered_map<std::string, std::string_view>>();
  // Names are copied but the data is only viewed, so the bytes must outlive the handler. With
  // duplicate names emplace keeps the first file.
  for (const auto& f : files) byName->emplace(std::string(f.name), f.data);
  return [byName, csp = std::move(csp)](const AssetRequest& req, AssetResponse& resp) {
    auto plain = [&](int status, std::string text) {
      resp.status = status;
      resp.headers.set("Content-Type", "text/plain; charset=utf-8");
      resp.setBody(std::move(text));
    };
    if (req.method != "GET" && req.method != "HEAD") {
      resp.headers.set("Allow", "GET, HEAD");
      plain(405, "405 method not allowed\n");
      return;
    }
    // Only clean absolute paths name files; anything else ("//x", "/a/../b", "/x/") is missing.
    std::string name;
    if (req.path == "/") {
      name = "index.html";
    } else if (!req.path.starts_with("/") || base::cleanPath(req.path) != req.path) {
      plain(404, "404 page not found\n");
      return;
    } else {
      // Embedded names have no leading slash: "/assets/a.js" looks up "assets/a.js".
      name = req.path.substr(1);
    }
    auto it = byName->find(name);
    if (it == byName->end()) {
      plain(404, "404 page not found\n");
      return;
    }
    std::string type = contentTypeFor(name);
    resp.status = 200;
    if (type.starts_with("text/html") && !csp.empty()) {
      resp.headers.set("Content-Security-Policy", csp);
    }
    resp.headers.set("Content-Type", std::move(type));
    // HEAD gets the same status and headers as GET, but the body is left as it was.
    if (req.method == "GET") resp.body = it->second;
  };
}

}  // namespace tamberlow::shell
