/*
 * Feeds literal text to the GitHub parse functions and compares what comes back with hand-written
 * expectations, so no gh process or network takes part. Name rules, failure classification, link
 * checks and reply confirmation run as tables of inputs and expected answers; the decoder tests
 * hold their JSON in raw strings. Decoders return either a value or an error, so the larger tests
 * assert success before they dereference, and failures are often matched by the step's prefix
 * alone because the rest of the message comes from the JSON layer. The tests share only a constant
 * and can run in any order, but the repository collector test depends on its calls being made in
 * sequence.
 */
#include "internal/github/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"

namespace tamberlow::github {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Forty hexadecimal digits, the shorter of the two accepted lengths, spliced into pull request
// metadata as the base commit.
const std::string kSHA(40, 'a');

// Runs one table through both name rules, then checks commit identifiers and pull request
// references on their own. The lengths 100 and 101 pin the upper bound from both sides.
TEST(NameRuleTest, NamesOwnersAndCommitIdentifiers) {
  struct Case {
    std::string name;
    bool name_ok;
    bool owner_ok;
  };
  // "..." is accepted although "." and ".." are not, so the dot rule compares whole names rather
  // than refusing leading dots. The accented row fails because its last letter is two non-ASCII
  // bytes.
  const Case cases[] = {
      {"", false, false},
      {"a", true, true},
      {std::string(100, 'x'), true, true},
      {std::string(101, 'x'), false, false},
      {".", false, false},
      {"..", false, false},
      {"...", true, true},
      {"Repo.name-with_all", true, true},
      {"a b", false, false},
      {"a/b", false, false},
      {"caf\xC3\xA9", false, false},
      {"{owner}", false, false},
      {"12345", true, true},
      // GitHub logins never begin with "-"; repository names may.
      {"-leading", true, false},
      {"trailing-", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validName(c.name), c.name_ok) << c.name;
    EXPECT_EQ(validOwner(c.name), c.owner_ok) << c.name;
  }

  // Lengths 39 and 41 sit on either side of 40. The row ending in "g" has the right length, so
  // only the digit check can refuse it.
  EXPECT_TRUE(validCommitSHA(std::string(40, 'a')));
  EXPECT_TRUE(validCommitSHA(std::string(40, 'F')));
  EXPECT_TRUE(validCommitSHA(std::string(64, '0')));
  EXPECT_FALSE(validCommitSHA(std::string(39, 'a')));
  EXPECT_FALSE(validCommitSHA(std::string(41, 'a')));
  EXPECT_FALSE(validCommitSHA(std::string(39, 'a') + "g"));
  EXPECT_FALSE(validCommitSHA(""));

  // Each refused reference differs from the accepted first one in a single field: number 0, then
  // an owner starting with "-". The last line keeps the asymmetry that a repository name may start
  // with "-".
  EXPECT_TRUE(validPullRequestRef({{"github.com", "octo", "repo", "", ""}, 1}));
  EXPECT_FALSE(validPullRequestRef({{"github.com", "octo", "repo", "", ""}, 0}));
  EXPECT_FALSE(validPullRequestRef({{"github.com", "-octo", "repo", "", ""}, 1}));
  EXPECT_TRUE(validPullRequestRef({{"github.com", "octo", "-repo", "", ""}, 1}));
}

// The order of the rules matters as much as their content, so some rows match two of them. "token
// has expired; network down" must stay expired, "HTTP 403 then HTTP 503" must stay forbidden, and
// "HTTP 504 gateway; connection reset" must give the temporary message rather than the unreachable
// one. Reordering the rules breaks these rows first.
TEST(ClassifyAuthTest, FirstMatchingRowDecides) {
  struct Case {
    std::string stderrText;
    int exitCode;
    std::string errText;
    std::string_view kind;
    std::string_view message;
  };
  // Matches none of the specific rules, so in the rows that use it the outcome rests on standard
  // error. The rows with exit code -1 do the reverse: standard error is empty and only the error
  // text can decide.
  const std::string exit1 = "gh exited with code 1: exit status 1";
  const Case cases[] = {
      {"gh: Bad credentials (HTTP 401)\n", 1, exit1, AuthExpired, AuthExpiredMessage},
      {"error: token is INVALID\n", 1, exit1, AuthExpired, AuthExpiredMessage},
      {"the token has expired; network down\n", 1, exit1, AuthExpired, AuthExpiredMessage},
      // A signed-out gh: exit status 4 and its advice, with no "not logged" in sight.
      {"To get started with GitHub CLI, please run:  gh auth login\n", 4,
       "gh exited with code 4: exit status 4", AuthRequired, AuthRequiredMessage},
      {"", 4, "gh exited with code 4: exit status 4", AuthRequired, AuthRequiredMessage},
      {"please run: gh auth login\n", 1, exit1, AuthRequired, AuthRequiredMessage},
      {"You are not logged into any GitHub hosts.\n", 1, exit1, AuthRequired, AuthRequiredMessage},
      {"HTTP 401: Authentication required\n", 1, exit1, AuthRequired, AuthRequiredMessage},
      {"gh: Must have admin rights (HTTP 403)\n", 1, exit1, AuthForbidden, AuthForbiddenMessage},
      {"Forbidden\n", 1, exit1, AuthForbidden, AuthForbiddenMessage},
      {"HTTP 403 then HTTP 503\n", 1, exit1, AuthForbidden, AuthForbiddenMessage},
      {"gh: Server Error (HTTP 502)\n", 1, exit1, AuthNetworkUnavailable, AuthTemporaryMessage},
      {"HTTP 504 gateway; connection reset\n", 1, exit1, AuthNetworkUnavailable,
       AuthTemporaryMessage},
      {"error connecting to api.github.com: could not resolve host\n", 1, exit1,
       AuthNetworkUnavailable, AuthUnreachableMessage},
      {"", -1, "dial tcp: network is unreachable", AuthNetworkUnavailable, AuthUnreachableMessage},
      {"read: connection refused\n", 1, exit1, AuthNetworkUnavailable, AuthUnreachableMessage},
      {"", -1, "context canceled", AuthUnavailable, AuthUnavailableMessage},
      {"", -1, "context deadline exceeded", AuthUnavailable, AuthUnavailableMessage},
      {"", -1, "tool executable not found: gh", AuthUnavailable, AuthUnavailableMessage},
      {"something odd\n", 2, "gh exited with code 2: exit status 2", AuthUnavailable,
       AuthUnavailableMessage},
  };
  for (const Case& c : cases) {
    AuthError got = classifyAuth(c.stderrText, c.exitCode, base::Error(c.errText));
    // Both texts are streamed because several rows have an empty standard error and could not be
    // told apart by it.
    EXPECT_EQ(got.Kind, c.kind) << c.stderrText << " / " << c.errText;
    EXPECT_EQ(got.Message, c.message) << c.stderrText << " / " << c.errText;
  }
}

// Follows a classified failure through conversion to a plain error, wrapping, and recovery. The
// converted error must show just the fixed message and hold no causes, so the raw gh output and
// "exit 1" do not travel with it.
TEST(ClassifyAuthTest, ErrorCarriesOnlyTheMessage) {
  AuthError auth = classifyAuth("gh: Bad credentials (HTTP 401)", 1, base::Error("exit 1"));
  base::Error err = auth.AsError();
  EXPECT_EQ(err.text(), AuthExpiredMessage);
  EXPECT_THAT(err.causes(), IsEmpty());
  base::Error wrapped = base::wrap("list GitHub organizations", err);
  EXPECT_EQ(wrapped.text(),
            std::string("list GitHub organizations: ") + std::string(AuthExpiredMessage));
  // The search has to look beneath the wrapping step, and the equality check shows that the kind
  // survives as well as the message. An error that never held an AuthError yields a null pointer,
  // hence the assertion before the dereference.
  const AuthError* found = FindAuthError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, auth);
  EXPECT_EQ(FindAuthError(base::Error("plain")), nullptr);
}

// Each row puts one response text through ssoLink for the login "acme"; an empty expectation means
// that no acceptable link was found.
TEST(SingleSignOnTest, HeaderTable) {
  // The link that satisfies every condition. Most refused rows depart from this shape in one
  // respect, which ties a failing row to one condition.
  const std::string good = "https://github.com/orgs/acme/sso?authorization_request=AbC123";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Accepted links come back exactly as written, including upper case and %5F, although the checks
  // ignore case and decode the parameter name. In the fragment row the text is cut at "#" first,
  // so the host is the one before it and the familiar host behind "@" is just fragment text. In
  // the row with several links the http one is passed over and the next url part of the same
  // header wins, ahead of the second header whose link ends in "2".
  const Case cases[] = {
      {"canonical", "HTTP/2.0 403 Forbidden\nX-GitHub-SSO: required; url=" + good + "\n", good},
      {"lower-case header", "x-github-sso: required; url=" + good + "\n", good},
      {"CRLF and padding", "HTTP/2.0 403\r\n  X-GitHub-SSO :  REQUIRED ;  URL=" + good + "  \r\n",
       good},
      {"upper-case scheme, host and path",
       "X-GitHub-SSO: required; url=HTTPS://GITHUB.COM/ORGS/Acme/SSO?authorization_request=x\n",
       "HTTPS://GITHUB.COM/ORGS/Acme/SSO?authorization_request=x"},
      {"another organization's path",
       "X-GitHub-SSO: required; url=https://github.com/orgs/other/sso?authorization_request=x\n",
       ""},
      {"a port",
       "X-GitHub-SSO: required; url=https://github.com:443/orgs/acme/sso?"
       "authorization_request=x\n",
       ""},
      {"an empty port",
       "X-GitHub-SSO: required; url=https://github.com:/orgs/acme/sso?authorization_request=x\n",
       ""},
      {"a user name",
       "X-GitHub-SSO: required; url=https://user@github.com/orgs/acme/sso?"
       "authorization_request=x\n",
       ""},
      {"http",
       "X-GitHub-SSO: required; url=http://github.com/orgs/acme/sso?authorization_request=x\n", ""},
      {"empty authorization_request",
       "X-GitHub-SSO: required; url=https://github.com/orgs/acme/sso?authorization_request=\n", ""},
      {"no authorization_request",
       "X-GitHub-SSO: required; url=https://github.com/orgs/acme/sso?other=1\n", ""},
      {"trailing dot host",
       "X-GitHub-SSO: required; url=https://github.com./orgs/acme/sso?authorization_request=x\n",
       ""},
      {"fragment hides the real host",
       "X-GitHub-SSO: required; url=https://evil.com#@github.com/orgs/acme/sso?"
       "authorization_request=x\n",
       ""},
      {"look-alike host",
       "X-GitHub-SSO: required; url=https://github.com.evil.com/orgs/acme/sso?"
       "authorization_request=x\n",
       ""},
      {"escaped path",
       "X-GitHub-SSO: required; url=https://github.com/orgs/acme%2Fx/sso?"
       "authorization_request=x\n",
       ""},
      {"first part not required", "X-GitHub-SSO: partial-results; url=" + good + "\n", ""},
      {"no parts after required", "X-GitHub-SSO: required\n", ""},
      {"other header", "X-GitHub-SSO-Extra: required; url=" + good + "\n", ""},
      {"first valid link of several",
       "X-GitHub-SSO: required; url=http://github.com/orgs/acme/sso?authorization_request=a; "
       "url=" +
           good + "\nX-GitHub-SSO: required; url=" + good + "2\n",
       good},
      {"encoded parameter name",
       "X-GitHub-SSO: required; url=https://github.com/orgs/acme/sso?"
       "authorization%5Frequest=x%20y\n",
       "https://github.com/orgs/acme/sso?authorization%5Frequest=x%20y"},
      {"first value of the parameter is empty",
       "X-GitHub-SSO: required; url=https://github.com/orgs/acme/sso?"
       "authorization_request=&authorization_request=x\n",
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ssoLink(c.text, "acme"), c.want) << c.name;
  }
  // Here the login is the upper-case side of the comparison, and the header ends with the text
  // instead of a newline.
  EXPECT_EQ(ssoLink("X-GitHub-SSO: required; url=" + good, "ACME"), good);
}

TEST(SingleSignOnTest, URLParts) {
  // Everything after "#" belongs to the fragment, so its "?x" does not start a second query. Only
  // the scheme is lower-cased: the host keeps its capitals and the path keeps %2F, so an escaped
  // slash cannot pass for a path separator.
  auto u = parseURL("HTTPS://user:pw@Example.COM:8443/a%2Fb?x=1&y=2#frag?x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasAuthority);
  EXPECT_TRUE(u->hasUserInfo);
  EXPECT_EQ(u->host, "Example.COM");
  EXPECT_TRUE(u->hasPort);
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->rawPath, "/a%2Fb");
  EXPECT_EQ(u->rawQuery, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag?x");

  // Three refusals in turn: a port that is not digits, a control character in the path, and a
  // colon with no scheme before it.
  EXPECT_FALSE(parseURL("https://github.com:x/"));
  EXPECT_FALSE(parseURL("https://github.com/\x01"));
  EXPECT_FALSE(parseURL(":nothing"));
  // Without "//" the text still parses but has no authority, so it is validSSOLink, not the
  // parser, that must turn such a link down.
  auto opaque = parseURL("https:github.com/orgs/acme/sso");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->hasAuthority);
  EXPECT_FALSE(validSSOLink("https:github.com/orgs/acme/sso?authorization_request=x", "acme"));

  // Repeated keys give the first value. A pair with the broken escape %zz, or one holding ";", is
  // skipped, so the later a=2 answers instead. A bare key yields an empty string, which is
  // distinct from nullopt for an absent key.
  EXPECT_EQ(queryValue("a=1&b=2&a=3", "a"), "1");
  EXPECT_EQ(queryValue("a=%zz&a=2", "a"), "2");
  EXPECT_EQ(queryValue("a=1;b&a=2", "a"), "2");
  EXPECT_EQ(queryValue("a+b=c+d", "a b"), "c d");
  EXPECT_EQ(queryValue("a", "a"), "");
  EXPECT_EQ(queryValue("b=1", "a"), std::nullopt);
}

TEST(SingleSignOnTest, ResponseStatus) {
  EXPECT_EQ(responseStatus("HTTP/2.0 403 Forbidden\r\nX-A: b\r\n"), 403);
  EXPECT_EQ(responseStatus("http/1.1 200 OK\n"), 200);
  // The first line mentions HTTP/1.1 500 but does not begin with it, and the second has no numeric
  // status, so the scan moves on and finds 404 on the third.
  EXPECT_EQ(responseStatus("Not HTTP/1.1 500\nHTTP/2.0 abc\nHTTP/1.1 404 Not Found\n"), 404);
  EXPECT_EQ(responseStatus("HTTP/2.0\nsomething\n"), 0);
  // The status that gh puts in parentheses at the end of its own message is not a status line and
  // must read as 0.
  EXPECT_EQ(responseStatus("gh: Not Found (HTTP 404)\n"), 0);
  EXPECT_EQ(responseStatus(""), 0);
}

TEST(DecodeTest, UserAndOrganizations) {
  // A null name becomes an empty string and the unknown id is ignored.
  auto user = parseUser(R"({"login":"octo","name":null,"avatar_url":"https://a/u","id":1})");
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(*user, (domain::GitHubUser{"octo", "", "https://a/u"}));
  EXPECT_THAT(parseUser("not json").error().text(), StartsWith("parse GitHub user: "));
  // Leniency covers null and unknown keys, not wrong types: a numeric login is an error.
  EXPECT_THAT(parseUser(R"({"login":5})").error().text(), StartsWith("parse GitHub user: "));

  // Two pages are flattened into one list. "ACME" repeats "acme" from the first page and is
  // dropped, as are the empty login and the null entry, leaving three. Sorting by lower-cased
  // login gives acme, beta, Zeta; a plain byte comparison would put Zeta first.
  auto orgs = parseOrganizations(R"([
    [{"login":"Zeta","description":"Z org","avatar_url":"z"},{"login":"acme","description":null}],
    [{"login":"ACME","description":"second spelling"},{"login":""},null,{"login":"beta"}]
  ])");
  ASSERT_TRUE(orgs) << orgs.error().text();
  ASSERT_EQ(orgs->size(), 3u);
  // The empty description proves that the first spelling was kept, since the later duplicate
  // carries "second spelling".
  EXPECT_EQ((*orgs)[0], (domain::Organization{"acme", "", "", "", ""}));
  EXPECT_EQ((*orgs)[1].Login, "beta");
  EXPECT_EQ((*orgs)[2], (domain::Organization{"Zeta", "Z org", "z", "", ""}));
  EXPECT_THAT(parseOrganizations(R"({"message":"x"})").error().text(),
              StartsWith("parse GitHub organizations: "));
}

TEST(DecodeTest, RepositoryConversions) {
  // One of five entries survives. The others are, in order, archived, listed under a full name
  // whose owner differs from the owner login, owned by an invalid login, and without an owner. The
  // kept entry's full name differs from owner and name only in case, so that comparison must
  // ignore case.
  auto rest = parseAccessibleRepositories(R"([
    {"id":1296269,"name":"Hello","full_name":"Octo/hello","description":null,
     "clone_url":"https://github.com/Octo/Hello.git","updated_at":"2024-01-02T03:04:05Z",
     "private":true,"archived":false,"owner":{"login":"octo"}},
    {"id":2,"name":"old","full_name":"octo/old","archived":true,"owner":{"login":"octo"}},
    {"id":3,"name":"moved","full_name":"someone/moved","owner":{"login":"octo"}},
    {"id":4,"name":"x","full_name":"-bad/x","owner":{"login":"-bad"}},
    {"id":5,"name":"t","full_name":"octo/t","updated_at":"yesterday","owner":null}
  ])");
  ASSERT_TRUE(rest) << rest.error().text();
  // The count is taken before filtering, so it stays 5 although a single entry is kept.
  EXPECT_EQ(rest->received, 5u);
  ASSERT_EQ(rest->items.size(), 1u);
  const domain::Repository& r = rest->items[0];
  // The numeric id is stored as text, and the owner comes from the owner object ("octo"), not from
  // the full name ("Octo").
  EXPECT_EQ(r.Ref, (domain::RepositoryRef{"github.com", "octo", "Hello",
                                          "https://github.com/Octo/Hello.git", "1296269"}));
  EXPECT_TRUE(r.IsPrivate);
  EXPECT_EQ(r.UpdatedAt.formatRFC3339(), "2024-01-02T03:04:05Z");

  // The answer holds no clone address, so the expected one is composed from host, owner and name.
  // GitHub's spelling "Octo/Hello" replaces the requested "octo/hello", and an archived repository
  // is still returned, unlike in the listing above.
  auto one = parseRepository(R"({"id":"R_kgDOA","name":"Hello","nameWithOwner":"Octo/Hello",
      "description":"d","updatedAt":"not a time","isPrivate":false,"isArchived":true,
      "owner":{"login":"Octo"}})",
                             "octo", "hello");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->Ref, (domain::RepositoryRef{"github.com", "Octo", "Hello",
                                             "https://github.com/Octo/Hello.git", "R_kgDOA"}));
  EXPECT_TRUE(one->IsArchived);
  EXPECT_TRUE(one->UpdatedAt.isZero());
  // The message names the repository that was asked for, because the answer itself has no owner to
  // name.
  EXPECT_EQ(parseRepository(R"({"name":"Hello","owner":null})", "o", "n").error().text(),
            "incomplete GitHub repository data for o/n");
  EXPECT_THAT(parseRepository("[]", "o", "n").error().text(), StartsWith("parse repository o/n: "));
}

TEST(DecodeTest, GraphQLListFilter) {
  RepositoryCollector collector(false);
  // Only ids 1 and 6 pass. Id 2 is the same repository as id 1 in another case, id 3 is archived,
  // id 4 has no name, id 5 has no owner, and the null node is skipped without failing its page.
  ASSERT_TRUE(collector.addViewerPages(R"([
    {"data":{"viewer":{"repositories":{"nodes":[
      {"id":"1","name":"b","nameWithOwner":"me/b","owner":{"login":"me"}},
      {"id":"2","name":"B","nameWithOwner":"ME/B","owner":{"login":"ME"}},
      {"id":"3","name":"arch","nameWithOwner":"me/arch","isArchived":true,"owner":{"login":"me"}},
      null,
      {"id":"4","name":"","nameWithOwner":"me/empty","owner":{"login":"me"}},
      {"id":"5","name":"nologin","nameWithOwner":"x/nologin","owner":null}
    ]}}}},
    {"data":{"viewer":{"repositories":{"nodes":[
      {"id":"6","name":"a","nameWithOwner":"me/a","owner":{"login":"me"}}]}}}}
  ])"));
  // Ids seen on the viewer's pages still count here, so id 7 is dropped as a second me/b and only
  // id 8 is added.
  ASSERT_TRUE(collector.addOrganizationPages(R"([
    {"data":{"organization":{"repositories":{"nodes":[
      {"id":"7","name":"b","nameWithOwner":"me/b","owner":{"login":"me"}},
      {"id":"8","name":"tool","nameWithOwner":"Acme/tool","owner":{"login":"Acme"}}]}}}}
  ])",
                                             "acme"));
  // Sorted by lower-cased owner/name the keys are acme/tool, me/a and me/b, hence ids 8, 6, 1
  // whatever the order of arrival.
  std::vector<domain::Repository> all = collector.take();
  std::vector<std::string> ids;
  for (const auto& r : all) ids.push_back(r.Ref.DatabaseID);
  EXPECT_THAT(ids, ElementsAre("8", "6", "1"));

  RepositoryCollector archived(true);
  ASSERT_TRUE(archived.addViewerPages(R"([{"data":{"viewer":{"repositories":{"nodes":[
      {"id":"3","name":"arch","nameWithOwner":"me/arch","isArchived":true,"owner":{"login":"me"}}
  ]}}}}])"));
  EXPECT_EQ(archived.take().size(), 1u);
  EXPECT_THAT(archived.addOrganizationPages("{", "acme").error().text(),
              StartsWith("parse repositories for acme: "));
}

TEST(DecodeTest, NullHeavyPullRequest) {
  // Nulls stand in for text, times, numbers, people and lists, while both repository objects stay
  // present because the build cannot succeed without them.
  const std::string metadata = R"({
    "number": 7, "title": null, "body": null, "html_url": "https://github.com/o/r/pull/7",
    "updated_at": null, "draft": null, "user": null,
    "base": {"ref": "main", "sha": ")" +
                               kSHA + R"(", "repo": {"clone_url": "https://github.com/o/r.git",
             "owner": {"login": "o"}, "name": "r"}},
    "head": {"ref": "topic", "sha": ")" +
                               std::string(40, 'B') + R"(", "repo": {"clone_url": null,
             "owner": null, "name": "fork"}},
    "additions": null, "deletions": 2, "changed_files": 1,
    "requested_reviewers": null, "assignees": [null, {"login": "a"}], "labels": null,
    "milestone": null, "auto_merge": null
  })";
  // Two pages must join into three commits in page order. They cover a commit with a linked
  // account, one with just a git author name, and one whose commit and author are both null.
  const std::string commits = R"([[
    {"sha": "c1", "commit": {"message": "first", "author": {"name": "Ann", "date": "2024-05-01T10:00:00+02:00"}},
     "author": {"login": "ann", "avatar_url": "av"}},
    {"sha": "c2", "commit": {"message": "second", "author": {"name": "Ghost", "date": null}}, "author": null}
  ], [
    {"sha": "c3", "commit": null, "author": null}
  ]])";
  auto pr = buildPullRequest(metadata, commits);
  ASSERT_TRUE(pr) << pr.error().text();
  EXPECT_EQ(pr->Ref.Repository,
            (domain::RepositoryRef{"github.com", "o", "r", "https://github.com/o/r.git", ""}));
  EXPECT_EQ(pr->Ref.Number, 7);
  // A head repository object with a null owner and clone address is accepted with those fields
  // empty; a repository that is itself null is an error, as the failure test shows.
  EXPECT_EQ(pr->HeadRepository, (domain::RepositoryRef{"github.com", "", "fork", "", ""}));
  // The GitHub answer has no such fields: the builder supplies these starting values.
  EXPECT_EQ(pr->AnalysisStatus, "notStarted");
  EXPECT_EQ(pr->RiskLevel, "unknown");
  EXPECT_EQ(pr->Title, "");
  EXPECT_EQ(pr->Author, domain::GitHubUser{});
  EXPECT_TRUE(pr->UpdatedAt.isZero());
  EXPECT_EQ(pr->Deletions, 2);
  EXPECT_EQ(pr->BaseRef, "main");
  EXPECT_EQ(pr->HeadSHA, std::string(40, 'B'));
  // The list type tells null from empty. A null in the answer must become an empty list, so both
  // properties are checked.
  EXPECT_FALSE(pr->Labels.isNull());
  EXPECT_TRUE(pr->Labels.empty());
  EXPECT_FALSE(pr->RequestedReviewers.isNull());
  // A null assignee keeps its place as an entry, so the real one is at index 1. Organizations
  // differ here, since a null entry there is dropped.
  ASSERT_EQ(pr->Assignees.size(), 2u);
  EXPECT_EQ(pr->Assignees[1].Login, "a");
  EXPECT_FALSE(pr->Relationships.isNull());
  EXPECT_FALSE(pr->Reviews.isNull());
  EXPECT_FALSE(pr->CheckRuns.isNull());
  ASSERT_EQ(pr->Commits.size(), 3u);
  // With a linked account, login and avatar come from it and the git name "Ann" is not carried
  // over. Commit c2 has no account, so its git name fills the name field instead.
  EXPECT_EQ(pr->Commits[0].Author, (domain::GitHubUser{"ann", "", "av"}));
  // The +02:00 offset is preserved rather than converted to UTC.
  EXPECT_EQ(pr->Commits[0].AuthoredAt.formatRFC3339(), "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(pr->Commits[1].Author, (domain::GitHubUser{"", "Ghost", ""}));
  EXPECT_TRUE(pr->Commits[1].AuthoredAt.isZero());
  EXPECT_EQ(pr->Commits[2].SHA, "c3");

  // Encoded for the UI, every list is a list.
  base::json::Value v = base::json::toValue(*pr);
  // A list left null would not encode as a JSON array, so this loop catches a list field that the
  // builder failed to initialize.
  for (const char* key : {"relationships", "labels", "commits", "requestedReviewers", "assignees",
                          "reviews", "reviewComments", "checkRuns"}) {
    EXPECT_TRUE(v[key].is_array()) << key;
  }
}

TEST(DecodeTest, PullRequestFailures) {
  const std::string repo = R"({"clone_url":"c","owner":{"login":"o"},"name":"r"})";
  // Both arguments are raw JSON values placed after "base" and "head", which lets a caller pass
  // null as easily as an object. The commit pages are an empty array, so they cannot cause the
  // failure.
  auto build = [&](const std::string& base, const std::string& head) {
    return buildPullRequest(R"({"number":1,"base":)" + base + R"(,"head":)" + head + "}", "[]");
  };
  // The baseline: two repositories and a number are enough, so the failures that follow are due to
  // the one side that changes.
  EXPECT_TRUE(build(R"({"repo":)" + repo + "}", R"({"repo":)" + repo + "}"));
  EXPECT_EQ(build(R"({"repo":)" + repo + "}", R"({"repo":null})").error().text(),
            "pull request repository is unavailable");
  EXPECT_EQ(build(R"({"repo":)" + repo + "}", "{}").error().text(),
            "pull request repository is unavailable");
  EXPECT_EQ(build("null", R"({"repo":)" + repo + "}").error().text(),
            "pull request repository is unavailable");
  // This metadata also lacks both repositories, yet the decode error is the one reported because
  // decoding comes first.
  EXPECT_THAT(buildPullRequest(R"({"number":"7"})", "[]").error().text(),
              StartsWith("parse pull request metadata: json: cannot unmarshal"));
  EXPECT_THAT(buildPullRequest("", "[]").error().text(),
              StartsWith("parse pull request metadata: "));
  // The metadata is acceptable here, so control reaches the commit step, which refuses a page that
  // is an object instead of an array.
  EXPECT_THAT(
      buildPullRequest(R"({"base":{"repo":)" + repo + R"(},"head":{"repo":)" + repo + "}}", "[{}]")
          .error()
          .text(),
      StartsWith("parse commits: "));
}

TEST(DecodeTest, ReviewsSortByTimeThenID) {
  // The pending review has no time, reads as the zero time and so sorts first. Reviews 20 and 30
  // share one second and fall back to id order, 10 is latest despite the smallest id, and id 0 is
  // dropped: 40, 20, 30, 10.
  auto reviews = parseReviews(R"([[
    {"id": 30, "user": {"login": "b"}, "state": "APPROVED", "submitted_at": "2024-01-01T00:00:05Z",
     "commit_id": "c", "html_url": "u30", "body": "ok"},
    {"id": 20, "user": null, "state": "COMMENTED", "submitted_at": "2024-01-01T00:00:05Z"},
    {"id": 0, "state": "DROPPED"}
  ], [
    {"id": 40, "state": "PENDING", "submitted_at": null},
    {"id": 10, "state": "CHANGES_REQUESTED", "submitted_at": "2024-01-01T00:00:09Z"}
  ]])");
  ASSERT_TRUE(reviews) << reviews.error().text();
  std::vector<int64_t> ids;
  for (const auto& r : *reviews) ids.push_back(r.ID);
  EXPECT_THAT(ids, ElementsAre(40, 20, 30, 10));
  EXPECT_TRUE((*reviews)[0].SubmittedAt.isZero());
  EXPECT_EQ((*reviews)[2].URL, "u30");
  EXPECT_EQ((*reviews)[2].CommitSHA, "c");
  EXPECT_EQ((*reviews)[2].Author.Login, "b");
  EXPECT_THAT(parseReviews("[[{\"id\":1.5}]]").error().text(),
              StartsWith("parse pull request reviews: "));
}

TEST(DecodeTest, ReviewCommentsKeepOnlyWhatIsMeaningful) {
  // Comments 5 and 2 were created in the same second, so id puts the reply first. Comments 4 and 3
  // are dropped for an empty and a missing path.
  auto comments = parseReviewComments(R"([[
    {"id": 5, "pull_request_review_id": 9, "in_reply_to_id": null, "user": {"login": "u"},
     "body": "b", "path": "src/a.cc", "start_line": null, "line": 0, "original_start_line": 3,
     "original_line": -1, "start_side": "LEFT", "side": "right", "commit_id": "c",
     "created_at": "2024-01-01T00:00:01Z", "updated_at": "garbage", "html_url": "h"},
    {"id": 4, "path": "", "created_at": "2024-01-01T00:00:00Z"},
    {"id": 3, "created_at": "2024-01-01T00:00:00Z"},
    {"id": 2, "path": "b", "created_at": "2024-01-01T00:00:01Z", "line": 12, "side": "RIGHT",
     "in_reply_to_id": 5}
  ]])");
  ASSERT_TRUE(comments) << comments.error().text();
  ASSERT_EQ(comments->size(), 2u);
  const auto& reply = (*comments)[0];
  EXPECT_EQ(reply.ID, 2);
  EXPECT_EQ(reply.ReplyToID, 5);
  EXPECT_EQ(reply.Line, 12);
  EXPECT_EQ(reply.Side, "RIGHT");
  const auto& c = (*comments)[1];
  EXPECT_EQ(c.ID, 5);
  EXPECT_EQ(c.ReviewID, 9);
  EXPECT_EQ(c.ReplyToID, 0);
  // Line numbers below 1 mean no line: null, 0 and -1 all end as nullopt, while 3 is kept.
  EXPECT_EQ(c.StartLine, std::nullopt);
  EXPECT_EQ(c.Line, std::nullopt);
  EXPECT_EQ(c.OriginalStartLine, 3);
  EXPECT_EQ(c.OriginalLine, std::nullopt);
  EXPECT_EQ(c.StartSide, "LEFT");
  // Sides are matched exactly, so lower-case "right" becomes empty while "LEFT" is kept.
  EXPECT_EQ(c.Side, "");
  EXPECT_TRUE(c.UpdatedAt.isZero());
  EXPECT_EQ(c.URL, "h");
  EXPECT_THAT(parseReviewComments("{}").error().text(),
              StartsWith("parse pull request review comments: "));
}

TEST(DecodeTest, CheckRunsSortByFoldedNameThenID) {
  // Runs are sorted across pages. "Build" and "build" are equal once lower-cased, so id 3 precedes
  // id 7 although it arrives a page later. Id 0 and the empty name are dropped, and a page with
  // null check runs adds nothing.
  auto runs = parseCheckRuns(R"([
    {"total_count": 3, "check_runs": [
      {"id": 9, "name": "lint", "status": "completed", "conclusion": "success",
       "html_url": "h9", "details_url": "d9", "started_at": "2024-01-01T00:00:00Z",
       "completed_at": "2024-01-01T00:01:00Z", "app": {"name": "Actions"}},
      {"id": 7, "name": "Build", "status": "in_progress", "conclusion": null, "completed_at": null,
       "app": null}
    ]},
    {"check_runs": [{"id": 3, "name": "build", "status": "queued"}, {"id": 0, "name": "zero"},
                    {"id": 1, "name": ""}]},
    {"check_runs": null}
  ])");
  ASSERT_TRUE(runs) << runs.error().text();
  std::vector<std::string> order;
  for (const auto& r : *runs) order.push_back(r.Name + "#" + std::to_string(r.ID));
  EXPECT_THAT(order, ElementsAre("build#3", "Build#7", "lint#9"));
  EXPECT_EQ((*runs)[1].Conclusion, "");
  EXPECT_EQ((*runs)[1].AppName, "");
  EXPECT_TRUE((*runs)[1].CompletedAt.isZero());
  EXPECT_EQ((*runs)[2].AppName, "Actions");
  EXPECT_EQ((*runs)[2].DetailsURL, "d9");
  EXPECT_THAT(parseCheckRuns("[[]]").error().text(), StartsWith("parse pull request check runs: "));
}

TEST(DecodeTest, ReplyConfirmation) {
  // The body must reach GitHub as typed: surrounding spaces and the final newline stay, and only
  // JSON escaping is applied.
  EXPECT_EQ(*encodeReplyBody("  keep \"this\"\n"), R"({"body":"  keep \"this\"\n"})");

  const std::string malformed = "reply was published on GitHub but confirmation was malformed";
  // The first row must stay the accepted one, because the checks after the loop read it by index.
  // The others each lack or distort something: the id, the comment replied to, the address, or the
  // JSON itself.
  const std::pair<std::string, bool> cases[] = {
      {R"({"id":11,"in_reply_to_id":5,"html_url":"https://x","path":"a","body":"b"})", true},
      {R"({"id":0,"in_reply_to_id":5,"html_url":"https://x"})", false},
      {R"({"in_reply_to_id":5,"html_url":"https://x"})", false},
      {R"({"id":11,"in_reply_to_id":6,"html_url":"https://x"})", false},
      {R"({"id":11,"html_url":"https://x"})", false},
      {R"({"id":11,"in_reply_to_id":5,"html_url":""})", false},
      {R"({"id":11,"in_reply_to_id":5})", false},
      {R"({"id":"11","in_reply_to_id":5,"html_url":"https://x"})", false},
      {"", false},
      {"{", false},
  };
  for (const auto& [text, ok] : cases) {
    auto got = parseReplyConfirmation(text, 5);
    EXPECT_EQ(got.has_value(), ok) << text;
    if (!got) {
      // Decoding failures and failed checks give the same text, since in either case the reply may
      // already be on GitHub.
      EXPECT_EQ(got.error().text(), malformed) << text;
    }
  }
  auto ok = parseReplyConfirmation(cases[0].first, 5);
  EXPECT_EQ(ok->ID, 11);
  EXPECT_EQ(ok->ReplyToID, 5);
  EXPECT_EQ(ok->Path, "a");
}

TEST(DecodeTest, NoDecoderExceptionEscapes) {
  // Deep nesting, invalid UTF-8, huge numbers, wrong types: every one is an error value.
  const std::string inputs[] = {std::string(100000, '['),
                                "\"\xff\"",
                                "[[{\"id\":1e400}]]",
                                "[[{\"id\":18446744073709551616}]]",
                                "[[{\"user\":[]}]]",
                                "nul",
                                "{0",
                                "[[{x}]]",
                                "[[{ id: 1 }]]",
                                R"([[{"\s":1}]])",
                                "00",
                                "[[]] [[]]",
                                R"([[{"id":12+3}]])"};
  // Every input goes to three decoders that expect different shapes. The nested arrays reach the
  // field level only in parseReviews; the other two expect an object and can refuse them at the
  // outer bracket. The failure text is cut to 20 characters because the first input is 100000
  // bytes long.
  for (const std::string& in : inputs) {
    EXPECT_FALSE(parseReviews(in)) << in.substr(0, 20);
    EXPECT_FALSE(parseUser(in)) << in.substr(0, 20);
    EXPECT_FALSE(buildPullRequest(in, "[]")) << in.substr(0, 20);
  }
}

}  // namespace
}  // namespace tamberlow::github
