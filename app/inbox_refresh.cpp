// The inbox refresh and the refresh of the explicitly selected repositories.
#include "app/inbox_refresh.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "app/app.h"
#include "internal/base/json.h"
#include "internal/base/parallel.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

using base::json::field;

const auto kInboxState =
    std::make_tuple(field("items", &InboxState::Items), field("errors", &InboxState::Errors),
                    field("partial", &InboxState::Partial));

// At most this many repositories are fetched from GitHub at once.
constexpr size_t kRepositoryFanOut = 4;

constexpr std::string_view kRepositoryErrorPrefix = "repository:";
constexpr std::string_view kPersistenceErrorKey = "persistence";

std::string inboxKey(const domain::PullRequestSummary& row) {
  const domain::RepositoryRef& r = row.Ref.Repository;
  return inboxPullRequestKey(r.Host, r.Owner, r.Name, row.Ref.Number);
}

// One repository selection to fetch.
struct RefreshTask {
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
    if (!seen.insert(base::toLowerASCII(base::trimSpace(s.Key))).second) continue;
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
    tasks.push_back(
        {s, {std::string(domain::GitHubHost), std::string(owner), std::string(name), "", ""}});
  }
  return tasks;
}

}  // namespace

TAMBERLOW_JSON_DEFINE(InboxState, kInboxState)

std::string inboxPullRequestKey(std::string_view host, std::string_view owner,
                                std::string_view name, int64_t number) {
  return base::toLowerASCII(host) + "/" + base::toLowerASCII(owner) + "/" +
         base::toLowerASCII(name) + "#" + std::to_string(number);
}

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

std::vector<domain::PullRequestSummary> mergeInboxReviewState(
    const std::vector<domain::PullRequestSummary>& fresh,
    const std::vector<domain::PullRequestSummary>& stored) {
  std::unordered_map<std::string, const domain::PullRequestSummary*> byKey;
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

ExplicitRepositories App::refreshExplicitRepositories(
    const base::Context& ctx, const std::vector<domain::SourceSelection>& selections) {
  ExplicitRepositories out;
  std::vector<RefreshTask> tasks = repositoryTasks(selections, out.Errors);

  std::vector<base::Expected<domain::Repository>> results(tasks.size(), base::fail("not fetched"));
  base::forEachBounded(tasks.size(), kRepositoryFanOut,
                       [&](size_t i) { results[i] = github_->GetRepository(ctx, tasks[i].ref); });

  // Read in selection order, whichever fetch ended first.
  std::vector<domain::Repository> fetched;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const std::string& key = tasks[i].selection.Key;
    if (!results[i]) {
      out.Errors[std::string(kRepositoryErrorPrefix) + key] = safeMessage(results[i].error());
      continue;
    }
    fetched.push_back(*results[i]);
    if (results[i]->IsArchived) {
      out.ArchivedKeys.push_back(key);
    } else {
      out.Active.push_back(std::move(*results[i]));
    }
  }
  if (!fetched.empty()) {
    if (base::Status s = store_->UpsertRepositories(ctx, fetched); !s) {
      out.Errors[std::string(kPersistenceErrorKey)] = safeMessage(s.error());
    }
  }
  if (!out.ArchivedKeys.empty()) {
    if (base::Status s = store_->RemoveRepositorySelections(ctx, out.ArchivedKeys); !s) {
      out.Errors[std::string(kPersistenceErrorKey)] = safeMessage(s.error());
    }
  }
  return out;
}

base::Expected<InboxState> App::RefreshInbox() {
  const base::Context ctx = appContext();
  AccountState account = RefreshAccount();
  if (account.Status != AccountAuthenticated || !account.User) {
    return base::fail(account.Message);
  }
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::SourceSelection> selections,
                       store_->ListSelections(ctx));
  ExplicitRepositories repositories = refreshExplicitRepositories(ctx, selections);

  github::PullRequestQuery query;
  query.Organizations = selectedOrganizations(selections);
  for (const domain::Repository& r : repositories.Active) query.Repositories.push_back(r.Ref);
  query.CurrentLogin = account.User->Login;
  github::InboxResult listed = github_->ListPullRequests(ctx, query);
  for (auto& [key, message] : repositories.Errors) listed.Errors[key] = message;
  if (!repositories.Errors.empty()) listed.Partial = true;

  TAMBERLOW_TRY(store_->RefreshInboxPullRequests(ctx, listed.Items));
  TAMBERLOW_TRY_ASSIGN(std::vector<domain::PullRequestSummary> stored,
                       store_->ListPullRequestSummaries(ctx));

  InboxState state;
  state.Items = mergeInboxReviewState(activeRemotePullRequests(listed.Items, stored), stored);
  for (domain::PullRequestSummary& row : state.Items) {
    row.Relationships.markFilled();
    row.Labels.markFilled();
  }
  state.Errors = std::move(listed.Errors);
  state.Partial = listed.Partial;
  return state;
}

}  // namespace tamberlow::app
