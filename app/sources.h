// Sources and repository catalogues: the records of the sources view, the selection rules that
// the inbox and the start-up answer share, and the owner and repository name checks.
//
// Sources owns the source and catalogue operations, the refresh of the explicitly selected
// repositories, and the catalogue sync in progress. Its one lock, accessibleMu_, guards that
// sync and is held across the sync's store writes (so that only the sync still in progress
// writes), never across a GitHub call; it is taken before the store's connection, and App's
// shell-context lock is never taken while it is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/common.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/domain/records.h"
#include "internal/github/client.h"
#include "internal/persistence/store.h"

namespace tamberlow::app {

// The current sources and the signed-in user's organizations.
struct SourceState {
  std::vector<domain::Organization> Organizations;
  std::vector<domain::Repository> Repositories;
  std::vector<domain::SourceSelection> Selections;
  std::string OrganizationError;  // left out when empty
  bool operator==(const SourceState&) const = default;
};

// The selected repositories as GitHub reports them now.
struct SelectedRepositoryRefresh {
  std::vector<domain::Repository> Repositories;  // not archived
  std::vector<std::string> ArchivedKeys;         // selection keys of archived repositories
  std::map<std::string, std::string> Errors;     // key -> message
  bool operator==(const SelectedRepositoryRefresh&) const = default;
};

// One page of repositories for the pickers, from the store or from GitHub.
struct RepositoryPage {
  std::vector<domain::Repository> Items;
  int64_t TotalCount = 0;
  std::string EndCursor;  // left out when empty
  bool HasNextPage = false;
  bool Cached = false;
  bool RefreshRequired = false;  // left out when false
  std::string LastSyncedAt;      // UTC, whole seconds; left out when empty
  bool operator==(const RepositoryPage&) const = default;
};

struct AccessibleRepositorySearchInput {
  std::string Account;
  std::string Query;
  int64_t Offset = 0;
};

struct AccessibleRepositoryRefreshInput {
  std::string Account;
  std::string SyncID;
  std::string Cursor;
};

struct RepositoryPageInput {
  std::string Owner;
  std::string Cursor;
};

struct RepositorySearchInput {
  std::string Owner;
  std::string Query;
  std::string Cursor;
  bool Organization = false;  // the owner is an organization
};

// The result of one step of a catalogue sync.
struct AccessibleRepositoryRefresh {
  std::string SyncID;
  int64_t Processed = 0;  // repositories on this page
  int64_t TotalCount = 0;
  std::string EndCursor;  // left out when empty
  bool HasNextPage = false;
  std::string CompletedAt;  // UTC, whole seconds; left out when empty
  bool operator==(const AccessibleRepositoryRefresh&) const = default;
};

// The setting kept per account once a catalogue sync completes.
struct AccessibleCatalogSnapshot {
  base::Time LastSyncedAt;
};

// The setting key of an account's catalogue snapshot (the login lower-cased).
std::string accessibleCatalogKey(std::string_view account);

// A time as the UI is sent it: UTC, RFC 3339, whole seconds, "Z".
std::string formatUISeconds(const base::Time& t);

// 1 to 100 bytes of ASCII letters, digits, "-" and "_".
bool validSourceOwner(std::string_view owner);
// 1 to 100 bytes of ASCII letters, digits, "-", "_" and "."; not "." or "..".
bool validSourceRepositoryName(std::string_view name);

// The keys of the enabled organization selections, without empty keys and without repeats
// that differ only in case (the first spelling stays), sorted by the lower-cased key.
std::vector<std::string> selectedOrganizations(
    const std::vector<domain::SourceSelection>& selections);
// Of the stored repositories (in their order), those an enabled repository selection names
// (ignoring case) and that are not archived.
std::vector<domain::Repository> explicitlySelectedRepositories(
    const std::vector<domain::Repository>& repositories,
    const std::vector<domain::SourceSelection>& selections);
// The selections without the repository selections (enabled or not) of an archived repository
// among the given selected repositories.
std::vector<domain::SourceSelection> activeSourceSelections(
    const std::vector<domain::SourceSelection>& selections,
    const std::vector<domain::Repository>& selectedRepositories);

TAMBERLOW_JSON_DECLARE(SourceState);
TAMBERLOW_JSON_DECLARE(SelectedRepositoryRefresh);
TAMBERLOW_JSON_DECLARE(RepositoryPage);
TAMBERLOW_JSON_DECLARE(AccessibleRepositorySearchInput);
TAMBERLOW_JSON_DECLARE(AccessibleRepositoryRefreshInput);
TAMBERLOW_JSON_DECLARE(RepositoryPageInput);
TAMBERLOW_JSON_DECLARE(RepositorySearchInput);
TAMBERLOW_JSON_DECLARE(AccessibleRepositoryRefresh);
TAMBERLOW_JSON_DECLARE(AccessibleCatalogSnapshot);

// What the refresh of the explicitly selected repositories found.
struct ExplicitRepositories {
  std::vector<domain::Repository> Active;     // fetched and not archived, in selection order
  std::vector<std::string> ArchivedKeys;      // selection keys, as stored
  std::map<std::string, std::string> Errors;  // "repository:" + key, or "persistence"
};

// The message for a repository selection whose key is not a valid owner "/" name.
inline constexpr std::string_view InvalidRepositorySelection = "Invalid repository selection";

class Sources {
 public:
  Sources(persistence::Store& store, github::Client& github, std::shared_ptr<base::Clock> clock,
          AppHooks hooks);
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;

  // --- The page's operations; each runs under the app context.

  base::Expected<SourceState> ListSources();
  // The organizations with their access checked; never fails.
  std::vector<domain::Organization> RefreshSourceAccess(
      const std::vector<domain::Organization>& organizations);
  base::Expected<SelectedRepositoryRefresh> RefreshSelectedRepositories();
  // One page of the account's local catalogue.
  base::Expected<RepositoryPage> ListAccessibleRepositories(
      const AccessibleRepositorySearchInput& input);
  // One step of a catalogue sync; the UI repeats it while hasNextPage, passing back syncId and
  // endCursor. A newer sync replaces the one in progress.
  base::Expected<AccessibleRepositoryRefresh> RefreshAccessibleRepositories(
      const AccessibleRepositoryRefreshInput& input);
  base::Expected<RepositoryPage> ListCachedOwnerRepositories(const std::string& owner);
  base::Expected<RepositoryPage> RefreshOwnerRepositories(const RepositoryPageInput& input);
  base::Expected<RepositoryPage> SearchOwnerRepositories(const RepositorySearchInput& input);
  // Replaces every selection when each entry is valid; the first bad entry decides the error.
  base::Status SaveSelections(const std::vector<domain::SourceSelection>& selections);

  // --- For App's inbox refresh.

  // Fetches the enabled repository selections (at most four at once), stores them and drops
  // the selections of archived ones; takes no lock of its own.
  ExplicitRepositories refreshExplicitRepositories(
      const base::Context& ctx, const std::vector<domain::SourceSelection>& selections);

 private:
  // Ends the catalogue sync when it is still the one in progress; accessibleMu_ must be held.
  void clearAccessibleSync(const std::string& syncID);
  base::Context appContext() const { return hooks_.appContext(); }

  persistence::Store& store_;
  github::Client& github_;
  std::shared_ptr<base::Clock> clock_;
  AppHooks hooks_;

  std::mutex accessibleMu_;        // the catalogue sync in progress and its store writes
  std::string accessibleSyncID_;   // guarded by accessibleMu_; empty when none
  std::string accessibleAccount_;  // guarded by accessibleMu_
};

}  // namespace tamberlow::app
