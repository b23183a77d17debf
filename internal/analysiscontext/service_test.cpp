// The six tools as Service operations: paging of changes, byte pages and matches, file
// ranges, search queries, omission decisions, and the call and byte budgets.
#include "internal/analysiscontext/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/context_testing.h"
#include "internal/base/json.h"

namespace tamberlow::analysiscontext {
namespace {

using ::testing::ElementsAre;
using testutil::BuiltBundle;
using testutil::FakeReader;
using testutil::limitsWith;

// Shared by all the tests, as each service call takes a context first.
const base::Context kCtx = base::Context::background();

// Mainly for multi-byte characters: repeat(han, 80) below is 80 characters but 240 bytes. The
// reserve sizes the result up front, so the appends need not reallocate.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// --- Pages -------------------------------------------------------------------------------

TEST(Page, WindowsCursorsAndCharacterBoundaries) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string name;
    std::string bytes;
    // Counts bytes, not characters, so a cursor can point into the middle of a character.
    int64_t cursor;
    int64_t pageBytes;
    std::string content;  // when it succeeds
    // Is 0 whenever nothing follows, so a caller goes by HasMore and not by this value.
    int64_t next;
    bool more;
    std::string error;
  };
  // Two rules meet here. A window that cuts a character ends before it: of "abc", é, "f" with four
  // bytes a page, the window holds "abc" and half of é, so the page is "abc" and the next cursor
  // is 3. A page that would have no valid byte at its start is an error instead, because an empty
  // page with the same cursor would make a reader loop. A cursor equal to the length is still
  // valid and gives an empty last page.
  const std::vector<Case> cases = {
      {"whole artifact", "abcdef", 0, 16, "abcdef", 0, false, ""},
      {"first of two pages", "abcdef", 0, 4, "abcd", 4, true, ""},
      {"last page", "abcdef", 4, 4, "ef", 0, false, ""},
      {"cursor at the end", "abcdef", 6, 4, "", 0, false, ""},
      {"empty artifact", "", 0, 4, "", 0, false, ""},
      {"cursor past the end", "abcdef", 7, 4, "", 0, false, "analysis context cursor is invalid"},
      {"negative cursor", "abcdef", -1, 4, "", 0, false, "analysis context cursor is invalid"},
      {"character across the boundary", "abc" + e + "f", 0, 4, "abc", 3, true, ""},
      {"next page starts with it", "abc" + e + "f", 3, 4, e + "f", 0, false, ""},
      {"cursor inside a character", "abc" + e + "f", 4, 4, "", 0, false,
       "artifact page is not valid UTF-8"},
      {"invalid byte mid-window ends the page",
       "ab\xFF"
       "cd",
       0, 4, "ab", 2, true, ""},
      {"invalid byte at the cursor",
       "ab\xFF"
       "cd",
       2, 4, "", 0, false, "artifact page is not valid UTF-8"},
      {"surrogate is not UTF-8", "a\xED\xA0\x80z", 0, 8, "a", 1, true, ""},
      {"four-byte character kept whole", "\xF0\x9F\x98\x80xyz", 0, 4, "\xF0\x9F\x98\x80", 4, true,
       ""},
  };
  // An empty error marks a case that must succeed. The ASSERT macros leave the whole test, so a
  // case that fails one also stops the cases after it.
  for (const Case& c : cases) {
    base::Expected<ReadChunkOutput> got = page(c.bytes, c.cursor, c.pageBytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->Content, c.content) << c.name;
    // The count is of bytes: the page with é and "f" has two characters and reports 3.
    EXPECT_EQ(got->Bytes, static_cast<int64_t>(c.content.size())) << c.name;
    EXPECT_EQ(got->NextCursor, c.next) << c.name;
    EXPECT_EQ(got->HasMore, c.more) << c.name;
  }
  // The table compares only the text; callers can also match the error by identity. Cursor 2 is
  // the first bad one here, since 1 is the end of "x".
  EXPECT_TRUE(base::is(page("x", 2, 4).error(), ErrInvalidCursor));
}

// 0x80 can only continue a character, never start one, so every byte after the "a" is invalid. The
// window of 1,048,576 bytes therefore shrinks to a page of one byte.
TEST(Page, ValidPrefixIsFoundInOnePass) {
  // A window of invalid bytes after one valid byte: the page is that byte, at once.
  std::string bytes = "a" + std::string(1 << 20, '\x80');
  base::Expected<ReadChunkOutput> got = page(bytes, 0, 1 << 20);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Content, "a");
  // 0xC3 opens a two-byte character whose second byte is absent, so the prefix stops after "ok".
  EXPECT_EQ(validUTF8Prefix("ok\xC3"), 2u);
  EXPECT_EQ(validUTF8Prefix("\xEF\xBF\xBD!"), 4u);  // U+FFFD itself is valid
}

// Keys are escaped like values, while é stays as its raw UTF-8 bytes. The output also keeps
// insertion order: sorted keys would put "<key>" before "text".
TEST(EncodeStandard, EscapesMarkupAndLineSeparators) {
  base::json::Value v = base::json::Value::object();
  v["text"] = "a<b>&c\u2028d\u2029e \xC3\xA9\n\t\"";
  v["<key>"] = 1;
  // The expected text is joined from raw and ordinary literals, because a raw literal would keep
  // \xC3\xA9 as typed characters instead of turning it into two bytes.
  EXPECT_EQ(encodeStandard(v), R"({"text":"a\u003cb\u003e\u0026c\u2028d\u2029e )"
                               "\xC3\xA9"
                               R"(\n\t\"","\u003ckey\u003e":1})");
}

// --- list_changes ------------------------------------------------------------------------

TEST(ListChanges, PagesOfAHundredWithoutPatchPathsOrDigests) {
  // 250 changes give two full pages of 100 and a last one of 50, so the test meets a first, a
  // middle and a short page.
  std::vector<std::string> patches(250, "+x\n");
  BuiltBundle b(patches);
  auto svc = b.service();

  auto first = svc->ListChanges(kCtx, {});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->Output.Changes.size(), 100u);
  EXPECT_EQ(first->Output.Changes.front().ID, "f000001");
  // The cursor is the number of changes already passed, while identifiers count from 1. Cursor 100
  // therefore starts at f000101.
  EXPECT_EQ(first->Output.NextCursor, 100);
  EXPECT_TRUE(first->Output.HasMore);
  EXPECT_EQ(first->Output.Repository.Owner, "Tamberlow-Labs");
  EXPECT_EQ(first->Output.Revisions.Head, analysisbundle::testutil::kHead);

  auto second = svc->ListChanges(kCtx, {.Cursor = 100});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Output.Changes.front().ID, "f000101");
  EXPECT_EQ(second->Output.NextCursor, 200);

  auto last = svc->ListChanges(kCtx, {.Cursor = 200});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Output.Changes.size(), 50u);
  EXPECT_FALSE(last->Output.HasMore);
  base::json::Value lastJSON = base::json::Value::parse(last->JSON);
  // On the last page the JSON leaves out nextCursor altogether but still spells out hasMore as
  // false.
  EXPECT_FALSE(lastJSON.contains("nextCursor"));
  EXPECT_EQ(lastJSON["hasMore"], false);

  // A cursor equal to the number of changes is valid and gives an empty page. Its JSON must hold
  // an empty array, not null or a lacking key.
  auto end = svc->ListChanges(kCtx, {.Cursor = 250});
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->Output.Changes.empty());
  EXPECT_FALSE(end->Output.HasMore);
  EXPECT_EQ(base::json::Value::parse(end->JSON)["changes"], base::json::Value::array());

  // 251 is the first value past the end, and -1 the first below the start.
  for (int64_t bad : {251, -1}) {
    auto got = svc->ListChanges(kCtx, {.Cursor = bad});
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(base::is(got.error(), ErrInvalidCursor));
    EXPECT_EQ(got.error().text(), "analysis context cursor is invalid");
  }

  // Counts stay, the patch's path and digest do not.
  base::json::Value change = base::json::Value::parse(first->JSON)["changes"][0];
  // The manifest keeps the patch's path and digest. Only the listing blanks them, so the recorded
  // values can serve here to check the counts and to search for a leak.
  const analysisbundle::Change& recorded = b.bundle->Manifest().Changes[0];
  EXPECT_EQ(change["diff"]["path"], "");
  EXPECT_EQ(change["diff"]["sha256"], "");
  EXPECT_EQ(change["diff"]["bytes"], recorded.Diff.Bytes);
  EXPECT_EQ(change["diff"]["lines"], 1);
  EXPECT_EQ(change["diff"]["pages"], 1);
  EXPECT_EQ(change["preview"], "+x\n");
  // Searching the whole JSON text, not just the two blanked fields, also catches the digest or a
  // patch path turning up in another field.
  EXPECT_EQ(first->JSON.find(recorded.Diff.SHA256), std::string::npos);
  EXPECT_EQ(first->JSON.find("diffs/"), std::string::npos);
}

// --- read_pr_context and read_diff -------------------------------------------------------

TEST(ReadPRContext, WholeSmallFileAndSections) {
  BuiltBundle b({"+x\n"});
  auto svc = b.service();
  auto meta = svc->ReadPRContext(kCtx, {.Section = "metadata"});
  ASSERT_TRUE(meta.has_value()) << meta.error().text();
  // The content is the file byte for byte, not parsed and written again, so its length equals the
  // one in the manifest.
  EXPECT_EQ(meta->Output.Content, analysisbundle::testutil::readAll(b.bundle->Path() + "/pr.json"));
  EXPECT_FALSE(meta->Output.HasMore);
  EXPECT_EQ(meta->Output.Bytes, b.bundle->Manifest().Metadata.Bytes);

  auto discussion = svc->ReadPRContext(kCtx, {.Section = "discussion"});
  ASSERT_TRUE(discussion.has_value());
  EXPECT_THAT(discussion->Output.Content, ::testing::StartsWith(R"({"reviews":)"));

  // Section names match exactly: case matters, and neither another folder's name nor a relative
  // path gets through to the file system.
  for (std::string section : {"", "Metadata", "diffs", "../manifest.json"}) {
    auto got = svc->ReadPRContext(kCtx, {.Section = section});
    ASSERT_FALSE(got.has_value()) << section;
    EXPECT_EQ(got.error().text(), "section must be metadata or discussion");
  }
  // Two successful reads and four refused sections make six: a refused call is counted as well.
  EXPECT_EQ(svc->Calls(), 6);
}

TEST(ReadDiff, MultiByteCharacterAcrossTheDefaultPageBoundary) {
  const std::string e = "\xE6\x97\xA5";  // 日, three bytes
  // 日 takes bytes 65535 to 65537, so a page whose limit falls inside it has to end at 65535, one
  // byte short of 65,536.
  const std::string patch = std::string(65535, 'a') + e + "tail\n";
  BuiltBundle b({patch, "+small\n"});
  auto svc = b.service();

  auto first = svc->ReadDiff(kCtx, {.FileID = "f000001"});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->Output.Bytes, 65535);
  EXPECT_EQ(first->Output.Content, std::string(65535, 'a'));
  EXPECT_TRUE(first->Output.HasMore);
  EXPECT_EQ(first->Output.NextCursor, 65535);

  // Continuing from the returned cursor gives the whole character and the rest, so the two pages
  // joined are the patch with no byte lost or repeated.
  auto second = svc->ReadDiff(kCtx, {.FileID = "f000001", .Cursor = 65535});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Output.Content, e + "tail\n");
  EXPECT_FALSE(second->Output.HasMore);

  // Byte 65536 is the second byte of 日. The cursor lies within the patch, so the failure is about
  // UTF-8 and not about the cursor.
  auto inside = svc->ReadDiff(kCtx, {.FileID = "f000001", .Cursor = 65536});
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().text(), "artifact page is not valid UTF-8");

  // Identifiers are case-sensitive.
  auto unknown = svc->ReadDiff(kCtx, {.FileID = "F000001"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unknown changed-file identifier");
  // The second patch is only 7 bytes long, so a cursor of 100 is past its end although it would be
  // fine in the first.
  auto beyond = svc->ReadDiff(kCtx, {.FileID = "f000002", .Cursor = 100});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(base::is(beyond.error(), ErrInvalidCursor));
}

// The service exists before the file changes, so a check made only on opening would miss this. The
// new text has the same five bytes in length as the old, which leaves the digest as the thing that
// gives it away.
TEST(ReadDiff, AnArtifactChangedAfterOpeningFailsItsRead) {
  BuiltBundle b({"+one\n", "+two\n"});
  auto svc = b.service();
  analysisbundle::testutil::tamper(b.bundle->Path(), [&] {
    testing::writeFile(b.bundle->Path() + "/diffs/f000001.patch", "+ONE\n");
  });
  auto got = svc->ReadDiff(kCtx, {.FileID = "f000001"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "analysis artifact \"diffs/f000001.patch\" digest does not match");
  // The failure stays with the changed artifact; the other patch of the same bundle can still be
  // read.
  EXPECT_TRUE(svc->ReadDiff(kCtx, {.FileID = "f000002"}).has_value());
  EXPECT_EQ(svc->Calls(), 2);
}

// --- read_file ---------------------------------------------------------------------------

std::string numberedLines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(ReadFile, RangesLimitsAndHasMore) {
  // The four limits are, in order, bytes per page, lines per file range, calls, and served bytes.
  // The page is kept at 1024 bytes so that short test files can reach it.
  BuiltBundle b({"+x\n"}, limitsWith(1024, 400, 128, 4194304));
  auto reader = std::make_shared<FakeReader>();
  // Files are keyed by revision and path, so the same path can differ between base and head. The
  // flag after the text marks a binary file.
  reader->files["head:ten.txt"] = {numberedLines(10), false};
  reader->files["head:hundred.txt"] = {numberedLines(100), false};
  reader->files["base:empty.txt"] = {"", false};
  reader->files["base:open.txt"] = {"one\ntwo", false};
  reader->files["base:blank-last.txt"] = {"one\n\n", false};
  // One byte more than a page. A line is never split, so a range that starts with this line cannot
  // be served.
  reader->files["head:long-first.txt"] = {std::string(1025, 'x') + "\nshort\n", false};
  // "short", a line feed and 1020 characters come to 1026 bytes, so the second line does not fit
  // and the result ends after the first.
  reader->files["head:long-later.txt"] = {"short\n" + std::string(1020, 'y') + "\nend\n", false};
  // 1019 + 1 + 4 is 1024: the line feed between the two lines counts towards the page, and a page
  // filled exactly is allowed.
  reader->files["head:exact.txt"] = {std::string(1019, 'z') + "\nabcd\nmore\n", false};
  reader->files["head:logo.png"] = {"", true};
  auto svc = b.service(reader);

  struct Case {
    std::string name;
    ReadFileInput in;
    std::string content;
    // The last line returned, which can be lower than the one asked for when the file or the page
    // ends first.
    int64_t endLine;
    // The line to continue from, or 0 when the file has no more lines.
    int64_t nextLine;
    bool more;
    std::string error;
  };
  const std::string range = "invalid or unbounded file range";
  std::string ten = numberedLines(10);
  // Lines are joined with line feeds and the last one gets none, so the expected text loses its
  // final line feed.
  ten.pop_back();
  const std::vector<Case> cases = {
      {"whole short file", {"ten.txt", "head", 1, 400}, ten, 10, 0, false, ""},
      {"first five of a hundred",
       {"hundred.txt", "head", 1, 5},
       "line 1\nline 2\nline 3\nline 4\nline 5",
       5,
       6,
       true,
       ""},
      {"last line", {"hundred.txt", "head", 100, 100}, "line 100", 100, 0, false, ""},
      {"empty file has one empty line", {"empty.txt", "base", 1, 1}, "", 1, 0, false, ""},
      {"unterminated last line", {"open.txt", "base", 2, 9}, "two", 2, 0, false, ""},
      {"empty last line kept", {"blank-last.txt", "base", 1, 9}, "one\n", 2, 0, false, ""},
      {"later line over the page ends the result",
       {"long-later.txt", "head", 1, 3},
       "short",
       1,
       2,
       true,
       ""},
      {"exactly the page size",
       {"exact.txt", "head", 1, 3},
       std::string(1019, 'z') + "\nabcd",
       2,
       3,
       true,
       ""},
      {"first line over the page",
       {"long-first.txt", "head", 1, 2},
       "",
       0,
       0,
       false,
       "a single source line exceeds the context page limit"},
      {"starts beyond the end",
       {"ten.txt", "head", 11, 12},
       "",
       0,
       0,
       false,
       "file range starts beyond end of file"},
      {"401 lines", {"ten.txt", "head", 1, 401}, "", 0, 0, false, range},
      {"start 0", {"ten.txt", "head", 0, 3}, "", 0, 0, false, range},
      {"end before start", {"ten.txt", "head", 3, 2}, "", 0, 0, false, range},
      {"capitalised revision", {"ten.txt", "Base", 1, 2}, "", 0, 0, false, range},
      {"other revision", {"ten.txt", "main", 1, 2}, "", 0, 0, false, range},
      {"binary file",
       {"logo.png", "head", 1, 2},
       "",
       0,
       0,
       false,
       "binary repository file cannot be read as text"},
      {"reader's own error",
       {"missing.txt", "head", 1, 2},
       "",
       0,
       0,
       false,
       "path is not a file at the pinned revision"},
  };
  for (const Case& c : cases) {
    auto got = svc->ReadFile(kCtx, c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    const ReadFileOutput& o = got->Output;
    EXPECT_EQ(o.Content, c.content) << c.name;
    EXPECT_EQ(o.Path, c.in.Path) << c.name;
    EXPECT_EQ(o.Revision, c.in.Revision) << c.name;
    // The start is echoed from the request, while the end tells what was really returned.
    EXPECT_EQ(o.StartLine, c.in.StartLine) << c.name;
    EXPECT_EQ(o.EndLine, c.endLine) << c.name;
    EXPECT_EQ(o.NextLine, c.nextLine) << c.name;
    EXPECT_EQ(o.HasMore, c.more) << c.name;
    EXPECT_LE(o.Content.size(), 1024u) << c.name;
  }
  // The range checks come before any read.
  EXPECT_EQ(reader->reads.load(), static_cast<int>(cases.size()) - 5);
  // All 17 cases are charged a call, though only 12 reach the reader. The table must stay within
  // the 128 calls allowed above, or later rows would fail on the call budget instead.
  EXPECT_EQ(svc->Calls(), static_cast<int64_t>(cases.size()));
}

TEST(ReadFile, DefaultRangeOfFourHundredLines) {
  BuiltBundle b({"+x\n"});
  auto reader = std::make_shared<FakeReader>();
  reader->files["head:big.txt"] = {numberedLines(1000), false};
  auto svc = b.service(reader);
  // Both ends count, so 1 to 400 is exactly 400 lines, and the next range starts at 401.
  auto ok = svc->ReadFile(kCtx, {"big.txt", "head", 1, 400});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Output.EndLine, 400);
  EXPECT_EQ(ok->Output.NextLine, 401);
  // A range that is too long is refused as a whole, not cut down to 400 lines.
  auto tooMany = svc->ReadFile(kCtx, {"big.txt", "head", 1, 401});
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().text(), "invalid or unbounded file range");
}

// --- search_snapshot ---------------------------------------------------------------------

TEST(SearchSnapshot, QueriesRevisionsAndPagesOfFifty) {
  BuiltBundle b({"+x\n"});
  auto reader = std::make_shared<FakeReader>();
  std::vector<SearchMatch> many;
  // Match n sits on line n, so the line number of the first match on a page shows the cursor that
  // was applied.
  for (int i = 1; i <= 120; ++i) many.push_back({"src/a.go", i, "retry " + std::to_string(i)});
  // Matches are keyed by revision and query. The same query on base has no entry and so finds
  // nothing.
  reader->matches["head:retry"] = many;
  auto svc = b.service(reader);

  auto first = svc->SearchSnapshot(kCtx, {.Query = "retry", .Revision = "head"});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->Output.Matches.size(), 50u);
  EXPECT_EQ(first->Output.NextCursor, 50);
  EXPECT_TRUE(first->Output.HasMore);
  auto last = svc->SearchSnapshot(kCtx, {.Query = "retry", .Revision = "head", .Cursor = 100});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Output.Matches.size(), 20u);
  // Cursor 100 skips a hundred matches, so the page starts with the 101st and holds the remaining
  // 20.
  EXPECT_EQ(last->Output.Matches.front().Line, 101);
  EXPECT_FALSE(last->Output.HasMore);
  // Finding nothing is a success with an empty array, and nextCursor is left out of the JSON.
  auto none = svc->SearchSnapshot(kCtx, {.Query = "retry", .Revision = "base"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->JSON, R"({"matches":[],"hasMore":false})");
  auto beyond = svc->SearchSnapshot(kCtx, {.Query = "retry", .Revision = "head", .Cursor = 121});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(base::is(beyond.error(), ErrInvalidCursor));
  // The call with cursor 121 is among these four: only the search tells how many matches there
  // are, so a cursor past the end is refused after it.
  EXPECT_EQ(reader->searches.load(), 4);

  // One message covers a bad query and a bad revision alike.
  const std::string refused = "invalid fixed-string search query";
  for (const SearchInput& bad :
       std::vector<SearchInput>{{.Query = "ab", .Revision = "head"},
                                {.Query = std::string(257, 'q'), .Revision = "head"},
                                {.Query = "a\tb", .Revision = "head"},
                                {.Query = "ab\x7F", .Revision = "head"},
                                {.Query = "retry", .Revision = "Head"},
                                {.Query = "retry", .Revision = ""}}) {
    auto got = svc->SearchSnapshot(kCtx, bad);
    ASSERT_FALSE(got.has_value()) << bad.Query;
    EXPECT_EQ(got.error().text(), refused);
  }
  // Still four, so none of the six refused inputs reached the reader.
  EXPECT_EQ(reader->searches.load(), 4);
  // 256 bytes is the longest query allowed; 257 was refused above.
  EXPECT_TRUE(validSearchQuery(std::string(256, 'q')));
  // The lower limit also counts bytes: "ab" has two and is refused, while this single character
  // has three and passes.
  EXPECT_TRUE(validSearchQuery("\xE6\x97\xA5"));  // three bytes, one character
}

// --- explain_diff_omissions --------------------------------------------------------------

TEST(ExplainDiffOmissions, FirstDecisionClaimsAFile) {
  BuiltBundle b({"+a\n", "+b\n", "+c\n"});
  auto svc = b.service();
  // The second decision is valid in itself but names a file already claimed, and the third names
  // no file of the bundle. Both are ignored without failing the call.
  auto got = svc->ExplainDiffOmissions(
      kCtx, {.Decisions = {{"f000001", "generated", "Lock file regenerated by the tool."},
                           {"f000001", "documentation", "Another reason."},
                           {"f999999", "other", "No such file."}}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Output.Recorded, 1);
  EXPECT_EQ(got->Output.Ignored, 2);
  EXPECT_THAT(
      got->Output.Decisions,
      ElementsAre(DiffOmissionInput{"f000001", "generated", "Lock file regenerated by the tool."}));

  // An ignored first decision still claims its file.
  auto claimed = svc->ExplainDiffOmissions(
      kCtx, {.Decisions = {{" f000002 ", "generated", " \t "},
                           {"f000002", "generated", "A valid reason."},
                           {" f000003\n", " metadata ", "  Version bump only.  "}}});
  // Spaces around the identifier are trimmed before the claim, so " f000002 " blocks the later
  // "f000002" even though its own reason is blank. Only f000003 is left to be recorded.
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->Output.Recorded, 1);
  EXPECT_EQ(claimed->Output.Ignored, 2);
  EXPECT_THAT(claimed->Output.Decisions,
              ElementsAre(DiffOmissionInput{"f000003", "metadata", "Version bump only."}));
  // The JSON carries the trimmed identifier, category and reason, not the text as sent.
  EXPECT_EQ(
      claimed->JSON,
      R"({"recorded":1,"ignored":2,"decisions":[{"fileId":"f000003","category":"metadata","reason":"Version bump only."}]})");
}

TEST(ExplainDiffOmissions, ReasonsCategoriesAndCounts) {
  BuiltBundle b({"+a\n"});
  auto svc = b.service();
  const std::string han = "\xE6\x97\xA5";  // 3 bytes
  struct Case {
    std::string name;
    std::string category;
    std::string reason;
    bool accepted;
  };
  // A reason has two limits, 240 characters and 320 bytes, and must keep both. 80 three-byte
  // characters plus 80 letters make 320 bytes and pass; one more letter fails. 240 letters pass,
  // but 240 three-byte characters are 720 bytes and fail, and 241 letters fail on characters
  // alone. Control characters and invisible direction marks are refused wherever they stand.
  // Trimming knows Unicode spaces too, so a no-break space and an ideographic space leave nothing.
  const std::vector<Case> cases = {
      {"plain", "not_relevant", "Test data only.", true},
      {"320 bytes", "other", repeat(han, 80) + std::string(80, 'r'), true},
      {"321 bytes", "other", repeat(han, 80) + std::string(81, 'r'), false},
      {"106 characters in 318 bytes", "other", repeat(han, 106), true},
      {"240 characters over 320 bytes", "other", repeat(han, 240), false},
      {"240 characters", "other", std::string(240, 'x'), true},
      {"241 characters", "other", std::string(241, 'x'), false},
      {"right-to-left override", "other", "Looks fine \u202E", false},
      {"left-to-right mark", "other", "a\u200Eb", false},
      {"arabic letter mark", "other", "a\u061Cb", false},
      {"isolate", "other", "a\u2068b", false},
      {"control character", "other",
       "a\x01"
       "b",
       false},
      {"line feed inside", "other", "a\nb", false},
      {"DEL", "other",
       "a\x7F"
       "b",
       false},
      {"empty after trimming", "other", "\u00A0 \u3000", false},
      {"unknown category", "vendored", "Third-party copy.", false},
      {"category in capitals", "Generated", "Built by the tool.", false},
  };
  for (const Case& c : cases) {
    // Each case names the same file and can still be recorded, because a claim lasts only for the
    // one call.
    auto got = svc->ExplainDiffOmissions(kCtx, {.Decisions = {{"f000001", c.category, c.reason}}});
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Output.Recorded, c.accepted ? 1 : 0) << c.name;
    EXPECT_EQ(got->Output.Ignored, c.accepted ? 0 : 1) << c.name;
  }

  // Unlike a bad decision, a bad number of decisions fails the whole call. Entries are counted
  // before repeats are dropped, so 101 entries for one file are still too many.
  for (size_t n : {size_t{0}, size_t{101}}) {
    ExplainDiffOmissionsInput in;
    in.Decisions.assign(n, {"f000001", "other", "x"});
    auto got = svc->ExplainDiffOmissions(kCtx, in);
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error().text(), "one to 100 omission decisions are required");
  }
  ExplainDiffOmissionsInput hundred;
  hundred.Decisions.assign(100, {"f000001", "other", "x"});
  auto full = svc->ExplainDiffOmissions(kCtx, hundred);
  ASSERT_TRUE(full.has_value());
  // The first of the hundred entries claims the file and the other 99 are repeats.
  EXPECT_EQ(full->Output.Recorded, 1);
  EXPECT_EQ(full->Output.Ignored, 99);
  EXPECT_EQ(svc->ServedBytes(), 0);
}

// --- Budgets -----------------------------------------------------------------------------

TEST(Budget, CallBudgetOfOne) {
  BuiltBundle b({"+a\n"}, limitsWith(1024, 400, 1, 4194304));
  auto svc = b.service();
  // This read uses up the whole budget, so everything after it must be refused.
  ASSERT_TRUE(svc->ReadDiff(kCtx, {.FileID = "f000001"}).has_value());
  // Repeating the calls shows that the refusal is lasting and that calls turned away by the budget
  // do not raise the count, which stays at 1.
  for (int i = 0; i < 3; ++i) {
    auto got = svc->ListChanges(kCtx, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::is(got.error(), ErrCallBudgetExhausted));
    EXPECT_EQ(got.error().text(), "analysis context call budget exhausted");
    // An omission report serves no bytes but still needs a call from the budget.
    auto explain = svc->ExplainDiffOmissions(kCtx, {.Decisions = {{"f000001", "other", "x"}}});
    ASSERT_FALSE(explain.has_value());
    EXPECT_TRUE(base::is(explain.error(), ErrCallBudgetExhausted));
  }
  EXPECT_EQ(svc->Calls(), 1);
}

TEST(Budget, RefusedCallsCountAndChargeNothing) {
  BuiltBundle b({"+a\n"}, limitsWith(1024, 400, 3, 4194304));
  auto svc = b.service();
  EXPECT_FALSE(svc->ReadDiff(kCtx, {.FileID = "nope"}).has_value());
  EXPECT_FALSE(svc->ReadFile(kCtx, {"a", "head", 0, 1}).has_value());
  EXPECT_EQ(svc->Calls(), 2);
  EXPECT_EQ(svc->ServedBytes(), 0);
  auto ok = svc->ReadDiff(kCtx, {.FileID = "f000001"});
  ASSERT_TRUE(ok.has_value());
  // The charge is the length of the whole JSON result, not just of its content.
  EXPECT_EQ(svc->ServedBytes(), static_cast<int64_t>(ok->JSON.size()));
  EXPECT_TRUE(base::is(svc->ReadDiff(kCtx, {.FileID = "f000001"}).error(), ErrCallBudgetExhausted));
}

TEST(Budget, HundredOmissionReportsServeNoBytes) {
  BuiltBundle b({"+a\n"});
  auto svc = b.service();
  for (int i = 0; i < 100; ++i) {
    auto got = svc->ExplainDiffOmissions(kCtx, {.Decisions = {{"f000001", "other", "Noise."}}});
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->JSON.empty());
  }
  EXPECT_EQ(svc->Calls(), 100);
  // Each report returned JSON, but none of its length was charged, while all 100 calls were
  // counted.
  EXPECT_EQ(svc->ServedBytes(), 0);
}

TEST(Budget, ResultOverTheByteBudgetIsWithheldAndALaterSmallerOneFits) {
  // Served bytes equal to the page size: one 900-byte page fits, a second does not, a short
  // one still does.
  BuiltBundle b({std::string(900, 'p'), "+s\n"}, limitsWith(1024, 400, 128, 1024));
  auto svc = b.service();
  auto big = svc->ReadDiff(kCtx, {.FileID = "f000001"});
  ASSERT_TRUE(big.has_value()) << big.error().text();
  // The JSON around the content adds 42 bytes here, so this page costs 942 and leaves 82 of the
  // 1024.
  const int64_t used = static_cast<int64_t>(big->JSON.size());
  EXPECT_GT(used, 900);
  EXPECT_EQ(svc->ServedBytes(), used);

  auto again = svc->ReadDiff(kCtx, {.FileID = "f000001"});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::is(again.error(), ErrByteBudgetExhausted));
  EXPECT_EQ(again.error().text(), "analysis context byte budget exhausted");
  // The withheld result would have brought the total to 1884. It is not charged, but its call
  // counts.
  EXPECT_EQ(svc->ServedBytes(), used);
  EXPECT_EQ(svc->Calls(), 2);

  // This result is 44 bytes of JSON and fits in the 82 left, so one byte refusal does not close
  // the service for smaller results.
  auto small = svc->ReadDiff(kCtx, {.FileID = "f000002"});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(svc->ServedBytes(), used + static_cast<int64_t>(small->JSON.size()));
  EXPECT_LE(svc->ServedBytes(), 1024);
}

TEST(Budget, ChargeIsTheEscapedLength) {
  BuiltBundle b({"+<&>\n"});
  auto svc = b.service();
  auto got = svc->ReadDiff(kCtx, {.FileID = "f000001"});
  ASSERT_TRUE(got.has_value());
  // The patch has 5 bytes, but each of the three markup characters becomes six and the line feed
  // two, so 61 bytes are charged.
  EXPECT_EQ(got->JSON, R"({"content":"+\u003c\u0026\u003e\n","hasMore":false,"bytes":5})");
  EXPECT_EQ(svc->ServedBytes(), static_cast<int64_t>(got->JSON.size()));
}

TEST(Budget, ConcurrentCallsNeverPassTheLimits) {
  // Each result is 542 bytes of JSON, so 36 of them (19,512 bytes) fit in 20,000 and a 37th would
  // not. With 400 attempts against 300 calls, both limits are reached in one run.
  BuiltBundle b({std::string(500, 'c')}, limitsWith(1024, 400, 300, 20000));
  auto svc = b.service();
  // Eight threads add to these counters, so they are atomic.
  std::atomic<int> served{0}, callRefused{0}, byteRefused{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto got = svc->ReadDiff(kCtx, {.FileID = "f000001"});
        if (got) {
          ++served;
        } else if (base::is(got.error(), ErrCallBudgetExhausted)) {
          ++callRefused;
        } else if (base::is(got.error(), ErrByteBudgetExhausted)) {
          ++byteRefused;
        }
      }
    });
  }
  // Destroying a jthread joins it, so all the threads are done before the counters are read.
  threads.clear();
  // Any other error would be counted nowhere, so a sum of 400 also shows that none occurred.
  EXPECT_EQ(served + callRefused + byteRefused, 400);
  // Exactly 100 holds only if checking the call limit and taking a call are one step; otherwise
  // two threads could both take the last one.
  EXPECT_EQ(callRefused.load(), 100);
  EXPECT_EQ(svc->Calls(), 300);
  EXPECT_LE(svc->ServedBytes(), 20000);
  // 600 is a little more than one result, so the budget must have been filled until no further
  // result fitted.
  EXPECT_GT(svc->ServedBytes(), 20000 - 600);
}

}  // namespace
}  // namespace tamberlow::analysiscontext
