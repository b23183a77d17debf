// The table of App's public operations that the window shell binds to the page: each takes
// the page's arguments (a JSON array, in order) and answers one JSON result or one error.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "internal/base/json.h"
#include "internal/shell/shell.h"

namespace tamberlow::app {

shell::Operations appOperations(App& app);

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<base::Expected<T>> : std::true_type {};

template <class R>
base::Expected<base::json::Value> answer(R&& result) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!result) return base::fail(result.error());
    return base::json::Value(nullptr);
  } else if constexpr (IsExpected<T>::value) {
    if (!result) return base::fail(result.error());
    return base::json::toValue(*result);
  } else {
    return base::json::toValue(result);
  }
}

}  // namespace detail

// Binds a function of decoded arguments: the page's arguments must be exactly as many, each
// decoded (leniently, null leaving the default) into the argument's type; the function may
// answer a value, an Expected value or a Status (null on success).
template <class... Args, class Fn>
shell::OperationFunc bindOperation(std::string name, Fn fn) {
  return [name = std::move(name), fn = std::move(fn)](
             const base::json::Value& args) -> base::Expected<base::json::Value> {
    constexpr size_t want = sizeof...(Args);
    size_t got = args.is_array() ? args.size() : 0;
    if (!args.is_array() || got != want) {
      return base::fail(fmt::format("{} takes {} argument{}, got {}", name, want,
                                    want == 1 ? "" : "s", got));
    }
    std::tuple<std::decay_t<Args>...> values;
    base::Status decoded;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((decoded = base::json::fromValue(args[I], std::get<I>(values)),
              decoded.has_value()) && ...);
    }(std::index_sequence_for<Args...>{});
    if (!decoded) return base::fail(base::wrap("decode " + name + " arguments", decoded.error()));
    return detail::answer(std::apply(fn, std::move(values)));
  };
}

}  // namespace tamberlow::app
