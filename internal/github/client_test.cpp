/*
 * Drives the GitHub client against a fake gh program and checks both directions of the exchange:
 * the exact argument lists and input it sends, and the results, error texts and error
 * classifications it builds from the answers. A test declares answers by argument list, calls the
 * client and compares; a command line nobody declared fails the test at tear-down, so declaring a
 * list is itself an assertion. Answers given as a list are served one per call, in order, and a
 * later declaration for the same arguments replaces the earlier one.
 */
#include "internal/github/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/process/failure.h"
#include "testing/fake_gh.h"

namespace tamberlow::github {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::FakeCall;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Value = base::json::Value;

// Forty hexadecimal digits, the length the client demands of a revision: PullRequestCoreFailures
// has 39 digits refused, and PullRequestCore has upper case accepted. Different letters for base
// and head make a swapped pair visible in the comparisons.
const std::string kBaseSHA(40, 'a');
const std::string kHeadSHA(40, 'b');

// The request texts gh is sent, written out here as GitHub must receive them.
const std::string kQO =
    "query=query($owner:String!,$first:Int!,$after:String){repositoryOwner(login:$owner){"
    "repositories(first:$first,after:$after,isArchived:false,ownerAffiliations:[OWNER],orderBy:{"
    "field:NAME,direction:ASC}){totalCount nodes{id name nameWithOwner url isPrivate isArchived "
    "description updatedAt owner{login}} pageInfo{hasNextPage endCursor}}}}";
// The inline fragment selects fields for Repository nodes only, so a node of another type arrives
// as an empty object. SearchOwnerRepositories puts such a {} between two real nodes to check that
// it is skipped.
const std::string kQS =
    "query=query($search:String!,$first:Int!,$after:String){search(type:REPOSITORY,query:$search,"
    "first:$first,after:$after){repositoryCount nodes{... on Repository{id name nameWithOwner url "
    "isPrivate isArchived description updatedAt owner{login}}} pageInfo{hasNextPage endCursor}}}";
// gh's own --paginate drives this query, and it needs a nullable $endCursor variable and a
// pageInfo with hasNextPage and endCursor. Renaming the variable to $after, as in the two queries
// above where the client passes the cursor itself, would stop gh from walking the pages.
const std::string kQV =
    "query=query($endCursor:String){viewer{repositories(first:100,after:$endCursor,affiliations:["
    "OWNER,COLLABORATOR,ORGANIZATION_MEMBER],orderBy:{field:NAME,direction:ASC}){nodes{id name "
    "nameWithOwner url isPrivate isArchived description updatedAt owner{login}} pageInfo{"
    "hasNextPage endCursor}}}}";
// Follows the same pagination contract as the viewer query. The login is bound as a variable, so
// its spelling never becomes part of the query text.
const std::string kQG =
    "query=query($login:String!,$endCursor:String){organization(login:$login){repositories(first:"
    "100,after:$endCursor,orderBy:{field:NAME,direction:ASC}){nodes{id name nameWithOwner url "
    "isPrivate isArchived description updatedAt owner{login}} pageInfo{hasNextPage endCursor}}}}";
// Fetches one page of 100 and selects no cursor, so matches beyond that are not read; issueCount
// is what reveals them, and InboxTruncationMessages checks the message built from it. A requested
// reviewer that is not a User, such as a team, matches no fragment and arrives as an empty object.
const std::string kQPR =
    "query=query($search:String!){search(type:ISSUE,query:$search,first:100){issueCount nodes{... "
    "on PullRequest{number title url updatedAt isDraft additions deletions changedFiles "
    "reviewDecision headRefOid baseRefOid author{login} assignees(first:100){nodes{login}} "
    "reviewRequests(first:100){nodes{requestedReviewer{... on User{login}}}} labels(first:100){"
    "nodes{name}} repository{id name nameWithOwner isPrivate isArchived owner{login}}}}}}";
// Passed to gh as one comma-joined argument. The fake compares whole arguments, so the order of
// the names matters here as much as the set of them.
const std::string kPRFields =
    "number,title,url,author,updatedAt,isDraft,additions,deletions,changedFiles,assignees,"
    "reviewRequests,labels,reviewDecision,headRefOid,baseRefOid";

// Arguments of the inbox request for one organization. The newest updates come first, so when more
// than 100 match, the ones cut off are the least recently updated. The spelling of org goes in
// unchanged, which lets InboxMergesSourcesInTaskOrder tell that "acme" was asked for and "ACME"
// was not.
std::vector<std::string> orgSearchArgs(const std::string& org) {
  return {"api", "graphql",
          "-f",  "search=org:" + org + " is:pr is:open archived:false sort:updated-desc",
          "-f",  kQPR};
}
// Arguments of the inbox request for one repository, given as "owner/name". The answer is a plain
// array of listEntry objects; unlike the organization search it carries no total count.
std::vector<std::string> prListArgs(const std::string& repo) {
  return {"pr", "list", "-R", repo, "--state", "open", "--limit", "100", "--json", kPRFields};
}

// Converts plain strings to the fake's argument type. That type can also hold patterns, as the
// glob in EveryFailedCallCarriesGhsOwnWords does, but strings passed through here are literal
// text.
std::vector<testing::FakeArg> asArgs(const std::vector<std::string>& args) {
  return {args.begin(), args.end()};
}

// Records every command before the real runner runs it.
class RecordingRunner : public process::Runner {
 public:
  // Shares ownership of the wrapped runner, so the recorder keeps it alive even when the caller
  // holds no other handle to it.
  explicit RecordingRunner(std::shared_ptr<process::Runner> inner) : inner_(std::move(inner)) {}
  // Copies the command under the lock and lets go of the lock before running it. Holding it
  // through the run would make concurrent commands wait for one another and so change the
  // behaviour under observation. The record is therefore in order of starting, not of finishing.
  process::Outcome Run(const base::Context& ctx, const process::Command& cmd) override {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(cmd);
    }
    return inner_->Run(ctx, cmd);
  }
  // Returns a copy made under the lock, so a test can walk through it even if another thread
  // records a further command meanwhile.
  std::vector<process::Command> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  std::shared_ptr<process::Runner> inner_;
  // Mutable because commands() is const and still has to lock it.
  mutable std::mutex mu_;
  std::vector<process::Command> commands_;  // guarded by mu_
};

// Gives a test its own fake gh and a client wired to it. googletest builds a new fixture for each
// test, so declared answers and recorded calls do not carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : client_(New(fake_.runner())) {}

  // Turns a command line that was never declared into a failure. Without this check, a client
  // sending wrong arguments would show up only through the answer the fake gives for them, and a
  // test that expects an error might take that for the right one.
  void TearDown() override { EXPECT_THAT(gh().unexpectedCalls(), IsEmpty()); }

  testing::FakeTool& gh() { return fake_.gh(); }
  base::Context ctx() const { return base::Context::background(); }

  // Must stay declared before client_: members are initialised in declaration order, and the
  // constructor builds client_ from fake_.runner(). Destruction runs the other way, so the client
  // goes first.
  testing::FakeGh fake_;
  Client client_;
};

// --- Account and organizations
// ---------------------------------------------------------------------

TEST_F(ClientTest, CurrentUser) {
  // Four answers for four calls, used up in order: a full account, a signed-out exit with code 4,
  // an empty login, and a body that is not JSON. Adding or moving a CurrentUser call shifts the
  // later expectations onto different answers.
  gh().on({"api", "user"},
          {FakeAnswer::ok(R"({"login":"octo","name":"Octo Cat","avatar_url":"https://a/o"})"),
           FakeAnswer::fail(4, testing::kGhSignedOutStderr),
           FakeAnswer::ok(R"({"login":"","name":"Nobody"})"), FakeAnswer::ok("<html>")});

  auto user = client_.CurrentUser(ctx());
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(*user, (domain::GitHubUser{"octo", "Octo Cat", "https://a/o"}));

  // Signed out: the classified error itself, nothing wrapped around it or inside it.
  auto signedOut = client_.CurrentUser(ctx());
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().text(), AuthRequiredMessage);
  EXPECT_THAT(signedOut.error().causes(), IsEmpty());
  ASSERT_NE(FindAuthError(signedOut.error()), nullptr);
  EXPECT_EQ(FindAuthError(signedOut.error())->Kind, AuthRequired);

  // An answer that parses but has an empty login is an error, even though a name is present.
  EXPECT_EQ(client_.CurrentUser(ctx()).error().text(), "authenticated GitHub account has no login");
  EXPECT_THAT(client_.CurrentUser(ctx()).error().text(), StartsWith("parse GitHub user: "));
}

TEST_F(ClientTest, ReadsAndWritesUseTheirLimits) {
  // Time and output limits are fields of the Command and do not appear among gh's arguments, so
  // the fake cannot check them. The recorder sits between the client and the fake to capture them.
  auto recorder = std::make_shared<RecordingRunner>(fake_.runner());
  Client client = New(recorder);
  gh().on({"api", "user"}, FakeAnswer::ok(R"({"login":"octo"})"));
  gh().on({"api", "--method", "POST", "repos/o/r/pulls/1/reviews", "--input", "-"},
          FakeAnswer::ok("{}"));
  ASSERT_TRUE(client.CurrentUser(ctx()));
  ASSERT_TRUE(client.PublishReview(ctx(), {{"github.com", "o", "r", "", ""}, 1}, "{}"));

  std::vector<process::Command> cmds = recorder->commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].Tool, "gh");
  // The read gets 45 seconds and 16 × 1024 × 1024 bytes of output; the write below gets 30 seconds
  // and 4 × 1024 × 1024. The two calls run one after the other, so index 0 is the read and index 1
  // the write.
  EXPECT_EQ(cmds[0].Timeout, std::chrono::seconds(45));
  EXPECT_EQ(cmds[0].MaxOutput, 16777216);
  EXPECT_EQ(cmds[0].Stdin, "");
  EXPECT_EQ(cmds[0].Dir, "");
  EXPECT_FALSE(cmds[0].OnStdoutLine);
  EXPECT_EQ(cmds[1].Tool, "gh");
  EXPECT_EQ(cmds[1].Timeout, std::chrono::seconds(30));
  EXPECT_EQ(cmds[1].MaxOutput, 4194304);
  EXPECT_EQ(cmds[1].Stdin, "{}");
}

TEST_F(ClientTest, ListOrganizations) {
  const std::vector<testing::FakeArg> args = {"api", "--paginate", "--slurp",
                                              "user/orgs?per_page=100"};
  // With --paginate --slurp gh wraps the pages in an outer array, so the first answer holds two
  // pages. "acme" and "ACME" lie on different pages, which checks that duplicates are found across
  // pages. The third answer is a bare object where an array of pages is needed.
  gh().on(args, {FakeAnswer::ok(R"([[{"login":"Zeta","description":"Z"},{"login":"acme"}],
                                     [{"login":"ACME","description":"again"},{"login":"beta"}]])"),
                 FakeAnswer::fail(1, "gh: Must have admin rights (HTTP 403)\n"),
                 FakeAnswer::ok(R"({"login":"acme"})")});

  auto orgs = client_.ListOrganizations(ctx());
  ASSERT_TRUE(orgs) << orgs.error().text();
  std::vector<std::string> logins;
  for (const auto& o : *orgs) logins.push_back(o.Login);
  // Duplicates are matched without regard to case and the first spelling stays, so "ACME" goes.
  // The order ignores case as well: compared by bytes, "Zeta" would come first, because 'Z' sorts
  // before 'a'.
  EXPECT_THAT(logins, ElementsAre("acme", "beta", "Zeta"));
  EXPECT_EQ((*orgs)[0].AccessStatus, "");
  EXPECT_EQ((*orgs)[0].Name, "");

  auto denied = client_.ListOrganizations(ctx());
  ASSERT_FALSE(denied);
  // The text is built in layers: the operation, the classified sentence, then in brackets the
  // runner's text, which ends with gh's own words without their newline. The classification must
  // still be found underneath the wrapping.
  EXPECT_EQ(denied.error().text(),
            "list GitHub organizations: GitHub denied access to this resource. (gh exited with "
            "code 1: exit status 1: gh: Must have admin rights (HTTP 403))");
  ASSERT_NE(FindAuthError(denied.error()), nullptr);
  EXPECT_EQ(FindAuthError(denied.error())->Kind, AuthForbidden);

  EXPECT_THAT(client_.ListOrganizations(ctx()).error().text(),
              StartsWith("parse GitHub organizations: "));
}

// Arguments of the access probe. -i prints the status line and headers, from which the verdict is
// read, and --silent drops the body; per_page=1 asks for a single repository, since its content
// does not matter.
std::vector<std::string> probeArgs(const std::string& login) {
  return {"api", "-i", "--silent", "orgs/" + login + "/repos?type=all&per_page=1"};
}

TEST_F(ClientTest, CheckOrganizationAccess) {
  const std::string link = "https://github.com/orgs/sso-org/sso?authorization_request=A1";
  gh().on(asArgs(probeArgs("acme")), FakeAnswer::ok("HTTP/2.0 200 OK\r\n\r\n"));
  // The 403 carries an X-GitHub-SSO header whose link names this same organization, so the outcome
  // is "ssoRequired" together with the link. "walled" below gets the same status without the
  // header and is plainly "denied".
  gh().on(
      asArgs(probeArgs("sso-org")),
      FakeAnswer::fail(1, "gh: Resource protected by organization SAML enforcement (HTTP 403)\n")
          .out("HTTP/2.0 403 Forbidden\r\nX-GitHub-SSO: required; url=" + link + "\r\n\r\n"));
  gh().on(asArgs(probeArgs("walled")),
          FakeAnswer::fail(1, "gh: HTTP 403\n").out("HTTP/2.0 403 Forbidden\r\n\r\n"));
  // A well-formed link that names another organization is no link; the 403 still counts.
  gh().on(asArgs(probeArgs("other")),
          FakeAnswer::fail(1).out("HTTP/2.0 403 Forbidden\r\nX-GitHub-SSO: required; url=" + link +
                                  "\r\n\r\n"));
  // A failure without a status line says nothing about access, so the outcome is "unknown" and not
  // "denied".
  gh().on(asArgs(probeArgs("quiet")), FakeAnswer::fail(1, "gh: something broke\n"));

  // Five valid logins and two invalid ones, one with a space and one with a leading dash. "quiet"
  // and "bad name" come in with an old status, and "quiet" with an old link as well, to check that
  // old values are overwritten even when the probe learns nothing or never runs.
  const std::vector<domain::Organization> input = {
      {"acme", "Acme", "a", "", ""},
      {"sso-org", "", "", "", ""},
      {"walled", "", "", "", ""},
      {"other", "", "", "", ""},
      {"quiet", "", "", "available", "https://stale"},
      {"bad name", "", "", "available", ""},
      {"-dash", "", "", "", ""},
  };
  std::vector<domain::Organization> out = client_.CheckOrganizationAccess(ctx(), input);
  // Results line up with the input by index, so an invalid login keeps its place instead of being
  // dropped.
  ASSERT_EQ(out.size(), input.size());
  EXPECT_EQ(out[0], (domain::Organization{"acme", "Acme", "a", "available", ""}));
  EXPECT_EQ(out[1].AccessStatus, "ssoRequired");
  EXPECT_EQ(out[1].SsoURL, link);
  EXPECT_EQ(out[2].AccessStatus, "denied");
  EXPECT_EQ(out[3].AccessStatus, "denied");
  EXPECT_EQ(out[3].SsoURL, "");
  EXPECT_EQ(out[4].AccessStatus, "unknown");
  EXPECT_EQ(out[4].SsoURL, "");
  EXPECT_EQ(out[5].AccessStatus, "unknown");
  EXPECT_EQ(out[6].AccessStatus, "unknown");
  EXPECT_EQ(input[4].AccessStatus, "available");  // the caller's list is left alone
  EXPECT_EQ(gh().calls().size(), 5u);             // no probe for the invalid logins
}

TEST_F(ClientTest, CheckOrganizationAccessRunsAtMostFourProbes) {
  // The fixed seed gives the same delays on every run. They range from 60 to 179 ms (60 + rng() %
  // 120), long enough for probes to overlap and uneven enough for them to finish out of order.
  std::mt19937 rng(7);
  std::vector<domain::Organization> orgs;
  for (int i = 0; i < 10; ++i) {
    std::string login = fmt::format("org{}", i);
    gh().on(asArgs(probeArgs(login)),
            FakeAnswer().sleep(std::chrono::milliseconds(60 + rng() % 120)).out("HTTP/2.0 200\n"));
    orgs.push_back({login, "", "", "", ""});
  }
  std::vector<domain::Organization> out = client_.CheckOrganizationAccess(ctx(), orgs);
  for (const auto& o : out) EXPECT_EQ(o.AccessStatus, "available") << o.Login;
  std::vector<FakeCall> calls = gh().calls();
  EXPECT_EQ(calls.size(), 10u);
  // The upper bound is the rule under test. The lower bound catches a client that runs its probes
  // one after another, which the upper bound alone would accept.
  EXPECT_LE(testing::maxConcurrentCalls(calls), 4u);
  EXPECT_GE(testing::maxConcurrentCalls(calls), 2u);

  // Four probes held open: a fifth does not start until one of them ends.
  gh().reset();
  // The held answers wait for this file to appear, so a single write lets them all go.
  const std::string release = fake_.dir().join("release-probes");
  for (const auto& o : orgs) {
    gh().on(asArgs(probeArgs(o.Login)), FakeAnswer().waitFor(release).out("HTTP/2.0 200\n"));
  }
  // Needs a thread of its own, because the client call below blocks until its probes end and the
  // test's thread could never write the file. It waits for four started calls, leaves 300 ms in
  // which a fifth could show up, checks that none did, and then releases them.
  std::jthread releaser([&] {
    ASSERT_TRUE(gh().waitForCalls(4));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gh().calls().size(), 4u);
    testing::writeFile(release, "");
  });
  out = client_.CheckOrganizationAccess(ctx(), orgs);
  releaser.join();
  for (const auto& o : out) EXPECT_EQ(o.AccessStatus, "available") << o.Login;
  // Exactly four here rather than at most four, since the held probes are known to have been open
  // together.
  EXPECT_EQ(testing::maxConcurrentCalls(gh().calls()), 4u);
}

// --- Repository catalogues -----------------------------------------------------------------------

std::string accessiblePath(int size, int page) {
  // Builds the parameters in the very order the client uses, because the fake compares the whole
  // path as one piece of text. The commas of the affiliation list are percent-encoded as %2C.
  return "user/repos?per_page=" + std::to_string(size) + "&page=" + std::to_string(page) +
         "&affiliation=owner%2Ccollaborator%2Corganization_member&visibility=all&sort=full_name"
         "&direction=asc";
}

// Builds a REST page of count repositories, the first few of them archived. IDs start at 1000, so
// restEntries(100, 3) has archived IDs 1000 to 1002, and the first live entry is 1003, "repo3".
std::string restEntries(int count, int archived) {
  Value list = Value::array();
  for (int i = 0; i < count; ++i) {
    std::string name = fmt::format("repo{}", i);
    list.push_back({{"id", 1000 + i},
                    {"name", name},
                    {"full_name", "octo/" + name},
                    {"clone_url", "https://github.com/octo/" + name + ".git"},
                    {"private", false},
                    {"archived", i < archived},
                    {"owner", {{"login", "octo"}}}});
  }
  return base::json::dump(list);
}

TEST_F(ClientTest, AccessibleRepositoryPages) {
  // Page sizes are normalised before they reach gh: the first request below passes 0 and the
  // second 500, and both end up as per_page=100. The third keeps its 5 and uses the highest page
  // number accepted.
  gh().on({"api", accessiblePath(100, 1)}, FakeAnswer::ok(restEntries(100, 3)));
  gh().on({"api", accessiblePath(100, 2)}, FakeAnswer::ok(restEntries(99, 0)));
  gh().on({"api", accessiblePath(5, 1000000)}, FakeAnswer::ok("[]"));

  auto first = client_.ListAccessibleRepositoriesPage(ctx(), {"", 0});
  ASSERT_TRUE(first) << first.error().text();
  // Archived entries are removed after the fetch, 100 - 3 = 97. Whether another page follows is
  // judged by the 100 entries received, not the 97 kept; judging by the kept ones would end the
  // listing here.
  EXPECT_EQ(first->Items.size(), 97u);
  EXPECT_TRUE(first->HasNextPage);
  EXPECT_EQ(first->EndCursor, "2");
  // The REST listing carries no total, so the count stays 0 and must not be read as "no
  // repositories".
  EXPECT_EQ(first->TotalCount, 0);
  EXPECT_EQ(first->Items[0].Ref.DatabaseID, "1003");
  EXPECT_EQ(first->Items[0].Ref.CloneURL, "https://github.com/octo/repo3.git");

  auto second = client_.ListAccessibleRepositoriesPage(ctx(), {"2", 500});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Items.size(), 99u);
  // 99 entries are fewer than the 100 asked for, so this is the last page and the cursor is empty.
  EXPECT_FALSE(second->HasNextPage);
  EXPECT_EQ(second->EndCursor, "");
  // An empty cursor is left out of the JSON altogether, while an empty item list is written as []
  // and not as null.
  EXPECT_EQ(base::json::encode(RepositoryPage{}),
            R"({"items":[],"totalCount":0,"hasNextPage":false})");

  EXPECT_TRUE(client_.ListAccessibleRepositoriesPage(ctx(), {"1000000", 5}));

  // A page cursor is plain decimal digits from 2 to 1000000. "1" is refused, since the first page
  // is asked for with an empty cursor. A sign or a leading space, which many number parsers would
  // take, is refused as well, and so is a text of 4097 digits.
  for (const std::string& cursor :
       {std::string("1"), std::string("0"), std::string("1000001"), std::string("abc"),
        std::string("+2"), std::string("-2"), std::string(" 2"), std::string(4097, '9')}) {
    auto refused = client_.ListAccessibleRepositoriesPage(ctx(), {cursor, 10});
    ASSERT_FALSE(refused) << cursor;
    EXPECT_EQ(refused.error().text(), "invalid GitHub pagination cursor") << cursor;
  }
  // One call for each of the three accepted cursors; the eight refused ones started no process.
  EXPECT_EQ(gh().calls().size(), 3u);
}

TEST_F(ClientTest, AccessibleRepositoryFailureIsClassified) {
  gh().on({"api", accessiblePath(100, 1)},
          FakeAnswer::fail(1,
                           "error connecting to api.github.com\ncheck your internet connection or "
                           "https://githubstatus.com\n"));
  // A negative size also falls back to 100, as the declared path confirms.
  auto page = client_.ListAccessibleRepositoriesPage(ctx(), {"", -1});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(),
            "list accessible GitHub repositories: GitHub is unreachable. Check the network and try "
            "again. (gh exited with code 1: exit status 1: error connecting to api.github.com\n"
            "check your internet connection or https://githubstatus.com)");
  EXPECT_EQ(FindAuthError(page.error())->Kind, AuthNetworkUnavailable);
}

// Builds one GraphQL page for an owner, or a null owner when present is false. The three nodes
// exercise two rules: "ONE" repeats "one" in another case, and "old" is archived. One item is
// left, while totalCount still says 3.
std::string ownerPage(const std::string& owner, bool present) {
  if (!present) return R"({"data":{"repositoryOwner":null}})";
  return R"({"data":{"repositoryOwner":{"repositories":{"totalCount":3,"nodes":[
    {"id":"R_1","name":"one","nameWithOwner":")" +
         owner + R"(/one","isPrivate":true,
     "updatedAt":"2024-03-04T05:06:07Z","owner":{"login":")" +
         owner + R"("}},
    {"id":"R_2","name":"ONE","nameWithOwner":")" +
         owner + R"(/ONE","owner":{"login":")" + owner + R"("}},
    {"id":"R_3","name":"old","nameWithOwner":")" +
         owner + R"(/old","isArchived":true,"owner":{"login":")" + owner + R"("}}
  ],"pageInfo":{"hasNextPage":true,"endCursor":"Y3Vyc29yOjI="}}}}})";
}

TEST_F(ClientTest, OwnerRepositoriesSendTextAsRawFields) {
  // A digit-only login must reach GitHub as text: a typed field would turn it into a number.
  gh().on({"api", "graphql", "-f", "owner=12345", "-F", "first=50", "-f", kQO},
          FakeAnswer::ok(ownerPage("12345", true)));
  gh().on({"api", "graphql", "-f", "owner=octo", "-F", "first=100", "-f",
           "after=Y3Vyc29yOjI=", "-f", kQO},
          FakeAnswer::ok(ownerPage("octo", false)));
  gh().on({"api", "graphql", "-f", "owner=octo", "-F", "first=7", "-f", kQO},
          FakeAnswer::fail(1, "gh: Bad credentials (HTTP 401)\n"));

  auto page = client_.ListOwnerRepositories(ctx(), {"12345", "", 0});
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->Items.size(), 1u);
  // The nodes have no clone URL, so it is derived from host, owner and name; the ID is GitHub's
  // own.
  EXPECT_EQ(page->Items[0].Ref, (domain::RepositoryRef{"github.com", "12345", "one",
                                                       "https://github.com/12345/one.git", "R_1"}));
  EXPECT_TRUE(page->Items[0].IsPrivate);
  EXPECT_EQ(page->TotalCount, 3);
  EXPECT_TRUE(page->HasNextPage);
  EXPECT_EQ(page->EndCursor, "Y3Vyc29yOjI=");

  auto missing = client_.ListOwnerRepositories(ctx(), {"octo", "Y3Vyc29yOjI=", 500});
  // gh succeeded, but the owner in its answer is null. That is reported as an unavailable owner
  // and not as an empty page, which would look like an owner without repositories.
  EXPECT_EQ(missing.error().text(), "repository owner octo is unavailable");

  auto expired = client_.ListOwnerRepositories(ctx(), {"octo", "", 7});
  EXPECT_EQ(expired.error().text(),
            "list repositories for octo: GitHub credentials have expired. Run gh auth login to "
            "reconnect. (gh exited with code 1: exit status 1: gh: Bad credentials (HTTP 401))");
  EXPECT_EQ(FindAuthError(expired.error())->Kind, AuthExpired);

  EXPECT_EQ(client_.ListOwnerRepositories(ctx(), {"-octo", "", 0}).error().text(),
            "invalid GitHub repository owner");
  EXPECT_EQ(
      client_.ListOwnerRepositories(ctx(), {"octo", std::string(4097, 'c'), 0}).error().text(),
      "invalid GitHub pagination cursor");
  // Three calls for five requests: the owner with a leading dash and the cursor of 4097 characters
  // were refused before gh was started.
  EXPECT_EQ(gh().calls().size(), 3u);
}

// The search expression as gh receives it. The phrase comes in with its quotes and escapes already
// in place, so a test spells out exactly how the client has to quote it.
std::string searchArgText(const std::string& quoted, const std::string& qualifier) {
  return "search=" + quoted + " in:name,description " + qualifier + " archived:false";
}

TEST_F(ClientTest, SearchOwnerRepositories) {
  const std::string emptySearch =
      R"({"data":{"search":{"repositoryCount":0,"nodes":[],"pageInfo":{"hasNextPage":false}}}})";
  // Braces and true/false/null words go as they are, never as placeholders or JSON values.
  gh().on({"api", "graphql", "-f", searchArgText(R"("{owner} true")", "user:octo"), "-F",
           "first=50", "-f", kQS},
          FakeAnswer::ok(emptySearch));
  // Quotes inside the query are escaped with a backslash, so they cannot end the phrase early and
  // turn the rest into search qualifiers. The request below passes a size of 101, cut to 100 here,
  // and its last field, true, selects org: in place of user:.
  gh().on({"api", "graphql", "-f", searchArgText(R"("say \"hi\"")", "org:acme"), "-F", "first=100",
           "-f", "after=abc", "-f", kQS},
          FakeAnswer::ok(R"({"data":{"search":{"repositoryCount":2,"nodes":[
             {"id":"R_9","name":"hi","nameWithOwner":"acme/hi","owner":{"login":"acme"}},
             {},
             {"id":"R_8","name":"arch","nameWithOwner":"acme/arch","isArchived":true,"owner":{"login":"acme"}}
           ],"pageInfo":{"hasNextPage":true,"endCursor":"n"}}}})"));
  // 256 characters is the longest query accepted, counted after trimming. The request that uses it
  // adds a space on either side, 258 in all, and still passes; 257 letters are refused further
  // down.
  const std::string q256(256, 'q');
  gh().on({"api", "graphql", "-f", searchArgText("\"" + q256 + "\"", "user:octo"), "-F", "first=1",
           "-f", kQS},
          FakeAnswer::fail(1, "gh: Server Error (HTTP 502)\n"));

  // The spaces in front and the newline behind are trimmed before the query is quoted, so they are
  // absent from the declared argument.
  auto braces = client_.SearchOwnerRepositories(ctx(), {"octo", "  {owner} true\n", "", 0, false});
  ASSERT_TRUE(braces) << braces.error().text();
  EXPECT_THAT(braces->Items, IsEmpty());

  auto quoted = client_.SearchOwnerRepositories(ctx(), {"acme", "say \"hi\"", "abc", 101, true});
  ASSERT_TRUE(quoted) << quoted.error().text();
  // The empty node and the archived one are dropped, leaving one of three. TotalCount stays at the
  // 2 that GitHub reported, so it can be larger than the number of items shown.
  ASSERT_EQ(quoted->Items.size(), 1u);
  EXPECT_EQ(quoted->Items[0].Ref.Name, "hi");
  EXPECT_EQ(quoted->TotalCount, 2);
  EXPECT_EQ(quoted->EndCursor, "n");

  auto failed = client_.SearchOwnerRepositories(ctx(), {"octo", " " + q256 + " ", "", 1, false});
  EXPECT_EQ(failed.error().text(),
            "search repositories for octo: GitHub is temporarily unavailable. Try again in a "
            "moment. (gh exited with code 1: exit status 1: gh: Server Error (HTTP 502))");

  // Refusals, in the order they are checked, before any process.
  EXPECT_EQ(client_.SearchOwnerRepositories(ctx(), {"bad owner", "", "", 0, false}).error().text(),
            "invalid GitHub repository owner");
  // Query and cursor are both invalid here and the query's error wins, which fixes that order. The
  // call above pairs a bad owner with an empty query and so places the owner check before the
  // query check.
  EXPECT_EQ(
      client_.SearchOwnerRepositories(ctx(), {"octo", " \t ", std::string(5000, 'c'), 0, false})
          .error()
          .text(),
      "invalid GitHub repository search");
  EXPECT_EQ(
      client_.SearchOwnerRepositories(ctx(), {"octo", q256 + "q", "", 0, false}).error().text(),
      "invalid GitHub repository search");
  EXPECT_EQ(client_.SearchOwnerRepositories(ctx(), {"octo", "x", std::string(4097, 'c'), 0, false})
                .error()
                .text(),
            "invalid GitHub pagination cursor");
  EXPECT_EQ(gh().calls().size(), 3u);
}

TEST_F(ClientTest, GetRepository) {
  const std::string fields =
      "id,name,nameWithOwner,description,updatedAt,isPrivate,isArchived,owner";
  // A repository name may begin with a dash, because the argument begins with the owner and so
  // cannot be mistaken for an option. An owner may not, as the "-octo" case below shows.
  gh().on({"repo", "view", "octo/-dash-repo", "--json", fields},
          FakeAnswer::ok(R"({"id":"R_1","name":"-dash-repo","nameWithOwner":"octo/-dash-repo",
              "description":null,"isArchived":true,"owner":{"login":"octo"}})"));
  gh().on({"repo", "view", "octo/gone", "--json", fields},
          FakeAnswer::fail(1, "GraphQL: Could not resolve to a Repository (repository)\n"));
  gh().on({"repo", "view", "octo/empty", "--json", fields}, FakeAnswer::ok("{}"));

  // Only owner and name of the given reference are used. The host, clone URL and ID passed in are
  // replaced by github.com, a derived URL and the ID from the answer.
  auto repo = client_.GetRepository(ctx(), {"ignored.example", "octo", "-dash-repo", "x", "y"});
  ASSERT_TRUE(repo) << repo.error().text();
  // A repository asked for by name is returned even when archived, unlike in the listings, where
  // archived ones are left out.
  EXPECT_TRUE(repo->IsArchived);
  EXPECT_EQ(repo->Ref, (domain::RepositoryRef{"github.com", "octo", "-dash-repo",
                                              "https://github.com/octo/-dash-repo.git", "R_1"}));

  auto gone = client_.GetRepository(ctx(), {"", "octo", "gone", "", ""});
  EXPECT_EQ(gone.error().text(),
            "load repository octo/gone: GitHub is unreachable. Check the network and try again. "
            "(gh exited with code 1: exit status 1: GraphQL: Could not resolve to a Repository "
            "(repository))");  // "could not resolve"
  // The answer {} is valid JSON but lacks the fields a repository needs, so it is an error and not
  // a repository with empty names.
  EXPECT_EQ(client_.GetRepository(ctx(), {"", "octo", "empty", "", ""}).error().text(),
            "incomplete GitHub repository data for octo/empty");
  EXPECT_EQ(client_.GetRepository(ctx(), {"", "-octo", "r", "", ""}).error().text(),
            "invalid GitHub repository");
  EXPECT_EQ(client_.GetRepository(ctx(), {"", "octo", "..", "", ""}).error().text(),
            "invalid GitHub repository");
  EXPECT_EQ(gh().calls().size(), 3u);
}

TEST_F(ClientTest, ListRepositories) {
  // Two pages of the viewer's own repositories. V3, "Acme/tool", comes back as O1, "acme/TOOL", in
  // the organization's answer, which tests that duplicates are found across sources and not just
  // within one.
  gh().on({"api", "graphql", "--paginate", "--slurp", "-f", kQV}, FakeAnswer::ok(R"([
            {"data":{"viewer":{"repositories":{"nodes":[
              {"id":"V1","name":"zed","nameWithOwner":"me/zed","owner":{"login":"me"}},
              {"id":"V2","name":"arch","nameWithOwner":"me/arch","isArchived":true,"owner":{"login":"me"}}]}}}},
            {"data":{"viewer":{"repositories":{"nodes":[
              {"id":"V3","name":"tool","nameWithOwner":"Acme/tool","owner":{"login":"Acme"}}]}}}}])"));
  gh().on({"api", "graphql", "--paginate", "--slurp", "-f", "login=acme", "-f", kQG},
          FakeAnswer::ok(R"([{"data":{"organization":{"repositories":{"nodes":[
              {"id":"O1","name":"TOOL","nameWithOwner":"acme/TOOL","owner":{"login":"acme"}},
              {"id":"O2","name":"api","nameWithOwner":"acme/api","owner":{"login":"acme"}}]}}}}])"));
  // As a number this login would lose its leading zeros, so it has to arrive as 007.
  gh().on({"api", "graphql", "--paginate", "--slurp", "-f", "login=007", "-f", kQG},
          FakeAnswer::ok(R"([{"data":{"organization":{"repositories":{"nodes":[]}}}}])"));

  // "ACME" repeats "acme" and causes no request of its own, so there are three calls: the viewer,
  // acme and 007.
  auto all = client_.ListRepositories(ctx(), {false, {"acme", "ACME", "007"}});
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> ids;
  for (const auto& r : *all) ids.push_back(r.Ref.DatabaseID);
  // Sorted by full name without regard to case: acme/api, Acme/tool, me/zed. The viewer's V3 is
  // kept over the organization's O1, and the archived V2 is left out.
  EXPECT_THAT(ids, ElementsAre("O2", "V3", "V1"));
  EXPECT_EQ(gh().calls().size(), 3u);

  auto withArchived = client_.ListRepositories(ctx(), {true, {}});
  ASSERT_TRUE(withArchived);
  // With the archived flag set V2 is back, and without organizations the viewer's three
  // repositories are the whole result.
  EXPECT_EQ(withArchived->size(), 3u);

  auto bad = client_.ListRepositories(ctx(), {false, {"acme", "bad name"}});
  EXPECT_EQ(bad.error().text(), "invalid GitHub organization \"bad name\"");

  // From here on acme fails. One failing organization fails this whole listing, unlike the inbox,
  // which records the failure and still returns the rows of the other sources.
  gh().on({"api", "graphql", "--paginate", "--slurp", "-f", "login=acme", "-f", kQG},
          FakeAnswer::fail(1, "gh: Forbidden (HTTP 403)\n"));
  auto denied = client_.ListRepositories(ctx(), {false, {"acme"}});
  EXPECT_EQ(denied.error().text(),
            "list repositories for acme: GitHub denied access to this resource. (gh exited with "
            "code 1: exit status 1: gh: Forbidden (HTTP 403))");
  gh().on({"api", "graphql", "--paginate", "--slurp", "-f", kQV}, FakeAnswer::ok("{"));
  EXPECT_THAT(client_.ListRepositories(ctx(), {}).error().text(),
              StartsWith("parse GitHub repositories: "));
}

// --- Inbox ---------------------------------------------------------------------------------------

Value searchNode(int number, const std::string& owner, const std::string& name,
                 const std::string& updatedAt, const std::string& author = "someone") {
  // A pull request as the organization search returns it: assignees, reviewers and labels are
  // nested under nodes, the review decision may be null, and the entry has its own repository
  // object, from which the row's reference is built.
  return {{"number", number},
          {"title", "PR " + std::to_string(number)},
          {"url", "https://github.com/" + owner + "/" + name + "/pull/" + std::to_string(number)},
          {"updatedAt", updatedAt},
          {"isDraft", false},
          {"additions", 1},
          {"deletions", 2},
          {"changedFiles", 3},
          {"reviewDecision", nullptr},
          {"headRefOid", kHeadSHA},
          {"baseRefOid", kBaseSHA},
          {"author", {{"login", author}}},
          {"assignees", {{"nodes", Value::array()}}},
          {"reviewRequests", {{"nodes", Value::array()}}},
          {"labels", {{"nodes", Value::array()}}},
          {"repository",
           {{"id", "R_" + name},
            {"name", name},
            {"nameWithOwner", owner + "/" + name},
            {"isPrivate", false},
            {"isArchived", false},
            {"owner", {{"login", owner}}}}}};
}

// Wraps nodes in a search answer. issueCount is given separately from the nodes so that a test can
// announce more matches than it delivers, such as 250 for 100 nodes in InboxTruncationMessages.
std::string searchPage(int64_t issueCount, const std::vector<Value>& nodes) {
  Value page = {{"data", {{"search", {{"issueCount", issueCount}, {"nodes", nodes}}}}}};
  return base::json::dump(page);
}

// A pull request as gh pr list prints it. Unlike in searchNode the lists are flat, and there is no
// repository object, so the row has to take its reference from the request. The author also has a
// name, which the row is expected not to carry.
Value listEntry(int number, const std::string& updatedAt, const std::string& author = "someone") {
  return {{"number", number},
          {"title", "Listed " + std::to_string(number)},
          {"url", "https://example/pull/" + std::to_string(number)},
          {"author", {{"login", author}, {"name", "A"}}},
          {"updatedAt", updatedAt},
          {"isDraft", true},
          {"additions", 5},
          {"deletions", 6},
          {"changedFiles", 7},
          {"assignees", Value::array()},
          {"reviewRequests", Value::array()},
          {"labels", Value::array({{{"name", "bug"}}, {{"name", "ui"}}})},
          {"reviewDecision", "APPROVED"},
          {"headRefOid", kHeadSHA},
          {"baseRefOid", kBaseSHA}};
}

// Short form such as "acme/widgets#1". The case of owner and name is kept, so an expectation can
// tell which source a row came from.
std::string identity(const domain::PullRequestSummary& row) {
  return row.Ref.Repository.Owner + "/" + row.Ref.Repository.Name + "#" +
         std::to_string(row.Ref.Number);
}

TEST_F(ClientTest, InboxMergesSourcesInTaskOrder) {
  // The user's login appears as "Me", "ME", "mE" and "me" in this test while the current login is
  // "me", so the relationships come out right only if logins are compared without regard to case.
  // The empty requestedReviewer is one that has no login.
  Value mine = searchNode(1, "acme", "widgets", "2024-06-01T10:00:00Z", "Me");
  mine["reviewRequests"]["nodes"] = Value::array(
      {{{"requestedReviewer", {{"login", "ME"}}}}, {{"requestedReviewer", Value::object()}}});
  mine["labels"]["nodes"] = Value::array({{{"name", "x"}}});
  Value assigned = searchNode(3, "acme", "gadgets", "2024-06-01T12:00:00Z");
  assigned["assignees"]["nodes"] = Value::array({{{"login", "other"}}, {{"login", "me"}}});
  gh().on(asArgs(orgSearchArgs("acme")), FakeAnswer::ok(searchPage(2, {mine, assigned})));

  // dup is the same pull request as mine, reached through "Acme/Widgets" instead of
  // "acme/widgets", so one of the two rows has to go. sameTime shares its update time, which tests
  // how ties are ordered.
  Value dup = listEntry(1, "2024-06-01T10:00:00Z");
  Value sameTime = listEntry(5, "2024-06-01T10:00:00Z");
  gh().on(asArgs(prListArgs("Acme/Widgets")),
          FakeAnswer::ok(base::json::dump(Value::array({dup, sameTime}))));
  Value reviewer = listEntry(1, "2024-06-01T11:00:00Z", "someone");
  reviewer["reviewRequests"] = Value::array({{{"login", "Me"}}});
  reviewer["assignees"] = Value::array({{{"login", "mE"}}});
  gh().on(asArgs(prListArgs("other/tool")),
          FakeAnswer::ok(base::json::dump(Value::array({reviewer}))));

  const domain::RepositoryRef widgets{"github.com", "Acme", "Widgets",
                                      "git@github.com:Acme/Widgets.git", "R_query"};
  const domain::RepositoryRef tool{"github.com", "other", "tool", "", ""};
  // Three repositories and two organizations are named, but widgets and acme are each given in two
  // spellings that differ only in case. That leaves three sources.
  InboxResult inbox = client_.ListPullRequests(
      ctx(), {{widgets, {"github.com", "acme", "widgets", "", ""}, tool}, {"acme", "ACME"}, "me"});

  EXPECT_EQ(gh().calls().size(), 3u);  // one task per source, however it is spelled
  EXPECT_THAT(inbox.Errors, IsEmpty());
  EXPECT_FALSE(inbox.Partial);
  std::vector<std::string> order;
  for (const auto& row : inbox.Items) order.push_back(identity(row));
  // Newest first: 12:00, 11:00, then two rows at 10:00. The tie keeps the order in which rows were
  // merged, with the organization's row ahead of the repository's.
  EXPECT_THAT(order,
              ElementsAre("acme/gadgets#3", "other/tool#1", "acme/widgets#1", "Acme/Widgets#5"));

  const domain::PullRequestSummary& gadgets = inbox.Items[0];
  // A row found through an organization also counts as "selectedRepo"; the further relationships
  // depend on the current login.
  EXPECT_THAT(gadgets.Relationships.items(), ElementsAre("selectedRepo", "assigned"));
  const domain::PullRequestSummary& rev = inbox.Items[1];
  EXPECT_THAT(rev.Relationships.items(),
              ElementsAre("selectedRepo", "assigned", "reviewRequested"));
  // The row has the caller's reference as given, so its clone URL and ID stay empty instead of
  // being derived.
  EXPECT_EQ(rev.Ref.Repository, tool);
  // The organization's row wins over the repository source's.
  const domain::PullRequestSummary& orgRow = inbox.Items[2];
  // Had the repository source won, the reference would carry the caller's clone URL and "R_query",
  // and the labels below would be "bug" and "ui".
  EXPECT_EQ(orgRow.Ref.Repository,
            (domain::RepositoryRef{"github.com", "acme", "widgets",
                                   "https://github.com/acme/widgets.git", "R_widgets"}));
  EXPECT_THAT(orgRow.Relationships.items(),
              ElementsAre("selectedRepo", "authored", "reviewRequested"));
  EXPECT_THAT(orgRow.Labels.items(), ElementsAre("x"));
  EXPECT_EQ(orgRow.Author, (domain::GitHubUser{"Me", "", ""}));
  EXPECT_EQ(orgRow.HeadSHA, kHeadSHA);
  EXPECT_EQ(orgRow.BaseSHA, kBaseSHA);
  // A null decision turns into an empty string. The two values after it are not part of GitHub's
  // answer; they are what a row starts with.
  EXPECT_EQ(orgRow.ReviewDecision, "");
  EXPECT_EQ(orgRow.AnalysisStatus, "notStarted");
  EXPECT_EQ(orgRow.RiskLevel, "unknown");
  const domain::PullRequestSummary& listed = inbox.Items[3];
  // Of the two spellings given for this repository the first one is used, complete with the clone
  // URL and ID the caller supplied.
  EXPECT_EQ(listed.Ref.Repository, widgets);
  EXPECT_EQ(listed.Title, "Listed 5");
  EXPECT_TRUE(listed.IsDraft);
  EXPECT_EQ(listed.ChangedFiles, 7);
  EXPECT_EQ(listed.ReviewDecision, "APPROVED");
  EXPECT_THAT(listed.Labels.items(), ElementsAre("bug", "ui"));
  EXPECT_THAT(listed.Relationships.items(), ElementsAre("selectedRepo"));
  EXPECT_EQ(listed.Author, (domain::GitHubUser{"someone", "", ""}));
}

TEST_F(ClientTest, AnEmptyCurrentLoginClaimsNoRelationship) {
  // A null author, assignees without a login and a team review request (no login either).
  Value org = searchNode(1, "acme", "widgets", "2024-06-01T10:00:00Z");
  // With no current login, a plain comparison would match "" against a missing or empty login and
  // mark the row as authored, assigned or awaiting a review. Both payload shapes are tried, the
  // nested one here and the flat one below.
  org["author"] = nullptr;
  org["assignees"]["nodes"] = Value::array({{{"login", ""}}, {{"login", nullptr}}});
  org["reviewRequests"]["nodes"] = Value::array({{{"requestedReviewer", Value::object()}}});
  gh().on(asArgs(orgSearchArgs("acme")), FakeAnswer::ok(searchPage(1, {org})));
  Value listed = listEntry(2, "2024-06-01T11:00:00Z");
  listed["author"] = nullptr;
  listed["assignees"] = Value::array({{{"login", ""}}});
  listed["reviewRequests"] = Value::array({{{"__typename", "Team"}, {"slug", "core"}}});
  gh().on(asArgs(prListArgs("other/tool")),
          FakeAnswer::ok(base::json::dump(Value::array({listed}))));

  const domain::RepositoryRef tool{"github.com", "other", "tool", "", ""};
  InboxResult inbox = client_.ListPullRequests(ctx(), {{tool}, {"acme"}, ""});
  EXPECT_THAT(inbox.Errors, IsEmpty());
  ASSERT_EQ(inbox.Items.size(), 2u);
  for (const domain::PullRequestSummary& row : inbox.Items) {
    EXPECT_THAT(row.Relationships.items(), ElementsAre("selectedRepo")) << identity(row);
  }
}

TEST_F(ClientTest, InboxTruncationMessages) {
  std::vector<Value> nodes;
  for (int i = 1; i <= 100; ++i) nodes.push_back(searchNode(i, "big", "r", "2024-01-01T00:00:00Z"));
  gh().on(asArgs(orgSearchArgs("big")), FakeAnswer::ok(searchPage(250, nodes)));
  // The answer for "big" has already been turned into text, so archiving this node affects only
  // the answer for "Full".
  nodes[40]["repository"]["isArchived"] = true;
  gh().on(asArgs(orgSearchArgs("Full")), FakeAnswer::ok(searchPage(100, nodes)));

  InboxResult inbox = client_.ListPullRequests(ctx(), {{}, {"big"}, "me"});
  EXPECT_EQ(inbox.Items.size(), 100u);
  EXPECT_TRUE(inbox.Partial);
  EXPECT_EQ(inbox.Errors.at("organization:big"),
            "Showing 100 of 250 open pull requests from big, ordered by most recently updated. "
            "Narrow the source selection to review older work.");

  InboxResult full = client_.ListPullRequests(ctx(), {{}, {"Full"}, "me"});
  EXPECT_EQ(full.Items.size(), 99u);
  // GitHub announces 100 matches and delivers 100, but the archived row is dropped and 99 is less
  // than 100. The message therefore compares the announced total with the rows kept, not with the
  // nodes received.
  EXPECT_EQ(full.Errors.at("organization:Full"),
            "Showing 99 of 100 open pull requests from Full, ordered by most recently updated. "
            "Narrow the source selection to review older work.");
}

TEST_F(ClientTest, InboxFailingSourcesNeverFailTheListing) {
  gh().on(asArgs(orgSearchArgs("down")), FakeAnswer::fail(1, "gh: Server Error (HTTP 502)\n"));
  // nodes is an object where a list is needed. The JSON parses but has the wrong shape, and it
  // ends in the same fixed message as the broken JSON of o/bad.
  gh().on(asArgs(orgSearchArgs("garbled")), FakeAnswer::ok(R"({"data":{"search":{"nodes":{}}}})"));
  gh().on(asArgs(prListArgs("o/bad")), FakeAnswer::ok("{"));
  gh().on(asArgs(prListArgs("o/signedout")), FakeAnswer::fail(4, testing::kGhSignedOutStderr));
  // Two entries: number 4 with a time that cannot be parsed, and number 0, which no pull request
  // has. Neither one makes the source count as failed.
  gh().on(asArgs(prListArgs("o/good")),
          FakeAnswer::ok(base::json::dump(Value::array({listEntry(4, "x"), listEntry(0, "y")}))));

  InboxResult inbox = client_.ListPullRequests(ctx(), {{{"", "o", "bad", "", ""},
                                                        {"", "o", "signedout", "", ""},
                                                        {"", "-o", "dash", "", ""},
                                                        {"", "o", "bad name", "", ""},
                                                        {"", "o", "good", "", ""}},
                                                       {"down", "bad name", "garbled"},
                                                       "me"});
  EXPECT_TRUE(inbox.Partial);
  // Errors are keyed by source: "organization:" and the login, or "owner/name" for a repository.
  // Failed requests carry gh's words after the fixed sentence, while malformed answers and invalid
  // names have the fixed text alone.
  EXPECT_EQ(inbox.Errors, (std::map<std::string, std::string>{
                              {"organization:down",
                               std::string(InboxRequestFailed) +
                                   " (gh exited with code 1: exit status 1: gh: Server Error "
                                   "(HTTP 502))"},
                              {"organization:bad name", "Invalid organization name"},
                              {"organization:garbled", std::string(InboxMalformed)},
                              {"o/bad", std::string(InboxMalformed)},
                              {"o/signedout",
                               std::string(InboxRequestFailed) +
                                   " (gh exited with code 4: exit status 4: " +
                                   std::string(base::trimSpace(testing::kGhSignedOutStderr)) +
                                   ")"},
                              {"-o/dash", "Invalid repository name"},
                              {"o/bad name", "Invalid repository name"},
                          }));
  ASSERT_EQ(inbox.Items.size(), 1u);  // number 0 dropped; an unparsable time is the zero time
  EXPECT_EQ(inbox.Items[0].Ref.Number, 4);
  EXPECT_TRUE(inbox.Items[0].UpdatedAt.isZero());
  // Eight sources less the three invalid names leave five calls.
  EXPECT_EQ(gh().calls().size(), 5u);  // no process for an invalid name
}

TEST_F(ClientTest, InboxEmptyQuery) {
  InboxResult inbox = client_.ListPullRequests(ctx(), {});
  EXPECT_THAT(inbox.Items, IsEmpty());
  EXPECT_THAT(inbox.Errors, IsEmpty());
  EXPECT_FALSE(inbox.Partial);
  // Empty containers are written as [] and {} and not as null, so a reader of the JSON can iterate
  // over them without a check.
  EXPECT_EQ(base::json::encode(inbox), R"({"items":[],"errors":{},"partial":false})");
  EXPECT_THAT(gh().calls(), IsEmpty());
}

TEST_F(ClientTest, InboxRunsAtMostFourRequestsAndMergesInTaskOrder) {
  // Delays range from 80 to 239 ms (80 + rng() % 160) and are the same on every run because of the
  // fixed seed.
  std::mt19937 rng(42);
  std::vector<domain::RepositoryRef> repos;
  for (int i = 0; i < 12; ++i) {
    std::string name = fmt::format("r{}", i);
    // Equal update times: the result order is the merge order, which must be the task order
    // whatever order the random delays finish the requests in.
    gh().on(asArgs(prListArgs("o/" + name)),
            FakeAnswer()
                .sleep(std::chrono::milliseconds(80 + rng() % 160))
                .out(base::json::dump(Value::array({listEntry(1, "2024-01-01T00:00:00Z")}))));
    repos.push_back({"github.com", "o", name, "", ""});
  }
  InboxResult inbox = client_.ListPullRequests(ctx(), {repos, {}, "me"});
  ASSERT_EQ(inbox.Items.size(), 12u);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(inbox.Items[i].Ref.Repository.Name, fmt::format("r{}", i));
  std::vector<FakeCall> calls = gh().calls();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_LE(testing::maxConcurrentCalls(calls), 4u);
  EXPECT_GE(testing::maxConcurrentCalls(calls), 2u);
}

TEST_F(ClientTest, InboxHoldsTheFifthRequestUntilOneEnds) {
  const std::string release = fake_.dir().join("release-inbox");
  std::vector<std::string> orgs;
  for (int i = 0; i < 6; ++i) {
    orgs.push_back(fmt::format("org{}", i));
    gh().on(asArgs(orgSearchArgs(orgs.back())),
            FakeAnswer().waitFor(release).out(
                searchPage(1, {searchNode(i + 1, orgs.back(), "r", "2024-01-01T00:00:00Z")})));
  }
  // The same hold-and-release scheme as for the organization probes: four requests must be open,
  // and a fifth must not appear within 300 ms, before the file lets them finish.
  std::jthread releaser([&] {
    ASSERT_TRUE(gh().waitForCalls(4));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gh().calls().size(), 4u);
    testing::writeFile(release, "");
  });
  InboxResult inbox = client_.ListPullRequests(ctx(), {{}, orgs, "me"});
  releaser.join();
  ASSERT_EQ(inbox.Items.size(), 6u);
  // The update times are equal, so the rows keep the order in which the organizations were given,
  // and the numbers run from 1 to 6.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(inbox.Items[i].Ref.Number, i + 1);
  EXPECT_EQ(testing::maxConcurrentCalls(gh().calls()), 4u);
}

// --- Pull requests -------------------------------------------------------------------------------

const domain::PullRequestRef kPR{{"github.com", "octo", "repo", "", ""}, 7};
// API path of kPR. Owner, name and number are repeated here by hand, so the two constants have to
// be changed together.
const std::string kP = "repos/octo/repo/pulls/7";

// Builds the REST metadata. The head repository is a fork, which lets a test tell it from the
// base. With headRepo false it is null, as GitHub sends it once the fork is deleted. headSHA goes
// in unchecked, so a test can also pass an invalid one.
std::string metadataJSON(const std::string& headSHA, bool headRepo = true) {
  Value repo = {{"clone_url", "https://github.com/octo/repo.git"},
                {"owner", {{"login", "octo"}}},
                {"name", "repo"}};
  Value fork = {{"clone_url", "https://github.com/fork/repo.git"},
                {"owner", {{"login", "fork"}}},
                {"name", "repo"}};
  Value v = {{"number", 7},
             {"title", "Add things"},
             {"body", "Body"},
             {"html_url", "https://github.com/octo/repo/pull/7"},
             {"updated_at", "2024-02-03T04:05:06Z"},
             {"draft", false},
             {"user", {{"login", "author"}, {"avatar_url", "av"}}},
             {"base", {{"ref", "main"}, {"sha", kBaseSHA}, {"repo", repo}}},
             {"head", {{"ref", "topic"}, {"sha", headSHA}, {"repo", headRepo ? fork : Value()}}},
             {"additions", 10},
             {"deletions", 4},
             {"changed_files", 2},
             {"requested_reviewers", Value::array({{{"login", "rev"}}})},
             {"assignees", Value::array()},
             {"labels", Value::array({{{"name", "l1"}}})}};
  return base::json::dump(v);
}

// One page with one commit whose GitHub account is null. Only the name stored in the commit is
// left, so PullRequestCore expects an author with the name "N" and no login.
const std::string kCommits =
    R"([[{"sha":"c1","commit":{"message":"m","author":{"name":"N","date":"2024-01-01T00:00:00Z"}},"author":null}]])";

// Declares the two reads that make up the core, the metadata and the paginated commits. A second
// call replaces both answers, which PullRequestCoreFailures relies on.
void declareCore(testing::FakeTool& gh, const std::string& metadata) {
  gh.on({"api", kP}, FakeAnswer::ok(metadata));
  gh.on({"api", "--paginate", "--slurp", kP + "/commits?per_page=100"}, FakeAnswer::ok(kCommits));
}

TEST_F(ClientTest, PullRequestCore) {
  declareCore(gh(), metadataJSON(std::string(40, 'C')));
  auto detail = client_.GetPullRequestCore(ctx(), kPR);
  ASSERT_TRUE(detail) << detail.error().text();
  const domain::PullRequest& pr = detail->PullRequest;
  // The clone URL is taken from the base repository in the answer, since kPR has none; the ID
  // stays empty.
  EXPECT_EQ(pr.Ref,
            (domain::PullRequestRef{
                {"github.com", "octo", "repo", "https://github.com/octo/repo.git", ""}, 7}));
  EXPECT_EQ(pr.HeadRepository, (domain::RepositoryRef{"github.com", "fork", "repo",
                                                      "https://github.com/fork/repo.git", ""}));
  EXPECT_EQ(pr.HeadSHA, std::string(40, 'C'));  // upper-case hexadecimal passes
  EXPECT_EQ(pr.BaseSHA, kBaseSHA);
  EXPECT_EQ(pr.HeadRef, "topic");
  EXPECT_EQ(pr.Author, (domain::GitHubUser{"author", "", "av"}));
  EXPECT_THAT(pr.Labels.items(), ElementsAre("l1"));
  ASSERT_EQ(pr.RequestedReviewers.size(), 1u);
  ASSERT_EQ(pr.Commits.size(), 1u);
  EXPECT_EQ(pr.Commits[0].Author, (domain::GitHubUser{"", "N", ""}));
  // The core load does not read reviews, but it leaves an empty list and not a null one.
  EXPECT_TRUE(pr.Reviews.empty());
  EXPECT_FALSE(pr.Reviews.isNull());
  EXPECT_EQ(gh().calls().size(), 2u);
}

TEST_F(ClientTest, PullRequestCoreFailures) {
  declareCore(gh(), metadataJSON(std::string(39, 'c')));
  EXPECT_EQ(client_.GetPullRequestCore(ctx(), kPR).error().text(),
            "pull request returned an invalid head revision");
  // The revision is valid this time, so the missing head repository is what makes the load fail.
  declareCore(gh(), metadataJSON(kHeadSHA, false));
  EXPECT_EQ(client_.GetPullRequestCore(ctx(), kPR).error().text(),
            "pull request repository is unavailable");

  // Both reads fail and the metadata's error is the one reported. When the metadata succeeds again
  // below, the error of the commits comes through.
  gh().on({"api", kP}, FakeAnswer::fail(1, testing::kGhNotFoundStderr));
  gh().on({"api", "--paginate", "--slurp", kP + "/commits?per_page=100"},
          FakeAnswer::fail(2, "boom\n"));
  EXPECT_EQ(client_.GetPullRequestCore(ctx(), kPR).error().text(),
            "load pull request: gh exited with code 1: exit status 1: " +
                std::string(base::trimSpace(testing::kGhNotFoundStderr)));
  gh().on({"api", kP}, FakeAnswer::ok(metadataJSON(kHeadSHA)));
  EXPECT_EQ(client_.GetPullRequestCore(ctx(), kPR).error().text(),
            "load pull request commits: gh exited with code 2: exit status 2: boom");
  // Not classified: the pull-request reads report the runner's error.
  EXPECT_EQ(FindAuthError(client_.GetPullRequestCore(ctx(), kPR).error()), nullptr);

  // Forgets the calls made so far, so that the check at the end covers just the refused
  // references.
  gh().reset();
  // One defect per reference: the number 0, an owner with a leading dash, and a space in the name.
  for (const domain::PullRequestRef& bad :
       {domain::PullRequestRef{{"", "octo", "repo", "", ""}, 0},
        domain::PullRequestRef{{"", "-octo", "repo", "", ""}, 1},
        domain::PullRequestRef{{"", "octo", "re po", "", ""}, 1}}) {
    EXPECT_EQ(client_.GetPullRequestCore(ctx(), bad).error().text(),
              "invalid pull request reference");
    EXPECT_EQ(client_.GetPullRequestContext(ctx(), bad, kHeadSHA).error().text(),
              "invalid pull request context reference");
  }
  // The revision becomes part of the check-runs path, and a symbolic name is refused where a full
  // hexadecimal revision is needed.
  EXPECT_EQ(client_.GetPullRequestContext(ctx(), kPR, "HEAD").error().text(),
            "invalid pull request context reference");
  EXPECT_THAT(gh().calls(), IsEmpty());
}

const std::vector<testing::FakeArg> kReviewsArgs = {"api", "--paginate", "--slurp",
                                                    kP + "/reviews?per_page=100"};
const std::vector<testing::FakeArg> kCommentsArgs = {"api", "--paginate", "--slurp",
                                                     kP + "/comments?per_page=100"};
// Check runs belong to a commit and not to a pull request, hence the head revision in the path
// instead of kP.
const std::vector<testing::FakeArg> kChecksArgs = {
    "api", "--paginate", "--slurp",
    "repos/octo/repo/commits/" + kHeadSHA + "/check-runs?per_page=100"};

// Declares the three reads behind the context; only the answer for the checks varies. The reviews
// share one submission time and arrive with the higher ID first, and the second page of comments
// is empty, so sorting and page joining are exercised whenever this succeeds.
void declareContext(testing::FakeTool& gh, FakeAnswer checks) {
  gh.on(kReviewsArgs,
        FakeAnswer::ok(R"([[{"id":2,"state":"APPROVED","submitted_at":"2024-01-02T00:00:00Z"},
                                          {"id":1,"state":"COMMENTED","submitted_at":"2024-01-02T00:00:00Z"}]])"));
  gh.on(kCommentsArgs, FakeAnswer::ok(R"([[{"id":3,"path":"a.cc","line":4,"side":"RIGHT"}],[]])"));
  gh.on(kChecksArgs, std::move(checks));
}

TEST_F(ClientTest, PullRequestContext) {
  // A page of check runs is an object with a check_runs list, unlike the bare arrays of the other
  // two reads.
  declareContext(gh(), FakeAnswer::ok(R"([{"check_runs":[{"id":9,"name":"lint","status":"completed",
      "conclusion":"failure"},{"id":7,"name":"Build","status":"in_progress"}]}])"));
  auto context = client_.GetPullRequestContext(ctx(), kPR, kHeadSHA);
  ASSERT_TRUE(context) << context.error().text();
  ASSERT_EQ(context->Reviews.size(), 2u);
  // The submission times are equal, so the ID decides and 1 comes before 2.
  EXPECT_EQ(context->Reviews[0].ID, 1);
  ASSERT_EQ(context->ReviewComments.size(), 1u);
  EXPECT_EQ(context->ReviewComments[0].Line, 4);
  ASSERT_EQ(context->CheckRuns.size(), 2u);
  // "Build" comes second in the answer and first in the result: the runs are sorted, not passed on
  // as received.
  EXPECT_EQ(context->CheckRuns[0].Name, "Build");
  EXPECT_EQ(context->CheckRuns[1].Conclusion, "failure");
  EXPECT_EQ(gh().calls().size(), 3u);

  EXPECT_EQ(base::json::encode(PullRequestContext{}),
            R"({"reviews":[],"reviewComments":[],"checkRuns":[]})");
}

TEST_F(ClientTest, CheckRunsThatCannotBeSeenAreNoCheckRuns) {
  // These answers mean that the checks do not exist or that the token may not see them, and both
  // count as an empty list. The reviews must still be returned, and the JSON that gh prints on its
  // standard output beside the error is not taken for a page.
  for (const std::string& err :
       {std::string(testing::kGhNotFoundStderr),
        std::string("gh: Resource not accessible by integration (HTTP 403)\n"),
        std::string("gh: Resource not accessible by personal access token "
                    "(HTTP 403)\n")}) {
    declareContext(gh(), FakeAnswer::fail(1, err).out(R"({"message":"x"})"));
    auto context = client_.GetPullRequestContext(ctx(), kPR, kHeadSHA);
    ASSERT_TRUE(context) << err << context.error().text();
    EXPECT_THAT(context->CheckRuns, IsEmpty()) << err;
    EXPECT_EQ(context->Reviews.size(), 2u);
  }
}

TEST_F(ClientTest, CheckRunsThatFailedAreAnError) {
  // Reading these as "no check runs" would let the CI gate pass a pull request with red checks.
  const std::pair<int, std::string> failures[] = {
      {1, "gh: API rate limit exceeded for user ID 1. (HTTP 403)\n"},
      {1, "gh: You have exceeded a secondary rate limit. (HTTP 403)\n"},
      {1, "gh: Server Error (HTTP 502)\n"},
      {1, "gh: Service Unavailable (HTTP 503)\n"},
      {1, "error connecting to api.github.com\ncheck your internet connection\n"},
      {1, "gh: Bad credentials (HTTP 401)\n"},
      {4, std::string(testing::kGhSignedOutStderr)},
      {1, "gh: Must have admin rights to Repository. (HTTP 403)\n"},
  };
  // Three of these failures have status 403, the same as two of the tolerated ones above, so the
  // status alone cannot decide; gh's wording does. A change to the rule has to satisfy both lists.
  for (const auto& [code, err] : failures) {
    declareContext(gh(), FakeAnswer::fail(code, err));
    auto context = client_.GetPullRequestContext(ctx(), kPR, kHeadSHA);
    ASSERT_FALSE(context) << err;
    EXPECT_EQ(context.error().text(), "load pull request checks: gh exited with code " +
                                          std::to_string(code) + ": exit status " +
                                          std::to_string(code) + ": " +
                                          std::string(base::trimSpace(err)))
        << err;
  }

  // Output beyond the read limit.
  std::string big = fake_.dir().join("big.json");
  // One byte more than the 16777216 allowed for a read. The content is irrelevant, because the
  // limit has to strike before anything is parsed.
  testing::writeFile(big, std::string(16777217, ' '));
  declareContext(gh(), FakeAnswer().outFile(big));
  auto tooBig = client_.GetPullRequestContext(ctx(), kPR, kHeadSHA);
  ASSERT_FALSE(tooBig);
  EXPECT_THAT(tooBig.error().text(), StartsWith("load pull request checks: "));
  EXPECT_TRUE(base::is(tooBig.error(), process::ErrOutputLimitExceeded));
}

TEST_F(ClientTest, ContextFailuresInOrder) {
  // Comments and checks both fail and the comments' error is reported; once the reviews fail too,
  // theirs takes over. Errors are thus ranked reviews, comments, checks.
  declareContext(gh(), FakeAnswer::fail(1, "gh: Server Error (HTTP 502)\n"));
  gh().on(kCommentsArgs, FakeAnswer::fail(3));
  EXPECT_EQ(client_.GetPullRequestContext(ctx(), kPR, kHeadSHA).error().text(),
            "load pull request review comments: gh exited with code 3: exit status 3");
  gh().on(kReviewsArgs, FakeAnswer::fail(2));
  EXPECT_EQ(client_.GetPullRequestContext(ctx(), kPR, kHeadSHA).error().text(),
            "load pull request reviews: gh exited with code 2: exit status 2");

  // Replaces all three answers, so the failures above are gone and only the checks are malformed.
  // Malformed comments then take precedence over them, so parse errors follow the same ranking.
  declareContext(gh(), FakeAnswer::ok("[{\"check_runs\":{}}]"));
  EXPECT_THAT(client_.GetPullRequestContext(ctx(), kPR, kHeadSHA).error().text(),
              StartsWith("parse pull request check runs: "));
  gh().on(kCommentsArgs, FakeAnswer::ok("[[1]]"));
  EXPECT_THAT(client_.GetPullRequestContext(ctx(), kPR, kHeadSHA).error().text(),
              StartsWith("parse pull request review comments: "));
}

TEST_F(ClientTest, CancelledContextLoadIsTheContextError) {
  // This file is never written, so the read of the reviews can end only by being cancelled.
  std::string release = fake_.dir().join("never");
  declareContext(gh(), FakeAnswer::ok("[]"));
  gh().on(kReviewsArgs, FakeAnswer().waitFor(release));
  auto [cctx, cancel] = base::withCancel(base::Context::background());
  // Waits for the three reads to have started, then another 50 ms, so that the cancellation hits a
  // load under way. The init capture copies the structured binding cancel into the lambda, and the
  // jthread joins by itself when the test ends.
  std::jthread canceller([&, cancel = cancel] {
    gh().waitForCalls(3);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto context = client_.GetPullRequestContext(cctx, kPR, kHeadSHA);
  ASSERT_FALSE(context);
  // The bare context error, without "load pull request reviews" around it, so a caller can
  // recognise a cancellation by comparing.
  EXPECT_TRUE(context.error().sameAs(base::ErrCanceled)) << context.error().text();
}

TEST_F(ClientTest, GetPullRequestLoadsBothHalves) {
  declareCore(gh(), metadataJSON(kHeadSHA));
  // A 404 for the checks is a tolerated case, so the whole load still succeeds, with a list of
  // check runs that is empty but not null.
  declareContext(gh(), FakeAnswer::fail(1, testing::kGhNotFoundStderr));
  auto detail = client_.GetPullRequest(ctx(), kPR);
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->PullRequest.Reviews.size(), 2u);
  EXPECT_EQ(detail->PullRequest.ReviewComments.size(), 1u);
  EXPECT_TRUE(detail->PullRequest.CheckRuns.empty());
  EXPECT_FALSE(detail->PullRequest.CheckRuns.isNull());
  // Two reads for the core and three for the context.
  EXPECT_EQ(gh().calls().size(), 5u);

  gh().on(kReviewsArgs, FakeAnswer::fail(1));
  EXPECT_EQ(client_.GetPullRequest(ctx(), kPR).error().text(),
            "load pull request reviews: gh exited with code 1: exit status 1");
}

// --- Writes --------------------------------------------------------------------------------------

TEST_F(ClientTest, PublishReviewPostsThePayloadByteForByte) {
  const std::vector<testing::FakeArg> args = {"api",           "--method", "POST",
                                              kP + "/reviews", "--input",  "-"};
  const std::string payload = " {\"commit_id\": \"" + kHeadSHA +
                              "\", \"body\":\"Looks good \\u00e9\",\n "
                              "\"event\":\"COMMENT\",\"comments\":[{\"path\":\"a.go\","
                              "\"start_line\":1,\"start_side\":\"RIGHT\",\"line\":3,\"side\":"
                              "\"RIGHT\",\"body\":\"nit\"}]}\n";
  const std::string response = R"({"id":123456789012,"html_url":"https://github.com/r"})";
  gh().on(args, {FakeAnswer::ok(response), FakeAnswer::fail(1, "gh: Unprocessable (HTTP 422)\n")});

  auto posted = client_.PublishReview(ctx(), kPR, payload);
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(*posted, response);
  std::vector<FakeCall> calls = gh().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, payload);

  base::Error refused = client_.PublishReview(ctx(), kPR, payload).error();
  EXPECT_EQ(refused.text(),
            "publish GitHub review: gh exited with code 1: exit status 1: gh: Unprocessable "
            "(HTTP 422)");
  ASSERT_NE(FindWriteRefused(refused), nullptr);
  // The status is taken from the "(HTTP 422)" in gh's message, because gh's exit code is just 1.
  EXPECT_EQ(FindWriteRefused(refused)->Status, 422);

  using namespace std::string_literals;
  // The s suffix keeps the full length: built from a plain char pointer, the last two texts would
  // end at the NUL and become valid objects. Here the NUL and whatever follows count as trailing
  // data and are refused, just like the second object in "{} {}".
  for (const std::string& bad : {""s, "{"s, "{} {}"s, "nope"s, "{\"event\":\"COMMENT\"}\0garbage"s,
                                 "{\"event\":\"COMMENT\"}\0"s}) {
    base::Error invalid = client_.PublishReview(ctx(), kPR, bad).error();
    EXPECT_EQ(invalid.text(), "invalid publish request");
    EXPECT_NE(FindWriteRefused(invalid), nullptr);  // nothing was sent
  }
  EXPECT_EQ(client_.PublishReview(ctx(), {{"", "octo", "repo", "", ""}, 0}, "{}").error().text(),
            "invalid publish request");
  // One accepted post and one refused by GitHub; the invalid payloads and the invalid reference
  // never reached gh.
  EXPECT_EQ(gh().calls().size(), 2u);
}

// A failed write says what gh said, and tells the writes GitHub certainly did not carry out
// from those it may have.
TEST_F(ClientTest, FailedWritesCarryGitHubsWords) {
  const std::vector<testing::FakeArg> args = {"api",           "--method", "POST",
                                              kP + "/reviews", "--input",  "-"};
  const std::string prefix = "publish GitHub review: gh exited with code ";
  // 151 two-byte characters and "x": the 300th byte from the end is the second half of one.
  std::string longWords;
  // 2 × 151 + 1 = 303 bytes. The last 300 would start at offset 3, inside the second character, so
  // the cut moves on to offset 4 and 299 bytes remain, which is the substr(4) expected below.
  for (int i = 0; i < 151; ++i) longWords += "\xC3\xA9";
  longWords += "x";
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string text;
    // Three outcomes have to stay apart: a status such as 422 when GitHub refused the write, 0
    // when the request was never sent, and none when the write may have been carried out.
    std::optional<int> refused;  // the WriteRefused status, or none
  };
  // gh's text is trimmed at both ends but keeps its inner line breaks. In the case with invalid
  // UTF-8 the adjacent bytes \xff\xfe give a single U+FFFD, while the escape, the bell and the
  // carriage return give one each.
  const Case cases[] = {
      {"a validation refusal",
       FakeAnswer::fail(1, "\n  gh: Validation Failed (HTTP 422)\n"
                           "Review comments is invalid\n  "),
       prefix + "1: exit status 1: gh: Validation Failed (HTTP 422)\nReview comments is invalid",
       422},
      {"a server error may have been carried out", FakeAnswer::fail(1, "HTTP 502: Bad Gateway\n"),
       prefix + "1: exit status 1: HTTP 502: Bad Gateway", std::nullopt},
      {"a network failure", FakeAnswer::fail(1, "error connecting to api.github.com\n"),
       prefix + "1: exit status 1: error connecting to api.github.com", std::nullopt},
      {"signed out: nothing was sent",
       FakeAnswer::fail(4, std::string(testing::kGhSignedOutStderr)),
       prefix + "4: exit status 4: " +
           std::string(base::trimSpace(testing::kGhSignedOutStderr)),
       0},
      {"silent", FakeAnswer::fail(1), prefix + "1: exit status 1", std::nullopt},
      {"at most 300 bytes from the end, cut on a character",
       FakeAnswer::fail(1, longWords + "\n"), prefix + "1: exit status 1: " + longWords.substr(4),
       std::nullopt},
      // Bytes that are no text, and control characters but the line feed and the tab, show as
      // U+FFFD; the cut comes after, so the replacements count.
      {"invalid UTF-8 and control characters",
       FakeAnswer::fail(1, "gh: Bad \xff\xfe Gateway\x1b[0m\x07\t(HTTP 502)\r\nsee \xC3\n"),
       prefix + "1: exit status 1: gh: Bad \uFFFD Gateway\uFFFD[0m\uFFFD\t(HTTP 502)\uFFFD\nsee "
                "\uFFFD",
       std::nullopt},
      // The words are the end of what gh wrote; the refusal is read from all of it.
      {"a refusal followed by binary noise",
       FakeAnswer::fail(1, "gh: Not Found (HTTP 404)\n" + std::string(4000, '\x01')),
       prefix + "1: exit status 1: " +
           [] {
             // The 4000 control bytes turn into 12000 bytes of replacements, of which the last 300
             // are kept. The words "HTTP 404" are therefore gone from the text, and the status can
             // only come from the uncut output.
             std::string replaced;
             // 300 bytes: 100 replacements of three bytes each.
             for (int i = 0; i < 100; ++i) replaced += "\uFFFD";
             return replaced;
           }(),
       404},
  };
  for (const Case& c : cases) {
    gh().on(args, c.answer);
    base::Expected<std::string> got = client_.PublishReview(ctx(), kPR, "{}");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
    const WriteRefused* refused = FindWriteRefused(got.error());
    // Turns a null pointer into nullopt, so that "no refusal" and "a refusal with status 0" remain
    // different results.
    EXPECT_EQ(refused ? std::optional<int>(refused->Status) : std::nullopt, c.refused) << c.name;
  }
}

// A write that ends without GitHub's answer is never a refusal, whatever gh had written: the
// review may have been created.
TEST_F(ClientTest, AWriteCutShortIsNoRefusal) {
  const std::vector<testing::FakeArg> args = {"api",           "--method", "POST",
                                              kP + "/reviews", "--input",  "-"};
  // Far longer than the 300 ms allowed below, so the deadline ends the write before gh has
  // answered.
  gh().on(args, FakeAnswer().sleep(10s));
  {
    auto [limited, release] = base::withTimeout(ctx(), 300ms);
    base::Expected<std::string> got = client_.PublishReview(limited, kPR, "{}");
    release();
    ASSERT_FALSE(got);
    EXPECT_EQ(FindWriteRefused(got.error()), nullptr) << got.error().text();
  }
  for (int signal : {SIGKILL, SIGTERM}) {
    FakeAnswer killed;
    // Read by itself, this text is the 422 refusal of the previous test. Because a signal ended
    // gh, it must not count as one; the runner reports such an end as code -1.
    killed.err("gh: Validation Failed (HTTP 422)\n").killedBy(signal);
    gh().on(args, killed);
    base::Expected<std::string> got = client_.PublishReview(ctx(), kPR, "{}");
    ASSERT_FALSE(got) << signal;
    EXPECT_EQ(FindWriteRefused(got.error()), nullptr) << got.error().text();
    EXPECT_THAT(got.error().text(), StartsWith("publish GitHub review: gh exited with code -1: signal: ")) << signal;
  }
}

TEST_F(ClientTest, ListReviews) {
  // The second page of the first answer is empty and must add nothing. The author is read from
  // user and the revision from commit_id.
  gh().on({"api", "--paginate", "--slurp", kP + "/reviews?per_page=100"},
          {FakeAnswer::ok(R"([[{"id":11,"user":{"login":"rev"},"body":"fine","state":"APPROVED",)"
                          R"("html_url":"https://github.com/r/11","commit_id":"abc",)"
                          R"("submitted_at":"2026-01-01T00:00:00Z"}],[]])"),
           FakeAnswer::fail(1, "HTTP 502: Bad Gateway\n")});
  auto reviews = client_.ListReviews(ctx(), kPR);
  ASSERT_TRUE(reviews) << reviews.error().text();
  ASSERT_EQ(reviews->size(), 1u);
  EXPECT_EQ((*reviews)[0].ID, 11);
  EXPECT_EQ((*reviews)[0].Author.Login, "rev");
  EXPECT_EQ((*reviews)[0].CommitSHA, "abc");
  EXPECT_EQ((*reviews)[0].Body, "fine");
  EXPECT_EQ(client_.ListReviews(ctx(), kPR).error().text(),
            "load pull request reviews: gh exited with code 1: exit status 1: HTTP 502: Bad "
            "Gateway");
}

// Every page of one review's comments, with their anchors as GitHub gives them.
TEST_F(ClientTest, ListReviewComments) {
  gh().on(
      testing::reviewCommentsArgs(kP, 11),
      {FakeAnswer::ok(R"([[{"id":21,"pull_request_review_id":11,"user":{"login":"rev"},)"
                      R"("path":"a.cc","line":4,"side":"LEFT","start_line":2,)"
                      R"("start_side":"LEFT","body":"first",)"
                      R"("created_at":"2026-01-01T00:00:00Z"}],)"
                      R"([{"id":22,"pull_request_review_id":11,"path":"b.cc","line":9,)"
                      R"("side":"RIGHT","body":"second","created_at":"2026-01-01T00:00:01Z"}]])"),
       FakeAnswer::fail(1, "gh: Bad Gateway (HTTP 502)\n")});
  auto comments = client_.ListReviewComments(ctx(), kPR, 11);
  ASSERT_TRUE(comments) << comments.error().text();
  ASSERT_EQ(comments->size(), 2u);
  const domain::PullRequestReviewComment& first = (*comments)[0];
  EXPECT_EQ(first.ID, 21);
  EXPECT_EQ(first.ReviewID, 11);
  EXPECT_EQ(first.Path, "a.cc");
  EXPECT_EQ(first.Line, 4);
  EXPECT_EQ(first.Side, "LEFT");
  EXPECT_EQ(first.StartLine, 2);
  EXPECT_EQ(first.Body, "first");
  EXPECT_EQ((*comments)[1].ID, 22);
  EXPECT_EQ(client_.ListReviewComments(ctx(), kPR, 11).error().text(),
            "load pull request review comments: gh exited with code 1: exit status 1: gh: Bad "
            "Gateway (HTTP 502)");
  // A review ID GitHub cannot have is refused without asking.
  for (int64_t bad : {0, -3}) {
    EXPECT_EQ(client_.ListReviewComments(ctx(), kPR, bad).error().text(),
              "invalid pull request review reference");
  }
  // Just the success and the failure; the IDs 0 and -3 added no call.
  EXPECT_EQ(gh().calls().size(), 2u);
}

TEST_F(ClientTest, ReplyToReviewComment) {
  const std::vector<testing::FakeArg> args = {
      "api", "--method", "POST", kP + "/comments/55/replies", "--input", "-"};
  // Three answers in order: a proper reply, one that claims to answer comment 54 instead of 55,
  // and a refusal by GitHub.
  gh().on(args, {FakeAnswer::ok(R"({"id":56,"in_reply_to_id":55,"pull_request_review_id":9,
                     "path":"a.cc","body":"  Thanks!\n","side":"RIGHT","line":3,
                     "html_url":"https://github.com/octo/repo/pull/7#discussion_r56",
                     "created_at":"2024-01-01T00:00:00Z","user":{"login":"me"}})"),
                 FakeAnswer::ok(R"({"id":56,"in_reply_to_id":54,"html_url":"h"})"),
                 FakeAnswer::fail(1, "gh: Not Found (HTTP 404)\n")});

  auto reply = client_.ReplyToReviewComment(ctx(), kPR, 55, "  Thanks!\n");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->ID, 56);
  EXPECT_EQ(reply->ReplyToID, 55);
  EXPECT_EQ(reply->ReviewID, 9);
  EXPECT_EQ(reply->Author.Login, "me");
  EXPECT_EQ(reply->URL, "https://github.com/octo/repo/pull/7#discussion_r56");
  ASSERT_EQ(gh().calls().size(), 1u);
  // Surrounding spaces and the newline are sent as written, although a body made of nothing but
  // such characters is refused below.
  EXPECT_EQ(gh().calls()[0].input, R"({"body":"  Thanks!\n"})");  // not trimmed

  // gh succeeded, so the reply exists, but the confirmation names another comment. The error says
  // that it was published, because a plain failure text would invite a second, duplicate reply.
  EXPECT_EQ(client_.ReplyToReviewComment(ctx(), kPR, 55, "again").error().text(),
            "reply was published on GitHub but confirmation was malformed");
  EXPECT_EQ(client_.ReplyToReviewComment(ctx(), kPR, 55, "again").error().text(),
            "publish GitHub review thread reply: gh exited with code 1: exit status 1: gh: Not "
            "Found (HTTP 404)");

  // 65536 characters is the longest reply accepted; the same text with one more x is refused
  // below.
  const std::string longest(65536, 'x');
  gh().on(args, FakeAnswer::ok(R"({"id":57,"in_reply_to_id":55,"html_url":"h"})"));
  EXPECT_TRUE(client_.ReplyToReviewComment(ctx(), kPR, 55, longest));
  EXPECT_EQ(gh().calls().back().input, R"({"body":")" + longest + R"("})");

  // Drops the calls recorded so far, so the final check can show that none of the refused replies
  // started a process.
  gh().reset();
  const std::string refused = "invalid review thread reply";
  EXPECT_EQ(client_.ReplyToReviewComment(ctx(), kPR, 55, longest + "x").error().text(), refused);
  EXPECT_EQ(client_.ReplyToReviewComment(ctx(), kPR, 55, " \t\n").error().text(), refused);
  // The UTF-8 bytes of U+00A0 and U+3000: Unicode spaces count as blank too, not only the ASCII
  // ones tried above.
  EXPECT_EQ(client_.ReplyToReviewComment(ctx(), kPR, 55, "\xC2\xA0\xE3\x80\x80").error().text(),
            refused);
  EXPECT_EQ(client_.ReplyToReviewComment(ctx(), kPR, 0, "x").error().text(), refused);
  EXPECT_EQ(client_.ReplyToReviewComment(ctx(), {{"", "octo", "repo", "", ""}, 0}, 55, "x")
                .error()
                .text(),
            refused);
  EXPECT_EQ(client_.ReplyToReviewComment(ctx(), {{"", "-octo", "repo", "", ""}, 7}, 55, "x")
                .error()
                .text(),
            refused);
  EXPECT_THAT(gh().calls(), IsEmpty());
}

// --- gh's own words ------------------------------------------------------------------------------

// Every call whose gh run fails says what gh said, once, after the runner's own text; the
// classified ones say it after their sentence. The account's own check stays the sentence.
TEST_F(ClientTest, EveryFailedCallCarriesGhsOwnWords) {
  const std::string said =
      "error connecting to api.github.com\ncheck your internet connection or "
      "https://githubstatus.com";
  // Every argument list of up to 12 arguments fails so.
  for (size_t n = 1; n <= 12; ++n) {
    // One glob stands for one argument, so each length needs a declaration of its own. The
    // newlines around the text check that it is trimmed before it is quoted.
    gh().on(std::vector<testing::FakeArg>(n, testing::FakeArg::glob("*")),
            FakeAnswer::fail(1, "\n" + said + "\n"));
  }
  const std::string runner = "gh exited with code 1: exit status 1: " + said;
  const std::string unreachable = std::string(AuthUnreachableMessage) + " (" + runner + ")";
  // Accepts the different result types of the client. A success becomes "no failure", so it
  // appears as a text mismatch naming the case, and error() is never called on a successful
  // result.
  auto text = [](const auto& result) {
    return result ? std::string("no failure") : result.error().text();
  };
  const domain::RepositoryRef repo{"github.com", "octo", "repo", "", ""};
  // One query with two failing sources. Both inbox cases below run it in full and then look at a
  // different key of the error map.
  PullRequestQuery inbox;
  inbox.Organizations = {"acme"};
  inbox.Repositories = {repo};
  struct Case {
    std::string name;
    // Wraps a call so that methods with different result types fit into one table, each reduced to
    // its error text.
    std::function<std::string()> call;
    std::string text;
  };
  // The expected texts show where errors are classified: the account, organization and repository
  // calls say that GitHub is unreachable, while pull request reads, the inbox and writes report
  // the runner's text under their own heading. A pull request with its context fails on the core
  // read, before the context matters.
  const Case cases[] = {
      {"pull request", [&] { return text(client_.GetPullRequestCore(ctx(), kPR)); },
       "load pull request: " + runner},
      {"pull request with context", [&] { return text(client_.GetPullRequest(ctx(), kPR)); },
       "load pull request: " + runner},
      {"context", [&] { return text(client_.GetPullRequestContext(ctx(), kPR, kHeadSHA)); },
       "load pull request reviews: " + runner},
      {"reviews", [&] { return text(client_.ListReviews(ctx(), kPR)); },
       "load pull request reviews: " + runner},
      {"review comments", [&] { return text(client_.ListReviewComments(ctx(), kPR, 5)); },
       "load pull request review comments: " + runner},
      {"inbox organization",
       [&] { return client_.ListPullRequests(ctx(), inbox).Errors["organization:acme"]; },
       std::string(InboxRequestFailed) + " (" + runner + ")"},
      {"inbox repository",
       [&] { return client_.ListPullRequests(ctx(), inbox).Errors["octo/repo"]; },
       std::string(InboxRequestFailed) + " (" + runner + ")"},
      {"organizations", [&] { return text(client_.ListOrganizations(ctx())); },
       "list GitHub organizations: " + unreachable},
      {"accessible repositories",
       [&] { return text(client_.ListAccessibleRepositoriesPage(ctx(), {})); },
       "list accessible GitHub repositories: " + unreachable},
      {"owner repositories",
       [&] { return text(client_.ListOwnerRepositories(ctx(), {.Owner = "octo"})); },
       "list repositories for octo: " + unreachable},
      {"repository search",
       [&] {
         // The fields that are not named keep their defaults, so a change to the order of the
         // other fields does not affect this call.
         return text(client_.SearchOwnerRepositories(ctx(), {.Owner = "octo", .Query = "w"}));
       },
       "search repositories for octo: " + unreachable},
      {"repository", [&] { return text(client_.GetRepository(ctx(), repo)); },
       "load repository octo/repo: " + unreachable},
      {"every repository", [&] { return text(client_.ListRepositories(ctx(), {})); },
       "list GitHub repositories: " + unreachable},
      {"review", [&] { return text(client_.PublishReview(ctx(), kPR, "{}")); },
       "publish GitHub review: " + runner},
      {"thread reply", [&] { return text(client_.ReplyToReviewComment(ctx(), kPR, 5, "Thanks")); },
       "publish GitHub review thread reply: " + runner},
      {"account", [&] { return text(client_.CurrentUser(ctx())); },
       std::string(AuthUnreachableMessage)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.text) << c.name;

  // The words are found through the wrapping, and the classification is kept beside them.
  base::Error repository = client_.GetRepository(ctx(), repo).error();
  ASSERT_NE(FindAuthError(repository), nullptr);
  EXPECT_EQ(FindAuthError(repository)->Kind, AuthNetworkUnavailable);
  EXPECT_EQ(FindAuthError(repository)->Message, AuthUnreachableMessage);
  // The words can also be fetched on their own, trimmed and without the runner's exit code in
  // front, so a caller need not cut them out of the full text.
  ASSERT_NE(base::as<process::ToolWords>(repository), nullptr);
  EXPECT_EQ(base::as<process::ToolWords>(repository)->Text, said);
}

}  // namespace
}  // namespace tamberlow::github
