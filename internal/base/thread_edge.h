// The edge of a thread of ours. No exception leaves a thread's function: the function runs its
// work through catchAtEdge, and what the work let out ends only that work, as an error.
#pragma once

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace tamberlow::base {

// The error every edge error wraps, so that callers can tell a thrown failure apart.
inline const Error ErrUncaughtException = Error::sentinel("uncaught exception");

// "<what>: <the exception's text>", wrapping ErrUncaughtException; an exception that is not a
// std::exception reads "<what>: uncaught exception".
Error edgeError(std::string_view what, const std::exception_ptr& thrown) noexcept;

// Runs f(); returns nullopt when it returns, and edgeError(what, ...) when it throws.
template <class F>
std::optional<Error> catchAtEdge(std::string_view what, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return std::nullopt;
  } catch (...) {
    return edgeError(what, std::current_exception());
  }
}

}  // namespace tamberlow::base
