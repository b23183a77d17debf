// The gate every live progress text passes: it drops empty texts and quick repeats of the text
// it let through last.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace tamberlow::agent {

// Used by one task only (the one that delivers the agent's output lines); holds no lock.
class ProgressGate {
 public:
  explicit ProgressGate(std::chrono::nanoseconds interval) : interval_(interval) {}

  // Whether the text is to be sent: never an empty text; the text let through last only when
  // at least the interval has passed since it was let through. A text that passes becomes the
  // last one and restarts the clock.
  bool Allow(std::string_view text, base::SteadyTime now);

 private:
  std::chrono::nanoseconds interval_;
  std::string lastMessage_;
  std::optional<base::SteadyTime> lastAt_;  // unset before the first text passed
};

inline ProgressGate NewProgressGate(std::chrono::nanoseconds interval) {
  return ProgressGate(interval);
}

}  // namespace tamberlow::agent
