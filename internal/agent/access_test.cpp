/*
 * Feeds context-tool calls to the tracker and compares the coverage, accesses and error texts that
 * come out. Calls come either from captured server results or from small builders with chosen
 * numbers, and the parameterised tests wrap each result as both agents would, so one expectation
 * must hold for two envelopes. Each test starts with a fresh tracker but builds up state within
 * itself, so the order of its calls is part of the case: an inventory must come before omission
 * decisions. The later tests call the JSON helpers, the progress texts, the tool list and the
 * repeat gate directly.
 */
#include "internal/agent/access.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/agent/access_internal.h"
#include "internal/agent/progress.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::agent {
namespace {

using base::json::Value;

// Gives every access the same instant, so that whole access records can be compared. The civil
// time 05:06:07 lies one hour ahead of UTC, which is why the encoded accesses below show
// 04:06:07Z.
class FixedClock : public base::Clock {
 public:
  base::Time now() const override {
    return base::Time::fromCivil(2026, 3, 4, 5, 6, 7, 0, 3600);  // an offset, written as UTC
  }
};

// How each agent hands a context tool's result back: Claude Code passes the result's content
// list; Codex passes an object with that list and the structured content.
enum class Harness { Claude, Codex };

// Needs "content" to be present in the result. The Claude form is a bare array, so the tool's
// values can be reached only by parsing the text item; the Codex form offers them a second time as
// structured content, or null when there is none.
std::string envelope(Harness h, const Value& callToolResult) {
  if (h == Harness::Claude) return base::json::dump(callToolResult["content"]);
  Value v = Value::object();
  v["content"] = callToolResult["content"];
  v["structured_content"] = callToolResult.contains("structuredContent")
                                ? callToolResult["structuredContent"]
                                : Value(nullptr);
  return base::json::dump(v);
}

// A tool result shaped as the context server sends it: the JSON text as the only content, the
// same object as structured content.
Value callToolResult(const Value& output) {
  Value r = Value::object();
  // Value::array fixes the outer type, while the inner braces, being pairs that start with a
  // string, become an object. The text is dumped JSON, so the tracker has to parse a string to
  // reach the members.
  r["content"] = Value::array({Value{{"type", "text"}, {"text", base::json::dump(output)}}});
  r["structuredContent"] = output;
  // Neither envelope passes this flag on, so it has no effect on what the tracker sees.
  r["isError"] = false;
  return r;
}

// --- Results captured from the real context server --------------------------------------------

struct Sample {
  std::string tool;
  // Kept as JSON text because Record takes text; the result stays parsed so that envelope can wrap
  // it in either form.
  std::string arguments;
  Value result;  // the CallToolResult
};

// Uses EXPECT and not ASSERT because a fatal assertion can only stand in a function that returns
// void. The macro has to expand to the directory of the samples, without a closing slash being
// needed.
Sample sample(const std::string& name) {
  auto text = base::readFile(std::string(TAMBERLOW_CONTEXT_SAMPLES) + "/" + name + ".json");
  EXPECT_TRUE(text) << name;
  auto v = base::json::parse(text ? *text : "{}");
  EXPECT_TRUE(v) << name;
  Sample s;
  s.tool = (*v)["tool"].get<std::string>();
  s.arguments = base::json::dump((*v)["arguments"]);
  s.result = (*v)["result"];
  return s;
}

// The fixture bundle's manifest, read back from the server's inventory.
analysisbundle::Manifest sampleManifest() {
  // Taking the changes from a captured inventory keeps the file IDs and patch sizes in step with
  // the other samples. A manifest written by hand would have to be updated whenever the samples
  // are.
  Value inventory = sample("03-list_changes").result["structuredContent"];
  analysisbundle::Manifest m;
  m.Version = 1;
  m.BundleID = "fixture";
  EXPECT_TRUE(base::json::fromValue(inventory["repository"], m.Repository));
  EXPECT_TRUE(base::json::fromValue(inventory["revisions"], m.Revisions));
  EXPECT_TRUE(base::json::fromValue(inventory["changes"], m.Changes));
  return m;
}

// One tracker over the captured manifest for each test and envelope. record replays a sample by
// its file name, so a test reads as a list of calls in the order the tracker receives them.
class CapturedResults : public ::testing::TestWithParam<Harness> {
 protected:
  CapturedResults() : tracker(sampleManifest(), std::make_shared<FixedClock>()) {}

  base::Status record(const std::string& name) {
    Sample s = sample(name);
    return tracker.Record(s.tool, s.arguments, envelope(GetParam(), s.result));
  }
  // Rebuilds the exact text that record hands over. Inventory and search accesses count the whole
  // received result, wrapper included, so the expected size differs between the two envelopes and
  // cannot be a fixed number.
  size_t rawSize(const std::string& name) {
    return envelope(GetParam(), sample(name).result).size();
  }

  AccessTracker tracker;
};

// The inventory comes first because the closing omission call is accepted only for listed files.
// The last page of the large diff is replayed before its second page on purpose, so that the
// ranges arrive out of order.
TEST_P(CapturedResults, AWholeSession) {
  ASSERT_TRUE(record("03-list_changes"));
  ASSERT_TRUE(record("04-list_changes-end"));
  ASSERT_TRUE(record("05-read_pr_context-metadata"));
  ASSERT_TRUE(record("07-read_pr_context-discussion"));
  ASSERT_TRUE(record("08-read_diff-page1"));
  ASSERT_TRUE(record("10-read_diff-last-page"));
  ASSERT_TRUE(record("09-read_diff-page2"));
  ASSERT_TRUE(record("11-read_diff-markup"));
  ASSERT_TRUE(record("13-read_file-range"));
  ASSERT_TRUE(record("14-read_file-whole"));
  ASSERT_TRUE(record("15-search_snapshot"));
  ASSERT_TRUE(record("17-search_snapshot-none"));
  ASSERT_TRUE(record("18-explain_diff_omissions"));

  domain::AnalysisCoverage cov = tracker.Coverage();
  EXPECT_EQ(cov.ChangedFilesTotal, 5);
  // The five patch sizes add up to 7152 bytes, counted from the manifest whether or not a patch
  // was read.
  EXPECT_EQ(cov.DiffBytesTotal, 137 + 144 + 215 + 123 + 6533);
  // f000005: [0,1024) [6144,6533) [1024,2048) in call order; f000003 whole.
  EXPECT_EQ(cov.Segments, 4);
  // The large patch contributes 1024 + 389 + 1024 = 2437 of its 6533 bytes and so is partly read;
  // the 215-byte patch is read whole. Together they give 2652.
  EXPECT_EQ(cov.DiffBytesRead, 1024 + 389 + 1024 + 215);
  EXPECT_EQ(cov.DiffFilesFullyRead, 1);
  EXPECT_EQ(cov.DiffFilesPartiallyRead, 1);
  EXPECT_EQ(cov.DiffFilesUnread, 3);
  EXPECT_EQ(cov.DiffFilesPreviewed, 3);
  EXPECT_EQ(cov.DiffFilesUnseen, 0);
  EXPECT_EQ(cov.OmittedPaths.items(),
            (std::vector<std::string>{"assets/logo.png", "docs/gone.md", "src/new_name.go"}));
  // Equal because the inventory named each of the three unread files. A file that was neither read
  // nor listed would stand in OmittedPaths and UnseenPaths instead.
  EXPECT_EQ(cov.PreviewedPaths, cov.OmittedPaths);
  EXPECT_TRUE(cov.UnseenPaths.items().empty());
  // Empty and null are different states: this list must count as filled although it has no items.
  EXPECT_FALSE(cov.UnseenPaths.isNull());
  // Decisions come from the server's answer: trimmed, the repeat and the unknown file gone.
  EXPECT_EQ(cov.PreviewDecisions.items(),
            (std::vector<domain::DiffOmissionDecision>{
                {"assets/logo.png", "generated", "Binary logo asset; no reviewable text."},
                {"docs/gone.md", "documentation", "Deleted page of retired docs only."}}));

  // One access for each of the thirteen calls above, in call order. This has to stop the test on
  // failure, since the lines below index into the list.
  ASSERT_EQ(cov.Accesses.size(), 13u);
  const auto& a = cov.Accesses.items();
  // Builds a whole expected record, so that a field which a tool should leave alone is checked as
  // well, by its empty text or zero.
  auto access = [](std::string kind, std::string path, std::string revision, int64_t start,
                   int64_t end, int64_t bytes) {
    domain::ContextAccess x;
    x.Kind = std::move(kind);
    x.Path = std::move(path);
    x.Revision = std::move(revision);
    x.StartLine = start;
    x.EndLine = end;
    x.Bytes = bytes;
    x.At = FixedClock().now();
    return x;
  };
  EXPECT_EQ(a[0], access("list_changes", "", "", 0, 0, rawSize("03-list_changes")));
  // The count is the "bytes" number reported in the result, not the size of the envelope, and the
  // section name is stored in Path.
  EXPECT_EQ(a[2], access("read_pr_context", "metadata", "", 0, 0, 1024));
  EXPECT_EQ(a[3].Path, "discussion");
  EXPECT_EQ(a[4], access("read_diff", "src/upload.go", "", 0, 0, 1024));
  // The last page starts at 6144 and ends with the patch at 6533, which makes 389 bytes. It stays
  // in second place because accesses keep call order even though coverage sorts the ranges.
  EXPECT_EQ(a[5], access("read_diff", "src/upload.go", "", 0, 0, 389));
  EXPECT_EQ(a[6], access("read_diff", "src/upload.go", "", 0, 0, 1024));
  EXPECT_EQ(a[7], access("read_diff", "notes/markup.txt", "", 0, 0, 215));
  // The content's byte length, in both envelopes.
  EXPECT_EQ(a[8], access("read_file", "src/upload.go", "head", 1, 5, 139));
  // The end line the result reports, not the one asked for.
  EXPECT_EQ(a[9], access("read_file", "README.md", "base", 1, 3, 32));
  EXPECT_EQ(a[10], access("search_snapshot", "", "head", 0, 0, rawSize("15-search_snapshot")));
  EXPECT_EQ(a[11].Revision, "base");
  EXPECT_EQ(a[12], access("explain_diff_omissions", "", "", 0, 0, 0));
  // Empty texts and zero numbers are left out of the encoded access, and the time is written in
  // UTC.
  EXPECT_EQ(base::json::encode(a[12]),
            R"({"kind":"explain_diff_omissions","at":"2026-03-04T04:06:07Z"})");
}

// In the Codex form the outermost "content" is a list, which a plain search would return first.
// Getting 139 and 32 in both forms shows that the search passes over that list to the text inside.
TEST_P(CapturedResults, ReadFileCountsTheContentTextOfEitherEnvelope) {
  ASSERT_TRUE(record("13-read_file-range"));
  ASSERT_TRUE(record("14-read_file-whole"));
  auto accesses = tracker.Coverage().Accesses;
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].Bytes, 139);
  EXPECT_EQ(accesses[1].Bytes, 32);
}

TEST_P(CapturedResults, ADecisionForAFileNeverListedDropsTheWholeCall) {
  // Nothing inventoried yet: both decisions of the answer name unlisted files.
  ASSERT_TRUE(record("18-explain_diff_omissions"));
  // The call returned success and still left no access, which is how a dropped call differs from a
  // refused one.
  EXPECT_TRUE(tracker.Coverage().Accesses.isNull());
  ASSERT_TRUE(record("03-list_changes"));
  // The same call is accepted once the files are listed, so the earlier drop left nothing that
  // could block it. The two accesses counted below are the inventory and this call.
  ASSERT_TRUE(record("18-explain_diff_omissions"));
  auto cov = tracker.Coverage();
  EXPECT_EQ(cov.Accesses.size(), 2u);
  EXPECT_EQ(cov.PreviewDecisions.size(), 2u);
}

// Runs every CapturedResults test twice. The generator gives each run a readable suffix, and
// Google Test requires these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Envelopes, CapturedResults,
                         ::testing::Values(Harness::Claude, Harness::Codex), [](const auto& info) {
                           return info.param == Harness::Claude ? "Claude" : "Codex";
                         });

TEST(CapturedEnvelopes, ReadFileContentBehindAContentList) {
  // Codex's envelope holds a "content" list beside the structured content; the count comes
  // from the first "content" that is text, whichever of the two holds it.
  Value r = sample("13-read_file-range").result;
  Value listOnly = Value::object();
  listOnly["content"] = r["content"];
  // With no structured content, the count can only come from JSON parsed out of the text item.
  listOnly["structured_content"] = nullptr;
  Value structuredOnly = Value::object();
  // The reverse case: this text does not parse, so the search drops it and goes on to the
  // structured content.
  structuredOnly["content"] = Value::array({Value{{"type", "text"}, {"text", "not JSON"}}});
  structuredOnly["structured_content"] = r["structuredContent"];
  for (const Value& env : {listOnly, structuredOnly}) {
    // A new tracker for each envelope, so that the access at index 0 belongs to the call just
    // made.
    AccessTracker t(sampleManifest(), std::make_shared<FixedClock>());
    Sample s = sample("13-read_file-range");
    ASSERT_TRUE(t.Record(s.tool, s.arguments, base::json::dump(env)));
    EXPECT_EQ(t.Coverage().Accesses[0].Bytes, 139) << base::json::dump(env);
  }
}

// --- Results shaped as the server's, for the edge cases --------------------------------------

analysisbundle::Change change(std::string id, std::string path, int64_t bytes) {
  analysisbundle::Change c;
  c.ID = std::move(id);
  c.Path = std::move(path);
  c.Status = "modified";
  c.Diff.Bytes = bytes;
  return c;
}

// The patch sizes 1000, 200, 0 and 300 add up to 1500. The numbers in the range tests depend on
// the 1000-byte first file, and the empty third one serves the case where a read brings no bytes
// yet completes the file.
analysisbundle::Manifest manifest() {
  analysisbundle::Manifest m;
  m.Version = 1;
  m.Changes = {change("f000001", "src/upload.go", 1000), change("f000002", "docs/guide.md", 200),
               change("f000003", "gen/empty.txt", 0),
               change("f000004", "test/upload_test.go", 300)};
  return m;
}

// The content is kept at zero length for a negative count, because a cast of -1 to size_t would
// ask for an enormous string. The reported number still goes out as given, so chunk(-1) has empty
// content and "bytes" -1.
Value chunk(int64_t bytes) {
  return Value{{"content", std::string(static_cast<size_t>(std::max<int64_t>(bytes, 0)), 'x')},
               {"hasMore", false},
               {"bytes", bytes}};
}

// The path "p" is only filler: Record uses nothing but the ID of an inventory entry, and the paths
// in the coverage come from the manifest.
Value inventory(std::vector<std::string> ids) {
  Value changes = Value::array();
  for (auto& id : ids) changes.push_back(Value{{"id", id}, {"path", "p"}});
  return Value{{"changes", changes}, {"hasMore", false}};
}

Value decision(std::string id, std::string category, std::string reason) {
  return Value{
      {"fileId", std::move(id)}, {"category", std::move(category)}, {"reason", std::move(reason)}};
}

// Without an explicit value the recorded number equals the list's length, as the tracker demands.
// Passing one lets a test make the two disagree.
Value omissions(std::vector<Value> decisions, std::optional<int64_t> recorded = std::nullopt) {
  Value list = Value::array();
  for (auto& d : decisions) list.push_back(d);
  int64_t n = recorded.value_or(static_cast<int64_t>(decisions.size()));
  return Value{{"recorded", n}, {"ignored", 0}, {"decisions", list}};
}

// The same two envelopes over the small hand-made manifest. call does the full wrapping, and
// readDiff, list and explain only fill in arguments and output, so each test can state a call by
// the numbers that matter to it.
class Accounting : public ::testing::TestWithParam<Harness> {
 protected:
  Accounting() : tracker(manifest(), std::make_shared<FixedClock>()) {}
  base::Status call(std::string_view tool, const Value& args, const Value& output) {
    return tracker.Record(tool, base::json::dump(args),
                          envelope(GetParam(), callToolResult(output)));
  }
  // Here bytes is what the server claims to have returned; the tracker clamps it to the patch, so
  // it may exceed what is left.
  base::Status readDiff(std::string id, int64_t cursor, int64_t bytes) {
    return call("read_diff", Value{{"fileId", id}, {"cursor", cursor}}, chunk(bytes));
  }
  base::Status list(std::vector<std::string> ids) {
    return call("list_changes", Value::object(), inventory(std::move(ids)));
  }
  base::Status explain(std::vector<Value> decisions, std::optional<int64_t> recorded = {}) {
    return call("explain_diff_omissions", Value::object(), omissions(decisions, recorded));
  }
  AccessTracker tracker;
};

TEST_P(Accounting, OverlappingDiffRangesStayUnmergedAndCountOnce) {
  ASSERT_TRUE(readDiff("f000001", 0, 400));
  ASSERT_TRUE(readDiff("f000001", 200, 400));
  // Only 100 of the 300 bytes fit before 1000. The sweep then adds 400 for [0,400), 200 for the
  // new part of [200,600) and 100 for [900,1000), which gives 700.
  ASSERT_TRUE(readDiff("f000001", 900, 300));  // clamped to the patch's end
  auto cov = tracker.Coverage();
  EXPECT_EQ(cov.Segments, 3);
  EXPECT_EQ(cov.DiffBytesRead, 700);
  EXPECT_EQ(cov.DiffFilesPartiallyRead, 1);
  EXPECT_EQ(cov.DiffFilesFullyRead, 0);
  // Each access keeps its own clamped length, overlap included, so these add up to 900 while the
  // coverage counts 700.
  std::vector<int64_t> bytes;
  for (const auto& a : cov.Accesses) bytes.push_back(a.Bytes);
  EXPECT_EQ(bytes, (std::vector<int64_t>{400, 400, 100}));
  EXPECT_EQ(cov.Accesses[0].Path, "src/upload.go");

  // Ranges in any order, repeats included, still count the union.
  ASSERT_TRUE(readDiff("f000001", 600, 300));
  // After sorting, [0,400) adds 400 and [0,1000) the other 600; the remaining ranges lie inside
  // and add nothing. All five still count as segments.
  ASSERT_TRUE(readDiff("f000001", 0, 1000));
  cov = tracker.Coverage();
  EXPECT_EQ(cov.Segments, 5);
  EXPECT_EQ(cov.DiffBytesRead, 1000);
  EXPECT_EQ(cov.DiffFilesFullyRead, 1);
  EXPECT_EQ(tracker.Coverage(), cov);  // asking again changes nothing
}

TEST_P(Accounting, DiffCursorBounds) {
  // At the end of the patch: accepted, read, but nothing counted.
  ASSERT_TRUE(readDiff("f000001", 1000, 0));
  auto cov = tracker.Coverage();
  // The file counts as touched, but 0 of 1000 bytes is short of complete, so it is partly read and
  // not unread.
  EXPECT_EQ(cov.DiffFilesPartiallyRead, 1);
  EXPECT_EQ(cov.DiffBytesRead, 0);
  EXPECT_EQ(cov.Segments, 0);
  EXPECT_EQ(cov.Accesses[0].Bytes, 0);
  EXPECT_EQ(base::json::encode(cov.Accesses[0]),
            R"({"kind":"read_diff","path":"src/upload.go","at":"2026-03-04T04:06:07Z"})");

  // An empty patch read once counts as fully read.
  ASSERT_TRUE(readDiff("f000003", 0, 0));
  EXPECT_EQ(tracker.Coverage().DiffFilesFullyRead, 1);

  // One step past each bound: a cursor of 1001 on a 1000-byte patch, a negative cursor, and a
  // negative returned count. A cursor of exactly 1000 was accepted above.
  for (auto [cursor, bytes] :
       std::vector<std::pair<int64_t, int64_t>>{{1001, 0}, {-1, 10}, {0, -1}}) {
    auto st = readDiff("f000001", cursor, bytes);
    ASSERT_FALSE(st) << cursor << " " << bytes;
    EXPECT_EQ(st.error().text(), "context event contained an invalid diff range");
  }
  auto unknown = readDiff("f999999", 0, 10);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "context event referenced an unknown changed file");
  // The two are the accepted reads at the start of the test.
  EXPECT_EQ(tracker.Coverage().Accesses.size(), 2u);  // refused calls leave nothing
}

TEST_P(Accounting, NumbersOutsideSixtyFourBits) {
  // A cursor far beyond 64 bits reads as the most negative integer: an invalid range.
  auto huge = tracker.Record("read_diff", R"({"fileId":"f000001","cursor":1e300})",
                             envelope(GetParam(), callToolResult(chunk(10))));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "context event contained an invalid diff range");
  // This is 2^63 - 1, which fits in 64 bits, but numbers are read as doubles and the nearest
  // double is 2^63 itself. That lies just outside the range and turns negative.
  auto twoPow63 =
      tracker.Record("read_diff", R"({"fileId":"f000001","cursor":9223372036854775807})",
                     envelope(GetParam(), callToolResult(chunk(10))));
  ASSERT_FALSE(twoPow63);
  // A returned count too large for 64 bits is negative, so refused too.
  Value bigBytes = Value{{"content", ""}, {"hasMore", false}, {"bytes", 1e19}};
  // The value 1e19 is above 2^63, about 9.22e18. No cursor is given, which reads as 0, so the
  // count alone causes the refusal.
  EXPECT_FALSE(call("read_diff", Value{{"fileId", "f000001"}}, bigBytes));
  // Fractions truncate toward zero.
  ASSERT_TRUE(tracker.Record("read_diff", R"({"fileId":"f000001","cursor":2.9})",
                             envelope(GetParam(), callToolResult(chunk(10)))));
  EXPECT_EQ(tracker.Coverage().DiffBytesRead, 10);
}

TEST_P(Accounting, UnknownInventoriedFileFailsButEarlierOnesStayListed) {
  // The entries are handled in order: the first is listed, the second stops the call, and the
  // third is never reached. Hence one previewed path and no access.
  auto st = list({"f000002", "f999999", "f000004"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context event inventoried an unknown changed file");
  auto cov = tracker.Coverage();
  EXPECT_TRUE(cov.Accesses.isNull());
  EXPECT_EQ(cov.PreviewedPaths.items(), std::vector<std::string>{"docs/guide.md"});
  // Elements that are not objects are passed over.
  Value odd = Value{{"changes", Value::array({"f000004", 7, Value{{"id", "f000001"}}})}};
  ASSERT_TRUE(call("list_changes", Value::object(), odd));
  EXPECT_EQ(tracker.Coverage().DiffFilesPreviewed, 2);
}

TEST_P(Accounting, OmissionDecisionsAllOrNothing) {
  // Leaves f000003 out on purpose, so that the first case below fails for being unlisted although
  // the file is in the manifest.
  ASSERT_TRUE(list({"f000001", "f000002", "f000004"}));
  const std::string ok = "Generated documentation only.";
  struct Case {
    std::string name;
    std::vector<Value> decisions;
    std::optional<int64_t> recorded;
  };
  std::string reason240(240, 'r');
  // Within the limit of 240 characters but over that of 320 bytes. The 241-character ASCII reason
  // is the opposite: 241 bytes are fine and the character count is not.
  std::string twoByte240;
  for (int i = 0; i < 240; ++i) twoByte240 += "\u00e9";  // 480 bytes
  // The first three cases put a valid decision ahead of the bad one, so they also show that a good
  // entry is not kept when its neighbour fails.
  std::vector<Case> cases = {
      {"a file never listed",
       {decision("f000002", "documentation", ok), decision("f000003", "generated", ok)}},
      {"an unknown file",
       {decision("f000002", "documentation", ok), decision("f999999", "generated", ok)}},
      {"the same file twice",
       {decision("f000002", "documentation", ok), decision("f000002", "other", ok)}},
      {"an unknown category", {decision("f000002", "docs", ok)}},
      {"a category with blanks", {decision("f000002", " documentation", ok)}},
      {"241 characters", {decision("f000002", "documentation", reason240 + "r")}},
      {"480 bytes", {decision("f000002", "documentation", twoByte240)}},
      {"a line feed", {decision("f000002", "documentation", "two\nlines")}},
      {"a right-to-left override", {decision("f000002", "documentation", "abc\u202edef")}},
      {"a first-strong isolate", {decision("f000002", "documentation", "abc\u2068def")}},
      {"a delete character", {decision("f000002", "documentation", "abc\u007f")}},
      {"blank after trimming", {decision("f000002", "documentation", " \u00a0\t ")}},
      {"recorded disagrees", {decision("f000002", "documentation", ok)}, 2},
      {"no decisions", {}},
  };
  std::vector<Value> many;
  for (int i = 0; i < 101; ++i) many.push_back(decision("f000002", "documentation", ok));
  cases.push_back({"more than 100", many});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call must report success even though it is dropped.
    ASSERT_TRUE(explain(c.decisions, c.recorded));
    auto cov = tracker.Coverage();
    // One tracker serves all cases, so a case that left anything behind would make this count
    // wrong for itself and for those after it.
    EXPECT_EQ(cov.Accesses.size(), 1u);  // only the inventory
    EXPECT_TRUE(cov.PreviewDecisions.empty());
  }
  // A non-object element drops it too.
  Value withNumber = omissions({decision("f000002", "documentation", ok)});
  withNumber["decisions"].push_back(3);
  // Matches the new list length, so that the number element is the only reason left to drop the
  // call.
  withNumber["recorded"] = 2;
  ASSERT_TRUE(call("explain_diff_omissions", Value::object(), withNumber));
  EXPECT_EQ(tracker.Coverage().Accesses.size(), 1u);

  // The limits themselves pass; the reason is kept trimmed.
  ASSERT_TRUE(explain({decision("f000002", "documentation", "  " + reason240 + "\t"),
                       decision("f000004", "example_or_test", "Covered \u65e5\u672c tests.")}));
  auto cov = tracker.Coverage();
  EXPECT_EQ(cov.Accesses.size(), 2u);
  ASSERT_EQ(cov.PreviewDecisions.size(), 2u);
  EXPECT_EQ(cov.PreviewDecisions[0],
            (domain::DiffOmissionDecision{"docs/guide.md", "documentation", reason240}));
  // Decisions come out in manifest order, which here is also the order in which they were given.
  EXPECT_EQ(cov.PreviewDecisions[1].Path, "test/upload_test.go");
}

TEST_P(Accounting, LaterDecisionReplacesAndAReadDiffHidesIt) {
  ASSERT_TRUE(list({"f000001", "f000002", "f000004"}));
  ASSERT_TRUE(explain({decision("f000002", "documentation", "First."),
                       decision("f000004", "budget_limited", "Out of budget.")}));
  // Same file, new call: the second category and reason take the place of the first. Naming one
  // file twice within a single call would drop that call instead.
  ASSERT_TRUE(explain({decision("f000002", "not_relevant", "Second.")}));
  // Reading the diff moves f000004 out of the unread files, and decisions are reported only for
  // files still unread. Its recorded decision therefore no longer shows.
  ASSERT_TRUE(readDiff("f000004", 0, 300));
  auto cov = tracker.Coverage();
  ASSERT_EQ(cov.PreviewDecisions.size(), 1u);
  EXPECT_EQ(cov.PreviewDecisions[0],
            (domain::DiffOmissionDecision{"docs/guide.md", "not_relevant", "Second."}));
  EXPECT_EQ(cov.DiffFilesFullyRead, 1);
  // Three files were listed and one of them has since been read, which leaves two previewed. The
  // fourth, f000003, was never listed and is the one unseen.
  EXPECT_EQ(cov.DiffFilesPreviewed, 2);
  EXPECT_EQ(cov.DiffFilesUnseen, 1);
  // These two sums hold for every coverage: each manifest entry is counted once as fully read,
  // partly read or unread, and each unread one once as previewed or unseen. Here they are 3 = 2 +
  // 1 and 4 = 1 + 0 + 3.
  EXPECT_EQ(cov.DiffFilesUnread, cov.DiffFilesPreviewed + cov.DiffFilesUnseen);
  EXPECT_EQ(cov.ChangedFilesTotal,
            cov.DiffFilesFullyRead + cov.DiffFilesPartiallyRead + cov.DiffFilesUnread);
}

TEST_P(Accounting, OtherToolsAndUnapprovedNames) {
  ASSERT_TRUE(call("read_pr_context", Value{{"section", "discussion"}}, chunk(321)));
  Value search = Value{{"matches", Value::array()}, {"hasMore", false}};
  ASSERT_TRUE(call("search_snapshot", Value{{"query", "retry"}, {"revision", "base"}}, search));
  // No end line in the result: the requested one.
  ASSERT_TRUE(call("read_file",
                   Value{{"path", "a.go"}, {"revision", "head"}, {"startLine", 3}, {"endLine", 9}},
                   Value{{"path", "a.go"}, {"content", "1234"}}));
  auto cov = tracker.Coverage();
  ASSERT_EQ(cov.Accesses.size(), 3u);
  EXPECT_EQ(cov.Accesses[0].Path, "discussion");
  EXPECT_EQ(cov.Accesses[0].Bytes, 321);
  // Searches keep the revision but not the query, and their size is that of the whole envelope.
  EXPECT_EQ(cov.Accesses[1].Revision, "base");
  EXPECT_EQ(cov.Accesses[1].Bytes,
            static_cast<int64_t>(envelope(GetParam(), callToolResult(search)).size()));
  EXPECT_EQ(cov.Accesses[2].EndLine, 9);
  // The four bytes of "1234", found as the first "content" that is text.
  EXPECT_EQ(cov.Accesses[2].Bytes, 4);

  // A server prefix, a different case, another tool and an empty name are all refused before the
  // arguments are read, with the name quoted in the error text.
  for (std::string_view name : {"mcp__tamberlow__read_diff", "Read_Diff", "Bash", ""}) {
    auto st = tracker.Record(name, "{}", "{}");
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), "unapproved context tool " + base::quote(name));
  }
  EXPECT_EQ(tracker.Coverage().Accesses.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Envelopes, Accounting, ::testing::Values(Harness::Claude, Harness::Codex),
                         [](const auto& info) {
                           return info.param == Harness::Claude ? "Claude" : "Codex";
                         });

// A plain TEST, so it runs once, without the fixture or an envelope, and has to make its own
// tracker.
TEST(Accounting, ArgumentsAsJSONTextInAString) {
  AccessTracker t(manifest(), std::make_shared<FixedClock>());
  // Dumping a string value gives JSON text inside quotes, the one layer that jsonValue takes off.
  // The cursor 50 and the count 25 then make the range [50,75).
  std::string args = base::json::dump(Value(R"({"fileId":"f000002","cursor":50})"));
  std::string result = base::json::dump(Value(base::json::dump(chunk(25))));
  ASSERT_TRUE(t.Record("read_diff", args, result));
  EXPECT_EQ(t.Coverage().DiffBytesRead, 25);
  // Arguments that are not JSON at all read as an empty object.
  auto st = t.Record("read_diff", "not json", result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context event referenced an unknown changed file");
}

TEST(Accounting, DeeplyNestedResultsDoNotExhaustTheStack) {
  AccessTracker t(manifest(), std::make_shared<FixedClock>());
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Inside a text item, as an agent hands it over: parsed and searched without recursion.
  Value env = Value::array({Value{{"type", "text"}, {"text", deep}}});
  ASSERT_TRUE(t.Record("read_pr_context", R"({"section":"metadata"})", base::json::dump(env)));
  // No "bytes" member can be found, so the count falls back to 0 and the call is still accepted.
  EXPECT_EQ(t.Coverage().Accesses[0].Bytes, 0);
  // Arguments nested deeper than any tool takes (the context server refuses them as a parse
  // error) read as arguments that are not JSON, wherever the deep member stands.
  for (const std::string& args : {R"({"fileId":"f000002","cursor":0,"extra":)" + deep + "}",
                                  R"({"extra":)" + deep + R"(,"fileId":"f000002","cursor":0})"}) {
    auto st = t.Record("read_diff", args, base::json::dump(chunk(5)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "context event referenced an unknown changed file");
    EXPECT_EQ(ContextActivityMessage("read_diff", args, manifest()), "Reading a changed-file diff");
  }
  EXPECT_EQ(t.Coverage().DiffBytesRead, 0);
}

TEST(Coverage, EmptyTracker) {
  // No clock is passed, so the system clock is used; nothing is recorded, so no time reaches the
  // output.
  AccessTracker t(manifest());
  auto cov = t.Coverage();
  EXPECT_EQ(cov.DiffFilesUnseen, 4);
  EXPECT_EQ(cov.DiffFilesUnread, 4);
  EXPECT_EQ(cov.DiffBytesTotal, 1500);
  // Fixes the encoded form of an unused tracker: the path lists are arrays, the accesses are null,
  // and the preview decisions are left out altogether.
  EXPECT_EQ(
      base::json::encode(cov),
      R"({"changedFilesTotal":4,"diffFilesFullyRead":0,"diffFilesPartiallyRead":0,)"
      R"("diffFilesPreviewed":0,"diffFilesUnseen":4,"diffFilesUnread":4,)"
      R"("diffBytesTotal":1500,"diffBytesRead":0,"segments":0,)"
      R"("omittedPaths":["src/upload.go","docs/guide.md","gen/empty.txt","test/upload_test.go"],)"
      R"("previewedPaths":[],)"
      R"("unseenPaths":["src/upload.go","docs/guide.md","gen/empty.txt","test/upload_test.go"],)"
      R"("accesses":null})");

  // Even with no changed files, the three path lists encode as [] and not null.
  AccessTracker none(analysisbundle::Manifest{});
  EXPECT_EQ(base::json::encode(none.Coverage()),
            R"({"changedFilesTotal":0,"diffFilesFullyRead":0,"diffFilesPartiallyRead":0,)"
            R"("diffFilesPreviewed":0,"diffFilesUnseen":0,"diffFilesUnread":0,)"
            R"("diffBytesTotal":0,"diffBytesRead":0,"segments":0,"omittedPaths":[],)"
            R"("previewedPaths":[],"unseenPaths":[],"accesses":null})");
}

// --- The loose JSON rules ----------------------------------------------------------------------

TEST(LooseJSON, TruncationToSixtyFourBits) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    int64_t out;
  };
  // The low limit belongs to the range and the high one does not. Since -2^63 converts to itself,
  // its result cannot be told apart from the value that marks numbers out of range.
  for (Case c :
       std::vector<Case>{{0.0, 0},
                         {2.9, 2},
                         {-2.9, -2},
                         {-0.5, 0},
                         {9223372036854774784.0, 9223372036854774784},  // largest below 2^63
                         {9223372036854775808.0, kMin},                 // 2^63
                         {-9223372036854775808.0, kMin},                // -2^63 itself
                         {-9223372036854777856.0, kMin},                // below -2^63
                         {1e300, kMin},
                         {-1e300, kMin},
                         {std::numeric_limits<double>::infinity(), kMin},
                         {std::numeric_limits<double>::quiet_NaN(), kMin}}) {
    EXPECT_EQ(detail::truncateToInt64(c.in), c.out) << c.in;
  }
  // Text and booleans are not converted, so "5" and true give 0. The unsigned 2^64 - 1 rounds to
  // 2^64 as a double and lands outside the range.
  Value obj = Value{{"n", 5}, {"s", "5"}, {"b", true}, {"big", 18446744073709551615u}};
  EXPECT_EQ(detail::jsonInt(obj, "n"), 5);
  EXPECT_EQ(detail::jsonInt(obj, "s"), 0);
  EXPECT_EQ(detail::jsonInt(obj, "b"), 0);
  EXPECT_EQ(detail::jsonInt(obj, "big"), kMin);
  EXPECT_EQ(detail::jsonInt(obj, "missing"), 0);
}

TEST(LooseJSON, NestedSearch) {
  auto v = detail::jsonValue(
      R"({"outer":{"bytes":null,"inner":{"bytes":9}},"list":[{"x":1},{"bytes":4}]})");
  ASSERT_TRUE(v);
  // "outer" holds the key as null: its other members are not searched; "list" is.
  EXPECT_EQ(detail::nestedInt(v, "bytes"), 4);
  // A string holding JSON is searched; one holding JSON text inside JSON text too.
  Value twice = Value::array({Value(base::json::dump(Value(R"({"endLine":12})")))});
  EXPECT_EQ(detail::nestedInt(Value(twice), "endLine"), 12);
  EXPECT_EQ(detail::nestedInt(detail::jsonValue(""), "bytes"), 0);
  EXPECT_EQ(detail::nestedInt(detail::jsonValue("{"), "bytes"), 0);
  // Arguments the model wrote nested far deeper than any tool takes read as no value.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  // The wanted member stands at the top level, after the deep one, and is lost all the same
  // because the whole text is refused.
  deep = R"({"m":)" + deep + "1" + std::string(100000, '}') + R"(,"bytes":3})";
  EXPECT_FALSE(detail::jsonValue(deep));
  // The first string-valued member, past members of that name that hold something else.
  auto env = detail::jsonValue(
      R"({"content":[{"text":"{\"content\":\"abc\"}"}],"structured_content":null})");
  // The plain search stops at the "content" list and has no text to give; the strings-only search
  // goes into the list, parses the item's text and finds "abc".
  EXPECT_EQ(detail::nestedString(env, "content"), "");
  EXPECT_EQ(detail::nestedStringValue(env, "content"), "abc");
}

// --- Progress texts -----------------------------------------------------------------------------

TEST(ContextActivityMessage, Texts) {
  analysisbundle::Manifest m = manifest();
  // Two files that exist but whose paths cannot be shown, one for its direction override and one
  // for being blank. Their cases below must give the general text, like an unknown ID.
  m.Changes.push_back(change("f000005", "bad\u202epath.go", 1));
  m.Changes.push_back(change("f000006", "  ", 1));
  std::string long200(200, 'a');
  // Exactly at the limit, so it is shown whole; the 200-character path is cut to 159 characters
  // and an ellipsis.
  std::string long160(160, 'b');
  // One character over the limit at two bytes each. The expected cut at 159 * 2 = 318 bytes shows
  // that characters are counted and that none is split.
  std::string wide161;
  for (int i = 0; i < 161; ++i) wide161 += "\u00e9";
  struct Case {
    std::string tool;
    std::string args;
    std::string text;
  };
  std::vector<Case> cases = {
      {"list_changes", "{}", "Listing changed files"},
      {"read_pr_context", R"({"section":"metadata"})", "Reading pull request metadata"},
      {"read_pr_context", R"({"section":"discussion"})", "Reading pull request discussion"},
      {"read_pr_context", R"({"section":"Metadata"})", "Reading pull request context"},
      {"read_pr_context", "", "Reading pull request context"},
      {"read_diff", R"({"fileId":"f000001"})", "Reading diff for src/upload.go"},
      {"read_diff", R"({"fileId":"f999999"})", "Reading a changed-file diff"},
      {"read_diff", R"({"fileId":"f000005"})", "Reading a changed-file diff"},
      {"read_diff", R"({"fileId":"f000006"})", "Reading a changed-file diff"},
      {"read_file", R"({"path":"src/a.go","startLine":10,"endLine":20})",
       "Reading src/a.go lines 10\u201320"},
      {"read_file", R"({"path":"src/a.go","startLine":7,"endLine":7})",
       "Reading src/a.go lines 7\u20137"},
      {"read_file", R"({"path":"src/a.go","startLine":10,"endLine":5})", "Reading src/a.go"},
      {"read_file", R"({"path":"src/a.go","startLine":0,"endLine":5})", "Reading src/a.go"},
      {"read_file", R"({"path":" src/a.go ","startLine":"1","endLine":5})", "Reading src/a.go"},
      {"read_file", R"({"path":"src/\ta.go","startLine":1,"endLine":5})",
       "Reading a repository file"},
      {"read_file", R"({"path":"src/a\u007f.go"})", "Reading a repository file"},
      {"read_file", R"({"path":"   "})", "Reading a repository file"},
      {"read_file", R"({"path":"evil\u202egp.exe"})", "Reading a repository file"},
      {"read_file", R"({"path":"a\u2066b\u2069"})", "Reading a repository file"},
      {"read_file", R"({"path":"a\u061cb"})", "Reading a repository file"},
      {"read_file", R"({"path":"a\u200fb"})", "Reading a repository file"},
      {"read_file", "{\"path\":\"" + long200 + "\"}",
       "Reading " + std::string(159, 'a') + "\u2026"},
      {"read_file", "{\"path\":\"" + long160 + "\"}", "Reading " + long160},
      {"read_file", "{\"path\":\"" + wide161 + "\"}",
       "Reading " + wide161.substr(0, 159 * 2) + "\u2026"},
      {"search_snapshot", R"({"revision":"base"})", "Searching the base repository snapshot"},
      {"search_snapshot", R"({"revision":"head"})", "Searching the head repository snapshot"},
      {"search_snapshot", R"({"revision":"HEAD"})", "Searching the repository snapshot"},
      {"explain_diff_omissions", "{}", "Recording preview-only decisions"},
      {"mcp__tamberlow__list_changes", "{}", ""},
      {"Bash", "{}", ""},
  };
  for (const Case& c : cases) {
    // The arguments are printed on failure because many cases share a tool name.
    EXPECT_EQ(ContextActivityMessage(c.tool, c.args, m), c.text) << c.tool << " " << c.args;
  }
}

TEST(ContextTools, ApprovedSetIsExactAndOrdered) {
  // Compares a vector, so a change of order fails as well as a change of names.
  EXPECT_EQ(ApprovedContextTools(),
            (std::vector<std::string>{"list_changes", "read_pr_context", "read_diff", "read_file",
                                      "search_snapshot", "explain_diff_omissions"}));
  for (const auto& name : ApprovedContextTools()) EXPECT_TRUE(IsAllowedContextTool(name));
  // Each of these is close to an approved name or plausible as a tool, yet the match is on the
  // exact bytes: prefixes, upper case and a leading blank are not forgiven.
  for (std::string_view name : {"mcp__tamberlow__read_file", "tamberlow/read_file", "READ_FILE",
                                " read_file", "StructuredOutput"}) {
    EXPECT_FALSE(IsAllowedContextTool(name)) << name;
  }
}

TEST(ProgressGate, DropsQuickRepeatsOnly) {
  ProgressGate gate = NewProgressGate(std::chrono::seconds(10));
  // Times are given in milliseconds and passed in by hand, so the ten-second window is tested
  // without waiting.
  auto at = [](int64_t ms) { return base::SteadyTime(std::chrono::milliseconds(ms)); };
  const std::string a = "Reading diff for src/upload.go";
  EXPECT_FALSE(gate.Allow("", at(0)));
  EXPECT_TRUE(gate.Allow(a, at(0)));
  EXPECT_FALSE(gate.Allow(a, at(9900)));
  // A different text passes at once, although the first one is still inside its window.
  EXPECT_TRUE(gate.Allow("Listing changed files", at(9950)));
  EXPECT_TRUE(gate.Allow(a, at(9960)));  // a different text came in between
  // This is 9999 ms after the pass at 9960, one short of the window. The next call passes 1 ms
  // later, so a refused repeat does not restart the wait.
  EXPECT_FALSE(gate.Allow(a, at(19959)));
  EXPECT_TRUE(gate.Allow(a, at(19960)));  // ten seconds since it last passed
  // Empty text is refused however much time has gone by.
  EXPECT_FALSE(gate.Allow("", at(60000)));
}

}  // namespace
}  // namespace tamberlow::agent
