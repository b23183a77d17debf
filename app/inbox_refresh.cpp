// App's inbox refresh, over the sources' refresh of the explicitly selected repositories.
#include "app/inbox_refresh.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "app/app.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

using base::json::field;

// Pairs each JSON name with its member; renaming a string here changes the serialized form even
// though the struct stays the same.
const auto kInboxState =
    std::make_tuple(field("items", &InboxState::Items), field("errors", &InboxState::Errors),
                    field("partial", &InboxState::Partial));

// Fresh and stored rows are matched through this key alone, so both sides of a lookup must be
// built with it.
std::string inboxKey(const domain::PullRequestSummary& row) {
  const domain::RepositoryRef& r = row.Ref.Repository;
  return inboxPullRequestKey(r.Host, r.Owner, r.Name, row.Ref.Number);
}

constexpr std::string_view kOrganizationKeyPrefix = "organization:";
constexpr std::string_view kRepositoryKeyPrefix = "repository:";

}  // namespace

TAMBERLOW_JSON_DEFINE(InboxState, kInboxState)

std::string inboxPullRequestKey(std::string_view host, std::string_view owner,
                                std::string_view name, int64_t number) {
  // Lower-casing makes differently cased spellings of one repository compare equal: host
  // "GitHub.com", owner "Acme", name "Web" and number 7 give "github.com/acme/web#7".
  return base::toLowerASCII(host) + "/" + base::toLowerASCII(owner) + "/" +
         base::toLowerASCII(name) + "#" + std::to_string(number);
}

// Uses the stored rows purely as a filter: the result holds the fresh copies, in fresh order, and
// is empty when nothing is stored.
std::vector<domain::PullRequestSummary> activeRemotePullRequests(
    const std::vector<domain::PullRequestSummary>& fresh,
    const std::vector<domain::PullRequestSummary>& stored) {
  std::set<std::string> keys;
  for (const domain::PullRequestSummary& row : stored) keys.insert(inboxKey(row));
  std::vector<domain::PullRequestSummary> out;
  for (const domain::PullRequestSummary& row : fresh) {
    if (keys.contains(inboxKey(row))) out.push_back(row);
  }
  return out;
}

// Starts from a copy of the fresh rows and overwrites four review fields from the stored row with
// the same key. A fresh row without a stored match stays as listed.
std::vector<domain::PullRequestSummary> mergeInboxReviewState(
    const std::vector<domain::PullRequestSummary>& fresh,
    const std::vector<domain::PullRequestSummary>& stored) {
  std::unordered_map<std::string, const domain::PullRequestSummary*> byKey;
  // The map points into the caller's vector, which must stay unchanged while it is used. If two
  // stored rows share a key, emplace keeps the first.
  for (const domain::PullRequestSummary& row : stored) byKey.emplace(inboxKey(row), &row);
  std::vector<domain::PullRequestSummary> out = fresh;
  for (domain::PullRequestSummary& row : out) {
    auto it = byKey.find(inboxKey(row));
    if (it == byKey.end()) continue;
    row.AnalysisStatus = it->second->AnalysisStatus;
    row.Progress = it->second->Progress;
    row.RiskLevel = it->second->RiskLevel;
    row.SessionID = it->second->SessionID;
  }
  return out;
}

// Turns error keys back into the stored rows they cover. "organization:Acme" selects every row
// owned by acme, while "repository:Acme/Web" selects just acme/web.
std::vector<domain::PullRequestSummary> failedSourceRows(
    const std::map<std::string, std::string>& errors,
    const std::vector<domain::PullRequestSummary>& stored) {
  std::set<std::string> owners;
  std::set<std::string> repositories;
  for (const auto& [key, message] : errors) {
    std::string_view k = key;
    if (k.starts_with(kOrganizationKeyPrefix)) {
      owners.insert(base::toLowerASCII(k.substr(kOrganizationKeyPrefix.size())));
      continue;
    }
    // The prefix is optional, so a bare "Acme/Web" is handled like "repository:Acme/Web". A key
    // left without a slash names no repository and selects nothing.
    if (k.starts_with(kRepositoryKeyPrefix)) k.remove_prefix(kRepositoryKeyPrefix.size());
    if (k.find('/') != std::string_view::npos) repositories.insert(base::toLowerASCII(k));
  }
  std::vector<domain::PullRequestSummary> out;
  for (const domain::PullRequestSummary& row : stored) {
    const domain::RepositoryRef& r = row.Ref.Repository;
    std::string owner = base::toLowerASCII(r.Owner);
    if (owners.contains(owner) || repositories.contains(owner + "/" + base::toLowerASCII(r.Name))) {
      out.push_back(row);
    }
  }
  return out;
}

base::Expected<InboxState> App::RefreshInbox() {
  const base::Context ctx = appContext();
  AccountState account = RefreshAccount();
  // The User check also guards the dereference that fills in the query's login below.
  if (account.Status != AccountAuthenticated || !account.User) {
    return base::fail(account.Message);
  }
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::SourceSelection> selections,
                       store_->ListSelections(ctx));
  ExplicitRepositories repositories = sources_->refreshExplicitRepositories(ctx, selections);

  github::PullRequestQuery query;
  query.Organizations = selectedOrganizations(selections);
  for (const domain::Repository& r : repositories.Active) query.Repositories.push_back(r.Ref);
  query.CurrentLogin = account.User->Login;
  github::InboxResult listed = github_->ListPullRequests(ctx, query);
  // Both kinds of failure share one map, so failedSourceRows later sees them together; on an equal
  // key the repository message replaces the listing's.
  for (auto& [key, message] : repositories.Errors) listed.Errors[key] = message;
  if (!repositories.Errors.empty()) listed.Partial = true;

  // The write must precede the read below, because the rows read back decide which fresh items are
  // shown.
  TAMBERLOW_TRY(store_->RefreshInboxPullRequests(ctx, listed.Items));
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::PullRequestSummary> stored,
                       store_->ListPullRequestSummaries(ctx));

  InboxState state;
  state.Items = mergeInboxReviewState(activeRemotePullRequests(listed.Items, stored), stored);
  // A source that could not be listed keeps the rows it had, with their local state, rather
  // than vanishing from the inbox until a refresh works.
  std::set<std::string> shown;
  for (const domain::PullRequestSummary& row : state.Items) shown.insert(inboxKey(row));
  for (domain::PullRequestSummary& row : failedSourceRows(listed.Errors, stored)) {
    // The insert fails for a key already shown, so a fresh row wins over its stored copy and no
    // pull request appears twice.
    if (shown.insert(inboxKey(row)).second) state.Items.push_back(std::move(row));
  }
  // Puts the latest update first. On equal times the stable sort leaves listed rows ahead of the
  // retained ones appended after them.
  std::stable_sort(state.Items.begin(), state.Items.end(),
                   [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  for (domain::PullRequestSummary& row : state.Items) {
    row.Relationships.markFilled();
    row.Labels.markFilled();
  }
  // Moved only now because failedSourceRows still needed the errors above.
  state.Errors = std::move(listed.Errors);
  state.Partial = listed.Partial;
  return state;
}

}  // namespace tamberlow::app
