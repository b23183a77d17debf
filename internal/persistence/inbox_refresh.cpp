// Pull requests and the inbox: storing pull requests, the inbox refresh write that also marks
// sessions stale, and the one query that reads every stored pull request back with the local
// state of its latest session.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/persistence/rows.h"
#include "internal/persistence/store.h"

namespace tamberlow::persistence {

namespace detail {

namespace {

// The rank of one element's level; an element that is not an object ranks nothing.
std::string levelRank(std::string_view alias) {
  return fmt::format(
      "CASE json_extract({0}.value, '$.level') WHEN 'low' THEN 1 WHEN 'medium' THEN 2 "
      "WHEN 'high' THEN 3 WHEN 'critical' THEN 4 ELSE 0 END",
      alias);
}

// The elements of the array at `path` of the JSON text `doc`; no elements when that value is
// not an array (json_each over text that is not JSON fails the whole statement, over an object
// it would yield the members). Nested CASEs, because SQLite does not promise to stop an AND at
// its first false operand. `doc` must be known to be JSON: the document is checked first, and
// an element's value is JSON text only when the element is an object.
std::string arrayAt(std::string_view doc, std::string_view path) {
  return fmt::format(
      "json_each(CASE WHEN json_type({0}, '{1}') = 'array' THEN json_extract({0}, '{1}') "
      "ELSE '[]' END)",
      doc, path);
}

}  // namespace

std::string riskRankSQL(std::string_view doc) {
  return fmt::format(
      "CASE WHEN json_valid({6}) = 0 THEN -2 ELSE (SELECT MAX(rank) FROM ("
      "SELECT 0 AS rank "
      "UNION ALL SELECT {0} FROM {1} AS r WHERE r.type = 'object' "
      "UNION ALL SELECT CASE WHEN json_extract(j.value, '$.kind') = 'risk' THEN {2} ELSE 0 END "
      "FROM {3} AS j WHERE j.type = 'object' "
      "UNION ALL SELECT {4} FROM {5} AS c, "
      "json_each(CASE WHEN c.type = 'object' THEN CASE WHEN json_type(c.value, '$.risks') = "
      "'array' THEN json_extract(c.value, '$.risks') ELSE '[]' END ELSE '[]' END) AS cr "
      "WHERE cr.type = 'object')) END",
      levelRank("r"), arrayAt(doc, "$.risks"), levelRank("j"), arrayAt(doc, "$.judgments"),
      levelRank("cr"), arrayAt(doc, "$.chapters"), doc);
}

}  // namespace detail

using detail::execute;
using detail::query;

namespace {

constexpr std::string_view kUpsertPullRequestSQL =
    "INSERT INTO pull_requests (repo_key, number, base_sha, head_sha, pull_request_json, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(repo_key, number) DO UPDATE SET "
    "base_sha = excluded.base_sha, head_sha = excluded.head_sha, "
    "pull_request_json = excluded.pull_request_json, updated_at = excluded.updated_at";

// A stored pull request with what orders it: the time the store wrote it, GitHub's update time,
// its repository key and number.
template <class T>
struct Ordered {
  T value;
  std::string writtenAt;
  base::Time githubUpdatedAt;
  std::string repoKey;
  int64_t number = 0;
};

// Newest write first; rows written by one refresh share that time, so they follow GitHub's
// update time (newest first), then repository key and number.
template <class T>
void sortNewestFirst(std::vector<Ordered<T>>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Ordered<T>& a, const Ordered<T>& b) {
    if (a.writtenAt != b.writtenAt) return a.writtenAt > b.writtenAt;
    if (a.githubUpdatedAt != b.githubUpdatedAt) return a.githubUpdatedAt > b.githubUpdatedAt;
    if (a.repoKey != b.repoKey) return a.repoKey < b.repoKey;
    return a.number < b.number;
  });
}

// The number of the latest session's chapter-progress rows with the given condition (0 without
// a session), counted in the index of sessions and statuses.
std::string chapterCount(std::string_view condition) {
  return fmt::format("(SELECT COUNT(*) FROM chapter_progress c WHERE c.session_id = s.id{})",
                     condition);
}

// The risk rank is the one kept with each analysis when it is written (riskRankSQL). It is read
// through the index that holds it: left to itself SQLite looks the analysis up by its primary
// key and then reads its row, the whole document, to reach the rank stored after it. The
// chapter counts look at the latest sessions' rows only, not at every session's.
std::string inboxSQL() {
  return fmt::format(
      "SELECT p.pull_request_json, p.updated_at, p.repo_key, p.number, "
      "COALESCE(s.id, ''), COALESCE(s.analysis_status, ''), "
      "CASE WHEN a.session_id IS NULL THEN -1 ELSE a.risk_rank END, {1}, {2}, {3}, {4} "
      "FROM pull_requests p "
      "LEFT JOIN review_sessions s ON s.id = (SELECT x.id FROM review_sessions x "
      "WHERE x.repo_key = p.repo_key AND x.pr_number = p.number ORDER BY x.{0} LIMIT 1) "
      "LEFT JOIN analyses a INDEXED BY analyses_risk_rank ON a.session_id = s.id "
      "WHERE s.id IS NULL OR s.archived_at IS NULL "
      "ORDER BY p.updated_at DESC, p.repo_key, p.number",
      "updated_at DESC, x.created_at DESC, x.id DESC", chapterCount(""),
      chapterCount(" AND c.status = 'reviewed'"), chapterCount(" AND c.status = 'blocked'"),
      chapterCount(" AND c.status = 'needsClarification'"));
}

const std::string_view kRiskLevels[] = {domain::RiskUnknown, domain::RiskLow, domain::RiskMedium,
                                        domain::RiskHigh, domain::RiskCritical};

}  // namespace

base::Status Store::UpsertPullRequest(const base::Context& ctx, const domain::PullRequest& pr) {
  std::string json = base::json::encode(pr);
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) {
    return execute(conn, kUpsertPullRequestSQL, domain::RepositoryKey(pr.Ref.Repository),
                   pr.Ref.Number, pr.BaseSHA, pr.HeadSHA, sql::Blob{json}, encodeTime(now()));
  });
  if (!n) return base::fail(wrapErr("save pull request", n.error()));
  return {};
}

base::Expected<std::vector<domain::PullRequest>> Store::ListPullRequests(const base::Context& ctx) {
  auto rows = withConn(
      ctx, [&](sql::Conn& conn) -> base::Expected<std::vector<Ordered<domain::PullRequest>>> {
        TAMBERLOW_TRY_ASSIGN(
            sql::Stmt st,
            conn.prepare(
                "SELECT pull_request_json, updated_at, repo_key, number FROM pull_requests "
                "ORDER BY updated_at DESC, repo_key, number"));
        std::vector<Ordered<domain::PullRequest>> out;
        for (;;) {
          TAMBERLOW_TRY_ASSIGN(bool row, st.step());
          if (!row) break;
          base::Expected<domain::PullRequest> pr =
              base::json::decode<domain::PullRequest>(st.text(0));
          if (!pr) continue;
          base::Time github = pr->UpdatedAt;
          out.push_back({std::move(*pr), st.text(1), github, st.text(2), st.integer(3)});
        }
        return out;
      });
  if (!rows) return base::fail(rows.error());
  sortNewestFirst(*rows);
  std::vector<domain::PullRequest> out;
  out.reserve(rows->size());
  for (Ordered<domain::PullRequest>& r : *rows) out.push_back(std::move(r.value));
  return out;
}

base::Expected<domain::PullRequest> Store::GetPullRequest(const base::Context& ctx,
                                                          const domain::PullRequestRef& ref) {
  constexpr std::string_view kName = "load pull request";
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<domain::PullRequest> {
    base::Expected<sql::Stmt> st =
        query(conn, "SELECT pull_request_json FROM pull_requests WHERE repo_key = ? AND number = ?",
              domain::RepositoryKey(ref.Repository), ref.Number);
    if (!st) return base::fail(queryErr(kName, st.error()));
    base::Expected<bool> row = st->step();
    if (!row) return base::fail(queryErr(kName, row.error()));
    if (!*row) return base::fail(queryErr(kName, sql::ErrNoRows));
    base::Expected<domain::PullRequest> pr = base::json::decode<domain::PullRequest>(st->text(0));
    if (!pr) {
      return base::fail(base::Error::withCause(
          "load pull request: corrupt JSON: " + pr.error().text(), pr.error()));
    }
    return pr;
  });
}

base::Expected<InboxRefreshStats> Store::RefreshInboxPullRequests(
    const base::Context& ctx, const std::vector<domain::PullRequestSummary>& summaries) {
  if (summaries.empty()) return InboxRefreshStats{};
  // The stored form is the summary alone; the detail comes back when the pull request is
  // opened.
  std::vector<std::string> encoded;
  encoded.reserve(summaries.size());
  for (const domain::PullRequestSummary& summary : summaries) {
    domain::PullRequest pr;
    static_cast<domain::PullRequestSummary&>(pr) = summary;
    encoded.push_back(base::json::encode(pr));
  }
  auto step = [](std::string_view what, const base::Error& err) {
    return base::fail(base::wrap(fmt::format("refresh inbox: {}", what), err));
  };
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<InboxRefreshStats> {
    base::Expected<sql::Tx> tx = sql::Tx::begin(conn);
    if (!tx) return step("begin transaction", tx.error());
    base::Expected<sql::Stmt> stale = conn.prepare(detail::kMarkStaleSQL);
    if (!stale) return step("prepare stale update", stale.error());
    base::Expected<sql::Stmt> upsert = conn.prepare(kUpsertPullRequestSQL);
    if (!upsert) return step("prepare pull request upsert", upsert.error());
    std::string nowText = encodeTime(now());
    InboxRefreshStats stats;
    for (size_t i = 0; i < summaries.size(); ++i) {
      const domain::PullRequestSummary& s = summaries[i];
      std::string key = domain::RepositoryKey(s.Ref.Repository);
      if (!s.BaseSHA.empty() && !s.HeadSHA.empty()) {
        stale->reset();
        stale->bindAll(detail::staleReason(s.BaseSHA, s.HeadSHA), nowText, key, s.Ref.Number,
                       s.BaseSHA, s.HeadSHA);
        if (base::Status r = stale->run(); !r) return step("mark stale sessions", r.error());
        stats.StaleSessions += stale->changes();
      }
      upsert->reset();
      upsert->bindAll(key, s.Ref.Number, s.BaseSHA, s.HeadSHA, sql::Blob{encoded[i]}, nowText);
      if (base::Status r = upsert->run(); !r) return step("save pull request", r.error());
    }
    if (base::Status c = tx->commit(); !c) return step("commit", c.error());
    stats.PullRequests = static_cast<int64_t>(summaries.size());
    return stats;
  });
}

base::Expected<std::optional<domain::RiskLevel>> Store::SessionRiskLevel(
    const base::Context& ctx, const std::string& sessionID) {
  using Result = base::Expected<std::optional<domain::RiskLevel>>;
  Result level = withConn(ctx, [&](sql::Conn& conn) -> Result {
    TAMBERLOW_TRY_ASSIGN(sql::Stmt st,
                         query(conn,
                               "SELECT risk_rank FROM analyses INDEXED BY analyses_risk_rank "
                               "WHERE session_id = ?",
                               sessionID));
    TAMBERLOW_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<domain::RiskLevel>();
    int64_t rank = st.integer(0);
    if (rank < 0 || rank > 4) return std::optional<domain::RiskLevel>();
    return std::optional<domain::RiskLevel>(std::string(kRiskLevels[rank]));
  });
  if (!level) return base::fail(wrapErr("load session risk level", level.error()));
  return level;
}

base::Expected<std::vector<domain::PullRequestSummary>> Store::ListPullRequestSummaries(
    const base::Context& ctx) {
  static const std::string kInboxSQL = inboxSQL();
  auto rows = withConn(
      ctx,
      [&](sql::Conn& conn) -> base::Expected<std::vector<Ordered<domain::PullRequestSummary>>> {
        TAMBERLOW_TRY_ASSIGN(sql::Stmt st, conn.prepare(kInboxSQL));
        std::vector<Ordered<domain::PullRequestSummary>> out;
        for (;;) {
          TAMBERLOW_TRY_ASSIGN(bool row, st.step());
          if (!row) break;
          base::Expected<domain::PullRequest> pr =
              base::json::decodeDirect<domain::PullRequest>(st.bytes(0));
          if (!pr) continue;
          domain::PullRequestSummary summary =
              std::move(static_cast<domain::PullRequestSummary&>(*pr));
          std::string sessionID = st.text(4);
          std::string analysisStatus = st.text(5);
          int64_t rank = st.integer(6);
          if (!sessionID.empty()) summary.AnalysisStatus = analysisStatus;
          summary.SessionID = sessionID;
          summary.Progress.Total = st.integer(7);
          summary.Progress.Reviewed = st.integer(8);
          summary.Progress.Blocked = st.integer(9);
          summary.Progress.Clarify = st.integer(10);
          summary.Progress.Percent = summary.Progress.Total == 0
                                         ? 0
                                         : summary.Progress.Reviewed * 100 / summary.Progress.Total;
          if (rank == -2) {
            summary.AnalysisStatus = std::string(domain::AnalysisFailed);
          } else if (rank >= 0 && rank <= 4) {
            summary.RiskLevel = std::string(kRiskLevels[rank]);
          }
          base::Time github = summary.UpdatedAt;
          out.push_back({std::move(summary), st.text(1), github, st.text(2), st.integer(3)});
        }
        return out;
      });
  if (!rows) return base::fail(rows.error());
  sortNewestFirst(*rows);
  std::vector<domain::PullRequestSummary> out;
  out.reserve(rows->size());
  for (Ordered<domain::PullRequestSummary>& r : *rows) out.push_back(std::move(r.value));
  return out;
}

}  // namespace tamberlow::persistence
