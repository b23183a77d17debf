// Publishing and thread replies through App: previews, the review payload sent to gh byte for
// byte, confirmations and what they leave in the store, the drafts of a confirmation in flight,
// and replies into review threads.
#include "app/publications.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "app/operations.h"
#include "internal/analysisbundle/bundle.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "testing/app_review_env.h"
#include "testing/fake_gh.h"
#include "testing/github_answers.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
using testing::EventLines;
using testing::FakeAnswer;
using testing::FakeArg;
using testing::GitOrigin;
using testing::ReviewAppEnv;

constexpr std::string_view kReceipt =
    R"({"id":12345,"html_url":"https://github.com/Octo/Widgets/pull/7#pullrequestreview-12345"})";
constexpr std::string_view kReviewURL =
    "https://github.com/Octo/Widgets/pull/7#pullrequestreview-12345";

// --- Records, digests and the payload ----------------------------------------------------------

PublishPreview samplePreview() {
  PublishPreview p;
  p.Token = "t";
  p.Digest = "d";
  p.Repository = "Octo/Widgets";
  p.Number = 7;
  p.HeadSHA = "abc";
  p.Items = {{"g1", "general", "A", "", {}, "", {}, ""},
             {"i1", "inline", "range", "a.txt", 10, "RIGHT", 12, "RIGHT"},
             {"g2", "general", "B", "", {}, "", {}, ""},
             {"i2", "inline", "no line", "a.txt", {}, "", {}, ""},
             {"i3", "inline", "one", "b.txt", {}, "", 5, "LEFT"}};
  p.Event = "COMMENT";
  p.ExpiresAt = base::Time::fromUnix(1767225900);
  return p;
}

TEST(PublicationRecordsTest, KeysInOrderAndEmptyFieldsLeftOut) {
  EXPECT_EQ(
      base::json::encode(samplePreview()),
      R"({"token":"t","digest":"d","repository":"Octo/Widgets","number":7,"headSha":"abc",)"
      R"("items":[{"draftId":"g1","kind":"general","body":"A"},)"
      R"({"draftId":"i1","kind":"inline","body":"range","path":"a.txt","startLine":10,)"
      R"("startSide":"RIGHT","line":12,"side":"RIGHT"},)"
      R"({"draftId":"g2","kind":"general","body":"B"},)"
      R"({"draftId":"i2","kind":"inline","body":"no line","path":"a.txt"},)"
      R"({"draftId":"i3","kind":"inline","body":"one","path":"b.txt","line":5,"side":"LEFT"}],)"
      R"("event":"COMMENT","expiresAt":"2026-01-01T00:05:00Z"})");
  PublishPreview none;
  EXPECT_EQ(base::json::toValue(none)["items"], base::json::Value::array());

  ThreadReplyPreview r{"t", "d",     "Octo/Widgets", 7,      "abc",
                       100, "alice", "a.txt",        " hi ", base::Time::fromUnix(1767225900)};
  EXPECT_EQ(base::json::encode(r),
            R"({"token":"t","digest":"d","repository":"Octo/Widgets","number":7,"headSha":"abc",)"
            R"("rootCommentId":100,"rootAuthor":"alice","path":"a.txt","body":" hi ",)"
            R"("expiresAt":"2026-01-01T00:05:00Z"})");
}

TEST(PublicationRecordsTest, DigestsCoverTheContentInTheirKeyOrder) {
  PublishPreview p = samplePreview();
  p.Items.resize(2);
  EXPECT_EQ(publishDigest(p),
            base::sha256Hex(
                R"({"Repository":"Octo/Widgets","Number":7,"HeadSHA":"abc","Items":[)"
                R"({"draftId":"g1","kind":"general","body":"A"},)"
                R"({"draftId":"i1","kind":"inline","body":"range","path":"a.txt","startLine":10,)"
                R"("startSide":"RIGHT","line":12,"side":"RIGHT"}],"Event":"COMMENT"})"));
  // The token and the expiry are not content.
  PublishPreview later = p;
  later.Token = "other";
  later.ExpiresAt = base::Time::fromUnix(1);
  EXPECT_EQ(publishDigest(later), publishDigest(p));
  later.Items[0].Body = "A ";
  EXPECT_NE(publishDigest(later), publishDigest(p));

  ThreadReplyPreview r{"t", "d", "Octo/Widgets", 7, "abc", 100, "alice", "a.txt", " hi ", {}};
  EXPECT_EQ(threadReplyDigest(r),
            base::sha256Hex(R"({"Repository":"Octo/Widgets","Number":7,"HeadSHA":"abc",)"
                            R"("RootCommentID":100,"Body":" hi "})"));
}

TEST(PublicationRecordsTest, ReviewPayload) {
  EXPECT_EQ(buildReviewPayload(samplePreview()),
            R"({"commit_id":"abc","body":"A\n\nB","event":"COMMENT","comments":[)"
            R"({"path":"a.txt","start_line":10,"start_side":"RIGHT","line":12,"side":"RIGHT",)"
            R"("body":"range"},{"path":"b.txt","line":5,"side":"LEFT","body":"one"}]})");
  PublishPreview approve;
  approve.HeadSHA = "abc";
  approve.Event = "APPROVE";
  EXPECT_EQ(buildReviewPayload(approve), R"({"commit_id":"abc","body":"","event":"APPROVE"})");
  approve.Event = "";
  EXPECT_EQ(buildReviewPayload(approve), R"({"commit_id":"abc","body":"","event":"COMMENT"})");
}

TEST(PublicationRecordsTest, Receipts) {
  struct Case {
    std::string response;
    std::optional<ReviewReceipt> want;
  };
  const Case cases[] = {
      {R"({"id":12,"html_url":"u","state":"COMMENTED"})", ReviewReceipt{12, "u"}},
      {R"({"ID":9223372036854775807})", ReviewReceipt{9223372036854775807, ""}},
      {R"({"id":12,"html_url":null})", ReviewReceipt{12, ""}},
      {"{}", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"id":"12"})", std::nullopt},
      {R"({"id":0})", std::nullopt},
      {R"({"id":-4})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":12.0})", std::nullopt},
      {R"({"id":18446744073709551615})", std::nullopt},
      {R"({"id":12,"html_url":5})", std::nullopt},
      {"[]", std::nullopt},
      {"created", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    base::Expected<ReviewReceipt> got = decodeReviewReceipt(c.response);
    if (c.want) {
      ASSERT_TRUE(got) << c.response;
      EXPECT_EQ(got->ID, c.want->ID) << c.response;
      EXPECT_EQ(got->URL, c.want->URL) << c.response;
    } else {
      ASSERT_FALSE(got) << c.response;
      EXPECT_EQ(got.error().text(), kMalformedReceipt) << c.response;
    }
  }
}

// --- Through App -------------------------------------------------------------------------------

class PublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.pullRequest(
        7, [](GitOrigin& o) { o.write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n"); },
        [](GitOrigin& o) { o.write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n12\nnew\n"); });
    session_ = env_.open(7);
    env_.publishContext(7, session_.HeadSHA, FakeAnswer::ok("[[]]"));
  }

  App& app() { return *env_.app; }
  persistence::Store& store() { return env_.app->storeForTest(); }

  std::string draft(const std::string& body, std::string kind = "general",
                    std::optional<int64_t> start = {}, std::string startSide = "",
                    std::optional<int64_t> line = {}, std::string side = "") {
    std::string path = kind == "inline" ? "a.txt" : "";
    CommentInput in{"",    session_.ID,          "",   std::move(kind), body, std::move(path),
                    start, std::move(startSide), line, std::move(side)};
    auto c = app().SaveDraftComment(in);
    EXPECT_TRUE(c) << c.error().text();
    return c ? c->ID : std::string();
  }
  // A comment written straight into the store, as another version or a failed write may leave.
  std::string storedComment(domain::ReviewComment c) {
    c.ID = *newID();
    c.SessionID = session_.ID;
    if (c.Status.empty()) c.Status = "draft";
    EXPECT_TRUE(store().SaveComment(env_.ctx(), c));
    return c.ID;
  }
  CommentInput edit(const std::string& id, const std::string& body) {
    return {id, session_.ID, "", "general", body, "", {}, "", {}, ""};
  }

  static std::vector<FakeArg> postArgs() {
    return {"api", "--method", "POST", ReviewAppEnv::pullPath(7) + "/reviews", "--input", "-"};
  }
  void answerPost(FakeAnswer answer) { env_.gh.on(postArgs(), std::move(answer)); }
  // GitHub answers the POST with the receipt only once the second file exists; the first
  // exists once the POST is held.
  std::pair<std::string, std::string> holdPost() {
    std::string held = env_.dir.join("post-held");
    std::string release = env_.dir.join("post-release");
    FakeAnswer answer;
    answer.touch(held).waitFor(release, 20s).out(kReceipt);
    answerPost(answer);
    return {held, release};
  }
  std::vector<testing::FakeCall> posts() const {
    return env_.gh.callsWith(
        {"api", "--method", "POST", ReviewAppEnv::pullPath(7) + "/reviews", "--input", "-"});
  }
  size_t pullReads() const { return env_.gh.callsWith({"api", ReviewAppEnv::pullPath(7)}).size(); }

  PublishPreview prepare(const std::vector<std::string>& drafts, const std::string& event) {
    auto p = app().publications().PrepareReview(session_.ID, drafts, event);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : PublishPreview{};
  }
  std::string confirmError(const PublishPreview& p) {
    auto r = app().publications().ConfirmPublish(p.Token, p.Digest);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().text();
  }
  std::string publicationState(const PublishPreview& p) {
    auto pub = store().GetReviewPublication(env_.ctx(), p.Token, p.Digest);
    return pub ? pub->State : "(" + pub.error().text() + ")";
  }
  domain::ReviewComment storedDraft(const std::string& id) {
    for (const domain::ReviewComment& c : env_.stored(session_.ID).Comments) {
      if (c.ID == id) return c;
    }
    ADD_FAILURE() << "no comment " << id;
    return {};
  }

  ReviewAppEnv env_;
  domain::ReviewSession session_;
};

TEST_F(PublicationTest, PrepareReview) {
  std::string a = draft("A");
  std::string b = draft("B");
  std::string single = draft("single", "inline", {}, "", 12, "RIGHT");
  domain::ReviewComment swapped;
  swapped.Kind = "inline";
  swapped.Body = "swapped";
  swapped.Path = "a.txt";
  swapped.StartLine = 12;
  swapped.StartSide = "RIGHT";
  swapped.Line = 10;
  swapped.Side = "RIGHT";
  std::string backwards = storedComment(swapped);
  domain::ReviewComment outside = swapped;
  outside.StartLine.reset();
  outside.StartSide = "";
  outside.Line = 99;
  std::string offDiff = storedComment(outside);
  domain::ReviewComment blank;
  blank.Kind = "general";
  blank.Body = " \u00a0\n";
  std::string blankGeneral = storedComment(blank);
  std::string published = draft("already out");
  ASSERT_TRUE(store().SetCommentPublication(env_.ctx(), published, "published", "1", "u"));

  struct Case {
    std::string name;
    std::vector<std::string> drafts;
    std::string event;
    std::string error;               // empty: a preview
    std::string wantEvent;           // of the preview
    std::vector<std::string> items;  // draft IDs of the preview, in order
  };
  const std::string kLineAbsent = "inline comment line is not present in the pull request diff";
  const Case cases[] = {
      {"event trimmed and upper-cased", {a}, " \tapprove\n", "", "APPROVE", {a}},
      {"request changes", {single, a}, "request_changes", "", "REQUEST_CHANGES", {a, single}},
      {"unknown event", {a}, "MERGE", std::string(kInvalidReviewEvent)},
      {"empty event", {a}, "", std::string(kInvalidReviewEvent)},
      {"repeated ID counts once", {a, a, b}, "COMMENT", "", "COMMENT", {a, b}},
      {"items in the session's order", {b, a}, "COMMENT", "", "COMMENT", {a, b}},
      {"missing ID", {a, "missing"}, "COMMENT", std::string(kDraftsUnavailable)},
      {"not a draft", {published}, "COMMENT", std::string(kDraftsUnavailable)},
      {"comment with none", {}, "COMMENT", std::string(kDraftsUnavailable)},
      {"approve with none", {}, "APPROVE", "", "APPROVE", {}},
      {"request changes with only an inline draft",
       {single},
       "REQUEST_CHANGES",
       std::string(kRequestChangesNeedsGeneral)},
      {"request changes with a blank general draft",
       {blankGeneral},
       "REQUEST_CHANGES",
       std::string(kRequestChangesNeedsGeneral)},
      {"request changes with none",
       {},
       "REQUEST_CHANGES",
       std::string(kRequestChangesNeedsGeneral)},
      {"a swapped range", {backwards}, "COMMENT", "", "COMMENT", {backwards}},
      {"an anchor off the diff", {offDiff}, "COMMENT", kLineAbsent},
  };
  for (const Case& c : cases) {
    auto got = app().publications().PrepareReview(session_.ID, c.drafts, c.event);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->Event, c.wantEvent) << c.name;
    std::vector<std::string> ids;
    for (const PublishItem& item : got->Items) ids.push_back(item.DraftID);
    EXPECT_EQ(ids, c.items) << c.name;
    EXPECT_EQ(got->Repository, "Octo/Widgets");
    EXPECT_EQ(got->Number, 7);
    EXPECT_EQ(got->HeadSHA, session_.HeadSHA);
    EXPECT_EQ(got->Token.size(), 32u);
    EXPECT_EQ(got->Digest, publishDigest(*got));
  }

  // The swapped range is previewed normalised, the stored draft left as it is.
  auto range = app().publications().PreparePublish(session_.ID, {backwards});
  ASSERT_TRUE(range) << range.error().text();
  EXPECT_EQ(range->Event, "COMMENT");
  ASSERT_EQ(range->Items.size(), 1u);
  EXPECT_EQ(range->Items[0],
            (PublishItem{backwards, "inline", "swapped", "a.txt", 10, "RIGHT", 12, "RIGHT"}));
  EXPECT_EQ(storedDraft(backwards).StartLine, 12);
  // Five minutes from the clock's reading at the prepare.
  base::Time now = env_.clock->now();
  EXPECT_GT(range->ExpiresAt, now.add(299s));
  EXPECT_LE(range->ExpiresAt, now.add(kPreviewLifetime));

  EXPECT_FALSE(app().publications().PrepareReview("no-such-session", {a}, "COMMENT"));
  EXPECT_EQ(pullReads(), 1u);  // the open only: a preview never asks GitHub
}

TEST_F(PublicationTest, ANinthPreviewEvictsTheEarliestExpiry) {
  std::string a = draft("A");
  std::vector<PublishPreview> previews;
  for (int i = 0; i < 9; ++i) previews.push_back(prepare({a}, "COMMENT"));
  answerPost(FakeAnswer::fail(1, "HTTP 502: Bad Gateway\n"));
  size_t reads = pullReads();
  EXPECT_EQ(confirmError(previews[0]), kPublishConfirmationInvalid);
  EXPECT_EQ(pullReads(), reads);  // not held: nothing asked of GitHub
  // The second is still held: its confirmation goes to GitHub.
  EXPECT_TRUE(confirmError(previews[1]).starts_with("publish GitHub review: "));
  EXPECT_EQ(pullReads(), reads + 1);
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(PublicationTest, AnExpiredPreviewIsDroppedByTheNextPrepare) {
  std::string a = draft("A");
  PublishPreview first = prepare({a}, "COMMENT");
  env_.clock->advance(kPreviewLifetime + 1s);
  prepare({a}, "COMMENT");
  // Back within the first one's lifetime: had it been kept, it would confirm now.
  env_.clock->advance(-(kPreviewLifetime + 1s));
  size_t reads = pullReads();
  EXPECT_EQ(confirmError(first), kPublishConfirmationInvalid);
  EXPECT_EQ(pullReads(), reads);
}

TEST_F(PublicationTest, RefusedConfirmationsConsumeThePreview) {
  std::string a = draft("A");
  answerPost(FakeAnswer::ok(kReceipt));
  size_t reads = pullReads();

  PublishPreview wrong = prepare({a}, "COMMENT");
  EXPECT_EQ(app().publications().ConfirmPublish(wrong.Token, wrong.Digest + "0").error().text(),
            kPublishConfirmationInvalid);
  EXPECT_EQ(confirmError(wrong), kPublishConfirmationInvalid);

  PublishPreview expired = prepare({a}, "COMMENT");
  env_.clock->advance(kPreviewLifetime + 1ms);
  EXPECT_EQ(confirmError(expired), kPublishConfirmationInvalid);
  EXPECT_EQ(pullReads(), reads);

  PublishPreview discarded = prepare({a}, "COMMENT");
  EXPECT_TRUE(app().publications().DiscardPublishPreview(discarded.Token));
  EXPECT_TRUE(app().publications().DiscardPublishPreview("unknown"));
  EXPECT_EQ(confirmError(discarded), kPublishConfirmationInvalid);
  EXPECT_EQ(confirmError(PublishPreview{}), kPublishConfirmationInvalid);

  // The head moved on GitHub since the preview.
  PublishPreview moved = prepare({a}, "COMMENT");
  testing::FixturePullRequest now = env_.moveHead(7, [](GitOrigin& o) { o.write("b.txt", "b\n"); });
  env_.publishContext(7, now.revisions.HeadSHA, FakeAnswer::ok("[[]]"));
  EXPECT_EQ(confirmError(moved), kPublishHeadMoved);
  EXPECT_EQ(confirmError(moved), kPublishConfirmationInvalid);

  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(storedDraft(a).Status, "draft");
  for (const PublishPreview& p : {wrong, expired, discarded, moved}) {
    EXPECT_TRUE(base::is(store().GetReviewPublication(env_.ctx(), p.Token, p.Digest).error(),
                         persistence::ErrNotFound));
  }
}

TEST_F(PublicationTest, AFailedPostLeavesThePublicationUncertain) {
  std::string a = draft("A");
  std::string b = draft("B");
  PublishPreview first = prepare({a, b}, "COMMENT");
  PublishPreview sharing = prepare({b}, "COMMENT");
  answerPost(FakeAnswer::fail(1, "HTTP 502: Bad Gateway\n"));

  EXPECT_TRUE(confirmError(first).starts_with("publish GitHub review: "));
  EXPECT_EQ(publicationState(first), "publishing");
  // GitHub cannot say what became of it (the fake answers no account): nothing is sent again.
  EXPECT_EQ(confirmError(sharing), kPublicationUncertain);
  EXPECT_EQ(confirmError(first), kPublicationUncertain);
  EXPECT_EQ(confirmError(first), kPublicationUncertain);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(storedDraft(a).Status, "draft");
  EXPECT_EQ(storedDraft(b).Status, "draft");
}

// A review GitHub refused, or a request that never left, is no publication: it ends failed, its
// drafts keep their text and can be published again, and the error says what GitHub said.
TEST_F(PublicationTest, ARefusedPublicationEndsFailedAndFreesItsDrafts) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string said;
  };
  const Case cases[] = {
      {"a validation refusal",
       FakeAnswer::fail(1, "gh: Validation Failed (HTTP 422)\nPull request review thread line "
                           "must be part of the diff\n"),
       "gh: Validation Failed (HTTP 422)\nPull request review thread line must be part of the "
       "diff"},
      {"gh signed out", FakeAnswer::fail(4, std::string(testing::kGhSignedOutStderr)),
       "gh auth login"},
      {"bad credentials", FakeAnswer::fail(1, "gh: Bad credentials (HTTP 401)\n"),
       "gh: Bad credentials (HTTP 401)"},
      {"a refusal without a body",
       FakeAnswer::fail(1, "gh: Resource not accessible by integration (HTTP 403)\n"),
       "gh: Resource not accessible by integration (HTTP 403)"},
  };
  for (const Case& c : cases) {
    std::string a = draft("A " + c.name);
    std::string range = draft("range " + c.name, "inline", 10, "RIGHT", 12, "RIGHT");
    PublishPreview p = prepare({a, range}, "COMMENT");
    answerPost(c.answer);
    std::string error = confirmError(p);
    EXPECT_TRUE(error.starts_with("publish GitHub review: ")) << c.name << ": " << error;
    EXPECT_NE(error.find(c.said), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(publicationState(p), "failed") << c.name;
    EXPECT_EQ(storedDraft(a).Status, "draft") << c.name;
    EXPECT_EQ(storedDraft(a).Body, "A " + c.name) << c.name;
    EXPECT_EQ(storedDraft(range).Status, "draft") << c.name;
    // Confirmed again by its token, it says GitHub did not publish it; nothing is posted.
    size_t sent = posts().size();
    EXPECT_EQ(confirmError(p), kPublicationNotCreated) << c.name;
    EXPECT_EQ(posts().size(), sent) << c.name;

    // The same drafts publish with a new preview, without asking GitHub about the failed one.
    answerPost(FakeAnswer::ok(kReceipt));
    PublishPreview again = prepare({a, range}, "COMMENT");
    auto published = app().publications().ConfirmPublish(again.Token, again.Digest);
    ASSERT_TRUE(published) << c.name << ": " << published.error().text();
    EXPECT_EQ(published->size(), 2u) << c.name;
    EXPECT_EQ(posts().size(), sent + 1) << c.name;
    EXPECT_EQ(publicationState(p), "failed") << c.name;
  }
  EXPECT_TRUE(env_.gh.callsWith({"api", "user"}).empty());

  // A failed publication keeps its session from nothing.
  ASSERT_TRUE(app().archive().ArchiveSession(session_.ID));
  EXPECT_TRUE(app().archive().DeleteArchivedSession(session_.ID));
}

// What GitHub's reviews of the pull request show of a publication whose POST got no answer.
class UnansweredPublicationTest : public PublicationTest {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    env_.gh.on({"api", "user"}, FakeAnswer::ok(testing::userJSON("me")));
  }
  // GitHub's reviews of the pull request, answered from now on, one page after the other; a
  // review whose comments were not declared has none.
  void reviewsOnGitHub(const std::vector<std::string>& reviews,
                       const std::vector<std::string>& nextPage = {}) {
    std::string pages = "[[" + base::join(reviews, ",") + "]";
    if (!nextPage.empty()) pages += ",[" + base::join(nextPage, ",") + "]";
    env_.publishContext(7, session_.HeadSHA, FakeAnswer::ok(pages + "]"));
    for (const std::vector<std::string>* page : {&reviews, &nextPage}) {
      for (const std::string& r : *page) {
        int64_t id = base::json::parse(r)->at("id").get<int64_t>();
        if (!withComments_.contains(id)) commentsOnGitHub(id, {});
      }
    }
  }
  // The comments GitHub lists for the review, answered from now on.
  void commentsOnGitHub(int64_t reviewID, const std::vector<std::string>& comments) {
    commentsAnswer(reviewID, FakeAnswer::ok("[[" + base::join(comments, ",") + "]]"));
  }
  void commentsAnswer(int64_t reviewID, FakeAnswer answer) {
    withComments_.insert(reviewID);
    env_.gh.on(testing::reviewCommentsArgs(ReviewAppEnv::pullPath(7), reviewID), std::move(answer));
  }
  static std::string review(int64_t id, const std::string& login, const std::string& commit,
                            const std::string& body, const std::string& state = "COMMENTED",
                            const std::string& submittedAt = "2026-01-01T00:00:00Z") {
    base::json::Value r = {{"id", id},
                           {"user", {{"login", login}}},
                           {"body", body},
                           {"state", state},
                           {"html_url", "https://github.com/r/" + std::to_string(id)},
                           {"commit_id", commit},
                           {"submitted_at", submittedAt}};
    return base::json::dump(r);
  }
  // A comment of review `reviewID` on a.txt as GitHub lists it.
  static std::string comment(int64_t reviewID, const std::string& body, int64_t line = 12,
                             const std::string& side = "RIGHT", const std::string& path = "a.txt") {
    static int64_t next = 5000;
    return testing::reviewCommentJSON(++next, reviewID, path, line, side, body);
  }
  // Reviews that are not the publication of body "A" by "me" at the head.
  std::vector<std::string> others() const {
    return {review(1, "someone", session_.HeadSHA, "A"), review(2, "me", session_.HeadSHA, "A "),
            review(3, "me", session_.BaseSHA, "A")};
  }
  // A publication of the draft whose POST ended with a server error.
  PublishPreview unanswered(const std::string& id) {
    PublishPreview p = prepare({id}, "COMMENT");
    answerPost(FakeAnswer::fail(1, "gh: Bad Gateway (HTTP 502)\n"));
    std::string error = confirmError(p);
    EXPECT_EQ(error,
              "publish GitHub review: gh exited with code 1: exit status 1: gh: Bad Gateway "
              "(HTTP 502)");
    EXPECT_EQ(publicationState(p), "publishing");
    return p;
  }

  std::set<int64_t> withComments_;
};

TEST_F(UnansweredPublicationTest, AReviewGitHubCreatedIsFoundByTheNextConfirmation) {
  std::string a = draft("A");
  PublishPreview first = unanswered(a);
  std::vector<std::string> reviews = others();
  reviews.push_back(review(999, "Me", session_.HeadSHA, "A"));
  reviewsOnGitHub(reviews);

  // The drafts confirmed again: GitHub has the review, so nothing is posted, and the answer is
  // the drafts as GitHub has them, as a confirmation that sent them would give.
  PublishPreview again = prepare({a}, "COMMENT");
  auto answered = app().publications().ConfirmPublish(again.Token, again.Digest);
  ASSERT_TRUE(answered) << answered.error().text();
  ASSERT_EQ(answered->size(), 1u);
  EXPECT_EQ((*answered)[0].ID, a);
  EXPECT_EQ((*answered)[0].Status, "published");
  EXPECT_EQ((*answered)[0].GitHubID, "999");
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(publicationState(first), "applied");
  EXPECT_TRUE(base::is(store().GetReviewPublication(env_.ctx(), again.Token, again.Digest).error(),
                       persistence::ErrNotFound));
  domain::ReviewComment published = storedDraft(a);
  EXPECT_EQ(published.Status, "published");
  EXPECT_EQ(published.GitHubID, "999");
  EXPECT_EQ(published.GitHubURL, "https://github.com/r/999");
  // The same preview confirmed once more answers the same; with another digest it is refused.
  auto twice = app().publications().ConfirmPublish(again.Token, again.Digest);
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(*twice, *answered);
  EXPECT_EQ(app().publications().ConfirmPublish(again.Token, again.Digest + "0").error().text(),
            kPublishConfirmationInvalid);
  EXPECT_EQ(posts().size(), 1u);
  // The first token now finishes like any confirmed publication.
  auto comments = app().publications().ConfirmPublish(first.Token, first.Digest);
  ASSERT_TRUE(comments) << comments.error().text();
  ASSERT_EQ(comments->size(), 1u);
  EXPECT_EQ((*comments)[0].GitHubID, "999");
  EXPECT_EQ(posts().size(), 1u);
}

// A publication of inline drafts alone has an empty body, as has many a review GitHub lists (a
// line comment left on GitHub's site, a thread reply, another publication): a review is the
// publication only when its own comments are the publication's and it was submitted after the
// publication was recorded, less a few minutes for the clocks.
TEST_F(UnansweredPublicationTest, AnInlineOnlyPublicationIsFoundByItsComments) {
  auto outdated = [](int64_t reviewID, const std::string& body) {
    // A later push moved the line out of the diff: GitHub keeps it as the original line only.
    base::json::Value c = base::json::parse(comment(reviewID, body)).value();
    c["line"] = nullptr;
    return base::json::dump(c);
  };
  auto reply = [](int64_t reviewID, const std::string& body) {
    return testing::reviewCommentJSON(4000 + reviewID, reviewID, "a.txt", 12, "RIGHT", body, 77);
  };
  struct Case {
    std::string name;
    std::string submittedAt;
    std::function<std::vector<std::string>(int64_t review, const std::string& body)> comments;
    bool found;
  };
  const Case cases[] = {
      {"its own comment", "2026-01-01T00:00:00Z",
       [](int64_t r, const std::string& b) { return std::vector{comment(r, b)}; }, true},
      {"submitted four minutes before it was recorded", "2025-12-31T23:56:00Z",
       [](int64_t r, const std::string& b) { return std::vector{comment(r, b)}; }, true},
      {"the line outdated since", "2026-01-01T00:00:00Z",
       [&](int64_t r, const std::string& b) { return std::vector{outdated(r, b)}; }, true},
      {"the same comment left an hour before", "2025-12-31T23:00:00Z",
       [](int64_t r, const std::string& b) { return std::vector{comment(r, b)}; }, false},
      {"no comment", "2026-01-01T00:00:00Z",
       [](int64_t, const std::string&) { return std::vector<std::string>{}; }, false},
      {"another body", "2026-01-01T00:00:00Z",
       [](int64_t r, const std::string& b) { return std::vector{comment(r, b + " ")}; }, false},
      {"another line", "2026-01-01T00:00:00Z",
       [](int64_t r, const std::string& b) { return std::vector{comment(r, b, 11)}; }, false},
      {"another side", "2026-01-01T00:00:00Z",
       [](int64_t r, const std::string& b) { return std::vector{comment(r, b, 12, "LEFT")}; },
       false},
      {"another file", "2026-01-01T00:00:00Z",
       [](int64_t r, const std::string& b) {
         return std::vector{comment(r, b, 12, "RIGHT", "b.txt")};
       },
       false},
      {"one comment more", "2026-01-01T00:00:00Z",
       [](int64_t r, const std::string& b) {
         return std::vector{comment(r, b), comment(r, "and this")};
       },
       false},
      {"a thread reply", "2026-01-01T00:00:00Z",
       [&](int64_t r, const std::string& b) { return std::vector{reply(r, b)}; }, false},
  };
  int64_t id = 300;
  for (const Case& c : cases) {
    const std::string body = "on the new line: " + c.name;
    std::string d = draft(body, "inline", {}, "", 12, "RIGHT");
    PublishPreview p = unanswered(d);
    ++id;
    commentsOnGitHub(id, c.comments(id, body));
    reviewsOnGitHub({review(id, "me", session_.HeadSHA, "", "COMMENTED", c.submittedAt)});
    ASSERT_TRUE(app().RefreshPullRequestContext(session_.ID)) << c.name;
    EXPECT_EQ(publicationState(p), c.found ? "applied" : "failed") << c.name;
    domain::ReviewComment stored = storedDraft(d);
    EXPECT_EQ(stored.Status, c.found ? "published" : "draft") << c.name;
    EXPECT_EQ(stored.GitHubID, c.found ? std::to_string(id) : "") << c.name;
  }
}

// Two inline publications GitHub did not answer, of which it created only the second: the
// second takes its review, and the first, never sent, frees its draft.
TEST_F(UnansweredPublicationTest, OfTwoUnansweredPublicationsEachTakesOnlyItsOwnReview) {
  std::string first = draft("first", "inline", {}, "", 12, "RIGHT");
  std::string second = draft("second", "inline", {}, "", 12, "RIGHT");
  PublishPreview lost = unanswered(first);
  PublishPreview created = unanswered(second);
  commentsOnGitHub(410, {comment(410, "second")});
  reviewsOnGitHub({review(410, "me", session_.HeadSHA, "")});
  ASSERT_TRUE(app().RefreshPullRequestContext(session_.ID));
  EXPECT_EQ(publicationState(lost), "failed");
  EXPECT_EQ(publicationState(created), "applied");
  EXPECT_EQ(storedDraft(first).Status, "draft");
  EXPECT_EQ(storedDraft(second).Status, "published");
  EXPECT_EQ(storedDraft(second).GitHubID, "410");

  // Published again, the first reaches GitHub once more, the second never.
  answerPost(FakeAnswer::ok(kReceipt));
  PublishPreview again = prepare({first}, "COMMENT");
  ASSERT_TRUE(app().publications().ConfirmPublish(again.Token, again.Digest));
  ASSERT_EQ(posts().size(), 3u);
  EXPECT_NE(posts()[2].input.find(R"("body":"first")"), std::string::npos);
}

// GitHub failing to list a review's comments cannot tell whether the review is the
// publication: it stays not yet known, and is settled once GitHub answers.
TEST_F(UnansweredPublicationTest, AReviewWhoseCommentsCannotBeReadLeavesItUnknown) {
  std::string d = draft("inline only", "inline", {}, "", 12, "RIGHT");
  PublishPreview p = unanswered(d);
  commentsAnswer(420, FakeAnswer::fail(1, "gh: Bad Gateway (HTTP 502)\n"));
  reviewsOnGitHub({review(420, "me", session_.HeadSHA, "")});
  ASSERT_TRUE(app().RefreshPullRequestContext(session_.ID));
  EXPECT_EQ(publicationState(p), "publishing");
  EXPECT_EQ(confirmError(p), kPublicationUncertain);
  EXPECT_EQ(storedDraft(d).Status, "draft");

  commentsOnGitHub(420, {comment(420, "inline only")});
  ASSERT_TRUE(app().RefreshPullRequestContext(session_.ID));
  EXPECT_EQ(publicationState(p), "applied");
  EXPECT_EQ(storedDraft(d).GitHubID, "420");
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(UnansweredPublicationTest, WithoutTheReviewOnGitHubTheDraftsPublishOnce) {
  std::string a = draft("A");
  PublishPreview first = unanswered(a);
  // GitHub cannot be asked yet: the outcome stays unknown and nothing is sent.
  env_.gh.on({"api", "user"}, FakeAnswer::fail(1, "error connecting to api.github.com\n"));
  PublishPreview blocked = prepare({a}, "COMMENT");
  EXPECT_EQ(confirmError(blocked), kPublicationUncertain);
  EXPECT_EQ(publicationState(first), "publishing");
  EXPECT_EQ(posts().size(), 1u);

  env_.gh.on({"api", "user"}, FakeAnswer::ok(testing::userJSON("me")));
  reviewsOnGitHub(others());
  answerPost(FakeAnswer::ok(kReceipt));
  PublishPreview again = prepare({a}, "COMMENT");
  auto published = app().publications().ConfirmPublish(again.Token, again.Digest);
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(publicationState(first), "failed");
  EXPECT_EQ(publicationState(again), "applied");
  EXPECT_EQ(storedDraft(a).GitHubID, "12345");
  ASSERT_EQ(posts().size(), 2u);  // one for each publication, the first never created
  EXPECT_EQ(confirmError(first), kPublicationNotCreated);
  EXPECT_EQ(posts().size(), 2u);
}

// The process ended between recording the publication and sending it; a new App learns the
// outcome from GitHub, on the confirmation or on a refresh of the discussion.
TEST_F(UnansweredPublicationTest, APublicationCutShortByARestartIsSettledFromGitHub) {
  std::string a = draft("A");
  std::string b = draft("B");
  // Recorded as an earlier version did, without the commit and body it would send.
  auto recordedThenRestarted = [&](const std::string& id) {
    PublishPreview p = prepare({id}, "COMMENT");
    EXPECT_TRUE(store().StartReviewPublication(env_.ctx(), p.Token, p.Digest, session_.ID,
                                               ReviewAppEnv::ref(7), p.HeadSHA, p.Event, {id}));
    env_.reopen();
    return p;
  };
  std::vector<std::string> reviews = others();
  reviews.push_back(review(501, "me", session_.HeadSHA, "A"));
  reviewsOnGitHub(reviews);

  // GitHub has A's review: the confirmation finishes it.
  PublishPreview byConfirm = recordedThenRestarted(a);
  ASSERT_TRUE(env_.app);
  auto confirmed = app().publications().ConfirmPublish(byConfirm.Token, byConfirm.Digest);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  ASSERT_EQ(confirmed->size(), 1u);
  EXPECT_EQ((*confirmed)[0].GitHubID, "501");
  EXPECT_EQ(publicationState(byConfirm), "applied");

  // B's was never created: a refresh ends it, and its draft is free again.
  PublishPreview byRefresh = recordedThenRestarted(b);
  ASSERT_TRUE(env_.app);
  ASSERT_TRUE(app().RefreshPullRequestContext(session_.ID));
  EXPECT_EQ(publicationState(byRefresh), "failed");
  EXPECT_EQ(storedDraft(b).Status, "draft");
  EXPECT_EQ(confirmError(byRefresh), kPublicationNotCreated);
  EXPECT_TRUE(posts().empty());
}

TEST_F(UnansweredPublicationTest, TheCleanUpJobSettlesAndThenPurges) {
  std::string a = draft("A");
  PublishPreview p = unanswered(a);
  ASSERT_TRUE(app().archive().ArchiveSession(session_.ID));
  EXPECT_FALSE(app().archive().DeleteArchivedSession(session_.ID));
  ASSERT_TRUE(app().archive().SetArchiveRetentionDays(1));
  env_.clock->advance(std::chrono::hours(49));
  reviewsOnGitHub(others());
  ASSERT_TRUE(app().archive().runArchiveCleanup(env_.ctx()));
  EXPECT_TRUE(base::is(store().GetSession(env_.ctx(), session_.ID).error(),
                       persistence::ErrNotFound));
  EXPECT_EQ(posts().size(), 1u);
}

// A clean-up whose bundle scavenge fails still settles what GitHub left unanswered, and purges
// nothing until a run whose scavenge succeeds.
TEST_F(UnansweredPublicationTest, ACleanUpWhoseScavengeFailsStillSettles) {
  std::string a = draft("A");
  PublishPreview p = unanswered(a);
  ASSERT_TRUE(app().archive().ArchiveSession(session_.ID));
  ASSERT_TRUE(app().archive().SetArchiveRetentionDays(1));
  env_.clock->advance(std::chrono::hours(49));
  reviewsOnGitHub(others());
  // The bundle root is a link: the scavenger refuses it.
  std::string root = analysisbundle::BundleRoot(app().paths().Root);
  std::string elsewhere = env_.dir.join("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), root.c_str()), 0);

  base::Status linked = app().archive().runArchiveCleanup(env_.ctx());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "analysis bundle root is unavailable or unsafe");
  EXPECT_EQ(publicationState(p), "failed");
  EXPECT_EQ(storedDraft(a).Status, "draft");
  EXPECT_TRUE(store().GetSession(env_.ctx(), session_.ID));

  ASSERT_EQ(::unlink(root.c_str()), 0);
  ASSERT_TRUE(app().archive().runArchiveCleanup(env_.ctx()));
  EXPECT_TRUE(
      base::is(store().GetSession(env_.ctx(), session_.ID).error(), persistence::ErrNotFound));
  EXPECT_EQ(posts().size(), 1u);
}

// Every end without GitHub's answer leaves the publication publishing, and the next
// confirmation of its drafts settles it without sending them again.
TEST_F(UnansweredPublicationTest, EveryEndWithoutAnAnswerIsSettledLater) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    bool created;
  };
  std::vector<Case> cases;
  cases.push_back({"gh killed mid-POST", FakeAnswer().killedBy(SIGKILL), true});
  cases.push_back({"gh killed mid-POST, nothing created", FakeAnswer().killedBy(SIGTERM), false});
  cases.push_back({"a server error", FakeAnswer::fail(1, "gh: Server Error (HTTP 500)\n"), true});
  cases.push_back({"no status at all", FakeAnswer::fail(1, "connection reset by peer\n"), false});
  int64_t id = 600;
  std::vector<std::string> reviews = others();
  for (const Case& c : cases) {
    std::string d = draft("body of " + c.name);
    PublishPreview p = prepare({d}, "COMMENT");
    answerPost(c.answer);
    std::string error = confirmError(p);
    EXPECT_TRUE(error.starts_with("publish GitHub review: ")) << c.name << ": " << error;
    EXPECT_EQ(publicationState(p), "publishing") << c.name;
    if (c.created) reviews.push_back(review(++id, "me", session_.HeadSHA, "body of " + c.name));
    reviewsOnGitHub(reviews);
    size_t sent = posts().size();
    answerPost(FakeAnswer::ok(kReceipt));
    PublishPreview again = prepare({d}, "COMMENT");
    auto confirmed = app().publications().ConfirmPublish(again.Token, again.Digest);
    if (c.created) {
      ASSERT_TRUE(confirmed) << c.name << ": " << confirmed.error().text();
      ASSERT_EQ(confirmed->size(), 1u) << c.name;
      EXPECT_EQ((*confirmed)[0].GitHubID, std::to_string(id)) << c.name;
      EXPECT_EQ(publicationState(p), "applied") << c.name;
      EXPECT_EQ(storedDraft(d).GitHubID, std::to_string(id)) << c.name;
      EXPECT_EQ(posts().size(), sent) << c.name;
    } else {
      ASSERT_TRUE(confirmed) << c.name << ": " << confirmed.error().text();
      EXPECT_EQ(publicationState(p), "failed") << c.name;
      EXPECT_EQ(posts().size(), sent + 1) << c.name;
    }
  }
}

// A settle while this process's own confirmation waits for GitHub's answer leaves that
// publication alone, though GitHub does not list its review yet.
TEST_F(UnansweredPublicationTest, ASettleLeavesAConfirmationInFlightAlone) {
  std::string a = draft("A");
  PublishPreview p = prepare({a}, "COMMENT");
  reviewsOnGitHub(others());
  auto [held, release] = holdPost();
  base::Expected<std::vector<domain::ReviewComment>> published = base::fail("not run");
  std::thread confirming(
      [&] { published = app().publications().ConfirmPublish(p.Token, p.Digest); });
  bool posting = ReviewAppEnv::waitForFile(held);
  if (posting) {
    EXPECT_TRUE(app().RefreshPullRequestContext(session_.ID));
    EXPECT_TRUE(app().archive().runArchiveCleanup(env_.ctx()));
    EXPECT_EQ(publicationState(p), "publishing");
  }
  testing::writeFile(release, "");
  confirming.join();
  ASSERT_TRUE(posting);
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(publicationState(p), "applied");
  EXPECT_EQ(storedDraft(a).GitHubID, "12345");
  EXPECT_EQ(posts().size(), 1u);
}

// gh sends the body byte for byte, so a review whose body differs by line endings or a final
// line feed is not taken for the publication: taking another review for it would mark drafts
// published that GitHub never got from here, while a publication ended as failed at worst shows
// the reviewer that review in the discussion before they publish again.
TEST_F(UnansweredPublicationTest, ABodyThatDiffersOnlyInLineEndingsIsAnotherReview) {
  std::string a = draft("first line\nsecond line");
  PublishPreview p = unanswered(a);
  reviewsOnGitHub({review(71, "me", session_.HeadSHA, "first line\r\nsecond line"),
                   review(72, "me", session_.HeadSHA, "first line\nsecond line\n")});
  ASSERT_TRUE(app().RefreshPullRequestContext(session_.ID));
  EXPECT_EQ(publicationState(p), "failed");
  EXPECT_EQ(storedDraft(a).Status, "draft");
}

// A pending review is a draft on GitHub and a review of another kind is another review: neither
// is the publication. An approval or a request for changes that was dismissed since still is.
TEST_F(UnansweredPublicationTest, OnlyASubmittedReviewOfThePublicationsKindIsIt) {
  struct Case {
    std::string event;
    std::string state;
    bool found;
  };
  const Case cases[] = {
      {"COMMENT", "PENDING", false},
      {"COMMENT", "APPROVED", false},
      {"COMMENT", "commented", true},
      {"APPROVE", "COMMENTED", false},
      {"APPROVE", "PENDING", false},
      {"APPROVE", "APPROVED", true},
      {"APPROVE", "DISMISSED", true},
      {"REQUEST_CHANGES", "COMMENTED", false},
      {"REQUEST_CHANGES", "CHANGES_REQUESTED", true},
  };
  int64_t id = 800;
  for (const Case& c : cases) {
    const std::string what = c.event + " seen as " + c.state;
    const std::string body = "about " + what;
    std::string d = draft(body);
    PublishPreview p = prepare({d}, c.event);
    answerPost(FakeAnswer::fail(1, "gh: Bad Gateway (HTTP 502)\n"));
    (void)confirmError(p);
    ASSERT_EQ(publicationState(p), "publishing") << what;
    reviewsOnGitHub({review(++id, "me", session_.HeadSHA, body, c.state)});
    ASSERT_TRUE(app().RefreshPullRequestContext(session_.ID)) << what;
    EXPECT_EQ(publicationState(p), c.found ? "applied" : "failed") << what;
    EXPECT_EQ(storedDraft(d).Status, c.found ? "published" : "draft") << what;
    EXPECT_EQ(storedDraft(d).GitHubID, c.found ? std::to_string(id) : "") << what;
  }
}

// A draft whose publication GitHub has not answered may be on GitHub already: it keeps its text
// until GitHub tells, and an edit or a delete first asks GitHub.
TEST_F(UnansweredPublicationTest, TheDraftsOfAnUnsettledPublicationWaitForGitHub) {
  std::string a = draft("A");
  std::string b = draft("B");
  std::string other = draft("other");
  // Two publications of the session that GitHub did not answer.
  PublishPreview first = unanswered(a);
  PublishPreview second = unanswered(b);
  const std::string awaits(kDraftAwaitsGitHub);
  auto saveError = [&](const std::string& id, const std::string& body) {
    auto saved = app().SaveDraftComment(edit(id, body));
    return saved ? std::string("(saved)") : saved.error().text();
  };
  auto deleteError = [&](const std::string& id) {
    base::Status deleted = app().DeleteDraftComment(id);
    return deleted ? std::string("(deleted)") : deleted.error().text();
  };

  env_.gh.on({"api", "user"}, FakeAnswer::fail(1, "error connecting to api.github.com\n"));
  EXPECT_EQ(saveError(a, "A edited"), "save comment: " + awaits);
  EXPECT_EQ(deleteError(b), "delete draft comment: " + awaits);
  {
    base::Status refused = app().DeleteDraftComment(b);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::is(refused.error(), persistence::ErrDraftReserved));
  }
  EXPECT_TRUE(app().SaveDraftComment(edit(other, "other edited")));
  EXPECT_EQ(storedDraft(a).Body, "A");
  EXPECT_EQ(storedDraft(b).Status, "draft");

  // GitHub has A's review, on the second page of its answer, and not B's: the edit finds A
  // published, and B is free again.
  env_.gh.on({"api", "user"}, FakeAnswer::ok(testing::userJSON("me")));
  reviewsOnGitHub(others(), {review(999, "me", session_.HeadSHA, "A")});
  EXPECT_EQ(saveError(a, "A edited"), "save comment: comment is not an editable draft");
  EXPECT_EQ(publicationState(first), "applied");
  EXPECT_EQ(publicationState(second), "failed");
  domain::ReviewComment published = storedDraft(a);
  EXPECT_EQ(published.Body, "A");
  EXPECT_EQ(published.Status, "published");
  EXPECT_EQ(published.GitHubID, "999");
  EXPECT_TRUE(app().DeleteDraftComment(b));
  EXPECT_EQ(posts().size(), 2u);
}

// An approval holds no drafts, so it is its own guard: while an earlier approval of the session
// waits for GitHub's answer, another is not sent.
TEST_F(UnansweredPublicationTest, AnApprovalGitHubDidNotAnswerIsNotSentAgain) {
  PublishPreview first = prepare({}, "APPROVE");
  answerPost(FakeAnswer::fail(1, "gh: Bad Gateway (HTTP 502)\n"));
  (void)confirmError(first);
  ASSERT_EQ(publicationState(first), "publishing");

  env_.gh.on({"api", "user"}, FakeAnswer::fail(1, "error connecting to api.github.com\n"));
  PublishPreview blocked = prepare({}, "APPROVE");
  EXPECT_EQ(confirmError(blocked), kPublicationUncertain);
  // A review of another kind does not wait for it.
  answerPost(FakeAnswer::ok(kReceipt));
  PublishPreview comment = prepare({draft("C")}, "COMMENT");
  EXPECT_TRUE(app().publications().ConfirmPublish(comment.Token, comment.Digest));
  EXPECT_EQ(posts().size(), 2u);

  env_.gh.on({"api", "user"}, FakeAnswer::ok(testing::userJSON("me")));
  reviewsOnGitHub({review(901, "me", session_.HeadSHA, "", "APPROVED")});
  PublishPreview again = prepare({}, "APPROVE");
  auto approved = app().publications().ConfirmPublish(again.Token, again.Digest);
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_TRUE(approved->empty());
  EXPECT_EQ(publicationState(first), "applied");
  EXPECT_EQ(posts().size(), 2u);
  // The approval GitHub has archives the session, as any approval does.
  EXPECT_EQ(env_.stored(session_.ID).ArchiveReason, "approved");
  ASSERT_TRUE(app().archive().RestoreSession(session_.ID));

  // Not on GitHub: the earlier one ends failed and the next approval is sent.
  PublishPreview lost = prepare({}, "APPROVE");
  answerPost(FakeAnswer::fail(1, "gh: Bad Gateway (HTTP 502)\n"));
  (void)confirmError(lost);
  reviewsOnGitHub({review(901, "me", session_.HeadSHA, "", "APPROVED")});
  answerPost(FakeAnswer::ok(kReceipt));
  PublishPreview sent = prepare({}, "APPROVE");
  EXPECT_TRUE(app().publications().ConfirmPublish(sent.Token, sent.Digest));
  EXPECT_EQ(publicationState(lost), "failed");
  EXPECT_EQ(posts().size(), 4u);
}

// An earlier confirmation GitHub created but gh reported as failed answers a later confirmation
// as published only when it held this preview's content. Otherwise what GitHub has is applied,
// nothing is sent, the answer names what was not sent, and a new preview sends it.
TEST_F(UnansweredPublicationTest, OnlyAnEarlierPublicationOfThisContentAnswersPublished) {
  struct Case {
    std::string name;
    std::vector<std::string> earlier;  // the earlier confirmation's general drafts
    std::string earlierEvent;
    std::string stateOnGitHub;
    std::vector<std::string> added;  // general drafts the later preview adds
    std::string event;               // the later preview's event
    std::string notSent;             // none: the preview's drafts are all on GitHub
    bool archived;  // GitHub has an approval, so the session is archived as approved
    std::vector<std::string> addedInline = {};  // inline drafts the later preview adds
    size_t keep = SIZE_MAX;  // how many of the earlier drafts the later preview keeps
  };
  const Case cases[] = {
      {"an approval after a comment review",
       {"A1"},
       "COMMENT",
       "COMMENTED",
       {},
       "APPROVE",
       "the approval",
       false},
      {"a wider comment review",
       {"A2"},
       "COMMENT",
       "COMMENTED",
       {"B2"},
       "COMMENT",
       "1 general comment",
       false},
      {"an approval with a message after a bare one",
       {},
       "APPROVE",
       "APPROVED",
       {"M3"},
       "APPROVE",
       "1 general comment",
       true},
      {"a request for changes with more drafts",
       {"A4"},
       "COMMENT",
       "COMMENTED",
       {"G4"},
       "REQUEST_CHANGES",
       "the request for changes, 1 general comment and 1 inline comment",
       false,
       {"I4"}},
      {"fewer drafts than GitHub has",
       {"A5", "B5"},
       "COMMENT",
       "COMMENTED",
       {},
       "COMMENT",
       "",
       false,
       {},
       1},
  };
  int64_t reviewID = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> earlier;
    for (const std::string& body : c.earlier) earlier.push_back(draft(body));
    PublishPreview first = prepare(earlier, c.earlierEvent);
    answerPost(FakeAnswer::fail(1, "gh: Bad Gateway (HTTP 502)\n"));
    (void)confirmError(first);
    ASSERT_EQ(publicationState(first), "publishing");
    ++reviewID;
    reviewsOnGitHub(
        {review(reviewID, "me", session_.HeadSHA, base::join(c.earlier, "\n\n"), c.stateOnGitHub)});
    const std::string receipt =
        fmt::format(R"({{"id":{},"html_url":"u{}"}})", reviewID + 50, reviewID + 50);
    answerPost(FakeAnswer::ok(receipt));
    const size_t sent = posts().size();

    std::vector<std::string> added;
    for (const std::string& body : c.added) added.push_back(draft(body));
    for (const std::string& body : c.addedInline) {
      added.push_back(draft(body, "inline", {}, "", 12, "RIGHT"));
    }
    std::vector<std::string> wider(earlier.begin(),
                                   earlier.begin() + std::min(c.keep, earlier.size()));
    wider.insert(wider.end(), added.begin(), added.end());
    PublishPreview later = prepare(wider, c.event);
    EXPECT_EQ(confirmError(later),
              c.notSent.empty()
                  ? "an earlier confirmation already published these drafts on GitHub in a "
                    "review that differs from this preview; nothing was sent"
                  : "an earlier confirmation already published part of this review on GitHub; "
                    "not sent: " +
                        c.notSent + "; make a new preview to send the rest");
    EXPECT_EQ(posts().size(), sent);
    // What GitHub has is applied as it is; the rest stays ready for a new preview.
    EXPECT_EQ(publicationState(first), "applied");
    EXPECT_TRUE(
        base::is(store().GetReviewPublication(env_.ctx(), later.Token, later.Digest).error(),
                 persistence::ErrNotFound));
    for (const std::string& id : earlier) {
      EXPECT_EQ(storedDraft(id).Status, "published");
      EXPECT_EQ(storedDraft(id).GitHubID, std::to_string(reviewID));
    }
    for (const std::string& id : added) EXPECT_EQ(storedDraft(id).Status, "draft");
    EXPECT_EQ(env_.stored(session_.ID).ArchiveReason, c.archived ? "approved" : "");
    if (c.archived) {
      ASSERT_TRUE(app().archive().RestoreSession(session_.ID));
    }
    if (c.notSent.empty()) continue;

    PublishPreview rest = prepare(added, c.event);
    auto published = app().publications().ConfirmPublish(rest.Token, rest.Digest);
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_EQ(published->size(), added.size());
    EXPECT_EQ(posts().size(), sent + 1);
    if (c.event == "APPROVE") {
      ASSERT_TRUE(app().archive().RestoreSession(session_.ID));
    }
  }
}

TEST_F(PublicationTest, MalformedReceiptsLeaveThePublicationPublishing) {
  for (std::string_view receipt : {"{}", R"({"id":null})", R"({"id":"12"})", R"({"id":0})",
                                   R"({"id":1.5})", "[]", "review created"}) {
    std::string id = draft("about " + std::string(receipt));
    PublishPreview p = prepare({id}, "COMMENT");
    answerPost(FakeAnswer::ok(receipt));
    EXPECT_EQ(confirmError(p), kMalformedReceipt) << receipt;
    EXPECT_EQ(publicationState(p), "publishing") << receipt;
    EXPECT_EQ(confirmError(p), kPublicationUncertain) << receipt;
    domain::ReviewComment stored = storedDraft(id);
    EXPECT_EQ(stored.Status, "draft") << receipt;
    EXPECT_EQ(stored.GitHubID, "") << receipt;
  }
  EXPECT_EQ(posts().size(), 7u);
}

TEST_F(PublicationTest, ASuccessfulConfirmationPublishesTheDrafts) {
  std::string a = draft("A");
  std::string range = draft("range", "inline", 10, "RIGHT", 12, "RIGHT");
  std::string b = draft("B");
  std::string left = draft("left out");
  PublishPreview p = prepare({b, range, a}, "comment");
  answerPost(FakeAnswer::ok(kReceipt));

  auto published = app().publications().ConfirmPublish(p.Token, p.Digest);
  ASSERT_TRUE(published) << published.error().text();
  ASSERT_EQ(published->size(), 3u);
  std::vector<std::string> ids;
  for (const domain::ReviewComment& c : *published) {
    ids.push_back(c.ID);
    EXPECT_EQ(c.Status, "published");
    EXPECT_EQ(c.GitHubID, "12345");
    EXPECT_EQ(c.GitHubURL, kReviewURL);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{a, range, b}));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(
      posts()[0].input,
      R"({"commit_id":")" + session_.HeadSHA +
          R"(","body":"A\n\nB","event":"COMMENT","comments":[{"path":"a.txt",)"
          R"("start_line":10,"start_side":"RIGHT","line":12,"side":"RIGHT","body":"range"}]})");
  EXPECT_EQ(publicationState(p), "applied");
  EXPECT_EQ(storedDraft(a).Status, "published");
  EXPECT_EQ(storedDraft(left).Status, "draft");
  EXPECT_FALSE(env_.stored(session_.ID).ArchivedAt);

  // Confirmed again, the same comments come back from the store; nothing is posted.
  auto again = app().publications().ConfirmPublish(p.Token, p.Digest);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *published);
  EXPECT_EQ(posts().size(), 1u);
  // A published draft is no longer editable.
  EXPECT_EQ(app().SaveDraftComment(edit(a, "later")).error().text(),
            "save comment: comment is not an editable draft");
}

// A stale session with an analysis shows, and checks drafts against, the analysed head; its
// inline drafts go to GitHub on that head, where their lines are. The head-moved check still
// compares GitHub's head with the session's.
TEST_F(PublicationTest, AStaleSessionsInlineDraftsArePublishedOnTheAnalysedHead) {
  const std::string analysedHead = session_.HeadSHA;
  ASSERT_TRUE(store().SaveAnalysis(env_.ctx(), session_.ID,
                                   testing::analysisAt(session_.BaseSHA, analysedHead)));
  // Three lines come before every line of a.txt at the new head.
  testing::FixturePullRequest moved = env_.moveHead(7, [](GitOrigin& o) {
    o.write("a.txt", "x\ny\nz\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n12\nnew\n");
  });
  env_.publishContext(7, moved.revisions.HeadSHA, FakeAnswer::ok("[[]]"));
  session_ = env_.open(7);
  ASSERT_TRUE(session_.IsStale);
  ASSERT_EQ(session_.HeadSHA, moved.revisions.HeadSHA);

  std::string general = draft("overall");
  std::string single = draft("the new line", "inline", {}, "", 12, "RIGHT");
  PublishPreview p = prepare({general, single}, "COMMENT");
  EXPECT_EQ(p.HeadSHA, moved.revisions.HeadSHA);
  answerPost(FakeAnswer::ok(kReceipt));
  auto published = app().publications().ConfirmPublish(p.Token, p.Digest);
  ASSERT_TRUE(published) << published.error().text();
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].input, R"({"commit_id":")" + analysedHead +
                                  R"(","body":"overall","event":"COMMENT","comments":[)"
                                  R"({"path":"a.txt","line":12,"side":"RIGHT",)"
                                  R"("body":"the new line"}]})");
  const std::string atCommit = env_.origin.git({"show", analysedHead + ":a.txt"});
  std::vector<std::string_view> lines = base::split(atCommit, '\n');
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[11], "new");

  // The head moving on GitHub after the preview still refuses the confirmation.
  PublishPreview later = prepare({draft("later")}, "COMMENT");
  testing::FixturePullRequest again =
      env_.moveHead(7, [](GitOrigin& o) { o.write("b.txt", "b\n"); });
  env_.publishContext(7, again.revisions.HeadSHA, FakeAnswer::ok("[[]]"));
  EXPECT_EQ(confirmError(later), kPublishHeadMoved);
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(PublicationTest, AnApprovalArchivesTheSessionAndDropsItsPreviews) {
  EventLines log;
  app().setEventSink(log.sink());
  app().startup(base::Context::background());
  std::string a = draft("A");
  PublishPreview pendingReview = prepare({a}, "COMMENT");
  env_.gh.on(
      {"api", "--paginate", "--slurp", ReviewAppEnv::pullPath(7) + "/comments?per_page=100"},
      FakeAnswer::ok(R"([[{"id":100,"user":{"login":"alice"},"body":"b","path":"a.txt"}]])"));
  ASSERT_TRUE(app().RefreshPullRequestContext(session_.ID));
  auto pendingReply = app().publications().PrepareThreadReply(session_.ID, 100, "reply");
  ASSERT_TRUE(pendingReply) << pendingReply.error().text();

  PublishPreview approval = prepare({}, "APPROVE");
  answerPost(FakeAnswer::ok(kReceipt));
  auto published = app().publications().ConfirmPublish(approval.Token, approval.Digest);
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_TRUE(published->empty());
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].input,
            R"({"commit_id":")" + session_.HeadSHA + R"(","body":"","event":"APPROVE"})");
  domain::ReviewSession s = env_.stored(session_.ID);
  ASSERT_TRUE(s.ArchivedAt);
  EXPECT_EQ(s.ArchiveReason, "approved");
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{std::string(EventSession) + R"( {"sessionId":")" +
                                      session_.ID + R"(","reason":"archived"})"}));

  // The session's other previews went with the archive.
  EXPECT_EQ(confirmError(pendingReview), kPublishConfirmationInvalid);
  EXPECT_EQ(app()
                .publications()
                .ConfirmThreadReply(pendingReply->Token, pendingReply->Digest)
                .error()
                .text(),
            kReplyConfirmationInvalid);
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(PublicationTest, ANewAppFinishesAPublicationGitHubConfirmed) {
  std::string a = draft("A");
  PublishPreview p = prepare({a}, "COMMENT");
  // The process ended after GitHub's receipt was recorded, before the drafts were marked.
  ASSERT_TRUE(store().StartReviewPublication(env_.ctx(), p.Token, p.Digest, session_.ID,
                                             ReviewAppEnv::ref(7), p.HeadSHA, p.Event, {a}));
  ASSERT_TRUE(store().RecordReviewPublicationReceipt(env_.ctx(), p.Token, p.Digest, "77", "u77"));
  env_.reopen();
  ASSERT_TRUE(env_.app);

  size_t reads = pullReads();
  auto finished = app().publications().ConfirmPublish(p.Token, p.Digest);
  ASSERT_TRUE(finished) << finished.error().text();
  ASSERT_EQ(finished->size(), 1u);
  EXPECT_EQ((*finished)[0].ID, a);
  EXPECT_EQ((*finished)[0].Status, "published");
  EXPECT_EQ((*finished)[0].GitHubID, "77");
  EXPECT_EQ(publicationState(p), "applied");
  EXPECT_EQ(pullReads(), reads);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(app().publications().ConfirmPublish(p.Token, p.Digest + "0").error().text(),
            kPublishConfirmationInvalid);
}

// GitHub's receipt was recorded, then the process ended before the drafts were marked, and
// the page's token ended with it: whatever settles the session next finishes the publication
// as its confirmation would have, without asking GitHub.
TEST_F(PublicationTest, AReceiptStoredBeforeTheProcessEndedIsFinishedWithoutItsToken) {
  struct Case {
    std::string name;
    std::function<void(const std::string& draftID)> next;
  };
  const Case cases[] = {
      {"a refresh of the discussion",
       [&](const std::string&) { ASSERT_TRUE(app().RefreshPullRequestContext(session_.ID)); }},
      {"the clean-up job",
       [&](const std::string&) { ASSERT_TRUE(app().archive().runArchiveCleanup(env_.ctx())); }},
      {"the start of the application",
       [&](const std::string& id) {
         app().startup(base::Context::background());
         EXPECT_TRUE(testing::eventually([&] { return storedDraft(id).Status == "published"; }));
       }},
      {"a new preview of the drafts confirmed",
       [&](const std::string& id) {
         PublishPreview again = prepare({id}, "COMMENT");
         auto answered = app().publications().ConfirmPublish(again.Token, again.Digest);
         ASSERT_TRUE(answered) << answered.error().text();
         ASSERT_EQ(answered->size(), 1u);
         EXPECT_EQ((*answered)[0].Status, "published");
       }},
      {"an edit of the draft",
       [&](const std::string& id) {
         EXPECT_EQ(app().SaveDraftComment(edit(id, "edited")).error().text(),
                   "save comment: comment is not an editable draft");
       }},
  };
  int64_t review = 70;
  for (const Case& c : cases) {
    std::string d = draft("about " + c.name);
    PublishPreview p = prepare({d}, "COMMENT");
    ASSERT_TRUE(store().StartReviewPublication(env_.ctx(), p.Token, p.Digest, session_.ID,
                                               ReviewAppEnv::ref(7), p.HeadSHA, p.Event, {d}));
    const std::string id = std::to_string(++review);
    ASSERT_TRUE(
        store().RecordReviewPublicationReceipt(env_.ctx(), p.Token, p.Digest, id, "u" + id));
    env_.reopen();
    ASSERT_TRUE(env_.app);
    c.next(d);
    EXPECT_EQ(publicationState(p), "applied") << c.name;
    domain::ReviewComment published = storedDraft(d);
    EXPECT_EQ(published.Status, "published") << c.name;
    EXPECT_EQ(published.GitHubID, id) << c.name;
    EXPECT_EQ(published.Body, "about " + c.name) << c.name;
  }
  EXPECT_TRUE(posts().empty());
}

// An approval whose receipt was stored archives its session once it is finished, and the
// archived session then goes like any other.
TEST_F(PublicationTest, AStoredApprovalReceiptArchivesTheSessionAndLetsItGo) {
  PublishPreview approval = prepare({}, "APPROVE");
  ASSERT_TRUE(store().StartReviewPublication(env_.ctx(), approval.Token, approval.Digest,
                                             session_.ID, ReviewAppEnv::ref(7), approval.HeadSHA,
                                             approval.Event, {}));
  ASSERT_TRUE(store().RecordReviewPublicationReceipt(env_.ctx(), approval.Token, approval.Digest,
                                                     "88", "u88"));
  env_.reopen();
  ASSERT_TRUE(env_.app);
  ASSERT_TRUE(app().archive().runArchiveCleanup(env_.ctx()));
  EXPECT_EQ(publicationState(approval), "applied");
  domain::ReviewSession s = env_.stored(session_.ID);
  ASSERT_TRUE(s.ArchivedAt);
  EXPECT_EQ(s.ArchiveReason, "approved");
  EXPECT_TRUE(app().archive().DeleteArchivedSession(session_.ID));
  EXPECT_TRUE(posts().empty());
}

TEST_F(PublicationTest, AnAppliedApprovalConfirmedAgainArchivesAgain) {
  PublishPreview approval = prepare({}, "APPROVE");
  answerPost(FakeAnswer::ok(kReceipt));
  ASSERT_TRUE(app().publications().ConfirmPublish(approval.Token, approval.Digest));
  ASSERT_TRUE(env_.stored(session_.ID).ArchivedAt);

  // The reviewer restored the session; after a restart the same confirmation archives it again.
  ASSERT_TRUE(store().RestoreSession(env_.ctx(), session_.ID));
  env_.reopen();
  ASSERT_TRUE(env_.app);
  EventLines log;
  app().setEventSink(log.sink());
  app().startup(base::Context::background());
  auto again = app().publications().ConfirmPublish(approval.Token, approval.Digest);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->empty());
  domain::ReviewSession s = env_.stored(session_.ID);
  ASSERT_TRUE(s.ArchivedAt);
  EXPECT_EQ(s.ArchiveReason, "approved");
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_EQ(posts().size(), 1u);

  // An archived session is archived once more (its first time kept) and the event sent again.
  base::Time first = *s.ArchivedAt;
  ASSERT_TRUE(app().publications().ConfirmPublish(approval.Token, approval.Digest));
  EXPECT_EQ(*env_.stored(session_.ID).ArchivedAt, first);
  EXPECT_EQ(log.events().size(), 2u);
}

// While a confirmation waits on GitHub, its drafts can be neither edited nor deleted; other
// drafts can. Once GitHub answers, the drafts are published with the text GitHub got.
TEST_F(PublicationTest, DraftsOfAConfirmationInFlightAreReserved) {
  std::string a = draft("A");
  std::string b = draft("B");
  std::string other = draft("other");
  PublishPreview p = prepare({a, b}, "COMMENT");
  auto [held, release] = holdPost();

  base::Expected<std::vector<domain::ReviewComment>> published = base::fail("not run");
  std::thread confirming(
      [&] { published = app().publications().ConfirmPublish(p.Token, p.Digest); });
  bool posting = ReviewAppEnv::waitForFile(held);
  if (posting) {
    auto edited = app().SaveDraftComment(edit(a, "changed while posting"));
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().text(), "save comment: draft is reserved by a published review");
    EXPECT_TRUE(base::is(edited.error(), persistence::ErrDraftReserved));
    base::Status deleted = app().DeleteDraftComment(b);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(),
              "delete draft comment: draft is reserved by a published review");
    EXPECT_TRUE(app().SaveDraftComment(edit(other, "other, edited")));
  }
  testing::writeFile(release, "");
  confirming.join();
  ASSERT_TRUE(posting);
  ASSERT_TRUE(published) << published.error().text();
  ASSERT_EQ(published->size(), 2u);
  EXPECT_EQ((*published)[0].Body, "A");
  EXPECT_EQ((*published)[1].Body, "B");
  EXPECT_EQ(storedDraft(a).Status, "published");
  EXPECT_EQ(storedDraft(a).Body, "A");
  EXPECT_EQ(storedDraft(b).Status, "published");
  EXPECT_EQ(storedDraft(other).Body, "other, edited");
  EXPECT_EQ(storedDraft(other).Status, "draft");
}

// A draft changed after its preview would be marked published with text GitHub never got.
TEST_F(PublicationTest, ADraftChangedAfterItsPreviewRefusesTheConfirmation) {
  answerPost(FakeAnswer::ok(kReceipt));
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> change;
  };
  const Case cases[] = {
      {"body edited",
       [&](const std::string& id) { EXPECT_TRUE(app().SaveDraftComment(edit(id, "edited"))); }},
      {"anchor moved",
       [&](const std::string& id) {
         CommentInput in = edit(id, "inline");
         in.Kind = "inline";
         in.Path = "a.txt";
         in.Line = 11;
         in.Side = "RIGHT";
         EXPECT_TRUE(app().SaveDraftComment(in));
       }},
      {"deleted", [&](const std::string& id) { EXPECT_TRUE(app().DeleteDraftComment(id)); }},
      {"published elsewhere",
       [&](const std::string& id) {
         EXPECT_TRUE(store().SetCommentPublication(env_.ctx(), id, "published", "5", "u"));
       }},
  };
  for (const Case& c : cases) {
    std::string id = draft("inline", "inline", {}, "", 12, "RIGHT");
    std::string untouched = draft("untouched");
    PublishPreview p = prepare({id, untouched}, "COMMENT");
    c.change(id);
    EXPECT_EQ(confirmError(p), kDraftsUnavailable) << c.name;
    EXPECT_TRUE(base::is(store().GetReviewPublication(env_.ctx(), p.Token, p.Digest).error(),
                         persistence::ErrNotFound))
        << c.name;
    EXPECT_EQ(storedDraft(untouched).Status, "draft") << c.name;
    // The refused confirmation let go of its drafts.
    EXPECT_TRUE(app().SaveDraftComment(edit(untouched, "untouched, edited"))) << c.name;
  }
  EXPECT_TRUE(posts().empty());
}

// --- Thread replies ------------------------------------------------------------------------------

class ThreadReplyTest : public PublicationTest {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    // 100 opens a thread that 101 answers; 102 answers a comment GitHub no longer lists, and 103
    // a reply (which is no root).
    declareComments(
        R"([[{"id":100,"user":{"login":"alice"},"body":"why?","path":"a.txt","line":12,)"
        R"("side":"RIGHT","created_at":"2026-01-01T00:00:00Z"},)"
        R"({"id":101,"in_reply_to_id":100,"user":{"login":"bob"},"body":"because",)"
        R"("path":"a.txt","created_at":"2026-01-01T00:01:00Z"},)"
        R"({"id":102,"in_reply_to_id":99,"user":{"login":"carol"},"body":"?","path":"b.txt",)"
        R"("created_at":"2026-01-01T00:02:00Z"},)"
        R"({"id":103,"in_reply_to_id":101,"user":{"login":"dan"},"body":"!","path":"a.txt",)"
        R"("created_at":"2026-01-01T00:03:00Z"}]])");
    auto refreshed = app().RefreshPullRequestContext(session_.ID);
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    ASSERT_EQ(refreshed->PullRequest.ReviewComments.size(), 4u);
  }
  void declareComments(std::string_view pages) {
    env_.gh.on(
        {"api", "--paginate", "--slurp", ReviewAppEnv::pullPath(7) + "/comments?per_page=100"},
        FakeAnswer::ok(pages));
  }
  static std::vector<FakeArg> replyArgs() {
    return {"api",     "--method", "POST", ReviewAppEnv::pullPath(7) + "/comments/100/replies",
            "--input", "-"};
  }
  std::vector<testing::FakeCall> replies() const {
    return env_.gh.callsWith({"api", "--method", "POST",
                              ReviewAppEnv::pullPath(7) + "/comments/100/replies", "--input", "-"});
  }
  ThreadReplyPreview prepareReply(int64_t commentID, const std::string& body) {
    auto p = app().publications().PrepareThreadReply(session_.ID, commentID, body);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : ThreadReplyPreview{};
  }
  std::string confirmError(const ThreadReplyPreview& p) {
    auto r = app().publications().ConfirmThreadReply(p.Token, p.Digest);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().text();
  }
};

TEST_F(ThreadReplyTest, PrepareThreadReply) {
  ThreadReplyPreview p = prepareReply(101, " thanks ");
  EXPECT_EQ(p.RootCommentID, 100);
  EXPECT_EQ(p.RootAuthor, "alice");
  EXPECT_EQ(p.Path, "a.txt");
  EXPECT_EQ(p.Body, " thanks ");
  EXPECT_EQ(p.Repository, "Octo/Widgets");
  EXPECT_EQ(p.Number, 7);
  EXPECT_EQ(p.HeadSHA, session_.HeadSHA);
  EXPECT_EQ(p.Token.size(), 32u);
  EXPECT_EQ(p.Digest, threadReplyDigest(p));
  EXPECT_EQ(prepareReply(100, "x").RootCommentID, 100);
  EXPECT_EQ(prepareReply(101, std::string(65536, 'r')).Body.size(), 65536u);

  struct Case {
    std::string name;
    int64_t commentID;
    std::string body;
    std::string_view error;
  };
  const Case cases[] = {
      {"comment ID 0", 0, "hi", kInvalidReply},
      {"negative comment ID", -100, "hi", kInvalidReply},
      {"empty body", 100, "", kInvalidReply},
      {"blank body", 100, " \t\u00a0\u3000", kInvalidReply},
      {"65537 bytes", 100, std::string(65537, 'r'), kInvalidReply},
      {"unknown comment", 555, "hi", kThreadUnavailable},
      {"root not listed", 102, "hi", kThreadRootUnavailable},
      {"root is a reply", 103, "hi", kThreadRootUnavailable},
  };
  for (const Case& c : cases) {
    auto got = app().publications().PrepareThreadReply(session_.ID, c.commentID, c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  EXPECT_FALSE(app().publications().PrepareThreadReply("no-such-session", 100, "hi"));
}

TEST_F(ThreadReplyTest, ConfirmThreadReply) {
  env_.gh.on(
      replyArgs(),
      FakeAnswer::ok(R"({"id":200,"in_reply_to_id":100,"user":{"login":"me"},)"
                     R"("body":" thanks ","path":"a.txt","html_url":"https://github.com/c/200"})"));
  domain::ReviewSession before = env_.stored(session_.ID);
  ThreadReplyPreview p = prepareReply(101, " thanks ");
  auto reply = app().publications().ConfirmThreadReply(p.Token, p.Digest);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->ID, 200);
  EXPECT_EQ(reply->ReplyToID, 100);
  EXPECT_EQ(reply->URL, "https://github.com/c/200");
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].input, R"({"body":" thanks "})");
  EXPECT_EQ(confirmError(p), kReplyConfirmationInvalid);

  // Nothing is stored: the session is as it was.
  domain::ReviewSession after = env_.stored(session_.ID);
  EXPECT_EQ(after.PullRequest.ReviewComments, before.PullRequest.ReviewComments);
  EXPECT_TRUE(after.Comments.empty());
}

TEST_F(ThreadReplyTest, RefusedReplies) {
  ThreadReplyPreview wrong = prepareReply(100, "hi");
  EXPECT_EQ(app().publications().ConfirmThreadReply(wrong.Token, "0" + wrong.Digest).error().text(),
            kReplyConfirmationInvalid);
  EXPECT_EQ(confirmError(wrong), kReplyConfirmationInvalid);

  ThreadReplyPreview expired = prepareReply(100, "hi");
  env_.clock->advance(kPreviewLifetime + 1ms);
  EXPECT_EQ(confirmError(expired), kReplyConfirmationInvalid);

  ThreadReplyPreview discarded = prepareReply(100, "hi");
  EXPECT_TRUE(app().publications().DiscardThreadReplyPreview(discarded.Token));
  EXPECT_EQ(confirmError(discarded), kReplyConfirmationInvalid);

  // The root is gone from the fresh pull request (only its reply is left).
  ThreadReplyPreview rootGone = prepareReply(101, "hi");
  declareComments(
      R"([[{"id":101,"in_reply_to_id":100,"user":{"login":"bob"},"body":"b","path":"a.txt"}]])");
  EXPECT_EQ(confirmError(rootGone), kThreadUnavailable);

  ThreadReplyPreview moved = prepareReply(101, "hi");
  testing::FixturePullRequest now = env_.moveHead(7, [](GitOrigin& o) { o.write("b.txt", "b\n"); });
  env_.publishContext(7, now.revisions.HeadSHA, FakeAnswer::ok("[[]]"));
  EXPECT_EQ(confirmError(moved), kReplyHeadMoved);

  EXPECT_TRUE(replies().empty());
}

// --- The bound operations
// --------------------------------------------------------------------------

TEST_F(ThreadReplyTest, OperationsAnswerJSON) {
  shell::Operations ops = appOperations(app());
  auto args = [](const auto&... v) {
    base::json::Value list = base::json::Value::array();
    (list.push_back(base::json::Value(v)), ...);
    return list;
  };
  auto call = [&](const std::string& name, const base::json::Value& args) {
    auto it = ops.find(name);
    EXPECT_NE(it, ops.end()) << name;
    return it == ops.end() ? base::Expected<base::json::Value>(base::fail("unbound"))
                           : it->second(args);
  };
  std::string a = draft("A");
  auto preview = call("PrepareReview", args(session_.ID, std::vector<std::string>{a}, "approve"));
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ((*preview)["event"], "APPROVE");
  EXPECT_EQ((*preview)["items"][0]["draftId"], a);
  auto comment = call("PreparePublish", args(session_.ID, std::vector<std::string>{a}));
  ASSERT_TRUE(comment) << comment.error().text();
  EXPECT_EQ((*comment)["event"], "COMMENT");
  EXPECT_EQ(*call("DiscardPublishPreview", args((*comment)["token"])), base::json::Value(nullptr));
  auto refused = call("ConfirmPublish", args((*comment)["token"], (*comment)["digest"]));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kPublishConfirmationInvalid);
  answerPost(FakeAnswer::ok(kReceipt));
  auto published = call("ConfirmPublish", args((*preview)["token"], (*preview)["digest"]));
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ((*published)[0]["githubId"], "12345");

  auto reply = call("PrepareThreadReply", args(session_.ID, 101, "hi"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["rootCommentId"], 100);
  EXPECT_EQ(*call("DiscardThreadReplyPreview", args((*reply)["token"])),
            base::json::Value(nullptr));
  auto gone = call("ConfirmThreadReply", args((*reply)["token"], (*reply)["digest"]));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), kReplyConfirmationInvalid);
  EXPECT_FALSE(call("PrepareThreadReply", args(session_.ID, "101", "hi")));  // not an integer
}

}  // namespace
}  // namespace tamberlow::app
