/*
 * Checks the JSON form of the review records, mostly by encoding a record, parsing the text and
 * looking at single keys. The cases fix three outcomes that readers of the text depend on: a key
 * that disappears, a key written as null and a key written as an empty array. One large sample
 * session is sent through both ways of reading JSON, which must agree with each other and with the
 * original. The rounding of ComputeProgress is checked here as well, without any JSON.
 */
#include "internal/domain/review.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tamberlow::domain {
namespace {

using base::json::decode;
using base::json::encode;
using base::json::Value;

TEST(DomainReviewTest, SessionWithoutArchiveAnalysisOrRunOmitsThoseKeys) {
  ReviewSession s;
  s.ID = "abc";
  Value v = Value::parse(encode(s));
  // These fields are unset optionals or empty strings, and both kinds must leave no key behind
  // rather than a null or an empty string.
  for (const char* key : {"archivedAt", "archiveReason", "analysis", "latestAnalysisRun",
                          "staleReason"}) {
    EXPECT_FALSE(v.contains(key)) << key;
  }
  s.ArchivedAt = base::Time::fromUnix(1767225600);
  s.ArchiveReason = "manual";
  v = Value::parse(encode(s));
  EXPECT_EQ(v["archivedAt"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(v["archiveReason"], "manual");
  // Goes back from text to record, so a field that is written but not read, or read under another
  // key, breaks the equality below.
  auto back = decode<ReviewSession>(encode(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(DomainReviewTest, AnalysisJudgmentsOmittedWhenEmptyButRisksAlwaysWritten) {
  ReviewAnalysis a;
  Value v = Value::parse(encode(a));
  EXPECT_FALSE(v.contains("judgments"));
  // A list that was never filled is written as null, not left out. Only markFilled, with still no
  // elements in it, turns the same key into an empty array.
  EXPECT_TRUE(v["risks"].is_null());
  a.Risks.markFilled();
  a.Judgments.markFilled();
  v = Value::parse(encode(a));
  EXPECT_TRUE(v["risks"].is_array());
  // For judgments the filled mark makes no difference: the key depends on whether there are
  // elements, so both empty states are omitted.
  EXPECT_FALSE(v.contains("judgments"));
}

// A session with every list of it and of its analysis and pull request filled.
ReviewSession fullSession() {
  const base::Time t = base::Time::fromUnix(1767225600, 250000000, 3600);
  EvidenceReference ev{"ev1", "src/a.go", "head", 3, 9, "Run", "valid", "checked"};
  List<EvidenceReference> evidence = {ev, EvidenceReference{"ev2", "b", "base", 1, 1, "", "", ""}};
  ReviewChapter c;
  c.ID = "c1";
  c.Order = 1;
  // The accented letter, the quotes and the newline make the string reading handle non-ASCII text
  // and escapes, not only plain runs of characters.
  c.Title = "Chapter \u00e9 \"quoted\"\n";
  c.Description = "d";
  c.Purpose = "p";
  c.Status = "inProgress";
  c.Evidence = evidence;
  c.Files = {FileReference{"src/a.go", "the file", "valid", ""}};
  c.Symbols = {SymbolReference{"src/a.go", "Run", evidence}};
  c.BehavioralChanges = {BehavioralChange{"b1", "s", "before", "after", evidence, "valid", "m"}};
  c.Risks = {ReviewRisk{"r1", "t", "d", "high", evidence, "valid", ""}};
  c.Facts = {Claim{"f1", "fact", "text", evidence, "valid", ""}};
  // The empty braces leave this claim's evidence unfilled, while Unknowns below is empty but
  // filled. The sample so carries both a null and an empty array through the readers.
  c.Inferences = {Claim{"i1", "inference", "text", {}, "unverified", ""}};
  c.Unknowns = List<Claim>::filledEmpty();
  c.RelatedTests = {TestReference{"t1", "a_test.go", "d", evidence, "valid"}};
  c.SuggestedQuestions = {SuggestedQuestion{"q1", "why?", "because", evidence}};
  ReviewAnalysis a;
  a.SchemaVersion = 2;
  a.BaseSHA = std::string(40, 'b');
  a.HeadSHA = std::string(40, 'c');
  a.Summary = "summary";
  a.SummaryEvidence = evidence;
  a.SummaryValidation = "valid";
  a.SummaryMessage = "m";
  a.AffectedAreas = {AffectedArea{"area", "d", evidence, "valid", ""}};
  a.Chapters = {c, c};
  a.BehavioralChanges = c.BehavioralChanges;
  a.Risks = c.Risks;
  a.Facts = c.Facts;
  a.Inferences = c.Inferences;
  a.Unknowns = {Claim{"u1", "unknown", "?", {}, "valid", ""}};
  a.Judgments = {ReviewJudgment{
      "j1", "t", "d", "risk", "critical", "g", {ReviewObservation{"o1", "t", "d", evidence}}}};
  a.CreatedAt = t;
  a.ValidationIssues = {ValidationIssue{"code", "message", "ev1"}};

  ReviewSession s;
  s.ID = "s1";
  PullRequest& pr = s.PullRequest;
  pr.Ref = {{"github.com", "o", "r", "https://github.com/o/r.git", "R_1"}, 7};
  pr.Title = "title";
  pr.Author = {"me", "Me", "https://avatars/u"};
  pr.UpdatedAt = t;
  pr.Relationships = {"selectedRepo", "authored"};
  pr.Labels = {"bug"};
  pr.AnalysisStatus = "ready";
  pr.Progress = {3, 1, 1, 0, 33};
  pr.RiskLevel = "high";
  pr.BaseSHA = a.BaseSHA;
  pr.HeadSHA = a.HeadSHA;
  pr.Body = "body";
  pr.HeadRepository = {"github.com", "fork", "r", "", ""};
  pr.Commits = {Commit{"c1", "message", {"me", "", ""}, t}};
  pr.RequestedReviewers = {GitHubUser{"you", "", ""}};
  pr.Assignees = List<GitHubUser>::filledEmpty();
  // This ID is above 4294967295, the largest unsigned 32-bit number, so the round trip fails if
  // any step narrows it.
  pr.Reviews = {PullRequestReview{9000000000, {"you", "", ""}, "APPROVED", "ok", "c1", t, "u"}};
  PullRequestReviewComment rc;
  rc.ID = 1;
  rc.ReviewID = 9000000000;
  rc.Path = "a.go";
  rc.Line = 3;
  rc.Side = "RIGHT";
  rc.CreatedAt = t;
  pr.ReviewComments = {rc};
  pr.CheckRuns = {CheckRun{5, "build", "completed", "success", "ci", "u", "d", t, t}};
  s.BaseSHA = a.BaseSHA;
  s.HeadSHA = a.HeadSHA;
  s.Status = "ready";
  s.AnalysisStatus = "ready";
  s.Analysis = a;
  AnalysisRun run;
  run.ID = "run1";
  run.SessionID = "s1";
  run.Profile = {"codex", "gpt-5", "high"};
  // A failed run is used because it can carry both a failure and a completion time, which puts
  // both optional fields into the text.
  run.Status = "failed";
  run.Failure = AnalysisFailure{"provider_failed", "t", "m", "retry", true, "details"};
  run.StartedAt = t;
  run.CompletedAt = t;
  s.LatestAnalysisRun = run;
  s.Chapters = {ChapterProgress{"c1", "reviewed", t}};
  s.Notes = {ReviewNote{"n1", "s1", "c1", "note", t, t}};
  // Chapter, path, sides and GitHub fields stay empty here, so the sample also has omitted keys
  // that must come back as empty strings.
  ReviewComment m;
  m.ID = "m1";
  m.SessionID = "s1";
  m.Kind = "inline";
  m.Body = "b";
  m.StartLine = 1;
  m.Line = 2;
  m.Status = "draft";
  s.Comments = {m};
  s.Decisions = {JudgmentDecision{"s1", "j1", "accepted", "n", t}};
  // The single chapter above is reviewed, so this gives a total of 1 and 100 percent.
  s.Progress = ComputeProgress(s.Chapters);
  s.IsStale = true;
  s.StaleReason = "moved";
  s.ArchivedAt = t;
  s.ArchiveReason = "manual";
  s.CreatedAt = t;
  s.UpdatedAt = t;
  return s;
}

TEST(DomainReviewTest, ReadingStraightIntoTheRecordsMatchesDecoding) {
  const ReviewSession s = fullSession();
  const std::string text = encode(s);
  // Equality with the session and with the result of decode are both checked, so a value that both
  // readers lose in the same way is still noticed.
  auto direct = base::json::decodeDirect<ReviewSession>(text);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(*direct, s);
  EXPECT_EQ(*direct, *decode<ReviewSession>(text));
  // Read by the reader itself, without falling back on decode.
  base::json::Reader in(text);
  // decodeDirect may fall back on decode and hide a record that the direct reader cannot handle.
  // Calling readValue by hand removes that way out.
  ReviewSession read;
  base::json::DecodeState st;
  ASSERT_TRUE(readValue(in, read, st));
  ASSERT_TRUE(in.finish());
  EXPECT_EQ(read, s);
  EXPECT_EQ(*base::json::decodeDirect<ReviewAnalysis>(encode(*s.Analysis)), *s.Analysis);
  EXPECT_EQ(*base::json::decodeDirect<PullRequest>(encode(s.PullRequest)), s.PullRequest);
}

TEST(DomainReviewTest, RunningRunHasNoCompletionOrFailure) {
  AnalysisRun r;
  r.Status = "running";
  Value v = Value::parse(encode(r));
  EXPECT_FALSE(v.contains("completedAt"));
  EXPECT_FALSE(v.contains("failure"));
  r.Failure = AnalysisFailure{"timeout", "t", "m", "retry", true, ""};
  // Zero seconds is a real time, the start of 1970. The key must appear because the optional is
  // set, whatever value it holds.
  r.CompletedAt = base::Time::fromUnix(0);
  v = Value::parse(encode(r));
  EXPECT_EQ(v["failure"]["code"], "timeout");
  EXPECT_FALSE(v["failure"].contains("technicalDetails"));
  EXPECT_EQ(v["completedAt"], "1970-01-01T00:00:00Z");
}

TEST(DomainReviewTest, ProgressPercentIsRoundedDown) {
  List<ChapterProgress> chapters;
  // With no entries there is nothing to divide by, and the result must equal a default record.
  EXPECT_EQ(ComputeProgress(chapters), ReviewProgress{});
  chapters.push_back({"a", "reviewed", {}});
  chapters.push_back({"b", "blocked", {}});
  chapters.push_back({"c", "needsClarification", {}});
  ReviewProgress p = ComputeProgress(chapters);
  EXPECT_EQ(p.Total, 3);
  EXPECT_EQ(p.Reviewed, 1);
  EXPECT_EQ(p.Blocked, 1);
  EXPECT_EQ(p.Clarify, 1);
  // One reviewed out of three is 33.3 percent, cut to 33. Blocked and needsClarification entries
  // add to the total but not to the share.
  EXPECT_EQ(p.Percent, 33);
}

TEST(DomainReviewTest, DecisionWithoutNoteHasNoNoteKey) {
  JudgmentDecision d{"s", "f", "accepted", "", {}};
  // The whole text is compared, so key order counts too. An unset time is not omitted like the
  // note: it is written as the first instant of year 1.
  EXPECT_EQ(encode(d), R"({"sessionId":"s","findingId":"f","disposition":"accepted",)"
                       R"("updatedAt":"0001-01-01T00:00:00Z"})");
}

TEST(DomainReviewTest, CoverageOmitsEmptyPreviewDecisions) {
  AnalysisCoverage c;
  Value v = Value::parse(encode(c));
  EXPECT_FALSE(v.contains("previewDecisions"));
  EXPECT_TRUE(v["accesses"].is_null());
  // Adding an element is enough to make the list appear as an array; markFilled is not needed
  // first.
  c.PreviewDecisions.push_back({"a.txt", "generated", "lock file"});
  v = Value::parse(encode(c));
  EXPECT_EQ(v["previewDecisions"][0]["category"], "generated");
}

TEST(DomainReviewTest, PublicationKeysAreFieldNames) {
  ReviewPublication p{"t", "d", "s", "APPROVE", "publishing", "", ""};
  // Empty GitHub fields are kept here, unlike in ReviewComment, where the same two fields are
  // omitted when empty.
  EXPECT_EQ(encode(p), R"({"Token":"t","Digest":"d","SessionID":"s","Event":"APPROVE",)"
                       R"("State":"publishing","GitHubID":"","GitHubURL":""})");
}

}  // namespace
}  // namespace tamberlow::domain
