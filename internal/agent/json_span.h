// Spans of JSON text that is already known to be well-formed (the agents' stream lines, after a
// full parse has accepted them). The adapters read the fields they need straight from a line's
// text, so that raw values (a tool call's input and result, the structured output) keep the
// very bytes the agent wrote and their sizes count as written. None of these functions checks
// the grammar, so every caller accepts the text first: on text that is not JSON the spans come
// out wrong and ForEachMember may throw.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/error.h"

namespace tamberlow::agent::jsonspan {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position of the first character at or after i that is not JSON white space.
inline size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// s[i] is a string's opening quote; returns the position after the closing one.
size_t SkipString(std::string_view s, size_t i);

// s[i] starts a value; returns the position after it.
size_t SkipValue(std::string_view s, size_t i);

enum class Kind { Null, Bool, Number, String, Array, Object };

// A value span's kind, by its first character; the empty span reads as null.
Kind KindOf(std::string_view value);

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

// Calls f(key literal with its quotes, value span) for each member of an object span, in order,
// and stops at the first error f returns.
template <class F>
base::Status ForEachMember(std::string_view object, F&& f) {
  size_t i = SkipSpace(object, 1);
  while (i < object.size() && object[i] != '}') {
    size_t keyStart = i;
    i = SkipString(object, i);
    std::string_view key = object.substr(keyStart, i - keyStart);
    i = SkipSpace(object, SkipSpace(object, i) + 1);  // past the colon
    size_t valueStart = i;
    i = SkipValue(object, i);
    if (base::Status st = f(key, object.substr(valueStart, i - valueStart)); !st) return st;
    i = SkipSpace(object, i);
    if (i < object.size() && object[i] == ',') i = SkipSpace(object, i + 1);
  }
  return {};
}

// Calls f(index, element span) for each element of an array span, in order, and stops at the
// first error f returns.
template <class F>
base::Status ForEachElement(std::string_view array, F&& f) {
  size_t i = SkipSpace(array, 1);
  size_t index = 0;
  while (i < array.size() && array[i] != ']') {
    size_t start = i;
    i = SkipValue(array, i);
    if (base::Status st = f(index++, array.substr(start, i - start)); !st) return st;
    i = SkipSpace(array, i);
    if (i < array.size() && array[i] == ',') i = SkipSpace(array, i + 1);
  }
  return {};
}

}  // namespace tamberlow::agent::jsonspan
