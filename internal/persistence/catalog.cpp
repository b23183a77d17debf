// Sources and repositories: the source selections, the stored GitHub repositories and the
// per-account catalogue of accessible repositories with its paged search.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/persistence/rows.h"
#include "internal/persistence/store.h"

namespace tamberlow::persistence {

using detail::execute;
using detail::query;

namespace {

// Stands in for an owner-list limit outside 1 to kMaxOwnerLimit. The request still succeeds,
// whereas the catalogue search rejects a limit outside its range with an error.
constexpr int64_t kDefaultOwnerLimit = 50;
constexpr int64_t kMaxOwnerLimit = 100;
constexpr int64_t kMaxSearchLimit = 100;

// Keyed on repo_key, so saving a repository again replaces its JSON and time in place instead of
// adding a second row. The batch, single and catalogue writes share this text and so treat a
// conflict alike.
constexpr std::string_view kUpsertRepositorySQL =
    "INSERT INTO repositories (repo_key, repository_json, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(repo_key) DO UPDATE SET repository_json = excluded.repository_json, "
    "updated_at = excluded.updated_at";

// The conflict key is the pair of account and repository, so two accounts can each hold a row for
// the same repository. Overwriting sync_id on conflict matters: it marks the row as seen by the
// current sync and spares it when CompleteAccessibleRepositorySync deletes the rest.
constexpr std::string_view kUpsertCatalogSQL =
    "INSERT INTO accessible_repositories (account_login, repo_key, owner, name, description, "
    "sync_id, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(account_login, repo_key) DO UPDATE SET owner = excluded.owner, "
    "name = excluded.name, description = excluded.description, sync_id = excluded.sync_id, "
    "updated_at = excluded.updated_at";

// Runs a query whose first column is a repository's JSON and keeps the rows that decode.
base::Expected<std::vector<domain::Repository>> readRepositories(base::Expected<sql::Stmt> st) {
  // Taking the statement still wrapped lets callers pass the result of a prepare or query straight
  // in, and a failure there comes out as this function's own error.
  if (!st) return base::fail(st.error());
  std::vector<domain::Repository> out;
  for (;;) {
    TAMBERLOW_TRY_ASSIGN(bool row, st->step());
    if (!row) break;
    base::Expected<domain::Repository> repo = base::json::decode<domain::Repository>(st->text(0));
    // A row whose JSON does not decode is dropped without an error, so the result can be shorter
    // than the number of rows read. A failing step, by contrast, abandons the whole read.
    if (repo) out.push_back(std::move(*repo));
  }
  return out;
}

// Gives the form in which logins are stored and compared: " Me " and "ME" both become "me". A
// blank account becomes empty, which the callers test for and refuse.
std::string normalizeAccount(std::string_view account) {
  return base::toLowerASCII(base::trimSpace(account));
}

}  // namespace

// Puts a backslash before each LIKE wildcard, so "a_c" becomes "a\_c" and matches only a real
// underscore. The backslash has to be escaped too, or one typed by the user would escape the
// character after it. The result is right only in a LIKE that declares ESCAPE '\'.
std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// --- Selections ---------------------------------------------------------------------------

base::Status Store::ReplaceSelections(const base::Context& ctx,
                                      const std::vector<domain::SourceSelection>& selections) {
  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    // The delete and the inserts share one transaction. Any return before the commit, such as on a
    // duplicate kind and key, leaves the previous selections in place.
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    TAMBERLOW_TRY(execute(conn, "DELETE FROM selections"));
    // An empty list skips the insert but still reaches the commit, so it clears the table.
    if (!selections.empty()) {
      TAMBERLOW_TRY_ASSIGN(
          sql::Stmt ins,
          conn.prepare("INSERT INTO selections (kind, selection_key, enabled, updated_at) "
                       "VALUES (?, ?, ?, ?)"));
      std::string nowText = encodeTime(now());
      for (const domain::SourceSelection& s : selections) {
        // The one prepared statement serves all the selections, so it must be reset before it is
        // bound and run again.
        ins.reset();
        ins.bindAll(s.Kind, s.Key, s.Enabled, nowText);
        if (base::Status r = ins.run(); !r) return r;
      }
    }
    return tx.commit();
  });
}

base::Expected<std::vector<domain::SourceSelection>> Store::ListSelections(
    const base::Context& ctx) {
  return withConn(
      ctx, [&](sql::Conn& conn) -> base::Expected<std::vector<domain::SourceSelection>> {
        // Ordering by kind and then key makes the result independent of the order in which the
        // selections were saved.
        TAMBERLOW_TRY_ASSIGN(sql::Stmt st, conn.prepare("SELECT kind, selection_key, enabled FROM "
                                                        "selections ORDER BY kind, selection_key"));
        std::vector<domain::SourceSelection> out;
        for (;;) {
          TAMBERLOW_TRY_ASSIGN(bool row, st.step());
          if (!row) break;
          out.push_back({st.text(0), st.text(1), st.integer(2) != 0});
        }
        return out;
      });
}

base::Status Store::RemoveRepositorySelections(const base::Context& ctx,
                                               const std::vector<std::string>& keys) {
  constexpr std::string_view kName = "remove archived repository selection";
  // With no keys there is nothing to delete, so success is returned without using the connection.
  if (keys.empty()) return {};
  base::Status s = withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    // NOCASE folds ASCII letters only, like the repository keys themselves.
    TAMBERLOW_TRY_ASSIGN(sql::Stmt del,
                         conn.prepare("DELETE FROM selections WHERE kind = 'repository' AND "
                                      "selection_key = ? COLLATE NOCASE"));
    // Each key has to equal a whole selection key apart from ASCII case: "acme/WIDGET" removes
    // "Acme/Widget", while "acme" removes no repository below it. A key that matches nothing is
    // not an error.
    for (const std::string& key : keys) {
      del.reset();
      del.bind(1, key);
      if (base::Status r = del.run(); !r) return r;
    }
    return tx.commit();
  });
  if (!s) return base::fail(wrapErr(kName, s.error()));
  return {};
}

// --- Repositories -------------------------------------------------------------------------

base::Status Store::UpsertRepositories(const base::Context& ctx,
                                       const std::vector<domain::Repository>& repositories) {
  base::Status s = withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    // One transaction covers the batch, so a failure part-way through stores none of the
    // repositories.
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    TAMBERLOW_TRY_ASSIGN(sql::Stmt up, conn.prepare(kUpsertRepositorySQL));
    std::string nowText = encodeTime(now());
    for (const domain::Repository& repo : repositories) {
      std::string json = base::json::encode(repo);
      up.reset();
      up.bindAll(domain::RepositoryKey(repo.Ref), sql::Blob{json}, nowText);
      if (base::Status r = up.run(); !r) return r;
    }
    return tx.commit();
  });
  if (!s) return base::fail(wrapErr("save repositories", s.error()));
  return {};
}

base::Status Store::UpsertRepository(const base::Context& ctx, const domain::Repository& repo) {
  std::string json = base::json::encode(repo);
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) {
    // A single statement is atomic by itself, so no explicit transaction is opened. The row count
    // it yields serves only to tell success from failure.
    return execute(conn, kUpsertRepositorySQL, domain::RepositoryKey(repo.Ref), sql::Blob{json},
                   encodeTime(now()));
  });
  if (!n) return base::fail(wrapErr("save repository", n.error()));
  return {};
}

base::Expected<std::vector<domain::Repository>> Store::ListRepositories(const base::Context& ctx) {
  return withConn(ctx, [&](sql::Conn& conn) {
    return readRepositories(
        conn.prepare("SELECT repository_json FROM repositories ORDER BY repo_key"));
  });
}

base::Expected<std::vector<domain::Repository>> Store::ListSelectedRepositories(
    const base::Context& ctx) {
  return withConn(ctx, [&](sql::Conn& conn) {
    // Every repository selection counts, enabled or not; the key is matched as the GitHub
    // client writes it: the host, then the owner and name lower-cased.
    return readRepositories(query(conn,
                                  "SELECT repository_json FROM repositories WHERE repo_key IN "
                                  "(SELECT ? || '/' || lower(selection_key) FROM selections "
                                  "WHERE kind = 'repository') ORDER BY repo_key",
                                  base::toLowerASCII(GitHubHost)));
  });
}

base::Expected<std::vector<domain::Repository>> Store::ListRepositoriesByOwner(
    const base::Context& ctx, const std::string& owner, int64_t limit) {
  // An out-of-range limit falls back to the default and is not clamped to the nearest bound: 101
  // gives 50, not 100.
  if (limit < 1 || limit > kMaxOwnerLimit) limit = kDefaultOwnerLimit;
  // The closing slash ends the owner part, so "github.com/acme/" does not match a key that starts
  // with "github.com/acme-labs/".
  std::string prefix = base::toLowerASCII(GitHubHost) + "/" + base::toLowerASCII(owner) + "/";
  return withConn(ctx, [&](sql::Conn& conn) -> base::Expected<std::vector<domain::Repository>> {
    // A prefix compared as text: the owner may hold any character, none of them a pattern.
    TAMBERLOW_TRY_ASSIGN(sql::Stmt st, query(conn,
                                             "SELECT repository_json FROM repositories "
                                             "WHERE substr(repo_key, 1, length(?1)) = ?1 "
                                             "ORDER BY repo_key",
                                             prefix));
    std::vector<domain::Repository> out;
    // The limit counts repositories kept, not rows read, because the checks below need the decoded
    // JSON. A LIMIT in the SQL would let skipped rows use up places and return too few.
    while (static_cast<int64_t>(out.size()) < limit) {
      TAMBERLOW_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      base::Expected<domain::Repository> repo = base::json::decode<domain::Repository>(st.text(0));
      // The key only narrows the search; the owner inside the JSON decides, compared without
      // regard to case. Rows that are archived or do not decode are passed over too.
      if (!repo || repo->IsArchived || !base::equalFold(repo->Ref.Owner, owner)) continue;
      out.push_back(std::move(*repo));
    }
    return out;
  });
}

// --- Accessible-repository catalogue ------------------------------------------------------

base::Status Store::UpsertAccessibleRepositories(
    const base::Context& ctx, const std::vector<domain::Repository>& repositories,
    const std::string& account, const std::string& syncID) {
  constexpr std::string_view kName = "save accessible repositories";
  std::string login = normalizeAccount(account);
  // Trimming serves only to detect a blank sync ID. The ID is stored and later compared exactly as
  // given, so the completing call must pass the identical string, spaces included.
  if (login.empty() || base::trimSpace(syncID).empty()) {
    return base::fail("save accessible repositories: account and sync ID are required");
  }
  base::Status s = withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    // Both tables are written in one transaction, because the search joins them: a catalogue row
    // without its repository would be counted in the total but could not be listed.
    TAMBERLOW_TRY_ASSIGN(sql::Tx tx, sql::Tx::begin(conn));
    TAMBERLOW_TRY_ASSIGN(sql::Stmt repoUp, conn.prepare(kUpsertRepositorySQL));
    TAMBERLOW_TRY_ASSIGN(sql::Stmt catalogUp, conn.prepare(kUpsertCatalogSQL));
    std::string nowText = encodeTime(now());
    for (const domain::Repository& repo : repositories) {
      std::string json = base::json::encode(repo);
      std::string key = domain::RepositoryKey(repo.Ref);
      repoUp.reset();
      repoUp.bindAll(key, sql::Blob{json}, nowText);
      if (base::Status r = repoUp.run(); !r) return r;
      catalogUp.reset();
      // Owner, name and description are copied into the catalogue row so that the search can match
      // and sort in SQL without decoding the JSON.
      catalogUp.bindAll(login, key, repo.Ref.Owner, repo.Ref.Name, repo.Description, syncID,
                        nowText);
      if (base::Status r = catalogUp.run(); !r) return r;
    }
    return tx.commit();
  });
  if (!s) return base::fail(wrapErr(kName, s.error()));
  return {};
}

base::Status Store::CompleteAccessibleRepositorySync(const base::Context& ctx,
                                                     const std::string& account,
                                                     const std::string& syncID) {
  std::string login = normalizeAccount(account);
  if (login.empty() || base::trimSpace(syncID).empty()) {
    return base::fail("complete accessible repository sync: account and sync ID are required");
  }
  // Call this once the whole listing has been saved under syncID. Rows of this account still
  // carrying another ID were not seen by that sync and are removed; an ID that was not used for
  // any save would empty the account's catalogue. Other accounts and the repositories table are
  // untouched.
  base::Expected<int64_t> n = withConn(ctx, [&](sql::Conn& conn) {
    return execute(conn,
                   "DELETE FROM accessible_repositories WHERE account_login = ? AND sync_id != ?",
                   login, syncID);
  });
  if (!n) return base::fail(wrapErr("complete accessible repository sync", n.error()));
  return {};
}

base::Expected<AccessibleRepositorySearch> Store::SearchAccessibleRepositories(
    const base::Context& ctx, const std::string& account, const std::string& query, int64_t offset,
    int64_t limit) {
  constexpr std::string_view kName = "search accessible repositories";
  std::string login = normalizeAccount(account);
  std::string text(base::trimSpace(query));
  if (login.empty()) return base::fail("search accessible repositories: account is required");
  if (offset < 0) return base::fail("search accessible repositories: invalid offset");
  // A bad limit is an error here, not replaced by a default, so a caller that pages by limit can
  // rely on the value it passed.
  if (limit < 1 || limit > kMaxSearchLimit) {
    return base::fail("search accessible repositories: invalid limit");
  }
  // Both sides fold ASCII letters only (SQLite's lower()), so a query matches the same rows
  // whatever its case; the query's own wildcards are escaped.
  // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
  // basic_string::_M_replace when a one-character literal is put in front of a string: a false
  // positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string pattern = "%" + escapeLike(base::toLowerASCII(text)) + "%";
#pragma GCC diagnostic pop
  // Shared by the count and the page so that both select the same rows. An empty query (?2)
  // matches everything. Otherwise the text is sought in "owner/name description" as one string, so
  // "beta/wid" can match across the slash.
  constexpr std::string_view kMatch =
      "a.account_login = ?1 AND (?2 = '' OR "
      "lower(a.owner || '/' || a.name || ' ' || a.description) LIKE ?3 ESCAPE '\\')";

  auto result = withConn(ctx, [&](sql::Conn& conn) -> base::Expected<AccessibleRepositorySearch> {
    AccessibleRepositorySearch page;
    {
      // The namespace is spelled out because the parameter named query hides the function. The
      // inner scope ends the counting statement before the page is read.
      base::Expected<sql::Stmt> count = detail::query(
          conn, fmt::format("SELECT COUNT(*) FROM accessible_repositories a WHERE {}", kMatch),
          login, text, pattern);
      if (!count) return base::fail(count.error());
      TAMBERLOW_TRY_ASSIGN(bool row, count->step());
      // The total covers all matching catalogue rows, archived ones included, whatever the offset
      // and limit.
      page.Total = row ? count->integer(0) : 0;
    }
    // The repository key breaks ties between owners and names that are equal once lower-cased,
    // which keeps the order fixed from one page to the next.
    base::Expected<std::vector<domain::Repository>> items = readRepositories(detail::query(
        conn,
        fmt::format("SELECT r.repository_json FROM accessible_repositories a "
                    "JOIN repositories r ON r.repo_key = a.repo_key WHERE {} "
                    "ORDER BY lower(a.owner), lower(a.name), a.repo_key LIMIT ?4 OFFSET ?5",
                    kMatch),
        login, text, pattern, limit, offset));
    if (!items) return base::fail(items.error());
    for (domain::Repository& repo : *items) {
      // Archived repositories are dropped after LIMIT has been applied, so a page may come back
      // short, or even empty, before the end. To page on, advance the offset by the limit and not
      // by the number of repositories returned.
      if (!repo.IsArchived) page.Repositories.push_back(std::move(repo));
    }
    return page;
  });
  if (!result) return base::fail(wrapErr(kName, result.error()));
  return result;
}

}  // namespace tamberlow::persistence
