// Sources, the repository pickers and the resumable catalogue of accessible repositories.
#include "app/sources.h"

#include <algorithm>
#include <set>

#include "app/common.h"
#include "internal/base/json.h"
#include "internal/base/parallel.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

using base::json::field;
using base::json::kOmitEmpty;

// These tables pair each JSON key with a member, in the order the keys are written. A field marked
// kOmitEmpty is left out when empty, so the page must treat a missing key as the empty value.
const auto kSourceState =
    std::make_tuple(field("organizations", &SourceState::Organizations),
                    field("repositories", &SourceState::Repositories),
                    field("selections", &SourceState::Selections),
                    field("organizationError", &SourceState::OrganizationError, kOmitEmpty));

const auto kSelectedRepositoryRefresh =
    std::make_tuple(field("repositories", &SelectedRepositoryRefresh::Repositories),
                    field("archivedKeys", &SelectedRepositoryRefresh::ArchivedKeys),
                    field("errors", &SelectedRepositoryRefresh::Errors));

// hasNextPage and cached are written even when false; refreshRequired appears only when true, so
// pages that come straight from GitHub never carry it.
const auto kRepositoryPage = std::make_tuple(
    field("items", &RepositoryPage::Items), field("totalCount", &RepositoryPage::TotalCount),
    field("endCursor", &RepositoryPage::EndCursor, kOmitEmpty),
    field("hasNextPage", &RepositoryPage::HasNextPage), field("cached", &RepositoryPage::Cached),
    field("refreshRequired", &RepositoryPage::RefreshRequired, kOmitEmpty),
    field("lastSyncedAt", &RepositoryPage::LastSyncedAt, kOmitEmpty));

const auto kAccessibleRepositorySearchInput =
    std::make_tuple(field("account", &AccessibleRepositorySearchInput::Account),
                    field("query", &AccessibleRepositorySearchInput::Query),
                    field("offset", &AccessibleRepositorySearchInput::Offset));

const auto kAccessibleRepositoryRefreshInput =
    std::make_tuple(field("account", &AccessibleRepositoryRefreshInput::Account),
                    field("syncId", &AccessibleRepositoryRefreshInput::SyncID),
                    field("cursor", &AccessibleRepositoryRefreshInput::Cursor));

const auto kRepositoryPageInput = std::make_tuple(field("owner", &RepositoryPageInput::Owner),
                                                  field("cursor", &RepositoryPageInput::Cursor));

const auto kRepositorySearchInput = std::make_tuple(
    field("owner", &RepositorySearchInput::Owner), field("query", &RepositorySearchInput::Query),
    field("cursor", &RepositorySearchInput::Cursor),
    field("organization", &RepositorySearchInput::Organization));

// completedAt is filled only by the step that finishes the sync, so its presence marks the end as
// hasNextPage false does.
const auto kAccessibleRepositoryRefresh =
    std::make_tuple(field("syncId", &AccessibleRepositoryRefresh::SyncID),
                    field("processed", &AccessibleRepositoryRefresh::Processed),
                    field("totalCount", &AccessibleRepositoryRefresh::TotalCount),
                    field("endCursor", &AccessibleRepositoryRefresh::EndCursor, kOmitEmpty),
                    field("hasNextPage", &AccessibleRepositoryRefresh::HasNextPage),
                    field("completedAt", &AccessibleRepositoryRefresh::CompletedAt, kOmitEmpty));

const auto kAccessibleCatalogSnapshot =
    std::make_tuple(field("lastSyncedAt", &AccessibleCatalogSnapshot::LastSyncedAt));

constexpr size_t kMaxNameBytes = 100;
// Leaves room for the longest valid repository key: 100 bytes of owner, a slash and 100 bytes of
// name make 201.
constexpr size_t kMaxSelectionKeyBytes = 220;
// The most organizations one access check probes.
constexpr size_t kMaxAccessChecks = 100;
constexpr size_t kMaxCatalogQueryBytes = 256;
constexpr size_t kSyncIDLength = 32;
// Rows per page read from the local catalogue. It is independent of kAccessiblePageSize, the
// number asked of GitHub in each sync step: 250 repositories sync in three steps but are browsed
// in five pages.
constexpr int64_t kCatalogPageSize = 50;
constexpr int64_t kAccessiblePageSize = 100;
constexpr int64_t kOwnerPageSize = 50;
constexpr int64_t kCachedOwnerLimit = 50;
// A catalogue older than this asks the UI for a fresh sync.
constexpr int64_t kCatalogFreshSeconds = 30 * 60;

constexpr std::string_view kInvalidSearch = "invalid accessible repository search";
constexpr std::string_view kInvalidRefresh = "invalid accessible repository refresh";
constexpr std::string_view kAccountChanged =
    "authenticated GitHub account changed during repository refresh";
constexpr std::string_view kSyncReplaced = "accessible repository refresh was replaced";
constexpr std::string_view kIncompleteCursor = "GitHub returned an incomplete repository cursor";
constexpr std::string_view kOrganizationsUnavailable =
    "GitHub organizations could not be loaded. Try again in a moment.";

// Spelled out as ASCII ranges so that the answer does not depend on the locale and bytes of
// multi-byte characters are refused.
bool isNameByte(char c, bool allowDot) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || (allowDot && c == '.');
}

bool validNameBytes(std::string_view s, bool allowDot) {
  // The empty check is needed because all_of is true for an empty range.
  if (s.empty() || s.size() > kMaxNameBytes) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return isNameByte(c, allowDot); });
}

// Builds the same "owner/name" form as a repository selection key, lower-cased, so that Acme/Lib
// matches a selection of acme/lib.
std::string lowerKey(const domain::Repository& r) {
  return base::toLowerASCII(r.Ref.Owner + "/" + r.Ref.Name);
}

// At most this many repositories are fetched from GitHub at once.
constexpr size_t kRepositoryFanOut = 4;

// The prefix keeps a repository's error apart from the plain "persistence" key in the one map that
// holds both.
constexpr std::string_view kRepositoryErrorPrefix = "repository:";
constexpr std::string_view kPersistenceErrorKey = "persistence";

// One repository selection to fetch.
struct RefreshTask {
  // Kept next to the parsed ref because errors and archived keys are reported under the key
  // exactly as it was stored.
  domain::SourceSelection selection;
  domain::RepositoryRef ref;
};

// The enabled repository selections, each once (by trimmed, lower-cased key), split into the
// valid ones to fetch and the invalid ones reported at once.
std::vector<RefreshTask> repositoryTasks(const std::vector<domain::SourceSelection>& selections,
                                         std::map<std::string, std::string>& errors) {
  std::vector<RefreshTask> tasks;
  std::set<std::string> seen;
  for (const domain::SourceSelection& s : selections) {
    if (s.Kind != domain::SelectionRepository || !s.Enabled) continue;
    // The insert both tests and records the key, so of several spellings only the first is fetched
    // or reported.
    if (!seen.insert(base::toLowerASCII(base::trimSpace(s.Key))).second) continue;
    // Splits at the first slash only. A key such as a/b/c gives the name b/c, which the name check
    // then refuses because a slash is not a name byte.
    size_t slash = s.Key.find('/');
    std::string_view owner, name;
    if (slash != std::string::npos) {
      owner = std::string_view(s.Key).substr(0, slash);
      name = std::string_view(s.Key).substr(slash + 1);
    }
    if (slash == std::string::npos || !validSourceOwner(owner) ||
        !validSourceRepositoryName(name)) {
      errors[std::string(kRepositoryErrorPrefix) + s.Key] = std::string(InvalidRepositorySelection);
      continue;
    }
    // The owner and name are views into the caller's selection, so they are copied into the task
    // here.
    tasks.push_back(
        {s, {std::string(domain::GitHubHost), std::string(owner), std::string(name), "", ""}});
  }
  return tasks;
}

// Moves the items out of its argument, so callers must write them to the store first.
// RefreshRequired and LastSyncedAt keep their defaults, as they describe only the local catalogue.
RepositoryPage fromGitHub(github::RepositoryPage page) {
  RepositoryPage out;
  out.Items = std::move(page.Items);
  out.TotalCount = page.TotalCount;
  out.EndCursor = std::move(page.EndCursor);
  out.HasNextPage = page.HasNextPage;
  out.Cached = false;
  return out;
}

}  // namespace

TAMBERLOW_JSON_DEFINE(SourceState, kSourceState)
TAMBERLOW_JSON_DEFINE(SelectedRepositoryRefresh, kSelectedRepositoryRefresh)
TAMBERLOW_JSON_DEFINE(RepositoryPage, kRepositoryPage)
TAMBERLOW_JSON_DEFINE(AccessibleRepositorySearchInput, kAccessibleRepositorySearchInput)
TAMBERLOW_JSON_DEFINE(AccessibleRepositoryRefreshInput, kAccessibleRepositoryRefreshInput)
TAMBERLOW_JSON_DEFINE(RepositoryPageInput, kRepositoryPageInput)
TAMBERLOW_JSON_DEFINE(RepositorySearchInput, kRepositorySearchInput)
TAMBERLOW_JSON_DEFINE(AccessibleRepositoryRefresh, kAccessibleRepositoryRefresh)
TAMBERLOW_JSON_DEFINE(AccessibleCatalogSnapshot, kAccessibleCatalogSnapshot)

std::string accessibleCatalogKey(std::string_view account) {
  // Lower-casing makes Octo and octo share one snapshot; the write at the end of a sync and the
  // read in ListAccessibleRepositories must both use this key.
  return std::string(persistence::SettingAccessibleCatalogPrefix) + base::toLowerASCII(account);
}

std::string formatUISeconds(const base::Time& t) {
  // Going through whole seconds drops the fraction: 12:00:05.9 is sent as 12:00:05Z.
  return base::Time::fromUnix(t.unixSeconds()).formatRFC3339();
}

bool validSourceOwner(std::string_view owner) { return validNameBytes(owner, false); }

bool validSourceRepositoryName(std::string_view name) {
  // Both dot names pass the byte check but mean a directory step when used in a path, so they are
  // refused separately.
  return validNameBytes(name, true) && name != "." && name != "..";
}

// For the enabled keys Zed, acme and ACME the result is acme, Zed: ACME repeats acme, and the sort
// ignores case.
std::vector<std::string> selectedOrganizations(
    const std::vector<domain::SourceSelection>& selections) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const domain::SourceSelection& s : selections) {
    if (!s.Enabled || s.Kind != domain::SelectionOrganization || s.Key.empty()) continue;
    if (!seen.insert(base::toLowerASCII(s.Key)).second) continue;
    out.push_back(s.Key);
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return base::toLowerASCII(a) < base::toLowerASCII(b);
  });
  return out;
}

std::vector<domain::Repository> explicitlySelectedRepositories(
    const std::vector<domain::Repository>& repositories,
    const std::vector<domain::SourceSelection>& selections) {
  std::set<std::string> keys;
  for (const domain::SourceSelection& s : selections) {
    // Disabled selections add no key, so their repositories are left out even when the store still
    // holds them.
    if (s.Enabled && s.Kind == domain::SelectionRepository) keys.insert(base::toLowerASCII(s.Key));
  }
  std::vector<domain::Repository> out;
  for (const domain::Repository& r : repositories) {
    if (!r.IsArchived && keys.contains(lowerKey(r))) out.push_back(r);
  }
  return out;
}

// Works from the IsArchived flag of the given records. A selection whose repository is not among
// them is kept, as nothing shows it to be archived, and organization selections pass through
// untouched.
std::vector<domain::SourceSelection> activeSourceSelections(
    const std::vector<domain::SourceSelection>& selections,
    const std::vector<domain::Repository>& selectedRepositories) {
  std::set<std::string> archived;
  for (const domain::Repository& r : selectedRepositories) {
    if (r.IsArchived) archived.insert(lowerKey(r));
  }
  std::vector<domain::SourceSelection> out;
  for (const domain::SourceSelection& s : selections) {
    if (s.Kind == domain::SelectionRepository && archived.contains(base::toLowerASCII(s.Key))) {
      continue;
    }
    out.push_back(s);
  }
  return out;
}

// --- Sources ----------------------------------------------------------------------------------

Sources::Sources(persistence::Store& store, github::Client& github,
                 std::shared_ptr<base::Clock> clock, AppHooks hooks)
    : store_(store), github_(github), clock_(std::move(clock)), hooks_(std::move(hooks)) {}

// A failed organization listing becomes text in the state, so the stored selections and
// repositories can still be shown. A failed store read fails the whole call.
base::Expected<SourceState> Sources::ListSources() {
  const base::Context ctx = appContext();
  SourceState state;
  if (auto organizations = github_.ListOrganizations(ctx)) {
    state.Organizations = std::move(*organizations);
    for (domain::Organization& o : state.Organizations) {
      // Listing does not probe access, so the status is reset to unknown until RefreshSourceAccess
      // has checked it.
      o.AccessStatus = std::string(domain::AccessUnknown);
    }
  } else if (const github::AuthError* auth = github::FindAuthError(organizations.error())) {
    // Sign-in errors keep their own text because it tells the user what to do; any other failure
    // is replaced by a general message.
    state.OrganizationError = auth->Text();
  } else {
    state.OrganizationError = std::string(kOrganizationsUnavailable);
  }
  TAMBERLOW_TRY_ASSIGN(state.Selections, store_.ListSelections(ctx));
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::Repository> stored, store_.ListRepositories(ctx));
  state.Repositories = explicitlySelectedRepositories(stored, state.Selections);
  return state;
}

std::vector<domain::Organization> Sources::RefreshSourceAccess(
    const std::vector<domain::Organization>& organizations) {
  // Each organization is probed once however often the page names it (logins compare without
  // regard to case), and one call probes a bounded number of them.
  std::vector<domain::Organization> distinct;
  std::set<std::string> seen;
  for (const domain::Organization& o : organizations) {
    // The limit counts distinct logins, so repeats do not use it up. Organizations past the
    // hundredth distinct one are missing from the result, not returned as unknown.
    if (distinct.size() >= kMaxAccessChecks) break;
    if (seen.insert(base::toLowerASCII(o.Login)).second) distinct.push_back(o);
  }
  return github_.CheckOrganizationAccess(appContext(), distinct);
}

// Only a failure to read the selections fails the call. Failures of single repositories and of the
// later store writes travel in Errors beside whatever did succeed.
base::Expected<SelectedRepositoryRefresh> Sources::RefreshSelectedRepositories() {
  const base::Context ctx = appContext();
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::SourceSelection> selections, store_.ListSelections(ctx));
  ExplicitRepositories refreshed = refreshExplicitRepositories(ctx, selections);
  return SelectedRepositoryRefresh{std::move(refreshed.Active), std::move(refreshed.ArchivedKeys),
                                   std::move(refreshed.Errors)};
}

// Everything is validated before the store is called, so a refused list leaves the saved
// selections as they were. An empty list is valid and is passed on.
base::Status Sources::SaveSelections(const std::vector<domain::SourceSelection>& selections) {
  for (const domain::SourceSelection& s : selections) {
    if (s.Kind != domain::SelectionOrganization && s.Kind != domain::SelectionRepository) {
      return base::fail("invalid source selection");
    }
    if (base::isBlank(s.Key) || s.Key.size() > kMaxSelectionKeyBytes) {
      return base::fail("invalid source selection key");
    }
  }
  // The views point into the caller's selections, which outlive this set. The comparison is exact,
  // so acme and ACME are both accepted here; the functions that read selections fold the case.
  std::set<std::pair<std::string_view, std::string_view>> keys;
  for (const domain::SourceSelection& s : selections) {
    if (!keys.emplace(s.Kind, s.Key).second) {
      return base::fail("repeated source selection " + base::quoteInput(s.Key));
    }
  }
  return store_.ReplaceSelections(appContext(), selections);
}

// Runs in three stages: parse the selections into tasks, fetch them in parallel, then sort the
// results and write to the store on the calling thread. Nothing is returned as a failure; each
// problem becomes an entry in Errors.
ExplicitRepositories Sources::refreshExplicitRepositories(
    const base::Context& ctx, const std::vector<domain::SourceSelection>& selections) {
  ExplicitRepositories out;
  std::vector<RefreshTask> tasks = repositoryTasks(selections, out.Errors);

  // One slot per task, made before the fetches start. Each fetch writes only its own slot and the
  // vector never changes size meanwhile, so the results need no lock.
  std::vector<base::Expected<domain::Repository>> results(tasks.size(), base::fail("not fetched"));
  base::forEachBounded(tasks.size(), kRepositoryFanOut,
                       [&](size_t i) { results[i] = github_.GetRepository(ctx, tasks[i].ref); });

  // Read in selection order, whichever fetch ended first.
  std::vector<domain::Repository> fetched;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const std::string& key = tasks[i].selection.Key;
    if (!results[i]) {
      out.Errors[std::string(kRepositoryErrorPrefix) + key] = safeMessage(results[i].error());
      continue;
    }
    // Copied before the move into Active below. Archived repositories are stored too, since the
    // selection filters rely on the stored IsArchived flag.
    fetched.push_back(*results[i]);
    if (results[i]->IsArchived) {
      out.ArchivedKeys.push_back(key);
    } else {
      out.Active.push_back(std::move(*results[i]));
    }
  }
  if (!fetched.empty()) {
    if (base::Status s = store_.UpsertRepositories(ctx, fetched); !s) {
      out.Errors[std::string(kPersistenceErrorKey)] = safeMessage(s.error());
    }
  }
  // Tried even when storing the repositories failed. Both writes report under the same key, so if
  // both fail the later message is the one kept.
  if (!out.ArchivedKeys.empty()) {
    if (base::Status s = store_.RemoveRepositorySelections(ctx, out.ArchivedKeys); !s) {
      out.Errors[std::string(kPersistenceErrorKey)] = safeMessage(s.error());
    }
  }
  return out;
}

// --- Owner pages ------------------------------------------------------------------------------

base::Expected<RepositoryPage> Sources::ListCachedOwnerRepositories(const std::string& owner) {
  if (!validSourceOwner(owner)) return base::fail("invalid repository owner");
  RepositoryPage page;
  TAMBERLOW_TRY_ASSIGN(page.Items,
                       store_.ListRepositoriesByOwner(appContext(), owner, kCachedOwnerLimit));
  // Counts the rows returned, which kCachedOwnerLimit caps at 50. There is no further page to ask
  // for, so HasNextPage stays false.
  page.TotalCount = static_cast<int64_t>(page.Items.size());
  page.Cached = true;
  return page;
}

base::Expected<RepositoryPage> Sources::RefreshOwnerRepositories(const RepositoryPageInput& input) {
  const base::Context ctx = appContext();
  TAMBERLOW_TRY_ASSIGN(
      github::RepositoryPage page,
      github_.ListOwnerRepositories(
          ctx, {.Owner = input.Owner, .Cursor = input.Cursor, .PageSize = kOwnerPageSize}));
  // Must come before fromGitHub, which moves the items away. If the write fails, the call fails
  // and the fetched page is not returned.
  TAMBERLOW_TRY(store_.UpsertRepositories(ctx, page.Items));
  return fromGitHub(std::move(page));
}

base::Expected<RepositoryPage> Sources::SearchOwnerRepositories(
    const RepositorySearchInput& input) {
  const base::Context ctx = appContext();
  TAMBERLOW_TRY_ASSIGN(github::RepositoryPage page,
                       github_.SearchOwnerRepositories(ctx, {.Owner = input.Owner,
                                                             .Query = input.Query,
                                                             .Cursor = input.Cursor,
                                                             .PageSize = kOwnerPageSize,
                                                             .Organization = input.Organization}));
  // Search hits are stored as well, so they can turn up later in ListCachedOwnerRepositories.
  TAMBERLOW_TRY(store_.UpsertRepositories(ctx, page.Items));
  return fromGitHub(std::move(page));
}

// --- The accessible-repository catalogue ------------------------------------------------------

base::Expected<RepositoryPage> Sources::ListAccessibleRepositories(
    const AccessibleRepositorySearchInput& input) {
  // Trimmed before the checks, so surrounding blanks neither make an account invalid nor count
  // towards the query limit.
  const std::string account(base::trimSpace(input.Account));
  const std::string query(base::trimSpace(input.Query));
  if (!validSourceOwner(account) || query.size() > kMaxCatalogQueryBytes || input.Offset < 0) {
    return base::fail(std::string(kInvalidSearch));
  }
  const base::Context ctx = appContext();
  TAMBERLOW_TRY_ASSIGN(
      persistence::AccessibleRepositorySearch found,
      store_.SearchAccessibleRepositories(ctx, account, query, input.Offset, kCatalogPageSize));
  RepositoryPage page;
  page.Items = std::move(found.Repositories);
  page.TotalCount = found.Total;
  // With 120 matches, offset 50 and 50 items give 100 < 120, so there is another page; offset 100
  // and 20 items give 120 < 120, so that page is the last.
  page.HasNextPage = input.Offset + static_cast<int64_t>(page.Items.size()) < found.Total;
  page.Cached = true;

  AccessibleCatalogSnapshot snapshot;
  // A missing snapshot means no sync has completed for this account. That is not an error: the
  // rows found so far are returned with a request to refresh. Any other read failure fails the
  // call.
  if (base::Status read = store_.GetSetting(ctx, accessibleCatalogKey(account), snapshot); !read) {
    if (!base::is(read.error(), persistence::ErrNotFound)) return base::fail(read.error());
    page.RefreshRequired = true;
    return page;
  }
  if (snapshot.LastSyncedAt.isZero()) {
    page.RefreshRequired = true;
    return page;
  }
  page.LastSyncedAt = formatUISeconds(snapshot.LastSyncedAt);
  const base::Time now = clock_->now();
  // Uses the full stored time, not the shortened text sent to the UI. The comparison is strict, so
  // a catalogue exactly 30 minutes old still counts as fresh.
  page.RefreshRequired =
      now.unixNanos() - snapshot.LastSyncedAt.unixNanos() > kCatalogFreshSeconds * 1000000000LL;
  return page;
}

// The ID check lets a step that was overtaken call this on its way out without ending the newer
// sync that replaced it.
void Sources::clearAccessibleSync(const std::string& syncID) {
  if (accessibleSyncID_ != syncID) return;
  accessibleSyncID_.clear();
  accessibleAccount_.clear();
}

// The first call passes no syncId and no cursor and gets a new ID; later calls pass back both
// values from the previous answer. The ID is checked before the fetch, to save a useless request,
// and again after it, before anything is written.
base::Expected<AccessibleRepositoryRefresh> Sources::RefreshAccessibleRepositories(
    const AccessibleRepositoryRefreshInput& input) {
  const std::string account(base::trimSpace(input.Account));
  if (!validSourceOwner(account)) return base::fail(std::string(kInvalidRefresh));
  const base::Context ctx = appContext();

  std::string syncID = input.SyncID;
  if (!syncID.empty()) {
    // Checks only the shape of the ID; whether it names the sync in progress is decided under the
    // lock below.
    if (syncID.size() != kSyncIDLength || !base::isHex(syncID)) {
      return base::fail(std::string(kInvalidRefresh));
    }
  } else {
    // A new sync: only for the account gh is signed in to, and it replaces any other.
    if (!input.Cursor.empty()) return base::fail(std::string(kInvalidRefresh));
    // Asked before the lock is taken, as no GitHub call may run under it.
    TAMBERLOW_TRY_ASSIGN(domain::GitHubUser user, github_.CurrentUser(ctx));
    if (!base::equalFold(user.Login, account)) return base::fail(std::string(kAccountChanged));
    TAMBERLOW_TRY_ASSIGN(syncID, newID());
    // Held only to the end of this branch. The mutex is not recursive, so it must be released
    // before the next block locks it again.
    std::lock_guard lock(accessibleMu_);
    // Overwriting the ID is what replaces an older sync: its next step, or the one now waiting for
    // GitHub, no longer matches and is refused.
    accessibleSyncID_ = syncID;
    accessibleAccount_ = account;
  }
  {
    std::lock_guard lock(accessibleMu_);
    // A resumed step must match both the ID and the account. After a restart no sync is in
    // progress, so an ID from before it is refused here and the UI has to begin again.
    if (accessibleSyncID_ != syncID || !base::equalFold(accessibleAccount_, account)) {
      return base::fail(std::string(kSyncReplaced));
    }
  }

  // The page is fetched without the lock, so a newer sync can start meanwhile; only the sync
  // still in progress afterwards may write.
  base::Expected<github::RepositoryPage> page = github_.ListAccessibleRepositoriesPage(
      ctx, {.Cursor = input.Cursor, .PageSize = kAccessiblePageSize});
  // Held until the function returns, so no other sync can take over between the ID check and the
  // last write.
  std::lock_guard lock(accessibleMu_);
  if (!page) {
    // A failed step ends the sync instead of leaving it open for a retry; the UI has to start
    // again without a syncId.
    clearAccessibleSync(syncID);
    return base::fail(page.error());
  }
  // Passing an empty cursor back would ask for the first page again, so the sync could loop
  // without ever completing.
  if (page->HasNextPage && page->EndCursor.empty()) {
    clearAccessibleSync(syncID);
    return base::fail(std::string(kIncompleteCursor));
  }
  if (accessibleSyncID_ != syncID) return base::fail(std::string(kSyncReplaced));
  // Each row is written with the sync ID, which is how the completing step tells the rows of this
  // sync from older ones.
  if (base::Status s = store_.UpsertAccessibleRepositories(ctx, page->Items, account, syncID); !s) {
    clearAccessibleSync(syncID);
    return base::fail(s.error());
  }
  AccessibleRepositoryRefresh result;
  result.SyncID = syncID;
  result.Processed = static_cast<int64_t>(page->Items.size());
  result.TotalCount = page->TotalCount;
  result.EndCursor = page->EndCursor;
  result.HasNextPage = page->HasNextPage;
  // Returns with the sync still registered, which the next step needs. For 250 repositories the
  // first two steps end here and the third goes on to complete.
  if (result.HasNextPage) return result;

  // The last page: rows this sync did not write are gone from GitHub's answer, so they go.
  if (base::Status s = store_.CompleteAccessibleRepositorySync(ctx, account, syncID); !s) {
    clearAccessibleSync(syncID);
    return base::fail(s.error());
  }
  const base::Time completed = clock_->now().utc();
  // Written after the stale rows are gone, so a sync that fails earlier leaves the previous
  // snapshot and its time in place.
  if (base::Status s = store_.SetSetting(ctx, accessibleCatalogKey(account),
                                         AccessibleCatalogSnapshot{completed});
      !s) {
    clearAccessibleSync(syncID);
    return base::fail(s.error());
  }
  result.CompletedAt = formatUISeconds(completed);
  // Once cleared, the ID is spent: another step that passes it is answered as replaced.
  clearAccessibleSync(syncID);
  return result;
}

// --- App's source operations ------------------------------------------------------------------

}  // namespace tamberlow::app
