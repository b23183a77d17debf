// The environment, source, catalogue and inbox operations as the page calls them: by name, with
// JSON arguments in order, answering JSON or an error text.
#include <gtest/gtest.h>

#include "app/operations.h"
#include "internal/base/json.h"
#include "testing/fake_github_app.h"

namespace tamberlow::app {
namespace {

using base::json::Value;
using testing::FakeAnswer;

// Each test fills ops_ from appOperations after start() and then goes through call(), so argument
// parsing, the bound operation and its JSON result are exercised together.
class SourceOperationsTest : public testing::FakeGitHubApp {
 protected:
  base::Expected<Value> call(const std::string& name, std::string_view args) {
    auto parsed = base::json::parse(args);
    EXPECT_TRUE(parsed) << args;
    // Looked up with find, since operator[] would insert an empty entry for an unknown name; such
    // a name comes back as an error result.
    auto it = ops_.find(name);
    if (it == ops_.end()) return base::fail("no operation " + name);
    return it->second(*parsed);
  }
  shell::Operations ops_;
};

TEST_F(SourceOperationsTest, EveryOperationIsBoundByItsName) {
  start();
  ops_ = appOperations(app());
  for (const char* name :
       {"Bootstrap", "RefreshEnvironment", "RefreshAccount", "ListSources", "RefreshSourceAccess",
        "RefreshSelectedRepositories", "ListAccessibleRepositories",
        "RefreshAccessibleRepositories", "ListCachedOwnerRepositories", "RefreshOwnerRepositories",
        "SearchOwnerRepositories", "SaveSelections", "RefreshInbox"}) {
    EXPECT_TRUE(ops_.contains(name)) << name;
  }
}

TEST_F(SourceOperationsTest, ArgumentsAndResultsTravelAsJSON) {
  signedOut();
  // With this answer the organization listing fails, which ListSources must report inside its
  // state instead of failing as a whole.
  gh().on({"api", "--paginate", "--slurp", "user/orgs?per_page=100"},
          FakeAnswer::fail(4, testing::kGhSignedOutStderr));
  start();
  ops_ = appOperations(app());

  // The outer array is the argument list and the inner one is the single argument, the list of
  // selections; hence the doubled brackets.
  auto saved = call("SaveSelections", R"([[{"kind":"organization","key":"acme","enabled":true},)"
                                      R"({"kind":"repository","key":"o/r","enabled":false}]])");
  ASSERT_TRUE(saved) << saved.error().text();
  // An operation that returns only a status answers JSON null on success.
  EXPECT_EQ(*saved, Value(nullptr));
  // The kind is checked before the store is touched, so the two selections saved above must still
  // be there in the ListSources answer below.
  auto refused = call("SaveSelections", R"([[{"kind":"team","key":"x","enabled":true}]])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid source selection");

  auto sources = call("ListSources", "[]");
  ASSERT_TRUE(sources) << sources.error().text();
  // The pieces holding the gh message use the delimiter x because the text itself contains a
  // parenthesis followed by a quote, which would end a plain raw string. The \n stays two
  // characters here, as JSON escapes it.
  EXPECT_EQ(base::json::dump(*sources),
            R"({"organizations":[],"repositories":[],"selections":[)"
            R"({"kind":"organization","key":"acme","enabled":true},)"
            R"({"kind":"repository","key":"o/r","enabled":false}],)"
            R"x("organizationError":"Sign in with gh auth login to use GitHub. (gh exited with )x"
            R"x(code 4: exit status 4: To get started with GitHub CLI, please run:  gh auth )x"
            R"x(login\nAlternatively, populate the GH_TOKEN environment variable with a GitHub )x"
            R"x(API authentication token.)"})x");

  auto page = call("ListAccessibleRepositories", R"([{"account":"octo","query":"","offset":0}])");
  ASSERT_TRUE(page) << page.error().text();
  // No sync has completed for octo, so refreshRequired is true, while the empty endCursor and
  // lastSyncedAt are left out.
  EXPECT_EQ(base::json::dump(*page),
            R"({"items":[],"totalCount":0,"hasNextPage":false,"cached":true,)"
            R"("refreshRequired":true})");
  auto owner = call("ListCachedOwnerRepositories", R"(["octo"])");
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(base::json::dump(*owner),
            R"({"items":[],"totalCount":0,"hasNextPage":false,"cached":true})");

  // A cursor without a syncId would start a sync in the middle, so the step is refused.
  auto step =
      call("RefreshAccessibleRepositories", R"([{"account":"octo","syncId":"","cursor":"2"}])");
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().text(), "invalid accessible repository refresh");

  auto account = call("RefreshAccount", "[]");
  ASSERT_TRUE(account);
  EXPECT_EQ((*account)["status"], "authenticationRequired");
  auto inbox = call("RefreshInbox", "[]");
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error().text(), "Sign in with gh auth login to use GitHub.");
  auto access = call("RefreshSourceAccess", R"([[{"login":"bad login"}]])");
  ASSERT_TRUE(access) << access.error().text();
  EXPECT_EQ((*access)[0]["accessStatus"], "unknown");
  // The only repository selection, o/r, is disabled, so nothing is fetched; the three empty
  // containers are still written.
  auto selected = call("RefreshSelectedRepositories", "[]");
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(base::json::dump(*selected), R"({"repositories":[],"archivedKeys":[],"errors":{}})");

  // Sources does not check the owner here and its own name rule would accept a leading hyphen;
  // this error comes from the GitHub client.
  auto search = call("SearchOwnerRepositories",
                     R"([{"owner":"-x","query":"lib","cursor":"","organization":true}])");
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().text(), "invalid GitHub repository owner");
  auto missing = call("RefreshOwnerRepositories", "[]");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "RefreshOwnerRepositories takes 1 argument, got 0");
}

}  // namespace
}  // namespace tamberlow::app
