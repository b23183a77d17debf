// Analysis runs: the queue of runs with one active run per session, their ends, the saved
// analysis and the recovery of runs a previous process left half done.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/persistence/rows.h"
#include "internal/persistence/store.h"

namespace tamberlow::persistence {

namespace detail {

// Columns are read by position, 0 to 19, so this function and kRunColumns must change together: a
// column added in the middle of one shifts every later field of the other. The statement must
// already stand on a row, which is why each caller steps it first.
base::Expected<domain::AnalysisRun> readRun(const sql::Stmt& st) {
  domain::AnalysisRun r;
  r.ID = st.text(0);
  r.SessionID = st.text(1);
  r.Profile.Harness = st.text(2);
  r.HarnessVersion = st.text(3);
  r.ContextTransport = st.text(4);
  r.Profile.Model = st.text(5);
  r.Profile.Reasoning = st.text(6);
  r.SchemaVersion = st.integer(7);
  r.InputFingerprint = st.text(8);
  // Coverage is stored as JSON text. A document that doesn't decode fails the whole read, and the
  // run's ID goes into the message so that the bad row can be found.
  if (base::Status s = base::json::decodeInto(st.text(9), r.Coverage); !s) {
    return base::fail(
        base::Error::withCause(fmt::format("load analysis run {}: corrupt coverage JSON: {}",
                                           base::quote(r.ID), s.error().text()),
                               s.error()));
  }
  r.Status = st.text(10);
  // The failure code decides whether the run has a failure at all. Completing or cancelling a run
  // writes an empty code, so for such rows the other failure columns are ignored and Failure keeps
  // its default.
  if (std::string code = st.text(11); !code.empty()) {
    r.Failure = domain::AnalysisFailure{code,        st.text(12),         st.text(13),
                                        st.text(14), st.integer(15) != 0, st.text(16)};
  }
  r.StartedAt = decodeTime(st.text(17));
  // The completion time is read through optionalTime, unlike the other two times, because
  // StartAnalysisRun inserts no completed_at and an active run therefore has none.
  r.CompletedAt = optionalTime(st, 18);
  r.UpdatedAt = decodeTime(st.text(19));
  return r;
}

// The ID breaks ties: of two runs started at the same stored time, the one with the greater ID
// counts as the latest. ListAnalysisRuns sorts the same way, so its first entry is the run this
// query finds.
const std::string kLatestRunSQL = fmt::format(
    "SELECT {} FROM analysis_runs WHERE session_id = ? ORDER BY started_at DESC, id DESC LIMIT 1",
    kRunColumns);

// A newer run that failed, was cancelled or is still active doesn't hide an older completed one
// here. The literal must stay equal to the status CompleteAnalysisRun writes.
const std::string kLatestCompletedRunSQL = fmt::format(
    "SELECT {} FROM analysis_runs WHERE session_id = ? AND status = 'completed' "
    "ORDER BY started_at DESC, id DESC LIMIT 1",
    kRunColumns);

// Takes a prepared statement that hasn't been stepped yet. No row is a success with an empty
// optional, so a caller can tell a session without runs from a failed read.
base::Expected<std::optional<domain::AnalysisRun>> readLatestRun(sql::Stmt& st) {
  TAMBERLOW_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<domain::AnalysisRun>{};
  TAMBERLOW_TRY_ASSIGN(domain::AnalysisRun run, readRun(st));
  return std::optional<domain::AnalysisRun>(std::move(run));
}

// Works on the connection it is given and opens no transaction, so it can also be called inside
// one that is already open.
base::Expected<std::optional<domain::AnalysisRun>> latestRun(sql::Conn& conn,
                                                             const std::string& sessionID) {
  TAMBERLOW_TRY_ASSIGN(sql::Stmt st, query(conn, kLatestRunSQL, sessionID));
  return readLatestRun(st);
}

// Writes several tables without a transaction of its own, so the caller must hold one and commit
// it; otherwise a failure halfway could leave a new analysis beside old decisions. With full set
// it also rebuilds the chapter progress and insists that the session exists. A stale reason saves
// the analysis but marks the session stale instead of ready.
base::Status saveCompletedAnalysis(sql::Conn& conn, const std::string& sessionID,
                                   const domain::ReviewAnalysis& analysis, const base::Time& now,
                                   bool full, const std::optional<std::string>& staleReason) {
  std::string json = base::json::encode(analysis);
  std::string nowText = encodeTime(now);
  // An analysis without a creation time gets the time of the save. On a second save for the same
  // session the upsert overwrites created_at too, so the column dates the current analysis, not
  // the first one.
  std::string created = encodeTime(analysis.CreatedAt.isZero() ? now : analysis.CreatedAt);
  // The inbox's risk rank is worked out here, once, from the document as stored.
  static const std::string kSaveSQL = fmt::format(
      "INSERT INTO analyses (session_id, schema_version, base_sha, head_sha, analysis_json, "
      "created_at, updated_at, risk_rank) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, {}) "
      "ON CONFLICT(session_id) DO UPDATE "
      "SET schema_version = excluded.schema_version, base_sha = excluded.base_sha, "
      "head_sha = excluded.head_sha, analysis_json = excluded.analysis_json, "
      "created_at = excluded.created_at, updated_at = excluded.updated_at, "
      "risk_rank = excluded.risk_rank",
      riskRankSQL("?5"));
  // The values bind to ?1 to ?7 in this order. The JSON must stay fifth, because the risk rank
  // expression reads ?5 as well, both on insert and, through excluded.risk_rank, on update. A
  // session has one analyses row, and saving again replaces it.
  TAMBERLOW_TRY(execute(conn, kSaveSQL, sessionID, analysis.SchemaVersion, analysis.BaseSHA,
                        analysis.HeadSHA, sql::Blob{json}, created, nowText));
  // The decisions belong to the judgments of the analysis being replaced.
  TAMBERLOW_TRY(execute(conn, "DELETE FROM judgment_decisions WHERE session_id = ?", sessionID));
  // Progress is rebuilt from the chapters of the new analysis and with the same timestamp as the
  // other writes. A save without full leaves the existing progress rows alone.
  if (full) TAMBERLOW_TRY(rebuildChapterProgress(conn, sessionID, analysis.Chapters, nowText));
  // Both branches set the status, the stale flag and the reason together, since finishAnalysisRun
  // later chooses between 'stale' and 'ready' from is_stale alone. The ready branch clears an
  // older reason so that it can't outlive the staleness it described.
  TAMBERLOW_TRY_ASSIGN(
      int64_t n,
      staleReason ? execute(conn,
                            "UPDATE review_sessions SET analysis_status = 'stale', is_stale = 1, "
                            "stale_reason = ?, updated_at = ? WHERE id = ?",
                            *staleReason, nowText, sessionID)
                  : execute(conn,
                            "UPDATE review_sessions SET analysis_status = 'ready', is_stale = 0, "
                            "stale_reason = '', updated_at = ? WHERE id = ?",
                            nowText, sessionID));
  // The update is matched by session ID, so a count other than 1 means that there is no such
  // session. The error makes the caller leave without committing, which also discards the analysis
  // written above.
  if (full && n != 1) {
    return base::fail(
        fmt::format("complete analysis: session {} not found", base::quote(sessionID)));
  }
  return {};
}

// Why the analysis no longer matches what its session shows, or nothing when it does: the
// session's pins, and the stored pull request's revisions when it knows them, are compared with
// the analysis's base and head without regard to case. The inbox refresh marks a session stale
// without moving its pins, so the pull request row can know of a newer head the session does not.
base::Expected<std::optional<std::string>> movedDuringAnalysis(
    sql::Conn& conn, const std::string& sessionID, const domain::ReviewAnalysis& analysis) {
  // The left join keeps the session's row when no pull request is stored for it, and COALESCE
  // turns the missing revisions into empty strings, which the comparison below treats as unknown.
  TAMBERLOW_TRY_ASSIGN(
      sql::Stmt st,
      query(conn,
            "SELECT s.base_sha, s.head_sha, s.stale_reason, COALESCE(p.base_sha, ''), "
            "COALESCE(p.head_sha, '') FROM review_sessions s LEFT JOIN pull_requests p "
            "ON p.repo_key = s.repo_key AND p.number = s.pr_number WHERE s.id = ?",
            sessionID));
  TAMBERLOW_TRY_ASSIGN(bool row, st.step());
  // A missing session isn't reported here. It counts as not moved, and the full save that follows
  // in CompleteAnalysisRun then fails with its own message.
  if (!row) return std::optional<std::string>{};
  // An empty revision means that the pull request row doesn't know it, and an unknown value must
  // not make the analysis stale.
  auto differs = [](const std::string& known, const std::string& analysed) {
    return !known.empty() && !base::equalFold(known, analysed);
  };
  // The session's own pins are compared even when empty, while the pull request's go through
  // differs. For example, with an analysed head of ABC, a session head of abc and a pull request
  // head of def, and equal bases, the first three tests are false and the last is true, so the
  // analysis has moved.
  bool moved = !base::equalFold(st.text(0), analysis.BaseSHA) ||
               !base::equalFold(st.text(1), analysis.HeadSHA) ||
               differs(st.text(3), analysis.BaseSHA) || differs(st.text(4), analysis.HeadSHA);
  if (!moved) return std::optional<std::string>{};
  // A reason already stored on the session is more specific than the general one, so it is kept
  // and the general one only fills a gap.
  std::string reason = st.text(2);
  if (reason.empty()) reason = std::string(domain::StaleReasonRevisionsChanged);
  return std::optional<std::string>(std::move(reason));
}

}  // namespace detail

using detail::execute;
using detail::query;

namespace {

// Upper limit, in bytes, for the technical details finishAnalysisRun stores with a failure.
constexpr size_t kTechnicalDetailsBytes = 16384;

// The same three statuses are spelled out as literals in the SQL that looks for an active run or
// ends one. A new active status has to be added in those places too, or such a run would escape
// the limit of one per session.
bool activeRunStatus(std::string_view s) {
  return s == domain::AnalysisRunQueued || s == domain::AnalysisRunPreparing ||
         s == domain::AnalysisRunRunning;
}

}  // namespace

// Inserts a run that is either queued for a worker or already being prepared by the caller, and
// sets the session's status to match in the same transaction. Input is checked before a connection
// is taken, so an invalid run never reaches the database.
base::Status Store::StartAnalysisRun(const base::Context& ctx, const domain::AnalysisRun& in) {
  constexpr std::string_view kName = "start analysis run";
  // The model is trimmed only for this test, so one made of blanks is refused, but the stored
  // value is the one given. The harness version may be empty.
  if (in.ID.empty() || in.SessionID.empty() || in.Profile.Harness.empty() ||
      base::trimSpace(in.Profile.Model).empty() || in.Profile.Reasoning.empty() ||
      in.ContextTransport.empty() || in.SchemaVersion <= 0 || in.InputFingerprint.empty()) {
    return base::fail("start analysis run: incomplete provenance");
  }
  // A run without a status starts as preparing and so skips the queue: ClaimNextQueuedAnalysisRun
  // won't pick it up. A caller that wants it queued must say so.
  std::string status = in.Status.empty() ? std::string(domain::AnalysisRunPreparing) : in.Status;
  if (!activeRunStatus(status)) {
    return base::fail(fmt::format("start analysis run: invalid status {}", base::quote(status)));
  }
  // The two times fall back in order: a missing update time becomes now, and a missing start time
  // becomes the update time. With UpdatedAt at 10:00 and no StartedAt, both are stored as 10:00,
  // so a run doesn't appear to start after its last update.
  base::Time updated = in.UpdatedAt.isZero() ? now() : in.UpdatedAt;
  base::Time started = in.StartedAt.isZero() ? updated : in.StartedAt;
  std::string coverage = base::json::encode(in.Coverage);
  std::string updatedText = encodeTime(updated);

  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    base::Expected<sql::Tx> tx = sql::Tx::begin(conn);
    if (!tx) return base::fail(wrapErr(kName, tx.error()));
    // The session and its one active run are checked first, so that neither is answered by the
    // database's constraint.
    if (base::Status found = detail::requireSession(conn, in.SessionID); !found) {
      return base::fail(wrapErr(kName, found.error()));
    }
    // In the same transaction as the insert: an archive, which cancels the session's runs,
    // comes either before (and the run is refused) or after (and cancels it).
    base::Expected<bool> archived = detail::queryExists(
        conn, "SELECT 1 FROM review_sessions WHERE id = ? AND archived_at IS NOT NULL",
        in.SessionID);
    if (!archived) return base::fail(wrapErr(kName, archived.error()));
    if (*archived) return base::fail(wrapErr(kName, ErrSessionArchived));
    // Queued runs count as active, so a session can't have one run waiting while another is in
    // progress.
    base::Expected<bool> active = detail::queryExists(
        conn,
        "SELECT 1 FROM analysis_runs WHERE session_id = ? AND status IN ('queued', 'preparing', "
        "'running')",
        in.SessionID);
    if (!active) return base::fail(wrapErr(kName, active.error()));
    if (*active) return base::fail(wrapErr(kName, ErrAnalysisRunActive));
    base::Expected<int64_t> ins =
        execute(conn,
                "INSERT INTO analysis_runs (id, session_id, harness_id, harness_version, "
                "context_transport, model, reasoning_level, schema_version, input_fingerprint, "
                "coverage_json, status, started_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                in.ID, in.SessionID, in.Profile.Harness, in.HarnessVersion, in.ContextTransport,
                in.Profile.Model, in.Profile.Reasoning, in.SchemaVersion, in.InputFingerprint,
                sql::Blob{coverage}, status, encodeTime(started), updatedText);
    if (!ins) return base::fail(wrapErr(kName, ins.error()));
    // Sessions have no preparing status of their own, so a run that is preparing or running shows
    // as running on its session.
    std::string_view sessionStatus =
        status == domain::AnalysisRunQueued ? domain::AnalysisQueued : domain::AnalysisRunning;
    base::Expected<int64_t> n =
        execute(conn, "UPDATE review_sessions SET analysis_status = ?, updated_at = ? WHERE id = ?",
                sessionStatus, updatedText, in.SessionID);
    if (!n) return base::fail(wrapErr(kName, n.error()));
    if (*n != 1) {
      return base::fail(
          fmt::format("start analysis run: session {} not found", base::quote(in.SessionID)));
    }
    if (base::Status s = tx->commit(); !s) return base::fail(wrapErr(kName, s.error()));
    return {};
  });
}

// Takes the run that has waited longest, by start time and then ID, and hands it over as
// preparing. An empty optional means that there was nothing to claim, either because the queue is
// empty or because the claim was lost, so a worker handles both alike.
base::Expected<std::optional<domain::AnalysisRun>> Store::ClaimNextQueuedAnalysisRun(
    const base::Context& ctx) {
  using Result = base::Expected<std::optional<domain::AnalysisRun>>;
  return withConn(ctx, [&](sql::Conn& conn) -> Result {
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    // Declared outside the block so that the run outlives the statement. The statement ends with
    // the block, before the row it was reading is updated and the transaction committed.
    domain::AnalysisRun run;
    {
      base::Expected<sql::Stmt> st =
          query(conn, fmt::format("SELECT {} FROM analysis_runs WHERE status = 'queued' "
                                  "ORDER BY started_at, id LIMIT 1",
                                  detail::kRunColumns));
      if (!st) return base::fail(st.error());
      TAMBERLOW_TRY_ASSIGN(bool row, st->step());
      if (!row) return std::optional<domain::AnalysisRun>{};
      TAMBERLOW_TRY_ASSIGN(domain::AnalysisRun r, detail::readRun(*st));
      run = std::move(r);
    }
    base::Time at = now();
    std::string nowText = encodeTime(at);
    // The status is tested again in the update itself, so the row count shows whether this call
    // made the change.
    TAMBERLOW_TRY_ASSIGN(int64_t n,
                         execute(conn,
                                 "UPDATE analysis_runs SET status = 'preparing', updated_at = ? "
                                 "WHERE id = ? AND status = 'queued'",
                                 nowText, run.ID));
    // Another worker took it first.
    if (n == 0) return std::optional<domain::AnalysisRun>{};
    TAMBERLOW_TRY(execute(
        conn, "UPDATE review_sessions SET analysis_status = 'running', updated_at = ? WHERE id = ?",
        nowText, run.SessionID));
    TAMBERLOW_TRY(tx.commit());
    // The copy was read before the update and still says queued, so its status and time are set to
    // match what was stored.
    run.Status = std::string(domain::AnalysisRunPreparing);
    run.UpdatedAt = at;
    return std::optional<domain::AnalysisRun>(std::move(run));
  });
}

// The second step of a claimed run, from preparing to running. The session isn't touched because
// it has shown running since the run was claimed or started. A queued, ended or unknown run, or a
// second call for the same one, matches no row and gets the same error.
base::Status Store::MarkAnalysisRunRunning(const base::Context& ctx, const std::string& runID) {
  constexpr std::string_view kName = "mark analysis run running";
  if (runID.empty()) return base::fail("mark analysis run running: run ID is required");
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) {
    return execute(conn,
                   "UPDATE analysis_runs SET status = 'running', updated_at = ? "
                   "WHERE id = ? AND status = 'preparing'",
                   encodeTime(now()), runID);
  });
  if (!n) return base::fail(wrapErr(kName, n.error()));
  if (*n != 1) {
    return base::fail(
        fmt::format("mark analysis run running: run {} is not preparing", base::quote(runID)));
  }
  return {};
}

// Saves the analysis and ends its run in one transaction, so a completed run is never stored
// without its analysis. If the revisions moved while the analysis was being made, the run still
// completes, but the session is marked stale.
base::Status Store::CompleteAnalysisRun(const base::Context& ctx, const std::string& runID,
                                        const domain::ReviewAnalysis& analysis,
                                        const domain::AnalysisCoverage& coverage) {
  constexpr std::string_view kName = "complete analysis run";
  std::string coverageJSON = base::json::encode(coverage);
  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    std::string sessionID;
    int64_t schemaVersion = 0;
    {
      // A queued run can't be completed, as it has to be claimed first. An unknown run and one
      // that has already ended both find no row and give the same error.
      base::Expected<sql::Stmt> st = query(conn,
                                           "SELECT session_id, schema_version FROM analysis_runs "
                                           "WHERE id = ? AND status IN ('preparing', 'running')",
                                           runID);
      if (!st) return base::fail(queryErr(kName, st.error()));
      base::Expected<bool> row = st->step();
      if (!row) return base::fail(queryErr(kName, row.error()));
      if (!*row) return base::fail(queryErr(kName, sql::ErrNoRows));
      sessionID = st->text(0);
      schemaVersion = st->integer(1);
    }
    // The analysis must have the schema version its run was started with. A run started with
    // version 3 refuses an analysis of version 4 here, before anything is written.
    if (analysis.SchemaVersion != schemaVersion) {
      return base::fail(
          fmt::format("complete analysis run: schema version {} does not match run version {}",
                      analysis.SchemaVersion, schemaVersion));
    }
    // This must come before the save: it reads the session's stale reason, which the save
    // overwrites or clears.
    TAMBERLOW_TRY_ASSIGN(std::optional<std::string> moved,
                         detail::movedDuringAnalysis(conn, sessionID, analysis));
    base::Time at = now();
    if (base::Status s = detail::saveCompletedAnalysis(conn, sessionID, analysis, at, true, moved);
        !s) {
      return s;
    }
    std::string nowText = encodeTime(at);
    // The failure columns are cleared because readRun takes a non-empty code as a failure. ?2 is
    // used twice, so the completion and update times are equal.
    base::Expected<int64_t> n = execute(
        conn,
        "UPDATE analysis_runs SET coverage_json = ?1, status = 'completed', failure_code = '', "
        "failure_title = '', failure_message = '', failure_action = '', failure_retryable = 0, "
        "failure_technical_details = '', completed_at = ?2, updated_at = ?2 "
        "WHERE id = ?3 AND status IN ('preparing', 'running')",
        sql::Blob{coverageJSON}, nowText, runID);
    if (!n) return base::fail(n.error());
    if (*n != 1) {
      return base::fail(
          fmt::format("complete analysis run: run {} changed concurrently", base::quote(runID)));
    }
    return tx.commit();
  });
}

// The shared end of failed and cancelled runs: a failure present means failed, none means
// cancelled. It also accepts queued runs, so CancelAnalysisRun can end a run that no worker has
// taken.
base::Status Store::finishAnalysisRun(const base::Context& ctx, const std::string& runID,
                                      const std::optional<domain::AnalysisFailure>& failure,
                                      const domain::AnalysisCoverage& coverage) {
  constexpr std::string_view kName = "finish analysis run";
  std::string coverageJSON = base::json::encode(coverage);
  // For a cancellation this is an empty failure, which lets one UPDATE serve both endings and
  // blanks the text columns.
  domain::AnalysisFailure f = failure.value_or(domain::AnalysisFailure{});
  // The end of the details is kept rather than the start. Trimming comes first so that trailing
  // blanks don't use up the limit: after trimming, 20000 bytes lose at least the first 3616.
  f.TechnicalDetails =
      std::string(base::lastBytes(base::trimSpace(f.TechnicalDetails), kTechnicalDetailsBytes));
  std::string_view status = failure ? domain::AnalysisRunFailed : domain::AnalysisRunCancelled;
  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    std::string sessionID;
    {
      base::Expected<sql::Stmt> st =
          query(conn,
                "SELECT session_id FROM analysis_runs "
                "WHERE id = ? AND status IN ('queued', 'preparing', 'running')",
                runID);
      if (!st) return base::fail(queryErr(kName, st.error()));
      base::Expected<bool> row = st->step();
      if (!row) return base::fail(queryErr(kName, row.error()));
      if (!*row) return base::fail(queryErr(kName, sql::ErrNoRows));
      sessionID = st->text(0);
    }
    std::string nowText = encodeTime(now());
    base::Expected<int64_t> n =
        execute(conn,
                "UPDATE analysis_runs SET coverage_json = ?1, status = ?2, failure_code = ?3, "
                "failure_title = ?4, failure_message = ?5, failure_action = ?6, "
                "failure_retryable = ?7, failure_technical_details = ?8, completed_at = ?9, "
                "updated_at = ?9 WHERE id = ?10 AND status IN ('queued', 'preparing', 'running')",
                sql::Blob{coverageJSON}, status, f.Code, f.Title, f.Message, f.Action, f.Retryable,
                f.TechnicalDetails, nowText, runID);
    if (!n) return base::fail(n.error());
    if (*n != 1) {
      return base::fail(
          fmt::format("finish analysis run: run {} changed concurrently", base::quote(runID)));
    }
    // With a saved analysis the session shows it again; without one, a failure shows as failed
    // and a cancellation as never started.
    base::Expected<int64_t> s = execute(
        conn,
        "UPDATE review_sessions SET analysis_status = CASE "
        "WHEN EXISTS (SELECT 1 FROM analyses WHERE analyses.session_id = review_sessions.id) "
        "THEN CASE WHEN is_stale = 1 THEN 'stale' ELSE 'ready' END ELSE ?1 END, "
        "updated_at = ?2 WHERE id = ?3",
        failure ? domain::AnalysisFailed : domain::AnalysisNotStarted, nowText, sessionID);
    if (!s) return base::fail(s.error());
    return tx.commit();
  });
}

// A failure code is required because readRun recognises a failure by it. Without one the run would
// be stored as failed but load with no failure to show.
base::Status Store::FailAnalysisRun(const base::Context& ctx, const std::string& runID,
                                    const domain::AnalysisFailure& failure,
                                    const domain::AnalysisCoverage& coverage) {
  if (failure.Code.empty()) return base::fail("fail analysis run: failure code is required");
  return finishAnalysisRun(ctx, runID, failure, coverage);
}

base::Status Store::CancelAnalysisRun(const base::Context& ctx, const std::string& runID,
                                      const domain::AnalysisCoverage& coverage) {
  return finishAnalysisRun(ctx, runID, std::nullopt, coverage);
}

// Cancels a run only while it is still waiting. True means that it was cancelled here; false means
// that it was not queued, because it was claimed, had ended or doesn't exist, and nothing was
// changed. Unlike CancelAnalysisRun, it never ends a run a worker has already taken.
base::Expected<bool> Store::CancelQueuedAnalysisRun(const base::Context& ctx,
                                                    const std::string& runID,
                                                    const domain::AnalysisCoverage& coverage) {
  constexpr std::string_view kName = "cancel queued analysis run";
  std::string coverageJSON = base::json::encode(coverage);
  base::Expected<bool> done = withConn(ctx, [&](sql::Conn& conn) -> base::Expected<bool> {
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    std::string nowText = encodeTime(now());
    // The claim is a conditional update too: of the two, exactly one changes the row.
    base::Expected<int64_t> n =
        execute(conn,
                "UPDATE analysis_runs SET coverage_json = ?1, status = 'cancelled', "
                "failure_code = '', failure_title = '', failure_message = '', "
                "failure_action = '', failure_retryable = 0, failure_technical_details = '', "
                "completed_at = ?2, updated_at = ?2 WHERE id = ?3 AND status = 'queued'",
                sql::Blob{coverageJSON}, nowText, runID);
    if (!n) return base::fail(n.error());
    // Returns before the session is touched: if a worker has claimed the run, the session must go
    // on showing it as running.
    if (*n == 0) return false;
    // The session is found through the run's row, since its ID was never read. The status follows
    // the rule of finishAnalysisRun: ready or stale with a saved analysis, otherwise not started.
    TAMBERLOW_TRY(execute(
        conn,
        "UPDATE review_sessions SET analysis_status = CASE "
        "WHEN EXISTS (SELECT 1 FROM analyses WHERE analyses.session_id = review_sessions.id) "
        "THEN CASE WHEN is_stale = 1 THEN 'stale' ELSE 'ready' END ELSE 'notStarted' END, "
        "updated_at = ?1 WHERE id = (SELECT session_id FROM analysis_runs WHERE id = ?2)",
        nowText, runID));
    TAMBERLOW_TRY(tx.commit());
    return true;
  });
  // Errors inside the lambda are returned bare and get the operation's name here, once for all of
  // them.
  if (!done) return base::fail(wrapErr(kName, done.error()));
  return done;
}

// The latest run may have any status. A session without runs gives an empty optional, not an
// error.
base::Expected<std::optional<domain::AnalysisRun>> Store::LatestAnalysisRun(
    const base::Context& ctx, const std::string& sessionID) {
  return withConn(ctx, [&](sql::Conn& conn) { return detail::latestRun(conn, sessionID); });
}

// Unlike LatestAnalysisRun, a missing run is an error here, ErrNotFound, passed on without a
// prefix.
base::Expected<domain::AnalysisRun> Store::GetAnalysisRun(const base::Context& ctx,
                                                          const std::string& runID) {
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<domain::AnalysisRun> {
    base::Expected<sql::Stmt> st = query(
        conn, fmt::format("SELECT {} FROM analysis_runs WHERE id = ?", detail::kRunColumns), runID);
    if (!st) return base::fail(st.error());
    TAMBERLOW_TRY_ASSIGN(bool row, st->step());
    if (!row) return base::fail(ErrNotFound);
    return detail::readRun(*st);
  });
}

// Returns the session's runs in every status, newest first, or an empty vector when there are
// none. One row with corrupt coverage fails the whole list, because the first error from readRun
// ends the loop.
base::Expected<std::vector<domain::AnalysisRun>> Store::ListAnalysisRuns(
    const base::Context& ctx, const std::string& sessionID) {
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<std::vector<domain::AnalysisRun>> {
    base::Expected<sql::Stmt> st =
        query(conn,
              fmt::format("SELECT {} FROM analysis_runs WHERE session_id = ? "
                          "ORDER BY started_at DESC, id DESC",
                          detail::kRunColumns),
              sessionID);
    if (!st) return base::fail(st.error());
    std::vector<domain::AnalysisRun> out;
    for (;;) {
      TAMBERLOW_TRY_ASSIGN(bool row, st->step());
      if (!row) break;
      TAMBERLOW_TRY_ASSIGN(domain::AnalysisRun r, detail::readRun(*st));
      out.push_back(std::move(r));
    }
    return out;
  });
}

// Stores the process group and start ticks that ListActiveRunProcesses reads back. The row count
// isn't checked, so a run that is queued or has already ended is left as it is and the call still
// succeeds.
base::Status Store::RecordAnalysisRunProcess(const base::Context& ctx, const std::string& runID,
                                             int64_t group, int64_t startTicks) {
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) {
    return execute(conn,
                   "UPDATE analysis_runs SET process_group = ?, process_start_ticks = ? "
                   "WHERE id = ? AND status IN ('preparing', 'running')",
                   group, startTicks, runID);
  });
  if (!n) return base::fail(wrapErr("record analysis run process", n.error()));
  return {};
}

// Lists the recorded processes of runs in progress, oldest first. RecoverInterruptedAnalyses turns
// these runs into failed ones, which this query skips, so a caller that needs the processes a
// previous run of the program left behind must list them before recovering.
base::Expected<std::vector<RunProcess>> Store::ListActiveRunProcesses(const base::Context& ctx) {
  auto rows = withConn(ctx, [&](sql::Conn& conn) -> base::Expected<std::vector<RunProcess>> {
    // Runs whose process was never recorded are left out. A missing start tick value comes back as
    // 0.
    TAMBERLOW_TRY_ASSIGN(
        sql::Stmt st,
        query(conn,
              "SELECT id, process_group, COALESCE(process_start_ticks, 0) FROM analysis_runs "
              "WHERE status IN ('preparing', 'running') AND process_group IS NOT NULL "
              "ORDER BY started_at, id"));
    std::vector<RunProcess> out;
    for (;;) {
      TAMBERLOW_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      out.push_back({st.text(0), st.integer(1), st.integer(2)});
    }
    return out;
  });
  if (!rows) return base::fail(wrapErr("list analysis run processes", rows.error()));
  return rows;
}

// Must run before any worker starts: it fails every preparing or running run without checking
// whether anything still works on it. Queued runs stay queued and can still be claimed. The result
// is the number of sessions changed, not of runs.
base::Expected<int64_t> Store::RecoverInterruptedAnalyses(const base::Context& ctx) {
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<int64_t> {
    base::Expected<sql::Tx> tx = sql::Tx::begin(conn);
    if (!tx) return base::fail(wrapErr("recover interrupted analysis runs", tx.error()));
    std::string nowText = encodeTime(now());
    // The failure is marked retryable, and the coverage stored so far is left in place.
    base::Expected<int64_t> runs = execute(
        conn,
        "UPDATE analysis_runs SET status = 'failed', failure_code = ?1, failure_title = ?2, "
        "failure_message = ?3, failure_action = ?4, failure_retryable = 1, "
        "completed_at = ?5, updated_at = ?5 WHERE status IN ('preparing', 'running')",
        domain::FailureInterrupted, "Analysis interrupted",
        "Tamberlow closed before this analysis completed.", domain::RetryActionRetry, nowText);
    if (!runs) return base::fail(wrapErr("recover interrupted analysis runs", runs.error()));
    // Sessions are matched by their own status, not through their runs, so one left running
    // without an active run is put right too. With one interrupted run and two sessions shown as
    // running, one run and two sessions change, and the result is 2.
    base::Expected<int64_t> sessions =
        execute(conn,
                "UPDATE review_sessions SET analysis_status = 'failed', updated_at = ? "
                "WHERE analysis_status = 'running'",
                nowText);
    if (!sessions) return base::fail(wrapErr("recover interrupted analyses", sessions.error()));
    if (base::Status s = tx->commit(); !s) {
      return base::fail(wrapErr("recover interrupted analyses", s.error()));
    }
    return *sessions;
  });
}

// Saves an analysis outside any run and marks the session ready. The judgment decisions are
// dropped as in a full save, but chapter progress is kept and no run row is read or changed.
base::Status Store::SaveAnalysis(const base::Context& ctx, const std::string& sessionID,
                                 const domain::ReviewAnalysis& analysis) {
  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    if (base::Status s = detail::saveCompletedAnalysis(conn, sessionID, analysis, now(), false);
        !s) {
      return s;
    }
    return tx.commit();
  });
}

// Like SaveAnalysis, but a full save: chapter progress is rebuilt and a missing session is an
// error. Revisions aren't compared as in CompleteAnalysisRun, so the session ends up ready even if
// they have moved.
base::Status Store::SaveCompletedAnalysis(const base::Context& ctx, const std::string& sessionID,
                                          const domain::ReviewAnalysis& analysis) {
  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    if (base::Status s = detail::saveCompletedAnalysis(conn, sessionID, analysis, now(), true);
        !s) {
      return s;
    }
    return tx.commit();
  });
}

}  // namespace tamberlow::persistence
