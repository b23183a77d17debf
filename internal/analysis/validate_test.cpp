/*
 * Runs Validate on small documents built in memory and checks either the exact error text or the
 * statuses, labels and issues of the result. document() supplies a baseline that passes without
 * issues; a test changes one part of it and validates it through a Fixture, whose Snapshot points
 * at an in-memory FakeReader. The reader's counters are part of the checks, since they show
 * whether a file was read at all, at which revision and how often. Tables of cases build a new
 * Fixture and document per case, so neither files nor counts carry over. Tests that expect success
 * must keep at least one finding with valid evidence, or Validate refuses the whole document.
 */
#include "internal/analysis/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/domain/vocabulary.h"

namespace tamberlow::analysis {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The two values must differ, because one case puts kBase in the head field and expects a
// mismatch. FakeReader never sees them: its files are stored under the names "base" and "head".
const std::string kBase = "1111111111111111111111111111111111111111";
const std::string kHead = "2222222222222222222222222222222222222222";

std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Files by revision and path; counts every read.
class FakeReader : public FileReader {
 public:
  // Counts first and looks at the context afterwards, so a read refused by a cancelled context is
  // still counted. ReaderErrorsOnlyInvalidateReferences depends on that.
  base::Expected<std::string> ReadFile(const base::Context& ctx, const domain::Revision& revision,
                                       const std::string& path) override {
    std::string key = revision + ":" + path;
    ++calls[key];
    ++total;
    if (auto e = ctx.err()) return base::fail(*e);
    auto it = files.find(key);
    // This text differs on purpose from the messages the tests expect: Validate reports its own
    // wording, not the reader's.
    if (it == files.end()) return base::fail("path is not a file at the pinned revision");
    return it->second;
  }

  // Replaces earlier content under the same key. Empty content still makes a file that exists,
  // with 0 lines, which is not the same as a missing one.
  void put(const std::string& revision, const std::string& path, std::string content) {
    files[revision + ":" + path] = std::move(content);
  }

  std::map<std::string, std::string> files;
  // Looking up a key with [] adds it with a count of 0, so tests that expect no read at all use
  // count() instead.
  std::map<std::string, int> calls;
  int total = 0;
};

rawEvidence ev(std::string path, std::string revision = "head", int64_t start = 1, int64_t end = 1,
               std::string id = "") {
  return rawEvidence{.ID = std::move(id),
                     .Path = std::move(path),
                     .Revision = std::move(revision),
                     .StartLine = start,
                     .EndLine = end,
                     .Symbol = ""};
}

// Without evidence the claim ends up "unverified", and a document whose only finding is such a
// claim is refused.
rawClaim claim(std::string id, std::vector<rawEvidence> evidence = {}) {
  return rawClaim{.ID = std::move(id), .Text = "a statement", .Evidence = std::move(evidence)};
}

// Title and purpose are filled so that no default text replaces them. Order is always 1 here,
// which does no harm in a document with several chapters because the result is numbered by
// position.
rawChapter chapter(std::string id) {
  rawChapter c;
  c.ID = std::move(id);
  c.Order = 1;
  c.Title = "Chapter";
  c.Description = "What it covers";
  c.Purpose = "What to verify";
  return c;
}

// Title and description are both non-blank, as a judgment with an incomplete observation makes the
// whole document fail.
rawObservation observation(std::string id, std::vector<rawEvidence> evidence = {}) {
  return rawObservation{.ID = std::move(id),
                        .Title = "observed",
                        .Description = "what happens",
                        .Evidence = std::move(evidence)};
}

// The rationale is left empty, which is accepted for one observation. A caller that passes two or
// more must set GroupingRationale, unless it wants that failure.
rawJudgment judgment(std::string id, std::vector<rawObservation> observations) {
  return rawJudgment{.ID = std::move(id),
                     .Title = "Decide",
                     .Description = "Why",
                     .Kind = "risk",
                     .Level = "medium",
                     .GroupingRationale = "",
                     .Observations = std::move(observations)};
}

// A document that validates without issues: an evidenced summary and one chapter with one
// evidenced fact.
rawAnalysis document() {
  // Built anew on each call, so a test may change its copy freely, and ResultRecord can compare
  // its input with a second copy to show that Validate left it alone.
  rawAnalysis a;
  a.SchemaVersion = 2;
  a.BaseSHA = kBase;
  a.HeadSHA = kHead;
  a.Summary = "A summary";
  // The summary and the fact cite the same line of the same file, so validating the unchanged
  // document costs one read.
  a.SummaryEvidence.push_back(ev("a.txt"));
  rawChapter c = chapter("c");
  c.Facts.push_back(claim("f", {ev("a.txt")}));
  a.Chapters.push_back(c);
  return a;
}

// The files and the calls made on them. The snapshots it hands out share its reader, which is how
// a test can add files before validating and read the counters afterwards.
struct Fixture {
  Fixture() {
    reader = std::make_shared<FakeReader>();
    reader->put("head", "a.txt", lines(10));
    reader->put("base", "a.txt", lines(5));
    reader->put("base", "old.txt", lines(3));
    reader->put("head", "empty.txt", "");
    reader->put("head", "tests/a_test.txt", lines(4));
    reader->put("head", "tests/b_test.txt", lines(4));
  }
  Snapshot snapshot() const {
    return Snapshot{.BaseSHA = kBase, .HeadSHA = kHead, .Files = reader};
  }
  base::Expected<domain::ReviewAnalysis> validate(const rawAnalysis& a) const {
    return Validate(base::Context::background(), snapshot(), a);
  }
  std::shared_ptr<FakeReader> reader;
};

// Works for any list whose items have an ID and keeps the list's order, so both labels and sorting
// can be checked with it.
std::vector<std::string> ids(const auto& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.ID);
  return out;
}

// --- Fixed failures -------------------------------------------------------------------------

TEST(Validate, FixedFailuresInTheirOrder) {
  // A case may change the snapshot as well as the document, as some of them take the reader away.
  // Cases with two faults at once fix the order of the checks: revisions, reader, chapters, then
  // the judgments.
  struct Case {
    std::string name;
    std::function<void(rawAnalysis&, Snapshot&)> change;
    std::string error;
  };
  // Revisions are compared exactly, without trimming or folding case. Judgment labels are repaired
  // before they are quoted in an error: a blank label in first place becomes "judgment-1", and a
  // trailing newline is trimmed while inner quotes are escaped.
  const std::vector<Case> cases = {
      {"base in upper case", [](rawAnalysis& a, Snapshot&) { a.BaseSHA = std::string(40, 'A'); },
       "analysis revisions do not match the prepared snapshot"},
      {"base with a trailing newline", [](rawAnalysis& a, Snapshot&) { a.BaseSHA += "\n"; },
       "analysis revisions do not match the prepared snapshot"},
      {"head differs", [](rawAnalysis& a, Snapshot&) { a.HeadSHA = kBase; },
       "analysis revisions do not match the prepared snapshot"},
      {"revisions checked before the reader",
       [](rawAnalysis& a, Snapshot& s) {
         // Two faults at once: a single leading blank already breaks the match with the snapshot,
         // and this is reported although the reader is missing too.
         a.HeadSHA = " " + kHead;
         s.Files = nullptr;
       },
       "analysis revisions do not match the prepared snapshot"},
      {"no reader", [](rawAnalysis&, Snapshot& s) { s.Files = nullptr; },
       "analysis file reader is required"},
      {"reader checked before the structure",
       [](rawAnalysis& a, Snapshot& s) {
         a.Chapters.clear();
         s.Files = nullptr;
       },
       "analysis file reader is required"},
      {"no chapters", [](rawAnalysis& a, Snapshot&) { a.Chapters.clear(); },
       "analysis returned no review chapters"},
      {"chapters checked before judgments",
       [](rawAnalysis& a, Snapshot&) {
         a.Chapters.clear();
         // This judgment has no observations and would fail on its own, so the error shows that
         // the chapters were looked at first.
         a.Judgments.push_back(judgment("j", {}));
       },
       "analysis returned no review chapters"},
      {"judgment with a blank title",
       [](rawAnalysis& a, Snapshot&) {
         a.Judgments.push_back(judgment("j", {observation("o")}));
         // The no-break space counts as blank, so trimming has to cover more than ASCII white
         // space.
         a.Judgments[0].Title = " \t\u00a0";
       },
       "analysis returned an incomplete judgment \"j\""},
      {"judgment with a blank description",
       [](rawAnalysis& a, Snapshot&) {
         a.Judgments.push_back(judgment("j", {observation("o")}));
         a.Judgments[0].Description = "";
       },
       "analysis returned an incomplete judgment \"j\""},
      {"judgment without observations, named by its repaired label",
       [](rawAnalysis& a, Snapshot&) { a.Judgments.push_back(judgment("  ", {})); },
       "analysis returned an incomplete judgment \"judgment-1\""},
      {"judgment label quoted",
       [](rawAnalysis& a, Snapshot&) { a.Judgments.push_back(judgment("say \"x\"\n", {})); },
       "analysis returned an incomplete judgment \"say \\\"x\\\"\""},
      {"observation with a blank title",
       [](rawAnalysis& a, Snapshot&) {
         a.Judgments.push_back(judgment("j", {observation("o1"), observation("")}));
         // Set so that the blank title is the only fault left in a judgment with two observations.
         // The blank label of the second one is reported as "observation-2", after its position.
         a.Judgments[0].GroupingRationale = "shared cause";
         a.Judgments[0].Observations[1].Title = "  ";
       },
       "analysis returned an incomplete observation \"observation-2\" for judgment \"j\""},
      {"observation with a blank description",
       [](rawAnalysis& a, Snapshot&) {
         a.Judgments.push_back(judgment("j", {observation("o")}));
         a.Judgments[0].Observations[0].Description = "\n";
       },
       "analysis returned an incomplete observation \"o\" for judgment \"j\""},
      {"grouped without a rationale",
       [](rawAnalysis& a, Snapshot&) {
         a.Judgments.push_back(judgment("j", {observation("o1"), observation("o2")}));
         // A rationale made of blanks counts as none.
         a.Judgments[0].GroupingRationale = " ";
       },
       "analysis grouped observations without a rationale for judgment \"j\""},
      {"observations checked before the rationale",
       [](rawAnalysis& a, Snapshot&) {
         // judgment() leaves the rationale empty, so this one has two faults, and the incomplete
         // observation is the one reported.
         a.Judgments.push_back(judgment("j", {observation("o1"), observation("o2")}));
         a.Judgments[0].Observations[1].Description = "";
       },
       "analysis returned an incomplete observation \"o2\" for judgment \"j\""},
      {"the judgment before its observations",
       [](rawAnalysis& a, Snapshot&) {
         a.Judgments.push_back(judgment("j", {observation("o1"), observation("o2")}));
         a.Judgments[0].Title = "";
         a.Judgments[0].Observations[0].Title = "";
       },
       "analysis returned an incomplete judgment \"j\""},
      {"one judgment's checks before the next judgment's",
       [](rawAnalysis& a, Snapshot&) {
         // "j1" lacks a rationale and "j2" has no observations. If one check ran over all
         // judgments before the next check began, "j2" would be reported; the expected error shows
         // that "j1" is finished first.
         a.Judgments.push_back(judgment("j1", {observation("o1"), observation("o2")}));
         a.Judgments.push_back(judgment("j2", {}));
       },
       "analysis grouped observations without a rationale for judgment \"j1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    rawAnalysis a = document();
    // The case changes this copy. Clearing s.Files drops only the copy's pointer, so f.reader
    // stays usable for the count below.
    Snapshot s = f.snapshot();
    c.change(a, s);
    base::Expected<domain::ReviewAnalysis> got = Validate(base::Context::background(), s, a);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    // A refused document reads no file.
    EXPECT_EQ(f.reader->total, 0);
  }
}

TEST(Validate, OneObservationNeedsNoRationale) {
  Fixture f;
  rawAnalysis a = document();
  // The observation has no evidence either. That is accepted because the fact in document()
  // already gives the walkthrough a validated finding.
  a.Judgments.push_back(judgment("j", {observation("o")}));
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
}

// --- Substance ----------------------------------------------------------------------------

TEST(Validate, SubstanceCheck) {
  // Two refusals are told apart. The first applies when neither the chapters nor the judgments
  // hold a finding, the second when there are findings but none of them has a valid reference.
  struct Case {
    std::string name;
    std::function<void(rawAnalysis&)> change;
    std::string error;  // empty: validates
  };
  const std::string none = "analysis returned no substantive review findings";
  const std::string unevidenced = "analysis returned no validated evidence for the walkthrough";
  // Starts from a document whose only chapter holds nothing.
  const std::vector<Case> cases = {
      {"nothing at all", [](rawAnalysis&) {}, none},
      {"only files and chapter evidence, however well the root is evidenced",
       [](rawAnalysis& a) {
         // Chapter files, chapter evidence and everything at the root are filled in with valid
         // references, and still none of it counts as a finding.
         a.Chapters[0].Files.push_back(rawFile{.Path = "a.txt", .Description = "d"});
         a.Chapters[0].Evidence.push_back(ev("a.txt"));
         a.SummaryEvidence.push_back(ev("a.txt"));
         a.AffectedAreas.push_back(
             rawAffectedArea{.Name = "n", .Description = "d", .Evidence = {ev("a.txt")}});
         a.Facts.push_back(claim("f", {ev("a.txt")}));
         a.Inferences.push_back(claim("i", {ev("a.txt")}));
         a.Unknowns.push_back(claim("u", {ev("a.txt")}));
         a.Risks.push_back(rawRisk{.ID = "r",
                                   .Title = "t",
                                   .Description = "d",
                                   .Level = "low",
                                   .Evidence = {ev("a.txt")}});
         a.BehavioralChanges.push_back(rawBehavior{
             .ID = "b", .Summary = "s", .Before = "x", .After = "y", .Evidence = {ev("a.txt")}});
       },
       none},
      {"only a symbol missing at both revisions, which is dropped",
       [](rawAnalysis& a) {
         // The reference is valid but the symbol's own path is not, so the symbol is dropped. The
         // chapter is then empty, which gives the first error and not the one about evidence.
         a.Chapters[0].Symbols.push_back(
             rawSymbol{.Path = "gone.txt", .Name = "S", .Evidence = {ev("a.txt")}});
       },
       none},
      {"findings without valid evidence",
       [](rawAnalysis& a) {
         a.Chapters[0].Facts.push_back(claim("f", {ev("gone.txt")}));
         a.Chapters[0].SuggestedQuestions.push_back(
             rawQuestion{.ID = "q", .Text = "t", .Rationale = "r", .Evidence = {}});
         a.Judgments.push_back(judgment("j", {observation("o", {ev("a.txt", "head", 99, 99)})}));
         a.SummaryEvidence.push_back(ev("a.txt"));
       },
       unevidenced},
      {"an evidenced observation",
       [](rawAnalysis& a) {
         // The chapter stays empty here: one evidenced observation in a judgment is enough for the
         // whole document.
         a.Judgments.push_back(judgment("j", {observation("o", {ev("a.txt")})}));
       },
       ""},
      {"a kept symbol",
       [](rawAnalysis& a) {
         a.Chapters[0].Symbols.push_back(
             rawSymbol{.Path = "a.txt", .Name = "S", .Evidence = {ev("a.txt")}});
       },
       ""},
      {"an evidenced chapter behaviour",
       [](rawAnalysis& a) {
         a.Chapters[0].BehavioralChanges.push_back(rawBehavior{
             .ID = "b", .Summary = "s", .Before = "x", .After = "y", .Evidence = {ev("a.txt")}});
       },
       ""},
      {"an evidenced chapter risk",
       [](rawAnalysis& a) {
         a.Chapters[0].Risks.push_back(rawRisk{.ID = "r",
                                               .Title = "t",
                                               .Description = "d",
                                               .Level = "low",
                                               .Evidence = {ev("a.txt")}});
       },
       ""},
      {"an evidenced chapter inference",
       [](rawAnalysis& a) { a.Chapters[0].Inferences.push_back(claim("i", {ev("a.txt")})); }, ""},
      {"an evidenced chapter unknown",
       [](rawAnalysis& a) { a.Chapters[0].Unknowns.push_back(claim("u", {ev("a.txt")})); }, ""},
      {"an evidenced related test",
       [](rawAnalysis& a) {
         a.Chapters[0].RelatedTests.push_back(rawTest{
             .ID = "t", .Path = "tests/a_test.txt", .Description = "d", .Evidence = {ev("a.txt")}});
       },
       ""},
      {"an evidenced question in the second chapter",
       [](rawAnalysis& a) {
         // The first chapter still holds nothing, so the check looks across all chapters and does
         // not ask for a finding in each. The reference also shows that evidence at base counts.
         a.Chapters.push_back(chapter("c2"));
         a.Chapters[1].SuggestedQuestions.push_back(rawQuestion{
             .ID = "q", .Text = "t", .Rationale = "r", .Evidence = {ev("old.txt", "base")}});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    rawAnalysis a = document();
    // Takes away the fact that document() puts in, its only finding, so that what the case adds
    // decides the outcome.
    a.Chapters[0].Facts.clear();
    c.change(a);
    base::Expected<domain::ReviewAnalysis> got = f.validate(a);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// --- Evidence references ------------------------------------------------------------------

struct EvidenceCase {
  // One reference and the message it must get. The label inside the reference matters too, since
  // it is expected again in the issue.
  std::string name;
  rawEvidence evidence;
  std::string message;  // empty: valid
};

// Puts the reference under test into a second fact "g". The first fact keeps its own valid
// evidence, so the document is accepted even when the reference is bad and its status can be
// looked at.
void checkEvidenceCases(const std::vector<EvidenceCase>& cases) {
  for (const EvidenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A file whose name holds a backslash, for the case that expects such a path to be passed on
    // unchanged.
    f.reader->put("head", "src\\a.txt", lines(2));
    rawAnalysis a = document();
    a.Chapters[0].Facts.push_back(claim("g", {c.evidence}));
    base::Expected<domain::ReviewAnalysis> got = f.validate(a);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Index 1 is the added fact "g"; index 0 is the one from document().
    const domain::EvidenceReference& e = got->Chapters[0].Facts[1].Evidence[0];
    if (c.message.empty()) {
      EXPECT_EQ(e.ValidationStatus, "valid");
      EXPECT_EQ(e.ValidationMessage, "");
      EXPECT_TRUE(got->ValidationIssues.empty());
    } else {
      EXPECT_EQ(e.ValidationStatus, "invalid");
      EXPECT_EQ(e.ValidationMessage, c.message);
      // A bad reference raises two issues, first its own and then one for the claim, which has
      // lost its only support.
      ASSERT_EQ(got->ValidationIssues.size(), 2u);
      EXPECT_EQ(got->ValidationIssues[0],
                (domain::ValidationIssue{"invalid_evidence", c.message, c.evidence.ID}));
      EXPECT_EQ(got->ValidationIssues[1].Code, "unsupported_claim");
    }
  }
}

// The rules run in the order of the four messages, and a path that breaks several gets the first.
// "/../a.txt" is absolute and also escapes, and is reported as absolute; "./../a.txt" is reported
// as escaping, not as uncanonical.
TEST(Validate, PathRuleFirstMatchWins) {
  const std::string empty = "path is empty or contains NUL";
  const std::string absolute = "path must be repository-relative";
  const std::string escapes = "path escapes the selected repository";
  const std::string canonical = "path must be canonical and repository-relative";
  // The explicit string lengths keep the trailing NUL, which a plain literal would lose. Escaping
  // is judged on the cleaned path: "a/../../b.txt" cleans to "../b.txt". "src/../a.txt" cleans to
  // "a.txt", a file that exists, and is still refused because it was not written in that form.
  checkEvidenceCases({
      {"empty", ev(""), empty},
      {"NUL", ev(std::string("a.txt\0", 6)), empty},
      {"NUL before an escape", ev(std::string("../\0", 4)), empty},
      {"absolute", ev("/src/a.txt"), absolute},
      {"root", ev("/"), absolute},
      {"absolute before escaping", ev("/../a.txt"), absolute},
      {"parent", ev("../a.txt"), escapes},
      {"dot dot", ev(".."), escapes},
      {"dot", ev("."), escapes},
      {"escapes after cleaning", ev("a/../../b.txt"), escapes},
      {"escape before canonical form", ev("./../a.txt"), escapes},
      {"leading dot segment", ev("./src/a.txt"), canonical},
      {"double slash", ev("src//a.txt"), canonical},
      {"trailing slash", ev("src/"), canonical},
      {"resolved parent", ev("src/../a.txt"), canonical},
      {"inner dot", ev("src/./a.txt"), canonical},
      {"a backslash is left to the reader", ev("src\\a.txt"), ""},
      {"a canonical path", ev("a.txt"), ""},
  });
}

TEST(Validate, ReferenceChecksInOrder) {
  checkEvidenceCases({
      {"path before revision and range", ev("/a.txt", "side", 0, -1),
       "path must be repository-relative"},
      {"revision before range", ev("a.txt", "side", 0, -1), "revision must be base or head"},
      {"empty revision", ev("a.txt", ""), "revision must be base or head"},
      {"revision trimmed and lower-cased", ev("a.txt", " HEAD\n"), ""},
      {"start line 0", ev("a.txt", "head", 0, 1), "line range must be 1-based and inclusive"},
      {"end before start", ev("a.txt", "head", 3, 2), "line range must be 1-based and inclusive"},
      {"range before read", ev("gone.txt", "head", 0, 0),
       "line range must be 1-based and inclusive"},
      {"missing file", ev("gone.txt"), "path does not exist at the selected revision"},
      {"file only at the other revision", ev("old.txt", "head"),
       "path does not exist at the selected revision"},
      {"read before line count", ev("gone.txt", "head", 1, 999),
       "path does not exist at the selected revision"},
      {"one past the end", ev("a.txt", "head", 1, 11),
       "line range ends at 11 but file has 10 lines"},
      {"the last line", ev("a.txt", "head", 10, 10), ""},
      {"the revision chooses the file", ev("a.txt", "base", 6, 6),
       "line range ends at 6 but file has 5 lines"},
      {"empty file has no lines", ev("empty.txt", "head", 1, 1),
       "line range ends at 1 but file has 0 lines"},
  });
}

TEST(Validate, ReadsFilesAtTheNamedRevision) {
  Fixture f;
  rawAnalysis a = document();
  // " Base " must be normalised before it reaches the reader, because the stored key is
  // "base:a.txt" and the raw spelling would not be found.
  a.Chapters[0].Facts[0].Evidence = {ev("a.txt", " Base "), ev("a.txt", "head")};
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Chapters[0].Facts[0].Evidence[0].Revision, "base");
  EXPECT_EQ(f.reader->calls["base:a.txt"], 1);
  // The summary cites the same head file, so this one read serves two references.
  EXPECT_EQ(f.reader->calls["head:a.txt"], 1);
}

TEST(Validate, LineCount) {
  // The count is the number of newlines, plus one if the text ends in an unterminated line. "a\nb"
  // has one newline and a rest, so 2; "a\nb\n" has two newlines and no rest, so also 2. A carriage
  // return before the newline adds nothing.
  struct Case {
    std::string content;
    int64_t lines;
  };
  const std::vector<Case> cases = {
      {"", 0},     {"\n", 1},     {"a", 1},      {"a\n", 1},
      {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n\n", 3}, {"a\r\nb\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    Fixture f;
    f.reader->put("head", "f.txt", c.content);
    rawAnalysis a = document();
    // The two references close in on the count from both sides. For "a\nb" the range 1 to 2 must
    // pass, and 1 to 3 must fail with "line range ends at 3 but file has 2 lines".
    a.Chapters[0].Facts[0].Evidence.push_back(ev("f.txt", "head", 1, c.lines));
    a.Chapters[0].Facts[0].Evidence.push_back(ev("f.txt", "head", 1, c.lines + 1));
    base::Expected<domain::ReviewAnalysis> got = f.validate(a);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const auto& e = got->Chapters[0].Facts[0].Evidence;
    // For an empty file this reference would run from 1 to 0, which is refused as a malformed
    // range before the file is looked at, so only the second one says something about the count.
    if (c.lines > 0) {
      EXPECT_EQ(e[1].ValidationStatus, "valid");
    }
    EXPECT_EQ(e[2].ValidationMessage,
              fmt::format("line range ends at {} but file has {} lines", c.lines + 1, c.lines));
  }
}

TEST(Validate, KeepsReferencesAsWrittenApartFromLabelAndRevision) {
  Fixture f;
  rawAnalysis a = document();
  // The label and the revision need normalising, while the symbol has blanks that must survive.
  rawEvidence e = ev("a.txt", "HEAD", 2, 3, " e1 ");
  e.Symbol = "  Sym ";
  a.Chapters[0].Facts[0].Evidence = {e, ev("gone.txt", "head", 1, 1, "")};
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const auto& refs = got->Chapters[0].Facts[0].Evidence;
  ASSERT_EQ(refs.size(), 2u);
  // Compared as a whole record, so a change to any field would show, not just to those that are
  // normalised.
  EXPECT_EQ(refs[0], (domain::EvidenceReference{.ID = "e1",
                                                .Path = "a.txt",
                                                .Revision = "head",
                                                .StartLine = 2,
                                                .EndLine = 3,
                                                .Symbol = "  Sym ",
                                                .ValidationStatus = "valid",
                                                .ValidationMessage = ""}));
  // A blank label is named after its place in the list, counted from 1, even when the reference is
  // invalid.
  EXPECT_EQ(refs[1].ID, "evidence-2");
  EXPECT_EQ(refs[1].ValidationStatus, "invalid");
}

TEST(Validate, InvalidEvidenceIssueCarriesTheRawLabel) {
  Fixture f;
  rawAnalysis a = document();
  // The result and the issues name the same reference differently. "  spaced " becomes "spaced" in
  // the list but keeps its blanks in the issue. The second "dup" becomes "evidence-5" in the list,
  // yet both issues say "dup".
  a.Chapters[0].Facts[0].Evidence = {
      ev("a.txt"),                                // valid, keeps the claim valid
      ev("gone.txt", "head", 1, 1, ""),           // blank label
      ev("gone.txt", "head", 1, 1, "  spaced "),  // label with blanks
      ev("gone.txt", "head", 1, 1, "dup"),
      ev("gone.txt", "head", 1, 1, "dup"),  // repeated label
  };
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(ids(got->Chapters[0].Facts[0].Evidence),
              ElementsAre("evidence-1", "evidence-2", "spaced", "dup", "evidence-5"));
  std::vector<std::string> issueIDs;
  for (const auto& i : got->ValidationIssues) issueIDs.push_back(i.EvidenceID);
  // Four issues for five references: the first one is valid, and since it supports the claim there
  // is no "unsupported_claim" at the end.
  EXPECT_THAT(issueIDs, ElementsAre("", "  spaced ", "dup", "dup"));
  // An issue without evidence has no evidenceId key at all.
  std::string json = base::json::encode(got->ValidationIssues[0]);
  EXPECT_EQ(
      json,
      R"({"code":"invalid_evidence","message":"path does not exist at the selected revision"})");
}

// --- Statements and levels ----------------------------------------------------------------

TEST(Validate, RiskLevelsOutsideTheFourBecomeUnknown) {
  // Pairs of the level as written and the level expected for a risk. Trimming and folding case
  // come first, then the whole word must match, so "lowish" does not pass as "low".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"low", "low"},         {"MEDIUM", "medium"},  {" High\t", "high"}, {"critical", "critical"},
      {"unknown", "unknown"}, {"severe", "unknown"}, {"", "unknown"},     {"lowish", "unknown"},
  };
  for (const auto& [level, want] : cases) {
    SCOPED_TRACE(level);
    Fixture f;
    rawAnalysis a = document();
    rawRisk r{
        .ID = "r", .Title = "t", .Description = "d", .Level = level, .Evidence = {ev("a.txt")}};
    // The same risk is placed at the root and in the chapter, because the rule must hold in both
    // places.
    a.Risks.push_back(r);
    a.Chapters[0].Risks.push_back(r);
    a.Judgments.push_back(judgment("j", {observation("o")}));
    // The same input has two outcomes: "severe" becomes "unknown" in a risk but stays "severe" in
    // a judgment.
    a.Judgments[0].Level = level;
    a.Judgments[0].Kind = " RISK ";
    base::Expected<domain::ReviewAnalysis> got = f.validate(a);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Risks[0].Level, want);
    EXPECT_EQ(got->Chapters[0].Risks[0].Level, want);
    // A judgment's level is only trimmed and lower-cased.
    EXPECT_EQ(got->Judgments[0].Level, base::toLowerASCII(base::trimSpace(level)));
    EXPECT_EQ(got->Judgments[0].Kind, "risk");
  }
}

TEST(Validate, StatementStatusesAndIssues) {
  Fixture f;
  rawAnalysis a = document();
  // One valid reference is enough for the summary, wherever it stands in the list. The missing
  // file beside it still raises an issue of its own.
  a.SummaryEvidence = {ev("gone.txt"), ev("a.txt")};
  a.AffectedAreas = {
      rawAffectedArea{.Name = "Area", .Description = "d", .Evidence = {ev("gone.txt")}}};
  a.Unknowns = {claim("u", {})};
  a.Facts = {claim("f", {ev("a.txt")})};
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->SummaryValidation, "valid");
  EXPECT_EQ(got->SummaryMessage, "");
  EXPECT_EQ(got->AffectedAreas[0].ValidationStatus, "unverified");
  EXPECT_EQ(got->AffectedAreas[0].ValidationMessage, "statement has no valid supporting evidence");
  // An unverified unknown keeps its status and message but raises no issue.
  EXPECT_EQ(got->Unknowns[0].ValidationStatus, "unverified");
  EXPECT_EQ(got->Unknowns[0].ValidationMessage, "claim has no valid supporting evidence");
  EXPECT_EQ(got->Unknowns[0].Kind, "unknown");
  EXPECT_EQ(got->Facts[0].ValidationStatus, "valid");
  EXPECT_EQ(got->Facts[0].Kind, "fact");
  std::vector<std::string> codes;
  for (const auto& i : got->ValidationIssues) codes.push_back(i.Code);
  // The two "invalid_evidence" entries come from the summary and from the area. Only the area is
  // left without support, so only it gets a second issue.
  EXPECT_THAT(codes,
              ElementsAre("invalid_evidence", "invalid_evidence", "unsupported_affected_area"));
  // An affected area has no label, so its name stands in the issue's evidence field.
  EXPECT_EQ(got->ValidationIssues[2].EvidenceID, "Area");
}

// Every kind of issue, in the order the document is walked.
TEST(Validate, IssueOrder) {
  Fixture f;
  rawAnalysis a = document();
  // None of these root paths is stored in the reader, so each statement loses its support. The
  // message is the same for all, which leaves the position in the list to show where an issue came
  // from.
  a.SummaryEvidence = {ev("s.txt")};
  a.AffectedAreas = {
      rawAffectedArea{.Name = "Area", .Description = "d", .Evidence = {ev("aa.txt")}}};
  a.BehavioralChanges = {rawBehavior{
      .ID = "b", .Summary = "s", .Before = "x", .After = "y", .Evidence = {ev("b.txt")}}};
  a.Risks = {rawRisk{
      .ID = "r", .Title = "t", .Description = "d", .Level = "low", .Evidence = {ev("r.txt")}}};
  a.Facts = {claim("f", {ev("f.txt")})};
  a.Inferences = {claim("i", {ev("i.txt")})};
  a.Unknowns = {claim("u", {ev("u.txt")})};
  // The observation loses its only reference, but this raises nothing beyond the issue for "eo".
  a.Judgments = {judgment("j", {observation("o", {ev("o.txt", "head", 1, 1, "eo")})})};
  rawChapter& c = a.Chapters[0];
  // This label is expected again in the issues for the chapter's file and its symbol.
  c.ID = "ch";
  c.Evidence = {ev("ce.txt")};
  // With an empty evidence list there is no reference to complain about, so this behaviour raises
  // the "unsupported" issue alone.
  c.BehavioralChanges = {
      rawBehavior{.ID = "cb", .Summary = "s", .Before = "x", .After = "y", .Evidence = {}}};
  c.Risks = {rawRisk{.ID = "cr", .Title = "t", .Description = "d", .Level = "low", .Evidence = {}}};
  // "ok" is the one finding with valid evidence. Without it Validate would return an error and
  // there would be no issue list to compare.
  c.Facts = {claim("cf", {}), claim("ok", {ev("a.txt")})};
  c.Inferences = {claim("ci", {})};
  c.Unknowns = {claim("cu", {ev("cu.txt")})};
  c.Files = {rawFile{.Path = "cf.txt", .Description = "d"}};
  // The symbol's path exists, so it gets as far as the evidence check and fails there, with the
  // message about evidence and not one about the path.
  c.Symbols = {rawSymbol{.Path = "a.txt", .Name = "S", .Evidence = {ev("cs.txt")}}};
  // The path itself is refused, and the issue uses the test's own label, not the chapter's.
  c.RelatedTests = {rawTest{.ID = "ct", .Path = "/t.txt", .Description = "d", .Evidence = {}}};
  // A question is like an unknown in this respect: its bad reference is reported, but nothing is
  // said about the question lacking support.
  c.SuggestedQuestions = {rawQuestion{
      .ID = "cq", .Text = "t", .Rationale = "r", .Evidence = {ev("cq.txt", "head", 1, 1, "eq")}}};
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const std::string missing = "path does not exist at the selected revision";
  const std::string statement = "statement has no valid supporting evidence";
  const std::string claimMsg = "claim has no valid supporting evidence";
  using I = domain::ValidationIssue;
  // The root comes first and ends with the judgments; the chapter follows. Within the chapter the
  // order is its own evidence, behaviours, risks, facts, inferences, unknowns, files, symbols,
  // tests and questions. In each group the issue of a reference comes before that of the statement
  // it should support.
  EXPECT_THAT(
      got->ValidationIssues.items(),
      ElementsAre(
          I{"invalid_evidence", missing, ""}, I{"unsupported_summary", statement, ""},
          I{"invalid_evidence", missing, ""}, I{"unsupported_affected_area", statement, "Area"},
          I{"invalid_evidence", missing, ""}, I{"unsupported_behavioral_change", statement, "b"},
          I{"invalid_evidence", missing, ""}, I{"unsupported_risk", statement, "r"},
          I{"invalid_evidence", missing, ""}, I{"unsupported_claim", claimMsg, "f"},
          I{"invalid_evidence", missing, ""}, I{"unsupported_claim", claimMsg, "i"},
          I{"invalid_evidence", missing, ""},  // the unknown raises nothing more
          I{"invalid_evidence", missing, "eo"},
          I{"invalid_evidence", missing, ""},  // the chapter's own evidence
          I{"unsupported_behavioral_change", statement, "cb"},
          I{"unsupported_risk", statement, "cr"}, I{"unsupported_claim", claimMsg, "cf"},
          I{"unsupported_claim", claimMsg, "ci"}, I{"invalid_evidence", missing, ""},
          I{"invalid_path", "path does not exist at the selected revisions", "ch"},
          I{"invalid_evidence", missing, ""},
          I{"unverified_symbol", "symbol has no valid supporting evidence", "ch"},
          I{"unverified_test", "path must be repository-relative", "ct"},
          I{"invalid_evidence", missing, "eq"}));
}

// --- Labels and presentation ----------------------------------------------------------------

TEST(Validate, LabelRepair) {
  Fixture f;
  rawAnalysis a = document();
  // Labels are settled from front to back without looking ahead. The blank first one takes
  // "fact-1", so the written "fact-1" counts as a repeat and becomes "fact-2" after its position,
  // and the last becomes "fact-3".
  a.Facts = {claim(""), claim("fact-1"), claim("")};
  a.Inferences = {claim("fact-2"), claim(""), claim("")};
  // " x " is trimmed to "x", which turns the following "x" into a repeat; that one becomes
  // "unknown-5" after its position.
  a.Unknowns = {claim("fact-3"), claim("fact-3-copy"), claim(""), claim(" x "), claim("x")};
  // A label holding just a no-break space is blank, so it becomes "risk-1" and pushes the written
  // "risk-1" on to "risk-2".
  a.Risks = {rawRisk{.ID = "\u00a0", .Level = "low"}, rawRisk{.ID = "risk-1", .Level = "low"}};
  a.BehavioralChanges = {rawBehavior{.ID = ""}};
  // The second observation needs a new label in both judgments, once for a repeat and once for a
  // blank. Both become "observation-2", so the numbering starts again in each judgment.
  a.Judgments = {judgment("", {observation("o"), observation("o")}),
                 judgment("", {observation("o"), observation("")})};
  // Both judgments group two observations, so without a rationale the document would be refused
  // before any label could be compared.
  a.Judgments[0].GroupingRationale = "shared";
  a.Judgments[1].GroupingRationale = "shared";
  rawChapter second = chapter("a");
  second.Facts = {claim("f"), claim("f")};
  second.Inferences = {claim("f")};
  // The two paths are already in sorted order, so the sorting of related tests does not change
  // which label is seen first.
  second.RelatedTests = {rawTest{.ID = "", .Path = "tests/a_test.txt"},
                         rawTest{.ID = "", .Path = "tests/b_test.txt"}};
  second.SuggestedQuestions = {rawQuestion{.ID = " "}, rawQuestion{.ID = "q"}};
  second.Risks = {rawRisk{.ID = "", .Level = "low"}};
  second.BehavioralChanges = {rawBehavior{.ID = "b"}, rawBehavior{.ID = "b"}};
  second.Unknowns = {claim("")};
  a.Chapters[0].ID = "a";
  a.Chapters.push_back(second);
  // Trimmed to "a", the label of the first chapter, so this one is a repeat in third place and
  // becomes "chapter-3".
  a.Chapters.push_back(chapter(" a "));
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const domain::ReviewAnalysis& r = *got;
  EXPECT_THAT(ids(r.Facts), ElementsAre("fact-1", "fact-2", "fact-3"));
  // Each list has its own labels; the prefix is the list's own.
  EXPECT_THAT(ids(r.Inferences), ElementsAre("fact-2", "inference-2", "inference-3"));
  // "-copy" is added as often as needed; a trimmed label counts as used.
  EXPECT_THAT(ids(r.Unknowns), ElementsAre("fact-3", "fact-3-copy", "unknown-3", "x", "unknown-5"));
  EXPECT_THAT(ids(r.Risks), ElementsAre("risk-1", "risk-2"));
  EXPECT_THAT(ids(r.BehavioralChanges), ElementsAre("behavior-1"));
  EXPECT_THAT(ids(r.Judgments), ElementsAre("judgment-1", "judgment-2"));
  EXPECT_THAT(ids(r.Judgments[0].Observations), ElementsAre("o", "observation-2"));
  EXPECT_THAT(ids(r.Judgments[1].Observations), ElementsAre("o", "observation-2"));
  EXPECT_THAT(ids(r.Chapters), ElementsAre("a", "chapter-2", "chapter-3"));
  // A chapter's lists are apart from the root's and from other chapters'.
  EXPECT_THAT(ids(r.Chapters[0].Facts), ElementsAre("f"));
  EXPECT_THAT(ids(r.Chapters[1].Facts), ElementsAre("f", "fact-2"));
  EXPECT_THAT(ids(r.Chapters[1].Inferences), ElementsAre("f"));
  EXPECT_THAT(ids(r.Chapters[1].RelatedTests), ElementsAre("test-1", "test-2"));
  EXPECT_THAT(ids(r.Chapters[1].SuggestedQuestions), ElementsAre("question-1", "q"));
  EXPECT_THAT(ids(r.Chapters[1].Risks), ElementsAre("risk-1"));
  EXPECT_THAT(ids(r.Chapters[1].BehavioralChanges), ElementsAre("b", "behavior-2"));
  EXPECT_THAT(ids(r.Chapters[1].Unknowns), ElementsAre("unknown-1"));
}

TEST(Validate, LabelCopiesRepeat) {
  Fixture f;
  rawAnalysis a = document();
  // The third label repeats the first. Its positional name "fact-3" is taken and so is
  // "fact-3-copy", so the suffix is added twice. The blank fourth label finds "fact-4" free and
  // needs no suffix.
  a.Facts = {claim("fact-3"), claim("fact-3-copy"), claim("fact-3"), claim("")};
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(ids(got->Facts), ElementsAre("fact-3", "fact-3-copy", "fact-3-copy-copy", "fact-4"));
}

TEST(Validate, PresentationDefaults) {
  Fixture f;
  rawAnalysis a = document();
  // Blanks and newlines alone count as no summary, so the fixed sentence takes its place.
  a.Summary = " \n ";
  a.SummaryEvidence.clear();
  // The written orders are 7 and 1. They neither sort the chapters nor survive: the result says 1
  // and 2, following the places in the document.
  a.Chapters[0].Order = 7;
  // The blanks around the title and the purpose must be kept, as trimming serves only to decide
  // whether a default is needed.
  a.Chapters[0].Title = "  Kept as written  ";
  a.Chapters[0].Purpose = " Purpose ";
  rawChapter second = chapter("c2");
  second.Order = 1;
  second.Title = "   ";
  second.Purpose = "\t";
  // The description has no default and stays empty.
  second.Description = "";
  a.Chapters.push_back(second);
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Summary, "Review the evidence-backed changes in this pull request.");
  EXPECT_EQ(got->Chapters[0].Order, 1);
  EXPECT_EQ(got->Chapters[0].Title, "  Kept as written  ");
  EXPECT_EQ(got->Chapters[0].Purpose, " Purpose ");
  EXPECT_EQ(got->Chapters[1].Order, 2);
  EXPECT_EQ(got->Chapters[1].Title, "Review area 2");
  EXPECT_EQ(got->Chapters[1].Purpose, "Review the evidence-backed changes in this area.");
  EXPECT_EQ(got->Chapters[1].Description, "");
  EXPECT_EQ(got->Chapters[1].Status, "notReviewed");
  // A summary without references is accepted as "unverified"; it does not make the document fail.
  EXPECT_EQ(got->SummaryValidation, "unverified");
  EXPECT_EQ(got->SummaryMessage, "statement has no valid supporting evidence");
}

TEST(Validate, ResultRecord) {
  Fixture f;
  rawAnalysis a = document();
  // Taken before the call, so that CreatedAt can be checked against a lower bound without fixing
  // the clock.
  base::Time before = base::Time::now();
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->SchemaVersion, 2);
  EXPECT_EQ(got->BaseSHA, kBase);
  EXPECT_EQ(got->HeadSHA, kHead);
  EXPECT_GE(got->CreatedAt, before);
  // The time is stored with a zero offset from UTC.
  EXPECT_EQ(got->CreatedAt.offsetSeconds(), 0);
  // No issues is an empty list, and the lists of the guided review are filled.
  EXPECT_FALSE(got->ValidationIssues.isNull());
  EXPECT_TRUE(got->ValidationIssues.empty());
  std::string json = base::json::encode(*got);
  EXPECT_THAT(json, HasSubstr("\"validationIssues\":[]"));
  EXPECT_THAT(json, HasSubstr("\"risks\":[]"));
  EXPECT_THAT(json, HasSubstr("\"relatedTests\":[]"));
  // An empty list must be written as [] and not as null. An empty judgments list is the exception
  // tested below: its key is left out altogether.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("null")));
  EXPECT_THAT(json, ::testing::Not(HasSubstr("judgments")));
  // The input is left alone.
  EXPECT_EQ(a, document());
}

// --- Chapter files, symbols and tests -------------------------------------------------------

TEST(Validate, ChapterFilesTryHeadThenBase) {
  Fixture f;
  rawAnalysis a = document();
  // One path for each outcome: present at head, present at base alone, present at neither, and
  // refused by the path rule before any read.
  a.Chapters[0].Files = {rawFile{.Path = "a.txt", .Description = "at head"},
                         rawFile{.Path = "old.txt", .Description = "only at base"},
                         rawFile{.Path = "gone.txt", .Description = "nowhere"},
                         rawFile{.Path = "src/", .Description = "not canonical"}};
  f.reader->calls.clear();
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const auto& files = got->Chapters[0].Files;
  ASSERT_EQ(files.size(), 4u);
  // The fields are path, description, status and message. Files that fail are kept in the list
  // with the reason, unlike symbols, which are dropped.
  EXPECT_EQ(files[0], (domain::FileReference{"a.txt", "at head", "valid", ""}));
  EXPECT_EQ(files[1], (domain::FileReference{"old.txt", "only at base", "valid", ""}));
  EXPECT_EQ(files[2], (domain::FileReference{"gone.txt", "nowhere", "invalid",
                                             "path does not exist at the selected revisions"}));
  EXPECT_EQ(files[3], (domain::FileReference{"src/", "not canonical", "invalid",
                                             "path must be canonical and repository-relative"}));
  // A path present at head costs one read (here none: the fact's evidence read it already).
  EXPECT_EQ(f.reader->calls["head:a.txt"], 1);
  // Base is tried only after head has failed, so a path found at head never causes a read there.
  EXPECT_EQ(f.reader->calls.count("base:a.txt"), 0u);
  EXPECT_EQ(f.reader->calls["head:old.txt"], 1);
  EXPECT_EQ(f.reader->calls["base:old.txt"], 1);
  // The path rule refuses "src/" first, so the reader is not asked.
  EXPECT_EQ(f.reader->calls.count("head:src/"), 0u);
  ASSERT_EQ(got->ValidationIssues.size(), 2u);
  EXPECT_EQ(got->ValidationIssues[0],
            (domain::ValidationIssue{"invalid_path",
                                     "path does not exist at the selected revisions", "c"}));
}

TEST(Validate, ChapterSymbolsKeptOnlyWhenVerified) {
  Fixture f;
  rawAnalysis a = document();
  // The issues below carry "ch", the repaired label of the chapter, whereas an issue for a
  // reference carries its label as written.
  a.Chapters[0].ID = "  ch ";
  // A symbol must pass two checks: its path exists at either revision, and at least one reference
  // is valid. "Missing" and "Escaping" fail the first although their evidence is good.
  // "Unevidenced" passes it through base but cites old.txt at head, where there is none.
  a.Chapters[0].Symbols = {
      rawSymbol{.Path = "a.txt", .Name = "Kept", .Evidence = {ev("gone.txt"), ev("a.txt")}},
      rawSymbol{.Path = "gone.txt", .Name = "Missing", .Evidence = {ev("a.txt")}},
      rawSymbol{.Path = "../x", .Name = "Escaping", .Evidence = {ev("a.txt")}},
      rawSymbol{.Path = "old.txt", .Name = "Unevidenced", .Evidence = {ev("old.txt", "head")}},
      rawSymbol{.Path = "old.txt", .Name = "AtBase", .Evidence = {ev("old.txt", "base")}},
  };
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const auto& symbols = got->Chapters[0].Symbols;
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols[0].Name, "Kept");
  // A kept symbol keeps all its references, the invalid ones too.
  ASSERT_EQ(symbols[0].Evidence.size(), 2u);
  EXPECT_EQ(symbols[0].Evidence[0].ValidationStatus, "invalid");
  EXPECT_EQ(symbols[1].Name, "AtBase");
  std::vector<std::pair<std::string, std::string>> issues;
  for (const auto& i : got->ValidationIssues)
    issues.emplace_back(i.Code, i.Message + "|" + i.EvidenceID);
  // A symbol refused for its path raises one issue, with the reason for the path. "Unevidenced"
  // raises two, the one for its reference first. The kept symbol raises the first entry through
  // its bad reference.
  EXPECT_THAT(issues,
              ElementsAre(
                  std::pair<std::string, std::string>{
                      "invalid_evidence", "path does not exist at the selected revision|"},
                  std::pair<std::string, std::string>{
                      "unverified_symbol", "path does not exist at the selected revisions|ch"},
                  std::pair<std::string, std::string>{"unverified_symbol",
                                                      "path escapes the selected repository|ch"},
                  std::pair<std::string, std::string>{
                      "invalid_evidence", "path does not exist at the selected revision|"},
                  std::pair<std::string, std::string>{
                      "unverified_symbol", "symbol has no valid supporting evidence|ch"}));
}

TEST(Validate, RelatedTestsCheckedAndSortedStably) {
  Fixture f;
  rawAnalysis a = document();
  // t1 and t3 share a path, so their order in the result shows whether the sort is stable.
  a.Chapters[0].RelatedTests = {
      rawTest{.ID = "t1",
              .Path = "tests/b_test.txt",
              .Description = "first b",
              .Evidence = {ev("a.txt")}},
      rawTest{.ID = "t2", .Path = "tests/a_test.txt", .Description = "unverified", .Evidence = {}},
      rawTest{.ID = "t3",
              .Path = "tests/b_test.txt",
              .Description = "second b",
              .Evidence = {ev("a.txt")}},
      rawTest{.ID = "t4",
              .Path = "tests/gone_test.txt",
              .Description = "missing",
              .Evidence = {ev("a.txt")}},
      rawTest{.ID = "t5",
              .Path = "Tests/z.txt",
              .Description = "upper case sorts first",
              .Evidence = {ev("a.txt")}},
  };
  // Stored at base alone, so a related test is also accepted when its path is missing at head.
  f.reader->put("base", "Tests/z.txt", "x\n");
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const auto& tests = got->Chapters[0].RelatedTests;
  // The sort goes by path and by byte value, which puts "Tests/" before "tests/". The test with a
  // missing path is kept and sorted like the others.
  EXPECT_THAT(ids(tests), ElementsAre("t5", "t2", "t1", "t3", "t4"));
  EXPECT_EQ(tests[0].Relationship, "valid");
  // "unverified" means that the path is fine but nothing supports the test; "invalid", for t4,
  // means that the path itself failed.
  EXPECT_EQ(tests[1].Relationship, "unverified");
  EXPECT_EQ(tests[2].Relationship, "valid");
  EXPECT_EQ(tests[4].Relationship, "invalid");
  std::vector<std::string> issues;
  for (const auto& i : got->ValidationIssues)
    issues.push_back(i.Code + ":" + i.Message + ":" + i.EvidenceID);
  // Both outcomes share one code, so only the message tells them apart.
  EXPECT_THAT(issues,
              ElementsAre("unverified_test:test relationship has no valid supporting evidence:t2",
                          "unverified_test:path does not exist at the selected revisions:t4"));
}

// --- Reads ----------------------------------------------------------------------------------

TEST(Validate, ReadsEachFileOnceWhetherItExistsOrNot) {
  Fixture f;
  rawAnalysis a = document();
  for (int i = 0; i < 50; ++i) {
    a.Chapters[0].Facts[0].Evidence.push_back(ev("a.txt", "head", 1, 1 + i % 10));
    a.Chapters[0].Facts[0].Evidence.push_back(ev("gone.txt", "head"));
    a.Chapters[0].Facts[0].Evidence.push_back(ev("gone.txt", "base"));
  }
  // The chapter's files and symbols meet the failed reads again: still missing, not read again.
  a.Chapters[0].Files = {rawFile{.Path = "gone.txt"}, rawFile{.Path = "gone.txt"}};
  a.Chapters[0].Symbols = {rawSymbol{.Path = "gone.txt", .Name = "S", .Evidence = {ev("a.txt")}}};
  // A related test looks its path up in the same way, so it has to reuse the failed reads as well.
  a.Chapters[0].RelatedTests = {rawTest{.ID = "t", .Path = "gone.txt", .Evidence = {ev("a.txt")}}};
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(f.reader->calls["head:a.txt"], 1);
  EXPECT_EQ(f.reader->calls["head:gone.txt"], 1);
  EXPECT_EQ(f.reader->calls["base:gone.txt"], 1);
  // One read each for a.txt at head and for gone.txt at head and at base. The total would also
  // reveal a read under an unexpected key.
  EXPECT_EQ(f.reader->total, 3);
  for (const auto& file : got->Chapters[0].Files) {
    EXPECT_EQ(file.ValidationMessage, "path does not exist at the selected revisions");
  }
  EXPECT_TRUE(got->Chapters[0].Symbols.empty());
  EXPECT_EQ(got->Chapters[0].RelatedTests[0].Relationship, "invalid");
}

TEST(Validate, ACachedFailureAtHeadStillTriesBase) {
  Fixture f;
  rawAnalysis a = document();
  a.Chapters[0].Facts[0].Evidence.push_back(ev("old.txt", "head"));  // fails at head
  // The failure remembered for head must not stand for the path as a whole, or this file would be
  // reported as missing though it exists at base.
  a.Chapters[0].Files = {rawFile{.Path = "old.txt"}};
  base::Expected<domain::ReviewAnalysis> got = f.validate(a);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Chapters[0].Files[0].ValidationStatus, "valid");
  EXPECT_EQ(f.reader->calls["head:old.txt"], 1);
  EXPECT_EQ(f.reader->calls["base:old.txt"], 1);
}

TEST(Validate, ReaderErrorsOnlyInvalidateReferences) {
  Fixture f;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Cancelled before the call, so FakeReader refuses every read.
  cancel();
  rawAnalysis a = document();
  base::Expected<domain::ReviewAnalysis> got = Validate(ctx, f.snapshot(), a);
  ASSERT_FALSE(got.has_value());
  // The failed read makes both references invalid, which leaves the fact without support. The
  // caller therefore sees the refusal for lack of evidence, and the check below confirms that it
  // does not count as a cancellation.
  EXPECT_EQ(got.error().text(), "analysis returned no validated evidence for the walkthrough");
  EXPECT_FALSE(base::is(got.error(), base::ErrCanceled));
  // The summary and the fact cite the same file, so a read that failed because of the context is
  // also remembered for the rest of the call.
  EXPECT_EQ(f.reader->total, 1);
}

TEST(Validate, TwoValidationsAtOnceShareNothing) {
  // Each thread has its own Fixture, because FakeReader changes its counters without a lock. The
  // document is shared and only read.
  Fixture f1, f2;
  rawAnalysis a = document();
  std::thread t1([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(f1.validate(a).has_value());
  });
  std::thread t2([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(f2.validate(a).has_value());
  });
  // Both threads must have ended before the counters are read below.
  t1.join();
  t2.join();
  // No cache outlives a call: every call read the file again.
  EXPECT_EQ(f1.reader->total, 50);
  EXPECT_EQ(f2.reader->total, 50);
}

}  // namespace
}  // namespace tamberlow::analysis
