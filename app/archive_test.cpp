// Archiving, restoring and deleting review sessions through App, the archive retention, the
// session event, and the clean-up job: unused bundles scavenged, expired archived sessions
// purged oldest first, sessions with unfinished work passed over.
#include "app/archive.h"

#include "app/analysis_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/operations.h"
#include "internal/analysisbundle/bundle.h"
#include "internal/base/json.h"
#include "testing/app_review_env.h"
#include "testing/store_fixture.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
using testing::EventLines;
using testing::ReviewAppEnv;

constexpr auto kDay = std::chrono::hours(24);

class ArchiveAppTest : public ::testing::Test {
 protected:
  App& app() { return *env_.app; }
  persistence::Store& store() { return env_.app->storeForTest(); }
  base::Context ctx() const { return env_.ctx(); }

  // A session written straight into the store, for pull request `number`.
  std::string session(const std::string& id, int64_t number) {
    domain::ReviewSession s =
        persistence::fixture::makeSession(id, ReviewAppEnv::ref(number), "b1", "h1");
    EXPECT_TRUE(store().SaveSession(ctx(), s));
    return id;
  }
  // Archived in the store `daysAgo` days before the clock's time.
  void archivedAgo(const std::string& id, std::chrono::hours daysAgo,
                   std::string_view reason = "manual") {
    env_.clock->advance(-daysAgo);
    EXPECT_TRUE(store().ArchiveSession(ctx(), id, std::string(reason)));
    env_.clock->advance(daysAgo);
  }
  bool exists(const std::string& id) {
    auto s = store().GetSession(ctx(), id);
    if (!s) {
      EXPECT_TRUE(base::is(s.error(), persistence::ErrNotFound)) << s.error().text();
    }
    return static_cast<bool>(s);
  }
  // A finished bundle's folder, last modified `age` before the clock's start.
  std::string bundle(char digit, std::chrono::hours age) {
    std::string root = analysisbundle::BundleRoot(app().paths().Root);
    EXPECT_EQ(::mkdir(root.c_str(), 0700) == 0 || errno == EEXIST, true);
    std::string path = root + "/bundle-" + std::string(32, digit);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    testing::writeFile(path + "/manifest.json", "{}");
    base::Time at = testing::kAppT0.add(-age);
    struct timespec times[2] = {{at.unixSeconds(), 0}, {at.unixSeconds(), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  static bool present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
  // Records a publication of the session left in `state` ("publishing" or "published").
  void publication(const std::string& sessionID, int64_t number, std::string_view state) {
    std::string token = "token-" + sessionID;
    ASSERT_TRUE(store().StartReviewPublication(ctx(), token, "digest", sessionID,
                                               ReviewAppEnv::ref(number), "h1", "APPROVE", {}));
    if (state == "published") {
      ASSERT_TRUE(
          store().RecordReviewPublicationReceipt(ctx(), token, "digest", "9", "https://r/9"));
    }
  }
  std::string event(const std::string& id, std::string_view reason) const {
    return std::string(EventSession) + R"( {"sessionId":")" + id + R"(","reason":")" +
           std::string(reason) + R"("})";
  }
  // Until the job has purged the session (or ten seconds passed).
  bool waitUntilPurged(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      if (!exists(id)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Starts the App (events recorded) and waits for the clean-up job that startup runs.
  void started() {
    session("startup-sentinel", 99);
    archivedAgo("startup-sentinel", 40 * kDay);
    app().setEventSink(log_.sink());
    app().startup(base::Context::background());
    ASSERT_TRUE(waitUntilPurged("startup-sentinel"));
  }

  ReviewAppEnv env_;
  EventLines log_;
};

TEST_F(ArchiveAppTest, Retention) {
  auto unset = app().archive().GetArchiveRetentionDays();
  ASSERT_TRUE(unset) << unset.error().text();
  EXPECT_EQ(*unset, 30);

  struct Case {
    int64_t days;
    std::string error;  // empty: stored
  };
  const Case cases[] = {
      {-1, "save archive retention: days cannot be negative"},
      {0, ""},
      {36500, ""},
      {36501, "save archive retention: days cannot exceed 36500"},
      {7, ""},
      {INT64_MAX, "save archive retention: days cannot exceed 36500"},
  };
  int64_t stored = 30;
  for (const Case& c : cases) {
    auto got = app().archive().SetArchiveRetentionDays(c.days);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.days << ": " << got.error().text();
      EXPECT_EQ(*got, c.days);
      stored = c.days;
    } else {
      ASSERT_FALSE(got) << c.days;
      EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_EQ(*app().archive().GetArchiveRetentionDays(), stored) << c.days;
  }
  // A stored value above the cap reads as an error, so no purge runs on it.
  persistence::fixture::RawDB raw(app().paths().Database);
  raw.exec(
      "UPDATE settings SET value_json = '{\"days\":40000}' WHERE key = "
      "'archive_retention_days_v1'");
  auto tooLong = app().archive().GetArchiveRetentionDays();
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "load archive retention: days cannot exceed 36500");
}

TEST_F(ArchiveAppTest, ArchiveRestoreListAndDelete) {
  // Before startup the operations work but send nothing.
  app().setEventSink(log_.sink());
  session("quiet", 1);
  ASSERT_TRUE(app().archive().ArchiveSession("quiet"));
  ASSERT_TRUE(app().archive().RestoreSession("quiet"));
  ASSERT_TRUE(app().archive().ArchiveSession("quiet"));
  ASSERT_TRUE(app().archive().DeleteArchivedSession("quiet"));
  EXPECT_TRUE(log_.events().empty());
  EXPECT_FALSE(exists("quiet"));

  app().startup(base::Context::background());
  session("a", 2);
  session("b", 3);
  session("c", 4);
  session("active", 5);
  auto archived = app().archive().ArchiveSession("a");
  ASSERT_TRUE(archived) << archived.error().text();
  ASSERT_TRUE(archived->ArchivedAt);
  EXPECT_EQ(archived->ArchiveReason, "manual");
  ASSERT_TRUE(app().archive().ArchiveSession("b"));
  archivedAgo("c", 2 * kDay, "approved");

  // Archived again: the first time and reason stay, the event is sent again.
  base::Time firstA = *archived->ArchivedAt;
  auto again = app().archive().ArchiveSession("a");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again->ArchivedAt, firstA);
  auto c = app().archive().ArchiveSession("c");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ArchiveReason, "approved");

  // Newest archive first: b, a (archived before b), then c (two days back).
  auto list = app().archive().ListArchivedSessions();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> ids;
  for (const domain::ReviewSession& s : *list) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
  // The list is normalised as every session the page gets: empty lists are lists.
  base::json::Value first = base::json::toValue((*list)[0]);
  EXPECT_EQ(first["comments"], base::json::Value::array());
  EXPECT_EQ(first["pullRequest"]["reviewComments"], base::json::Value::array());

  auto restored = app().archive().RestoreSession("b");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_FALSE(restored->ArchivedAt);
  EXPECT_EQ(restored->ArchiveReason, "");
  auto notArchived = app().archive().RestoreSession("b");
  ASSERT_FALSE(notArchived);
  EXPECT_TRUE(base::is(notArchived.error(), persistence::ErrNotFound));

  auto empty = app().archive().ArchiveSession("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), kSessionIDRequired);
  auto unknown = app().archive().ArchiveSession("unknown");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::is(unknown.error(), persistence::ErrNotFound));

  // Deleting: refused for an active session and while a publication is unresolved.
  base::Status activeDelete = app().archive().DeleteArchivedSession("active");
  ASSERT_FALSE(activeDelete);
  EXPECT_TRUE(base::is(activeDelete.error(), persistence::ErrSessionNotArchived));
  publication("c", 4, "publishing");
  base::Status publishing = app().archive().DeleteArchivedSession("c");
  ASSERT_FALSE(publishing);
  EXPECT_TRUE(base::is(publishing.error(), persistence::ErrSessionHasUnfinishedWork));
  EXPECT_TRUE(exists("c"));
  ASSERT_TRUE(app().archive().DeleteArchivedSession("a"));
  EXPECT_FALSE(exists("a"));

  EXPECT_EQ(log_.events(),
            (std::vector<std::string>{event("a", "archived"), event("b", "archived"),
                                      event("a", "archived"), event("c", "archived"),
                                      event("b", "restored"), event("a", "deleted")}));
}

// Archiving or deleting a session drops its held previews: their confirmations are refused as
// unknown tokens without asking GitHub.
TEST_F(ArchiveAppTest, ArchivingAndDeletingDropTheSessionsPreviews) {
  for (std::string_view op : {"archive", "delete"}) {
    std::string id = "s-" + std::string(op);
    domain::ReviewSession s = persistence::fixture::makeSession(id, ReviewAppEnv::ref(7));
    domain::PullRequestReviewComment root;
    root.ID = 100;
    root.Author.Login = "alice";
    root.Path = "a.txt";
    s.PullRequest.ReviewComments = {root};
    ASSERT_TRUE(store().SaveSession(ctx(), s));
    session("other-" + std::string(op), 8);
    if (op == "delete") {
      ASSERT_TRUE(app().archive().ArchiveSession(id));
    }

    auto review = app().publications().PrepareReview(id, {}, "APPROVE");
    ASSERT_TRUE(review) << review.error().text();
    auto reply = app().publications().PrepareThreadReply(id, 100, "thanks");
    ASSERT_TRUE(reply) << reply.error().text();
    auto otherReview =
        app().publications().PrepareReview("other-" + std::string(op), {}, "APPROVE");
    ASSERT_TRUE(otherReview) << otherReview.error().text();

    if (op == "archive") {
      ASSERT_TRUE(app().archive().ArchiveSession(id));
    } else {
      ASSERT_TRUE(app().archive().DeleteArchivedSession(id));
    }
    EXPECT_EQ(app().publications().ConfirmPublish(review->Token, review->Digest).error().text(),
              kPublishConfirmationInvalid);
    EXPECT_EQ(app().publications().ConfirmThreadReply(reply->Token, reply->Digest).error().text(),
              kReplyConfirmationInvalid);
    // The other session's preview is still held: its confirmation asks GitHub for the pull
    // request (which this fake does not know).
    auto other = app().publications().ConfirmPublish(otherReview->Token, otherReview->Digest);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().text(), kPublishConfirmationInvalid);
  }
  EXPECT_TRUE(env_.gh.callsWith({"api", "--method", "POST"}).empty());
}

// --- The clean-up job ---------------------------------------------------------------------------

TEST_F(ArchiveAppTest, TheJobPurgesExpiredSessionsAndPassesOverUnfinishedWork) {
  started();
  session("expired", 1);
  archivedAgo("expired", 31 * kDay);
  session("at-the-cut", 2);
  archivedAgo("at-the-cut", 30 * kDay);
  session("recent", 3);
  archivedAgo("recent", 29 * kDay);
  session("active", 4);
  session("publishing", 5);
  archivedAgo("publishing", 40 * kDay);
  publication("publishing", 5, "publishing");
  session("published", 6);
  archivedAgo("published", 40 * kDay);
  publication("published", 6, "published");
  session("running", 7);
  archivedAgo("running", 40 * kDay);
  // A run of an archived session, as an earlier version could leave one behind.
  persistence::fixture::RawDB(app().paths().Database)
      .exec(
          "INSERT INTO analysis_runs (id, session_id, harness_id, harness_version, "
          "context_transport, model, reasoning_level, schema_version, input_fingerprint, "
          "coverage_json, status, started_at, updated_at) VALUES ('run-7', 'running', "
          "'codex', '1', 'tamberlowTools', 'gpt-5', 'high', 2, 'f', '{}', 'running', "
          "'2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z')");
  std::string stale = bundle('a', 48h);
  std::string fresh = bundle('b', 1h);

  ASSERT_TRUE(app().archive().runArchiveCleanup(base::Context::background()));
  EXPECT_FALSE(exists("expired"));
  EXPECT_FALSE(exists("at-the-cut"));
  for (const char* kept : {"recent", "active", "publishing", "running"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  // The approval whose receipt was stored is finished first (archiving its session again, which
  // keeps the first archive time), and nothing holds the session back any more.
  EXPECT_FALSE(exists("published"));
  EXPECT_FALSE(present(stale));
  EXPECT_TRUE(present(fresh));
  // Purges send no event; the finished approval's archive does.
  EXPECT_EQ(log_.events(), std::vector<std::string>{event("published", kSessionArchived)});
}

TEST_F(ArchiveAppTest, RetentionZeroStillScavengesBundles) {
  session("old", 1);
  archivedAgo("old", 3650 * kDay);
  std::string stale = bundle('c', 48h);
  ASSERT_TRUE(app().archive().SetArchiveRetentionDays(0));
  ASSERT_TRUE(app().archive().runArchiveCleanup(base::Context::background()));
  EXPECT_TRUE(exists("old"));
  EXPECT_FALSE(present(stale));
}

// Deletions go oldest first; a failing one is reported with the others and the rest go on.
TEST_F(ArchiveAppTest, TheJobGoesOnPastAFailedDeletionOldestFirst) {
  session("newer-refused", 1);
  archivedAgo("newer-refused", 40 * kDay);
  session("older-refused", 2);
  archivedAgo("older-refused", 50 * kDay);
  session("purgeable", 3);
  archivedAgo("purgeable", 45 * kDay);
  persistence::fixture::RawDB raw(app().paths().Database);
  for (const char* id : {"newer-refused", "older-refused"}) {
    raw.exec(std::string("CREATE TRIGGER \"refuse-") + id +
             "\" BEFORE DELETE ON review_sessions WHEN old.id = '" + id +
             "' BEGIN SELECT RAISE(ABORT, 'refused " + id + "'); END");
  }
  base::Status s = app().archive().runArchiveCleanup(base::Context::background());
  ASSERT_FALSE(s);
  std::string text = s.error().text();
  size_t older = text.find("refused older-refused");
  size_t newer = text.find("refused newer-refused");
  ASSERT_NE(older, std::string::npos) << text;
  ASSERT_NE(newer, std::string::npos) << text;
  EXPECT_LT(older, newer) << text;
  EXPECT_FALSE(exists("purgeable"));
  EXPECT_TRUE(exists("older-refused"));
  EXPECT_TRUE(exists("newer-refused"));
}

TEST_F(ArchiveAppTest, AFailedScavengeOrACancelPurgesNothing) {
  session("expired", 1);
  archivedAgo("expired", 40 * kDay);

  // The bundle root is a link: the scavenger refuses it and no session is purged.
  std::string root = analysisbundle::BundleRoot(app().paths().Root);
  std::string elsewhere = env_.dir.join("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), root.c_str()), 0);
  base::Status linked = app().archive().runArchiveCleanup(base::Context::background());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "analysis bundle root is unavailable or unsafe");
  EXPECT_TRUE(exists("expired"));
  ASSERT_EQ(::unlink(root.c_str()), 0);

  // A job whose context has ended stops before any deletion.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  base::Status cancelled = app().archive().runArchiveCleanup(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::is(cancelled.error(), base::ErrCanceled)) << cancelled.error().text();
  EXPECT_TRUE(exists("expired"));

  ASSERT_TRUE(app().archive().runArchiveCleanup(base::Context::background()));
  EXPECT_FALSE(exists("expired"));
}

// startup runs the job once on the clean-up task; a second startup starts no second task, and
// shutdown ends it.
TEST_F(ArchiveAppTest, StartupRunsTheJobOnce) {
  session("expired", 1);
  archivedAgo("expired", 40 * kDay);
  std::string stale = bundle('d', 48h);
  app().startup(base::Context::background());
  EXPECT_TRUE(waitUntilPurged("expired"));
  EXPECT_FALSE(present(stale));  // scavenged before the purge

  // Another start would run the job again at once; this one only replaces the context.
  session("expired-later", 2);
  archivedAgo("expired-later", 40 * kDay);
  app().startup(base::Context::background());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(exists("expired-later"));

  // shutdown cancels the loop's wait for the next day and waits for it.
  auto begun = std::chrono::steady_clock::now();
  app().shutdown(base::Context::background());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
}

TEST_F(ArchiveAppTest, OperationsAnswerJSON) {
  shell::Operations ops = appOperations(app());
  auto call = [&](const std::string& name, base::json::Value args) {
    auto it = ops.find(name);
    EXPECT_NE(it, ops.end()) << name;
    return it == ops.end() ? base::Expected<base::json::Value>(base::fail("unbound"))
                           : it->second(args);
  };
  auto list = [](auto... v) {
    base::json::Value out = base::json::Value::array();
    (out.push_back(base::json::Value(v)), ...);
    return out;
  };
  session("s", 1);
  EXPECT_EQ(*call("GetArchiveRetentionDays", list()), 30);
  EXPECT_EQ(*call("SetArchiveRetentionDays", list(12)), 12);
  EXPECT_FALSE(call("SetArchiveRetentionDays", list("12")));  // not an integer
  EXPECT_EQ(call("SetArchiveRetentionDays", list(-3)).error().text(),
            "save archive retention: days cannot be negative");
  auto archived = call("ArchiveSession", list("s"));
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ((*archived)["archiveReason"], "manual");
  auto listed = call("ListArchivedSessions", list());
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], "s");
  auto restored = call("RestoreSession", list("s"));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_FALSE(restored->contains("archivedAt"));
  EXPECT_EQ(*call("ListArchivedSessions", list()), base::json::Value::array());
  ASSERT_TRUE(call("ArchiveSession", list("s")));
  EXPECT_EQ(*call("DeleteArchivedSession", list("s")), base::json::Value(nullptr));
}

}  // namespace
}  // namespace tamberlow::app
