// A failed run's error as it reaches the page: the runner's own error with, after it, the end
// of the tool's standard error, where git and gh say what went wrong. Every component that
// reports a failed run of git or gh (the repository manager, the GitHub client) builds its
// error here, so the words are added once and in one form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/process/runner.h"

namespace tamberlow::process {

// The most of a tool's standard error a failure carries, in bytes.
inline constexpr size_t kToolWordsBytes = 300;

// The tool's own words inside a failure, found with base::as through any wrapping; the
// failure's text ends with them.
struct ToolWords {
  std::string Text;
};

// The end of a tool's standard error as the page may show it: white space trimmed, byte runs
// that are no UTF-8 and control characters other than the line feed and the tab each turned
// into U+FFFD, then at most kToolWordsBytes bytes from its end, cut on a character and, when
// that cut falls inside a line and a later line begins within the bytes kept, from that line
// on. Empty when the tool said nothing.
std::string LastWords(std::string_view stderrText);

// The error of a failed run (an outcome with an error): "<runner error>: <last words>", caused
// by the runner's error (so base::is finds what it wraps) and carrying ToolWords. The runner's
// error as it is when the tool said nothing, and for a cancelled run or one whose time ran out
// (the context's own error, which callers compare by identity). "tool run failed" for an
// outcome without an error.
base::Error Failure(const Outcome& out);

}  // namespace tamberlow::process
