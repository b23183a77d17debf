#include "app/sources.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/fake_github_app.h"

namespace tamberlow::app {
namespace {

using base::json::Value;
using testing::FakeAnswer;
using testing::FakeArg;

const std::vector<FakeArg> kListOrganizations = {"api", "--paginate", "--slurp",
                                                 "user/orgs?per_page=100"};

class SourcesTest : public testing::FakeGitHubApp {};

domain::Repository repo(const std::string& owner, const std::string& name, bool archived = false) {
  return {{"github.com", owner, name, "https://github.com/" + owner + "/" + name + ".git", "1"},
          "",
          false,
          archived,
          {}};
}

std::vector<std::string> keysOf(const std::vector<domain::Repository>& repos) {
  std::vector<std::string> out;
  for (const auto& r : repos) out.push_back(r.Ref.Owner + "/" + r.Ref.Name);
  return out;
}

TEST(SourceNamesTest, OwnerAndRepositoryNameRules) {
  struct Case {
    std::string name;
    bool owner, repository;
  };
  const Case cases[] = {
      {"a", true, true},
      {std::string(100, 'a'), true, true},
      {std::string(101, 'a'), false, false},
      {"", false, false},
      {"a_b-C9", true, true},
      {"-leading", true, true},  // GitHub refuses these; the client refuses them before gh runs
      {"a.b", false, true},
      {".", false, false},
      {"..", false, false},
      {"...", false, true},
      {"caf\u00e9", false, false},
      {"a b", false, false},
      {"a/b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validSourceOwner(c.name), c.owner) << c.name;
    EXPECT_EQ(validSourceRepositoryName(c.name), c.repository) << c.name;
  }
}

TEST(SelectionRulesTest, OrganizationsOncePerSpellingSortedByLowerCasedKey) {
  std::vector<domain::SourceSelection> s = {
      {"organization", "zeta", true}, {"organization", "Acme", true},
      {"organization", "acme", true}, {"organization", "", true},
      {"organization", "off", false}, {"repository", "beta/x", true},
      {"organization", "beta", true}};
  EXPECT_EQ(selectedOrganizations(s), (std::vector<std::string>{"Acme", "beta", "zeta"}));
}

TEST_F(SourcesTest, ListSourcesReportsWhyOrganizationsAreMissingBesideTheSelections) {
  start();
  ASSERT_TRUE(store().UpsertRepositories(ctx_, {repo("o", "Live"), repo("o", "old", true),
                                                repo("o", "off"), repo("o", "unselected")}));
  selections({{"organization", "acme", true},
              {"repository", "o/live", true},
              {"repository", "o/old", true},
              {"repository", "o/off", false}});
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::vector<std::string> organizations;
    std::string error;
  };
  const Case cases[] = {
      {"listed",
       FakeAnswer::ok(R"([[{"login":"zeta","description":"Z"},{"login":"acme","description":"A",)"
                      R"("avatar_url":"https://a/acme"}],[{"login":"ACME"}]])"),
       {"acme", "zeta"},
       ""},
      {"signed out",
       FakeAnswer::fail(4, testing::kGhSignedOutStderr),
       {},
       "Sign in with gh auth login to use GitHub. (gh exited with code 4: exit status 4: " +
           std::string(base::trimSpace(testing::kGhSignedOutStderr)) + ")"},
      {"not JSON",
       FakeAnswer::ok("{oops"),
       {},
       "GitHub organizations could not be loaded. Try again in a moment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gh().on(kListOrganizations, c.answer);
    auto state = app().sources().ListSources();
    ASSERT_TRUE(state) << state.error().text();
    std::vector<std::string> logins;
    for (const auto& o : state->Organizations) {
      logins.push_back(o.Login);
      EXPECT_EQ(o.AccessStatus, "unknown");
    }
    EXPECT_EQ(logins, c.organizations);
    EXPECT_EQ(state->OrganizationError, c.error);
    EXPECT_EQ(keysOf(state->Repositories), (std::vector<std::string>{"o/Live"}));
    EXPECT_EQ(state->Selections.size(), 4u);
    Value v = base::json::toValue(*state);
    EXPECT_TRUE(v["organizations"].is_array());
    EXPECT_EQ(v.contains("organizationError"), !c.error.empty());
  }
}

TEST_F(SourcesTest, SaveSelectionsRefusesTheFirstBadEntryAndSavesNothing) {
  start();
  const std::vector<domain::SourceSelection> before = {{"organization", "keep", true}};
  selections(before);
  const std::string key220 = "o/" + std::string(218, 'r');
  struct Case {
    std::string name;
    std::vector<domain::SourceSelection> input;
    std::string error;  // empty: saved
  };
  const Case cases[] = {
      {"bad kind",
       {{"organization", "acme", true}, {"team", "x", true}},
       "invalid source selection"},
      {"kind in other capitals", {{"Organization", "acme", true}}, "invalid source selection"},
      {"blank key", {{"repository", " \t", true}}, "invalid source selection key"},
      {"key of no-break spaces",
       {{"repository", "\u00a0\u00a0", true}},
       "invalid source selection key"},
      {"221 bytes", {{"repository", key220 + "r", true}}, "invalid source selection key"},
      {"bad kind before bad key",
       {{"x", "", true}, {"organization", "", true}},
       "invalid source selection"},
      {"bad key before bad kind",
       {{"organization", "", true}, {"x", "k", true}},
       "invalid source selection key"},
      {"repeated selection",
       {{"organization", "acme", true},
        {"repository", "o/r", true},
        {"organization", "acme", false}},
       "repeated source selection \"acme\""},
      {"repeated long key quoted in part",
       {{"repository", key220, true}, {"repository", key220, true}},
       "repeated source selection \"" + key220.substr(0, 200) + "\u2026\""},
      {"220 bytes", {{"repository", key220, true}, {"organization", "acme", false}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status s = app().sources().SaveSelections(c.input);
    auto stored = store().ListSelections(ctx_);
    ASSERT_TRUE(stored);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(stored->size(), c.input.size());
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_EQ(*stored, before);
    }
  }
}

TEST_F(SourcesTest, CachedOwnerRepositoriesComeFromTheStore) {
  start();
  ASSERT_TRUE(store().UpsertRepositories(
      ctx_, {repo("Octo", "a"), repo("octo", "b", true), repo("octo", "c"), repo("octopus", "d")}));
  for (const std::string& bad :
       {std::string(), std::string("a.b"), std::string(" octo"), std::string(101, 'o')}) {
    auto page = app().sources().ListCachedOwnerRepositories(bad);
    ASSERT_FALSE(page) << bad;
    EXPECT_EQ(page.error().text(), "invalid repository owner");
  }
  auto page = app().sources().ListCachedOwnerRepositories("OCTO");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(keysOf(page->Items), (std::vector<std::string>{"Octo/a", "octo/c"}));
  EXPECT_EQ(page->TotalCount, 2);
  EXPECT_FALSE(page->HasNextPage);
  EXPECT_TRUE(page->Cached);
  EXPECT_TRUE(gh().calls().empty());
}

std::string graphQLNode(const std::string& owner, const std::string& name) {
  return R"({"id":"R_)" + name + R"(","name":")" + name + R"(","nameWithOwner":")" + owner + "/" +
         name + R"(","isPrivate":true,"isArchived":false,"description":"d","owner":{"login":")" +
         owner + R"("}})";
}

TEST_F(SourcesTest, OwnerPagesAndSearchesFromGitHubAreStoredAndNotCached) {
  gh().on({"api", "graphql", "-f", "owner=octo", "-F", "first=50", "-f", "after=Y3Vy", "-f",
           FakeArg::glob("query=query($owner*")},
          FakeAnswer::ok(R"({"data":{"repositoryOwner":{"repositories":{"totalCount":7,"nodes":[)" +
                         graphQLNode("octo", "one") +
                         R"(],"pageInfo":{"hasNextPage":true,"endCursor":"Y3Vy2"}}}}})"));
  gh().on({"api", "graphql", "-f", R"(search="lib" in:name,description org:acme archived:false)",
           "-F", "first=50", "-f", FakeArg::glob("query=query($search*")},
          FakeAnswer::ok(R"({"data":{"search":{"repositoryCount":1,"nodes":[)" +
                         graphQLNode("acme", "lib") +
                         R"(],"pageInfo":{"hasNextPage":false,"endCursor":null}}}})"));
  start();

  auto owner = app().sources().RefreshOwnerRepositories({"octo", "Y3Vy"});
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(keysOf(owner->Items), (std::vector<std::string>{"octo/one"}));
  EXPECT_EQ(owner->TotalCount, 7);
  EXPECT_EQ(owner->EndCursor, "Y3Vy2");
  EXPECT_TRUE(owner->HasNextPage);
  EXPECT_FALSE(owner->Cached);

  auto search = app().sources().SearchOwnerRepositories({"acme", "  lib ", "", true});
  ASSERT_TRUE(search) << search.error().text();
  EXPECT_EQ(keysOf(search->Items), (std::vector<std::string>{"acme/lib"}));
  EXPECT_EQ(base::json::encode(*search).find("endCursor"), std::string::npos);
  EXPECT_FALSE(search->Cached);

  auto stored = store().ListRepositories(ctx_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(keysOf(*stored), (std::vector<std::string>{"acme/lib", "octo/one"}));
  EXPECT_TRUE(gh().unexpectedCalls().empty());

  // The client's own checks and the store's failures come back as they are.
  auto bad = app().sources().SearchOwnerRepositories({"acme", "   ", "", true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid GitHub repository search");
  refuseWrites("repositories");
  auto unsaved = app().sources().RefreshOwnerRepositories({"octo", "Y3Vy"});
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(), "save repositories: disk says no");
}

TEST_F(SourcesTest, RefreshSourceAccessChecksEachOrganizationAndNeverFails) {
  auto probe = [](const std::string& login) -> std::vector<FakeArg> {
    return {"api", "-i", "--silent", "orgs/" + login + "/repos?type=all&per_page=1"};
  };
  gh().on(probe("acme"), FakeAnswer::ok("HTTP/2.0 200 OK\n"));
  gh().on(probe("locked"),
          FakeAnswer().out("HTTP/2.0 403 Forbidden\n").err("gh: HTTP 403\n").exitCode(1));
  gh().on(probe("gone"), FakeAnswer::fail(1, "gh: could not resolve host\n"));
  start();
  std::vector<domain::Organization> in = {{"acme", "Acme", "", "", ""},
                                          {"locked", "", "", "available", ""},
                                          {"gone", "", "", "", ""},
                                          {"bad login", "", "", "available", ""}};
  std::vector<domain::Organization> out = app().sources().RefreshSourceAccess(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].AccessStatus, "available");
  EXPECT_EQ(out[0].Name, "Acme");
  EXPECT_EQ(out[1].AccessStatus, "denied");
  EXPECT_EQ(out[2].AccessStatus, "unknown");
  EXPECT_EQ(out[3].AccessStatus, "unknown");
  EXPECT_EQ(gh().calls().size(), 3u);  // the invalid login is not probed
  EXPECT_TRUE(app().sources().RefreshSourceAccess({}).empty());
}

TEST_F(SourcesTest, RefreshSourceAccessProbesEachOrganizationOnceAndAtMost100) {
  auto probe = [](const std::string& login) -> std::vector<FakeArg> {
    return {"api", "-i", "--silent", "orgs/" + login + "/repos?type=all&per_page=1"};
  };
  for (int i = 0; i <= 100; ++i) {
    gh().on(probe("org" + std::to_string(i)), FakeAnswer::ok("HTTP/2.0 200 OK\n"));
  }
  gh().on(probe("acme"), FakeAnswer::ok("HTTP/2.0 200 OK\n"));
  gh().on(probe("ACME"), FakeAnswer::ok("HTTP/2.0 200 OK\n"));
  start();

  // 1,000 copies of one name, in any case, are one probe and one answer: the first spelling.
  std::vector<domain::Organization> copies(1000, {"acme", "", "", "", ""});
  copies[3].Login = "ACME";
  std::vector<domain::Organization> out = app().sources().RefreshSourceAccess(copies);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Login, "acme");
  EXPECT_EQ(out[0].AccessStatus, "available");
  EXPECT_EQ(gh().calls().size(), 1u);

  auto distinct = [](int n) {
    std::vector<domain::Organization> orgs;
    for (int i = 0; i < n; ++i) orgs.push_back({"org" + std::to_string(i), "", "", "", ""});
    return orgs;
  };
  size_t before = gh().calls().size();
  EXPECT_EQ(app().sources().RefreshSourceAccess(distinct(100)).size(), 100u);
  EXPECT_EQ(gh().calls().size() - before, 100u);
  before = gh().calls().size();
  out = app().sources().RefreshSourceAccess(distinct(101));
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(out.back().Login, "org99");
  EXPECT_EQ(gh().calls().size() - before, 100u);
}

}  // namespace
}  // namespace tamberlow::app
