#include "app/operations.h"

#include "app/third_party_notices.h"
#include "internal/base/json.h"

namespace tamberlow::app {

namespace {

using base::json::Value;

// Refuses a call whose argument count differs from the operation's.
base::Status arity(std::string_view name, const Value& args, size_t want) {
  size_t got = args.is_array() ? args.size() : 0;
  if (!args.is_array() || got != want) {
    return base::fail(fmt::format("{} takes {} argument{}, got {}", name, want, want == 1 ? "" : "s",
                                  got));
  }
  return {};
}

}  // namespace

shell::Operations appOperations(App& app) {
  shell::Operations ops;
  ops["OpenThirdPartyNotices"] = [&app](const Value& args) -> base::Expected<Value> {
    if (auto ok = arity("OpenThirdPartyNotices", args, 0); !ok) return base::fail(ok.error());
    if (auto ok = openThirdPartyNotices(app.appContext()); !ok) return base::fail(ok.error());
    return Value(nullptr);
  };
  return ops;
}

}  // namespace tamberlow::app
