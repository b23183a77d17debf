/*
 * Pins the exact JSON text of the domain records and the behaviour of their two helpers. Most
 * tests fill a few members, encode the record and compare the text, which fixes key order, omitted
 * keys and the form of empty values in one go; some also decode the text again.
 */
#include "internal/domain/records.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tamberlow::domain {
namespace {

using base::json::decode;
using base::json::encode;

// The refused values differ from real categories by a capital, by hyphens or by a leading space,
// which shows that nothing is normalised.
TEST(DomainRecordsTest, OmissionCategoryValidityIsExact) {
  EXPECT_TRUE(ValidDiffOmissionCategory("example_or_test"));
  EXPECT_TRUE(ValidDiffOmissionCategory("covered_elsewhere"));
  EXPECT_FALSE(ValidDiffOmissionCategory(""));
  EXPECT_FALSE(ValidDiffOmissionCategory("Generated"));
  EXPECT_FALSE(ValidDiffOmissionCategory("example-or-test"));
  EXPECT_FALSE(ValidDiffOmissionCategory(" other"));
}

TEST(DomainRecordsTest, PullRequestFlattensItsSummary) {
  PullRequest pr;
  pr.Ref.Number = 7;
  pr.Title = "Fix it";
  pr.SessionID = "s1";
  pr.Body = "body";
  pr.Commits.push_back(Commit{"abc", "msg", {}, {}});
  std::string text = encode(pr);
  auto v = base::json::Value::parse(text);
  EXPECT_EQ(v["title"], "Fix it");
  EXPECT_EQ(v["sessionId"], "s1");
  EXPECT_EQ(v["body"], "body");
  EXPECT_FALSE(v.contains("summary"));
  // The summary's keys come first, in their order, then the pull request's own.
  std::vector<std::string> keys;
  // This relies on the parsed value keeping the order of the text. With sorted keys "additions"
  // would come first and "url" last.
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // Stops the test before front() and back() could run on an empty vector.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys.front(), "ref");
  EXPECT_EQ(keys.back(), "reviewState");

  auto back = decode<PullRequest>(text);
  // Must be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, pr);
}

TEST(DomainRecordsTest, SummaryOmitsEmptyOptionalTextButAlwaysWritesLocalState) {
  PullRequestSummary s;
  s.Ref.Repository = {"github.com", "o", "r", "", ""};
  s.Ref.Number = 1;
  // 1767225600 seconds after the Unix epoch is midnight UTC on 1 January 2026.
  s.UpdatedAt = base::Time::fromUnix(1767225600);
  // reviewDecision, baseSha, headSha and sessionId are absent, while the untouched lists show up
  // as null.
  EXPECT_EQ(encode(s),
            R"({"ref":{"repository":{"host":"github.com","owner":"o","name":"r","cloneUrl":"",)"
            R"("databaseId":""},"number":1},"title":"","url":"","author":{"login":"","name":"",)"
            R"("avatarUrl":""},"updatedAt":"2026-01-01T00:00:00Z","isDraft":false,"additions":0,)"
            R"("deletions":0,"changedFiles":0,"relationships":null,"labels":null,)"
            R"("analysisStatus":"","progress":{"total":0,"reviewed":0,"blocked":0,"clarify":0,)"
            R"("percent":0},"riskLevel":""})");
}

// CompletedAt is left at its default to stand for a check that has not finished.
TEST(DomainRecordsTest, RunningCheckWritesZeroCompletionTime) {
  CheckRun c;
  c.ID = 5;
  c.Name = "build";
  c.Status = "in_progress";
  c.StartedAt = base::Time::fromUnix(1767225600);
  EXPECT_EQ(encode(c),
            R"({"id":5,"name":"build","status":"in_progress","url":"",)"
            R"("startedAt":"2026-01-01T00:00:00Z","completedAt":"0001-01-01T00:00:00Z"})");
}

TEST(DomainRecordsTest, DiffLineOmitsTheMissingSide) {
  DiffLine add{"add", "x", std::nullopt, 4};
  EXPECT_EQ(encode(add), R"({"kind":"add","content":"x","newLine":4})");
  DiffLine del{"delete", "y", 3, std::nullopt};
  EXPECT_EQ(encode(del), R"({"kind":"delete","content":"y","oldLine":3})");
  auto back = decode<DiffLine>(R"({"kind":"context","content":"z","oldLine":1,"newLine":2})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->OldLine, 1);
  EXPECT_EQ(back->NewLine, 2);
}

// The clone URL "x" and database id "1" are set to show that they stay out of the key.
TEST(DomainRecordsTest, RepositoryKeyIsLowerCased) {
  EXPECT_EQ(RepositoryKey({"GitHub.com", "Octo", "Repo", "x", "1"}), "github.com/octo/repo");
}

TEST(DomainRecordsTest, EnvironmentOmitsAbsentAccount) {
  EnvironmentState e;
  e.GitProtocol = "https";
  EXPECT_EQ(encode(e),
            R"({"dependencies":null,"gitProtocol":"https","refreshedAt":"0001-01-01T00:00:00Z"})");
  // Only the start of the account object is searched for, so the check does not depend on the keys
  // after login.
  e.Account = GitHubUser{"me", "", ""};
  EXPECT_NE(encode(e).find(R"("account":{"login":"me")"), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::domain
