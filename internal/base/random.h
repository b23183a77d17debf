// Identifiers from the system's secure random source.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace tamberlow::base {

// n bytes from getrandom(2).
Expected<std::string> randomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal characters.
Expected<std::string> randomHex(size_t n);
// 16 random bytes as 32 lower-case hexadecimal characters.
Expected<std::string> newID();

}  // namespace tamberlow::base
