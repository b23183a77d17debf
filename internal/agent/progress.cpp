/*
 * Compares each text with the last one passed; a refused text changes nothing, so steady repeats
 * still pass once per interval.
 */
#include "internal/agent/progress.h"

namespace tamberlow::agent {

bool ProgressGate::Allow(std::string_view text, base::SteadyTime now) {
  if (text.empty()) return false;
  if (lastAt_ && text == lastMessage_ && now - *lastAt_ < interval_) return false;
  lastMessage_ = std::string(text);
  lastAt_ = now;
  return true;
}

}  // namespace tamberlow::agent
