/*
 * Compares the text helpers with literal expected bytes, so a change in trimming, quoting, cutting
 * or path cleaning shows up as a changed string. Inputs sit on the edges where an implementation
 * is likely to slip: the last byte a limit allows, a character lying across a cut, and invalid or
 * stray UTF-8 bytes. Where a helper returns views, the text they point into outlives the
 * comparison.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include "testing/strings.h"

namespace tamberlow::base {
namespace {

TEST(TextTest, TrimSpaceUsesTheUnicodeSpaceSet) {
  // The strings own their bytes, so the view trimSpace returns into c.in stays valid through the
  // comparison.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  hello \t\n", "hello"},
      {"\u00a0\u00a0", ""},                         // only no-break spaces is blank
      {"\u3000x\u2009y\u202f", "x\u2009y"},         // ideographic, thin, narrow no-break
      {"\u0085a\u2028\u2029", "a"},                 // next line, line and paragraph separator
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // U+200B is not white space
      {"\xffx\xff", "\xffx\xff"},                   // invalid bytes are not space
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
  EXPECT_TRUE(isBlank("\u00a0 \u1680"));
  EXPECT_FALSE(isBlank("\u00a0."));
}

TEST(TextTest, QuoteMatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  // The NUL case gives its length because building from a plain literal would stop at the NUL.
  // Invalid bytes are escaped one by one, so \xff\xfe gives two escapes, while replaceInvalidUTF8
  // merges the same pair into one U+FFFD.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff\xfe", "\"bad\\xff\\xfe\""},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u200b", "\"\\u200b\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000F0000", "\"\\U000f0000\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(TextTest, QuotedInputKeepsAtMost200BytesCutOnACodePoint) {
  // 200 bytes equals kQuotedInputBytes, so this text passes whole; one more byte brings the cut
  // and the ellipsis.
  const std::string edge(200, 'a');
  EXPECT_EQ(quoteInput(edge), "\"" + edge + "\"");
  EXPECT_EQ(quoteInput(edge + "b"), "\"" + edge + "\u2026\"");
  // A two-byte character across the edge is left out whole; control characters keep their
  // escapes.
  const std::string across = testing::repeated(199, 'a', "\u00e9");
  // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
  // basic_string::_M_replace when a one-character literal is put in front of a string: a false
  // positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  EXPECT_EQ(quoteInput(across), "\"" + testing::repeated(199, 'a', "\u2026\""));
#pragma GCC diagnostic pop
  EXPECT_EQ(quoteInput("a\nb"), "\"a\\nb\"");
  // The total is 200 kept bytes, 3 for the UTF-8 form of the ellipsis and 2 for the quotes: 205.
  EXPECT_EQ(quoteInput(std::string(10 << 20, 'x')).size(), 200 + 3 + 2);
  EXPECT_EQ(cutInput(edge), edge);
  EXPECT_EQ(cutInput(across), testing::repeated(199, 'a', "\u2026"));
}

TEST(TextTest, IDsAreShortPrintableText) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The limit counts bytes, not characters: 254 + 2 = 256 passes and 255 + 2 = 257 fails. U+0085
  // is valid UTF-8 but a control character. Slashes and dots are printable, so a path-like ID
  // passes.
  const Case cases[] = {
      {"", true},
      {"0123456789abcdef0123456789abcdef", true},
      {std::string(256, 'f'), true},
      {std::string(257, 'f'), false},
      {testing::repeated(254, 'f', "\u00e9"), true},
      {testing::repeated(255, 'f', "\u00e9"), false},
      {"a b", true},
      {"caf\u00e9-\u65e5", true},
      {"a\nb", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"\x7f", false},
      {"\u0085", false},
      {"bad\xff", false},
      {"\xc3", false},
      {"../../etc/passwd", true},
  };
  for (const Case& c : cases) EXPECT_EQ(validID(c.id), c.valid) << quote(c.id);
}

TEST(TextTest, CleanPathMatchesGoPathClean) {
  struct Case {
    std::string in, want;
  };
  // A relative path keeps each ".." it cannot cancel: in a/b/../../.. two of them remove b and a,
  // and the third remains. A rooted path drops them, and "..a" is an ordinary name.
  const Case cases[] = {
      {"", "."},           {"a/b/", "a/b"},   {"a//b", "a/b"},       {"./a/./b", "a/b"},
      {"a/../b", "b"},     {"a/../..", ".."}, {"../../a", "../../a"}, {"/../a", "/a"},
      {"/", "/"},          {"//", "/"},       {"a/b/../../..", ".."}, {"abc/./../def", "def"},
      {"..a/b", "..a/b"},  {".", "."},        {"/a/b/..", "/a"},     {"a/./", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath({"a", "", "b/../c"}), "a/c");
}

TEST(TextTest, CutsLandOnCodePointBoundaries) {
  std::string s = "ab\u00e9\u65e5";  // 2 + 2 + 3 bytes
  EXPECT_EQ(firstBytes(s, 3), "ab");
  EXPECT_EQ(firstBytes(s, 4), "ab\u00e9");
  // The boundaries of s are 0, 2, 4 and 7, so 6 falls inside the last character and the cut moves
  // back to 4.
  EXPECT_EQ(firstBytes(s, 6), "ab\u00e9");
  EXPECT_EQ(firstBytes(s, 7), s);
  EXPECT_EQ(firstBytes(s, 100), s);
  EXPECT_EQ(lastBytes(s, 2), "");
  EXPECT_EQ(lastBytes(s, 3), "\u65e5");
  // The last 4 bytes would start at offset 3, inside the two-byte character, so the start moves
  // forward to 4.
  EXPECT_EQ(lastBytes(s, 4), "\u65e5");
  EXPECT_EQ(lastBytes(s, 5), "\u00e9\u65e5");
  // Stray continuation bytes count as single units.
  std::string bad = "\x80\x80\x80\x80\x80";
  EXPECT_EQ(firstBytes(bad, 2).size(), 2u);
  EXPECT_EQ(lastBytes(bad, 2).size(), 2u);
  for (size_t n = 0; n <= s.size(); ++n) {
    EXPECT_TRUE(validUTF8(firstBytes(s, n))) << n;
    EXPECT_TRUE(validUTF8(lastBytes(s, n))) << n;
  }
}

TEST(TextTest, UTF8ValidityAndReplacement) {
  EXPECT_TRUE(validUTF8("caf\u00e9 \uFFFD"));
  EXPECT_FALSE(validUTF8("\xc3"));          // truncated
  EXPECT_FALSE(validUTF8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // surrogate
  // The literal is split because \x takes in every hex digit that follows, and "b" is one.
  EXPECT_EQ(replaceInvalidUTF8("a\xff\xfe" "b"), "a\uFFFDb");
  EXPECT_EQ(runeCount("a\u00e9\xff"), 3u);
}

TEST(TextTest, FieldsSplitOnWhiteSpaceRuns) {
  auto f = fields("  one\ttwo\u00a0three  ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "one");
  EXPECT_EQ(f[2], "three");
  EXPECT_TRUE(fields(" \n ").empty());
}

}  // namespace
}  // namespace tamberlow::base
