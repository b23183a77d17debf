// Long test strings: built by appending into one reserved string, never by operator+ on a
// temporary (a text and a literal are joined with base::join, out of line). GCC 12 at -O2 (not at -O3 or -O0) reports `std::string(n, c) + "literal"` as a copy
// out of the bounds of a short string's local buffer (-Warray-bounds on basic_string's inlined
// memcpy), a false positive of its string warnings that a pragma at the call does not silence:
// it is placed inside libstdc++'s char_traits.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::testing {

// `count` copies of `c`, then `tail`.
inline std::string repeated(std::size_t count, char c, std::string_view tail = {}) {
  std::string out;
  out.reserve(count + tail.size());
  out.append(count, c);
  out.append(tail);
  return out;
}

}  // namespace tamberlow::testing
