// The loose JSON reading rules of the access accounting, and its two text rules, exposed for
// the tests.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace tamberlow::agent::detail {

using base::json::Value;

// The bytes as one JSON value; none for empty bytes or bytes that are not one JSON value. A
// JSON string whose content is itself JSON is replaced by that content, parsed.
std::optional<Value> jsonValue(std::string_view bytes);

// The value when it is an object, else an empty object (taken over, never copied).
Value jsonObject(std::optional<Value> value);
// The member when it is a string, else empty text.
std::string jsonString(const Value& object, std::string_view key);
// The member when it is a number, read as a double and truncated toward zero; a number
// outside the signed 64-bit range gives the most negative 64-bit integer; else 0.
int64_t jsonInt(const Value& object, std::string_view key);
// A double truncated toward zero to 64 bits, without the undefined cast of an out-of-range
// value: outside [-2^63, 2^63) (and NaN) gives the most negative 64-bit integer.
int64_t truncateToInt64(double d);

// Depth-first search for the first member named `key`: an object's own member when it has one
// (a null member ends the search in that object), else each member's value in turn; each
// element of an array in order; the parsed content of a string that holds JSON. Parsed
// contents are kept in `arena`, which must outlive the result. Null when nothing is found.
const Value* nestedValue(const Value& root, std::string_view key, std::deque<Value>& arena);
// The same search, where only a member holding a string counts as found: a member of that
// name holding anything else is searched like any other value. Envelopes that carry both a
// "content" list and structured content need it to reach the tool's own "content" text.
const Value* nestedStringMember(const Value& root, std::string_view key, std::deque<Value>& arena);

int64_t nestedInt(const std::optional<Value>& root, std::string_view key);
std::string nestedString(const std::optional<Value>& root, std::string_view key);
// The found array (inside `root` or `arena`), else an empty array.
const Value& nestedArray(const std::optional<Value>& root, std::string_view key,
                         std::deque<Value>& arena);
// The first string-valued member named `key`, or empty text.
std::string nestedStringValue(const std::optional<Value>& root, std::string_view key);

// A preview-only decision's reason: not empty, valid UTF-8, at most 320 bytes and 240
// characters, no character below U+0020, no U+007F, no bidirectional control character.
bool validOmissionReason(std::string_view reason);
// True for the characters with the Unicode property Bidi_Control.
bool isBidiControl(char32_t r);

// The path as a progress text shows it: trimmed; empty when blank or holding a control or
// bidirectional control character; longer than 160 characters cut to 159 and "…".
std::string safeActivityPath(std::string_view path);

}  // namespace tamberlow::agent::detail
