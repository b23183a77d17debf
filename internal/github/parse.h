// The pure half of the GitHub client: the name rules, the classification of a failed gh run,
// the single sign-on link and status-line readers of the organization probe, and the lenient
// decoding of GitHub's JSON answers into domain records. Nothing here runs a tool.
//
// Every decoder reads GitHub's answers leniently: keys match exactly, else without regard to
// case; unknown keys are ignored; null leaves a field empty; a time that does not parse reads as
// the zero time. Decoder errors come back as values carrying the message of the step.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/records.h"
#include "internal/github/client.h"

namespace tamberlow::github {

// --- Names and identifiers ----------------------------------------------------------------------

// A repository name: 1 to 100 bytes of ASCII letters, digits, "-", "_" and "."; not "." or "..".
bool validName(std::string_view name);
// An owner or organization login: a valid name that does not begin with "-" (GitHub logins never
// do, and one that did would read as an option on gh's command line).
bool validOwner(std::string_view login);
// 40 or 64 hexadecimal digits in either case.
bool validCommitSHA(std::string_view sha);
// A number above 0, a valid owner and a valid name.
bool validPullRequestRef(const domain::PullRequestRef& ref);

// --- Failure classification
// -----------------------------------------------------------------------

// Classifies a failed run from its standard error, exit status and error. The first matching
// rule decides: an invalid or expired token or bad credentials; a signed-out gh (exit status 4,
// or its "gh auth login" advice) or "not logged" / "authentication required"; "403" or
// "forbidden"; an HTTP 500, 502, 503 or 504; an unresolved host, connection or network failure;
// anything else (a cancelled or timed-out run, a missing gh) is "unavailable".
AuthError classifyAuth(std::string_view stderrText, int exitCode, const base::Error& err);

// --- Organization access ------------------------------------------------------------------------

// The parts of an absolute URL that the single sign-on check looks at, split the way a URL
// reader does: the fragment first, then the scheme, the query and the authority.
struct URLParts {
  std::string scheme;  // lower-cased
  bool hasAuthority = false;
  bool hasUserInfo = false;  // an "@" in the authority, even with an empty user name
  std::string host;          // as written, without the port
  bool hasPort = false;      // a ":" after the host, even with nothing behind it
  std::string port;
  std::string rawPath;  // escaped, as written
  std::string rawQuery;
  std::string fragment;
};
// Refuses control characters, a malformed scheme and non-digit ports.
std::optional<URLParts> parseURL(std::string_view text);

// The first value of a query parameter ("+" and %XX decoded; pairs that do not decode or hold
// ";" are passed over), or none.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// True when the link is https on the GitHub host with no user information and no port, its path
// is "/orgs/<login>/sso" (case aside) and its "authorization_request" is not empty.
bool validSSOLink(std::string_view link, std::string_view login);

// The first valid link of an "X-GitHub-SSO: required; url=..." header in the text, or empty.
std::string ssoLink(std::string_view text, std::string_view login);

// The status of the first HTTP status line in the text ("HTTP/2.0 403 Forbidden"), or 0.
int responseStatus(std::string_view text);

// --- Account and organizations
// ---------------------------------------------------------------------

// "parse GitHub user: %w".
base::Expected<domain::GitHubUser> parseUser(std::string_view text);
// The pages of `user/orgs`, deduplicated by lower-cased login (first wins) and sorted by it;
// "parse GitHub organizations: %w".
base::Expected<std::vector<domain::Organization>> parseOrganizations(std::string_view text);

// --- Repository catalogues -----------------------------------------------------------------------

// One page of the REST listing: the entries kept, and how many GitHub returned before filtering.
struct AccessibleRepositories {
  std::vector<domain::Repository> items;
  size_t received = 0;
};
// "parse accessible GitHub repositories: %w".
base::Expected<AccessibleRepositories> parseAccessibleRepositories(std::string_view text);

// "parse repositories for %s: %w"; "repository owner %s is unavailable".
base::Expected<RepositoryPage> parseOwnerRepositories(std::string_view text,
                                                      std::string_view owner);
// "parse repository search for %s: %w".
base::Expected<RepositoryPage> parseRepositorySearch(std::string_view text, std::string_view owner);
// "parse repository %s/%s: %w"; "incomplete GitHub repository data for %s/%s".
base::Expected<domain::Repository> parseRepository(std::string_view text, std::string_view owner,
                                                   std::string_view name);

// Collects GraphQL repository nodes across pages and owners: archived ones only when wanted,
// each lower-cased owner/name once (the first wins), nodes without an owner or name dropped.
class RepositoryCollector {
 public:
  explicit RepositoryCollector(bool includeArchived) : includeArchived_(includeArchived) {}
  // The viewer's pages; "parse GitHub repositories: %w".
  base::Status addViewerPages(std::string_view text);
  // One organization's pages; "parse repositories for %s: %w".
  base::Status addOrganizationPages(std::string_view text, std::string_view organization);
  // Everything collected, sorted by lower-cased owner/name.
  std::vector<domain::Repository> take();

 private:
  bool includeArchived_;
  std::set<std::string> seen_;
  std::vector<domain::Repository> items_;
};

// The search text of a repository search: the quoted query, in:name,description, the owner
// qualifier and archived:false.
std::string repositorySearchText(std::string_view trimmedQuery, std::string_view owner,
                                 bool organization);

// --- Inbox ---------------------------------------------------------------------------------------

struct OrganizationRows {
  std::vector<domain::PullRequestSummary> items;
  int64_t issueCount = 0;
};
// One search page of an organization's open pull requests; decode errors as they are.
base::Expected<OrganizationRows> parseOrganizationPullRequests(std::string_view text,
                                                               std::string_view currentLogin);
// The rows of `gh pr list --json ...` for a repository source; decode errors as they are.
base::Expected<std::vector<domain::PullRequestSummary>> parseRepositoryPullRequests(
    std::string_view text, const domain::RepositoryRef& repository, std::string_view currentLogin);
// "Showing %d of %d open pull requests from %s, ..."
std::string truncationMessage(size_t kept, int64_t total, std::string_view organization);

// --- Pull requests -------------------------------------------------------------------------------

// The pull request from its metadata and commit pages: "parse pull request metadata: %w",
// "pull request repository is unavailable", "parse commits: %w".
base::Expected<domain::PullRequest> buildPullRequest(std::string_view metadata,
                                                     std::string_view commitPages);
// Reviews with an id above 0, by submission time then id: "parse pull request reviews: %w".
base::Expected<std::vector<domain::PullRequestReview>> parseReviews(std::string_view pages);
// Comments with an id above 0 and a path, by creation time then id:
// "parse pull request review comments: %w".
base::Expected<std::vector<domain::PullRequestReviewComment>> parseReviewComments(
    std::string_view pages);
// Check runs with an id above 0 and a name, by lower-cased name then id:
// "parse pull request check runs: %w".
base::Expected<std::vector<domain::CheckRun>> parseCheckRuns(std::string_view pages);

// The request body of a thread reply: {"body": body}; "encode review thread reply".
base::Expected<std::string> encodeReplyBody(std::string_view body);
// GitHub's answer to a thread reply, checked: it decodes, its id is above 0, it replies to the
// comment, and it has an address; else "reply was published on GitHub but confirmation was
// malformed".
base::Expected<domain::PullRequestReviewComment> parseReplyConfirmation(std::string_view text,
                                                                        int64_t commentID);

}  // namespace tamberlow::github
