#include "app/operations.h"

#include "app/third_party_notices.h"

namespace tamberlow::app {

shell::Operations appOperations(App& app) {
  shell::Operations ops;
  ops["OpenThirdPartyNotices"] = bindOperation<>(
      "OpenThirdPartyNotices", [&app] { return openThirdPartyNotices(app.appContext()); });

  // Environment, sources, repository catalogues and the inbox.
  ops["Bootstrap"] = bindOperation<>("Bootstrap", [&app] { return app.Bootstrap(); });
  ops["RefreshEnvironment"] =
      bindOperation<>("RefreshEnvironment", [&app] { return app.RefreshEnvironment(); });
  ops["RefreshAccount"] =
      bindOperation<>("RefreshAccount", [&app] { return app.RefreshAccount(); });
  ops["ListSources"] = bindOperation<>("ListSources", [&app] { return app.ListSources(); });
  ops["RefreshSourceAccess"] = bindOperation<std::vector<domain::Organization>>(
      "RefreshSourceAccess",
      [&app](const std::vector<domain::Organization>& o) { return app.RefreshSourceAccess(o); });
  ops["RefreshSelectedRepositories"] = bindOperation<>(
      "RefreshSelectedRepositories", [&app] { return app.RefreshSelectedRepositories(); });
  ops["ListAccessibleRepositories"] = bindOperation<AccessibleRepositorySearchInput>(
      "ListAccessibleRepositories", [&app](const AccessibleRepositorySearchInput& in) {
        return app.ListAccessibleRepositories(in);
      });
  ops["RefreshAccessibleRepositories"] = bindOperation<AccessibleRepositoryRefreshInput>(
      "RefreshAccessibleRepositories", [&app](const AccessibleRepositoryRefreshInput& in) {
        return app.RefreshAccessibleRepositories(in);
      });
  ops["ListCachedOwnerRepositories"] = bindOperation<std::string>(
      "ListCachedOwnerRepositories",
      [&app](const std::string& owner) { return app.ListCachedOwnerRepositories(owner); });
  ops["RefreshOwnerRepositories"] = bindOperation<RepositoryPageInput>(
      "RefreshOwnerRepositories",
      [&app](const RepositoryPageInput& in) { return app.RefreshOwnerRepositories(in); });
  ops["SearchOwnerRepositories"] = bindOperation<RepositorySearchInput>(
      "SearchOwnerRepositories",
      [&app](const RepositorySearchInput& in) { return app.SearchOwnerRepositories(in); });
  ops["SaveSelections"] = bindOperation<std::vector<domain::SourceSelection>>(
      "SaveSelections",
      [&app](const std::vector<domain::SourceSelection>& s) { return app.SaveSelections(s); });
  ops["RefreshInbox"] = bindOperation<>("RefreshInbox", [&app] { return app.RefreshInbox(); });
  return ops;
}

}  // namespace tamberlow::app
