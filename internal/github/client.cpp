/*
 * Answers questions about GitHub accounts, repositories and pull requests, and posts reviews and
 * replies, by running the gh command line tool. Caller input is checked before it becomes gh
 * arguments; run and write then add the time and output limits, and the output of a read goes
 * through a parse function. The inbox, the organization checks and the pull request loads run
 * several gh processes at once, each storing into its own slot, and look at the slots in a fixed
 * order afterwards. Most failures end the call with an error, but the inbox and the organization
 * checks record them per source and go on.
 */
#include "internal/github/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/parallel.h"
#include "internal/base/text.h"
#include "internal/github/parse.h"
#include "internal/process/failure.h"

namespace tamberlow::github {

namespace json = base::json;

namespace {

// These limits apply to each gh process, not to a whole call: ListRepositories runs one process
// for the viewer and one per organization in turn, so three organizations may take up to four
// times 45 seconds.
constexpr auto kReadTimeout = std::chrono::seconds(45);
constexpr int64_t kReadMaxOutput = 16777216;
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr int64_t kWriteMaxOutput = 4194304;

// At most this many gh processes at once for the inbox and the organization probes.
constexpr size_t kFanOut = 4;

constexpr size_t kMaxCursorBytes = 4096;
constexpr size_t kMaxSearchBytes = 256;
constexpr int64_t kMaxAccessiblePage = 1000000;

// Fetches one page per call. Leaving $after out of the request makes it null, which GitHub takes
// as the first page. Archived repositories are filtered out by GitHub itself, so they do not use
// up places on a page.
constexpr std::string_view kOwnerRepositoriesQuery =
    "query=query($owner:String!,$first:Int!,$after:String){repositoryOwner(login:$owner){"
    "repositories(first:$first,after:$after,isArchived:false,ownerAffiliations:[OWNER],orderBy:{"
    "field:NAME,direction:ASC}){totalCount nodes{id name nameWithOwner url isPrivate isArchived "
    "description updatedAt owner{login}} pageInfo{hasNextPage endCursor}}}}";

constexpr std::string_view kSearchRepositoriesQuery =
    "query=query($search:String!,$first:Int!,$after:String){search(type:REPOSITORY,query:$search,"
    "first:$first,after:$after){repositoryCount nodes{... on Repository{id name nameWithOwner url "
    "isPrivate isArchived description updatedAt owner{login}}} pageInfo{hasNextPage endCursor}}}";

// The cursor variable must be called $endCursor and the answer must carry pageInfo with
// hasNextPage and endCursor: gh api --paginate looks for exactly these to fetch the following
// pages. The same holds for the organization query below.
constexpr std::string_view kViewerRepositoriesQuery =
    "query=query($endCursor:String){viewer{repositories(first:100,after:$endCursor,affiliations:["
    "OWNER,COLLABORATOR,ORGANIZATION_MEMBER],orderBy:{field:NAME,direction:ASC}){nodes{id name "
    "nameWithOwner url isPrivate isArchived description updatedAt owner{login}} pageInfo{"
    "hasNextPage endCursor}}}}";

constexpr std::string_view kOrganizationRepositoriesQuery =
    "query=query($login:String!,$endCursor:String){organization(login:$login){repositories(first:"
    "100,after:$endCursor,orderBy:{field:NAME,direction:ASC}){nodes{id name nameWithOwner url "
    "isPrivate isArchived description updatedAt owner{login}} pageInfo{hasNextPage endCursor}}}}";

// GitHub's search has no separate type for pull requests; they come under ISSUE, and the is:pr
// term in the search text narrows it down. Just the first 100 rows are asked for, so issueCount,
// the full number of matches, is what reveals a cut listing.
constexpr std::string_view kPullRequestSearchQuery =
    "query=query($search:String!){search(type:ISSUE,query:$search,first:100){issueCount nodes{... "
    "on PullRequest{number title url updatedAt isDraft additions deletions changedFiles "
    "reviewDecision headRefOid baseRefOid author{login} assignees(first:100){nodes{login}} "
    "reviewRequests(first:100){nodes{requestedReviewer{... on User{login}}}} labels(first:100){"
    "nodes{name}} repository{id name nameWithOwner isPrivate isArchived owner{login}}}}}}";

// Asks for the same facts about a pull request as the search query above, so rows from both kinds
// of source fit one list. The repository is not among them, which is why
// listRepositoryPullRequests hands it to the parser.
constexpr std::string_view kPullRequestListFields =
    "number,title,url,author,updatedAt,isDraft,additions,deletions,changedFiles,assignees,"
    "reviewRequests,labels,reviewDecision,headRefOid,baseRefOid";

constexpr std::string_view kRepositoryViewFields =
    "id,name,nameWithOwner,description,updatedAt,isPrivate,isArchived,owner";

using base::forEachBounded;

// The failed run classified, with what gh said.
base::Error classified(const process::Outcome& out) {
  // Call this for a failed run only, since out.err is dereferenced. A failure without ToolWords
  // gives the classification alone; otherwise the failure's text becomes the Detail and the
  // failure itself is passed along with the AuthError.
  AuthError auth = classifyAuth(out.result.Stderr, out.result.ExitCode, *out.err);
  base::Error failure = process::Failure(out);
  if (base::as<process::ToolWords>(failure) == nullptr) return auth.AsError();
  auth.Detail = failure.text();
  return base::Error::withPayload(auth.Text(), auth, failure);
}

// A source's failed listing: the fixed message, with what gh said.
std::string inboxFailure(const process::Outcome& out) {
  base::Error failure = process::Failure(out);
  if (base::as<process::ToolWords>(failure) == nullptr) return std::string(InboxRequestFailed);
  return fmt::format("{} ({})", InboxRequestFailed, failure.text());
}

base::Error wrapf(std::string prefix, const base::Error& cause) {
  return base::wrap(prefix, cause);
}

// The page size of a GraphQL page: `small` and below ask for `fallback`, above 100 for 100.
int64_t graphQLPageSize(int64_t requested, int64_t fallback) {
  // With a fallback of 50, a request for 0 gives 50, 30 stays 30 and 250 gives 100, the most
  // GitHub's GraphQL API accepts for one page.
  if (requested <= 0) return fallback;
  return std::min<int64_t>(requested, 100);
}

// gh exits 1 when GitHub answers with an error status. Of those, a check-runs request that GitHub
// answers "not found", or "not accessible" for a token that may not see checks, means there are
// no check runs this account can see; every other failure (a rate limit, a server error, a
// network failure, a time-out) leaves the checks unknown.
bool checksNotVisible(const process::Outcome& out) {
  if (out.result.ExitCode != 1) return false;
  std::string text = base::toLowerASCII(out.result.Stderr);
  // Tested first because GitHub also sends rate limits as HTTP 403, and a limit must not pass for
  // having no checks.
  if (base::contains(text, "rate limit")) return false;
  if (base::contains(text, "http 404")) return true;
  return base::contains(text, "http 403") && base::contains(text, "not accessible");
}

// The status of gh's "... (HTTP 422)" line: the first "HTTP " followed by three digits.
int ghHTTPStatus(std::string_view text) {
  // A match without three digits is passed over: in "HTTP error (HTTP 422)" the first is followed
  // by "err", and the second gives 4 * 100 + 2 * 10 + 2 = 422. No match at all gives 0, which is
  // outside the 4xx range writeFailure looks for.
  for (size_t at = text.find("HTTP "); at != std::string_view::npos;
       at = text.find("HTTP ", at + 1)) {
    std::string_view rest = text.substr(at + 5);
    if (rest.size() >= 3 && std::all_of(rest.begin(), rest.begin() + 3,
                                        [](char c) { return c >= '0' && c <= '9'; })) {
      return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    }
  }
  return 0;
}

// A failed write: "<step>: <runner error>: <gh's last words>", with a WriteRefused when
// GitHub answered with a 4xx status or the request never left (gh missing or signed out).
base::Error writeFailure(std::string_view step, const process::Outcome& out) {
  base::Error err = process::Failure(out);
  std::string text = fmt::format("{}: {}", step, err.text());
  // gh exits with 4 when it needs authentication; the text test also catches its login hint under
  // another exit code. The payload is built without a status on this path.
  if (base::is(*out.err, process::ErrExecutableNotFound) || out.result.ExitCode == 4 ||
      base::contains(out.result.Stderr, "gh auth login")) {
    return base::Error::withPayload(std::move(text), WriteRefused{}, err);
  }
  // A run stopped for too much output, or answered with a 5xx status, may still have changed
  // something at GitHub. Neither gets a WriteRefused, so the plain error leaves the outcome open
  // for the caller.
  if (out.result.ExitCode == 1 && !base::is(*out.err, process::ErrOutputLimitExceeded)) {
    if (int status = ghHTTPStatus(out.result.Stderr); status >= 400 && status < 500) {
      return base::Error::withPayload(std::move(text), WriteRefused{status}, err);
    }
  }
  return base::Error::withCause(std::move(text), err);
}

std::string pullPath(const domain::PullRequestRef& ref) {
  return fmt::format("repos/{}/{}/pulls/{}", ref.Repository.Owner, ref.Repository.Name, ref.Number);
}

}  // namespace

std::string AuthError::Text() const {
  if (Detail.empty()) return Message;
  return fmt::format("{} ({})", Message, Detail);
}

base::Error AuthError::AsError() const { return base::Error::withPayload(Text(), *this); }

const AuthError* FindAuthError(const base::Error& err) { return base::as<AuthError>(err); }

const WriteRefused* FindWriteRefused(const base::Error& err) {
  return base::as<WriteRefused>(err);
}

Client New(std::shared_ptr<process::Runner> runner) { return Client(std::move(runner)); }

process::Outcome Client::run(const base::Context& ctx, std::vector<std::string> args) const {
  return runner_->Run(ctx, {.Tool = std::string(process::ToolGH),
                            .Args = std::move(args),
                            .Timeout = kReadTimeout,
                            .MaxOutput = kReadMaxOutput});
}

// Differs from run in passing body to gh's standard input and in its tighter time and output
// limits.
process::Outcome Client::write(const base::Context& ctx, std::vector<std::string> args,
                               std::string body) const {
  return runner_->Run(ctx, {.Tool = std::string(process::ToolGH),
                            .Args = std::move(args),
                            .Stdin = std::move(body),
                            .Timeout = kWriteTimeout,
                            .MaxOutput = kWriteMaxOutput});
}

// --- Account and organizations
// ---------------------------------------------------------------------

base::Expected<domain::GitHubUser> Client::CurrentUser(const base::Context& ctx) const {
  process::Outcome out = run(ctx, {"api", "user"});
  // The account's state is the classification alone.
  if (!out.ok()) {
    return base::fail(classifyAuth(out.result.Stderr, out.result.ExitCode, *out.err).AsError());
  }
  base::Expected<domain::GitHubUser> user = parseUser(out.result.Stdout);
  if (!user) return base::fail(user.error());
  // An answer that parses but names no login is refused, so a returned user always has one.
  if (user->Login.empty()) return base::fail("authenticated GitHub account has no login");
  return user;
}

base::Expected<std::vector<domain::Organization>> Client::ListOrganizations(
    const base::Context& ctx) const {
  // --paginate fetches the following pages too, and --slurp wraps them in one outer JSON array, so
  // the parser gets a list of pages rather than a flat list of organizations.
  process::Outcome out = run(ctx, {"api", "--paginate", "--slurp", "user/orgs?per_page=100"});
  if (!out.ok()) return base::fail(wrapf("list GitHub organizations", classified(out)));
  return parseOrganizations(out.result.Stdout);
}

// Asks for a single repository of the organization and judges access by the response: -i prints
// the status line and headers, --silent drops the body. A failure that is neither a sign-on demand
// nor a 403 keeps the AccessUnknown that CheckOrganizationAccess has set.
domain::Organization Client::probeOrganization(const base::Context& ctx,
                                               domain::Organization org) const {
  process::Outcome out =
      run(ctx, {"api", "-i", "--silent", "orgs/" + org.Login + "/repos?type=all&per_page=1"});
  if (out.ok()) {
    org.AccessStatus = std::string(domain::AccessAvailable);
    return org;
  }
  std::string text = out.result.Stdout + "\n" + out.result.Stderr;
  // Looked at before the status, because GitHub answers a missing single sign-on authorization
  // with 403 too; the other way round it would be reported as a plain denial.
  if (std::string link = ssoLink(text, org.Login); !link.empty()) {
    org.AccessStatus = std::string(domain::AccessSSORequired);
    org.SsoURL = std::move(link);
  } else if (responseStatus(text) == 403) {
    org.AccessStatus = std::string(domain::AccessDenied);
  }
  return org;
}

std::vector<domain::Organization> Client::CheckOrganizationAccess(
    const base::Context& ctx, const std::vector<domain::Organization>& organizations) const {
  std::vector<domain::Organization> result = organizations;
  std::vector<size_t> probed;
  for (size_t i = 0; i < result.size(); ++i) {
    result[i].AccessStatus = std::string(domain::AccessUnknown);
    result[i].SsoURL.clear();  // a link from an earlier check says nothing now
    // The login becomes part of a request path, so an invalid one is not probed. Its entry keeps
    // its place in the result and stays AccessUnknown.
    if (validOwner(result[i].Login)) probed.push_back(i);
  }
  // The workers share result without a lock: probed holds each index once, and nothing resizes the
  // vector while they run.
  forEachBounded(probed.size(), kFanOut, [&](size_t k) {
    size_t i = probed[k];
    result[i] = probeOrganization(ctx, result[i]);
  });
  return result;
}

// --- Repository catalogues -----------------------------------------------------------------------

base::Expected<RepositoryPage> Client::ListAccessibleRepositoriesPage(
    const base::Context& ctx, const AccessibleRepositoryPageQuery& query) const {
  constexpr std::string_view kBadCursor = "invalid GitHub pagination cursor";
  if (query.Cursor.size() > kMaxCursorBytes) return base::fail(std::string(kBadCursor));
  int64_t page = 1;
  if (!query.Cursor.empty()) {
    const std::string& c = query.Cursor;
    bool digits = std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    auto [ptr, ec] = std::from_chars(c.data(), c.data() + c.size(), page);
    // A cursor names a following page, so 2 is the smallest. from_chars alone would accept "-5"
    // and would stop at the x of "12x"; the digit and end tests refuse both, and a number too
    // large for int64_t sets ec.
    if (!digits || ec != std::errc() || ptr != c.data() + c.size() || page < 2 ||
        page > kMaxAccessiblePage) {
      return base::fail(std::string(kBadCursor));
    }
  }
  const int64_t size = query.PageSize <= 0 || query.PageSize > 100 ? 100 : query.PageSize;
  std::string path = fmt::format(
      "user/repos?per_page={}&page={}&affiliation=owner%2Ccollaborator%2Corganization_member"
      "&visibility=all&sort=full_name&direction=asc",
      size, page);
  process::Outcome out = run(ctx, {"api", std::move(path)});
  if (!out.ok()) return base::fail(wrapf("list accessible GitHub repositories", classified(out)));
  TAMBERLOW_TRY_ASSIGN(AccessibleRepositories parsed,
                       parseAccessibleRepositories(out.result.Stdout));
  RepositoryPage result;
  result.Items = std::move(parsed.items);
  // A full page is taken as a sign of more. With a size of 100 and exactly 200 repositories, page
  // 2 still offers cursor 3, and page 3 then comes back empty and without a cursor.
  if (parsed.received == static_cast<size_t>(size)) {
    result.EndCursor = std::to_string(page + 1);
    result.HasNextPage = true;
  }
  return result;
}

base::Expected<RepositoryPage> Client::ListOwnerRepositories(
    const base::Context& ctx, const RepositoryPageQuery& query) const {
  if (!validOwner(query.Owner)) return base::fail("invalid GitHub repository owner");
  if (query.Cursor.size() > kMaxCursorBytes) return base::fail("invalid GitHub pagination cursor");
  // The size is sent below with -F, since the query declares $first as Int! and -f would send it
  // as a string.
  const int64_t size = graphQLPageSize(query.PageSize, 50);
  // Text variables go as raw strings (-f): a typed field (-F) would turn a digit-only login into
  // a number and expand "{owner}"-style placeholders.
  std::vector<std::string> args = {
      "api", "graphql", "-f", "owner=" + query.Owner, "-F", "first=" + std::to_string(size)};
  if (!query.Cursor.empty()) {
    args.insert(args.end(), {"-f", "after=" + query.Cursor});
  }
  args.insert(args.end(), {"-f", std::string(kOwnerRepositoriesQuery)});
  process::Outcome out = run(ctx, std::move(args));
  if (!out.ok()) {
    return base::fail(wrapf(fmt::format("list repositories for {}", query.Owner), classified(out)));
  }
  return parseOwnerRepositories(out.result.Stdout, query.Owner);
}

base::Expected<RepositoryPage> Client::SearchOwnerRepositories(
    const base::Context& ctx, const RepositorySearchQuery& query) const {
  // Trimmed first, so the emptiness test and the size limit apply to the text that is searched
  // for. The limit counts bytes, not characters.
  std::string_view trimmed = base::trimSpace(query.Query);
  if (!validOwner(query.Owner)) return base::fail("invalid GitHub repository owner");
  if (trimmed.empty() || trimmed.size() > kMaxSearchBytes) {
    return base::fail("invalid GitHub repository search");
  }
  if (query.Cursor.size() > kMaxCursorBytes) return base::fail("invalid GitHub pagination cursor");
  // GitHub's search takes no owner argument, so the owner has to be worked into the search text
  // itself.
  std::string search = repositorySearchText(trimmed, query.Owner, query.Organization);
  const int64_t size = graphQLPageSize(query.PageSize, 50);
  std::vector<std::string> args = {
      "api", "graphql", "-f", "search=" + search, "-F", "first=" + std::to_string(size)};
  if (!query.Cursor.empty()) {
    args.insert(args.end(), {"-f", "after=" + query.Cursor});
  }
  args.insert(args.end(), {"-f", std::string(kSearchRepositoriesQuery)});
  process::Outcome out = run(ctx, std::move(args));
  if (!out.ok()) {
    return base::fail(
        wrapf(fmt::format("search repositories for {}", query.Owner), classified(out)));
  }
  return parseRepositorySearch(out.result.Stdout, query.Owner);
}

base::Expected<domain::Repository> Client::GetRepository(const base::Context& ctx,
                                                         const domain::RepositoryRef& ref) const {
  // Both parts are joined into one owner/name argument, where a stray slash would change which
  // repository is meant.
  if (!validOwner(ref.Owner) || !validName(ref.Name)) {
    return base::fail("invalid GitHub repository");
  }
  process::Outcome out = run(ctx, {"repo", "view", ref.Owner + "/" + ref.Name, "--json",
                                   std::string(kRepositoryViewFields)});
  if (!out.ok()) {
    return base::fail(
        wrapf(fmt::format("load repository {}/{}", ref.Owner, ref.Name), classified(out)));
  }
  return parseRepository(out.result.Stdout, ref.Owner, ref.Name);
}

// Reads the viewer's repositories, then each named organization in turn, into one collector.
// Unlike ListPullRequests it gives no partial result: the first invalid name, failed request or
// unreadable answer fails the call.
base::Expected<std::vector<domain::Repository>> Client::ListRepositories(
    const base::Context& ctx, const RepositoryQuery& query) const {
  RepositoryCollector collector(query.IncludeArchived);
  process::Outcome out = run(ctx, {"api", "graphql", "--paginate", "--slurp", "-f",
                                   std::string(kViewerRepositoriesQuery)});
  if (!out.ok()) return base::fail(wrapf("list GitHub repositories", classified(out)));
  if (base::Status s = collector.addViewerPages(out.result.Stdout); !s) {
    return base::fail(s.error());
  }
  std::set<std::string> taken;
  for (const std::string& org : query.Organizations) {
    // Names are compared in lower case because GitHub logins ignore case: "Acme" and "acme" cause
    // one request.
    if (!taken.insert(base::toLowerASCII(org)).second) continue;
    if (!validOwner(org)) {
      return base::fail(fmt::format("invalid GitHub organization {}", base::quoteInput(org)));
    }
    process::Outcome page =
        run(ctx, {"api", "graphql", "--paginate", "--slurp", "-f", "login=" + org, "-f",
                  std::string(kOrganizationRepositoriesQuery)});
    if (!page.ok()) {
      return base::fail(wrapf(fmt::format("list repositories for {}", org), classified(page)));
    }
    if (base::Status s = collector.addOrganizationPages(page.result.Stdout, org); !s) {
      return base::fail(s.error());
    }
  }
  return collector.take();
}

// --- Inbox ---------------------------------------------------------------------------------------

Client::SourceResult Client::listOrganizationPullRequests(const base::Context& ctx,
                                                          const std::string& organization,
                                                          const std::string& currentLogin) const {
  std::string search =
      fmt::format("org:{} is:pr is:open archived:false sort:updated-desc", organization);
  process::Outcome out = run(ctx, {"api", "graphql", "-f", "search=" + search, "-f",
                                   std::string(kPullRequestSearchQuery)});
  if (!out.ok()) return {{}, inboxFailure(out)};
  base::Expected<OrganizationRows> rows =
      parseOrganizationPullRequests(out.result.Stdout, currentLogin);
  if (!rows) return {{}, std::string(InboxMalformed)};
  SourceResult result;
  // With 100 rows and an issueCount of 240 the message is set and the rows are returned as well,
  // so ListPullRequests shows them and marks the result partial.
  if (static_cast<int64_t>(rows->items.size()) < rows->issueCount) {
    result.message = truncationMessage(rows->items.size(), rows->issueCount, organization);
  }
  result.items = std::move(rows->items);
  return result;
}

Client::SourceResult Client::listRepositoryPullRequests(
    const base::Context& ctx, const std::string& currentLogin,
    const domain::RepositoryRef& repository) const {
  process::Outcome out =
      run(ctx, {"pr", "list", "-R", repository.Owner + "/" + repository.Name, "--state", "open",
                "--limit", "100", "--json", std::string(kPullRequestListFields)});
  if (!out.ok()) return {{}, inboxFailure(out)};
  base::Expected<std::vector<domain::PullRequestSummary>> rows =
      parseRepositoryPullRequests(out.result.Stdout, repository, currentLogin);
  if (!rows) return {{}, std::string(InboxMalformed)};
  return {std::move(*rows), {}};
}

// Gathers open pull requests in three steps: check the sources and drop repeated ones, fetch them
// side by side, then merge the rows. One failing source does not fail the call; its message goes
// into Errors under the source's key, and the rows of the others are kept.
InboxResult Client::ListPullRequests(const base::Context& ctx,
                                     const PullRequestQuery& query) const {
  struct SourceTask {
    std::string key;
    std::string organization;  // empty for a repository source
    domain::RepositoryRef repository;
  };
  InboxResult result;
  std::vector<SourceTask> tasks;
  std::set<std::string> taken;
  for (const std::string& org : query.Organizations) {
    // The prefix keeps organization keys apart from the owner/name keys that repositories use in
    // Errors.
    std::string key = "organization:" + org;
    std::string lower = base::toLowerASCII(org);
    if (taken.contains(lower)) continue;
    if (!validOwner(org)) {
      result.Errors[key] = std::string(InboxInvalidOrganization);
      continue;
    }
    taken.insert(std::move(lower));
    tasks.push_back({std::move(key), org, {}});
  }
  std::set<std::string> takenRepositories;
  for (const domain::RepositoryRef& repo : query.Repositories) {
    std::string key = repo.Owner + "/" + repo.Name;
    if (!validOwner(repo.Owner) || !validName(repo.Name)) {
      result.Errors[key] = std::string(InboxInvalidRepository);
      continue;
    }
    if (!takenRepositories.insert(base::toLowerASCII(key)).second) continue;
    tasks.push_back({std::move(key), {}, repo});
  }

  // Sized before the workers start, so each one writes its own results[i] and no lock is needed.
  std::vector<SourceResult> results(tasks.size());
  forEachBounded(tasks.size(), kFanOut, [&](size_t i) {
    const SourceTask& task = tasks[i];
    results[i] = task.organization.empty()
                     ? listRepositoryPullRequests(ctx, query.CurrentLogin, task.repository)
                     : listOrganizationPullRequests(ctx, task.organization, query.CurrentLogin);
  });

  // Merged in task order, so the result does not depend on which request finished first.
  std::set<std::string> seen;
  // Organizations come before repositories in tasks, so a pull request found through both keeps
  // the organization's row.
  for (size_t i = 0; i < tasks.size(); ++i) {
    SourceResult& r = results[i];
    if (!r.message.empty()) result.Errors[tasks[i].key] = r.message;
    for (domain::PullRequestSummary& row : r.items) {
      if (row.Ref.Number <= 0) continue;
      const domain::RepositoryRef& repo = row.Ref.Repository;
      // An example is acme/web#7. The identity is built before the row is moved, because repo
      // refers into that row.
      std::string identity =
          base::toLowerASCII(repo.Owner + "/" + repo.Name) + "#" + std::to_string(row.Ref.Number);
      if (!seen.insert(std::move(identity)).second) continue;
      result.Items.push_back(std::move(row));
    }
  }
  // Newest first. The stable sort keeps rows with equal times in task order, which a plain sort
  // would not promise.
  std::stable_sort(result.Items.begin(), result.Items.end(),
                   [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  // A cut organization listing counts as partial too, since its message is in Errors.
  result.Partial = !result.Errors.empty();
  return result;
}

// --- Pull requests -------------------------------------------------------------------------------

base::Expected<PullRequestDetail> Client::GetPullRequestCore(
    const base::Context& ctx, const domain::PullRequestRef& ref) const {
  if (!validPullRequestRef(ref)) return base::fail("invalid pull request reference");
  const std::string path = pullPath(ref);
  // The pull request's own answer holds just the number of its commits, so the commits themselves
  // need a second, paged request. Neither depends on the other, so both run at once.
  const std::array<std::vector<std::string>, 2> requests = {
      std::vector<std::string>{"api", path},
      std::vector<std::string>{"api", "--paginate", "--slurp", path + "/commits?per_page=100"}};
  std::array<process::Outcome, 2> outs;
  forEachBounded(requests.size(), requests.size(),
                 [&](size_t i) { outs[i] = run(ctx, requests[i]); });
  // Checked in a fixed order, so when both requests fail the caller gets the pull request's own
  // error.
  if (!outs[0].ok()) return base::fail(wrapf("load pull request", process::Failure(outs[0])));
  if (!outs[1].ok()) return base::fail(wrapf("load pull request commits", process::Failure(outs[1])));
  TAMBERLOW_TRY_ASSIGN(domain::PullRequest pr,
                       buildPullRequest(outs[0].result.Stdout, outs[1].result.Stdout));
  // GetPullRequest hands this revision to GetPullRequestContext, which puts it into a request
  // path, so a malformed one is stopped here.
  if (!validCommitSHA(pr.HeadSHA)) {
    return base::fail("pull request returned an invalid head revision");
  }
  return PullRequestDetail{std::move(pr)};
}

// Check runs belong to a commit rather than to a pull request, hence headSHA; reviews and comments
// are loaded for the whole pull request, whatever commit they were made on.
base::Expected<PullRequestContext> Client::GetPullRequestContext(const base::Context& ctx,
                                                                 const domain::PullRequestRef& ref,
                                                                 std::string_view headSHA) const {
  if (!validPullRequestRef(ref) || !validCommitSHA(headSHA)) {
    return base::fail("invalid pull request context reference");
  }
  const std::string path = pullPath(ref);
  const std::array<std::vector<std::string>, 3> requests = {
      std::vector<std::string>{"api", "--paginate", "--slurp", path + "/reviews?per_page=100"},
      std::vector<std::string>{"api", "--paginate", "--slurp", path + "/comments?per_page=100"},
      std::vector<std::string>{"api", "--paginate", "--slurp",
                               fmt::format("repos/{}/{}/commits/{}/check-runs?per_page=100",
                                           ref.Repository.Owner, ref.Repository.Name, headSHA)}};
  std::array<process::Outcome, 3> outs;
  forEachBounded(requests.size(), requests.size(),
                 [&](size_t i) { outs[i] = run(ctx, requests[i]); });
  // Asked first so that an ended context is reported as such, not as the failure of whichever gh
  // process it stopped.
  if (auto e = ctx.err()) return base::fail(*e);
  if (!outs[0].ok()) return base::fail(wrapf("load pull request reviews", process::Failure(outs[0])));
  if (!outs[1].ok()) return base::fail(wrapf("load pull request review comments", process::Failure(outs[1])));
  // Moves out Stdout alone; checksNotVisible below still reads the exit code and Stderr of
  // outs[2].
  std::string checks = std::move(outs[2].result.Stdout);
  if (!outs[2].ok()) {
    // An output cut at the limit cannot prove that no checks are visible, so it fails the call
    // before Stderr is judged.
    if (base::is(*outs[2].err, process::ErrOutputLimitExceeded) || !checksNotVisible(outs[2])) {
      return base::fail(wrapf("load pull request checks", process::Failure(outs[2])));
    }
    // Stands for an answer without any pages, so the same parsing below serves both paths.
    checks = "[]";
  }

  PullRequestContext result;
  auto reviews = parseReviews(outs[0].result.Stdout);
  if (!reviews) return base::fail(reviews.error());
  auto comments = parseReviewComments(outs[1].result.Stdout);
  if (!comments) return base::fail(comments.error());
  auto runs = parseCheckRuns(checks);
  if (!runs) return base::fail(runs.error());
  result.Reviews = std::move(*reviews);
  result.ReviewComments = std::move(*comments);
  result.CheckRuns = std::move(*runs);
  return result;
}

// Two rounds are needed because the check-runs request takes the head revision that the first
// round returns. If the second round fails, the whole call fails and the detail already loaded is
// dropped.
base::Expected<PullRequestDetail> Client::GetPullRequest(const base::Context& ctx,
                                                         const domain::PullRequestRef& ref) const {
  base::Expected<PullRequestDetail> detail = GetPullRequestCore(ctx, ref);
  if (!detail) return detail;
  TAMBERLOW_TRY_ASSIGN(PullRequestContext context,
                       GetPullRequestContext(ctx, ref, detail->PullRequest.HeadSHA));
  detail->PullRequest.Reviews = base::List<domain::PullRequestReview>(std::move(context.Reviews));
  detail->PullRequest.ReviewComments =
      base::List<domain::PullRequestReviewComment>(std::move(context.ReviewComments));
  detail->PullRequest.CheckRuns = base::List<domain::CheckRun>(std::move(context.CheckRuns));
  return detail;
}

base::Expected<std::vector<domain::PullRequestReview>> Client::ListReviews(
    const base::Context& ctx, const domain::PullRequestRef& ref) const {
  if (!validPullRequestRef(ref)) return base::fail("invalid pull request reference");
  process::Outcome out =
      run(ctx, {"api", "--paginate", "--slurp", pullPath(ref) + "/reviews?per_page=100"});
  if (!out.ok()) return base::fail(wrapf("load pull request reviews", process::Failure(out)));
  return parseReviews(out.result.Stdout);
}

// Limited to the comments of one review, while GetPullRequestContext reads those of the whole pull
// request; both answers go through parseReviewComments.
base::Expected<std::vector<domain::PullRequestReviewComment>> Client::ListReviewComments(
    const base::Context& ctx, const domain::PullRequestRef& ref, int64_t reviewID) const {
  if (!validPullRequestRef(ref) || reviewID <= 0) {
    return base::fail("invalid pull request review reference");
  }
  process::Outcome out =
      run(ctx, {"api", "--paginate", "--slurp",
                fmt::format("{}/reviews/{}/comments?per_page=100", pullPath(ref), reviewID)});
  if (!out.ok()) return base::fail(wrapf("load pull request review comments", process::Failure(out)));
  return parseReviewComments(out.result.Stdout);
}

base::Expected<std::string> Client::PublishReview(const base::Context& ctx,
                                                  const domain::PullRequestRef& ref,
                                                  std::string_view payload) const {
  // The payload is parsed just to be sure it is JSON; the original text is what gets sent. The
  // error carries WriteRefused because nothing has left yet, so callers can treat it like a
  // refusal by GitHub.
  if (!validPullRequestRef(ref) || !json::parse(payload)) {
    return base::fail(base::Error::withPayload("invalid publish request", WriteRefused{}));
  }
  // "--input -" makes gh read the body from standard input, which keeps a long review clear of the
  // system's limit on argument length.
  process::Outcome out =
      write(ctx, {"api", "--method", "POST", pullPath(ref) + "/reviews", "--input", "-"},
            std::string(payload));
  if (!out.ok()) return base::fail(writeFailure("publish GitHub review", out));
  return std::move(out.result.Stdout);
}

base::Expected<domain::PullRequestReviewComment> Client::ReplyToReviewComment(
    const base::Context& ctx, const domain::PullRequestRef& ref, int64_t commentID,
    std::string_view body) const {
  // The size limit applies to the body as given; encoding it as JSON may make the request itself
  // longer.
  if (ref.Number <= 0 || commentID <= 0 || !validOwner(ref.Repository.Owner) ||
      !validName(ref.Repository.Name) || base::isBlank(body) || body.size() > kMaxReplyBytes) {
    return base::fail("invalid review thread reply");
  }
  base::Expected<std::string> request = encodeReplyBody(body);
  if (!request) return base::fail("encode review thread reply");
  process::Outcome out =
      write(ctx,
            {"api", "--method", "POST",
             fmt::format("{}/comments/{}/replies", pullPath(ref), commentID), "--input", "-"},
            std::move(*request));
  if (!out.ok()) return base::fail(writeFailure("publish GitHub review thread reply", out));
  return parseReplyConfirmation(out.result.Stdout, commentID);
}

// --- JSON of the results -----------------------------------------------------------------------

namespace {

using json::field;
using json::kOmitEmpty;

const auto kRepositoryPage = std::make_tuple(
    field("items", &RepositoryPage::Items), field("totalCount", &RepositoryPage::TotalCount),
    field("endCursor", &RepositoryPage::EndCursor, kOmitEmpty),
    field("hasNextPage", &RepositoryPage::HasNextPage));

const auto kInboxResult =
    std::make_tuple(field("items", &InboxResult::Items), field("errors", &InboxResult::Errors),
                    field("partial", &InboxResult::Partial));

const auto kPullRequestDetail =
    std::make_tuple(field("pullRequest", &PullRequestDetail::PullRequest));

const auto kPullRequestContext =
    std::make_tuple(field("reviews", &PullRequestContext::Reviews),
                    field("reviewComments", &PullRequestContext::ReviewComments),
                    field("checkRuns", &PullRequestContext::CheckRuns));

}  // namespace

// These lines name the tables above, so they have to follow them. A table entry is what puts a
// member into the JSON, so a member added to one of these types needs an entry too.
TAMBERLOW_JSON_DEFINE(RepositoryPage, kRepositoryPage)
TAMBERLOW_JSON_DEFINE(InboxResult, kInboxResult)
TAMBERLOW_JSON_DEFINE(PullRequestDetail, kPullRequestDetail)
TAMBERLOW_JSON_DEFINE(PullRequestContext, kPullRequestContext)

}  // namespace tamberlow::github
