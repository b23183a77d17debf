#include "internal/git/diff.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tamberlow::git {
namespace {

domain::ChangedFile file(std::string path) {
  domain::ChangedFile f;
  f.Path = std::move(path);
  f.Status = domain::FileModified;
  return f;
}

constexpr std::string_view kHeader =
    "diff --git a/f.txt b/f.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/f.txt\n"
    "+++ b/f.txt\n";

TEST(ParsePatchTest, NumbersLinesAcrossHunks) {
  std::string patch = std::string(kHeader) +
                      "@@ -1,3 +1,3 @@\n"
                      " one\n"
                      "-two\n"
                      "+TWO\n"
                      " three\r\n"
                      "@@ -3 +3,2 @@ func name()\n"
                      " three\n"
                      "+four\n"
                      "\\ No newline at end of file\n";
  auto r = ParsePatch(file("f.txt"), patch);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Patch, patch);
  EXPECT_FALSE(r->File.IsBinary);
  ASSERT_EQ(r->Hunks.size(), 2u);
  const domain::DiffHunk& h0 = r->Hunks[0];
  EXPECT_EQ(h0.Header, "@@ -1,3 +1,3 @@");
  ASSERT_EQ(h0.Lines.size(), 4u);
  EXPECT_EQ(h0.Lines[0], (domain::DiffLine{"context", "one", 1, 1}));
  EXPECT_EQ(h0.Lines[1], (domain::DiffLine{"delete", "two", 2, std::nullopt}));
  EXPECT_EQ(h0.Lines[2], (domain::DiffLine{"add", "TWO", std::nullopt, 2}));
  EXPECT_EQ(h0.Lines[3], (domain::DiffLine{"context", "three\r", 3, 3}));

  const domain::DiffHunk& h1 = r->Hunks[1];
  EXPECT_EQ(h1.Header, "@@ -3 +3,2 @@ func name()");
  EXPECT_EQ(h1.OldStart, 3);
  EXPECT_EQ(h1.OldLines, 1);
  EXPECT_EQ(h1.NewStart, 3);
  EXPECT_EQ(h1.NewLines, 2);
  ASSERT_EQ(h1.Lines.size(), 3u);
  EXPECT_EQ(h1.Lines[1], (domain::DiffLine{"add", "four", std::nullopt, 4}));
  EXPECT_EQ(h1.Lines[2], (domain::DiffLine{"noNewline", "\\ No newline at end of file",
                                           std::nullopt, std::nullopt}));

  // The JSON form leaves absent line numbers out.
  std::string json = base::json::encode(h0.Lines[1]);
  EXPECT_EQ(json, R"({"kind":"delete","content":"two","oldLine":2})");
}

TEST(ParsePatchTest, NoHunksGivesAnEmptyListAndBinaryMarkersWin) {
  // A mode-only change.
  auto mode = ParsePatch(file("run.sh"),
                         "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n");
  ASSERT_TRUE(mode.has_value());
  EXPECT_FALSE(mode->Hunks.isNull());
  EXPECT_TRUE(mode->Hunks.empty());
  EXPECT_EQ(base::json::encode(mode->Hunks), "[]");

  auto empty = ParsePatch(file("x"), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Hunks.isNull());

  for (std::string patch :
       {std::string("diff --git a/b.png b/b.png\nBinary files a/b.png and b/b.png differ\n"),
        std::string("diff --git a/b.png b/b.png\nGIT binary patch\nliteral 3\nKcmZ?\n"),
        // The markers count anywhere, even inside a hunk whose counts are wrong.
        std::string(kHeader) + "@@ -1 +1 @@\n+Binary files are fun\n"}) {
    domain::ChangedFile f = file("b.png");
    auto r = ParsePatch(f, patch);
    ASSERT_TRUE(r.has_value()) << patch;
    EXPECT_TRUE(r->File.IsBinary);
    EXPECT_EQ(r->File.Status, "modified");  // the status is left as given
    EXPECT_TRUE(r->Hunks.empty());
    EXPECT_FALSE(r->Hunks.isNull());
    EXPECT_EQ(r->Patch, patch);
  }
}

TEST(ParsePatchTest, MalformedPatches) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"@@ -0,0 +1,2 @@\n+a\n+b\n+c\n",
       R"(malformed diff hunk "@@ -0,0 +1,2 @@": expected -0 +2 lines, got -0 +3)"},
      {"@@ -1,2 +1,2 @@\n a\n",
       R"(malformed diff hunk "@@ -1,2 +1,2 @@": expected -2 +2 lines, got -1 +1)"},
      // The count is checked when the next hunk starts, too.
      {"@@ -1 +1 @@\n-a\n@@ -5 +5 @@\n x\n",
       R"(malformed diff hunk "@@ -1 +1 @@": expected -1 +1 lines, got -1 +0)"},
      {"@@ -1,2 +1 @@ \"quoted\"\t\n-a\n",
       R"(malformed diff hunk "@@ -1,2 +1 @@ \"quoted\"\t": expected -2 +1 lines, got -1 +0)"},
      {"@@ -a +1 @@\n", R"(malformed diff hunk header "@@ -a +1 @@")"},
      {"@@ -1, +1 @@\n", R"(malformed diff hunk header "@@ -1, +1 @@")"},
      {"@@ -1 +1\n", R"(malformed diff hunk header "@@ -1 +1")"},
      {"@@ -1 +1 @\n", R"(malformed diff hunk header "@@ -1 +1 @")"},
      {"@@  -1 +1 @@\n", R"(malformed diff hunk header "@@  -1 +1 @@")"},
      {"@@ -99999999999999999999 +1 @@\n",
       R"(malformed diff hunk header "@@ -99999999999999999999 +1 @@")"},
      {"@@ -1 +1 @@\n\n", "malformed empty patch line"},
      {"@@ -1,2 +1,2 @@\n a\n\n b\n", "malformed empty patch line"},
      {"@@ -1 +1 @@\nx\n", "malformed patch line prefix 'x'"},
      {"@@ -1 +1 @@\n\tx\n", R"(malformed patch line prefix '\t')"},
      {"@@ -1 +1 @@\n'x\n", R"(malformed patch line prefix '\'')"},
      {"@@ -1 +1 @@\n\\x\n", R"(malformed patch line prefix '\\')"},
      {std::string("@@ -1 +1 @@\n\0x\n", 15), R"(malformed patch line prefix '\x00')"},
      {"@@ -1 +1 @@\n\x7fx\n", R"(malformed patch line prefix '\x7f')"},
      {"@@ -1 +1 @@\n\x85x\n", R"(malformed patch line prefix '\u0085')"},
      {"@@ -1 +1 @@\n\xffx\n", "malformed patch line prefix '\xc3\xbf'"},
      {"@@ -1 +1 @@\n\"x\n", "malformed patch line prefix '\"'"},
      // A "\" line other than git's marker is not a marker.
      {"@@ -1 +1 @@\n-a\n+b\n\\ No newline at end of file \n",
       R"(malformed patch line prefix '\\')"},
  };
  for (const Case& c : cases) {
    auto r = ParsePatch(file("f.txt"), std::string(kHeader) + c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().text(), c.error) << c.body;
  }
}

TEST(ParsePatchTest, HeaderLinesBeforeTheFirstHunkAreSkipped) {
  // Lines that would be malformed inside a hunk are git's header before the first one.
  std::string patch = "\n\tweird\nrename from a\n@@ -1 +1 @@\n-a\n+b";  // no final newline
  auto r = ParsePatch(file("b"), patch);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Hunks.size(), 1u);
  EXPECT_EQ(r->Hunks[0].Lines.size(), 2u);
  EXPECT_EQ(r->Hunks[0].Lines[1].Content, "b");
}

TEST(QuoteByteAsRuneTest, GoCharacterLiterals) {
  EXPECT_EQ(quoteByteAsRune('a'), "'a'");
  EXPECT_EQ(quoteByteAsRune(' '), "' '");
  EXPECT_EQ(quoteByteAsRune('\n'), R"('\n')");
  EXPECT_EQ(quoteByteAsRune(0x1b), R"('\x1b')");
  EXPECT_EQ(quoteByteAsRune(0xa0), R"('\u00a0')");
  EXPECT_EQ(quoteByteAsRune(0xe9), "'\xc3\xa9'");
}

}  // namespace
}  // namespace tamberlow::git
