// Statement helpers and row readers shared by the store's source files. Private to the store:
// everything here runs on the connection the caller already holds (Store::withConn), never
// acquires it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/domain/review.h"
#include "internal/persistence/sqlite.h"

namespace tamberlow::persistence::detail {

// Prepares q and binds the values to its parameters in order.
template <class... A>
base::Expected<sql::Stmt> query(sql::Conn& conn, std::string_view q, const A&... args) {
  base::Expected<sql::Stmt> st = conn.prepare(q);
  if (!st) return base::fail(st.error());
  st->bindAll(args...);
  return st;
}

// Runs a statement that returns no rows; the rows it changed.
template <class... A>
base::Expected<int64_t> execute(sql::Conn& conn, std::string_view q, const A&... args) {
  TAMBERLOW_TRY_ASSIGN(sql::Stmt st, query(conn, q, args...));
  TAMBERLOW_TRY(st.run());
  return st.changes();
}

// The first column of every row as text. The statement is finalised before this returns, so
// the caller may change the tables it read.
template <class... A>
base::Expected<std::vector<std::string>> queryTexts(sql::Conn& conn, std::string_view q,
                                                    const A&... args) {
  TAMBERLOW_TRY_ASSIGN(sql::Stmt st, query(conn, q, args...));
  std::vector<std::string> out;
  for (;;) {
    TAMBERLOW_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    out.push_back(st.text(0));
  }
  return out;
}

// Whether q gives at least one row.
template <class... A>
base::Expected<bool> queryExists(sql::Conn& conn, std::string_view q, const A&... args) {
  TAMBERLOW_TRY_ASSIGN(sql::Stmt st, query(conn, q, args...));
  return st.step();
}

// The optional time of a nullable column: absent when null or unreadable.
std::optional<base::Time> optionalTime(const sql::Stmt& st, int col);

// --- Sessions (sessions.cpp) ----------------------------------------------------------------

// Every session of a pull request whose revisions differ from the given ones and that is not
// yet stale, or is archived, becomes stale and active. Parameters: reason, now, repository
// key, number, base SHA, head SHA.
inline constexpr std::string_view kMarkStaleSQL =
    "UPDATE review_sessions SET is_stale = 1, analysis_status = 'stale', stale_reason = ?, "
    "archived_at = NULL, archive_reason = '', updated_at = ? "
    "WHERE repo_key = ? AND pr_number = ? AND (base_sha != ? OR head_sha != ?) "
    "AND (is_stale = 0 OR archived_at IS NOT NULL)";
std::string staleReason(std::string_view baseSHA, std::string_view headSHA);

// The order that picks a pull request's latest session: updated last, then created last, then
// the greater ID, so sessions stamped with one time still have one latest.
inline constexpr std::string_view kLatestSessionOrder = "updated_at DESC, created_at DESC, id DESC";

// Loads sessions with everything that belongs to them, its seven statements prepared once for
// any number of sessions. Each statement is reset after its use, so no cursor stays open
// between loads.
class SessionLoader {
 public:
  static base::Expected<SessionLoader> prepare(sql::Conn& conn);
  base::Expected<domain::ReviewSession> load(const std::string& id);

 private:
  SessionLoader(sql::Stmt session, sql::Stmt analysis, sql::Stmt run, sql::Stmt completedRun,
                sql::Stmt chapters, sql::Stmt notes, sql::Stmt comments, sql::Stmt decisions)
      : session_(std::move(session)),
        analysis_(std::move(analysis)),
        run_(std::move(run)),
        completedRun_(std::move(completedRun)),
        chapters_(std::move(chapters)),
        notes_(std::move(notes)),
        comments_(std::move(comments)),
        decisions_(std::move(decisions)) {}
  base::Status loadRow(const std::string& id, domain::ReviewSession& s);
  base::Status loadAnalysis(const std::string& id, domain::ReviewSession& s);

  sql::Stmt session_;
  sql::Stmt analysis_;
  sql::Stmt run_;
  sql::Stmt completedRun_;
  sql::Stmt chapters_;
  sql::Stmt notes_;
  sql::Stmt comments_;
  sql::Stmt decisions_;
};

base::Expected<domain::ReviewSession> loadSession(sql::Conn& conn, const std::string& id);
// Loads each session in order; the first failure fails the whole list.
base::Expected<std::vector<domain::ReviewSession>> loadSessions(
    sql::Conn& conn, const std::vector<std::string>& ids);

// --- The inbox (inbox_refresh.cpp) -----------------------------------------------------------

// The risk rank the inbox shows for an analysis, as an SQL expression over the analysis JSON
// text `doc` (a column or a parameter): -2 when the text is not valid JSON, else the highest
// rank (low 1, medium 2, high 3, critical 4, any other level 0) among its risks, its judgments
// of kind "risk" and its chapters' risks, looking only into elements that are objects; 0
// without any. The tenth migration computed it for the analyses stored before it with the
// same expression.
std::string riskRankSQL(std::string_view doc);

// --- Reviewer work (reviewer_work.cpp) ------------------------------------------------------

// A write that names a session checks it first, so that a missing one is answered in those
// words (ErrSessionNotFound) rather than by the database's constraint.
base::Status requireSession(sql::Conn& conn, const std::string& sessionID);

// Keeps the statuses of the chapters still listed, gives new ones "notReviewed", drops the
// rest, and stamps every row with nowText.
base::Status rebuildChapterProgress(sql::Conn& conn, const std::string& sessionID,
                                    const base::List<domain::ReviewChapter>& chapters,
                                    const std::string& nowText);

// The fifteen comment columns, in the order readComment reads them.
inline constexpr std::string_view kCommentColumns =
    "id, session_id, chapter_id, kind, body, path, start_line, start_side, line, side, status, "
    "github_id, github_url, created_at, updated_at";
// Reads the comment columns starting at column `first`.
domain::ReviewComment readComment(const sql::Stmt& st, int first = 0);

// The queries of a session's chapter progress, notes, comments and decisions (the session ID
// is their one parameter), and the readers of their rows from a bound statement.
extern const std::string kListChapterProgressSQL;
extern const std::string kListNotesSQL;
extern const std::string kListCommentsSQL;
extern const std::string kListDecisionsSQL;
base::Expected<std::vector<domain::ChapterProgress>> readChapterProgress(sql::Stmt& st);
base::Expected<std::vector<domain::ReviewNote>> readNotes(sql::Stmt& st);
base::Expected<std::vector<domain::ReviewComment>> readComments(sql::Stmt& st);
base::Expected<std::vector<domain::JudgmentDecision>> readDecisions(sql::Stmt& st,
                                                                    const std::string& sessionID);

base::Expected<std::vector<domain::ChapterProgress>> listChapterProgress(
    sql::Conn& conn, const std::string& sessionID);
base::Expected<std::vector<domain::ReviewNote>> listNotes(sql::Conn& conn,
                                                          const std::string& sessionID);
base::Expected<std::vector<domain::ReviewComment>> listComments(sql::Conn& conn,
                                                                const std::string& sessionID);
base::Expected<std::vector<domain::JudgmentDecision>> listDecisions(sql::Conn& conn,
                                                                    const std::string& sessionID);

// --- Publications (publication.cpp) -------------------------------------------------------

// An SQL condition: the comment row of the alias is among the drafts of a "published"
// publication of its session, whose apply would mark it published. Draft lists that do not
// read as a list of text reserve nothing here.
std::string reservedDraftSQL(std::string_view commentAlias);

// --- Runs (runs.cpp) ------------------------------------------------------------------------

// The twenty run columns, in the order readRun reads them.
inline constexpr std::string_view kRunColumns =
    "id, session_id, harness_id, harness_version, context_transport, model, reasoning_level, "
    "schema_version, input_fingerprint, coverage_json, status, failure_code, failure_title, "
    "failure_message, failure_action, failure_retryable, failure_technical_details, "
    "started_at, completed_at, updated_at";
base::Expected<domain::AnalysisRun> readRun(const sql::Stmt& st);

// The session's newest run by start time, then ID; absent when it has none. The query's one
// parameter is the session ID; readLatestRun reads its row from the bound statement.
extern const std::string kLatestRunSQL;
// The same for the session's latest completed run.
extern const std::string kLatestCompletedRunSQL;
base::Expected<std::optional<domain::AnalysisRun>> readLatestRun(sql::Stmt& st);
base::Expected<std::optional<domain::AnalysisRun>> latestRun(sql::Conn& conn,
                                                             const std::string& sessionID);

// Saves the analysis as the session's own, drops the decisions on the judgments it replaces and
// marks the session ready and no longer stale, or, with a stale reason, "stale" for that reason.
// With `full`, also rebuilds the chapter progress and requires the session row to exist. Runs
// inside the caller's transaction.
base::Status saveCompletedAnalysis(sql::Conn& conn, const std::string& sessionID,
                                   const domain::ReviewAnalysis& analysis, const base::Time& now,
                                   bool full, const std::optional<std::string>& staleReason = {});

}  // namespace tamberlow::persistence::detail
