/*
 * Builds the scripts that the shell runs in the page and checks what comes back from it.
 * pageRuntimeScript joins a fixed JavaScript function with a JSON configuration holding the token;
 * the page code puts that token in each message it posts, and parsePageMessage refuses a message
 * without it. Events go the other way, through the function that eventDeliveryScript looks up on
 * the window. The origin and link checks share one small URI splitter.
 */
#include "internal/shell/bridge.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::shell {

namespace {

// The views point into the string given to splitURI. When `ok` is false the scheme may still be
// filled in, so `ok` has to be tested first.
struct SplitURI {
  std::string_view scheme;
  std::string_view authority;
  bool ok = false;
};

SplitURI splitURI(std::string_view uri) {
  SplitURI out;
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  out.scheme = uri.substr(0, colon);
  for (char c : out.scheme) {
    bool valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '-' || c == '.';
    if (!valid) return out;
  }
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  out.authority = rest.substr(0, end);
  out.ok = true;
  return out;
}

bool hasControlOrSpace(std::string_view s) {
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up from turning negative and passing for
  // control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A parenthesised function that does nothing until pageRuntimeScript appends its argument list. It
// defines nothing in a subframe, without the message handler, or when the global already exists.
// Arguments travel as JSON text inside the message and replies are parsed back from text, with an
// empty reply becoming null. emit walks a copy of the listener list, so a callback may unsubscribe
// during delivery, and an exception in one callback does not stop the others.
constexpr std::string_view kPageRuntime = R"JS(
(function (config) {
  'use strict';
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[config.handler];
  if (!handler || window[config.global] !== undefined) return;
  const token = config.token;

  function post(kind, name, args) {
    let text;
    try {
      text = JSON.stringify(args);
    } catch (err) {
      return Promise.reject(err);
    }
    return handler.postMessage({ token: token, kind: kind, name: name, args: text });
  }
  function decode(text) {
    return typeof text === 'string' && text !== '' ? JSON.parse(text) : null;
  }

  const bound = Object.create(null);
  for (const name of config.operations) {
    bound[name] = function () {
      return post('call', name, Array.prototype.slice.call(arguments)).then(decode);
    };
  }

  const listeners = new Map();
  function eventsOn(name, callback) {
    if (typeof callback !== 'function') return function () {};
    const key = String(name);
    let list = listeners.get(key);
    if (!list) {
      list = [];
      listeners.set(key, list);
    }
    const entry = { callback: callback };
    list.push(entry);
    return function () {
      const current = listeners.get(key);
      if (!current) return;
      const at = current.indexOf(entry);
      if (at >= 0) current.splice(at, 1);
      if (current.length === 0) listeners.delete(key);
    };
  }

  function emit(name, payload) {
    const list = listeners.get(name);
    if (!list) return;
    const hasPayload = typeof payload === 'string' && payload !== '';
    let value;
    if (hasPayload) value = JSON.parse(payload);
    for (const entry of list.slice()) {
      try {
        if (hasPayload) entry.callback(value);
        else entry.callback();
      } catch (err) {
        console.error(err);
      }
    }
  }

  const runtime = Object.freeze({
    eventsOn: eventsOn,
    openURL: function (url) { return post('runtime', 'openURL', [String(url)]).then(decode); },
    quit: function () { return post('runtime', 'quit', []).then(decode); },
    minimise: function () { return post('runtime', 'minimise', []).then(decode); },
    toggleMaximise: function () { return post('runtime', 'toggleMaximise', []).then(decode); },
    setTheme: function (choice) { return post('runtime', 'setTheme', [String(choice)]).then(decode); },
    buildType: config.buildType,
  });
  const page = Object.create(null);
  page[config.binding] = Object.freeze(bound);
  page.runtime = runtime;
  Object.defineProperty(window, config.global, { value: Object.freeze(page) });
  Object.defineProperty(window, config.eventEntry, { value: emit });
})
)JS";

}  // namespace

// The whole authority is compared, so "user@app" and "app:80" fail without being taken apart. The
// host is matched with its case, unlike the scheme.
bool isAppURI(std::string_view uri) {
  SplitURI s = splitURI(uri);
  return s.ok && base::equalFold(s.scheme, AppScheme) && s.authority == AppHost;
}

std::string pageRuntimeScript(const PageScriptConfig& config) {
  base::json::Value c = base::json::Value::object();
  c["handler"] = std::string(MessageHandlerName);
  c["global"] = std::string(PageGlobalName);
  c["eventEntry"] = std::string(EventEntryName);
  c["binding"] = config.bindingName;
  c["operations"] = config.operations;
  c["token"] = config.token;
  c["buildType"] = config.buildType;
  // ASCII-only JSON is a valid JavaScript expression whatever the names hold.
  std::string text = c.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  // The script text is passed as an argument, not as the format string, so its braces are left
  // alone. The result reads "(function (config) {...})" followed by "({...});", which calls it at
  // once. Invalid UTF-8 in the configuration is replaced during the dump instead of throwing.
  return fmt::format("{}({});\n", kPageRuntime, text);
}

// The typeof test makes delivery a no-op in a page where the runtime script returned early and
// defined no entry.
std::string eventDeliveryScript() {
  return "const emit = window." + std::string(EventEntryName) +
         ";\nif (typeof emit === 'function') emit(name, payload);\n";
}

base::Expected<PageMessage> parsePageMessage(std::string_view json, std::string_view token) {
  // The limit itself is allowed: 16777216 bytes pass and 16777217 do not.
  if (json.size() > kMaxPageMessageBytes) {
    return base::fail("page message is larger than 16 MiB (16777216 bytes)");
  }
  auto parsed = base::json::parse(json);
  if (!parsed) return base::fail("malformed page message");
  const base::json::Value& v = *parsed;
  if (!v.is_object()) return base::fail("malformed page message");
  // A field of another type counts as missing, so "args":[1] is refused although "args":"[1]" is
  // accepted.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto tok = text("token");
  // The token is checked before the other fields, so a message with a wrong token gets this error
  // whatever else is wrong with it. An empty expected token refuses everything, or a message with
  // an empty token would match.
  if (!tok || token.empty() || *tok != token) return base::fail("page message refused");
  auto kind = text("kind");
  auto name = text("name");
  auto args = text("args");
  if (!kind || (*kind != "call" && *kind != "runtime")) return base::fail("malformed page message");
  if (!name || name->empty()) return base::fail("malformed page message");
  if (!args) return base::fail("malformed page message");
  // This parse only proves that the text is an array; the text itself is handed on, so the
  // receiver parses it again.
  auto argsValue = base::json::parse(*args);
  if (!argsValue || !argsValue->is_array()) return base::fail("malformed page message");
  return PageMessage{*kind, *name, *args};
}

base::Status checkOpenURL(std::string_view url) {
  SplitURI s = splitURI(url);
  if (!s.ok || !base::equalFold(s.scheme, "https") || s.authority.empty() ||
      hasControlOrSpace(url)) {
    return base::fail("only https links can be opened in the browser");
  }
  // The host is what follows any user information; it must not be empty.
  std::string_view host = s.authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty() || host.starts_with(":")) {
    return base::fail("only https links can be opened in the browser");
  }
  return {};
}

std::string moveToPathScript(std::string_view path) {
  base::json::Value p = std::string(path);
  base::json::Value target = std::string(PageOrigin) + std::string(path);
  // Dumping as JSON quotes and escapes the text, so a quote in the path cannot end the JavaScript
  // string.
  auto dump = [](const base::json::Value& v) {
    return v.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  };
  return "if (window.location.pathname !== " + dump(p) + ") window.location.replace(" +
         dump(target) + ");\n";
}

}  // namespace tamberlow::shell
