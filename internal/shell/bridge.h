// What passes between the page and the shell: the page origin, the script that defines the
// bound object and the runtime services in the page, and the checks on messages and links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tamberlow::shell {

// The page is served from its own origin; nothing else may reach the bound operations.
inline constexpr std::string_view AppScheme = "tamberlow";
inline constexpr std::string_view AppHost = "app";
inline constexpr std::string_view PageOrigin = "tamberlow://app";
inline constexpr std::string_view PageURL = "tamberlow://app/";

// The script message handler the page posts to, and the global the page script defines.
inline constexpr std::string_view MessageHandlerName = "tamberlow";
inline constexpr std::string_view PageGlobalName = "tamberlow";
// The function the shell calls in the page to deliver an event.
inline constexpr std::string_view EventEntryName = "__tamberlowEmit";

// True when the URI's scheme is the app scheme (any case) and its host is exactly the app
// host, with no user information and no port.
bool isAppURI(std::string_view uri);

struct PageScriptConfig {
  std::string bindingName;              // the bound object's name under the page global
  std::vector<std::string> operations;  // its functions, one per bound operation
  std::string token;                    // proves that a message comes from this script
  std::string buildType;
};

// The script injected at document start into the top frame: defines
// window.tamberlow.<bindingName>.<operation>(...args) → Promise of the result,
// window.tamberlow.runtime (eventsOn, openURL, quit, minimise, toggleMaximise, buildType) and the
// event entry the shell calls.
std::string pageRuntimeScript(const PageScriptConfig& config);

// The body run in the page (with the arguments `name` and `payload`, the payload's JSON text or
// "" for none) to deliver one event.
std::string eventDeliveryScript();

// A message the page posted: a call of a bound operation ("call") or of a runtime service
// ("runtime"), with its arguments as a JSON array.
struct PageMessage {
  std::string kind;
  std::string name;
  std::string argsJson;  // the arguments' JSON text (an array)
};

// The longest page message (one call and its arguments) the shell takes.
inline constexpr size_t kMaxPageMessageBytes = 16 << 20;

// Reads a posted message (its JSON text); refuses a message longer than kMaxPageMessageBytes
// before decoding any of it, and anything without the script's token, an unknown kind, a
// missing name or arguments that are not a JSON array.
base::Expected<PageMessage> parsePageMessage(std::string_view json, std::string_view token);

// The native open-URL service accepts only https links with a host.
base::Status checkOpenURL(std::string_view url);

// A script that moves the page to `path` on the app origin unless it is there already.
std::string moveToPathScript(std::string_view path);

}  // namespace tamberlow::shell
