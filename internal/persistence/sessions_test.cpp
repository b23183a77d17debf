#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/store_fixture.h"

namespace tamberlow::persistence {
namespace {

using namespace fixture;

class SessionsTest : public StoreFixture {};

TEST_F(SessionsTest, SaveAndLoadRoundTripAndUpsertKeepsCreationAndArchive) {
  domain::ReviewSession s = makeSession("s1", prRef("Acme", "Widget", 7));
  s.PullRequest.Body = "body";
  s.IsStale = true;
  s.StaleReason = "why";
  saveSession(s);

  domain::ReviewSession got = get("s1");
  EXPECT_EQ(got.ID, "s1");
  EXPECT_EQ(got.PullRequest.Body, "body");
  EXPECT_EQ(got.PullRequest.Ref.Repository.Owner, "Acme");
  EXPECT_EQ(got.BaseSHA, "b1");
  EXPECT_EQ(got.HeadSHA, "h1");
  EXPECT_EQ(got.Status, "preparing");
  EXPECT_EQ(got.AnalysisStatus, "notStarted");
  EXPECT_TRUE(got.IsStale);
  EXPECT_EQ(got.StaleReason, "why");
  EXPECT_EQ(got.CreatedAt, kT0);
  EXPECT_EQ(got.UpdatedAt, kT0);
  EXPECT_FALSE(got.ArchivedAt);
  EXPECT_FALSE(got.Analysis);
  EXPECT_FALSE(got.LatestAnalysisRun);
  EXPECT_TRUE(got.Chapters.empty());
  EXPECT_EQ(got.Progress, domain::ReviewProgress{});

  // The JSON of a session never archived, analysed or run has none of those keys.
  base::json::Value j = base::json::toValue(got);
  for (const char* key : {"archivedAt", "archiveReason", "analysis", "latestAnalysisRun"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }

  RawDB raw(dbPath());
  EXPECT_EQ(raw.one("SELECT repo_key || ' ' || pr_number || ' ' || typeof(pull_request_json) "
                    "FROM review_sessions"),
            "github.com/acme/widget 7 blob");

  ASSERT_TRUE(store_->ArchiveSession(ctx_, "s1", "manual"));
  tick();
  s.Status = "ready";
  s.CreatedAt = kT0.add(100h);  // an update never moves the creation time
  saveSession(s);
  got = get("s1");
  EXPECT_EQ(got.Status, "ready");
  EXPECT_EQ(got.CreatedAt, kT0);
  EXPECT_EQ(got.UpdatedAt, kT0.add(1s));
  ASSERT_TRUE(got.ArchivedAt);  // saving leaves an archived session archived
  EXPECT_EQ(got.ArchiveReason, "manual");
}

TEST_F(SessionsTest, LoadFailures) {
  auto missing = store_->GetSession(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().text(), "load review session: persistence: not found");

  saveSession(makeSession("bad-pr", prRef("o", "r", 1)));
  saveSession(makeSession("bad-time", prRef("o", "r", 2)));
  RawDB raw(dbPath());
  raw.exec("UPDATE review_sessions SET pull_request_json = '{\"ref\": 5' WHERE id = 'bad-pr'");
  raw.exec("UPDATE review_sessions SET archived_at = 'yesterday' WHERE id = 'bad-time'");

  auto corrupt = store_->GetSession(ctx_, "bad-pr");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().text().rfind("load review session \"bad-pr\": corrupt pull request "
                                         "JSON: ",
                                         0),
            0u)
      << corrupt.error().text();
  auto badTime = store_->GetSession(ctx_, "bad-time");
  ASSERT_FALSE(badTime);
  EXPECT_EQ(badTime.error().text().rfind(
                "load review session \"bad-time\": invalid archive timestamp: ", 0),
            0u)
      << badTime.error().text();
  // A list holding a session that does not load fails as a whole.
  auto list = store_->ListSessions(ctx_);
  EXPECT_FALSE(list);
}

TEST_F(SessionsTest, CorruptStoredAnalysisIsReportedAsFailedWithoutChangingTheRow) {
  saveSession(makeSession("s1", prRef("o", "r", 1)));
  ASSERT_TRUE(store_->SaveCompletedAnalysis(ctx_, "s1", makeAnalysis({"A"})));
  RawDB raw(dbPath());
  raw.exec("UPDATE analyses SET analysis_json = CAST('{\"schemaVersion\": \"two\"}' AS BLOB)");

  domain::ReviewSession got = get("s1");
  EXPECT_FALSE(got.Analysis);
  EXPECT_EQ(got.AnalysisStatus, "failed");
  EXPECT_EQ(raw.one("SELECT analysis_status FROM review_sessions"), "ready");
  EXPECT_EQ(raw.one("SELECT CAST(analysis_json AS TEXT) FROM analyses"),
            "{\"schemaVersion\": \"two\"}");
}

TEST_F(SessionsTest, ProgressCountsTheChapterRows) {
  saveSession(makeSession("s1", prRef("o", "r", 1)));
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "d", "reviewed"));
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "c", "blocked"));
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "b", "needsClarification"));
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "a", "inProgress"));
  domain::ReviewSession got = get("s1");
  EXPECT_EQ(got.Progress, (domain::ReviewProgress{4, 1, 1, 1, 25}));
  ASSERT_EQ(got.Chapters.size(), 4u);
  EXPECT_EQ(got.Chapters[0].ChapterID, "a");  // ordered by chapter ID
  EXPECT_EQ(got.Chapters[3].ChapterID, "d");

  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "a", "reviewed"));
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "b", "reviewed"));
  EXPECT_EQ(get("s1").Progress.Percent, 75);
  // 1 of 3 reviewed is 33 percent, rounded down.
  saveSession(makeSession("s2", prRef("o", "r", 2)));
  for (const char* c : {"x", "y", "z"})
    ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s2", c, "inProgress"));
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s2", "x", "reviewed"));
  EXPECT_EQ(get("s2").Progress.Percent, 33);
}

TEST_F(SessionsTest, LatestSessionIsTheNewestAndOnlyWhileActive) {
  domain::PullRequestRef ref = prRef("Acme", "Widget", 7);
  saveSession(makeSession("old", ref));
  tick();
  saveSession(makeSession("new", ref));
  saveSession(makeSession("other-pr", prRef("acme", "widget", 8)));

  // The key is compared lower-cased.
  auto latest = store_->LatestSessionForPullRequest(ctx_, prRef("ACME", "widget", 7));
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->ID, "new");

  ASSERT_TRUE(store_->ArchiveSession(ctx_, "new", "manual"));
  auto archived = store_->LatestSessionForPullRequest(ctx_, ref);
  ASSERT_FALSE(archived);  // even though an older session is active
  EXPECT_TRUE(base::is(archived.error(), ErrNotFound));
  EXPECT_EQ(archived.error().text(), "load latest review session: persistence: not found");

  auto none = store_->LatestSessionForPullRequest(ctx_, prRef("acme", "widget", 99));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), ErrNotFound));
}

TEST_F(SessionsTest, SessionsStampedWithOneTimeStillHaveOneLatest) {
  domain::PullRequestRef ref = prRef("o", "r", 1);
  // Created one after another, then all marked stale with one time.
  saveSession(makeSession("b-first", ref));
  tick();
  saveSession(makeSession("a-second", ref));
  tick();
  saveSession(makeSession("c-third-archived", ref));
  ASSERT_TRUE(store_->ArchiveSession(ctx_, "c-third-archived", "manual"));
  tick();
  auto changed = store_->MarkStaleIfChanged(ctx_, ref, "b2", "h2");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  RawDB raw(dbPath());
  EXPECT_EQ(raw.one("SELECT COUNT(DISTINCT updated_at) FROM review_sessions"), "1");

  // The latest is the one created last, which the stale update also brought back.
  auto latest = store_->LatestSessionForPullRequest(ctx_, ref);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->ID, "c-third-archived");

  // Equal creation times too: the greater ID.
  raw.exec("UPDATE review_sessions SET created_at = '2026-01-01T00:00:00.000000000Z'");
  latest = store_->LatestSessionForPullRequest(ctx_, ref);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, "c-third-archived");
  auto list = store_->ListSessions(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "c-third-archived");
  EXPECT_EQ((*list)[1].ID, "b-first");
  EXPECT_EQ((*list)[2].ID, "a-second");
}

TEST_F(SessionsTest, MarkStaleRuleAndReason) {
  domain::PullRequestRef ref = prRef("o", "r", 1);
  saveSession(makeSession("active", ref));
  saveSession(makeSession("archived", ref));
  saveSession(makeSession("moved-already", ref, "b9", "h9"));
  saveSession(makeSession("other", prRef("o", "r", 2)));
  ASSERT_TRUE(store_->ArchiveSession(ctx_, "archived", "approved"));

  auto same = store_->MarkStaleIfChanged(ctx_, ref, "b1", "h1");
  ASSERT_TRUE(same);
  // Only the session pinned elsewhere changes; those at the given revisions stay.
  EXPECT_TRUE(*same);
  EXPECT_FALSE(get("active").IsStale);
  EXPECT_TRUE(get("moved-already").IsStale);
  EXPECT_EQ(get("moved-already").StaleReason, "pull request revision changed to b1..h1");
  auto again = store_->MarkStaleIfChanged(ctx_, ref, "b1", "h1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // a stale active session is not touched again

  tick();
  auto moved = store_->MarkStaleIfChanged(ctx_, ref, "b1", "h2");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  domain::ReviewSession a = get("active");
  EXPECT_TRUE(a.IsStale);
  EXPECT_EQ(a.AnalysisStatus, "stale");
  EXPECT_EQ(a.StaleReason, "pull request revision changed to b1..h2");
  EXPECT_EQ(a.UpdatedAt, kT0.add(1s));
  domain::ReviewSession back = get("archived");
  EXPECT_FALSE(back.ArchivedAt);  // the moved pull request brings it out of the archive
  EXPECT_EQ(back.ArchiveReason, "");
  EXPECT_TRUE(back.IsStale);
  // The first revisions it went stale for stay in the reason.
  EXPECT_EQ(get("moved-already").StaleReason, "pull request revision changed to b1..h1");
  EXPECT_FALSE(get("other").IsStale);
  // The session's own pins are not changed.
  EXPECT_EQ(a.HeadSHA, "h1");
}

// The narrow writes change only their own columns, and only while the session still pins the
// revisions the caller saw.
TEST_F(SessionsTest, PinnedWritesTouchOnlyTheirColumns) {
  domain::ReviewSession s = makeSession("s1", prRef("o", "r", 1));
  s.AnalysisStatus = "ready";
  s.IsStale = true;
  s.StaleReason = "why";
  saveSession(s);

  domain::PullRequest pr = s.PullRequest;
  pr.Title = "Renamed";
  auto written = store_->SaveSessionPullRequest(ctx_, "s1", pr, "b1", "h1", kT0.add(5s));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(*written);
  auto status = store_->SetSessionStatus(ctx_, "s1", "ready", "b1", "h1", kT0.add(6s));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(*status);
  domain::ReviewSession got = get("s1");
  EXPECT_EQ(got.PullRequest.Title, "Renamed");
  EXPECT_EQ(got.Status, "ready");
  EXPECT_EQ(got.UpdatedAt, kT0.add(6s));
  EXPECT_EQ(got.AnalysisStatus, "ready");
  EXPECT_TRUE(got.IsStale);
  EXPECT_EQ(got.StaleReason, "why");

  // Other revisions: nothing written.
  pr.Title = "Again";
  EXPECT_FALSE(*store_->SaveSessionPullRequest(ctx_, "s1", pr, "b1", "h2", kT0.add(9s)));
  EXPECT_FALSE(*store_->SetSessionStatus(ctx_, "s1", "preparing", "b2", "h1", kT0.add(9s)));
  got = get("s1");
  EXPECT_EQ(got.PullRequest.Title, "Renamed");
  EXPECT_EQ(got.Status, "ready");
  EXPECT_EQ(got.UpdatedAt, kT0.add(6s));

  auto missing = store_->SaveSessionPullRequest(ctx_, "nope", pr, "b1", "h1", kT0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().text(), "save review session pull request: persistence: not found");
  auto missingStatus = store_->SetSessionStatus(ctx_, "nope", "ready", "b1", "h1", kT0);
  ASSERT_FALSE(missingStatus);
  EXPECT_EQ(missingStatus.error().text(), "save review session status: persistence: not found");
}

}  // namespace
}  // namespace tamberlow::persistence
