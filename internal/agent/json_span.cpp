/*
 * Finds where JSON strings and values end by scanning characters, with no tree and no allocation,
 * and tells a value's kind from its first character. SkipValue hands each string to SkipString, so
 * brackets and commas inside strings are not taken for structure.
 */
#include "internal/agent/json_span.h"

namespace tamberlow::agent::jsonspan {

size_t SkipString(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
  for (++i; i < n; ++i) {
    char c = p[i];
    if (c == '"') return i + 1;
    // Steps over the escaped character, so \" does not end the string. A backslash at the very end
    // pushes i past n, which is why n is returned below and not i.
    if (c == '\\') ++i;
  }
  return n;
}

size_t SkipValue(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
  if (i >= n) return i;
  char c = p[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, since well-formed text closes them in matching order:
    // "[{}]" counts 1, 2, 1, 0.
    int depth = 0;
    while (i < n) {
      char d = p[i];
      if (d == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return n;
  }
  while (i < n && p[i] != ',' && p[i] != '}' && p[i] != ']' && !IsSpace(p[i])) ++i;
  return i;
}

Kind KindOf(std::string_view value) {
  switch (value.empty() ? 'n' : value.front()) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return Kind::Number;
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

}  // namespace tamberlow::agent::jsonspan
