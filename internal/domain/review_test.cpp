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
  for (const char* key : {"archivedAt", "archiveReason", "analysis", "latestAnalysisRun",
                          "staleReason"}) {
    EXPECT_FALSE(v.contains(key)) << key;
  }
  s.ArchivedAt = base::Time::fromUnix(1767225600);
  s.ArchiveReason = "manual";
  v = Value::parse(encode(s));
  EXPECT_EQ(v["archivedAt"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(v["archiveReason"], "manual");
  auto back = decode<ReviewSession>(encode(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(DomainReviewTest, AnalysisJudgmentsOmittedWhenEmptyButRisksAlwaysWritten) {
  ReviewAnalysis a;
  Value v = Value::parse(encode(a));
  EXPECT_FALSE(v.contains("judgments"));
  EXPECT_TRUE(v["risks"].is_null());
  a.Risks.markFilled();
  a.Judgments.markFilled();
  v = Value::parse(encode(a));
  EXPECT_TRUE(v["risks"].is_array());
  EXPECT_FALSE(v.contains("judgments"));
}

TEST(DomainReviewTest, RunningRunHasNoCompletionOrFailure) {
  AnalysisRun r;
  r.Status = "running";
  Value v = Value::parse(encode(r));
  EXPECT_FALSE(v.contains("completedAt"));
  EXPECT_FALSE(v.contains("failure"));
  r.Failure = AnalysisFailure{"timeout", "t", "m", "retry", true, ""};
  r.CompletedAt = base::Time::fromUnix(0);
  v = Value::parse(encode(r));
  EXPECT_EQ(v["failure"]["code"], "timeout");
  EXPECT_FALSE(v["failure"].contains("technicalDetails"));
  EXPECT_EQ(v["completedAt"], "1970-01-01T00:00:00Z");
}

TEST(DomainReviewTest, ProgressPercentIsRoundedDown) {
  List<ChapterProgress> chapters;
  EXPECT_EQ(ComputeProgress(chapters), ReviewProgress{});
  chapters.push_back({"a", "reviewed", {}});
  chapters.push_back({"b", "blocked", {}});
  chapters.push_back({"c", "needsClarification", {}});
  ReviewProgress p = ComputeProgress(chapters);
  EXPECT_EQ(p.Total, 3);
  EXPECT_EQ(p.Reviewed, 1);
  EXPECT_EQ(p.Blocked, 1);
  EXPECT_EQ(p.Clarify, 1);
  EXPECT_EQ(p.Percent, 33);
}

TEST(DomainReviewTest, DecisionWithoutNoteHasNoNoteKey) {
  JudgmentDecision d{"s", "f", "accepted", "", {}};
  EXPECT_EQ(encode(d), R"({"sessionId":"s","findingId":"f","disposition":"accepted",)"
                       R"("updatedAt":"0001-01-01T00:00:00Z"})");
}

TEST(DomainReviewTest, CoverageOmitsEmptyPreviewDecisions) {
  AnalysisCoverage c;
  Value v = Value::parse(encode(c));
  EXPECT_FALSE(v.contains("previewDecisions"));
  EXPECT_TRUE(v["accesses"].is_null());
  c.PreviewDecisions.push_back({"a.txt", "generated", "lock file"});
  v = Value::parse(encode(c));
  EXPECT_EQ(v["previewDecisions"][0]["category"], "generated");
}

TEST(DomainReviewTest, PublicationKeysAreFieldNames) {
  ReviewPublication p{"t", "d", "s", "APPROVE", "publishing", "", ""};
  EXPECT_EQ(encode(p), R"({"Token":"t","Digest":"d","SessionID":"s","Event":"APPROVE",)"
                       R"("State":"publishing","GitHubID":"","GitHubURL":""})");
}

}  // namespace
}  // namespace tamberlow::domain
