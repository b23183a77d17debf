/*
 * Handles strings as UTF-8 bytes: decoding, encoding, trimming, splitting, quoting, path cleaning,
 * ASCII case and hexadecimal. Scans by code point go through decodeRune and advance by the size it
 * returns, which is at least 1, so they end on malformed input too. A bad byte comes back as
 * kRuneError with size 1, and invalidAt tells it from a real U+FFFD, which takes three bytes.
 * Functions that return string views give slices of their input, which must outlive them.
 */
#include "internal/base/text.h"

namespace tamberlow::base {

// pos must lie inside s, as the first byte is read unchecked. A malformed sequence uses up one
// byte only, so decoding resumes at the very next one.
Rune decodeRune(std::string_view s, size_t pos) {
  const size_t n = s.size() - pos;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) -> int {
    // A sequence cut off by the end of the string fails like one with a wrong byte.
    if (i >= n) return -1;
    auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // 0xC0 and 0xC1 are left out: they could only encode values below 0x80, which take one byte.
  // Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {kRuneError, 1};
    char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects values that fit in two bytes, and surrogates, which are not valid in UTF-8.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {kRuneError, 1};
    char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // F0 can start an overlong form and F4 can reach past U+10FFFF, so the value itself is
    // checked.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

void appendRune(std::string& out, char32_t r) {
  // Surrogates and values out of range become U+FFFD, so what is appended is always valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+2026 becomes E2 80 A6: the top 4 bits, then 6, then 6.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {
// A valid encoding of U+FFFD itself must not count as invalid.
bool invalidAt(std::string_view s, size_t pos, const Rune& r) {
  return r.value == kRuneError && r.size == 1 && static_cast<unsigned char>(s[pos]) >= 0x80;
}
}  // namespace

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (invalidAt(s, i, r)) return false;
    i += r.size;
  }
  return true;
}

// A run of adjacent bad bytes gives a single U+FFFD: 'a', FF, FE, 'b' becomes 'a', U+FFFD, 'b'.
// The result can be longer than the input, since one bad byte may turn into three.
std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inInvalid = false;
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (invalidAt(s, i, r)) {
      if (!inInvalid) appendRune(out, kRuneError);
      inInvalid = true;
    } else {
      out.append(s.substr(i, r.size));
      inInvalid = false;
    }
    i += r.size;
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  // Each malformed byte counts as one.
  for (size_t i = 0; i < s.size(); ++count) i += decodeRune(s, i).size;
  return count;
}

bool isSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    if (invalidAt(s, i, r) || !isSpace(r.value)) break;
    i += r.size;
  }
  return s.substr(i);
}

std::string_view trimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Find the start of the last code point.
    size_t start = end - 1;
    // A code point has at most four bytes, so the walk back over continuation bytes stops after
    // three steps.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = decodeRune(s, start);
    // The decoded code point must end exactly at end. For 'a' followed by a stray 80, the walk
    // back reaches 'a', whose size 1 falls short of end, so trimming stops.
    if (start + r.size != end || invalidAt(s, start, r) || !isSpace(r.value)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) { return trimRightSpace(trimLeftSpace(s)); }

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// start is npos between fields and the field's first byte inside one. Runs of spaces therefore
// give no empty fields, and a malformed byte counts as field text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    bool space = !invalidAt(s, i, r) && isSpace(r.value);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool isPrintable(char32_t r) {
  if (r == 0x20) return true;
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;  // controls, DEL, C1, no-break space
  if (r == 0xAD) return false;                             // soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r > 0x10FFFF) return false;
  if (isSpace(r)) return false;                         // separators other than U+0020
  if (r >= 0x200B && r <= 0x200F) return false;         // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;         // embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;         // invisible operators, isolates
  if (r == 0xFEFF) return false;                        // byte order mark
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;         // interlinear annotation
  // The mask drops the plane and the lowest bit: 0x1FFFF & 0xFFFE is 0xFFFE, so the last two code
  // points of each plane match.
  if ((r & 0xFFFE) == 0xFFFE) return false;             // noncharacters U+xxFFFE/U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;         // noncharacters
  if (r >= 0xE000 && r <= 0xF8FF) return false;         // private use
  if (r >= 0xF0000) return false;                       // supplementary private use planes
  if (r >= 0xE0000 && r <= 0xE007F) return false;       // tags
  return true;
}

std::string quote(std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (invalidAt(s, i, r)) {
      // A malformed byte is shown by its own value, so FF becomes \xff and stays distinct from a
      // real U+FFFD, which is copied as it is.
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    char32_t c = r.value;
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrintable(c)) {
          out.append(s.substr(i, r.size));
        } else if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (c < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
        }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

// Works on the text alone and never looks at the file system. Repeated and trailing slashes and
// "." elements vanish, and ".." removes the element before it: "a/b/../c" becomes "a/c".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // dotdot: index in out beyond which ".." may remove elements.
  size_t dotdot = out.size();
  size_t r = 0;
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] in this test is in range, because a final single dot was taken by the
      // branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element together with its slash, but never cuts below dotdot.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to remove, so a relative path keeps the ".." and moves dotdot past it to
        // protect it: "../../a" stays whole. In a rooted path the ".." is dropped, so "/.." gives
        // "/".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped, and a later part with a leading slash does not restart the path: "a"
// and "/b" give "a/b". With no text at all the result is empty, not the "." that cleanPath would
// return.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty()) return "";
  return cleanPath(joined);
}

namespace {
bool runeStart(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
}  // namespace

std::string cutInput(std::string_view s) {
  if (s.size() <= kQuotedInputBytes) return std::string(s);
  // The cut falls between code points, and the ellipsis comes on top of the byte limit.
  std::string cut(firstBytes(s, kQuotedInputBytes));
  cut += "\u2026";
  return cut;
}

// Cutting before quoting keeps an escape from being split; the escapes may make the result longer
// than the limit.
std::string quoteInput(std::string_view s) { return quote(cutInput(s)); }

// The limit counts bytes, not code points. An empty id passes, and so does one with plain spaces.
bool validID(std::string_view id) {
  if (id.size() > kMaxIDBytes) return false;
  for (size_t pos = 0; pos < id.size();) {
    Rune r = decodeRune(id, pos);
    if ((r.value == kRuneError && r.size == 1) || !isPrintable(r.value)) return false;
    pos += r.size;
  }
  return true;
}

std::string_view firstBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // If a valid code point begins before n and reaches past it, cut before it.
  size_t lead = n;
  // s[n] exists because s is longer than n. Three steps back are enough to reach the first byte of
  // any code point that spans the cut.
  for (int i = 0; i < 3 && lead > 0 && !runeStart(s[lead]); ++i) --lead;
  size_t cut = n;
  if (lead < n) {
    Rune r = decodeRune(s, lead);
    // For "a" plus the two bytes C3 A9 and n = 2, lead is 1 and 1 + 2 > 2, so only "a" is kept.
    // Malformed bytes are cut at n exactly.
    if (!invalidAt(s, lead, r) && lead + r.size > n) cut = lead;
  }
  return s.substr(0, cut);
}

std::string_view lastBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t start = s.size() - n;
  // If a valid code point begins before `start` and reaches past it, skip to its end.
  size_t lead = start;
  for (int i = 0; i < 3 && lead > 0 && !runeStart(s[lead]); ++i) --lead;
  if (lead < start) {
    Rune r = decodeRune(s, lead);
    // Moves forward so that the result never exceeds n bytes. For "a" plus C3 A9 and n = 1, start
    // goes from 2 to 3 and the result is empty.
    if (!invalidAt(s, lead, r) && lead + r.size > start) start = lead + r.size;
  }
  return s.substr(start);
}

char toLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerASCII(c);
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Folds ASCII letters only; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLowerASCII(a[i]) != toLowerASCII(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  // The view of the local sep is needed only during the call; the pieces point into s.
  return split(s, std::string_view(&sep, 1));
}

// Empty pieces are kept, so n separators give n + 1 pieces: "a,,b," on a comma gives "a", "", "b",
// "". An empty s gives one empty piece.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator would match at start again and again without advancing, so s is returned
  // whole.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

template <class S>
static std::string joinImpl(const std::vector<S>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return joinImpl(parts, sep);
}
std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  return joinImpl(parts, sep);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

int64_t lineCount(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  for (char c : s) n += c == '\n' ? 1 : 0;
  // A last line without a newline still counts: "a\nb" and "a\nb\n" both have two lines.
  if (s.back() != '\n') ++n;
  return n;
}

std::string hexEncode(std::string_view bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A plain char may be negative, which would make a wrong table index.
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Checks characters only: an empty string and an odd length pass.
bool isHex(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace tamberlow::base
