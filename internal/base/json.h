// JSON binding of plain records through one field table per record.
//
//   const auto kOrgFields = std::make_tuple(
//       json::field("login", &Organization::Login),
//       json::field("ssoUrl", &Organization::SSOURL, json::kOmitEmpty));
//   TAMBERLOW_JSON_DEFINE(Organization, kOrgFields)
//
// Encoding writes the keys in table order; optional values are left out when absent and
// fields marked kOmitEmpty when empty ("", 0, false, an empty or null list); a List never
// filled is null. Decoding is lenient by default: a key binds to the field that bears it
// exactly, else to the first that bears it without regard to (ASCII) case; unknown keys are
// ignored; null leaves a field as it was; a value of the wrong JSON type fails; integer fields
// take integer literals only (no fraction, no exponent, within range). Strict decoding also
// refuses keys that match no field even without regard to case.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/list.h"
#include "internal/base/time.h"

namespace tamberlow::base::json {

struct DecodeState {
  bool strict = false;
  // Where the decoder is, for messages: the record type and the key being decoded.
  std::string_view typeName;
  std::string_view key;
};

struct DecodeOptions {
  bool strict = false;
};

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,
  // A time that does not parse (or is empty) reads as the zero time instead of failing.
  kLenientTime = 1u << 1,
};

template <class S, class M>
struct Field {
  std::string_view key;
  M S::*member;
  unsigned flags;
};

template <class S, class M>
constexpr Field<S, M> field(std::string_view key, M S::*member, unsigned flags = kNoFlags) {
  return Field<S, M>{key, member, flags};
}

// The fields of a base record re-aimed at a derived record, whose JSON then holds the base's
// keys first and flattened.
template <class D, class... S, class... M>
auto rebase(const std::tuple<Field<S, M>...>& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::make_tuple(Field<D, M>{f.key, static_cast<M D::*>(f.member), f.flags}...);
      },
      fields);
}

// ASCII case-insensitive key comparison.
bool equalFoldKey(std::string_view a, std::string_view b);

// What kind of JSON value v is, in the words of the decoder's messages.
std::string_view kindName(const Value& v);
Error typeError(const Value& v, std::string_view wanted, const DecodeState& st);

// --- Value codecs ------------------------------------------------------------------------
// Overloads for the standard types; records get theirs from TAMBERLOW_JSON_DEFINE and are
// found by argument-dependent lookup.

void encodeValue(Value& out, const std::string& in);
Status decodeValue(const Value& in, std::string& out, DecodeState& st);
void encodeValue(Value& out, bool in);
Status decodeValue(const Value& in, bool& out, DecodeState& st);
void encodeValue(Value& out, double in);
Status decodeValue(const Value& in, double& out, DecodeState& st);
void encodeValue(Value& out, const Time& in);
Status decodeValue(const Value& in, Time& out, DecodeState& st);
void encodeValue(Value& out, const Value& in);
Status decodeValue(const Value& in, Value& out, DecodeState& st);

Status decodeInteger(const Value& in, int64_t min, int64_t max, int64_t& out,
                     std::string_view typeName, DecodeState& st);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void encodeValue(Value& out, I in) {
  out = in;
}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Status decodeValue(const Value& in, I& out, DecodeState& st) {
  if (in.is_null()) return {};
  int64_t v = 0;
  constexpr int64_t lo = static_cast<int64_t>(std::numeric_limits<I>::min());
  constexpr int64_t hi = std::numeric_limits<I>::max() > std::numeric_limits<int64_t>::max()
                             ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(std::numeric_limits<I>::max());
  Status s = decodeInteger(in, lo, hi, v, sizeof(I) == 8 ? "int64" : "int", st);
  if (!s) return s;
  out = static_cast<I>(v);
  return {};
}

template <class T>
void encodeValue(Value& out, const std::optional<T>& in);
template <class T>
Status decodeValue(const Value& in, std::optional<T>& out, DecodeState& st);
template <class T>
void encodeValue(Value& out, const List<T>& in);
template <class T>
Status decodeValue(const Value& in, List<T>& out, DecodeState& st);
template <class T>
void encodeValue(Value& out, const std::vector<T>& in);
template <class T>
Status decodeValue(const Value& in, std::vector<T>& out, DecodeState& st);
template <class T>
void encodeValue(Value& out, const std::map<std::string, T>& in);
template <class T>
Status decodeValue(const Value& in, std::map<std::string, T>& out, DecodeState& st);

template <class T>
void encodeValue(Value& out, const std::optional<T>& in) {
  if (in) {
    encodeValue(out, *in);
  } else {
    out = nullptr;
  }
}
template <class T>
Status decodeValue(const Value& in, std::optional<T>& out, DecodeState& st) {
  if (in.is_null()) return {};
  T v = out ? *out : T{};
  Status s = decodeValue(in, v, st);
  if (!s) return s;
  out = std::move(v);
  return {};
}

template <class C>
void encodeArray(Value& out, const C& in) {
  out = Value::array();
  for (const auto& item : in) {
    Value v;
    encodeValue(v, item);
    out.push_back(std::move(v));
  }
}
template <class T>
Status decodeArray(const Value& in, std::vector<T>& out, DecodeState& st) {
  if (!in.is_array()) return fail(typeError(in, "array", st));
  std::vector<T> items;
  items.reserve(in.size());
  for (const Value& v : in) {
    T item{};
    Status s = decodeValue(v, item, st);
    if (!s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
void encodeValue(Value& out, const List<T>& in) {
  if (in.isNull()) {
    out = nullptr;
  } else {
    encodeArray(out, in);
  }
}
template <class T>
Status decodeValue(const Value& in, List<T>& out, DecodeState& st) {
  if (in.is_null()) return {};
  std::vector<T> items;
  Status s = decodeArray(in, items, st);
  if (!s) return s;
  out = List<T>(std::move(items));
  return {};
}

template <class T>
void encodeValue(Value& out, const std::vector<T>& in) {
  encodeArray(out, in);
}
template <class T>
Status decodeValue(const Value& in, std::vector<T>& out, DecodeState& st) {
  if (in.is_null()) return {};
  return decodeArray(in, out, st);
}

template <class T>
void encodeValue(Value& out, const std::map<std::string, T>& in) {
  out = Value::object();
  for (const auto& [k, item] : in) {
    Value v;
    encodeValue(v, item);
    out[k] = std::move(v);
  }
}
template <class T>
Status decodeValue(const Value& in, std::map<std::string, T>& out, DecodeState& st) {
  if (in.is_null()) return {};
  if (!in.is_object()) return fail(typeError(in, "object", st));
  std::map<std::string, T> items;
  for (const auto& [k, v] : in.items()) {
    T item{};
    Status s = decodeValue(v, item, st);
    if (!s) return s;
    items[k] = std::move(item);
  }
  out = std::move(items);
  return {};
}

// --- Empty values (for kOmitEmpty) ---------------------------------------------------------

inline bool isEmptyValue(const std::string& v) { return v.empty(); }
inline bool isEmptyValue(bool v) { return !v; }
inline bool isEmptyValue(double v) { return v == 0; }
inline bool isEmptyValue(const Value& v) { return v.is_null(); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
bool isEmptyValue(I v) {
  return v == 0;
}
template <class T>
bool isEmptyValue(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool isEmptyValue(const List<T>& v) {
  return v.empty();
}
template <class T>
bool isEmptyValue(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmptyValue(const std::map<std::string, T>& v) {
  return v.empty();
}
template <class T>
  requires(!std::is_arithmetic_v<T>)
bool isEmptyValue(const T&) {
  return false;  // records and times are never "empty"
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// --- Records -----------------------------------------------------------------------------

template <class S, class... F>
void encodeObject(Value& out, const S& in, const std::tuple<F...>& fields) {
  out = Value::object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& member = in.*(fd.member);
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (IsOptional<M>::value) {
            if (!member.has_value()) return;
          }
          if ((fd.flags & kOmitEmpty) != 0 && isEmptyValue(member)) return;
          Value v;
          encodeValue(v, member);
          out[std::string(fd.key)] = std::move(v);
        };
        (one(f), ...);
      },
      fields);
}

template <class S, class M>
Status decodeField(const Value& in, S& out, const Field<S, M>& fd, DecodeState& st) {
  M& member = out.*(fd.member);
  if constexpr (std::is_same_v<M, Time>) {
    if ((fd.flags & kLenientTime) != 0) {
      if (in.is_string()) member = Time::parseLenient(in.get_ref<const std::string&>());
      return {};
    }
  } else if constexpr (std::is_same_v<M, std::optional<Time>>) {
    if ((fd.flags & kLenientTime) != 0) {
      if (in.is_string()) member = Time::parseLenient(in.get_ref<const std::string&>());
      return {};
    }
  }
  return decodeValue(in, member, st);
}

template <class S, class... F>
Status decodeObject(const Value& in, S& out, DecodeState& st, const std::tuple<F...>& fields,
                    std::string_view typeName) {
  if (in.is_null()) return {};
  if (!in.is_object()) {
    DecodeState at = st;
    at.typeName = typeName;
    at.key = {};
    return fail(typeError(in, typeName, at));
  }
  constexpr size_t n = sizeof...(F);
  std::array<std::string_view, n> keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  for (const auto& [key, value] : in.items()) {
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      if (keys[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      for (size_t i = 0; i < n; ++i) {
        if (equalFoldKey(keys[i], key)) {
          idx = i;
          break;
        }
      }
    }
    if (idx == n) {
      if (st.strict) return fail(fmt::format("json: unknown field \"{}\"", key));
      continue;
    }
    DecodeState inner = st;
    inner.typeName = typeName;
    inner.key = keys[idx];
    Status result;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (i++ == idx) result = decodeField(value, out, fd, inner);
          };
          (one(f), ...);
        },
        fields);
    if (!result) return result;
  }
  return {};
}

// --- Reading text straight into records ----------------------------------------------------
// The decoders above read a document that was parsed first. These read the text itself, token
// by token, into the same records by the same rules, so a large text is decoded without a
// document of it ever being built (decodeDirect).

// A reader of one JSON text, positioned at the start of a value. It follows the grammar of
// parse; anything else is a failure of the call that meets it. A failure may leave the reader
// anywhere: the caller gives up on the text.
class Reader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray, kInvalid };

  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the value that starts here.
  Kind kind() const;
  // Consumes a null and says so; anything else is left in place.
  bool takeNull();
  // Each consumes the value here, which must be of its kind (else the decoder's type error).
  Status takeString(std::string& out, const DecodeState& st);
  Status takeBool(bool& out, const DecodeState& st);
  Status takeDouble(double& out, const DecodeState& st);
  // An integer literal (no fraction, no exponent) within [min, max].
  Status takeInteger(int64_t min, int64_t max, int64_t& out, std::string_view typeName,
                     const DecodeState& st);
  // Any value, as a document.
  Status takeValue(Value& out);
  // Any value, unread.
  Status skip();

  // An object: beginObject, then nextMember until it gives false. On true, key() holds the
  // member's key (until the reader moves on) and its value starts here. `first` starts true.
  Status beginObject(const DecodeState& st, std::string_view typeName);
  Expected<bool> nextMember(bool& first);
  const std::string& key() const;
  // An array: beginArray, then nextElement until it gives false; on true an element starts here.
  Status beginArray(const DecodeState& st);
  Expected<bool> nextElement(bool& first);

  // Nothing but white space is left.
  Status finish();

  // The decoder's type error for the value here, wanted as the named type.
  Error typeError(std::string_view wanted, const DecodeState& st) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Status readValue(Reader& in, std::string& out, DecodeState& st);
Status readValue(Reader& in, bool& out, DecodeState& st);
Status readValue(Reader& in, double& out, DecodeState& st);
Status readValue(Reader& in, Time& out, DecodeState& st);
Status readValue(Reader& in, Value& out, DecodeState& st);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Status readValue(Reader& in, I& out, DecodeState& st) {
  if (in.takeNull()) return {};
  int64_t v = 0;
  constexpr int64_t lo = static_cast<int64_t>(std::numeric_limits<I>::min());
  constexpr int64_t hi = std::numeric_limits<I>::max() > std::numeric_limits<int64_t>::max()
                             ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(std::numeric_limits<I>::max());
  TAMBERLOW_TRY(in.takeInteger(lo, hi, v, sizeof(I) == 8 ? "int64" : "int", st));
  out = static_cast<I>(v);
  return {};
}

template <class T>
Status readValue(Reader& in, std::optional<T>& out, DecodeState& st) {
  if (in.takeNull()) return {};
  T v = out ? *out : T{};
  TAMBERLOW_TRY(readValue(in, v, st));
  out = std::move(v);
  return {};
}

template <class T>
Status readArray(Reader& in, std::vector<T>& out, DecodeState& st) {
  TAMBERLOW_TRY(in.beginArray(st));
  std::vector<T> items;
  bool first = true;
  for (;;) {
    TAMBERLOW_TRY_ASSIGN(bool more, in.nextElement(first));
    if (!more) break;
    T item{};
    TAMBERLOW_TRY(readValue(in, item, st));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status readValue(Reader& in, List<T>& out, DecodeState& st) {
  if (in.takeNull()) return {};
  std::vector<T> items;
  TAMBERLOW_TRY(readArray(in, items, st));
  out = List<T>(std::move(items));
  return {};
}

template <class T>
Status readValue(Reader& in, std::vector<T>& out, DecodeState& st) {
  if (in.takeNull()) return {};
  return readArray(in, out, st);
}

template <class T>
Status readValue(Reader& in, std::map<std::string, T>& out, DecodeState& st) {
  if (in.takeNull()) return {};
  TAMBERLOW_TRY(in.beginObject(st, {}));
  std::map<std::string, T> items;
  bool first = true;
  for (;;) {
    TAMBERLOW_TRY_ASSIGN(bool more, in.nextMember(first));
    if (!more) break;
    std::string key = in.key();
    T item{};
    TAMBERLOW_TRY(readValue(in, item, st));
    items[key] = std::move(item);  // a key given twice: the last wins, as in a document
  }
  out = std::move(items);
  return {};
}

template <class S, class M>
Status readField(Reader& in, S& out, const Field<S, M>& fd, DecodeState& st) {
  M& member = out.*(fd.member);
  if constexpr (std::is_same_v<M, Time> || std::is_same_v<M, std::optional<Time>>) {
    if ((fd.flags & kLenientTime) != 0) {
      if (in.kind() != Reader::Kind::kString) return in.skip();
      std::string text;
      TAMBERLOW_TRY(in.takeString(text, st));
      member = Time::parseLenient(text);
      return {};
    }
  }
  return readValue(in, member, st);
}

// Reads an object into a record by its field table, as decodeObject decodes one. A key given
// twice (or two keys binding one field) fails here: a document keeps only the last value of a
// repeated key, which a reader that has already decoded the first cannot undo.
template <class S, class... F>
Status readObject(Reader& in, S& out, DecodeState& st, const std::tuple<F...>& fields,
                  std::string_view typeName) {
  if (in.takeNull()) return {};
  TAMBERLOW_TRY(in.beginObject(st, typeName));
  constexpr size_t n = sizeof...(F);
  std::array<std::string_view, n> keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  std::array<bool, n> seen{};
  bool first = true;
  for (;;) {
    TAMBERLOW_TRY_ASSIGN(bool more, in.nextMember(first));
    if (!more) break;
    std::string_view key = in.key();
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      if (keys[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      for (size_t i = 0; i < n; ++i) {
        if (equalFoldKey(keys[i], key)) {
          idx = i;
          break;
        }
      }
    }
    if (idx == n) {
      if (st.strict) return fail(fmt::format("json: unknown field \"{}\"", key));
      TAMBERLOW_TRY(in.skip());
      continue;
    }
    if (seen[idx]) return fail(fmt::format("json: field \"{}\" given twice", keys[idx]));
    seen[idx] = true;
    DecodeState inner = st;
    inner.typeName = typeName;
    inner.key = keys[idx];
    Status result;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (i++ == idx) result = readField(in, out, fd, inner);
          };
          (one(f), ...);
        },
        fields);
    if (!result) return result;
  }
  return {};
}

// The message of a JSON library exception without its "[json.exception.…] " tag.
std::string exceptionMessage(const std::exception& e);

// --- Text --------------------------------------------------------------------------------

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string dump(const Value& v);
std::string dumpIndented(const Value& v, int indent);

// The deepest nesting of arrays and objects that parse takes. The library copies a member's
// value recursively when its object grows, so a deeper document could exhaust the stack.
inline constexpr size_t kMaxParseDepth = 512;

// The whole text as one JSON value: only white space may surround it, and a text holding a NUL
// byte anywhere, or nesting arrays and objects deeper than kMaxParseDepth, is refused before
// any of it is parsed.
Expected<Value> parse(std::string_view text);

// The first JSON value of the text and how many bytes it took; what follows is left to the
// caller. A text nesting arrays and objects deeper than kMaxParseDepth anywhere is refused
// before any of it is parsed.
struct FirstValue {
  Value value;
  size_t consumed = 0;
};
Expected<FirstValue> parseFirst(std::string_view text);

template <class T>
Value toValue(const T& in) {
  Value v;
  encodeValue(v, in);
  return v;
}

template <class T>
std::string encode(const T& in) {
  return dump(toValue(in));
}

template <class T>
Status fromValue(const Value& v, T& out, DecodeOptions opts = {}) {
  DecodeState st;
  st.strict = opts.strict;
  return decodeValue(v, out, st);
}

template <class T>
Status decodeInto(std::string_view text, T& out, DecodeOptions opts = {}) {
  Expected<Value> v = parse(text);
  if (!v) return fail(v.error());
  return fromValue(*v, out, opts);
}

template <class T>
Expected<T> decode(std::string_view text, DecodeOptions opts = {}) {
  T out{};
  Status s = decodeInto(text, out, opts);
  if (!s) return fail(s.error());
  return out;
}

// The same as decode, read straight from the text into the record: no document of the text is
// built, which saves most of decode's time and memory on a large text. A text read any other
// way than decode would read it (a failure of any kind, a key given twice) is handed to decode,
// so the result, or the error, is always decode's.
template <class T>
Expected<T> decodeDirect(std::string_view text, DecodeOptions opts = {}) {
  if (text.find('\0') == std::string_view::npos) {
    Reader in(text);
    T out{};
    DecodeState st;
    st.strict = opts.strict;
    if (readValue(in, out, st) && in.finish()) return out;
  }
  return decode<T>(text, opts);
}

}  // namespace tamberlow::base::json

#define TAMBERLOW_JSON_DEFINE(Type, fieldTable)                                              \
  void encodeValue(::tamberlow::base::json::Value& out, const Type& in) {                    \
    ::tamberlow::base::json::encodeObject(out, in, fieldTable);                              \
  }                                                                                          \
  ::tamberlow::base::Status decodeValue(const ::tamberlow::base::json::Value& in, Type& out, \
                                        ::tamberlow::base::json::DecodeState& state) {       \
    return ::tamberlow::base::json::decodeObject(in, out, state, fieldTable, #Type);         \
  }                                                                                          \
  [[maybe_unused]] ::tamberlow::base::Status readValue(                                      \
      ::tamberlow::base::json::Reader& in, Type& out,                                        \
      ::tamberlow::base::json::DecodeState& state) {                                         \
    return ::tamberlow::base::json::readObject(in, out, state, fieldTable, #Type);           \
  }
