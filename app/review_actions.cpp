// App's review actions: chapter statuses, decisions on findings, notes and draft comments, with the
// checks of what the page sends and the anchoring of inline comments on the diff.
#include "app/review_actions.h"

#include "app/app.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

using base::json::field;

// The order of the entries is the order in which the keys are written.
const auto kNoteInput =
    std::make_tuple(field("id", &NoteInput::ID), field("sessionId", &NoteInput::SessionID),
                    field("chapterId", &NoteInput::ChapterID), field("body", &NoteInput::Body));

// Both encodeValue and decodeValue work from this table, so a field added to CommentInput needs an
// entry here to be read or written.
const auto kCommentInput = std::make_tuple(
    field("id", &CommentInput::ID), field("sessionId", &CommentInput::SessionID),
    field("chapterId", &CommentInput::ChapterID), field("kind", &CommentInput::Kind),
    field("body", &CommentInput::Body), field("path", &CommentInput::Path),
    field("startLine", &CommentInput::StartLine), field("startSide", &CommentInput::StartSide),
    field("line", &CommentInput::Line), field("side", &CommentInput::Side));

// The comparison is exact: "right" in lower case and an empty side are both refused.
bool validSide(std::string_view side) {
  return side == domain::SideLeft || side == domain::SideRight;
}

// "unreviewed" belongs to the vocabulary because it is how the page takes a decision back. Case
// counts, so "Accepted" is refused.
bool validDisposition(std::string_view d) {
  return d == domain::DispositionAccepted || d == domain::DispositionConcern ||
         d == domain::DispositionNeedsEvidence || d == domain::DispositionUnreviewed;
}

// The position of the first diff line with this number on this side.
std::optional<size_t> positionOf(const domain::DiffFile& diff, int64_t line,
                                 std::string_view side) {
  // The count runs on through all hunks, which lets an old-side and a new-side line be ordered
  // against each other; their line numbers alone could not be compared.
  size_t position = 0;
  for (const domain::DiffHunk& hunk : diff.Hunks) {
    for (const domain::DiffLine& l : hunk.Lines) {
      // A line that carries both numbers is found from either side at the same position. One
      // without a number on the asked side can't match there.
      const std::optional<int64_t>& number = side == domain::SideRight ? l.NewLine : l.OldLine;
      if (number && *number == line) return position;
      ++position;
    }
  }
  return std::nullopt;
}

// Exactly maxBytes still passes. The text is only tested, not trimmed, so callers store it with
// its surrounding spaces.
bool blankOrLonger(std::string_view text, size_t maxBytes) {
  return base::isBlank(text) || text.size() > maxBytes;
}

}  // namespace

TAMBERLOW_JSON_DEFINE(NoteInput, kNoteInput)

void encodeValue(base::json::Value& out, const CommentInput& in) {
  // The object is encoded into a scratch value first, and a key that is missing from it is then
  // filled in as null: an absent StartLine gives "startLine":null.
  base::json::Value present;
  base::json::encodeObject(present, in, kCommentInput);
  out = base::json::Value::object();
  std::apply(
      [&](const auto&... f) {
        ((out[std::string(f.key)] =
              present.contains(f.key) ? present[std::string(f.key)] : base::json::Value()),
         ...);
      },
      kCommentInput);
}

base::Status decodeValue(const base::json::Value& in, CommentInput& out,
                         base::json::DecodeState& state) {
  return base::json::decodeObject(in, out, state, kCommentInput, "CommentInput");
}

// The end is checked before the start, and the form of both before either is looked up, so with
// several mistakes the first of these decides the message.
base::Expected<InlineAnchor> normalizeInlineDiff(const InlineAnchor& anchor,
                                                 const domain::DiffFile& diff) {
  if (!anchor.Line || *anchor.Line <= 0 || !validSide(anchor.Side)) {
    return base::fail("inline comment requires a valid diff line and side");
  }
  // StartSide matters only together with StartLine. A side without a line passes here and
  // disappears when `single` is returned.
  if (anchor.StartLine && (*anchor.StartLine <= 0 || !validSide(anchor.StartSide))) {
    return base::fail("multi-line comment requires a valid start line and side");
  }
  std::optional<size_t> end = positionOf(diff, *anchor.Line, anchor.Side);
  if (!end) return base::fail("inline comment line is not present in the pull request diff");
  const InlineAnchor single{std::nullopt, "", anchor.Line, anchor.Side};
  if (!anchor.StartLine) return single;
  std::optional<size_t> start = positionOf(diff, *anchor.StartLine, anchor.StartSide);
  if (!start) return base::fail("multi-line comment start is not present in the pull request diff");
  if (*start == *end) return single;
  // Each line number moves together with its side. With LEFT 40 at position 6 and RIGHT 10 at
  // position 0, a range from the first to the second comes back as RIGHT 10 to LEFT 40.
  if (*start > *end)
    return InlineAnchor{anchor.Line, anchor.Side, anchor.StartLine, anchor.StartSide};
  return anchor;
}

base::Expected<domain::ReviewSession> App::SetChapterStatus(const std::string& sessionID,
                                                            const std::string& chapterID,
                                                            const domain::ChapterStatus& status) {
  // The status vocabulary is not checked here; the store refuses an unknown status. On success the
  // session is read again, so the answer carries the updated progress.
  TAMBERLOW_TRY(store_->SetChapterStatus(appContext(), sessionID, chapterID, status));
  return sessions_->GetSession(sessionID);
}

base::Expected<domain::ReviewSession> App::SetJudgmentDecision(const std::string& sessionID,
                                                               const std::string& findingID,
                                                               const std::string& disposition,
                                                               const std::string& note) {
  // The disposition is judged before the identifier, so a call with both wrong reports the
  // disposition.
  if (!validDisposition(disposition)) return base::fail("unknown judgment disposition");
  if (blankOrLonger(findingID, kMaxFindingIDBytes)) {
    return base::fail("invalid finding identifier");
  }
  // Unlike the body of a note or comment, the rationale may be empty.
  if (note.size() > kMaxDecisionNoteBytes) {
    return base::fail("decision rationale must stay under 20,000 characters");
  }
  domain::JudgmentDecision decision{sessionID, findingID, disposition, note, clock_->now().utc()};
  TAMBERLOW_TRY(store_->SaveJudgmentDecision(appContext(), decision));
  return sessions_->GetSession(sessionID);
}

base::Expected<domain::ReviewNote> App::SaveNote(const NoteInput& input) {
  if (blankOrLonger(input.Body, kMaxNoteBytes)) {
    return base::fail("note must contain 1 to 20,000 characters");
  }
  domain::ReviewNote note{input.ID, input.SessionID, input.ChapterID, input.Body, {}, {}};
  // An empty ID asks for a new note; any other ID is passed on as an edit of the note that has it.
  if (note.ID.empty()) {
    TAMBERLOW_TRY_ASSIGN(note.ID, newID());
  }
  note.CreatedAt = clock_->now().utc();
  note.UpdatedAt = note.CreatedAt;
  // An existing note is edited only from its own session.
  TAMBERLOW_TRY(store_->SaveNoteInSession(appContext(), note));
  return note;
}

base::Status App::DeleteNote(const std::string& noteID) {
  return store_->DeleteNote(appContext(), noteID);
}

// The input is checked and anchored first, then the draft is built in full, and only the last step
// takes the publication guard and writes.
base::Expected<domain::ReviewComment> App::SaveDraftComment(const CommentInput& input) {
  if (blankOrLonger(input.Body, kMaxCommentBytes)) {
    return base::fail("comment must contain 1 to 65,536 characters");
  }
  if (input.Kind != domain::CommentGeneral && input.Kind != domain::CommentInline) {
    return base::fail("invalid comment kind");
  }
  InlineAnchor anchor{input.StartLine, input.StartSide, input.Line, input.Side};
  // Only inline comments have their anchor checked, and the normalized anchor replaces the one
  // sent. A general comment keeps its path, lines and sides as they came.
  if (input.Kind == domain::CommentInline) {
    TAMBERLOW_TRY_ASSIGN(anchor, sessions_->normalizeInline(input.SessionID, input.Path, anchor));
  }
  domain::ReviewComment comment;
  comment.ID = input.ID;
  // The ID has to be settled before the guarded write, which decides by comment ID whether a
  // confirmation is under way.
  if (comment.ID.empty()) {
    TAMBERLOW_TRY_ASSIGN(comment.ID, newID());
  }
  comment.SessionID = input.SessionID;
  comment.ChapterID = input.ChapterID;
  comment.Kind = input.Kind;
  comment.Body = input.Body;
  comment.Path = input.Path;
  comment.StartLine = anchor.StartLine;
  comment.StartSide = anchor.StartSide;
  comment.Line = anchor.Line;
  comment.Side = anchor.Side;
  comment.Status = std::string(domain::CommentDraft);
  comment.CreatedAt = clock_->now().utc();
  comment.UpdatedAt = comment.CreatedAt;
  // A draft that a review confirmation in flight is publishing keeps the text GitHub is sent:
  // the check and the write share the lock under which the confirmation registers its drafts.
  // The store replaces only a draft of the same session that no published review reserves;
  // its refusals pass unchanged.
  TAMBERLOW_TRY(
      publications_->writeDraftUnlessConfirming(comment.ID, "save comment", [&]() -> base::Status {
        base::Context ctx = appContext();
        // An edit keeps the draft's first creation time in the store; the answer says so too.
        TAMBERLOW_TRY_ASSIGN(std::vector<domain::ReviewComment> existing,
                             store_->ListComments(ctx, comment.SessionID));
        // A new draft's ID matches nothing in the list, so it keeps the time set above. `comment`
        // is captured by reference, so a time found here reaches both the store and the returned
        // value.
        for (const domain::ReviewComment& c : existing) {
          if (c.ID == comment.ID) comment.CreatedAt = c.CreatedAt;
        }
        return store_->SaveComment(ctx, comment);
      }));
  return comment;
}

// An unknown ID or a comment that is already published is no error; the store leaves such rows
// alone.
base::Status App::DeleteDraftComment(const std::string& commentID) {
  // Deleting a draft that is being published would leave the posted comment with no local row.
  return publications_->writeDraftUnlessConfirming(commentID, "delete draft comment", [&] {
    return store_->DeleteComment(appContext(), commentID);
  });
}

}  // namespace tamberlow::app
