// App's environment check and bootstrap.
#include "app/environment.h"

#include <algorithm>
#include <future>
#include <set>

#include "app/app.h"
#include "internal/base/json.h"
#include "internal/base/parallel.h"
#include "internal/base/text.h"
#include "internal/base/thread_edge.h"

namespace tamberlow::app {

namespace {

using base::json::field;
using base::json::kOmitEmpty;

const auto kAccountState =
    std::make_tuple(field("status", &AccountState::Status), field("user", &AccountState::User),
                    field("message", &AccountState::Message, kOmitEmpty));

constexpr size_t kDependencyCount = 3;

}  // namespace

TAMBERLOW_JSON_DEFINE(AccountState, kAccountState)

bool validEnvironmentState(const domain::EnvironmentState& state) {
  if (state.RefreshedAt.isZero()) return false;
  if (state.GitProtocol != domain::GitProtocolHTTPS &&
      state.GitProtocol != domain::GitProtocolSSH) {
    return false;
  }
  if (state.Dependencies.size() != kDependencyCount) return false;
  std::set<std::string_view> names;
  for (const domain::DependencyStatus& d : state.Dependencies) {
    if (d.Name != domain::DependencyGit && d.Name != domain::DependencyGH &&
        d.Name != domain::DependencyCodex) {
      return false;
    }
    if (!names.insert(d.Name).second) return false;
    if (d.State != domain::DependencyAvailable && d.State != domain::DependencyMissing &&
        d.State != domain::DependencyBroken) {
      return false;
    }
  }
  return !state.Account || !base::isBlank(state.Account->Login);
}

std::optional<domain::EnvironmentState> App::cachedEnvironment(const base::Context& ctx) {
  domain::EnvironmentState state;
  if (!store_->GetSetting(ctx, persistence::SettingEnvironmentSnapshot, state)) return std::nullopt;
  if (!validEnvironmentState(state)) return std::nullopt;
  return state;
}

domain::EnvironmentState App::refreshEnvironment(const base::Context& ctx) {
  detector_->RefreshPaths();
  probes_->Clear();
  domain::EnvironmentState state;
  std::string protocol;
  base::Expected<domain::GitHubUser> user = base::fail("not asked");
  // The three checks run at once; each writes only its own result.
  base::forEachBounded(3, 3, [&](size_t task) {
    switch (task) {
      case 0:
        state.Dependencies = detector_->DetectCurrent(ctx);
        break;
      case 1:
        protocol = gitProtocol_ ? gitProtocol_() : std::string(domain::GitProtocolHTTPS);
        break;
      default:
        user = github_->CurrentUser(ctx);
        break;
    }
  });
  state.GitProtocol = std::move(protocol);
  if (user) state.Account = std::move(*user);
  state.RefreshedAt = clock_->now().utc();
  return state;
}

void App::beginFirstEnvironmentCheck(const base::Context& schedulerCtx) {
  if (cachedEnvironment(schedulerCtx)) return;
  std::promise<std::optional<domain::EnvironmentState>> result;
  std::lock_guard lock(firstCheckMu_);
  if (firstCheckThread_.joinable()) return;
  firstCheck_ = result.get_future().share();
  firstCheckThread_ = std::thread([this, ctx = schedulerCtx, result = std::move(result)]() mutable {
    std::optional<domain::EnvironmentState> state;
    (void)base::catchAtEdge("check the environment", [&] {
      domain::EnvironmentState checked = refreshEnvironment(ctx);
      (void)store_->SetSetting(ctx, persistence::SettingEnvironmentSnapshot, checked);
      state = std::move(checked);
    });
    result.set_value(std::move(state));
  });
}

std::optional<App::FirstCheck> App::takeFirstEnvironmentCheck() {
  std::lock_guard lock(firstCheckMu_);
  std::optional<FirstCheck> check;
  check.swap(firstCheck_);
  return check;
}

domain::BootstrapState App::Bootstrap() {
  const base::Context ctx = appContext();
  domain::BootstrapState result;

  std::vector<domain::SourceSelection> selections;
  if (auto listed = store_->ListSelections(ctx)) selections = std::move(*listed);
  if (auto selected = store_->ListSelectedRepositories(ctx)) {
    selections = activeSourceSelections(selections, *selected);
  }
  result.Selections = base::List<domain::SourceSelection>(std::move(selections));

  std::vector<domain::PullRequestSummary> inbox;
  if (auto rows = store_->ListPullRequestSummaries(ctx)) inbox = std::move(*rows);
  for (domain::PullRequestSummary& row : inbox) {
    row.Relationships.markFilled();
    row.Labels.markFilled();
  }
  std::stable_sort(inbox.begin(), inbox.end(),
                   [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  result.Inbox = base::List<domain::PullRequestSummary>(std::move(inbox));

  // The check begun at startup, when there was no snapshot to begin with, answers the first
  // Bootstrap as a check of its own would.
  std::optional<domain::EnvironmentState> environment;
  if (std::optional<FirstCheck> begun = takeFirstEnvironmentCheck()) environment = begun->get();
  if (!environment) {
    environment = cachedEnvironment(ctx);
    result.EnvironmentCached = environment.has_value();
  }
  if (!environment) {
    // Without environmentMu_: the first screen never waits behind a reviewer's fresh check.
    environment = refreshEnvironment(ctx);
    (void)store_->SetSetting(ctx, persistence::SettingEnvironmentSnapshot, *environment);
  }
  result.Dependencies = environment->Dependencies;
  result.Dependencies.markFilled();
  result.Account = environment->Account;
  result.GitProtocol = environment->GitProtocol;
  result.Paths = paths_;
  return result;
}

base::Expected<domain::EnvironmentState> App::RefreshEnvironment() {
  std::lock_guard lock(environmentMu_);
  const base::Context ctx = appContext();
  domain::EnvironmentState state = refreshEnvironment(ctx);
  if (base::Status saved = store_->SetSetting(ctx, persistence::SettingEnvironmentSnapshot, state);
      !saved) {
    return base::fail(base::wrap("save environment snapshot", saved.error()));
  }
  return state;
}

AccountState App::RefreshAccount() {
  base::Expected<domain::GitHubUser> user = github_->CurrentUser(appContext());
  if (user) return {std::string(AccountAuthenticated), std::move(*user), ""};
  if (const github::AuthError* auth = github::FindAuthError(user.error())) {
    return {auth->Kind, std::nullopt, auth->Message};
  }
  return {std::string(github::AuthUnavailable), std::nullopt,
          std::string(github::AuthUnavailableMessage)};
}

}  // namespace tamberlow::app
