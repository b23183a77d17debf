#include "internal/base/json.h"

#include <iterator>

#include "internal/base/text.h"

namespace tamberlow::base::json {

bool equalFoldKey(std::string_view a, std::string_view b) { return equalFold(a, b); }

std::string_view kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error typeError(const Value& v, std::string_view wanted, const DecodeState& st) {
  std::string where;
  if (!st.typeName.empty() && !st.key.empty()) {
    where = fmt::format(" into field {}.{}", st.typeName, st.key);
  } else if (!st.typeName.empty()) {
    where = fmt::format(" into {}", st.typeName);
  }
  std::string kind(kindName(v));
  if (v.is_number()) kind.append(" ").append(v.dump());
  return Error(fmt::format("json: cannot unmarshal {}{} of type {}", kind, where, wanted));
}

void encodeValue(Value& out, const std::string& in) { out = in; }
Status decodeValue(const Value& in, std::string& out, DecodeState& st) {
  if (in.is_null()) return {};
  if (!in.is_string()) return fail(typeError(in, "string", st));
  out = in.get_ref<const std::string&>();
  return {};
}

void encodeValue(Value& out, bool in) { out = in; }
Status decodeValue(const Value& in, bool& out, DecodeState& st) {
  if (in.is_null()) return {};
  if (!in.is_boolean()) return fail(typeError(in, "bool", st));
  out = in.get<bool>();
  return {};
}

void encodeValue(Value& out, double in) { out = in; }
Status decodeValue(const Value& in, double& out, DecodeState& st) {
  if (in.is_null()) return {};
  if (!in.is_number()) return fail(typeError(in, "float64", st));
  out = in.get<double>();
  return {};
}

void encodeValue(Value& out, const Time& in) { out = in.formatRFC3339(); }
Status decodeValue(const Value& in, Time& out, DecodeState& st) {
  if (in.is_null()) return {};
  if (!in.is_string()) return fail(typeError(in, "time", st));
  Expected<Time> t = Time::parseRFC3339(in.get_ref<const std::string&>());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

void encodeValue(Value& out, const Value& in) { out = in; }
Status decodeValue(const Value& in, Value& out, DecodeState&) {
  out = in;
  return {};
}

Status decodeInteger(const Value& in, int64_t min, int64_t max, int64_t& out,
                     std::string_view typeName, DecodeState& st) {
  if (in.is_number_integer() && !in.is_number_unsigned()) {
    int64_t v = in.get<int64_t>();
    if (v < min || v > max) return fail(typeError(in, typeName, st));
    out = v;
    return {};
  }
  if (in.is_number_unsigned()) {
    uint64_t v = in.get<uint64_t>();
    if (v > static_cast<uint64_t>(max)) return fail(typeError(in, typeName, st));
    out = static_cast<int64_t>(v);
    return {};
  }
  return fail(typeError(in, typeName, st));
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string dumpIndented(const Value& v, int indent) {
  return v.dump(indent, ' ', false, Value::error_handler_t::replace);
}

std::string exceptionMessage(const std::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

namespace {

// Counts the characters the parser has taken.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, size_t* count) : p_(p), count_(count) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (count_ != nullptr) ++*count_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  size_t* count_ = nullptr;
};

}  // namespace

Expected<Value> parse(std::string_view text) {
  // The library takes a NUL byte for the end of the input, so "{}\0anything" would read as "{}"
  // and whatever follows the NUL would pass unseen. JSON text never holds a raw NUL (inside a
  // string it must be escaped), so its presence anywhere refuses the text.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("parse error at byte {}: NUL byte in JSON text", nul + 1));
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(exceptionMessage(e));
  }
}

Expected<FirstValue> parseFirst(std::string_view text) {
  FirstValue out;
  size_t count = 0;
  try {
    nlohmann::detail::json_sax_dom_parser<Value> sax(out.value, true);
    CountingIterator first(text.data(), &count);
    CountingIterator last(text.data() + text.size(), nullptr);
    Value::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception& e) {
    return fail(exceptionMessage(e));
  }
  // A number is only known to end when the next character has been read.
  if (out.value.is_number() && count > 0 && count <= text.size()) {
    char c = text[count - 1];
    bool numberChar = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' ||
                      c == '-';
    if (!numberChar) --count;
  }
  out.consumed = count;
  return out;
}

}  // namespace tamberlow::base::json
