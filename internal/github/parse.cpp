/*
 * Decodes the JSON and plain text that GitHub and its gh command return, and turns them into
 * domain records; no request is sent from here. Text goes through json::decode into a wire struct,
 * then a parse function drops unusable entries and converts, and in places sorts, the rest with
 * the helpers in the unnamed namespace. A failed decode comes back as an error value, not as a
 * partial result. The functions share no mutable state, except that RepositoryCollector gathers
 * repositories over several add calls in items_ and seen_ until take hands them over sorted. The
 * name, URL and header checks work on text alone and signal refusal by false, nullopt, an empty
 * string or 0.
 */
#include "internal/github/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "internal/base/json.h"
#include "internal/base/text.h"

// GitHub's answers as they come over the wire, keys spelled as GitHub spells them. Only decoded,
// never written; each is turned into a domain record below.
namespace tamberlow::github::wire {

using base::Time;
using base::json::field;
using base::json::kLenientTime;

// A REST account. The GraphQL shapes further down use the smaller Login instead, because the rows
// built from them need no name or avatar.
struct User {
  std::string Login;
  std::string Name;
  std::string AvatarURL;
};
// The tuple is what ties a JSON key to a member, so a member added to the struct also needs an
// entry here. Nested records are defined before the records that hold them, since a member needs a
// complete type.
const auto kUser = std::make_tuple(field("login", &User::Login), field("name", &User::Name),
                                   field("avatar_url", &User::AvatarURL));
TAMBERLOW_JSON_DEFINE(User, kUser)

struct Organization {
  std::string Login;
  // Ends up as the Name of the domain organization, because this record has no name of its own.
  std::string Description;
  std::string AvatarURL;
};
const auto kOrganization = std::make_tuple(field("login", &Organization::Login),
                                           field("description", &Organization::Description),
                                           field("avatar_url", &Organization::AvatarURL));
TAMBERLOW_JSON_DEFINE(Organization, kOrganization)

// {login}
struct Login {
  // Stays empty when GitHub gives no login, as for a review request made to a team; isCurrentLogin
  // depends on an empty login matching nobody.
  std::string Value;
};
const auto kLogin = std::make_tuple(field("login", &Login::Value));
TAMBERLOW_JSON_DEFINE(Login, kLogin)

// {name}
struct Named {
  std::string Name;
};
const auto kNamed = std::make_tuple(field("name", &Named::Name));
TAMBERLOW_JSON_DEFINE(Named, kNamed)

// --- Repositories ---

struct RestRepository {
  // The numeric REST identifier, which fromREST prints in decimal. The GraphQL shape below holds a
  // node ID instead, so the two routes give different ID strings for one repository.
  int64_t ID = 0;
  std::string Name;
  // Used only as a cross-check: parseAccessibleRepositories drops an entry whose full name is not
  // its owner and name joined by a slash.
  std::string FullName;
  std::string Description;
  // REST supplies the clone address ready made, whereas refFromGraphQL has to compose it.
  std::string CloneURL;
  Time UpdatedAt;
  bool Private = false;
  bool Archived = false;
  Login Owner;
};
const auto kRestRepository = std::make_tuple(
    field("id", &RestRepository::ID), field("name", &RestRepository::Name),
    field("full_name", &RestRepository::FullName),
    field("description", &RestRepository::Description),
    field("clone_url", &RestRepository::CloneURL),
    field("updated_at", &RestRepository::UpdatedAt, kLenientTime),
    field("private", &RestRepository::Private), field("archived", &RestRepository::Archived),
    field("owner", &RestRepository::Owner));
TAMBERLOW_JSON_DEFINE(RestRepository, kRestRepository)

struct Repository {
  std::string ID;  // GitHub's node ID
  std::string Name;
  // The owner and name joined by a slash. Lower-cased it is the key that finds repeats, and as it
  // stands it is the path of the clone URL.
  std::string NameWithOwner;
  std::string Description;
  Time UpdatedAt;
  bool IsPrivate = false;
  bool IsArchived = false;
  Login Owner;
};
const auto kRepository = std::make_tuple(
    field("id", &Repository::ID), field("name", &Repository::Name),
    field("nameWithOwner", &Repository::NameWithOwner),
    field("description", &Repository::Description),
    field("updatedAt", &Repository::UpdatedAt, kLenientTime),
    field("isPrivate", &Repository::IsPrivate), field("isArchived", &Repository::IsArchived),
    field("owner", &Repository::Owner));
TAMBERLOW_JSON_DEFINE(Repository, kRepository)

struct PageInfo {
  bool HasNextPage = false;
  // The GraphQL position after which the next page starts; it is of use only while HasNextPage is
  // true.
  std::string EndCursor;
};
const auto kPageInfo = std::make_tuple(field("hasNextPage", &PageInfo::HasNextPage),
                                       field("endCursor", &PageInfo::EndCursor));
TAMBERLOW_JSON_DEFINE(PageInfo, kPageInfo)

struct RepositoryConnection {
  // GitHub's own count, taken before appendRepositories drops anything, so it can exceed the
  // number of items kept.
  int64_t TotalCount = 0;
  std::vector<Repository> Nodes;
  // The key is pageInfo although the member is called Page. RepositoryCollector ignores it, since
  // its callers hand over a whole array of pages at once.
  PageInfo Page;
};
const auto kRepositoryConnection = std::make_tuple(
    field("totalCount", &RepositoryConnection::TotalCount),
    field("nodes", &RepositoryConnection::Nodes), field("pageInfo", &RepositoryConnection::Page));
TAMBERLOW_JSON_DEFINE(RepositoryConnection, kRepositoryConnection)

// {repositories {...}}: a repository owner, the viewer or an organization.
struct RepositoryHolder {
  // Shared by the owner, viewer and organization answers, which differ only in the key that wraps
  // this object.
  RepositoryConnection Repositories;
};
const auto kRepositoryHolder =
    std::make_tuple(field("repositories", &RepositoryHolder::Repositories));
TAMBERLOW_JSON_DEFINE(RepositoryHolder, kRepositoryHolder)

struct OwnerRepositoriesData {
  std::optional<RepositoryHolder> RepositoryOwner;  // none when the owner does not exist
};
const auto kOwnerRepositoriesData =
    std::make_tuple(field("repositoryOwner", &OwnerRepositoriesData::RepositoryOwner));
TAMBERLOW_JSON_DEFINE(OwnerRepositoriesData, kOwnerRepositoriesData)

struct OwnerRepositories {
  // GraphQL puts its result under a top-level "data" key, hence the pairs of small structs here
  // and below: the outer one opens the envelope, the inner one names the query's root field.
  OwnerRepositoriesData Data;
};
const auto kOwnerRepositories = std::make_tuple(field("data", &OwnerRepositories::Data));
TAMBERLOW_JSON_DEFINE(OwnerRepositories, kOwnerRepositories)

struct RepositorySearch {
  // Plays the part that totalCount has in a connection; a GraphQL search names its counter after
  // the kind of thing counted.
  int64_t RepositoryCount = 0;
  std::vector<Repository> Nodes;
  PageInfo Page;
};
const auto kRepositorySearch = std::make_tuple(
    field("repositoryCount", &RepositorySearch::RepositoryCount),
    field("nodes", &RepositorySearch::Nodes), field("pageInfo", &RepositorySearch::Page));
TAMBERLOW_JSON_DEFINE(RepositorySearch, kRepositorySearch)

struct RepositorySearchData {
  RepositorySearch Search;
};
const auto kRepositorySearchData = std::make_tuple(field("search", &RepositorySearchData::Search));
TAMBERLOW_JSON_DEFINE(RepositorySearchData, kRepositorySearchData)

struct SearchRepositories {
  RepositorySearchData Data;
};
const auto kSearchRepositories = std::make_tuple(field("data", &SearchRepositories::Data));
TAMBERLOW_JSON_DEFINE(SearchRepositories, kSearchRepositories)

struct ViewerData {
  RepositoryHolder Viewer;
};
const auto kViewerData = std::make_tuple(field("viewer", &ViewerData::Viewer));
TAMBERLOW_JSON_DEFINE(ViewerData, kViewerData)

struct ViewerPage {
  ViewerData Data;
};
const auto kViewerPage = std::make_tuple(field("data", &ViewerPage::Data));
TAMBERLOW_JSON_DEFINE(ViewerPage, kViewerPage)

struct OrganizationData {
  RepositoryHolder Org;
};
const auto kOrganizationData = std::make_tuple(field("organization", &OrganizationData::Org));
TAMBERLOW_JSON_DEFINE(OrganizationData, kOrganizationData)

struct OrganizationPage {
  OrganizationData Data;
};
const auto kOrganizationPage = std::make_tuple(field("data", &OrganizationPage::Data));
TAMBERLOW_JSON_DEFINE(OrganizationPage, kOrganizationPage)

// --- Inbox ---

struct LoginNodes {
  // GraphQL wraps a list in an object with a "nodes" array. PullRequestSummary below has the same
  // lists as bare arrays, which is why the two pull request shapes cannot share one struct.
  std::vector<Login> Nodes;
};
const auto kLoginNodes = std::make_tuple(field("nodes", &LoginNodes::Nodes));
TAMBERLOW_JSON_DEFINE(LoginNodes, kLoginNodes)

struct NamedNodes {
  std::vector<Named> Nodes;
};
const auto kNamedNodes = std::make_tuple(field("nodes", &NamedNodes::Nodes));
TAMBERLOW_JSON_DEFINE(NamedNodes, kNamedNodes)

struct ReviewRequest {
  Login RequestedReviewer;  // empty for a team
};
const auto kReviewRequest =
    std::make_tuple(field("requestedReviewer", &ReviewRequest::RequestedReviewer));
TAMBERLOW_JSON_DEFINE(ReviewRequest, kReviewRequest)

struct ReviewRequestNodes {
  std::vector<ReviewRequest> Nodes;
};
const auto kReviewRequestNodes = std::make_tuple(field("nodes", &ReviewRequestNodes::Nodes));
TAMBERLOW_JSON_DEFINE(ReviewRequestNodes, kReviewRequestNodes)

struct SearchPullRequest {
  // Stays 0 when the node gives no number, and parseOrganizationPullRequests drops such a node.
  int64_t Number = 0;
  std::string Title;
  std::string URL;
  Time UpdatedAt;
  Login Author;
  bool IsDraft = false;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  int64_t ChangedFiles = 0;
  std::string ReviewDecision;
  std::string HeadRefOid;
  std::string BaseRefOid;
  LoginNodes Assignees;
  NamedNodes Labels;
  ReviewRequestNodes ReviewRequests;
  // A search over an organization spans repositories, so each node has to say which one it belongs
  // to. PullRequestSummary has no such member and takes its repository from the caller.
  Repository Repo;
};
const auto kSearchPullRequest = std::make_tuple(
    field("number", &SearchPullRequest::Number), field("title", &SearchPullRequest::Title),
    field("url", &SearchPullRequest::URL),
    field("updatedAt", &SearchPullRequest::UpdatedAt, kLenientTime),
    field("author", &SearchPullRequest::Author), field("isDraft", &SearchPullRequest::IsDraft),
    field("additions", &SearchPullRequest::Additions),
    field("deletions", &SearchPullRequest::Deletions),
    field("changedFiles", &SearchPullRequest::ChangedFiles),
    field("reviewDecision", &SearchPullRequest::ReviewDecision),
    field("headRefOid", &SearchPullRequest::HeadRefOid),
    field("baseRefOid", &SearchPullRequest::BaseRefOid),
    field("assignees", &SearchPullRequest::Assignees), field("labels", &SearchPullRequest::Labels),
    field("reviewRequests", &SearchPullRequest::ReviewRequests),
    field("repository", &SearchPullRequest::Repo));
TAMBERLOW_JSON_DEFINE(SearchPullRequest, kSearchPullRequest)

struct IssueSearch {
  // How many results GitHub found in total, which may be more than the nodes in this answer.
  int64_t IssueCount = 0;
  std::vector<SearchPullRequest> Nodes;
};
const auto kIssueSearch = std::make_tuple(field("issueCount", &IssueSearch::IssueCount),
                                          field("nodes", &IssueSearch::Nodes));
TAMBERLOW_JSON_DEFINE(IssueSearch, kIssueSearch)

struct IssueSearchData {
  IssueSearch Search;
};
const auto kIssueSearchData = std::make_tuple(field("search", &IssueSearchData::Search));
TAMBERLOW_JSON_DEFINE(IssueSearchData, kIssueSearchData)

struct SearchPullRequestsPage {
  IssueSearchData Data;
};
const auto kSearchPullRequestsPage = std::make_tuple(field("data", &SearchPullRequestsPage::Data));
TAMBERLOW_JSON_DEFINE(SearchPullRequestsPage, kSearchPullRequestsPage)

struct PullRequestSummary {
  // An entry of a single repository's listing: nearly the same keys as SearchPullRequest, but with
  // flat lists and no repository.
  int64_t Number = 0;
  std::string Title;
  std::string URL;
  Time UpdatedAt;
  Login Author;
  bool IsDraft = false;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  int64_t ChangedFiles = 0;
  std::vector<Login> Assignees;
  // The login sits directly in the entry here, without the requestedReviewer object that the
  // search nodes have around it.
  std::vector<Login> ReviewRequests;
  std::vector<Named> Labels;
  std::string ReviewDecision;
  std::string HeadRefOid;
  std::string BaseRefOid;
};
const auto kPullRequestSummary = std::make_tuple(
    field("number", &PullRequestSummary::Number), field("title", &PullRequestSummary::Title),
    field("url", &PullRequestSummary::URL),
    field("updatedAt", &PullRequestSummary::UpdatedAt, kLenientTime),
    field("author", &PullRequestSummary::Author), field("isDraft", &PullRequestSummary::IsDraft),
    field("additions", &PullRequestSummary::Additions),
    field("deletions", &PullRequestSummary::Deletions),
    field("changedFiles", &PullRequestSummary::ChangedFiles),
    field("assignees", &PullRequestSummary::Assignees),
    field("reviewRequests", &PullRequestSummary::ReviewRequests),
    field("labels", &PullRequestSummary::Labels),
    field("reviewDecision", &PullRequestSummary::ReviewDecision),
    field("headRefOid", &PullRequestSummary::HeadRefOid),
    field("baseRefOid", &PullRequestSummary::BaseRefOid));
TAMBERLOW_JSON_DEFINE(PullRequestSummary, kPullRequestSummary)

// --- Pull requests ---

struct BranchRepository {
  std::string CloneURL;
  // Decoded as a full User, though buildPullRequest reads only its login.
  User Owner;
  std::string Name;
};
const auto kBranchRepository = std::make_tuple(field("clone_url", &BranchRepository::CloneURL),
                                               field("owner", &BranchRepository::Owner),
                                               field("name", &BranchRepository::Name));
TAMBERLOW_JSON_DEFINE(BranchRepository, kBranchRepository)

struct Branch {
  std::string Ref;
  std::string SHA;
  std::optional<BranchRepository> Repo;  // none once a fork is deleted
};
const auto kBranch = std::make_tuple(field("ref", &Branch::Ref), field("sha", &Branch::SHA),
                                     field("repo", &Branch::Repo));
TAMBERLOW_JSON_DEFINE(Branch, kBranch)

struct PullRequest {
  int64_t Number = 0;
  std::string Title;
  std::string Body;
  std::string HTMLURL;
  Time UpdatedAt;
  bool Draft = false;
  // REST calls the author "user"; the same holds for Review and ReviewComment below.
  User Author;
  Branch Base;
  Branch Head;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  int64_t ChangedFiles = 0;
  std::vector<User> RequestedReviewers;
  std::vector<User> Assignees;
  std::vector<Named> Labels;
};
const auto kPullRequest = std::make_tuple(
    field("number", &PullRequest::Number), field("title", &PullRequest::Title),
    field("body", &PullRequest::Body), field("html_url", &PullRequest::HTMLURL),
    field("updated_at", &PullRequest::UpdatedAt, kLenientTime), field("draft", &PullRequest::Draft),
    field("user", &PullRequest::Author), field("base", &PullRequest::Base),
    field("head", &PullRequest::Head), field("additions", &PullRequest::Additions),
    field("deletions", &PullRequest::Deletions), field("changed_files", &PullRequest::ChangedFiles),
    field("requested_reviewers", &PullRequest::RequestedReviewers),
    field("assignees", &PullRequest::Assignees), field("labels", &PullRequest::Labels));
TAMBERLOW_JSON_DEFINE(PullRequest, kPullRequest)

struct CommitAuthor {
  // The name recorded in the git commit itself, which buildPullRequest uses only when no GitHub
  // account is linked.
  std::string Name;
  Time Date;
};
const auto kCommitAuthor = std::make_tuple(field("name", &CommitAuthor::Name),
                                           field("date", &CommitAuthor::Date, kLenientTime));
TAMBERLOW_JSON_DEFINE(CommitAuthor, kCommitAuthor)

struct CommitDetail {
  std::string Message;
  CommitAuthor Author;
};
const auto kCommitDetail = std::make_tuple(field("message", &CommitDetail::Message),
                                           field("author", &CommitDetail::Author));
TAMBERLOW_JSON_DEFINE(CommitDetail, kCommitDetail)

struct Commit {
  std::string SHA;
  // The git data lies under the key "commit", while the sibling key "author" is the GitHub
  // account. The two authors are different things and may disagree.
  CommitDetail Detail;
  std::optional<User> Author;  // none when GitHub linked no account
};
const auto kCommit = std::make_tuple(field("sha", &Commit::SHA), field("commit", &Commit::Detail),
                                     field("author", &Commit::Author));
TAMBERLOW_JSON_DEFINE(Commit, kCommit)

struct Review {
  int64_t ID = 0;
  User Author;
  std::string Body;
  std::string State;
  std::string HTMLURL;
  std::string CommitID;
  Time SubmittedAt;
};
const auto kReview =
    std::make_tuple(field("id", &Review::ID), field("user", &Review::Author),
                    field("body", &Review::Body), field("state", &Review::State),
                    field("html_url", &Review::HTMLURL), field("commit_id", &Review::CommitID),
                    field("submitted_at", &Review::SubmittedAt, kLenientTime));
TAMBERLOW_JSON_DEFINE(Review, kReview)

struct ReviewComment {
  int64_t ID = 0;
  int64_t ReviewID = 0;
  // Stays 0 for a comment that answers no other; parseReplyConfirmation compares it with the
  // comment that was replied to.
  int64_t InReplyToID = 0;
  User Author;
  std::string Body;
  std::string Path;
  // The four line members are optional because GitHub sends null for a position that does not
  // exist, such as the start line of a single-line comment. toComment also turns zero and negative
  // values into none.
  std::optional<int64_t> StartLine;
  std::optional<int64_t> Line;
  std::optional<int64_t> OriginalStartLine;
  std::optional<int64_t> OriginalLine;
  std::string StartSide;
  std::string Side;
  std::string CommitID;
  Time CreatedAt;
  Time UpdatedAt;
  std::string HTMLURL;
};
const auto kReviewComment = std::make_tuple(
    field("id", &ReviewComment::ID), field("pull_request_review_id", &ReviewComment::ReviewID),
    field("in_reply_to_id", &ReviewComment::InReplyToID), field("user", &ReviewComment::Author),
    field("body", &ReviewComment::Body), field("path", &ReviewComment::Path),
    field("start_line", &ReviewComment::StartLine), field("line", &ReviewComment::Line),
    field("original_start_line", &ReviewComment::OriginalStartLine),
    field("original_line", &ReviewComment::OriginalLine),
    field("start_side", &ReviewComment::StartSide), field("side", &ReviewComment::Side),
    field("commit_id", &ReviewComment::CommitID),
    field("created_at", &ReviewComment::CreatedAt, kLenientTime),
    field("updated_at", &ReviewComment::UpdatedAt, kLenientTime),
    field("html_url", &ReviewComment::HTMLURL));
TAMBERLOW_JSON_DEFINE(ReviewComment, kReviewComment)

struct CheckRun {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Conclusion;
  std::string HTMLURL;
  std::string DetailsURL;
  Time StartedAt;
  Time CompletedAt;
  // Optional, so that a run without an app leaves AppName untouched in parseCheckRuns.
  std::optional<Named> App;
};
const auto kCheckRun = std::make_tuple(
    field("id", &CheckRun::ID), field("name", &CheckRun::Name), field("status", &CheckRun::Status),
    field("conclusion", &CheckRun::Conclusion), field("html_url", &CheckRun::HTMLURL),
    field("details_url", &CheckRun::DetailsURL),
    field("started_at", &CheckRun::StartedAt, kLenientTime),
    field("completed_at", &CheckRun::CompletedAt, kLenientTime), field("app", &CheckRun::App));
TAMBERLOW_JSON_DEFINE(CheckRun, kCheckRun)

struct CheckRunsPage {
  // Each page of check runs is an object holding a list, unlike reviews and comments, whose pages
  // are bare arrays. The decode type in parseCheckRuns therefore has one vector level fewer.
  std::vector<CheckRun> CheckRuns;
};
const auto kCheckRunsPage = std::make_tuple(field("check_runs", &CheckRunsPage::CheckRuns));
TAMBERLOW_JSON_DEFINE(CheckRunsPage, kCheckRunsPage)

}  // namespace tamberlow::github::wire

namespace tamberlow::github {

namespace json = base::json;

namespace {

// Compares plain ASCII ranges instead of calling isalnum, so the result does not depend on the
// locale and bytes above 0x7f are refused.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Go's strconv.Atoi over an int: an optional sign and decimal digits, in range.
std::optional<int> atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign leaves nothing to read and is refused here.
  if (s.empty()) return std::nullopt;
  // Checked up front because from_chars takes a minus sign itself: without this loop "--5" would
  // lose one sign above and have the other accepted below.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  // Reads into 64 bits and then narrows, so that "-2147483648" works: its digits alone do not fit
  // a 32-bit int, but the negated value does. Digits too large even for 64 bits fail through ec.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

std::string normalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only when a line feed follows it directly; a lone one stays.
    // "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

domain::GitHubUser toUser(const wire::User& u) { return {u.Login, u.Name, u.AvatarURL}; }

domain::Repository fromREST(const wire::RestRepository& r) {
  domain::Repository out;
  // Aggregate order matters here: host, owner, name, clone URL, ID. The first members are strings,
  // so a swapped pair would still compile.
  out.Ref = {std::string(GitHubHost), r.Owner.Value, r.Name, r.CloneURL, std::to_string(r.ID)};
  out.Description = r.Description;
  out.IsPrivate = r.Private;
  out.IsArchived = r.Archived;
  out.UpdatedAt = r.UpdatedAt;
  return out;
}

// Builds the clone URL from NameWithOwner, so acme/api gives a path of /acme/api.git on
// GitHubHost. It does not check its parts; callers drop or refuse records with an empty owner or
// name first.
domain::RepositoryRef refFromGraphQL(const wire::Repository& r) {
  return {std::string(GitHubHost), r.Owner.Value, r.Name,
          fmt::format("https://{}/{}.git", GitHubHost, r.NameWithOwner), r.ID};
}

domain::Repository fromGraphQL(const wire::Repository& r) {
  domain::Repository out;
  out.Ref = refFromGraphQL(r);
  out.Description = r.Description;
  out.IsPrivate = r.IsPrivate;
  out.IsArchived = r.IsArchived;
  out.UpdatedAt = r.UpdatedAt;
  return out;
}

// The GraphQL list filter over a set of seen keys the caller keeps.
void appendRepositories(const std::vector<wire::Repository>& nodes, bool includeArchived,
                        std::set<std::string>& seen, std::vector<domain::Repository>& out) {
  // The first record of a repository wins and input order is kept. Since the caller owns the seen
  // set, it decides whether repeats are found within one answer or over many.
  for (const wire::Repository& node : nodes) {
    // Skipped before the key is looked at, so an archived record leaves no trace in seen.
    if (node.IsArchived && !includeArchived) continue;
    // Lower-cased because GitHub names ignore case: "Acme/API" and "acme/api" count as one
    // repository.
    std::string key = base::toLowerASCII(node.NameWithOwner);
    if (key.empty() || seen.contains(key)) continue;
    // Comes before the insert on purpose: an incomplete record must not mark the key as seen, or a
    // later complete record of the same repository would be lost.
    if (node.Owner.Value.empty() || node.Name.empty()) continue;
    seen.insert(std::move(key));
    out.push_back(fromGraphQL(node));
  }
}

// What an inbox row is made of, from either listing.
struct RowSource {
  // Both listings are copied into this common form first, so that toRow holds the rules for
  // defaults and relationships once.
  int64_t number = 0;
  std::string title;
  std::string url;
  base::Time updatedAt;
  std::string author;
  bool isDraft = false;
  int64_t additions = 0;
  int64_t deletions = 0;
  int64_t changedFiles = 0;
  std::string reviewDecision;
  std::string headRefOid;
  std::string baseRefOid;
  std::vector<std::string> assignees;
  std::vector<std::string> reviewRequests;
  std::vector<std::string> labels;
};

// Whether a login GitHub gave is the current user's. An empty current login (the account is
// unknown) is nobody's: it would otherwise match every null author, empty assignee and team
// review request.
bool isCurrentLogin(std::string_view login, std::string_view currentLogin) {
  return !currentLogin.empty() && base::equalFold(login, currentLogin);
}

bool anyCurrentLogin(const std::vector<std::string>& logins, std::string_view currentLogin) {
  // An empty list gives false. Empty entries, such as team review requests, do no harm because
  // isCurrentLogin compares without ever matching them to a known login.
  return std::any_of(logins.begin(), logins.end(),
                     [&](const std::string& l) { return isCurrentLogin(l, currentLogin); });
}

// Fills one inbox row. The repository is passed apart from the source, because one listing names
// it in each node and the other knows it only from the request.
domain::PullRequestSummary toRow(const RowSource& s, const domain::RepositoryRef& repository,
                                 std::string_view currentLogin) {
  domain::PullRequestSummary row;
  // Neither listing says anything about analysis or risk, so both start at their neutral values.
  row.AnalysisStatus = std::string(domain::AnalysisNotStarted);
  row.RiskLevel = std::string(domain::RiskUnknown);
  row.Ref = {repository, s.number};
  row.Title = s.title;
  row.URL = s.url;
  row.Author.Login = s.author;
  row.UpdatedAt = s.updatedAt;
  row.IsDraft = s.isDraft;
  row.Additions = s.additions;
  row.Deletions = s.deletions;
  row.ChangedFiles = s.changedFiles;
  row.Labels = base::List<std::string>(s.labels);
  row.ReviewDecision = s.reviewDecision;
  row.HeadSHA = s.headRefOid;
  row.BaseSHA = s.baseRefOid;

  // Every row has at least this relationship, and the others are added after it in a fixed order.
  // If the current login is "octo" and the row was written by "Octo" and assigned to "octo", it
  // gets selected repository, authored and assigned. With an unknown account only the first
  // remains.
  std::vector<domain::Relationship> rel{std::string(domain::RelationshipSelectedRepo)};
  if (isCurrentLogin(s.author, currentLogin)) rel.emplace_back(domain::RelationshipAuthored);
  if (anyCurrentLogin(s.assignees, currentLogin)) rel.emplace_back(domain::RelationshipAssigned);
  if (anyCurrentLogin(s.reviewRequests, currentLogin)) {
    rel.emplace_back(domain::RelationshipReviewRequested);
  }
  row.Relationships = base::List<domain::Relationship>(std::move(rel));
  return row;
}

// Keeps one output entry for each input, empty logins included.
std::vector<std::string> logins(const std::vector<wire::Login>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& l : items) out.push_back(l.Value);
  return out;
}

std::vector<std::string> names(const std::vector<wire::Named>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& n : items) out.push_back(n.Name);
  return out;
}

// Line numbers count from 1, so 0 and negative values are treated like a missing one: 12 stays 12,
// 0 becomes none.
std::optional<int64_t> positive(const std::optional<int64_t>& v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

// Lets through just the two known sides, spelled exactly so; other text becomes an empty string,
// and later code need not handle a third value.
std::string side(const std::string& s) {
  return s == domain::SideLeft || s == domain::SideRight ? s : std::string();
}

// Used for listed comments and for the answer to a posted reply, so both come out normalized
// alike. It does not check the ID or path; its callers decide what is acceptable.
domain::PullRequestReviewComment toComment(const wire::ReviewComment& c) {
  domain::PullRequestReviewComment out;
  out.ID = c.ID;
  out.ReviewID = c.ReviewID;
  out.ReplyToID = c.InReplyToID;
  out.Author = toUser(c.Author);
  out.Body = c.Body;
  out.Path = c.Path;
  out.StartLine = positive(c.StartLine);
  out.Line = positive(c.Line);
  out.OriginalStartLine = positive(c.OriginalStartLine);
  out.OriginalLine = positive(c.OriginalLine);
  out.StartSide = side(c.StartSide);
  out.Side = side(c.Side);
  out.CommitSHA = c.CommitID;
  out.CreatedAt = c.CreatedAt;
  out.UpdatedAt = c.UpdatedAt;
  out.URL = c.HTMLURL;
  return out;
}

// Query unescaping: "+" is a blank and %XX a byte; a malformed escape refuses the text.
std::optional<std::string> unescapeQuery(std::string_view s) {
  // Gives the value of one hex digit in either case, or -1 for any other character.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie within the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes and yields 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment steps past the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// --- Names ---------------------------------------------------------------------------------------

bool validName(std::string_view name) {
  // The names "." and ".." consist of permitted characters but mean directories in a path, so they
  // have to be excluded by name. The length limit of 100 is inclusive.
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), isNameChar);
}

// validName runs first and refuses empty text, which is what makes front() legal. A leading hyphen
// is refused for owners but allowed in repository names.
bool validOwner(std::string_view login) { return validName(login) && login.front() != '-'; }

bool validCommitSHA(std::string_view sha) {
  // A git object name in full: 40 hex digits for SHA-1 or 64 for SHA-256. Abbreviated hashes are
  // refused.
  return (sha.size() == 40 || sha.size() == 64) && base::isHex(sha);
}

bool validPullRequestRef(const domain::PullRequestRef& ref) {
  return ref.Number > 0 && validOwner(ref.Repository.Owner) && validName(ref.Repository.Name);
}

// --- Classification ------------------------------------------------------------------------------

AuthError classifyAuth(std::string_view stderrText, int exitCode, const base::Error& err) {
  // Maps the output of a failed command to one authentication state by looking for phrases. Both
  // texts are joined and lower-cased, so the phrases below must be written in lower case. The
  // tests run from specific to general and the first hit decides, so changing their order changes
  // results.
  std::string text = base::toLowerASCII(std::string(stderrText) + " " + err.text());
  auto has = [&](std::string_view part) { return base::contains(text, part); };
  // Stands ahead of the 403 test, so "HTTP 403: token expired" is reported as expired and not as
  // forbidden.
  if ((has("token") && (has("invalid") || has("expired"))) || has("bad credentials")) {
    return {std::string(AuthExpired), std::string(AuthExpiredMessage)};
  }
  // gh signed out of every host exits with its authentication status 4 and asks for
  // "gh auth login", without saying "not logged in".
  if (exitCode == 4 || has("gh auth login") || has("not logged") ||
      has("authentication required")) {
    return {std::string(AuthRequired), std::string(AuthRequiredMessage)};
  }
  if (has("403") || has("forbidden")) {
    return {std::string(AuthForbidden), std::string(AuthForbiddenMessage)};
  }
  // Server errors share the network code with the next case but have their own message, since
  // GitHub was reached here. They are tested first so that a 503 text that also mentions a
  // connection keeps that message.
  if (has("http 500") || has("http 502") || has("http 503") || has("http 504")) {
    return {std::string(AuthNetworkUnavailable), std::string(AuthTemporaryMessage)};
  }
  if (has("could not resolve") || has("connection") || has("network")) {
    return {std::string(AuthNetworkUnavailable), std::string(AuthUnreachableMessage)};
  }
  // Nothing was recognized, which includes empty output with an exit code other than 4.
  return {std::string(AuthUnavailable), std::string(AuthUnavailableMessage)};
}

// --- URLs and the organization probe
// ---------------------------------------------------------------

std::optional<URLParts> parseURL(std::string_view text) {
  // Control characters refuse the whole text. The cast matters where char is signed: bytes from
  // 0x80 up would otherwise be negative and fall under 0x20.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  URLParts url;
  std::string_view rest = text;
  // The fragment goes first, because a "?" or "/" behind the "#" belongs to it and must not be
  // taken for a query or path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    // Digits and the three signs are allowed only after the first character. Any other character
    // ends the search, and the text is then read as having no scheme.
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      url.scheme = base::toLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // Cut off before the authority is split, so that a slash, colon or "@" inside a query value
  // cannot shift the host or path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    url.hasAuthority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The path keeps its leading slash; without a slash the authority runs to the end and the path
    // is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user part, so in "a@b@host" the host is "host". The flag is set even
    // for an empty user part, which lets validSSOLink refuse it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.hasUserInfo = true;
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // An IPv6 host stands in brackets and contains colons itself, so the port may only follow the
    // closing bracket. "[::1]:8080" gives the host "[::1]", brackets kept, and the port "8080".
    if (host.starts_with("[")) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      if (!after.empty() && after.front() != ':') return std::nullopt;
      if (!after.empty()) {
        url.hasPort = true;
        url.port = std::string(after.substr(1));
      }
      host = host.substr(0, close + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      // Set by the colon alone: "host:" has a port that is present but empty, and it passes the
      // digit check below because there is nothing to check.
      url.hasPort = true;
      url.port = std::string(host.substr(colon + 1));
      host = host.substr(0, colon);
    }
    for (char c : url.port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    url.host = std::string(host);
  }
  // Left undecoded, so a caller compares the path exactly as it was written, percent escapes
  // included.
  url.rawPath = std::string(rest);
  return url;
}

// Returns the first usable value of the key, so "a=1&a=2" gives "1" for a. A pair with a semicolon
// or a malformed escape is passed over, and the search goes on. None means the key is absent,
// while a key without "=" gives an empty string.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  for (std::string_view pair : base::split(rawQuery, '&')) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Without an "=" eq is npos and substr takes the whole pair as the key. The key is unescaped
    // before the comparison, so an escaped spelling matches too.
    std::optional<std::string> k = unescapeQuery(pair.substr(0, eq));
    if (!k) continue;
    std::optional<std::string> v =
        eq == std::string_view::npos ? std::string() : unescapeQuery(pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

// Accepts only an https link on GitHubHost to the single sign-on page of exactly this
// organization, carrying a non-empty authorization_request. Each test must pass, and a user part
// or a port refuses the link, even the standard port.
bool validSSOLink(std::string_view link, std::string_view login) {
  std::optional<URLParts> url = parseURL(link);
  if (!url) return false;
  // A case-sensitive comparison is enough, as parseURL has already lower-cased the scheme.
  if (url->scheme != "https" || !url->hasAuthority) return false;
  if (!base::equalFold(url->host, GitHubHost)) return false;
  if (url->hasUserInfo || url->hasPort) return false;
  if (!base::equalFold(url->rawPath, "/orgs/" + std::string(login) + "/sso")) return false;
  std::optional<std::string> request = queryValue(url->rawQuery, "authorization_request");
  return request && !request->empty();
}

// Finds the sign-on link in printed response headers. A line such as "X-GitHub-SSO: required;
// url=LINK" is split at its first colon, then at semicolons, giving "required" and "url=LINK". The
// first link that validSSOLink accepts is returned, otherwise an empty string.
std::string ssoLink(std::string_view text, std::string_view login) {
  // The pieces below are views into this string, so it must live until the result has been copied
  // out.
  std::string normalized = normalizeNewlines(text);
  for (std::string_view line : base::split(normalized, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::equalFold(base::trimSpace(line.substr(0, colon)), "X-GitHub-SSO")) continue;
    // Only the first colon was used to find the header name, so the one in the link's scheme is
    // still in this part.
    std::vector<std::string_view> parts = base::split(line.substr(colon + 1), ';');
    if (parts.size() < 2 || !base::equalFold(base::trimSpace(parts[0]), "required")) continue;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view part = base::trimSpace(parts[i]);
      // Splitting at the first "=" keeps later ones in the value, which the link needs for its own
      // query.
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (base::equalFold(name, "url") && validSSOLink(value, login)) return std::string(value);
    }
  }
  return {};
}

// Takes the status from the first line that looks like an HTTP status line: "HTTP/2.0 403
// Forbidden" gives 403. A line whose second word is not a number is passed over, and 0 means none
// was found.
int responseStatus(std::string_view text) {
  std::string normalized = normalizeNewlines(text);
  for (std::string_view line : base::split(normalized, '\n')) {
    std::vector<std::string_view> f = base::fields(line);
    if (f.size() < 2) continue;
    if (!base::toUpperASCII(f[0]).starts_with("HTTP/")) continue;
    if (std::optional<int> status = atoi(f[1])) return *status;
  }
  return 0;
}

// --- Account and organizations
// ---------------------------------------------------------------------

base::Expected<domain::GitHubUser> parseUser(std::string_view text) {
  auto user = json::decode<wire::User>(text);
  if (!user) return base::fail(base::wrap("parse GitHub user", user.error()));
  return toUser(*user);
}

// The input is an array of pages, each an array of organizations. Repeats are dropped by
// lower-cased login, and the first spelling is kept for display.
base::Expected<std::vector<domain::Organization>> parseOrganizations(std::string_view text) {
  auto pages = json::decode<std::vector<std::vector<wire::Organization>>>(text);
  if (!pages) return base::fail(base::wrap("parse GitHub organizations", pages.error()));
  std::set<std::string> seen;
  std::vector<domain::Organization> out;
  for (const auto& page : *pages) {
    for (const wire::Organization& org : page) {
      std::string key = base::toLowerASCII(org.Login);
      if (key.empty() || seen.contains(key)) continue;
      // The key may be moved from because it has no further use in this round.
      seen.insert(std::move(key));
      domain::Organization o;
      o.Login = org.Login;
      o.Name = org.Description;
      o.AvatarURL = org.AvatarURL;
      out.push_back(std::move(o));
    }
  }
  // Sorted by the same lower-cased login that removes repeats, so no two entries compare equal.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return base::toLowerASCII(a.Login) < base::toLowerASCII(b.Login);
  });
  return out;
}

// --- Repository catalogues -----------------------------------------------------------------------

base::Expected<AccessibleRepositories> parseAccessibleRepositories(std::string_view text) {
  auto entries = json::decode<std::vector<wire::RestRepository>>(text);
  if (!entries) {
    return base::fail(base::wrap("parse accessible GitHub repositories", entries.error()));
  }
  AccessibleRepositories out;
  // Counted before filtering: 30 entries of which 2 are archived give received 30 and 28 items.
  // The size of items therefore does not tell how full the answer was.
  out.received = entries->size();
  for (const wire::RestRepository& r : *entries) {
    if (r.Archived || !validOwner(r.Owner.Value) || !validName(r.Name)) continue;
    // Owner and name must agree with the full name apart from case, so a record that contradicts
    // itself is left out.
    if (!base::equalFold(r.FullName, r.Owner.Value + "/" + r.Name)) continue;
    out.items.push_back(fromREST(r));
  }
  return out;
}

base::Expected<RepositoryPage> parseOwnerRepositories(std::string_view text,
                                                      std::string_view owner) {
  auto decoded = json::decode<wire::OwnerRepositories>(text);
  if (!decoded) {
    return base::fail(base::wrap(fmt::format("parse repositories for {}", owner), decoded.error()));
  }
  // GitHub answers an unknown owner with null rather than an error, so this is checked apart from
  // a failed decode.
  if (!decoded->Data.RepositoryOwner) {
    return base::fail(fmt::format("repository owner {} is unavailable", owner));
  }
  const wire::RepositoryConnection& conn = decoded->Data.RepositoryOwner->Repositories;
  RepositoryPage page;
  // The set lives for one call, so repeats are found within this page but not across pages.
  std::set<std::string> seen;
  appendRepositories(conn.Nodes, false, seen, page.Items);
  // Count and cursor are GitHub's and do not reflect the filter; a page can end up with few or no
  // items and still have a successor.
  page.TotalCount = conn.TotalCount;
  page.EndCursor = conn.Page.EndCursor;
  page.HasNextPage = conn.Page.HasNextPage;
  return page;
}

base::Expected<RepositoryPage> parseRepositorySearch(std::string_view text,
                                                     std::string_view owner) {
  auto decoded = json::decode<wire::SearchRepositories>(text);
  if (!decoded) {
    return base::fail(
        base::wrap(fmt::format("parse repository search for {}", owner), decoded.error()));
  }
  const wire::RepositorySearch& search = decoded->Data.Search;
  RepositoryPage page;
  std::set<std::string> seen;
  appendRepositories(search.Nodes, false, seen, page.Items);
  page.TotalCount = search.RepositoryCount;
  page.EndCursor = search.Page.EndCursor;
  page.HasNextPage = search.Page.HasNextPage;
  return page;
}

base::Expected<domain::Repository> parseRepository(std::string_view text, std::string_view owner,
                                                   std::string_view name) {
  // The answer is the bare repository object, without a "data" envelope. Unlike the listings, this
  // does not turn away an archived repository; the flag is passed on.
  auto decoded = json::decode<wire::Repository>(text);
  if (!decoded) {
    return base::fail(
        base::wrap(fmt::format("parse repository {}/{}", owner, name), decoded.error()));
  }
  // All three are needed by refFromGraphQL, the last for the clone URL. In a single lookup a gap
  // is an error, while the listings just skip such a record.
  if (decoded->Owner.Value.empty() || decoded->Name.empty() || decoded->NameWithOwner.empty()) {
    return base::fail(fmt::format("incomplete GitHub repository data for {}/{}", owner, name));
  }
  return fromGraphQL(*decoded);
}

// Decodes the whole text before adding, so on failure the collector is as it was. Viewer and
// organization pages share seen_, which makes whichever was added first supply the record.
base::Status RepositoryCollector::addViewerPages(std::string_view text) {
  auto pages = json::decode<std::vector<wire::ViewerPage>>(text);
  if (!pages) return base::fail(base::wrap("parse GitHub repositories", pages.error()));
  for (const wire::ViewerPage& page : *pages) {
    appendRepositories(page.Data.Viewer.Repositories.Nodes, includeArchived_, seen_, items_);
  }
  return {};
}

base::Status RepositoryCollector::addOrganizationPages(std::string_view text,
                                                       std::string_view organization) {
  auto pages = json::decode<std::vector<wire::OrganizationPage>>(text);
  if (!pages) {
    return base::fail(
        base::wrap(fmt::format("parse repositories for {}", organization), pages.error()));
  }
  for (const wire::OrganizationPage& page : *pages) {
    appendRepositories(page.Data.Org.Repositories.Nodes, includeArchived_, seen_, items_);
  }
  return {};
}

std::vector<domain::Repository> RepositoryCollector::take() {
  // Leaves items_ empty, with clear giving the moved-from vector a definite state. seen_ is not
  // reset, so a repository already handed out is not collected again by a later add.
  std::vector<domain::Repository> out = std::move(items_);
  items_.clear();
  auto key = [](const domain::Repository& r) {
    return base::toLowerASCII(r.Ref.Owner + "/" + r.Ref.Name);
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return out;
}

// Builds a GitHub search expression. For the organization acme, the quoted query is followed by
// "in:name,description org:acme archived:false"; a personal account gets "user:" instead. Quoting
// keeps words in the query from acting as search qualifiers.
std::string repositorySearchText(std::string_view trimmedQuery, std::string_view owner,
                                 bool organization) {
  return fmt::format("{} in:name,description {}{} archived:false", base::quote(trimmedQuery),
                     organization ? "org:" : "user:", owner);
}

// --- Inbox ---------------------------------------------------------------------------------------

base::Expected<OrganizationRows> parseOrganizationPullRequests(std::string_view text,
                                                               std::string_view currentLogin) {
  auto page = json::decode<wire::SearchPullRequestsPage>(text);
  // Passed on without a phrase of its own, so the caller has to say which listing failed.
  if (!page) return base::fail(page.error());
  OrganizationRows out;
  out.issueCount = page->Data.Search.IssueCount;
  for (const wire::SearchPullRequest& node : page->Data.Search.Nodes) {
    const wire::Repository& repo = node.Repo;
    // A row must lead back to a numbered pull request in a named repository, so nodes lacking any
    // of these parts are skipped, as are those in archived repositories. issueCount still includes
    // them.
    if (node.Number <= 0 || repo.IsArchived || repo.Name.empty() || repo.NameWithOwner.empty() ||
        repo.Owner.Value.empty()) {
      continue;
    }
    RowSource s;
    s.number = node.Number;
    s.title = node.Title;
    s.url = node.URL;
    s.updatedAt = node.UpdatedAt;
    s.author = node.Author.Value;
    s.isDraft = node.IsDraft;
    s.additions = node.Additions;
    s.deletions = node.Deletions;
    s.changedFiles = node.ChangedFiles;
    s.reviewDecision = node.ReviewDecision;
    s.headRefOid = node.HeadRefOid;
    s.baseRefOid = node.BaseRefOid;
    s.assignees = logins(node.Assignees.Nodes);
    // Written out because the login lies one level deeper than logins() expects. A team request
    // adds an empty string, which matches no user.
    for (const wire::ReviewRequest& r : node.ReviewRequests.Nodes) {
      s.reviewRequests.push_back(r.RequestedReviewer.Value);
    }
    s.labels = names(node.Labels.Nodes);
    out.items.push_back(toRow(s, refFromGraphQL(repo), currentLogin));
  }
  return out;
}

// Turns each listed entry into a row without filtering, so the result has as many rows as the
// answer had entries, in the same order. The given repository is used in every row.
base::Expected<std::vector<domain::PullRequestSummary>> parseRepositoryPullRequests(
    std::string_view text, const domain::RepositoryRef& repository, std::string_view currentLogin) {
  auto entries = json::decode<std::vector<wire::PullRequestSummary>>(text);
  if (!entries) return base::fail(entries.error());
  std::vector<domain::PullRequestSummary> out;
  out.reserve(entries->size());
  for (const wire::PullRequestSummary& e : *entries) {
    RowSource s;
    s.number = e.Number;
    s.title = e.Title;
    s.url = e.URL;
    s.updatedAt = e.UpdatedAt;
    s.author = e.Author.Value;
    s.isDraft = e.IsDraft;
    s.additions = e.Additions;
    s.deletions = e.Deletions;
    s.changedFiles = e.ChangedFiles;
    s.reviewDecision = e.ReviewDecision;
    s.headRefOid = e.HeadRefOid;
    s.baseRefOid = e.BaseRefOid;
    s.assignees = logins(e.Assignees);
    s.reviewRequests = logins(e.ReviewRequests);
    s.labels = names(e.Labels);
    out.push_back(toRow(s, repository, currentLogin));
  }
  return out;
}

// The two counts are to be kept rows and GitHub's total, for example 100 of 250; the function does
// not check whether anything was cut off.
std::string truncationMessage(size_t kept, int64_t total, std::string_view organization) {
  return fmt::format(
      "Showing {} of {} open pull requests from {}, ordered by most recently updated. Narrow the "
      "source selection to review older work.",
      kept, total, organization);
}

// --- Pull requests -------------------------------------------------------------------------------

base::Expected<domain::PullRequest> buildPullRequest(std::string_view metadata,
                                                     std::string_view commitPages) {
  auto meta = json::decode<wire::PullRequest>(metadata);
  if (!meta) return base::fail(base::wrap("parse pull request metadata", meta.error()));
  // Both sides are dereferenced below, so this test has to come first. A pull request whose fork
  // was deleted has no head repository and is refused here.
  if (!meta->Base.Repo || !meta->Head.Repo) {
    return base::fail("pull request repository is unavailable");
  }

  domain::PullRequest pr;
  pr.AnalysisStatus = std::string(domain::AnalysisNotStarted);
  pr.RiskLevel = std::string(domain::RiskUnknown);
  // The local named base does not hide the namespace: a name in front of "::" is looked up among
  // namespaces and types only, so base::List below still compiles.
  const wire::BranchRepository& base = *meta->Base.Repo;
  const wire::BranchRepository& head = *meta->Head.Repo;
  // The wire branch repository carries no ID, so the last member is left empty for both sides.
  pr.Ref.Repository = {std::string(GitHubHost), base.Owner.Login, base.Name, base.CloneURL, ""};
  pr.Ref.Number = meta->Number;
  pr.HeadRepository = {std::string(GitHubHost), head.Owner.Login, head.Name, head.CloneURL, ""};
  pr.Title = meta->Title;
  pr.URL = meta->HTMLURL;
  pr.Author = toUser(meta->Author);
  pr.UpdatedAt = meta->UpdatedAt;
  pr.IsDraft = meta->Draft;
  pr.Additions = meta->Additions;
  pr.Deletions = meta->Deletions;
  pr.ChangedFiles = meta->ChangedFiles;
  pr.BaseSHA = meta->Base.SHA;
  pr.BaseRef = meta->Base.Ref;
  pr.HeadSHA = meta->Head.SHA;
  pr.HeadRef = meta->Head.Ref;
  pr.Body = meta->Body;
  // Lists start from filledEmpty, so one without entries ends up with that value rather than a
  // default-constructed List.
  pr.Relationships = base::List<domain::Relationship>::filledEmpty();
  pr.Labels = base::List<std::string>(names(meta->Labels));
  pr.RequestedReviewers = base::List<domain::GitHubUser>::filledEmpty();
  for (const wire::User& u : meta->RequestedReviewers) pr.RequestedReviewers.push_back(toUser(u));
  pr.Assignees = base::List<domain::GitHubUser>::filledEmpty();
  for (const wire::User& u : meta->Assignees) pr.Assignees.push_back(toUser(u));

  // The commits come from a second text, an array of pages. If it does not decode, the metadata
  // already converted is discarded and only the error is returned.
  auto pages = json::decode<std::vector<std::vector<wire::Commit>>>(commitPages);
  if (!pages) return base::fail(base::wrap("parse commits", pages.error()));
  pr.Commits = base::List<domain::Commit>::filledEmpty();
  for (const auto& page : *pages) {
    for (const wire::Commit& c : page) {
      domain::Commit commit;
      commit.SHA = c.SHA;
      commit.Message = c.Detail.Message;
      // A linked account is taken whole. Otherwise only the name from the git commit is known, so
      // Login and AvatarURL stay unset.
      if (c.Author) {
        commit.Author = toUser(*c.Author);
      } else {
        commit.Author.Name = c.Detail.Author.Name;
      }
      // Read from the git data in both cases, as the account record has no date.
      commit.AuthoredAt = c.Detail.Author.Date;
      pr.Commits.push_back(std::move(commit));
    }
  }
  // Not part of either input, so they are set to empty lists; parseReviews, parseReviewComments
  // and parseCheckRuns below produce such records from their own answers.
  pr.Reviews = base::List<domain::PullRequestReview>::filledEmpty();
  pr.ReviewComments = base::List<domain::PullRequestReviewComment>::filledEmpty();
  pr.CheckRuns = base::List<domain::CheckRun>::filledEmpty();
  return pr;
}

base::Expected<std::vector<domain::PullRequestReview>> parseReviews(std::string_view pages) {
  auto decoded = json::decode<std::vector<std::vector<wire::Review>>>(pages);
  if (!decoded) return base::fail(base::wrap("parse pull request reviews", decoded.error()));
  std::vector<domain::PullRequestReview> out;
  for (const auto& page : *decoded) {
    for (const wire::Review& r : page) {
      // Without a positive ID a review cannot be told apart from others or ordered on a tie, so it
      // is left out.
      if (r.ID <= 0) continue;
      out.push_back(
          {r.ID, toUser(r.Author), r.State, r.Body, r.CommitID, r.SubmittedAt, r.HTMLURL});
    }
  }
  // Sorting after the pages are joined gives one order from oldest to newest whatever the page
  // limits were; the ID settles equal times, so the order is repeatable.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.SubmittedAt != b.SubmittedAt) return a.SubmittedAt < b.SubmittedAt;
    return a.ID < b.ID;
  });
  return out;
}

base::Expected<std::vector<domain::PullRequestReviewComment>> parseReviewComments(
    std::string_view pages) {
  auto decoded = json::decode<std::vector<std::vector<wire::ReviewComment>>>(pages);
  if (!decoded) {
    return base::fail(base::wrap("parse pull request review comments", decoded.error()));
  }
  std::vector<domain::PullRequestReviewComment> out;
  for (const auto& page : *decoded) {
    for (const wire::ReviewComment& c : page) {
      // A comment without a path cannot be placed in any file and is dropped together with those
      // that have no valid ID.
      if (c.ID <= 0 || c.Path.empty()) continue;
      out.push_back(toComment(c));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  return out;
}

base::Expected<std::vector<domain::CheckRun>> parseCheckRuns(std::string_view pages) {
  auto decoded = json::decode<std::vector<wire::CheckRunsPage>>(pages);
  if (!decoded) return base::fail(base::wrap("parse pull request check runs", decoded.error()));
  std::vector<domain::CheckRun> out;
  for (const wire::CheckRunsPage& page : *decoded) {
    for (const wire::CheckRun& r : page.CheckRuns) {
      if (r.ID <= 0 || r.Name.empty()) continue;
      domain::CheckRun run;
      run.ID = r.ID;
      run.Name = r.Name;
      run.Status = r.Status;
      run.Conclusion = r.Conclusion;
      if (r.App) run.AppName = r.App->Name;
      run.URL = r.HTMLURL;
      run.DetailsURL = r.DetailsURL;
      run.StartedAt = r.StartedAt;
      run.CompletedAt = r.CompletedAt;
      out.push_back(std::move(run));
    }
  }
  // Ordered by name without regard to case, then by ID. "Build" with ID 7 and "build" with ID 5
  // compare equal by name, so 5 comes first; repeated runs of one check thus stand side by side.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    std::string la = base::toLowerASCII(a.Name);
    std::string lb = base::toLowerASCII(b.Name);
    if (la != lb) return la < lb;
    return a.ID < b.ID;
  });
  return out;
}

base::Expected<std::string> encodeReplyBody(std::string_view body) {
  // Built as a JSON value rather than by joining strings, so quotes and line breaks in the reply
  // are escaped when it is dumped.
  json::Value request = json::Value::object();
  request["body"] = std::string(body);
  return json::dump(request);
}

// Reads GitHub's answer to a posted reply. By this time the reply exists, so the error says it was
// published; a caller that took this for a failed post and sent it again would create a second
// reply.
base::Expected<domain::PullRequestReviewComment> parseReplyConfirmation(std::string_view text,
                                                                        int64_t commentID) {
  auto reply = json::decode<wire::ReviewComment>(text);
  // The decode test must stay in front, as the others read through reply. The answer has to name
  // the comment replied to and carry a link. The decoder's own error is dropped in favour of the
  // one message below.
  if (!reply || reply->ID <= 0 || reply->InReplyToID != commentID || reply->HTMLURL.empty()) {
    return base::fail("reply was published on GitHub but confirmation was malformed");
  }
  return toComment(*reply);
}

}  // namespace tamberlow::github
