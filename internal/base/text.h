// Text helpers with the exact semantics the system's messages and limits rely on: Unicode
// white-space trimming, Go-style %q quoting, lexical path cleaning, UTF-8 checks and cuts that
// land on a code-point boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// One code point read at `pos`: the rune and the bytes it took. Invalid or truncated
// sequences (overlongs and surrogates included) read as {kRuneError, 1}.
struct Rune {
  char32_t value;
  size_t size;
};
Rune decodeRune(std::string_view s, size_t pos);
void appendRune(std::string& out, char32_t r);

bool validUTF8(std::string_view s);
// Every invalid byte sequence replaced by U+FFFD (one per invalid byte run, as Go does).
std::string replaceInvalidUTF8(std::string_view s);
// The number of code points (an invalid byte counts as one).
size_t runeCount(std::string_view s);

// The Unicode white-space set: U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t r);
std::string_view trimSpace(std::string_view s);
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);
bool isBlank(std::string_view s);
// Fields separated by runs of white space, like Go's strings.Fields.
std::vector<std::string_view> fields(std::string_view s);

// Go's strconv.Quote: "..." with \a \b \f \n \r \t \v \\ \" escapes, \xNN for each invalid
// byte, \uXXXX / \UXXXXXXXX for characters that are not printable.
std::string quote(std::string_view s);
bool isPrintable(char32_t r);

// Outside input as an error message shows it: at most its first kQuotedInputBytes bytes, cut on
// a code-point boundary and ended with "…" when cut; quoteInput is quote() of that.
inline constexpr size_t kQuotedInputBytes = 200;
std::string cutInput(std::string_view s);
std::string quoteInput(std::string_view s);

// An identifier handed in from outside (a session, note or operation ID and the like): valid
// UTF-8 of at most kMaxIDBytes bytes, every character printable (no control character; the
// ASCII space is printable). The empty text passes: callers decide what an empty ID means.
inline constexpr size_t kMaxIDBytes = 256;
bool validID(std::string_view id);

// Go's path.Clean: lexical, slash-separated; "" becomes ".".
std::string cleanPath(std::string_view p);
// Joins with "/" and cleans, like Go's path.Join (empty elements are skipped).
std::string joinPath(std::initializer_list<std::string_view> parts);

// The longest prefix of at most n bytes that ends on a code-point boundary.
std::string_view firstBytes(std::string_view s, size_t n);
// The longest suffix of at most n bytes that starts on a code-point boundary.
std::string_view lastBytes(std::string_view s, size_t n);

char toLowerASCII(char c);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

std::vector<std::string_view> split(std::string_view s, char sep);
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);
bool contains(std::string_view s, std::string_view part);

// The number of lines of a text: its newline bytes, plus one for a last line without one; 0 for
// an empty text.
int64_t lineCount(std::string_view s);

// Lower-case hexadecimal of the bytes.
std::string hexEncode(std::string_view bytes);
bool isHex(std::string_view s);

}  // namespace tamberlow::base
