// The revision delta: the ranking and citing of files, and GetRevisionDelta through App against
// real origins.
#include "app/revision_delta.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/app_review_env.h"

namespace tamberlow::app {
namespace {

using testing::GitOrigin;
using testing::ReviewAppEnv;

domain::EvidenceReference at(std::string path) {
  domain::EvidenceReference e;
  e.Path = std::move(path);
  e.Revision = "head";
  e.StartLine = 1;
  e.EndLine = 1;
  return e;
}

domain::ReviewRisk risk(std::string title, std::vector<std::string> paths) {
  domain::ReviewRisk r;
  r.Title = std::move(title);
  for (std::string& p : paths) r.Evidence.push_back(at(std::move(p)));
  return r;
}

domain::Claim unknown(std::string text, std::vector<std::string> paths) {
  domain::Claim c;
  c.Kind = "unknown";
  c.Text = std::move(text);
  for (std::string& p : paths) c.Evidence.push_back(at(std::move(p)));
  return c;
}

domain::ChangedFile changed(std::string path, std::string previous = "") {
  domain::ChangedFile f;
  f.Path = std::move(path);
  f.PreviousPath = std::move(previous);
  f.Status = f.PreviousPath.empty() ? "modified" : "renamed";
  return f;
}

domain::ReviewComment draftOn(std::string path, std::string kind = "inline",
                              std::string status = "draft") {
  domain::ReviewComment c;
  c.Kind = std::move(kind);
  c.Path = std::move(path);
  c.Status = std::move(status);
  return c;
}

std::vector<std::string> order(const domain::RevisionDelta& d) {
  std::vector<std::string> out;
  for (const domain::RevisionDeltaFile& f : d.Files) out.push_back(f.File.Path);
  return out;
}

TEST(FindingTitlesTest, RisksAndUnknownsOrJudgmentsOnly) {
  EXPECT_TRUE(findingTitlesByPath(std::nullopt).empty());

  domain::ReviewAnalysis a;
  a.Risks = {risk("Risk A", {"x.go", ""}), risk("", {"x.go"})};
  a.Unknowns = {unknown("Unknown B", {"y.go"}), unknown("", {"y.go"})};
  domain::ReviewChapter chapter;
  chapter.Risks = {risk("Chapter risk", {"x.go"})};
  chapter.Unknowns = {unknown("Chapter unknown", {"x.go"})};
  a.Chapters = {chapter};
  auto titles = findingTitlesByPath(a);
  EXPECT_EQ(titles.size(), 2u);  // empty paths and empty titles are passed over
  EXPECT_EQ(titles["x.go"],
            (std::vector<std::string>{"Risk A", "Chapter risk", "Chapter unknown"}));
  EXPECT_EQ(titles["y.go"], std::vector<std::string>{"Unknown B"});

  // With judgments, only their observations cite.
  domain::ReviewJudgment j;
  j.Title = "Judgment";
  domain::ReviewObservation o1, o2;
  o1.Evidence = {at("z.go"), at("")};
  o2.Evidence = {at("z.go")};
  j.Observations = {o1, o2};
  domain::ReviewJudgment untitled = j;
  untitled.Title = "";
  a.Judgments = {j, untitled};
  titles = findingTitlesByPath(a);
  EXPECT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles["z.go"], (std::vector<std::string>{"Judgment", "Judgment"}));
}

TEST(BuildRevisionDeltaTest, RenamesAreCitedOnEitherPathOnceAndCitedFilesComeFirst) {
  domain::ReviewSession s;
  s.BaseSHA = "ABC";
  domain::ReviewAnalysis a;
  a.BaseSHA = "abc";
  a.Risks = {risk("Old path", {"old.go"}), risk("New path", {"new.go"}),
             risk("Both", {"old.go", "new.go"}), risk("Z", {"z.txt"})};
  s.Analysis = a;
  s.Comments = {draftOn("a.txt"),
                draftOn("m.txt", "inline", "published"),
                draftOn("n.txt", "general"),
                draftOn("gone.txt"),
                draftOn("z.txt"),
                draftOn("")};
  std::vector<domain::ChangedFile> files = {changed("z.txt"),
                                            changed("m.txt"),
                                            changed("a.txt"),
                                            changed("n.txt"),
                                            changed("new.go", "old.go"),
                                            changed("renamed.txt", "gone.txt")};
  std::vector<domain::Commit> commits(2);
  domain::RevisionDelta d = buildRevisionDelta("from", "to", files, 7, s, commits);

  EXPECT_TRUE(d.Available);
  EXPECT_EQ(d.FromHeadSHA, "from");
  EXPECT_EQ(d.ToHeadSHA, "to");
  EXPECT_FALSE(d.BaseChanged);  // the same base in another case
  EXPECT_EQ(d.CommitCount, 7);
  EXPECT_EQ(d.Commits.size(), 2u);
  // Cited first (draft before none among them), then drafts only, then the rest, each by path.
  EXPECT_EQ(order(d), (std::vector<std::string>{"z.txt", "new.go", "a.txt", "renamed.txt", "m.txt",
                                                "n.txt"}));
  EXPECT_EQ(d.Files[1].CitedByFindings.items(),
            (std::vector<std::string>{"New path", "Both", "Old path"}));
  EXPECT_TRUE(d.Files[0].HasDraftComment);
  EXPECT_FALSE(d.Files[1].HasDraftComment);
  EXPECT_TRUE(d.Files[3].HasDraftComment);   // a draft on the previous path
  EXPECT_FALSE(d.Files[4].HasDraftComment);  // published comments do not count
  EXPECT_FALSE(d.Files[5].HasDraftComment);  // nor general ones

  base::json::Value j = base::json::toValue(d);
  EXPECT_FALSE(j["files"][2].contains("citedByFindings"));
  EXPECT_FALSE(j.contains("reason"));

  struct Base {
    std::string analysed, session;
    bool changed;
  };
  for (const Base& b : {Base{"abc", "def", true}, Base{"", "def", false}, Base{"abc", "", false},
                        Base{"abc", "ABC", false}}) {
    s.Analysis->BaseSHA = b.analysed;
    s.BaseSHA = b.session;
    EXPECT_EQ(buildRevisionDelta("f", "t", {}, 0, s, {}).BaseChanged, b.changed)
        << b.analysed << " " << b.session;
  }
  domain::RevisionDelta empty = buildRevisionDelta("f", "t", {}, 0, s, {});
  EXPECT_EQ(base::json::dump(base::json::toValue(empty)["files"]), "[]");
}

// --- Through App ---------------------------------------------------------------------------------

class RevisionDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    analysed_ = env_.pullRequest(
        7, [](GitOrigin& o) { o.write("a.txt", "a\n"); },
        [](GitOrigin& o) { o.write("feature.txt", "feature\n"); });
    session_ = env_.open(7);
  }
  void saveAnalysis(const std::string& base, const std::string& head) {
    domain::ReviewAnalysis a = testing::analysisAt(base, head);
    a.Risks = {risk("Touches later", {"later.txt"})};
    ASSERT_TRUE(env_.app->storeForTest().SaveAnalysis(env_.ctx(), session_.ID, a));
  }
  void markStale() {
    domain::ReviewSession s = env_.stored(session_.ID);
    s.IsStale = true;
    ASSERT_TRUE(env_.app->storeForTest().SaveSession(env_.ctx(), s));
  }
  domain::RevisionDelta delta() {
    auto d = env_.app->GetRevisionDelta(session_.ID);
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : domain::RevisionDelta{};
  }

  ReviewAppEnv env_;
  testing::FixturePullRequest analysed_;
  domain::ReviewSession session_;
};

TEST_F(RevisionDeltaTest, UnavailableReasons) {
  const std::string head = analysed_.revisions.HeadSHA;
  const std::string base = analysed_.revisions.BaseSHA;
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string reason;
  };
  const Case cases[] = {
      {"not stale, no analysis", [] {}, "The analysis matches the current revision."},
      {"stale without analysis", [&] { markStale(); },
       "The analysis matches the current revision."},
      {"analysed and current", [&] { saveAnalysis(base, head); },
       "The analysis matches the current revision."},
      {"only the base moved",
       [&] {
         saveAnalysis(std::string(40, 'e'), head);
         markStale();
       },
       "The previously analyzed revision is not recorded."},
      {"heads differing in case",
       [&] {
         saveAnalysis(base, base::toUpperASCII(head));
         markStale();
       },
       "The previously analyzed revision is not recorded."},
      {"no analysed head",
       [&] {
         saveAnalysis(base, "");
         markStale();
       },
       "The previously analyzed revision is not recorded."},
  };
  for (const Case& c : cases) {
    c.setUp();
    domain::RevisionDelta d = delta();
    EXPECT_FALSE(d.Available) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(base::json::encode(d),
              R"({"available":false,"reason":")" + c.reason +
                  R"(","fromHeadSha":"","toHeadSha":"","baseChanged":false,"commitCount":0,)"
                  R"("commits":null,"files":null})")
        << c.name;
  }
  EXPECT_TRUE(env_.gitRuns().empty());  // nothing was prepared for these
  auto missing = env_.app->GetRevisionDelta("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), persistence::ErrNotFound));
}

TEST_F(RevisionDeltaTest, FilesAndCommitsSinceTheAnalysedHead) {
  saveAnalysis(base::toUpperASCII(analysed_.revisions.BaseSHA),
               base::toUpperASCII(analysed_.revisions.HeadSHA));
  env_.moveHead(7, [](GitOrigin& o) { o.write("later.txt", "later\n"); });
  testing::FixturePullRequest current =
      env_.moveHead(7, [](GitOrigin& o) { o.write("feature.txt", "changed\n"); });
  ASSERT_TRUE(env_.open(7).IsStale);
  ASSERT_TRUE(env_.app->SaveDraftComment(
      {"", session_.ID, "", "inline", "here", "feature.txt", {}, "", 1, "RIGHT"}));

  domain::RevisionDelta d = delta();
  ASSERT_TRUE(d.Available);
  EXPECT_EQ(d.FromHeadSHA, analysed_.revisions.HeadSHA);  // lower-cased
  EXPECT_EQ(d.ToHeadSHA, current.revisions.HeadSHA);
  EXPECT_FALSE(d.BaseChanged);
  EXPECT_EQ(d.CommitCount, 2);
  ASSERT_EQ(d.Commits.size(), 2u);
  EXPECT_EQ(d.Commits[0].SHA, current.revisions.HeadSHA);
  EXPECT_EQ(order(d), (std::vector<std::string>{"later.txt", "feature.txt"}));
  EXPECT_EQ(d.Files[0].CitedByFindings.items(), std::vector<std::string>{"Touches later"});
  EXPECT_TRUE(d.Files[1].HasDraftComment);
}

TEST_F(RevisionDeltaTest, AnAnalysedHeadMissingFromTheCacheGivesTheWrappedError) {
  saveAnalysis(analysed_.revisions.BaseSHA, std::string(40, 'c'));
  markStale();
  auto d = env_.app->GetRevisionDelta(session_.ID);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with(
      "revision delta unavailable: previously analyzed revision unavailable: "))
      << d.error().text();
}

}  // namespace
}  // namespace tamberlow::app
