/*
 * Feeds literal git patch text to the parser and compares the hunks, sections, per-file answers
 * and error texts that come out. Shared fixtures supply a plain file header and a multi-section
 * type change, and a small helper builds the changed-file records. The section tests pass the
 * output of SplitPatch on to FilePatch or RangePatch, while the parsing tests call ParsePatch,
 * which splits the text itself. Sections are views into the patch they were cut from, so the tests
 * that keep them hold the patch in a named variable or a constant. Error messages are compared
 * word for word, so rewording one in the parser breaks these tests.
 */
#include "internal/git/diff.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::git {
namespace {

// Leaves PreviousPath empty, which FilePatch and RangePatch read as "not a rename"; tests that
// need a rename set it afterwards.
domain::ChangedFile file(std::string path) {
  domain::ChangedFile f;
  f.Path = std::move(path);
  f.Status = domain::FileModified;
  return f;
}

// Must come before a hunk body, never after one: inside a hunk "--- a/f.txt" would count as a
// deleted line and "+++ b/f.txt" as an added one.
constexpr std::string_view kHeader =
    "diff --git a/f.txt b/f.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/f.txt\n"
    "+++ b/f.txt\n";

// The second hunk shows that numbering restarts from its own header and does not continue from
// where the first hunk stopped.
TEST(ParsePatchTest, NumbersLinesAcrossHunks) {
  std::string patch = base::join({kHeader,
                                   "@@ -1,3 +1,3 @@\n"
                                   " one\n"
                                   "-two\n"
                                   "+TWO\n"
                                   " three\r\n"
                                   "@@ -3 +3,2 @@ func name()\n"
                                   " three\n"
                                   "+four\n"
                                   "\\ No newline at end of file\n"},
                                  "");
  auto r = ParsePatch(file("f.txt"), patch);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Patch, patch);
  EXPECT_FALSE(r->File.IsBinary);
  ASSERT_EQ(r->Hunks.size(), 2u);
  const domain::DiffHunk& h0 = r->Hunks[0];
  EXPECT_EQ(h0.Header, "@@ -1,3 +1,3 @@");
  ASSERT_EQ(h0.Lines.size(), 4u);
  // With both starts at 1, "one" takes old 1 and new 1, "two" takes old 2, "TWO" takes new 2, and
  // "three" takes 3 on both sides. A delete moves just the old counter and an add just the new
  // one.
  EXPECT_EQ(h0.Lines[0], (domain::DiffLine{"context", "one", 1, 1}));
  EXPECT_EQ(h0.Lines[1], (domain::DiffLine{"delete", "two", 2, std::nullopt}));
  EXPECT_EQ(h0.Lines[2], (domain::DiffLine{"add", "TWO", std::nullopt, 2}));
  // Lines are cut at "\n" alone, so the carriage return of a CRLF file stays in the content.
  EXPECT_EQ(h0.Lines[3], (domain::DiffLine{"context", "three\r", 3, 3}));

  const domain::DiffHunk& h1 = r->Hunks[1];
  EXPECT_EQ(h1.Header, "@@ -3 +3,2 @@ func name()");
  // "-3" has no count and so means one line, while "+3,2" declares two. The function name after
  // the closing "@@" is kept in Header but plays no part in the numbers.
  EXPECT_EQ(h1.OldStart, 3);
  EXPECT_EQ(h1.OldLines, 1);
  EXPECT_EQ(h1.NewStart, 3);
  EXPECT_EQ(h1.NewLines, 2);
  ASSERT_EQ(h1.Lines.size(), 3u);
  EXPECT_EQ(h1.Lines[1], (domain::DiffLine{"add", "four", std::nullopt, 4}));
  // The marker counts on neither side, which is why this hunk of one old and two new lines may
  // hold three entries. It also keeps its leading backslash, whereas the other kinds lose their
  // prefix character.
  EXPECT_EQ(h1.Lines[2], (domain::DiffLine{"noNewline", "\\ No newline at end of file",
                                           std::nullopt, std::nullopt}));

  // The JSON form leaves absent line numbers out.
  std::string json = base::json::encode(h0.Lines[1]);
  EXPECT_EQ(json, R"({"kind":"delete","content":"two","oldLine":2})");
}

TEST(ParsePatchTest, NoHunksGivesAnEmptyListAndGitsBinaryLinesMarkBinary) {
  // A mode-only change.
  auto mode = ParsePatch(file("run.sh"),
                         "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n");
  ASSERT_TRUE(mode.has_value());
  // A null list and an empty one are different states here. ParsePatch fills in an empty list
  // before it reads a section, so a patch without hunks encodes as "[]".
  EXPECT_FALSE(mode->Hunks.isNull());
  EXPECT_TRUE(mode->Hunks.empty());
  EXPECT_EQ(base::json::encode(mode->Hunks), "[]");

  // An empty patch yields no sections at all, so the list checked here is the one set up before
  // the section loop.
  auto empty = ParsePatch(file("x"), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Hunks.isNull());

  // The three forms are a plain "Binary files" line, a "GIT binary patch" block, and a quoted path
  // for a new file. Detection looks at the start and end of the line, so the quoting and /dev/null
  // in between do not matter.
  for (std::string patch :
       {std::string("diff --git a/b.png b/b.png\nBinary files a/b.png and b/b.png differ\n"),
        std::string("diff --git a/b.png b/b.png\nGIT binary patch\nliteral 3\nKcmZ?\n"),
        std::string("diff --git \"a/caf\\303\\251.png\" \"b/caf\\303\\251.png\"\n"
                    "new file mode 100644\nindex 0000000..1111111\n"
                    "Binary files /dev/null and \"b/caf\\303\\251.png\" differ\n")}) {
    // The record names b.png even for the patch about another path: ParsePatch does not compare
    // the paths in the patch with the file it is given.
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

TEST(ParsePatchTest, TheBinaryWordsInTextLinesKeepTheirHunks) {
  // Only git's own header lines mark a file binary; a changed line may say anything.
  const std::string bodies[] = {
      "@@ -1 +1,2 @@\n one\n+Binary files a/x and b/x differ\n",
      "@@ -1 +1,2 @@\n one\n+GIT binary patch\n",
      "@@ -1,2 +1 @@\n one\n-Binary files a/x and b/x differ\n",
      "@@ -1,2 +1,2 @@\n Binary files a/x and b/x differ\n-GIT binary patch\n+x\n",
  };
  for (const std::string& body : bodies) {
    // The concatenated string may be a temporary because the result holds its own copies of the
    // patch, hunk headers and line contents, not views.
    auto r = ParsePatch(file("f.txt"), std::string(kHeader) + body);
    ASSERT_TRUE(r.has_value()) << body << r.error().text();
    // Two things keep these lines from counting: the header scan stops at the first "@@ " line,
    // and a hunk line begins with its prefix character, not with git's words.
    EXPECT_FALSE(r->File.IsBinary) << body;
    ASSERT_EQ(r->Hunks.size(), 1u) << body;
    EXPECT_FALSE(r->Hunks[0].Lines.empty()) << body;
  }
  // A header line that only begins like git's binary line is not one.
  auto near = ParsePatch(file("f.txt"), "diff --git a/f.txt b/f.txt\nBinary files of mine\n");
  // The line has the "Binary files " beginning but lacks the " differ" ending, and both are
  // required.
  ASSERT_TRUE(near.has_value());
  EXPECT_FALSE(near->File.IsBinary);
}

// The sections git prints for a file made a symbolic link, then a file replaced by a folder.
constexpr std::string_view kTypeChange =
    "diff --git a/s b/s\n"
    "deleted file mode 100644\n"
    "index 5626abf..0000000\n"
    "--- a/s\n"
    "+++ /dev/null\n"
    "@@ -1 +0,0 @@\n"
    "-one\n"
    "diff --git a/s b/s\n"
    "new file mode 120000\n"
    "index 0000000..f98eb10\n"
    "--- /dev/null\n"
    "+++ b/s\n"
    "@@ -0,0 +1 @@\n"
    "+elsewhere\n"
    "\\ No newline at end of file\n"
    "diff --git a/x b/x\n"
    "deleted file mode 100644\n"
    "index e69de29..0000000\n"
    "diff --git a/x/y b/x/y\n"
    "new file mode 100644\n"
    "index 0000000..b680253\n"
    "--- /dev/null\n"
    "+++ b/x/y\n"
    "@@ -0,0 +1 @@\n"
    "+z\n";

TEST(ParsePatchTest, ReadsEverySection) {
  auto r = ParsePatch(file("s"), kTypeChange);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Patch, kTypeChange);
  // Four sections give three hunks, because the deletion of the empty file x has a header and no
  // hunk.
  ASSERT_EQ(r->Hunks.size(), 3u);
  EXPECT_EQ(r->Hunks[0].Lines[0], (domain::DiffLine{"delete", "one", 1, std::nullopt}));
  // A "-0,0 +1" header is valid: the old side declares no lines, and the first added line is
  // number 1.
  EXPECT_EQ(r->Hunks[1].Lines[0], (domain::DiffLine{"add", "elsewhere", std::nullopt, 1}));
  EXPECT_EQ(r->Hunks[1].Lines[1].Kind, "noNewline");
  EXPECT_EQ(r->Hunks[2].Lines[0], (domain::DiffLine{"add", "z", std::nullopt, 1}));

  // A binary section marks the file binary; the text sections keep their hunks.
  std::string mixed =
      "diff --git a/p b/p\ndeleted file mode 100644\nindex 1..0\n"
      "Binary files a/p and /dev/null differ\n" +
      std::string(kTypeChange.substr(kTypeChange.find("diff --git a/s b/s\nnew")));
  // The search text includes "new" so that it finds the second section for s, not the deletion
  // before it. What follows the binary section is then s, x and x/y, with two hunks between them.
  auto m = ParsePatch(file("p"), mixed);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_TRUE(m->File.IsBinary);
  EXPECT_EQ(m->Hunks.size(), 2u);

  // A hunk is checked at the end of its section.
  auto cut = ParsePatch(file("s"), "diff --git a/s b/s\n@@ -1,2 +1,2 @@\n a\ndiff --git a/t b/t\n");
  // The one context line counts once on each side, hence -1 +1. The next "diff --git " line ends
  // the section, so the missing line cannot be made up by what follows.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(),
            R"(malformed diff hunk "@@ -1,2 +1,2 @@": expected -2 +2 lines, got -1 +1)");
}

TEST(SplitPatchTest, SectionsAndThePathsTheyName) {
  struct Case {
    std::string header;  // the section's header lines
    bool known;
    bool moved;
    std::string oldPath;
    std::string newPath;
  };
  // For "a/f.txt b/f.txt", 15 characters less the 5 of "a/" and " b/" leave 10, so each half is 5
  // long and both must read "f.txt". In quoted paths each octal triple is one byte: \303 is 0xc3
  // and \251 is 0xa9.
  const Case cases[] = {
      {"diff --git a/f.txt b/f.txt\nindex 1..2 100644\n", true, false, "f.txt", "f.txt"},
      // Blanks are not quoted, so the two halves are told apart by their length.
      {"diff --git a/odd dir/a b/c.txt b/odd dir/a b/c.txt\nold mode 100644\nnew mode 100755\n",
       true, false, "odd dir/a b/c.txt", "odd dir/a b/c.txt"},
      {"diff --git \"a/caf\\303\\251 \\\"q\\\"\" \"b/caf\\303\\251 \\\"q\\\"\"\n"
       "new file mode 100644\nindex 0000000..e69de29\n",
       true, false, "caf\xc3\xa9 \"q\"", "caf\xc3\xa9 \"q\""},
      {"diff --git \"a/tab\\there\" \"b/tab\\there\"\ndeleted file mode 100644\n", true, false,
       "tab\there", "tab\there"},
      {"diff --git a/old name b/new name\nsimilarity index 90%\nrename from old name\n"
       "rename to new name\nindex 1..2 100644\n",
       true, true, "old name", "new name"},
      {"diff --git a/cafe \"b/caf\\303\\251\"\nsimilarity index 100%\nrename from cafe\n"
       "rename to \"caf\\303\\251\"\n",
       true, true, "cafe", "caf\xc3\xa9"},
      {"diff --git a/src b/dst\nsimilarity index 100%\ncopy from src\ncopy to dst\n", true, true,
       "src", "dst"},
      // What the header does not tell for certain names no paths.
      {"diff --git a/one b/two\nindex 1..2 100644\n", false, false, "", ""},
      {"diff --git a/x\nindex 1..2 100644\n", false, false, "", ""},
      {"diff --git \"a/x\\q\" \"b/x\\q\"\n", false, false, "", ""},
      {"diff --git a/x b/y\nrename from x\n", false, true, "", ""},
  };
  // The added hunk checks that header reading stops at "@@ " while the section's text still runs
  // to the end.
  for (const Case& c : cases) {
    std::string patch = c.header + "@@ -1 +1 @@\n-a\n+b\n";
    std::vector<PatchSection> sections = SplitPatch(patch);
    ASSERT_EQ(sections.size(), 1u) << c.header;
    const PatchSection& s = sections[0];
    EXPECT_EQ(s.Text, patch);
    EXPECT_EQ(s.Known, c.known) << c.header;
    // Moved is set as soon as a rename or copy line is seen, so the last case is moved yet has no
    // known paths: its "rename to" line is absent.
    EXPECT_EQ(s.Moved, c.moved) << c.header;
    EXPECT_EQ(s.OldPath, c.oldPath) << c.header;
    EXPECT_EQ(s.NewPath, c.newPath) << c.header;
    EXPECT_FALSE(s.Binary);
  }

  // Cut at every "diff --git " line, never at one inside a hunk.
  std::string lead = "leading text\n";
  std::string patch = lead + std::string(kTypeChange) +
                      "diff --git a/t b/t\n@@ -1 +1 @@\n-diff --git a/u b/u\n+diff --git a/v b/v";
  std::vector<PatchSection> sections = SplitPatch(patch);
  // Six is the leading text, the four sections of the type change, and the one for t. The "diff
  // --git " words inside the hunk of t follow "-" or "+", so they start no section.
  ASSERT_EQ(sections.size(), 6u);
  EXPECT_EQ(sections[0].Text, lead);
  EXPECT_FALSE(sections[0].Known);
  std::string joined;
  for (const PatchSection& s : sections) joined += s.Text;
  // Cutting loses and repeats nothing: the sections joined in order are the patch again, byte for
  // byte.
  EXPECT_EQ(joined, patch);
  EXPECT_EQ(sections[3].NewPath, "x");
  EXPECT_EQ(sections[4].NewPath, "x/y");
  EXPECT_EQ(sections[5].NewPath, "t");
  EXPECT_TRUE(sections[5].Text.ends_with("+diff --git a/v b/v"));
  EXPECT_TRUE(SplitPatch("").empty());
}

TEST(FilePatchTest, KeepsOnlyTheFilesOwnSections) {
  std::vector<PatchSection> sections = SplitPatch(kTypeChange);
  // The blank after "a/x" keeps this search from stopping at the header of x/y.
  size_t x = kTypeChange.find("diff --git a/x b/x");
  size_t xy = kTypeChange.find("diff --git a/x/y");
  EXPECT_EQ(FilePatch(sections, file("s")), kTypeChange.substr(0, x));
  // Paths are compared whole, so x does not take in x/y below it, and y further down finds
  // nothing.
  EXPECT_EQ(FilePatch(sections, file("x")), kTypeChange.substr(x, xy - x));
  EXPECT_EQ(FilePatch(sections, file("x/y")), kTypeChange.substr(xy));
  EXPECT_EQ(FilePatch(sections, file("y")), "");

  // A rename's section is found by either path.
  std::string rename = "diff --git a/a b/b\nsimilarity index 100%\nrename from a\nrename to b\n";
  domain::ChangedFile renamed = file("b");
  renamed.PreviousPath = "a";
  EXPECT_EQ(FilePatch(SplitPatch(rename), renamed), rename);
  // Asked for the old path alone, FilePatch still returns the rename section, whereas RangePatch
  // declines the same question.
  EXPECT_EQ(FilePatch(SplitPatch(rename), file("a")), rename);
}

TEST(RangePatchTest, AnswersOnlyWhatTheWholeDiffTellsForCertain) {
  const std::string renameAB =
      "diff --git a/a b/b\nsimilarity index 100%\nrename from a\nrename to b\n";
  const std::string plainC = "diff --git a/c b/c\nindex 1..2 100644\n@@ -1 +1 @@\n-c\n+C\n";
  const std::string childD = "diff --git a/d/e b/d/e\nnew file mode 100644\nindex 0..1\n";
  const std::string plainD = "diff --git a/d b/d\ndeleted file mode 100644\nindex 1..0\n";
  const std::string whole = renameAB + plainC + plainD + childD;
  // The range keeps views into the joined text, so that string has to live as long as the range
  // does.
  RangePatch range(SplitPatch(whole));
  domain::ChangedFile renamed = file("b");
  renamed.PreviousPath = "a";
  domain::ChangedFile wrongSource = file("b");
  wrongSource.PreviousPath = "c";
  domain::ChangedFile renamedC = file("c2");
  renamedC.PreviousPath = "c";

  // The rename is indexed under both a and b, so its position is found twice. Duplicates are
  // dropped before the check for exactly one section.
  EXPECT_EQ(range.filePatch(renamed), renameAB);
  EXPECT_EQ(range.filePatch(file("c")), plainC);
  EXPECT_EQ(range.filePatch(file("d/e")), childD);
  EXPECT_EQ(range.filePatch(file("b")), std::nullopt);    // listed without its rename
  EXPECT_EQ(range.filePatch(file("a")), std::nullopt);    // the source of a rename
  EXPECT_EQ(range.filePatch(wrongSource), std::nullopt);  // two sections, no such rename
  EXPECT_EQ(range.filePatch(renamedC), std::nullopt);     // git found no rename
  // The index is ordered, so looking up the first key not less than "d/" lands on "d/e", and d is
  // declined although it has a section of its own.
  EXPECT_EQ(range.filePatch(file("d")), std::nullopt);    // a path below it changed too
  // No section gives nullopt and not an empty string, so a caller can tell "no answer" from a
  // patch.
  EXPECT_EQ(range.filePatch(file("missing")), std::nullopt);

  // One section that names no paths for certain leaves every file to its own diff.
  const std::string broken = plainC + "diff --git a/p b/q\nindex 1..2 100644\n";
  RangePatch unknown(SplitPatch(broken));
  // The section for c is readable, but the halves "p" and "q" differ in the other one, and that
  // check comes before any lookup.
  EXPECT_EQ(unknown.filePatch(file("c")), std::nullopt);
}

TEST(ParsePatchTest, MalformedPatches) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A start is refused when it exceeds the largest 64-bit number less the count: ...800 with 8
  // lines fails since the limit is ...799, while ...806 with 1 line passes. Counting then stops at
  // the first surplus line, so three context lines against a count of one report -2 +2, not -3 +3.
  // The body with a zero byte gives its length, 15, because a plain literal would end at that
  // byte.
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
      // Line numbers the reader could not count on from.
      {"@@ -9223372036854775807 +1 @@\n a\n",
       R"(malformed diff hunk header "@@ -9223372036854775807 +1 @@")"},
      {"@@ -1 +9223372036854775800,8 @@\n+a\n",
       R"(malformed diff hunk header "@@ -1 +9223372036854775800,8 @@")"},
      // More lines than declared, counted past the largest number.
      {"@@ -9223372036854775806 +1 @@\n a\n a\n a\n",
       R"(malformed diff hunk "@@ -9223372036854775806 +1 @@": expected -1 +1 lines, got -2 +2)"},
      {"@@ -1 +9223372036854775806 @@\n+a\n+b\n+c\n",
       R"(malformed diff hunk "@@ -1 +9223372036854775806 @@": expected -1 +1 lines, got -0 +2)"},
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
  // Without a "diff --git " line the text is a single section with no known paths, and ParsePatch
  // reads its hunks all the same.
  auto r = ParsePatch(file("b"), patch);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Hunks.size(), 1u);
  EXPECT_EQ(r->Hunks[0].Lines.size(), 2u);
  // The last line is delivered even though no newline ends it.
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
