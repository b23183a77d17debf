// The reviewer's own work in a session: chapter progress, notes, draft and published comments
// and judgment decisions.
#include <fmt/format.h>

#include <map>

#include "internal/base/text.h"
#include "internal/persistence/rows.h"
#include "internal/persistence/store.h"

namespace tamberlow::persistence {

namespace detail {

namespace {

// Exact comparison against the five domain constants, so an empty status or a word such as "done"
// is refused. Only SetChapterStatus asks here; rebuildChapterProgress carries stored statuses over
// without checking them again. A new status has to be added to this list before it can be saved.
bool validChapterStatus(std::string_view s) {
  return s == domain::ChapterNotReviewed || s == domain::ChapterInProgress ||
         s == domain::ChapterReviewed || s == domain::ChapterBlocked ||
         s == domain::ChapterNeedsClarification;
}

}  // namespace

// Reads the old statuses into memory, deletes the session's rows, then inserts one row per listed
// chapter. It opens no transaction itself, so the caller must hold one: without it, a failure
// after the DELETE would lose the statuses. Example: with A reviewed and B blocked, the list C, A
// leaves A reviewed and C notReviewed, and B is gone.
base::Status rebuildChapterProgress(sql::Conn& conn, const std::string& sessionID,
                                    const base::List<domain::ReviewChapter>& chapters,
                                    const std::string& nowText) {
  std::map<std::string, std::string> previous;
  {
    // The inner block ends this SELECT before the DELETE below changes the table it reads.
    TAMBERLOW_TRY_ASSIGN(
        sql::Stmt st,
        query(conn, "SELECT chapter_id, status FROM chapter_progress WHERE session_id = ?",
              sessionID));
    for (;;) {
      TAMBERLOW_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      previous[st.text(0)] = st.text(1);
    }
  }
  TAMBERLOW_TRY(execute(conn, "DELETE FROM chapter_progress WHERE session_id = ?", sessionID));
  // An empty list is valid and leaves the session without any progress rows.
  if (chapters.empty()) return {};
  // DO NOTHING lets a chapter ID that is listed twice count once instead of failing the rebuild;
  // both entries would carry the same status anyway.
  TAMBERLOW_TRY_ASSIGN(
      sql::Stmt ins,
      conn.prepare("INSERT INTO chapter_progress (session_id, chapter_id, status, updated_at) "
                   "VALUES (?, ?, ?, ?) ON CONFLICT(session_id, chapter_id) DO NOTHING"));
  for (const domain::ReviewChapter& chapter : chapters) {
    auto it = previous.find(chapter.ID);
    // The view points into `previous` or at the constant. The map is not changed inside the loop,
    // so the view stays valid until the row is written.
    std::string_view status =
        it != previous.end() ? std::string_view(it->second) : domain::ChapterNotReviewed;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round resets before it binds.
    ins.reset();
    ins.bindAll(sessionID, chapter.ID, status, nowText);
    TAMBERLOW_TRY(ins.run());
  }
  return {};
}

// Reads by position, so these lines must keep the order of kCommentColumns; a column added there
// needs the same place here and in the values SaveComment binds. With first = 0 the ID is column 0
// and UpdatedAt column 14. A larger `first` lets a query select other columns ahead of the
// comment's.
domain::ReviewComment readComment(const sql::Stmt& st, int first) {
  domain::ReviewComment c;
  int i = first;
  c.ID = st.text(i++);
  c.SessionID = st.text(i++);
  c.ChapterID = st.text(i++);
  c.Kind = st.text(i++);
  c.Body = st.text(i++);
  c.Path = st.text(i++);
  c.StartLine = st.optionalInteger(i++);
  c.StartSide = st.text(i++);
  c.Line = st.optionalInteger(i++);
  c.Side = st.text(i++);
  c.Status = st.text(i++);
  c.GitHubID = st.text(i++);
  c.GitHubURL = st.text(i++);
  c.CreatedAt = decodeTime(st.text(i++));
  c.UpdatedAt = decodeTime(st.text(i++));
  return c;
}

// Looks at the ID alone, so a stale or archived session passes too. Callers run it in the same
// withConn call as the write it protects.
base::Status requireSession(sql::Conn& conn, const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(bool found,
                       queryExists(conn, "SELECT 1 FROM review_sessions WHERE id = ?", sessionID));
  if (!found) return base::fail(ErrSessionNotFound);
  return {};
}

namespace {

// Steps the bound statement through every row, reading each with read.
template <class T, class F>
base::Expected<std::vector<T>> readRows(sql::Stmt& st, F read) {
  // All or nothing: when a step fails, the rows read so far are dropped and the caller gets the
  // error.
  std::vector<T> out;
  for (;;) {
    TAMBERLOW_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    out.push_back(read(st));
  }
  return out;
}

}  // namespace

// The column order of these queries is a contract with the readers below, which fetch by index.
// Each ends its ORDER BY so that the result does not depend on the order of saving.
const std::string kListChapterProgressSQL =
    "SELECT chapter_id, status, updated_at FROM chapter_progress WHERE session_id = ? "
    "ORDER BY chapter_id";
// The ID breaks ties between notes created at the same time, so the list order is stable.
const std::string kListNotesSQL =
    "SELECT id, session_id, chapter_id, body, created_at, updated_at FROM notes "
    "WHERE session_id = ? ORDER BY created_at, id";
// Splicing in kCommentColumns keeps this SELECT aligned with readComment. The column list is a
// compile-time constant, so it is ready when this string is built during static initialisation.
const std::string kListCommentsSQL = fmt::format(
    "SELECT {} FROM comments WHERE session_id = ? ORDER BY created_at, id", kCommentColumns);
// The session ID is not selected, which is why readDecisions needs it as an argument.
const std::string kListDecisionsSQL =
    "SELECT finding_id, disposition, note, updated_at FROM judgment_decisions "
    "WHERE session_id = ? ORDER BY finding_id";

base::Expected<std::vector<domain::ChapterProgress>> readChapterProgress(sql::Stmt& st) {
  return readRows<domain::ChapterProgress>(st, [](const sql::Stmt& r) {
    return domain::ChapterProgress{r.text(0), r.text(1), decodeTime(r.text(2))};
  });
}

base::Expected<std::vector<domain::ReviewNote>> readNotes(sql::Stmt& st) {
  return readRows<domain::ReviewNote>(st, [](const sql::Stmt& r) {
    return domain::ReviewNote{
        r.text(0), r.text(1), r.text(2), r.text(3), decodeTime(r.text(4)), decodeTime(r.text(5))};
  });
}

base::Expected<std::vector<domain::ReviewComment>> readComments(sql::Stmt& st) {
  return readRows<domain::ReviewComment>(st, [](const sql::Stmt& r) { return readComment(r); });
}

// Fills in the session ID from the argument, as the rows do not carry it. It must be the ID bound
// to the statement; nothing here compares the two.
base::Expected<std::vector<domain::JudgmentDecision>> readDecisions(sql::Stmt& st,
                                                                    const std::string& sessionID) {
  return readRows<domain::JudgmentDecision>(st, [&](const sql::Stmt& r) {
    return domain::JudgmentDecision{sessionID, r.text(0), r.text(1), r.text(2),
                                    decodeTime(r.text(3))};
  });
}

// The list functions prepare, bind and read in one go. The readers stand apart so that a caller
// who already holds a bound statement can use them without preparing it again.
base::Expected<std::vector<domain::ChapterProgress>> listChapterProgress(
    sql::Conn& conn, const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(sql::Stmt st, query(conn, kListChapterProgressSQL, sessionID));
  return readChapterProgress(st);
}

base::Expected<std::vector<domain::ReviewNote>> listNotes(sql::Conn& conn,
                                                          const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(sql::Stmt st, query(conn, kListNotesSQL, sessionID));
  return readNotes(st);
}

base::Expected<std::vector<domain::ReviewComment>> listComments(sql::Conn& conn,
                                                                const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(sql::Stmt st, query(conn, kListCommentsSQL, sessionID));
  return readComments(st);
}

base::Expected<std::vector<domain::JudgmentDecision>> listDecisions(sql::Conn& conn,
                                                                    const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(sql::Stmt st, query(conn, kListDecisionsSQL, sessionID));
  return readDecisions(st, sessionID);
}

}  // namespace detail

using detail::execute;

// --- Chapter progress ---------------------------------------------------------------------

base::Status Store::SetChapterStatus(const base::Context& ctx, const std::string& sessionID,
                                     const std::string& chapterID,
                                     const domain::ChapterStatus& status) {
  // Checked before the connection is taken, so a bad status never reaches the database. This
  // message already carries its prefix and does not go through wrapErr.
  if (!detail::validChapterStatus(status)) {
    return base::fail(
        fmt::format("save chapter status: invalid status {}", base::quoteInput(status)));
  }
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) -> base::Expected<int64_t> {
    TAMBERLOW_TRY(detail::requireSession(conn, sessionID));
    // The first status of a chapter creates its row; later ones overwrite the status and time in
    // that same row.
    return execute(conn,
                   "INSERT INTO chapter_progress (session_id, chapter_id, status, updated_at) "
                   "VALUES (?, ?, ?, ?) ON CONFLICT(session_id, chapter_id) DO UPDATE SET "
                   "status = excluded.status, updated_at = excluded.updated_at",
                   sessionID, chapterID, status, encodeTime(now()));
  });
  if (!n) return base::fail(wrapErr("save chapter status", n.error()));
  return {};
}

base::Status Store::ReconcileChapterProgress(const base::Context& ctx, const std::string& sessionID,
                                             const base::List<domain::ReviewChapter>& chapters) {
  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    // The delete and the inserts of the rebuild belong in one transaction. A failed rebuild
    // returns before the commit below.
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    if (base::Status s =
            detail::rebuildChapterProgress(conn, sessionID, chapters, encodeTime(now()));
        !s) {
      return s;
    }
    return tx.commit();
  });
}

// --- Notes --------------------------------------------------------------------------------

base::Status Store::SaveNote(const base::Context& ctx, const domain::ReviewNote& note) {
  // Zero times are filled from a single clock reading: a note with neither time gets the same
  // value for both, and one with only UpdatedAt counts as created then.
  base::Time updated = note.UpdatedAt.isZero() ? now() : note.UpdatedAt;
  base::Time created = note.CreatedAt.isZero() ? updated : note.CreatedAt;
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) -> base::Expected<int64_t> {
    TAMBERLOW_TRY(detail::requireSession(conn, note.SessionID));
    // On a known ID the stored session and creation time stay, while chapter, body and update time
    // are replaced. The session check covers the session named in `note`, not the one holding the
    // stored row: saving n1 of s1 under the name s2 edits n1 and leaves it in s1.
    // SaveNoteInSession refuses that case.
    return execute(conn,
                   "INSERT INTO notes (id, session_id, chapter_id, body, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                   "chapter_id = excluded.chapter_id, body = excluded.body, "
                   "updated_at = excluded.updated_at",
                   note.ID, note.SessionID, note.ChapterID, note.Body, encodeTime(created),
                   encodeTime(updated));
  });
  if (!n) return base::fail(wrapErr("save note", n.error()));
  return {};
}

base::Status Store::SaveNoteInSession(const base::Context& ctx, const domain::ReviewNote& note) {
  base::Time updated = note.UpdatedAt.isZero() ? now() : note.UpdatedAt;
  base::Time created = note.CreatedAt.isZero() ? updated : note.CreatedAt;
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) -> base::Expected<int64_t> {
    TAMBERLOW_TRY(detail::requireSession(conn, note.SessionID));
    // A note is edited only from its own session: another session's note keeps its text.
    return execute(conn,
                   "INSERT INTO notes (id, session_id, chapter_id, body, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                   "chapter_id = excluded.chapter_id, body = excluded.body, "
                   "updated_at = excluded.updated_at "
                   "WHERE notes.session_id = excluded.session_id",
                   note.ID, note.SessionID, note.ChapterID, note.Body, encodeTime(created),
                   encodeTime(updated));
  });
  if (!n) return base::fail(wrapErr("save note", n.error()));
  // An insert or a permitted update changes one row. Zero therefore means that the ID exists and
  // the WHERE clause stopped the update, which SQLite does not report as an error.
  if (*n == 0) return base::fail(wrapErr("save note", ErrNoteInOtherSession));
  return {};
}

// The number of deleted rows is not looked at, so deleting a missing note succeeds.
base::Status Store::DeleteNote(const base::Context& ctx, const std::string& noteID) {
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) {
    return execute(conn, "DELETE FROM notes WHERE id = ?", noteID);
  });
  if (!n) return base::fail(wrapErr("delete note", n.error()));
  return {};
}

// An unknown session gives an empty list, not ErrSessionNotFound; the comment and decision lists
// behave the same way.
base::Expected<std::vector<domain::ReviewNote>> Store::ListNotes(const base::Context& ctx,
                                                                 const std::string& sessionID) {
  return withConn(ctx, [&](sql::Conn& conn) { return detail::listNotes(conn, sessionID); });
}

// --- Comments -----------------------------------------------------------------------------

base::Status Store::SaveComment(const base::Context& ctx, const domain::ReviewComment& c) {
  base::Time updated = c.UpdatedAt.isZero() ? now() : c.UpdatedAt;
  base::Time created = c.CreatedAt.isZero() ? updated : c.CreatedAt;
  // The upsert tries the write and the row count tells whether it was allowed; only a refusal
  // costs a second query to find the reason. The WHERE clause tests the status of the stored row,
  // not the incoming one, so a draft may be saved as published, and from then on this method
  // refuses to replace it.
  base::Status s = withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    TAMBERLOW_TRY(detail::requireSession(conn, c.SessionID));
    // An existing comment is replaced only while it is a draft of the same session that no
    // published review is waiting to mark published: a published or failed comment keeps its
    // GitHub identity, and no session edits another's.
    static const std::string kUpsert = fmt::format(
        "INSERT INTO comments ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET chapter_id = excluded.chapter_id, "
        "kind = excluded.kind, body = excluded.body, path = excluded.path, "
        "start_line = excluded.start_line, start_side = excluded.start_side, "
        "line = excluded.line, side = excluded.side, status = excluded.status, "
        "github_id = excluded.github_id, github_url = excluded.github_url, "
        "updated_at = excluded.updated_at "
        "WHERE comments.status = 'draft' AND comments.session_id = excluded.session_id "
        "AND NOT {}",
        detail::kCommentColumns, detail::reservedDraftSQL("comments"));
    // The fifteen values follow the order of kCommentColumns, and the statement has one
    // placeholder for each.
    TAMBERLOW_TRY_ASSIGN(
        int64_t n, execute(conn, kUpsert, c.ID, c.SessionID, c.ChapterID, c.Kind, c.Body, c.Path,
                           c.StartLine, c.StartSide, c.Line, c.Side, c.Status, c.GitHubID,
                           c.GitHubURL, encodeTime(created), encodeTime(updated)));
    // One row means inserted or replaced. Zero means the ID exists and the WHERE clause held the
    // update back.
    if (n == 1) return {};
    // Refused: tell a reserved draft from a comment that is not this session's draft.
    TAMBERLOW_TRY_ASSIGN(
        sql::Stmt why,
        detail::query(
            conn, "SELECT c.status = 'draft' AND c.session_id = ? FROM comments c WHERE c.id = ?",
            c.SessionID, c.ID));
    TAMBERLOW_TRY_ASSIGN(bool row, why.step());
    // A 1 says the stored comment is a draft of this very session, so of the three conditions only
    // the reservation can have refused it. A 0 means it is no longer a draft or belongs to another
    // session.
    if (row && why.integer(0) != 0) return base::fail(ErrDraftReserved);
    return base::fail(ErrCommentNotEditable);
  });
  if (!s) return base::fail(wrapErr("save comment", s.error()));
  return {};
}

base::Status Store::DeleteComment(const base::Context& ctx, const std::string& commentID) {
  base::Status s = withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    // A draft a published review is waiting to mark published stays: deleting it would lose the
    // posted comment locally.
    base::Expected<bool> reserved = detail::queryExists(
        conn,
        fmt::format("SELECT 1 FROM comments c WHERE c.id = ? AND c.status = 'draft' AND {}",
                    detail::reservedDraftSQL("c")),
        commentID);
    if (!reserved) return base::fail(reserved.error());
    // Answered as an error because the DELETE below skips rows silently and the caller would take
    // the draft for gone.
    if (*reserved) return base::fail(ErrDraftReserved);
    // The status condition leaves published and failed comments in place. Such an ID, like a
    // missing one, still ends in success.
    TAMBERLOW_TRY(
        execute(conn, "DELETE FROM comments WHERE id = ? AND status = 'draft'", commentID));
    return {};
  });
  if (!s) return base::fail(wrapErr("delete draft comment", s.error()));
  return {};
}

base::Expected<std::vector<domain::ReviewComment>> Store::ListComments(
    const base::Context& ctx, const std::string& sessionID) {
  return withConn(ctx, [&](sql::Conn& conn) { return detail::listComments(conn, sessionID); });
}

// --- Judgment decisions -------------------------------------------------------------------

base::Status Store::SaveJudgmentDecision(const base::Context& ctx,
                                         const domain::JudgmentDecision& d) {
  base::Time updated = d.UpdatedAt.isZero() ? now() : d.UpdatedAt;
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) -> base::Expected<int64_t> {
    TAMBERLOW_TRY(detail::requireSession(conn, d.SessionID));
    // "Unreviewed" is stored as the absence of a row. Any note sent along is dropped, and removing
    // a decision that was never made succeeds.
    if (d.Disposition == domain::DispositionUnreviewed) {
      return execute(conn, "DELETE FROM judgment_decisions WHERE session_id = ? AND finding_id = ?",
                     d.SessionID, d.FindingID);
    }
    return execute(conn,
                   "INSERT INTO judgment_decisions (session_id, finding_id, disposition, note, "
                   "updated_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(session_id, finding_id) DO "
                   "UPDATE SET disposition = excluded.disposition, note = excluded.note, "
                   "updated_at = excluded.updated_at",
                   d.SessionID, d.FindingID, d.Disposition, d.Note, encodeTime(updated));
  });
  // Passed on without a prefix, unlike the other saves: a missing session reads just "session not
  // found", and the tests expect that text.
  if (!n) return base::fail(n.error());
  return {};
}

base::Expected<std::vector<domain::JudgmentDecision>> Store::ListJudgmentDecisions(
    const base::Context& ctx, const std::string& sessionID) {
  return withConn(ctx, [&](sql::Conn& conn) { return detail::listDecisions(conn, sessionID); });
}

}  // namespace tamberlow::persistence
