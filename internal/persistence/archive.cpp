// The archive: retention, archiving and restoring sessions, the archive lists and deleting.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/persistence/rows.h"
#include "internal/persistence/store.h"

namespace tamberlow::persistence {

using detail::execute;

namespace {

constexpr int64_t kDefaultRetentionDays = 30;
constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

base::Expected<domain::ArchiveRetention> Store::GetArchiveRetention(const base::Context& ctx) {
  domain::ArchiveRetention r{kDefaultRetentionDays};
  if (base::Status s = GetSetting(ctx, SettingArchiveRetention, r); !s) {
    if (!base::is(s.error(), ErrNotFound)) return base::fail(s.error());
    r.Days = kDefaultRetentionDays;
  }
  if (r.Days < 0) return base::fail("load archive retention: days cannot be negative");
  if (r.Days > MaxArchiveRetentionDays) {
    return base::fail(
        fmt::format("load archive retention: days cannot exceed {}", MaxArchiveRetentionDays));
  }
  return r;
}

base::Status Store::SaveArchiveRetention(const base::Context& ctx,
                                         const domain::ArchiveRetention& retention) {
  if (retention.Days < 0) return base::fail("save archive retention: days cannot be negative");
  if (retention.Days > MaxArchiveRetentionDays) {
    return base::fail(
        fmt::format("save archive retention: days cannot exceed {}", MaxArchiveRetentionDays));
  }
  return SetSetting(ctx, SettingArchiveRetention, retention);
}

base::Status Store::ArchiveSession(const base::Context& ctx, const std::string& sessionID,
                                   const domain::ArchiveReason& reason) {
  constexpr std::string_view kName = "archive review session";
  if (sessionID.empty() || (reason != domain::ArchiveManual && reason != domain::ArchiveApproved)) {
    return base::fail("archive review session: invalid session or reason");
  }
  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    base::Expected<sql::Tx> tx = sql::Tx::begin(conn);
    if (!tx) return base::fail(wrapErr(kName, tx.error()));
    std::string nowText = encodeTime(now());
    // Every expression of the SET list reads the row as it was, so the reason is written only
    // by the first archiving and the first archive time is kept.
    base::Expected<int64_t> n =
        execute(conn,
                "UPDATE review_sessions SET archived_at = COALESCE(archived_at, ?1), "
                "archive_reason = CASE WHEN archived_at IS NULL THEN ?2 ELSE archive_reason END, "
                "analysis_status = CASE WHEN analysis_status IN ('queued', 'running') THEN "
                "  CASE WHEN EXISTS (SELECT 1 FROM analyses WHERE analyses.session_id = "
                "review_sessions.id) "
                "    THEN CASE WHEN is_stale = 1 THEN 'stale' ELSE 'ready' END "
                "    ELSE 'notStarted' END "
                "  ELSE analysis_status END, "
                "updated_at = ?1 WHERE id = ?3",
                nowText, reason, sessionID);
    if (!n) return base::fail(wrapErr(kName, n.error()));
    if (*n != 1) return base::fail(wrapErr(kName, ErrNotFound));
    base::Expected<int64_t> runs =
        execute(conn,
                "UPDATE analysis_runs SET status = 'cancelled', completed_at = ?1, updated_at = ?1 "
                "WHERE session_id = ?2 AND status IN ('queued', 'preparing', 'running')",
                nowText, sessionID);
    if (!runs) return base::fail(wrapErr(kName, runs.error()));
    if (base::Status s = tx->commit(); !s) return base::fail(wrapErr(kName, s.error()));
    return {};
  });
}

base::Status Store::RestoreSession(const base::Context& ctx, const std::string& sessionID) {
  constexpr std::string_view kName = "restore review session";
  if (sessionID.empty()) return base::fail("restore review session: session ID is required");
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) {
    return execute(conn,
                   "UPDATE review_sessions SET archived_at = NULL, archive_reason = '', "
                   "updated_at = ? WHERE id = ? AND archived_at IS NOT NULL",
                   encodeTime(now()), sessionID);
  });
  if (!n) return base::fail(wrapErr(kName, n.error()));
  if (*n != 1) return base::fail(wrapErr(kName, ErrNotFound));
  return {};
}

base::Expected<std::vector<domain::ReviewSession>> Store::ListArchivedSessions(
    const base::Context& ctx) {
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<std::vector<domain::ReviewSession>> {
    base::Expected<std::vector<std::string>> ids =
        detail::queryTexts(conn,
                           "SELECT id FROM review_sessions WHERE archived_at IS NOT NULL "
                           "ORDER BY archived_at DESC, id DESC");
    if (!ids) return base::fail(wrapErr("list archived review sessions", ids.error()));
    // The IDs are all read and their cursor closed before the first session loads.
    return detail::loadSessions(conn, *ids);
  });
}

namespace {

// The IDs of the sessions archived at or before the cut-off, oldest archive first.
base::Expected<std::vector<std::string>> purgeCandidateIDs(sql::Conn& conn,
                                                           const std::string& cutoffText) {
  base::Expected<std::vector<std::string>> ids = detail::queryTexts(
      conn,
      "SELECT id FROM review_sessions WHERE archived_at IS NOT NULL AND archived_at <= ? "
      "ORDER BY archived_at, id",
      cutoffText);
  if (!ids) return base::fail(wrapErr("list archive purge candidates", ids.error()));
  return ids;
}

}  // namespace

base::Expected<std::optional<std::string>> Store::purgeCutoff(const base::Context& ctx,
                                                              const base::Time& at) {
  base::Expected<domain::ArchiveRetention> retention = GetArchiveRetention(ctx);
  if (!retention) return base::fail(retention.error());
  if (retention->Days == 0) return std::optional<std::string>();

  // Calendar days in the time's own zone: with a fixed offset every day is 86400 seconds. A
  // retention reaching before the first instant of year 1 cuts off there.
  base::Time cutoff;
  int64_t reach = at.unixSeconds() - base::Time::kZeroUnix;  // seconds back to year 1
  if (retention->Days <= reach / kSecondsPerDay) {
    cutoff = base::Time::fromUnix(at.unixSeconds() - retention->Days * kSecondsPerDay, at.nanos(),
                                  at.offsetSeconds());
  }
  return std::optional<std::string>(encodeTime(cutoff));
}

base::Expected<std::vector<domain::ReviewSession>> Store::ListArchivePurgeCandidates(
    const base::Context& ctx, const base::Time& at) {
  TAMBERLOW_TRY_ASSIGN(std::optional<std::string> cutoff, purgeCutoff(ctx, at));
  if (!cutoff) return std::vector<domain::ReviewSession>{};
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<std::vector<domain::ReviewSession>> {
    TAMBERLOW_TRY_ASSIGN(std::vector<std::string> ids, purgeCandidateIDs(conn, *cutoff));
    return detail::loadSessions(conn, ids);
  });
}

base::Expected<std::vector<std::string>> Store::ListArchivePurgeCandidateIDs(
    const base::Context& ctx, const base::Time& at) {
  TAMBERLOW_TRY_ASSIGN(std::optional<std::string> cutoff, purgeCutoff(ctx, at));
  if (!cutoff) return std::vector<std::string>{};
  return withConn(ctx, [&](sql::Conn& conn) { return purgeCandidateIDs(conn, *cutoff); });
}

base::Status Store::DeleteSession(const base::Context& ctx, const std::string& sessionID) {
  constexpr std::string_view kName = "delete review session";
  if (sessionID.empty()) return base::fail("delete review session: session ID is required");
  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    base::Expected<sql::Tx> tx = sql::Tx::begin(conn);
    if (!tx) return base::fail(wrapErr(kName, tx.error()));
    bool archived = false;
    {
      base::Expected<sql::Stmt> st = detail::query(
          conn, "SELECT archived_at IS NOT NULL FROM review_sessions WHERE id = ?", sessionID);
      if (!st) return base::fail(queryErr(kName, st.error()));
      base::Expected<bool> row = st->step();
      if (!row) return base::fail(queryErr(kName, row.error()));
      if (!*row) return base::fail(queryErr(kName, sql::ErrNoRows));
      archived = st->integer(0) != 0;
    }
    if (!archived) return base::fail(wrapErr(kName, ErrSessionNotArchived));
    base::Expected<bool> unfinished = detail::queryExists(
        conn,
        "SELECT 1 FROM analysis_runs WHERE session_id = ?1 AND status IN ('queued', "
        "'preparing', 'running') UNION ALL SELECT 1 FROM review_publications "
        "WHERE session_id = ?1 AND state IN ('publishing', 'published') LIMIT 1",
        sessionID);
    if (!unfinished) return base::fail(wrapErr(kName, unfinished.error()));
    if (*unfinished) return base::fail(wrapErr(kName, ErrSessionHasUnfinishedWork));
    base::Expected<int64_t> n =
        execute(conn, "DELETE FROM review_sessions WHERE id = ?", sessionID);
    if (!n) return base::fail(wrapErr(kName, n.error()));
    if (base::Status s = tx->commit(); !s) return base::fail(wrapErr(kName, s.error()));
    return {};
  });
}

}  // namespace tamberlow::persistence
