// Opening pull requests into review sessions, reloading their discussion and checks, and the
// normalisation of what reaches the page; through NewApp, real origins and a fake gh.
#include "app/sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/app_review_env.h"
#include "testing/store_fixture.h"

namespace tamberlow::app {
namespace {

using testing::analysisAt;
using testing::FakeAnswer;
using testing::GitOrigin;
using testing::ReviewAppEnv;

void baseFile(GitOrigin& o) { o.write("a.txt", "one\n"); }
void headFile(GitOrigin& o) { o.write("a.txt", "one\ntwo\n"); }

std::vector<std::string> paths(const std::vector<domain::ChangedFile>& files) {
  std::vector<std::string> out;
  for (const domain::ChangedFile& f : files) out.push_back(f.Path);
  return out;
}

TEST(OpenPullRequestTest, FirstOpenMakesAPreparingSessionAndAReopenGivesItBack) {
  ReviewAppEnv env;
  testing::FixturePullRequest pr = env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  EXPECT_EQ(s.ID.size(), 32u);
  EXPECT_EQ(s.Status, "preparing");
  EXPECT_EQ(s.AnalysisStatus, "notStarted");
  EXPECT_EQ(s.BaseSHA, pr.revisions.BaseSHA);
  EXPECT_EQ(s.HeadSHA, pr.revisions.HeadSHA);
  EXPECT_FALSE(s.IsStale);
  EXPECT_EQ(s.PullRequest.Title, "Pull request 7");
  EXPECT_EQ(s.CreatedAt, s.CreatedAt.utc());
  EXPECT_FALSE(s.CreatedAt.isZero());
  // Normalised: the lists the page reads are [] rather than null.
  base::json::Value j = base::json::toValue(s);
  for (const char* key : {"chapters", "notes", "comments", "decisions"}) {
    EXPECT_TRUE(j[key].is_array()) << key;
  }
  for (const char* key : {"relationships", "labels", "reviews", "reviewComments", "checkRuns"}) {
    EXPECT_TRUE(j["pullRequest"][key].is_array()) << key;
  }

  domain::ReviewSession again = env.open(7);
  EXPECT_EQ(again.ID, s.ID);
  EXPECT_EQ(again.HeadSHA, s.HeadSHA);
  EXPECT_GT(again.UpdatedAt, s.UpdatedAt);
  EXPECT_EQ(env.app->storeForTest().ListSessions(env.ctx())->size(), 1u);
  EXPECT_TRUE(env.gh.unexpectedCalls().empty());
}

TEST(OpenPullRequestTest, AMovedHeadKeepsTheWorkMarksStaleAndDropsThePreparedRepository) {
  ReviewAppEnv env;
  env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  ASSERT_EQ(paths(*env.app->sessions().GetChangedFiles(s.ID)), std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(env.app->SaveNote({"", s.ID, "", "keep me"}));
  ASSERT_TRUE(env.app->SetChapterStatus(s.ID, "c1", "reviewed"));
  ASSERT_TRUE(env.app->SaveDraftComment({"", s.ID, "", "general", "a draft", "", {}, "", {}, ""}));
  EXPECT_EQ(env.stored(s.ID).Status, "ready");

  testing::FixturePullRequest moved =
      env.moveHead(7, [](GitOrigin& o) { o.write("b.txt", "new\n"); });
  domain::ReviewSession after = env.open(7);
  EXPECT_EQ(after.ID, s.ID);
  EXPECT_TRUE(after.IsStale);
  EXPECT_EQ(after.AnalysisStatus, "stale");  // also without an analysis
  EXPECT_EQ(after.Status, "preparing");
  EXPECT_EQ(after.StaleReason,
            "Pull request revisions changed; existing notes, drafts, and progress were "
            "preserved.");
  EXPECT_EQ(after.HeadSHA, moved.revisions.HeadSHA);
  EXPECT_EQ(after.BaseSHA, moved.revisions.BaseSHA);
  EXPECT_EQ(after.PullRequest.HeadSHA, moved.revisions.HeadSHA);
  EXPECT_EQ(after.Notes.size(), 1u);
  EXPECT_EQ(after.Comments.size(), 1u);
  ASSERT_EQ(after.Chapters.size(), 1u);
  EXPECT_EQ(after.Chapters[0].Status, "reviewed");
  // The cached preparation of the old head is gone: the files are read at the new head.
  EXPECT_EQ(paths(*env.app->sessions().GetChangedFiles(s.ID)),
            (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(env.stored(s.ID).Status, "ready");
}

// The save after the move fails: the first save stands (stale, preparing, the new pins) and the
// prepared repository stays cached, since it is dropped only after a successful save.
TEST(OpenPullRequestTest, AFailingFinalSaveKeepsTheSessionStaleAndTheEntryCached) {
  ReviewAppEnv env;
  env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  ASSERT_EQ(paths(*env.app->sessions().GetChangedFiles(s.ID)), std::vector<std::string>{"a.txt"});
  testing::FixturePullRequest moved =
      env.moveHead(7, [](GitOrigin& o) { o.write("b.txt", "new\n"); });

  persistence::fixture::RawDB raw(env.app->paths().Database);
  // Refuses only a save that keeps the pins of a session already stale.
  raw.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF pull_request_json ON review_sessions "
      "WHEN OLD.is_stale = 1 AND NEW.head_sha = OLD.head_sha "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto failed = env.app->sessions().OpenPullRequest(ReviewAppEnv::ref(7));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "save review session: disk says no");
  domain::ReviewSession kept = env.stored(s.ID);
  EXPECT_TRUE(kept.IsStale);
  EXPECT_EQ(kept.Status, "preparing");
  EXPECT_EQ(kept.HeadSHA, moved.revisions.HeadSHA);
  size_t runs = env.gitRuns().size();
  EXPECT_EQ(paths(*env.app->sessions().GetChangedFiles(s.ID)), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(env.gitRuns().size(), runs);  // answered from the cache

  raw.exec("DROP TRIGGER refuse");
}

TEST(OpenPullRequestTest, AnArchivedLatestSessionGivesANewOneUnlessTheRevisionsMoved) {
  ReviewAppEnv env;
  env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession first = env.open(7);
  ASSERT_TRUE(env.app->storeForTest().ArchiveSession(env.ctx(), first.ID, "manual"));

  domain::ReviewSession second = env.open(7);
  EXPECT_NE(second.ID, first.ID);
  EXPECT_EQ(second.Status, "preparing");
  EXPECT_TRUE(env.stored(first.ID).ArchivedAt);

  ASSERT_TRUE(env.app->storeForTest().ArchiveSession(env.ctx(), second.ID, "approved"));
  env.moveHead(7, [](GitOrigin& o) { o.write("b.txt", "new\n"); });
  domain::ReviewSession back = env.open(7);
  EXPECT_EQ(back.ID, second.ID);  // brought out of the archive and reused
  EXPECT_FALSE(back.ArchivedAt);
  EXPECT_TRUE(back.IsStale);
  EXPECT_EQ(env.app->storeForTest().ListSessions(env.ctx())->size(), 2u);
}

TEST(OpenPullRequestTest, AStoredInboxRowLendsItsLocalKnowledgeWhateverTheCase) {
  struct Case {
    std::string name;
    std::string githubLabels;
    std::string storedReviewState;
    std::vector<std::string> wantLabels;
    std::string wantReviewState;
  };
  const Case cases[] = {
      {"labels from the row", "[]", "", {"from-inbox"}, "APPROVED"},
      {"GitHub's own labels", R"([{"name":"from-github"}])", "", {"from-github"}, "APPROVED"},
      {"the row's review state first",
       "[]",
       "CHANGES_REQUESTED",
       {"from-inbox"},
       "CHANGES_REQUESTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewAppEnv env;
    env.pullRequest(7, baseFile, headFile);
    env.publish(7, c.githubLabels);
    domain::PullRequest row;
    row.Ref = {{"github.com", "octo", "WIDGETS", "", ""}, 7};
    row.Relationships = {"authored", "reviewRequested"};
    row.Labels = {"from-inbox"};
    row.ReviewDecision = "APPROVED";
    row.ReviewState = c.storedReviewState;
    ASSERT_TRUE(env.app->storeForTest().UpsertPullRequest(env.ctx(), row));

    domain::ReviewSession s = env.open(7);
    EXPECT_EQ(s.PullRequest.Relationships.items(),
              (std::vector<std::string>{"authored", "reviewRequested"}));
    EXPECT_EQ(s.PullRequest.Labels.items(), c.wantLabels);
    EXPECT_EQ(s.PullRequest.ReviewState, c.wantReviewState);
    // The stored row now holds the fresh pull request with what it lent.
    auto stored = env.app->storeForTest().GetPullRequest(env.ctx(), ReviewAppEnv::ref(7));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Title, "Pull request 7");
    EXPECT_EQ(stored->Relationships.size(), 2u);
  }
}

// A latest session that cannot be read is an error, not a reason to start over: the reviewer's
// work would drop from view behind an empty session.
TEST(OpenPullRequestTest, ACorruptLatestSessionReturnsItsErrorAndCreatesNone) {
  ReviewAppEnv env;
  env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  persistence::fixture::RawDB raw(env.app->paths().Database);
  raw.exec("UPDATE review_sessions SET pull_request_json = 'not json'");

  auto opened = env.app->sessions().OpenPullRequest(ReviewAppEnv::ref(7));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().text().starts_with("load review session \"" + s.ID +
                                                "\": corrupt pull request JSON: "))
      << opened.error().text();
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM review_sessions"), "1");
}

TEST(OpenPullRequestTest, GitHubErrorsPassUnchanged) {
  ReviewAppEnv env;
  env.gh.on({"api", ReviewAppEnv::pullPath(7)}, FakeAnswer::fail(1, "gh: Not Found (HTTP 404)\n"));
  env.gh.on({"api", "--paginate", "--slurp", ReviewAppEnv::pullPath(7) + "/commits?per_page=100"},
            FakeAnswer::ok("[[]]"));
  auto opened = env.app->sessions().OpenPullRequest(ReviewAppEnv::ref(7));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().text().starts_with("load pull request: ")) << opened.error().text();
  EXPECT_TRUE(env.app->storeForTest().ListSessions(env.ctx())->empty());
}

// A preparation lands "ready" and an analysis run completes while a reopen at the same
// revisions is between its read of the session and its save: the reopen writes only the pull
// request and the update time, so both statuses survive.
TEST(OpenPullRequestTest, AReopenKeepsStatusesThatChangedBetweenItsReadAndItsSave) {
  ReviewAppEnv env;
  testing::FixturePullRequest pr = env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  domain::AnalysisRun run = persistence::fixture::makeRun("run-1", s.ID, "running");
  ASSERT_TRUE(env.app->storeForTest().StartAnalysisRun(env.ctx(), run));
  ASSERT_EQ(env.stored(s.ID).AnalysisStatus, "running");

  // The last clock reading of a reopen is the session's new update time, taken after the read.
  int64_t before = env.clock->readings();
  env.open(7);
  int64_t readings = env.clock->readings() - before;
  ASSERT_EQ(env.stored(s.ID).Status, "preparing");

  env.clock->atReading(readings, [&] {
    auto files = env.app->sessions().GetChangedFiles(s.ID);
    EXPECT_TRUE(files) << files.error().text();
    EXPECT_TRUE(env.app->storeForTest().CompleteAnalysisRun(
        env.ctx(), run.ID, analysisAt(pr.revisions.BaseSHA, pr.revisions.HeadSHA), {}));
  });
  domain::ReviewSession reopened = env.open(7);
  EXPECT_FALSE(env.clock->armed());
  EXPECT_EQ(reopened.Status, "ready");
  EXPECT_EQ(reopened.AnalysisStatus, "ready");
  ASSERT_TRUE(reopened.Analysis);
  EXPECT_EQ(env.stored(s.ID).Status, "ready");
}

TEST(RefreshPullRequestContextTest, ReplacesTheDiscussionAndChecks) {
  ReviewAppEnv env;
  testing::FixturePullRequest pr = env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  env.publishContext(7, pr.revisions.HeadSHA,
                     FakeAnswer::ok(ReviewAppEnv::oneReview(pr.revisions.HeadSHA)));
  auto refreshed = env.app->RefreshPullRequestContext(s.ID);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  ASSERT_EQ(refreshed->PullRequest.Reviews.size(), 1u);
  EXPECT_EQ(refreshed->PullRequest.Reviews[0].State, "APPROVED");
  EXPECT_TRUE(refreshed->PullRequest.ReviewComments.empty());
  EXPECT_FALSE(refreshed->PullRequest.ReviewComments.isNull());
  ASSERT_EQ(refreshed->PullRequest.CheckRuns.size(), 1u);
  EXPECT_EQ(refreshed->PullRequest.CheckRuns[0].Name, "build");
  EXPECT_GT(refreshed->UpdatedAt, s.UpdatedAt);
  domain::ReviewSession stored = env.stored(s.ID);
  EXPECT_EQ(stored.PullRequest.Reviews.size(), 1u);
  EXPECT_EQ(stored.PullRequest.CheckRuns.size(), 1u);
  EXPECT_EQ(stored.Status, s.Status);

  // A reopen empties them again until the next reload.
  EXPECT_TRUE(env.open(7).PullRequest.Reviews.empty());

  auto missing = env.app->RefreshPullRequestContext("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), persistence::ErrNotFound));
}

TEST(RefreshPullRequestContextTest, AHeadMovedWhileGitHubIsAskedSavesNothing) {
  ReviewAppEnv env;
  testing::FixturePullRequest pr = env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  std::string heldPath = env.dir.join("reviews-held");
  std::string release = env.dir.join("reviews-go");
  env.publishContext(
      7, pr.revisions.HeadSHA,
      ReviewAppEnv::held(heldPath, release, ReviewAppEnv::oneReview(pr.revisions.HeadSHA)));

  base::Expected<domain::ReviewSession> refreshed = base::fail("not run");
  std::thread refresh([&] { refreshed = env.app->RefreshPullRequestContext(s.ID); });
  ASSERT_TRUE(ReviewAppEnv::waitForFile(heldPath));
  env.moveHead(7, [](GitOrigin& o) { o.write("b.txt", "new\n"); });
  env.open(7);
  testing::writeFile(release, "");
  refresh.join();

  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().text(),
            "pull request revision changed while loading discussion and checks");
  EXPECT_TRUE(env.stored(s.ID).PullRequest.Reviews.empty());
  EXPECT_TRUE(env.stored(s.ID).PullRequest.CheckRuns.empty());
}

TEST(NormalizeSessionTest, AnalysisStatusAndSummaryValidation) {
  struct Case {
    std::string name;
    bool analysis;
    bool stale;
    std::string status;
    std::string want;
  };
  const Case cases[] = {
      {"no analysis keeps notStarted", false, false, "notStarted", "notStarted"},
      {"no analysis, stale", false, true, "notStarted", "notStarted"},
      {"analysed reads ready", true, false, "notStarted", "ready"},
      {"analysed and stale reads stale", true, true, "notStarted", "stale"},
      {"other statuses stay", true, false, "running", "running"},
      {"failed stays", true, true, "failed", "failed"},
  };
  for (const Case& c : cases) {
    domain::ReviewSession s;
    s.IsStale = c.stale;
    s.AnalysisStatus = c.status;
    if (c.analysis) s.Analysis = analysisAt("b", "h");
    EXPECT_EQ(normalizeSession(s).AnalysisStatus, c.want) << c.name;
  }

  domain::ReviewSession s;
  s.Analysis = analysisAt("b", "h");
  s.Analysis->SummaryValidation = "";
  s.Analysis->Chapters.push_back(persistence::fixture::chapter("c1"));
  domain::ReviewSession n = normalizeSession(s);
  EXPECT_EQ(n.Analysis->SummaryValidation, "unverified");
  EXPECT_EQ(n.Analysis->SummaryMessage, "summary predates evidence validation");
  base::json::Value j = base::json::toValue(n);
  for (const char* key : {"summaryEvidence", "affectedAreas", "chapters", "behavioralChanges",
                          "risks", "facts", "inferences", "unknowns", "validationIssues"}) {
    EXPECT_TRUE(j["analysis"][key].is_array()) << key;
  }
  EXPECT_FALSE(j["analysis"].contains("judgments"));
  for (const char* key : {"evidence", "files", "symbols", "behavioralChanges", "risks", "facts",
                          "inferences", "unknowns", "relatedTests", "suggestedQuestions"}) {
    EXPECT_TRUE(j["analysis"]["chapters"][0][key].is_array()) << key;
  }
  for (const char* key : {"commits", "requestedReviewers", "assignees"}) {
    EXPECT_TRUE(j["pullRequest"][key].is_array()) << key;
  }
  // A validated summary keeps its own status and message.
  s.Analysis->SummaryValidation = "invalid";
  s.Analysis->SummaryMessage = "wrong line";
  EXPECT_EQ(normalizeSession(s).Analysis->SummaryMessage, "wrong line");
}

TEST(NormalizeSessionTest, GetSessionNormalisesWhatTheStoreHolds) {
  ReviewAppEnv env;
  testing::FixturePullRequest pr = env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  domain::ReviewAnalysis a = analysisAt(pr.revisions.BaseSHA, pr.revisions.HeadSHA);
  a.SummaryValidation = "";
  ASSERT_TRUE(env.app->storeForTest().SaveAnalysis(env.ctx(), s.ID, a));
  domain::ReviewSession raw = env.stored(s.ID);
  raw.AnalysisStatus = "notStarted";
  ASSERT_TRUE(env.app->storeForTest().SaveSession(env.ctx(), raw));

  auto got = env.app->sessions().GetSession(s.ID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->AnalysisStatus, "ready");
  EXPECT_EQ(got->Analysis->SummaryValidation, "unverified");
  EXPECT_EQ(env.stored(s.ID).AnalysisStatus, "notStarted");  // the row is not changed
  auto missing = env.app->sessions().GetSession("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "load review session: persistence: not found");
}

// The session the page reads carries on its pull request the risk its analysis found, the one
// its inbox row shows, so that the row can follow a completed analysis without a refresh.
TEST(NormalizeSessionTest, GetSessionCarriesTheRiskItsInboxRowShows) {
  ReviewAppEnv env;
  testing::FixturePullRequest pr = env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  auto before = env.app->sessions().GetSession(s.ID);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->PullRequest.RiskLevel, "unknown");

  domain::ReviewAnalysis a = analysisAt(pr.revisions.BaseSHA, pr.revisions.HeadSHA);
  domain::ReviewRisk high;
  high.ID = "r1";
  high.Title = "t";
  high.Level = "high";
  a.Risks = {high};
  ASSERT_TRUE(env.app->storeForTest().SaveCompletedAnalysis(env.ctx(), s.ID, a));
  auto after = env.app->sessions().GetSession(s.ID);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->PullRequest.RiskLevel, "high");
  auto rows = env.app->storeForTest().ListPullRequestSummaries(env.ctx());
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].RiskLevel, after->PullRequest.RiskLevel);
  // The level is worked out for the page, not written into the stored pull request.
  EXPECT_EQ(env.stored(s.ID).PullRequest.RiskLevel, "unknown");
}

// A cache whose objects are lost under the running App, or corrupt across a restart, is made
// anew on the next read; the session's prepared repository is prepared again, and what the
// reviewer stored stays.
TEST(DamagedCacheTest, ReadsMakeTheCacheAnewAndKeepTheReviewersWork) {
  ReviewAppEnv env;
  env.pullRequest(
      7, [](GitOrigin& o) { o.write("a.txt", "one\n"); },
      [](GitOrigin& o) { o.write("a.txt", "one\ntwo\n"); });
  domain::ReviewSession session = env.open(7);
  auto files = env.app->sessions().GetChangedFiles(session.ID);
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_TRUE(env.app->SaveNote({"", session.ID, "", "a note"}));
  ASSERT_TRUE(env.app->SaveDraftComment(
      {"", session.ID, "", "general", "a draft", "", {}, "", {}, ""}));
  const std::string cache = env.dir.join("data/repositories/github.com/octo/widgets.git");
  auto removeObjects = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache + "/objects", ec)) {
      if (e.is_regular_file()) std::filesystem::remove(e.path());
    }
  };
  auto diffShows = [&](const std::string& line) {
    auto diff = env.app->sessions().GetDiff(session.ID, "a.txt");
    if (!diff) return diff.error().text();
    return base::contains(diff->Patch, "+" + line) ? std::string("shown") : diff->Patch;
  };

  // Under the running App.
  removeObjects();
  EXPECT_EQ(diffShows("two"), "shown");
  auto again = env.app->sessions().GetChangedFiles(session.ID);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *files);
  auto file = env.app->sessions().GetFile(session.ID, "a.txt", "head");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->Content, "one\ntwo\n");

  // A corrupt object found after a restart.
  env.reopen();
  auto state = env.app->sessions().GetSession(session.ID);
  ASSERT_TRUE(state);
  auto prepared = env.app->sessions().GetChangedFiles(session.ID);  // prepares in the cache
  ASSERT_TRUE(prepared) << prepared.error().text();
  const std::string head = state->HeadSHA;
  const std::string object = cache + "/objects/" + head.substr(0, 2) + "/" + head.substr(2);
  ASSERT_TRUE(std::filesystem::exists(object));
  std::filesystem::permissions(object, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  testing::writeFile(object, "not an object\n");
  env.reopen();
  EXPECT_EQ(diffShows("two"), "shown");

  auto notes = env.app->storeForTest().ListNotes(base::Context::background(), session.ID);
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].Body, "a note");
  auto drafts = env.app->storeForTest().ListComments(base::Context::background(), session.ID);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].Body, "a draft");
}

}  // namespace
}  // namespace tamberlow::app
