#include "internal/base/thread_edge.h"

#include <string>

namespace tamberlow::base {

Error edgeError(std::string_view what, const std::exception_ptr& thrown) noexcept {
  try {
    std::string text(what);
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      text += std::string(": ") + e.what();
    } catch (...) {
      text += ": " + ErrUncaughtException.text();
    }
    return Error::withCause(std::move(text), ErrUncaughtException);
  } catch (...) {
    // No memory for the text: the sentinel alone still says what happened.
    return ErrUncaughtException;
  }
}

}  // namespace tamberlow::base
