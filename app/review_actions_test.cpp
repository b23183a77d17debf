// Review actions through App: the limits and vocabularies of what the page sends, inline anchors
// on a real diff, and the guards on comments and notes that are not the session's drafts.
#include "app/review_actions.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/app_review_env.h"
#include "testing/store_fixture.h"

namespace tamberlow::app {
namespace {

using testing::GitOrigin;
using testing::ReviewAppEnv;

// --- Anchors on a diff -------------------------------------------------------------------------

domain::DiffLine line(std::string kind, std::optional<int64_t> oldLine,
                      std::optional<int64_t> newLine) {
  // The text is a filler: anchoring looks only at the two line numbers.
  return {std::move(kind), "text", oldLine, newLine};
}

// Two hunks: new lines 10-14 and 39; old line 40 exists only as a deleted line.
domain::DiffFile sampleDiff() {
  domain::DiffFile d;
  domain::DiffHunk first;
  first.Lines = {line("context", 10, 10), line("context", 11, 11), line("add", {}, 12),
                 line("context", 12, 13), line("delete", 13, {}),  line("context", 14, 14)};
  domain::DiffHunk second;
  second.Lines = {line("delete", 40, {}), line("context", 41, 39)};
  d.Hunks = {first, second};
  return d;
}

// Each case gives either the anchor that must come back or the exact message of the refusal;
// `want` left empty selects the message.
TEST(NormalizeInlineDiffTest, Anchors) {
  constexpr const char* kBadLine = "inline comment requires a valid diff line and side";
  constexpr const char* kBadStart = "multi-line comment requires a valid start line and side";
  constexpr const char* kLineAbsent = "inline comment line is not present in the pull request diff";
  constexpr const char* kStartAbsent =
      "multi-line comment start is not present in the pull request diff";
  struct Case {
    std::string name;
    InlineAnchor in;
    std::optional<InlineAnchor> want;
    std::string error;
  };
  const std::optional<int64_t> none;
  // The mixed-side cases show that order comes from positions. LEFT 40 to RIGHT 39 is already in
  // order (6 before 7) although 40 is the larger number, while LEFT 40 to RIGHT 10 is backwards (6
  // after 0) and is swapped. The case with both line and start at zero pins the order of the
  // checks: it must report the line, not the start.
  const Case cases[] = {
      {"a line", {none, "", 12, "RIGHT"}, InlineAnchor{none, "", 12, "RIGHT"}, ""},
      {"a deleted line on RIGHT", {none, "", 40, "RIGHT"}, {}, kLineAbsent},
      {"a deleted line on LEFT", {none, "", 40, "LEFT"}, InlineAnchor{none, "", 40, "LEFT"}, ""},
      {"a range given backwards",
       {12, "RIGHT", 10, "RIGHT"},
       InlineAnchor{10, "RIGHT", 12, "RIGHT"},
       ""},
      {"a range in order", {10, "RIGHT", 12, "RIGHT"}, InlineAnchor{10, "RIGHT", 12, "RIGHT"}, ""},
      {"start equal to end", {12, "RIGHT", 12, "RIGHT"}, InlineAnchor{none, "", 12, "RIGHT"}, ""},
      {"the same line by both sides",
       {11, "LEFT", 11, "RIGHT"},
       InlineAnchor{none, "", 11, "RIGHT"},
       ""},
      {"a lone start side is dropped",
       {none, "LEFT", 11, "RIGHT"},
       InlineAnchor{none, "", 11, "RIGHT"},
       ""},
      {"ends on different sides",
       {40, "LEFT", 39, "RIGHT"},
       InlineAnchor{40, "LEFT", 39, "RIGHT"},
       ""},
      {"different sides backwards",
       {40, "LEFT", 10, "RIGHT"},
       InlineAnchor{10, "RIGHT", 40, "LEFT"},
       ""},
      {"no line", {none, "", none, "RIGHT"}, {}, kBadLine},
      {"line zero", {none, "", 0, "RIGHT"}, {}, kBadLine},
      {"negative line", {none, "", -3, "LEFT"}, {}, kBadLine},
      {"lower-case side", {none, "", 12, "right"}, {}, kBadLine},
      {"no side", {none, "", 12, ""}, {}, kBadLine},
      {"the line is checked first", {0, "", 0, ""}, {}, kBadLine},
      {"start zero", {0, "RIGHT", 12, "RIGHT"}, {}, kBadStart},
      {"start without side", {10, "", 12, "RIGHT"}, {}, kBadStart},
      {"start with a bad side", {10, "BOTH", 12, "RIGHT"}, {}, kBadStart},
      {"line not in the diff", {none, "", 99, "RIGHT"}, {}, kLineAbsent},
      {"start not in the diff", {99, "RIGHT", 12, "RIGHT"}, {}, kStartAbsent},
  };
  for (const Case& c : cases) {
    base::Expected<InlineAnchor> got = normalizeInlineDiff(c.in, sampleDiff());
    // The ASSERT forms stop the test here because the next line reads the value or the error, and
    // only one of the two exists.
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

TEST(ReviewInputTest, JSONKeysAreAlwaysWritten) {
  CommentInput c{"c1", "s1", "", "inline", "body", "a.txt", {}, "", 12, "RIGHT"};
  // The comparison is with the whole text, so it fixes the key order as well as the null for the
  // absent start line and the empty strings that are still written.
  EXPECT_EQ(base::json::encode(c),
            R"({"id":"c1","sessionId":"s1","chapterId":"","kind":"inline","body":"body",)"
            R"("path":"a.txt","startLine":null,"startSide":"","line":12,"side":"RIGHT"})");
  // "ID" in capitals must still fill the field whose key is "id". Keys left out, such as "body",
  // are no error, and a null start line decodes as absent.
  auto decoded = base::json::decode<CommentInput>(
      R"({"ID":"c2","sessionId":"s","kind":"general","startLine":null,"line":3})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->ID, "c2");
  EXPECT_FALSE(decoded->StartLine);
  EXPECT_EQ(decoded->Line, 3);
  // A fraction is refused for a line number rather than cut down to 1.
  EXPECT_FALSE(base::json::decode<CommentInput>(R"({"line":1.5})"));
  EXPECT_EQ(base::json::encode(NoteInput{"n", "s", "c", "b"}),
            R"({"id":"n","sessionId":"s","chapterId":"c","body":"b"})");
}

// --- Through App ---------------------------------------------------------------------------------

class ReviewActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.pullRequest(
        7, [](GitOrigin& o) { o.write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n"); },
        [](GitOrigin& o) { o.write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n12\nnew\n"); });
    session_ = env_.open(7);
  }
  // The ID is left empty, so saving the result creates a draft. Tests that edit set the ID of an
  // existing one afterwards.
  CommentInput comment(std::string body, std::string kind = "general") {
    return {"", session_.ID, "c1", std::move(kind), std::move(body), "", {}, "", {}, ""};
  }
  // The arguments go in as they are, without ordering or checks, so that a test can send backwards
  // or invalid anchors.
  CommentInput inlineAt(std::optional<int64_t> start, std::string startSide,
                        std::optional<int64_t> line, std::string side) {
    CommentInput c = comment("on a line", "inline");
    c.Path = "a.txt";
    c.StartLine = start;
    c.StartSide = std::move(startSide);
    c.Line = line;
    c.Side = std::move(side);
    return c;
  }
  // Direct access to the store lets tests set up states that a save through App does not produce,
  // such as a published or failed comment.
  persistence::Store& store() { return env_.app->storeForTest(); }

  ReviewAppEnv env_;
  // This is the session as it was when opened. It does not follow later saves, so tests read the
  // current state through env_.stored.
  domain::ReviewSession session_;
};

TEST_F(ReviewActionsTest, LimitsCountBytesAndBlanksAreRefused) {
  App& app = *env_.app;
  const std::string id = session_.ID;
  // One character but two bytes in UTF-8, which tells a limit in bytes from one in characters.
  const std::string twoByte = "\u00e9";
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    // The call is wrapped so that it runs in the loop, not while the table is built. All cases
    // share one session, and what the accepted ones store adds up for the counts at the end.
    std::function<base::Status()> call;
    std::string error;  // empty: accepted
  };
  // The actions return different result types; this reduces each to its success or error so that
  // one table can hold them all.
  auto status = [](auto result) -> base::Status {
    if (!result) return base::fail(result.error());
    return {};
  };
  // Each limit is tried at its exact size, which passes, and one byte above, which does not. The
  // blank cases include U+00A0 and U+3000, so blank means more than ASCII spaces. The unknown
  // disposition comes with a finding ID of 202 bytes, itself too long, to show that the
  // disposition is checked first.
  const Case cases[] = {
      {"finding ID of 200 bytes",
       [&] { return status(app.SetJudgmentDecision(id, std::string(200, 'f'), "accepted", "")); },
       ""},
      {"finding ID of 201 bytes",
       [&] { return status(app.SetJudgmentDecision(id, std::string(201, 'f'), "accepted", "")); },
       "invalid finding identifier"},
      {"blank finding ID",
       [&] { return status(app.SetJudgmentDecision(id, " \t\u00a0", "concern", "")); },
       "invalid finding identifier"},
      {"rationale of 20000 bytes",
       [&] { return status(app.SetJudgmentDecision(id, "f1", "concern", repeat(twoByte, 10000))); },
       ""},
      {"rationale of 20001 bytes",
       [&] {
         // This is 10001 characters but 20001 bytes: a limit counted in characters would let it
         // through.
         return status(app.SetJudgmentDecision(id, "f1", "concern", repeat(twoByte, 10000) + "x"));
       },
       "decision rationale must stay under 20,000 characters"},
      {"unknown disposition",
       [&] { return status(app.SetJudgmentDecision(id, std::string(202, 'f'), "Accepted", "")); },
       "unknown judgment disposition"},
      {"note of 20000 bytes",
       [&] {
         return status(app.SaveNote({"", id, "", repeat(twoByte, 10000)}));
       },
       ""},
      {"note of 20001 bytes",
       [&] {
         return status(app.SaveNote({"", id, "", std::string(20001, 'n')}));
       },
       "note must contain 1 to 20,000 characters"},
      {"note of spaces",
       [&] {
         return status(app.SaveNote({"", id, "", "   \n"}));
       },
       "note must contain 1 to 20,000 characters"},
      {"comment of 65536 bytes",
       [&] { return status(app.SaveDraftComment(comment(std::string(65536, 'c')))); }, ""},
      {"comment of 65537 bytes",
       [&] { return status(app.SaveDraftComment(comment(std::string(65537, 'c')))); },
       "comment must contain 1 to 65,536 characters"},
      {"blank comment", [&] { return status(app.SaveDraftComment(comment("\u3000"))); },
       "comment must contain 1 to 65,536 characters"},
      {"unknown comment kind",
       [&] { return status(app.SaveDraftComment(comment("body", "review"))); },
       "invalid comment kind"},
      {"unknown chapter status", [&] { return status(app.SetChapterStatus(id, "c1", "done")); },
       "save chapter status: invalid status \"done\""},
  };
  for (const Case& c : cases) {
    base::Status got = c.call();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
  // Only the accepted ones were stored.
  domain::ReviewSession s = env_.stored(id);
  // The two decisions are those for the 200-byte ID and for "f1"; the refused calls between and
  // after them must have left no row.
  EXPECT_EQ(s.Decisions.size(), 2u);
  EXPECT_EQ(s.Notes.size(), 1u);
  EXPECT_EQ(s.Comments.size(), 1u);
  // The refused status "done" must not leave a chapter entry behind.
  EXPECT_TRUE(s.Chapters.empty());
}

TEST_F(ReviewActionsTest, DecisionsChaptersAndNotes) {
  App& app = *env_.app;
  // The spaces around the ID don't make it blank, so it is accepted, and the call below must use
  // the same spaces to reach the same decision.
  auto decided = app.SetJudgmentDecision(session_.ID, " f1 ", "needsEvidence", "why");
  ASSERT_TRUE(decided) << decided.error().text();
  ASSERT_EQ(decided->Decisions.size(), 1u);
  EXPECT_EQ(decided->Decisions[0].FindingID, " f1 ");  // stored untrimmed
  EXPECT_EQ(decided->Decisions[0].Note, "why");
  // Setting "unreviewed" removes the stored decision instead of keeping one with that value. The
  // list that remains must be empty but not null.
  auto cleared = app.SetJudgmentDecision(session_.ID, " f1 ", "unreviewed", "");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->Decisions.empty());
  EXPECT_FALSE(cleared->Decisions.isNull());

  auto chapter = app.SetChapterStatus(session_.ID, "chapter-1", "blocked");
  ASSERT_TRUE(chapter) << chapter.error().text();
  // The count comes from the session read back after the write, so it shows that the answer is not
  // a stale copy.
  EXPECT_EQ(chapter->Progress.Blocked, 1);

  auto note = app.SaveNote({"", session_.ID, "chapter-1", "  padded  "});
  ASSERT_TRUE(note) << note.error().text();
  // An empty ID was sent, so this one was generated.
  EXPECT_EQ(note->ID.size(), 32u);
  EXPECT_EQ(note->Body, "  padded  ");
  EXPECT_EQ(note->CreatedAt, note->UpdatedAt);
  // Passing the ID back makes this an edit: the stored session must still hold one note, with the
  // new body.
  auto edited = app.SaveNote({note->ID, session_.ID, "", "edited"});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->ID, note->ID);
  domain::ReviewSession s = env_.stored(session_.ID);
  ASSERT_EQ(s.Notes.size(), 1u);
  EXPECT_EQ(s.Notes[0].Body, "edited");
  EXPECT_EQ(s.Notes[0].CreatedAt, note->CreatedAt);  // the store keeps the creation time
  EXPECT_TRUE(app.DeleteNote(note->ID));
  // Deleting a note that does not exist succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(app.DeleteNote("unknown"));
  EXPECT_TRUE(env_.stored(session_.ID).Notes.empty());
}

TEST_F(ReviewActionsTest, InlineCommentsAreAnchoredOnTheSessionsDiff) {
  App& app = *env_.app;
  // Line 11 of the base ("11") was deleted; line 12 of the head is "new".
  auto deletedLine = app.SaveDraftComment(inlineAt({}, "", 11, "LEFT"));
  ASSERT_TRUE(deletedLine) << deletedLine.error().text();
  EXPECT_EQ(deletedLine->Side, "LEFT");
  EXPECT_EQ(deletedLine->Status, "draft");
  // The head has only twelve lines, so no diff line can carry the new number 13.
  auto refused = app.SaveDraftComment(inlineAt({}, "", 13, "RIGHT"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "inline comment line is not present in the pull request diff");
  // Sent from 12 back to 10; the answer must hold the turned range, which shows that the saved
  // draft takes the normalized anchor and not the input.
  auto range = app.SaveDraftComment(inlineAt(12, "RIGHT", 10, "RIGHT"));
  ASSERT_TRUE(range) << range.error().text();
  EXPECT_EQ(range->StartLine, 10);
  EXPECT_EQ(range->StartSide, "RIGHT");
  EXPECT_EQ(range->Line, 12);
  EXPECT_EQ(range->Side, "RIGHT");
  // Start and end are the same line, so the start line and its side must both be gone from the
  // saved comment.
  auto single = app.SaveDraftComment(inlineAt(12, "RIGHT", 12, "RIGHT"));
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->StartLine);
  EXPECT_EQ(single->StartSide, "");

  CommentInput elsewhere = inlineAt({}, "", 1, "RIGHT");
  elsewhere.Path = "missing.txt";
  EXPECT_EQ(app.SaveDraftComment(elsewhere).error().text(),
            "file is not part of this pull request");
  // A general comment keeps its anchor fields unchecked.
  CommentInput general = comment("general");
  general.Path = "anything";
  // A negative line would be refused for an inline comment; here it must come back unchanged.
  general.Line = -4;
  auto g = app.SaveDraftComment(general);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->Line, -4);
  // The four are the deleted line, the range, the single line and the general comment. The two
  // refused saves stored nothing.
  EXPECT_EQ(env_.stored(session_.ID).Comments.size(), 4u);
}

// Published, failed and other sessions' comments are refused by the store and App passes its
// words on; nothing changes. A draft whose review GitHub took (its receipt stored, the drafts
// not yet marked) is first marked published, as the confirmation would have done, and then
// refused as published.
TEST_F(ReviewActionsTest, CommentsThatAreNotTheSessionsEditableDraftsAreRefused) {
  App& app = *env_.app;
  // EXPECT is used because ASSERT returns without a value and can't stand in a lambda that returns
  // a string. After a failed save the ID is empty.
  auto make = [&](const std::string& body) {
    auto c = app.SaveDraftComment(comment(body));
    EXPECT_TRUE(c) << c.error().text();
    return c ? c->ID : std::string();
  };
  std::string published = make("published one");
  std::string failed = make("failed one");
  std::string reserved = make("reserved one");
  ASSERT_TRUE(store().SetCommentPublication(env_.ctx(), published, "published", "99", "u"));
  ASSERT_TRUE(store().SetCommentPublication(env_.ctx(), failed, "failed", "", ""));
  // The same "tok" and "dig" are used to start the publication and to record its receipt, and the
  // receipt's "5" is the GitHub ID expected on the reserved comment further down.
  ASSERT_TRUE(store().StartReviewPublication(env_.ctx(), "tok", "dig", session_.ID,
                                             ReviewAppEnv::ref(7), session_.HeadSHA, "COMMENT",
                                             {reserved}));
  ASSERT_TRUE(store().RecordReviewPublicationReceipt(env_.ctx(), "tok", "dig", "5", "u"));
  // A copy under another ID, so that the session is the only thing wrong with the edit sent from
  // it.
  domain::ReviewSession other = session_;
  other.ID = "other-session";
  ASSERT_TRUE(store().SaveSession(env_.ctx(), other));

  struct Case {
    std::string name;
    std::string id;
    std::string session;
    std::string error;
  };
  // make("mine") runs while the table is built, so that draft is the fourth comment saved and is
  // found again below at index 3.
  const Case cases[] = {
      {"published", published, session_.ID, "save comment: comment is not an editable draft"},
      {"failed", failed, session_.ID, "save comment: comment is not an editable draft"},
      {"another session's", make("mine"), other.ID,
       "save comment: comment is not an editable draft"},
      {"in a review GitHub took", reserved, session_.ID,
       "save comment: comment is not an editable draft"},
  };
  for (const Case& c : cases) {
    CommentInput edit = comment("edited");
    edit.ID = c.id;
    edit.SessionID = c.session;
    // Each edit has a valid body and kind, so App's own checks pass and the refusal comes from the
    // guarded write.
    auto got = app.SaveDraftComment(edit);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  EXPECT_TRUE(app.DeleteDraftComment(reserved));   // published now: left alone, no error
  EXPECT_TRUE(app.DeleteDraftComment(published));  // not a draft: left alone, no error
  EXPECT_TRUE(app.DeleteDraftComment("unknown"));
  domain::ReviewSession s = env_.stored(session_.ID);
  // The deletes above removed nothing. The indexes below follow the order of saving: published,
  // failed, reserved, mine.
  ASSERT_EQ(s.Comments.size(), 4u);
  for (const domain::ReviewComment& c : s.Comments) EXPECT_NE(c.Body, "edited");
  EXPECT_EQ(s.Comments[0].Status, "published");
  EXPECT_EQ(s.Comments[0].GitHubID, "99");
  EXPECT_EQ(s.Comments[2].Body, "reserved one");
  // The receipt alone was stored during the setup; the status and GitHub ID here show that the
  // reserved draft was marked published before its edit was refused.
  EXPECT_EQ(s.Comments[2].Status, "published");
  EXPECT_EQ(s.Comments[2].GitHubID, "5");

  // A draft of the session is replaced, its creation time kept.
  std::string mine = s.Comments[3].ID;
  // The refused edit from the other session must not have spoiled this draft: its own session can
  // still change it, and then delete it, which takes the count from four to three.
  CommentInput edit = comment("edited");
  edit.ID = mine;
  ASSERT_TRUE(app.SaveDraftComment(edit));
  EXPECT_EQ(env_.stored(session_.ID).Comments[3].Body, "edited");
  EXPECT_TRUE(app.DeleteDraftComment(mine));
  EXPECT_EQ(env_.stored(session_.ID).Comments.size(), 3u);
}

// An edit answers the draft as stored: its first creation time, the edit's update time. A new
// draft is created at its save.
TEST_F(ReviewActionsTest, ADraftEditAnswersTheStoredCreationTime) {
  App& app = *env_.app;
  auto first = app.SaveDraftComment(comment("first words"));
  ASSERT_TRUE(first) << first.error().text();
  // Both times come from one reading of the clock, so they are equal and not merely close.
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);
  CommentInput edit = comment("second words");
  edit.ID = first->ID;
  auto edited = app.SaveDraftComment(edit);
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(edited->CreatedAt, first->CreatedAt);
  // Strictly later: the update time must be taken anew at the edit while the creation time is
  // carried over.
  EXPECT_GT(edited->UpdatedAt, first->UpdatedAt);
  domain::ReviewSession stored = env_.stored(session_.ID);
  ASSERT_EQ(stored.Comments.size(), 1u);
  // The answer is compared with the stored row because App fills in the creation time itself; the
  // two must not drift apart.
  EXPECT_EQ(stored.Comments[0].CreatedAt, edited->CreatedAt);
  EXPECT_EQ(stored.Comments[0].UpdatedAt, edited->UpdatedAt);
  EXPECT_EQ(stored.Comments[0].Body, "second words");
}

TEST_F(ReviewActionsTest, ANoteOfAnotherSessionIsRefused) {
  App& app = *env_.app;
  domain::ReviewSession other = session_;
  other.ID = "other-session";
  ASSERT_TRUE(store().SaveSession(env_.ctx(), other));
  // The note is created under the other session, so its ID exists there when this session tries to
  // use it.
  auto note = app.SaveNote({"", other.ID, "", "theirs"});
  ASSERT_TRUE(note);
  // Knowing a note's ID is not enough to edit it. If this were accepted, the save could overwrite
  // the other session's text or move the note over.
  auto taken = app.SaveNote({note->ID, session_.ID, "", "mine now"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "save note: note belongs to another review session");
  // The refusal must leave both sides as they were: the other session keeps its one note with the
  // old text, and this one gains none.
  ASSERT_EQ(env_.stored(other.ID).Notes.size(), 1u);
  EXPECT_EQ(env_.stored(other.ID).Notes[0].Body, "theirs");
  EXPECT_TRUE(env_.stored(session_.ID).Notes.empty());
}

}  // namespace
}  // namespace tamberlow::app
