// Review sessions: saving, loading with everything the reviewer did in them, the current
// session of a pull request, and staleness when a pull request moves.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/persistence/rows.h"
#include "internal/persistence/store.h"

namespace tamberlow::persistence {

namespace detail {

std::optional<base::Time> optionalTime(const sql::Stmt& st, int col) {
  if (st.isNull(col)) return std::nullopt;
  base::Expected<base::Time> t = base::Time::parseRFC3339(st.text(col));
  if (!t) return std::nullopt;
  return *t;
}

std::string staleReason(std::string_view baseSHA, std::string_view headSHA) {
  return fmt::format("pull request revision changed to {}..{}", baseSHA, headSHA);
}

namespace {

constexpr std::string_view kLoadSessionSQL =
    "SELECT id, base_sha, head_sha, status, analysis_status, pull_request_json, is_stale, "
    "stale_reason, archived_at, archive_reason, created_at, updated_at "
    "FROM review_sessions WHERE id = ?";
constexpr std::string_view kLoadAnalysisSQL =
    "SELECT analysis_json FROM analyses WHERE session_id = ?";

// Binds the session ID to a prepared statement for one more use; resets it again when it goes,
// so that it holds no cursor open after its use.
class Rerun {
 public:
  Rerun(sql::Stmt& st, const std::string& id) : st_(st) {
    st_.reset();
    st_.bind(1, id);
  }
  ~Rerun() { st_.reset(); }
  Rerun(const Rerun&) = delete;
  Rerun& operator=(const Rerun&) = delete;
  sql::Stmt& operator*() { return st_; }

 private:
  sql::Stmt& st_;
};

}  // namespace

base::Expected<SessionLoader> SessionLoader::prepare(sql::Conn& conn) {
  TAMBERLOW_TRY_ASSIGN(sql::Stmt session, conn.prepare(kLoadSessionSQL));
  TAMBERLOW_TRY_ASSIGN(sql::Stmt analysis, conn.prepare(kLoadAnalysisSQL));
  TAMBERLOW_TRY_ASSIGN(sql::Stmt run, conn.prepare(kLatestRunSQL));
  TAMBERLOW_TRY_ASSIGN(sql::Stmt completedRun, conn.prepare(kLatestCompletedRunSQL));
  TAMBERLOW_TRY_ASSIGN(sql::Stmt chapters, conn.prepare(kListChapterProgressSQL));
  TAMBERLOW_TRY_ASSIGN(sql::Stmt notes, conn.prepare(kListNotesSQL));
  TAMBERLOW_TRY_ASSIGN(sql::Stmt comments, conn.prepare(kListCommentsSQL));
  TAMBERLOW_TRY_ASSIGN(sql::Stmt decisions, conn.prepare(kListDecisionsSQL));
  return SessionLoader(std::move(session), std::move(analysis), std::move(run),
                       std::move(completedRun), std::move(chapters), std::move(notes),
                       std::move(comments), std::move(decisions));
}

base::Status SessionLoader::loadRow(const std::string& id, domain::ReviewSession& s) {
  constexpr std::string_view kName = "load review session";
  Rerun st(session_, id);
  base::Expected<bool> row = (*st).step();
  if (!row) return base::fail(queryErr(kName, row.error()));
  if (!*row) return base::fail(queryErr(kName, sql::ErrNoRows));
  s.ID = (*st).text(0);
  s.BaseSHA = (*st).text(1);
  s.HeadSHA = (*st).text(2);
  s.Status = (*st).text(3);
  s.AnalysisStatus = (*st).text(4);
  base::Expected<domain::PullRequest> pr =
      base::json::decodeDirect<domain::PullRequest>((*st).bytes(5));
  if (!pr) {
    return base::fail(
        base::Error::withCause(fmt::format("load review session {}: corrupt pull request JSON: {}",
                                           base::quote(id), pr.error().text()),
                               pr.error()));
  }
  s.PullRequest = std::move(*pr);
  s.IsStale = (*st).integer(6) != 0;
  s.StaleReason = (*st).text(7);
  std::optional<std::string> archivedAt = (*st).optionalText(8);
  s.ArchiveReason = (*st).text(9);
  s.CreatedAt = decodeTime((*st).text(10));
  s.UpdatedAt = decodeTime((*st).text(11));
  if (archivedAt) {
    base::Expected<base::Time> t = base::Time::parseRFC3339(*archivedAt);
    if (!t) {
      return base::fail(base::Error::withCause(
          fmt::format("load review session {}: invalid archive timestamp: {}", base::quote(id),
                      t.error().text()),
          t.error()));
    }
    s.ArchivedAt = *t;
  }
  return {};
}

base::Status SessionLoader::loadAnalysis(const std::string& id, domain::ReviewSession& s) {
  Rerun st(analysis_, id);
  TAMBERLOW_TRY_ASSIGN(bool row, (*st).step());
  if (!row) return {};
  // Read straight from the column into the records: no copy of the text, no document of it.
  base::Expected<domain::ReviewAnalysis> a =
      base::json::decodeDirect<domain::ReviewAnalysis>((*st).bytes(0));
  if (a) {
    s.Analysis = std::move(*a);
  } else {
    // A stored analysis that no longer reads is reported, not repaired: the row stays.
    s.AnalysisStatus = std::string(domain::AnalysisFailed);
  }
  return {};
}

base::Expected<domain::ReviewSession> SessionLoader::load(const std::string& id) {
  domain::ReviewSession s;
  TAMBERLOW_TRY(loadRow(id, s));
  TAMBERLOW_TRY(loadAnalysis(id, s));
  {
    Rerun st(run_, id);
    TAMBERLOW_TRY_ASSIGN(s.LatestAnalysisRun, readLatestRun(*st));
  }
  if (s.Analysis) {
    if (s.LatestAnalysisRun && s.LatestAnalysisRun->Status == domain::AnalysisRunCompleted) {
      s.AnalysisRun = s.LatestAnalysisRun;
    } else {
      Rerun st(completedRun_, id);
      TAMBERLOW_TRY_ASSIGN(s.AnalysisRun, readLatestRun(*st));
    }
  }
  {
    Rerun st(chapters_, id);
    TAMBERLOW_TRY_ASSIGN(s.Chapters, readChapterProgress(*st));
  }
  {
    Rerun st(notes_, id);
    TAMBERLOW_TRY_ASSIGN(s.Notes, readNotes(*st));
  }
  {
    Rerun st(comments_, id);
    TAMBERLOW_TRY_ASSIGN(s.Comments, readComments(*st));
  }
  {
    Rerun st(decisions_, id);
    TAMBERLOW_TRY_ASSIGN(s.Decisions, readDecisions(*st, id));
  }
  s.Progress = domain::ComputeProgress(s.Chapters);
  return s;
}

base::Expected<domain::ReviewSession> loadSession(sql::Conn& conn, const std::string& id) {
  base::Expected<SessionLoader> loader = SessionLoader::prepare(conn);
  if (!loader) return base::fail(queryErr("load review session", loader.error()));
  return loader->load(id);
}

base::Expected<std::vector<domain::ReviewSession>> loadSessions(
    sql::Conn& conn, const std::vector<std::string>& ids) {
  std::vector<domain::ReviewSession> out;
  if (ids.empty()) return out;
  base::Expected<SessionLoader> loader = SessionLoader::prepare(conn);
  if (!loader) return base::fail(queryErr("load review session", loader.error()));
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    TAMBERLOW_TRY_ASSIGN(domain::ReviewSession s, loader->load(id));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace detail

using detail::execute;
using detail::query;

base::Status Store::SaveSession(const base::Context& ctx, const domain::ReviewSession& session) {
  base::Time updated = session.UpdatedAt.isZero() ? now() : session.UpdatedAt;
  base::Time created = session.CreatedAt.isZero() ? updated : session.CreatedAt;
  std::string pullRequest = base::json::encode(session.PullRequest);
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) {
    return execute(
        conn,
        "INSERT INTO review_sessions (id, repo_key, pr_number, base_sha, head_sha, status, "
        "analysis_status, pull_request_json, is_stale, stale_reason, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET repo_key = excluded.repo_key, "
        "pr_number = excluded.pr_number, base_sha = excluded.base_sha, "
        "head_sha = excluded.head_sha, status = excluded.status, "
        "analysis_status = excluded.analysis_status, "
        "pull_request_json = excluded.pull_request_json, is_stale = excluded.is_stale, "
        "stale_reason = excluded.stale_reason, updated_at = excluded.updated_at",
        session.ID, domain::RepositoryKey(session.PullRequest.Ref.Repository),
        session.PullRequest.Ref.Number, session.BaseSHA, session.HeadSHA, session.Status,
        session.AnalysisStatus, sql::Blob{pullRequest}, session.IsStale, session.StaleReason,
        encodeTime(created), encodeTime(updated));
  });
  if (!n) return base::fail(wrapErr("save review session", n.error()));
  return {};
}

base::Expected<domain::ReviewSession> Store::GetSession(const base::Context& ctx,
                                                        const std::string& id) {
  return withConn(ctx, [&](sql::Conn& conn) { return detail::loadSession(conn, id); });
}

base::Expected<domain::ReviewSession> Store::LatestSessionForPullRequest(
    const base::Context& ctx, const domain::PullRequestRef& ref) {
  constexpr std::string_view kName = "load latest review session";
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<domain::ReviewSession> {
    std::string id;
    {
      base::Expected<sql::Stmt> st =
          query(conn,
                fmt::format("SELECT id, archived_at IS NOT NULL FROM review_sessions "
                            "WHERE repo_key = ? AND pr_number = ? ORDER BY {} LIMIT 1",
                            detail::kLatestSessionOrder),
                domain::RepositoryKey(ref.Repository), ref.Number);
      if (!st) return base::fail(queryErr(kName, st.error()));
      base::Expected<bool> row = st->step();
      if (!row) return base::fail(queryErr(kName, row.error()));
      // No session, or the newest one is archived: the pull request has no current session.
      if (!*row || st->integer(1) != 0) return base::fail(queryErr(kName, sql::ErrNoRows));
      id = st->text(0);
    }
    return detail::loadSession(conn, id);
  });
}

base::Expected<std::vector<domain::ReviewSession>> Store::ListSessions(const base::Context& ctx) {
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<std::vector<domain::ReviewSession>> {
    base::Expected<std::vector<std::string>> ids = detail::queryTexts(
        conn, fmt::format("SELECT id FROM review_sessions WHERE archived_at IS NULL ORDER BY {}",
                          detail::kLatestSessionOrder));
    if (!ids) return base::fail(wrapErr("list review sessions", ids.error()));
    return detail::loadSessions(conn, *ids);
  });
}

base::Expected<bool> Store::MarkStaleIfChanged(const base::Context& ctx,
                                               const domain::PullRequestRef& ref,
                                               const std::string& baseSHA,
                                               const std::string& headSHA) {
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) {
    return execute(conn, detail::kMarkStaleSQL, detail::staleReason(baseSHA, headSHA),
                   encodeTime(now()), domain::RepositoryKey(ref.Repository), ref.Number, baseSHA,
                   headSHA);
  });
  if (!n) return base::fail(n.error());
  return *n > 0;
}

namespace {

// Runs an UPDATE of one session row guarded by its revisions: true when it wrote, false when
// the session pins other revisions, ErrNotFound when there is no such session.
template <class... A>
base::Expected<bool> updatePinnedSession(sql::Conn& conn, const std::string& sessionID,
                                         std::string_view statement, const A&... args) {
  TAMBERLOW_TRY_ASSIGN(int64_t n, execute(conn, statement, args...));
  if (n > 0) return true;
  TAMBERLOW_TRY_ASSIGN(
      bool found,
      detail::queryExists(conn, "SELECT 1 FROM review_sessions WHERE id = ?", sessionID));
  if (!found) return base::fail(sql::ErrNoRows);
  return false;
}

}  // namespace

base::Expected<bool> Store::SaveSessionPullRequest(
    const base::Context& ctx, const std::string& sessionID, const domain::PullRequest& pullRequest,
    const std::string& baseSHA, const std::string& headSHA, const base::Time& updatedAt) {
  std::string json = base::json::encode(pullRequest);
  base::Expected<bool> written = withConn(ctx, [&](sql::Conn& conn) {
    return updatePinnedSession(conn, sessionID,
                               "UPDATE review_sessions SET pull_request_json = ?, updated_at = ? "
                               "WHERE id = ? AND base_sha = ? AND head_sha = ?",
                               sql::Blob{json}, encodeTime(updatedAt), sessionID, baseSHA, headSHA);
  });
  if (!written) return base::fail(queryErr("save review session pull request", written.error()));
  return *written;
}

base::Expected<bool> Store::SetSessionStatus(const base::Context& ctx, const std::string& sessionID,
                                             const domain::SessionStatus& status,
                                             const std::string& baseSHA, const std::string& headSHA,
                                             const base::Time& updatedAt) {
  base::Expected<bool> written = withConn(ctx, [&](sql::Conn& conn) {
    return updatePinnedSession(conn, sessionID,
                               "UPDATE review_sessions SET status = ?, updated_at = ? "
                               "WHERE id = ? AND base_sha = ? AND head_sha = ?",
                               status, encodeTime(updatedAt), sessionID, baseSHA, headSHA);
  });
  if (!written) return base::fail(queryErr("save review session status", written.error()));
  return *written;
}

}  // namespace tamberlow::persistence
