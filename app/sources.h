// Sources and repository catalogues: the records of the sources view, the selection rules that
// the inbox and the start-up answer share, and the owner and repository name checks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/domain/records.h"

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

}  // namespace tamberlow::app
