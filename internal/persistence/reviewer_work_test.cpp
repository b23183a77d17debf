/*
 * Checks, through the store's public calls, what a write of reviewer work may change and what it
 * has to leave alone. Each test starts with two saved sessions: s1 holds most of the work, and s2
 * shows that one session's writes do not reach another's rows. Time moves only with tick, so
 * stamps are compared exactly against kT0 plus the time ticked. Results are read back through the
 * list calls or a loaded session, and once straight from the database file. Refusals are checked
 * by error kind, by text or by both.
 */
#include <gtest/gtest.h>

#include "testing/store_fixture.h"

namespace tamberlow::persistence {
namespace {

using namespace fixture;

class ReviewerWorkTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The two sessions belong to different pull requests, 1 and 2, so neither counts as another
    // revision of the other.
    saveSession(makeSession("s1", prRef("o", "r", 1)));
    saveSession(makeSession("s2", prRef("o", "r", 2)));
  }

  // Times and line numbers stay unset, so the store stamps the times and the lines are saved as
  // absent. The body contains the ID, which lets a test see whether a refused save changed the
  // text.
  domain::ReviewComment draft(const std::string& id, const std::string& session = "s1") {
    domain::ReviewComment c;
    c.ID = id;
    c.SessionID = session;
    c.Kind = "general";
    c.Body = "body of " + id;
    c.Status = "draft";
    return c;
  }
};

TEST_F(ReviewerWorkTest, ChapterStatusIsCheckedAndUpserted) {
  auto bad = store_->SetChapterStatus(ctx_, "s1", "c1", "done");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "save chapter status: invalid status \"done\"");
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "c1", "inProgress"));
  // Moves the clock between the two saves, so the time checked below can only come from the second
  // one. The single row shows that it updated the first instead of adding another.
  tick();
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "c1", "reviewed"));
  auto chapters = get("s1").Chapters;
  ASSERT_EQ(chapters.size(), 1u);
  EXPECT_EQ(chapters[0].Status, "reviewed");
  EXPECT_EQ(chapters[0].UpdatedAt, kT0.add(1s));

  auto unknown = store_->SetChapterStatus(ctx_, "missing", "c1", "reviewed");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "save chapter status: session not found");
}

TEST_F(ReviewerWorkTest, WritesToAMissingSessionSayItIsNotFound) {
  const std::string missing = "missing";
  struct Case {
    std::string what;
    base::Status status;
    std::string error;
  };
  // An empty ID and an unknown one must get the same answer.
  for (const std::string& id : {std::string(), missing}) {
    // All five writes run while this array is being filled, before the first check. Only the
    // decision's message has no prefix.
    const Case cases[] = {
        {"chapter status", store_->SetChapterStatus(ctx_, id, "c1", "reviewed"),
         "save chapter status: session not found"},
        {"note", store_->SaveNote(ctx_, {"n1", id, "", "body", {}, {}}),
         "save note: session not found"},
        {"note in session", store_->SaveNoteInSession(ctx_, {"n2", id, "", "body", {}, {}}),
         "save note: session not found"},
        {"comment", store_->SaveComment(ctx_, draft("c1", id)), "save comment: session not found"},
        {"decision", store_->SaveJudgmentDecision(ctx_, {id, "f1", "accepted", "", {}}),
         "session not found"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + " in " + base::quote(id));
      ASSERT_FALSE(c.status);
      EXPECT_EQ(c.status.error().text(), c.error);
      // The error kind has to survive the prefix, so that callers can test for it without
      // comparing text.
      EXPECT_TRUE(base::is(c.status.error(), ErrSessionNotFound));
    }
  }
}

TEST_F(ReviewerWorkTest, ReconcileKeepsStatusesByChapterID) {
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "A", "reviewed"));
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s1", "B", "blocked"));
  // The same chapter ID in the other session would disappear if the rebuild deleted by chapter
  // alone.
  ASSERT_TRUE(store_->SetChapterStatus(ctx_, "s2", "B", "blocked"));
  tick();
  // Listed as C, A but read back as A, C, because progress is ordered by chapter ID and not by the
  // list given.
  ASSERT_TRUE(store_->ReconcileChapterProgress(
      ctx_, "s1", base::List<domain::ReviewChapter>{chapter("C"), chapter("A")}));
  auto chapters = get("s1").Chapters;
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_EQ(chapters[0].ChapterID, "A");
  EXPECT_EQ(chapters[0].Status, "reviewed");
  EXPECT_EQ(chapters[1].ChapterID, "C");
  EXPECT_EQ(chapters[1].Status, "notReviewed");
  // A keeps its status but not its old time: the rebuild stamps kept and new rows alike.
  for (const auto& c : chapters) EXPECT_EQ(c.UpdatedAt, kT0.add(1s));
  EXPECT_EQ(get("s2").Chapters.size(), 1u);  // other sessions keep theirs

  ASSERT_TRUE(store_->ReconcileChapterProgress(ctx_, "s1", {}));
  EXPECT_TRUE(get("s1").Chapters.empty());
}

TEST_F(ReviewerWorkTest, SessionCheckedNoteSaveRefusesAnotherSessionsNote) {
  ASSERT_TRUE(store_->SaveNoteInSession(ctx_, {"n1", "s1", "c1", "first", {}, {}}));
  tick();
  ASSERT_TRUE(store_->SaveNoteInSession(ctx_, {"n1", "s1", "c2", "edited", {}, {}}));
  // The ID exists in s1, so this save from s2 hits the conflict and its WHERE clause lets no row
  // change.
  auto refused = store_->SaveNoteInSession(ctx_, {"n1", "s2", "c9", "taken over", {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), ErrNoteInOtherSession));
  EXPECT_EQ(refused.error().text(), "save note: note belongs to another review session");
  auto notes = store_->ListNotes(ctx_, "s1");
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].Body, "edited");
  EXPECT_EQ((*notes)[0].ChapterID, "c2");
  // The second save had no creation time and defaulted to kT0 plus 1s; the stored kT0 wins because
  // the update leaves that column out.
  EXPECT_EQ((*notes)[0].CreatedAt, kT0);
  EXPECT_EQ((*notes)[0].UpdatedAt, kT0.add(1s));
  EXPECT_TRUE(store_->ListNotes(ctx_, "s2")->empty());
}

TEST_F(ReviewerWorkTest, NotesKeepTheirSessionAndCreationOnUpdate) {
  // Saved first but created two seconds later than n1, so finding n1 first proves the order comes
  // from the creation time.
  ASSERT_TRUE(store_->SaveNote(ctx_, {"n2", "s1", "", "second", kT0.add(2s), kT0.add(2s)}));
  ASSERT_TRUE(store_->SaveNote(ctx_, {"n1", "s1", "c1", "first", {}, {}}));
  tick(5s);
  // Names another session and a later creation time. Both are ignored for an existing note, while
  // the chapter and the body are taken over.
  ASSERT_TRUE(store_->SaveNote(ctx_, {"n1", "s2", "c9", "edited", kT0.add(9h), {}}));
  auto notes = store_->ListNotes(ctx_, "s1");
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  const domain::ReviewNote& n1 = (*notes)[0];  // oldest first
  EXPECT_EQ(n1.ID, "n1");
  EXPECT_EQ(n1.SessionID, "s1");
  EXPECT_EQ(n1.ChapterID, "c9");
  EXPECT_EQ(n1.Body, "edited");
  EXPECT_EQ(n1.CreatedAt, kT0);
  EXPECT_EQ(n1.UpdatedAt, kT0.add(5s));
  EXPECT_EQ((*notes)[1].ID, "n2");

  ASSERT_TRUE(store_->DeleteNote(ctx_, "n1"));
  ASSERT_TRUE(store_->DeleteNote(ctx_, "n1"));  // a missing note is no error
  EXPECT_EQ(store_->ListNotes(ctx_, "s1")->size(), 1u);
}

TEST_F(ReviewerWorkTest, CommentsRoundTripWithAbsentLines) {
  domain::ReviewComment general = draft("c1");
  domain::ReviewComment inlined = draft("c2");
  inlined.Kind = "inline";
  inlined.Path = "src/a.cpp";
  inlined.StartLine = 10;
  inlined.StartSide = "LEFT";
  inlined.Line = 12;
  inlined.Side = "RIGHT";
  inlined.ChapterID = "ch";
  ASSERT_TRUE(store_->SaveComment(ctx_, general));
  tick();
  ASSERT_TRUE(store_->SaveComment(ctx_, inlined));
  auto comments = store_->ListComments(ctx_, "s1");
  ASSERT_TRUE(comments);
  ASSERT_EQ(comments->size(), 2u);
  // The drafts were saved without times, so the expected values get the stamps of the store before
  // whole comments are compared.
  general.CreatedAt = general.UpdatedAt = kT0;
  inlined.CreatedAt = inlined.UpdatedAt = kT0.add(1s);
  EXPECT_EQ((*comments)[0], general);
  EXPECT_EQ((*comments)[1], inlined);
  RawDB raw(dbPath());
  // Reads the column types directly: two NULLs show that absent lines are not stored as 0 or as
  // empty text.
  EXPECT_EQ(raw.one("SELECT typeof(line) || typeof(start_line) FROM comments WHERE id = 'c1'"),
            "nullnull");
}

TEST_F(ReviewerWorkTest, OnlyADraftOfTheSameSessionCanBeReplaced) {
  ASSERT_TRUE(store_->SaveComment(ctx_, draft("d1")));
  domain::ReviewComment published = draft("p1");
  published.Status = "published";
  published.GitHubID = "42";
  published.GitHubURL = "https://github.com/o/r/pull/1#pullrequestreview-42";
  // The draft rule guards existing rows only, so a comment may be inserted as published right
  // away.
  ASSERT_TRUE(store_->SaveComment(ctx_, published));
  domain::ReviewComment failed = draft("f1");
  failed.Status = "failed";
  ASSERT_TRUE(store_->SaveComment(ctx_, failed));

  // A draft of the same session is replaced, keeping its session and creation time.
  tick();
  domain::ReviewComment edit = draft("d1");
  edit.Body = "edited";
  edit.Kind = "inline";
  edit.Line = 3;
  edit.Side = "RIGHT";
  // A creation time 50 hours ahead must not replace the stored one.
  edit.CreatedAt = kT0.add(50h);
  ASSERT_TRUE(store_->SaveComment(ctx_, edit));
  auto comments = store_->ListComments(ctx_, "s1");
  ASSERT_EQ(comments->size(), 3u);
  EXPECT_EQ((*comments)[0].Body, "edited");
  EXPECT_EQ((*comments)[0].Line, 3);
  EXPECT_EQ((*comments)[0].CreatedAt, kT0);
  EXPECT_EQ((*comments)[0].UpdatedAt, kT0.add(1s));

  struct Case {
    const char* what;
    domain::ReviewComment comment;
  };
  // All three replacements are drafts themselves, so the refusals depend on the stored row. The
  // third uses the ID of an editable draft and fails only because it names s2.
  domain::ReviewComment overPublished = draft("p1");
  domain::ReviewComment overFailed = draft("f1");
  domain::ReviewComment otherSession = draft("d1", "s2");
  for (const Case& c : {Case{"published", overPublished}, Case{"failed", overFailed},
                        Case{"another session's draft", otherSession}}) {
    auto s = store_->SaveComment(ctx_, c.comment);
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(base::is(s.error(), ErrCommentNotEditable)) << c.what;
    EXPECT_EQ(s.error().text(), "save comment: comment is not an editable draft") << c.what;
  }
  auto after = store_->ListComments(ctx_, "s1");
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after)[0].Body, "edited");
  // Same creation time: ordered by ID.
  EXPECT_EQ((*after)[1].Status, "failed");
  // The published comment keeps its GitHub ID, link and body, so the refused save wrote nothing at
  // all.
  EXPECT_EQ((*after)[2].Status, "published");
  EXPECT_EQ((*after)[2].GitHubID, "42");
  EXPECT_EQ((*after)[2].GitHubURL, published.GitHubURL);
  EXPECT_EQ((*after)[2].Body, "body of p1");
  EXPECT_TRUE(store_->ListComments(ctx_, "s2")->empty());
}

TEST_F(ReviewerWorkTest, OnlyDraftsAreDeleted) {
  ASSERT_TRUE(store_->SaveComment(ctx_, draft("d1")));
  domain::ReviewComment published = draft("p1");
  published.Status = "published";
  ASSERT_TRUE(store_->SaveComment(ctx_, published));
  ASSERT_TRUE(store_->DeleteComment(ctx_, "d1"));
  // Deleting a published comment or an unknown ID reports success but removes nothing; the list
  // below tells the difference.
  ASSERT_TRUE(store_->DeleteComment(ctx_, "p1"));
  ASSERT_TRUE(store_->DeleteComment(ctx_, "missing"));
  auto left = store_->ListComments(ctx_, "s1");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, "p1");
}

TEST_F(ReviewerWorkTest, UnreviewedRemovesADecision) {
  // f2 is saved before f1, yet the list is ordered by finding ID and gives f1 first.
  ASSERT_TRUE(store_->SaveJudgmentDecision(ctx_, {"s1", "f2", "concern", "", {}}));
  ASSERT_TRUE(store_->SaveJudgmentDecision(ctx_, {"s1", "f1", "accepted", "fine", {}}));
  tick();
  // A second decision on f2 replaces disposition, note and time in the same row, so two decisions
  // remain, not three.
  ASSERT_TRUE(store_->SaveJudgmentDecision(ctx_, {"s1", "f2", "needsEvidence", "show me", {}}));
  auto decisions = store_->ListJudgmentDecisions(ctx_, "s1");
  ASSERT_TRUE(decisions);
  ASSERT_EQ(decisions->size(), 2u);
  EXPECT_EQ((*decisions)[0], (domain::JudgmentDecision{"s1", "f1", "accepted", "fine", kT0}));
  EXPECT_EQ((*decisions)[1],
            (domain::JudgmentDecision{"s1", "f2", "needsEvidence", "show me", kT0.add(1s)}));

  ASSERT_TRUE(store_->SaveJudgmentDecision(ctx_, {"s1", "f2", "unreviewed", "ignored", {}}));
  // This finding has no decision, so the delete matches no row and still succeeds.
  ASSERT_TRUE(store_->SaveJudgmentDecision(ctx_, {"s1", "never", "unreviewed", "", {}}));
  decisions = store_->ListJudgmentDecisions(ctx_, "s1");
  ASSERT_EQ(decisions->size(), 1u);
  EXPECT_EQ((*decisions)[0].FindingID, "f1");
  // The loaded session must agree with the list call: only f1 is left.
  EXPECT_EQ(get("s1").Decisions.size(), 1u);
}

}  // namespace
}  // namespace tamberlow::persistence
