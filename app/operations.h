// The table of App's public operations that the window shell binds to the page: each takes
// the page's arguments (a JSON array, in order) and answers one JSON result or one error.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The JSON kind an argument of type T must have, in the words of the refusal.
template <class T>
constexpr std::string_view argumentKind() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "an integer";
  } else if constexpr (IsVector<T>::value) {
    return "a list";
  } else {
    return "an object";
  }
}

template <class T>
bool hasArgumentKind(const base::json::Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.is_boolean();
  } else if constexpr (std::is_integral_v<T>) {
    return v.is_number_integer();
  } else if constexpr (IsVector<T>::value) {
    return v.is_array();
  } else {
    return v.is_object();
  }
}

}  // namespace detail

// Binds a function of decoded arguments: the page's arguments must be exactly as many, each
// of its type's JSON kind (an operation's own arguments are required: null is refused like
// any other wrong kind) and decoded into the argument's type, the members of records leniently
// (null leaving the default); the function may answer a value, an Expected value or a Status
// (null on success).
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
    std::string wrongKind;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((detail::hasArgumentKind<std::decay_t<Args>>(args[I]) ||
              (wrongKind = fmt::format("{}: argument {} must be {}", name, I + 1,
                                       detail::argumentKind<std::decay_t<Args>>()),
               false)) &&
             ...);
    }
    (std::index_sequence_for<Args...>{});
    if (!wrongKind.empty()) return base::fail(wrongKind);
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

// Runs fn only when every check passed; the first failed check is the answer.
template <class Fn>
base::Expected<base::json::Value> afterChecks(std::initializer_list<base::Status> checks, Fn fn) {
  for (const base::Status& check : checks) {
    if (!check) return base::fail(check.error());
  }
  return detail::answer(fn());
}

}  // namespace tamberlow::app
