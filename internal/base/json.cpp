/*
 * Converts between JSON text, document values and C++ values, with two ways to decode. One parses
 * the text into a Value, which the decodeValue overloads then read; the other has a Reader pull
 * tokens straight from the text for the readValue overloads, with no document needed first. Both
 * use DecodeState to name the place in type errors, and both return failures as Status or
 * Expected, the parser's exceptions being caught in parse and parseFirst. Reader calls must follow
 * the grammar: begin a container, ask for the next member or element until the answer is false,
 * and finish after the last value.
 */
#include "internal/base/json.h"

#include <cmath>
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
    // Reached by the library's remaining types, binary and discarded, which JSON text does not
    // produce.
    default:
      return "value";
  }
}

Error typeError(const Value& v, std::string_view wanted, const DecodeState& st) {
  // The number 300 wanted as int8 under type T and key k reads "json: cannot unmarshal number 300
  // into field T.k of type int8". Without a type name the place is left out, even when a key is
  // set.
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
  // Null succeeds and leaves out untouched, so a value set beforehand survives; the bool, double
  // and Time overloads do the same.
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
  // Integers pass too, so 3 decodes as 3.0.
  if (!in.is_number()) return fail(typeError(in, "float64", st));
  out = in.get<double>();
  return {};
}

void encodeValue(Value& out, const Time& in) { out = in.formatRFC3339(); }
Status decodeValue(const Value& in, Time& out, DecodeState& st) {
  if (in.is_null()) return {};
  if (!in.is_string()) return fail(typeError(in, "time", st));
  Expected<Time> t = Time::parseRFC3339(in.get_ref<const std::string&>());
  // The time parser's own error is passed on, without the place held in st.
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

void encodeValue(Value& out, const Value& in) { out = in; }
Status decodeValue(const Value& in, Value& out, DecodeState&) {
  // Null is copied like any other value here, where the typed overloads would ignore it.
  out = in;
  return {};
}

// The bounds are those of the target type, and typeName is its name in the error. Null is not
// skipped here: it ends in the type error, so a caller that wants it ignored must test for it
// first.
Status decodeInteger(const Value& in, int64_t min, int64_t max, int64_t& out,
                     std::string_view typeName, DecodeState& st) {
  // is_number_integer is also true for unsigned values, hence the second test. Parsed text gives
  // unsigned for 5 and signed for -5, so both branches are needed.
  if (in.is_number_integer() && !in.is_number_unsigned()) {
    int64_t v = in.get<int64_t>();
    if (v < min || v > max) return fail(typeError(in, typeName, st));
    out = v;
    return {};
  }
  if (in.is_number_unsigned()) {
    uint64_t v = in.get<uint64_t>();
    // Compared as unsigned, because 9223372036854775808 cast to int64_t first would turn negative
    // and slip under max.
    if (v > static_cast<uint64_t>(max)) return fail(typeError(in, typeName, st));
    out = static_cast<int64_t>(v);
    return {};
  }
  // Floats end here even when whole: 1.0 is a type error.
  return fail(typeError(in, typeName, st));
}

// An indent of -1 gives one compact line. Non-ASCII text stays as UTF-8, and invalid UTF-8 is
// replaced by U+FFFD; the library's default handler would throw instead.
std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string dumpIndented(const Value& v, int indent) {
  return v.dump(indent, ' ', false, Value::error_handler_t::replace);
}

std::string exceptionMessage(const std::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    // Without a closing "] " the message is kept whole.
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
  // The count lives with the caller because the parser works on its own copies of the iterator;
  // they advance the same total through the pointer.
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
  // Position alone decides equality, so the counting start iterator can meet an end iterator that
  // has no counter.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  size_t* count_ = nullptr;
};

// The byte offset of the first bracket that opens a level deeper than the limit, if any;
// brackets inside strings do not count.
std::optional<size_t> nestedDeeperThan(std::string_view text, size_t limit) {
  // With a limit of 2, "[[[" returns 2, the offset of the third bracket. The scan does not check
  // that brackets match; malformed text is left to the parser.
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth above zero keeps a stray closing bracket from wrapping the unsigned
      // counter round to a huge depth.
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Expected<Value> parse(std::string_view text) {
  // The library takes a NUL byte for the end of the input, so "{}\0anything" would read as "{}"
  // and whatever follows the NUL would pass unseen. JSON text never holds a raw NUL (inside a
  // string it must be escaped), so its presence anywhere refuses the text.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("parse error at byte {}: NUL byte in JSON text", nul + 1));
  }
  if (std::optional<size_t> deep = nestedDeeperThan(text, kMaxParseDepth)) {
    return fail(fmt::format("parse error at byte {}: nesting deeper than {} levels", *deep + 1,
                            kMaxParseDepth));
  }
  try {
    // The whole text must be one value; anything but white space after it makes the library throw.
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(exceptionMessage(e));
  }
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first value of the text, a number the parser has accepted, ends: after the byte
// order mark and white space the parser skips, the longest run the number grammar allows.
size_t numberEnd(std::string_view text) {
  // In " 12 {}" the leading space is skipped and the digits end at offset 3, so the result
  // includes the skipped bytes and can serve as the consumed count.
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  auto digits = [&] {
    while (i < text.size() && isDigit(text[i])) ++i;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    // The grammar lets no digit follow a leading zero, so the number in "01" ends at offset 1.
    ++i;
  } else {
    digits();
  }
  if (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) {
    ++i;
    digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // j looks ahead and i moves only once a digit is found, so an "e" without digits stays outside
    // the number. "-12.5e+3 x" ends at offset 8.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      i = j;
      digits();
    }
  }
  return i;
}

}  // namespace

Expected<FirstValue> parseFirst(std::string_view text) {
  // The whole text is scanned: nesting too deep for a whole text is too deep for its first value
  // or refuses what follows it.
  if (std::optional<size_t> deep = nestedDeeperThan(text, kMaxParseDepth)) {
    return fail(fmt::format("parse error at byte {}: nesting deeper than {} levels", *deep + 1,
                            kMaxParseDepth));
  }
  FirstValue out;
  size_t count = 0;
  try {
    // The true lets the handler throw on a parse error, which the catch below turns into an
    // Expected failure.
    nlohmann::detail::json_sax_dom_parser<Value> sax(out.value, true);
    CountingIterator first(text.data(), &count);
    CountingIterator last(text.data() + text.size(), nullptr);
    // The final false turns off the check that the input ends after the value, so text may follow
    // it.
    Value::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception& e) {
    return fail(exceptionMessage(e));
  }
  // The reader knows that a number has ended only once it has read the character after it,
  // which it counts: the number's own bytes are measured instead.
  if (out.value.is_number()) count = numberEnd(text);
  out.consumed = count;
  return out;
}

// --- Reader ---------------------------------------------------------------------------------

namespace {

using Lexer = nlohmann::detail::lexer<Value, nlohmann::detail::iterator_input_adapter<const char*>>;
using Token = Lexer::token_type;

// Nesting deeper than this inside a value read as a document (or skipped) is left to the
// document parser, which does not recurse.
constexpr int kMaxReadDepth = 256;

Error syntaxError() { return Error("json: syntax error"); }

}  // namespace

// Keeps one token of lookahead: token is the next one not yet consumed, and the constructor scans
// the first. Each successful take leaves token just past what it took, which lets kind() look
// without consuming.
struct Reader::Impl {
  explicit Impl(std::string_view text)
      : lexer(nlohmann::detail::iterator_input_adapter<const char*>(text.data(),
                                                                    text.data() + text.size()),
              false) {
    advance();
  }

  // Scanning reuses the lexer's buffer, so a string or number of the current token must be read
  // before this call.
  void advance() { token = lexer.scan(); }

  Kind kind() const {
    switch (token) {
      case Token::literal_null:
        return Kind::kNull;
      case Token::literal_true:
      case Token::literal_false:
        return Kind::kBool;
      case Token::value_unsigned:
      case Token::value_integer:
      case Token::value_float:
        return Kind::kNumber;
      case Token::value_string:
        return Kind::kString;
      case Token::begin_object:
        return Kind::kObject;
      case Token::begin_array:
        return Kind::kArray;
      default:
        // Covers separators, closing brackets, the end of input and scan errors, none of which can
        // start a value.
        return Kind::kInvalid;
    }
  }

  // The scalar here as a document value, for the type error's words; containers stand in empty.
  Value scalar() const {
    switch (token) {
      case Token::literal_null:
        return nullptr;
      case Token::literal_true:
        return true;
      case Token::literal_false:
        return false;
      case Token::value_unsigned:
        return lexer.get_number_unsigned();
      case Token::value_integer:
        return lexer.get_number_integer();
      case Token::value_float:
        return lexer.get_number_float();
      case Token::value_string:
        return lexer.get_token_string();
      case Token::begin_object:
        return Value::object();
      // Besides "[" this would take tokens that start no value, but typeError has already turned
      // those into a syntax error.
      default:
        return Value::array();
    }
  }

  Error typeError(std::string_view wanted, const DecodeState& st) const {
    // Where no value starts, the text itself is at fault, so no type mismatch is reported.
    if (kind() == Kind::kInvalid) return syntaxError();
    return json::typeError(scalar(), wanted, st);
  }

  // A float the parser would refuse (it overflowed to infinity).
  bool badFloat() const {
    // A literal such as 1e999 scans as a float token but converts to infinity.
    return token == Token::value_float && !std::isfinite(lexer.get_number_float());
  }

  // Builds the value at the current token and consumes it. Scalars break out of the switch to the
  // shared advance at the end; containers return from inside their loops. The depth limit bounds
  // the recursion: the outermost value has depth 0, and a value inside 257 containers is refused.
  Status value(Value& out, int depth) {
    if (depth > kMaxReadDepth) return fail("json: nested too deeply to read directly");
    switch (token) {
      case Token::literal_null:
        out = nullptr;
        break;
      case Token::literal_true:
        out = true;
        break;
      case Token::literal_false:
        out = false;
        break;
      case Token::value_unsigned:
        out = lexer.get_number_unsigned();
        break;
      case Token::value_integer:
        out = lexer.get_number_integer();
        break;
      case Token::value_float:
        if (badFloat()) return fail(syntaxError());
        out = lexer.get_number_float();
        break;
      case Token::value_string:
        out = lexer.get_string();
        break;
      case Token::begin_object: {
        out = Value::object();
        advance();
        bool first = true;
        for (;;) {
          TAMBERLOW_TRY_ASSIGN(bool more, member(first));
          // member has already consumed the closing brace, so returning here avoids the advance
          // below, which would lose the token after the object.
          if (!more) return {};
          // The last of a repeated key wins, in the place of the first, as the parser does.
          TAMBERLOW_TRY(value(out[key], depth + 1));
        }
      }
      case Token::begin_array: {
        out = Value::array();
        advance();
        bool first = true;
        for (;;) {
          TAMBERLOW_TRY_ASSIGN(bool more, element(first));
          if (!more) return {};
          // A fresh item for each element, since the previous one was moved into the array.
          Value item;
          TAMBERLOW_TRY(value(item, depth + 1));
          out.push_back(std::move(item));
        }
      }
      default:
        return fail(syntaxError());
    }
    advance();
    return {};
  }

  // Walks the same grammar as value() but stores no result. It refuses the same depth, syntax and
  // overflowing floats, so skipping an unwanted member does not let through what reading it would
  // reject.
  Status skip(int depth) {
    if (depth > kMaxReadDepth) return fail("json: nested too deeply to read directly");
    switch (token) {
      case Token::literal_null:
      case Token::literal_true:
      case Token::literal_false:
      case Token::value_unsigned:
      case Token::value_integer:
      case Token::value_string:
        break;
      case Token::value_float:
        if (badFloat()) return fail(syntaxError());
        break;
      case Token::begin_object: {
        advance();
        bool first = true;
        for (;;) {
          TAMBERLOW_TRY_ASSIGN(bool more, member(first));
          if (!more) return {};
          TAMBERLOW_TRY(skip(depth + 1));
        }
      }
      case Token::begin_array: {
        advance();
        bool first = true;
        for (;;) {
          TAMBERLOW_TRY_ASSIGN(bool more, element(first));
          if (!more) return {};
          TAMBERLOW_TRY(skip(depth + 1));
        }
      }
      default:
        return fail(syntaxError());
    }
    advance();
    return {};
  }

  // After "{" or a member's value: the next key and its ":", or the closing "}".
  Expected<bool> member(bool& first) {
    // A closing brace is accepted in place of a key only before the first member. After a comma a
    // key must follow, so {"a":1,} is a syntax error.
    if (token == Token::end_object && first) {
      advance();
      return false;
    }
    if (!first) {
      if (token == Token::end_object) {
        advance();
        return false;
      }
      if (token != Token::value_separator) return fail(syntaxError());
      advance();
    }
    first = false;
    if (token != Token::value_string) return fail(syntaxError());
    // Copied, because the advance to the colon overwrites the lexer's buffer.
    key = lexer.get_string();
    advance();
    if (token != Token::name_separator) return fail(syntaxError());
    advance();
    return true;
  }

  // After "[" or an element: the start of the next element, or the closing "]".
  Expected<bool> element(bool& first) {
    if (token == Token::end_array) {
      advance();
      return false;
    }
    if (!first) {
      if (token != Token::value_separator) return fail(syntaxError());
      // A bracket right after the comma is not looked for: [1,] returns true here, and the read of
      // the missing element then fails with a syntax error.
      advance();
    }
    first = false;
    return true;
  }

  Lexer lexer;
  Token token = Token::uninitialized;
  std::string key;
};

// The lexer reads the text in place, so the text must outlive the Reader.
Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Reader::~Reader() = default;

Reader::Kind Reader::kind() const { return impl_->kind(); }

bool Reader::takeNull() {
  // Nothing is consumed when the answer is false, so the caller can go on to a typed take.
  if (impl_->token != Token::literal_null) return false;
  impl_->advance();
  return true;
}

Status Reader::takeString(std::string& out, const DecodeState& st) {
  // A mismatch leaves both out and the current token as they were; the bool, double and integer
  // takes behave alike.
  if (impl_->token != Token::value_string) return fail(impl_->typeError("string", st));
  // A copy, not a move: the copy is as long as the text, while the lexer's buffer, grown one
  // character at a time, keeps its room for the next string instead of growing again.
  out = impl_->lexer.get_string();
  impl_->advance();
  return {};
}

Status Reader::takeBool(bool& out, const DecodeState& st) {
  if (impl_->kind() != Kind::kBool) return fail(impl_->typeError("bool", st));
  out = impl_->token == Token::literal_true;
  impl_->advance();
  return {};
}

Status Reader::takeDouble(double& out, const DecodeState& st) {
  switch (impl_->token) {
    case Token::value_unsigned:
      // Integers above 2^53 may lose precision: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(impl_->lexer.get_number_unsigned());
      break;
    case Token::value_integer:
      out = static_cast<double>(impl_->lexer.get_number_integer());
      break;
    case Token::value_float:
      if (impl_->badFloat()) return fail(syntaxError());
      out = impl_->lexer.get_number_float();
      break;
    default:
      return fail(impl_->typeError("float64", st));
  }
  impl_->advance();
  return {};
}

Status Reader::takeInteger(int64_t min, int64_t max, int64_t& out, std::string_view typeName,
                           const DecodeState& st) {
  // The lexer uses this token for numbers with a minus sign and value_unsigned for the rest. An
  // integer too large for 64 bits arrives as a float and is refused below.
  if (impl_->token == Token::value_integer) {
    int64_t v = impl_->lexer.get_number_integer();
    if (v < min || v > max) return fail(impl_->typeError(typeName, st));
    out = v;
  } else if (impl_->token == Token::value_unsigned) {
    uint64_t v = impl_->lexer.get_number_unsigned();
    // The comparison stays unsigned so that a value above the int64_t range cannot turn negative
    // before it is checked.
    if (v > static_cast<uint64_t>(max)) return fail(impl_->typeError(typeName, st));
    out = static_cast<int64_t>(v);
  } else {
    // Tested before the type error so that 1e999 counts as bad syntax, as it does in the other
    // takes, while 1.5 is a type mismatch.
    if (impl_->badFloat()) return fail(syntaxError());
    return fail(impl_->typeError(typeName, st));
  }
  impl_->advance();
  return {};
}

Status Reader::takeValue(Value& out) { return impl_->value(out, 0); }

Status Reader::skip() { return impl_->skip(0); }

Status Reader::beginObject(const DecodeState& st, std::string_view typeName) {
  if (impl_->token != Token::begin_object) {
    if (typeName.empty()) return fail(impl_->typeError("object", st));
    // st is read-only, so a copy carries the changed place. With the type's own name set and the
    // key cleared, an array in place of T reads "cannot unmarshal array into T of type T".
    DecodeState at = st;
    at.typeName = typeName;
    at.key = {};
    return fail(impl_->typeError(typeName, at));
  }
  impl_->advance();
  return {};
}

// The caller owns first and sets it to true once for each container, so nested containers do not
// disturb each other's state. After true, the member's value must be taken or skipped before the
// next call.
Expected<bool> Reader::nextMember(bool& first) { return impl_->member(first); }

// The reference shows the latest key read, including keys inside a nested value taken or skipped
// since; copy it if it is needed after the member's value.
const std::string& Reader::key() const { return impl_->key; }

Status Reader::beginArray(const DecodeState& st) {
  if (impl_->token != Token::begin_array) return fail(impl_->typeError("array", st));
  impl_->advance();
  return {};
}

Expected<bool> Reader::nextElement(bool& first) { return impl_->element(first); }

Error Reader::typeError(std::string_view wanted, const DecodeState& st) const {
  return impl_->typeError(wanted, st);
}

Status Reader::finish() {
  // Call it after the last value has been taken: in "1 2" the 2 is still waiting here and gives a
  // syntax error.
  if (impl_->token != Token::end_of_input) return fail(syntaxError());
  return {};
}

Status readValue(Reader& in, std::string& out, DecodeState& st) {
  if (in.takeNull()) return {};
  return in.takeString(out, st);
}

Status readValue(Reader& in, bool& out, DecodeState& st) {
  if (in.takeNull()) return {};
  return in.takeBool(out, st);
}

Status readValue(Reader& in, double& out, DecodeState& st) {
  if (in.takeNull()) return {};
  return in.takeDouble(out, st);
}

Status readValue(Reader& in, Time& out, DecodeState& st) {
  if (in.takeNull()) return {};
  // Checked before takeString, whose own error would say "string" where "time" is wanted.
  if (in.kind() != Reader::Kind::kString) return fail(in.typeError("time", st));
  std::string text;
  // The string is consumed before it is parsed, so after a bad time the reader already stands on
  // the next token.
  TAMBERLOW_TRY(in.takeString(text, st));
  TAMBERLOW_TRY_ASSIGN(out, Time::parseRFC3339(text));
  return {};
}

// No takeNull here: null is stored as a null value, matching decodeValue for Value.
Status readValue(Reader& in, Value& out, DecodeState&) { return in.takeValue(out); }

}  // namespace tamberlow::base::json
