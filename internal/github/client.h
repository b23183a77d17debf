// The GitHub client: the only way the system talks to GitHub. Every read and write is one run of
// the `gh` command-line tool, signed in by the user, through the shared tool runner. The client
// holds nothing but that runner, never caches, and is safe for concurrent use.
//
// Failures of the account, organization and repository-catalogue operations are classified into
// an AuthError (a whole sentence for the user) that callers find through any wrapping with
// FindAuthError. The inbox listing never fails; the pull-request reads and the writes return the
// runner's error wrapped with the name of the step. Every failed run but the account's own check
// carries gh's own words, the end of its standard error (process::Failure).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/domain/records.h"
#include "internal/process/runner.h"

namespace tamberlow::github {

// The host written into every reference and clone address the client makes, and the only host
// a single sign-on link may point at.
inline constexpr std::string_view GitHubHost = domain::GitHubHost;

// --- Classified failures ----------------------------------------------------------------------

using AuthErrorKind = std::string;
inline constexpr std::string_view AuthExpired = "authenticationExpired";
inline constexpr std::string_view AuthRequired = "authenticationRequired";
inline constexpr std::string_view AuthForbidden = "forbidden";
inline constexpr std::string_view AuthNetworkUnavailable = "networkUnavailable";
inline constexpr std::string_view AuthUnavailable = "unavailable";

inline constexpr std::string_view AuthExpiredMessage =
    "GitHub credentials have expired. Run gh auth login to reconnect.";
inline constexpr std::string_view AuthRequiredMessage = "Sign in with gh auth login to use GitHub.";
inline constexpr std::string_view AuthForbiddenMessage = "GitHub denied access to this resource.";
inline constexpr std::string_view AuthTemporaryMessage =
    "GitHub is temporarily unavailable. Try again in a moment.";
inline constexpr std::string_view AuthUnreachableMessage =
    "GitHub is unreachable. Check the network and try again.";
inline constexpr std::string_view AuthUnavailableMessage =
    "GitHub account status could not be verified.";

// A failed GitHub call as the user should hear of it: a kind, a whole sentence, and what the
// failed run said (the runner's error with gh's own words, process::Failure), empty when gh
// said nothing or the call is the account's own check.
struct AuthError {
  AuthErrorKind Kind;
  std::string Message;
  std::string Detail;
  bool operator==(const AuthError&) const = default;

  // Message, followed by the Detail in brackets when there is one.
  std::string Text() const;
  // An error whose text is Text(), carrying this record.
  base::Error AsError() const;
};

// The AuthError inside err (through any wrapping), or null.
const AuthError* FindAuthError(const base::Error& err);

// A write GitHub certainly did not carry out: GitHub refused it with an HTTP 4xx status
// (Status), or the request never left this machine (Status 0: gh missing, a request the client
// refused, gh not signed in). Any other failed write may or may not have reached GitHub.
struct WriteRefused {
  int Status = 0;
  bool operator==(const WriteRefused&) const = default;
};

// The WriteRefused inside err (through any wrapping), or null.
const WriteRefused* FindWriteRefused(const base::Error& err);

// --- Repository catalogues --------------------------------------------------------------------

struct AccessibleRepositoryPageQuery {
  std::string Cursor;  // the page number in decimal; empty for the first page
  int64_t PageSize = 0;
};

struct RepositoryPageQuery {
  std::string Owner;
  std::string Cursor;  // GitHub's opaque end cursor of the previous page
  int64_t PageSize = 0;
};

struct RepositorySearchQuery {
  std::string Owner;
  std::string Query;
  std::string Cursor;
  int64_t PageSize = 0;
  bool Organization = false;  // the owner is an organization rather than a user
};

struct RepositoryQuery {
  bool IncludeArchived = false;
  std::vector<std::string> Organizations;
};

struct RepositoryPage {
  std::vector<domain::Repository> Items;
  int64_t TotalCount = 0;
  std::string EndCursor;  // left out of JSON when empty
  bool HasNextPage = false;
  bool operator==(const RepositoryPage&) const = default;
};

// --- Inbox ------------------------------------------------------------------------------------

struct PullRequestQuery {
  std::vector<domain::RepositoryRef> Repositories;
  std::vector<std::string> Organizations;
  std::string CurrentLogin;
};

struct InboxResult {
  std::vector<domain::PullRequestSummary> Items;
  // Source key -> message: "organization:" + login, or owner + "/" + name, as given.
  std::map<std::string, std::string> Errors;
  bool Partial = false;  // true exactly when Errors is not empty
  bool operator==(const InboxResult&) const = default;
};

// The per-source messages of the inbox listing.
inline constexpr std::string_view InboxInvalidOrganization = "Invalid organization name";
inline constexpr std::string_view InboxInvalidRepository = "Invalid repository name";
inline constexpr std::string_view InboxRequestFailed =
    "GitHub request failed; retry or refresh authentication.";
inline constexpr std::string_view InboxMalformed = "GitHub returned malformed pull request data";

// --- Pull requests ----------------------------------------------------------------------------

struct PullRequestDetail {
  domain::PullRequest PullRequest;
  bool operator==(const PullRequestDetail&) const = default;
};

struct PullRequestContext {
  std::vector<domain::PullRequestReview> Reviews;
  std::vector<domain::PullRequestReviewComment> ReviewComments;
  std::vector<domain::CheckRun> CheckRuns;
  bool operator==(const PullRequestContext&) const = default;
};

// The longest thread reply GitHub is sent, in bytes.
inline constexpr size_t kMaxReplyBytes = 65536;

// --- The client -------------------------------------------------------------------------------

class Client {
 public:
  explicit Client(std::shared_ptr<process::Runner> runner) : runner_(std::move(runner)) {}

  // The signed-in account. A failed run is returned as the classified AuthError itself.
  base::Expected<domain::GitHubUser> CurrentUser(const base::Context& ctx) const;

  // The signed-in user's organizations, each once (the first spelling wins), sorted by the
  // lower-cased login; access fields empty.
  base::Expected<std::vector<domain::Organization>> ListOrganizations(
      const base::Context& ctx) const;

  // A copy of the list with every entry's access probed ("available", "denied", "ssoRequired"
  // with its link, or "unknown"), at most four gh processes at once. Never fails.
  std::vector<domain::Organization> CheckOrganizationAccess(
      const base::Context& ctx, const std::vector<domain::Organization>& organizations) const;

  // One numbered page of every repository the user can reach.
  base::Expected<RepositoryPage> ListAccessibleRepositoriesPage(
      const base::Context& ctx, const AccessibleRepositoryPageQuery& query) const;
  // One page of an owner's own unarchived repositories, by name.
  base::Expected<RepositoryPage> ListOwnerRepositories(const base::Context& ctx,
                                                       const RepositoryPageQuery& query) const;
  // One page of a name and description search within an owner.
  base::Expected<RepositoryPage> SearchOwnerRepositories(const base::Context& ctx,
                                                         const RepositorySearchQuery& query) const;
  // One repository, archived or not; only the reference's owner and name are used.
  base::Expected<domain::Repository> GetRepository(const base::Context& ctx,
                                                   const domain::RepositoryRef& ref) const;
  // Every repository of the user and of the given organizations, sorted by owner/name.
  base::Expected<std::vector<domain::Repository>> ListRepositories(
      const base::Context& ctx, const RepositoryQuery& query) const;

  // The open pull requests of the sources, at most four gh processes at once. A failing source
  // adds a message under its key and marks the result partial; never an error.
  InboxResult ListPullRequests(const base::Context& ctx, const PullRequestQuery& query) const;

  // Metadata and commits; reviews, review comments and check runs are empty lists.
  base::Expected<PullRequestDetail> GetPullRequestCore(const base::Context& ctx,
                                                       const domain::PullRequestRef& ref) const;
  // Reviews, review comments and check runs for a head revision.
  base::Expected<PullRequestContext> GetPullRequestContext(const base::Context& ctx,
                                                           const domain::PullRequestRef& ref,
                                                           std::string_view headSHA) const;
  // GetPullRequestCore, then GetPullRequestContext at the head revision it returned.
  base::Expected<PullRequestDetail> GetPullRequest(const base::Context& ctx,
                                                   const domain::PullRequestRef& ref) const;

  // The pull request's reviews, oldest first.
  base::Expected<std::vector<domain::PullRequestReview>> ListReviews(
      const base::Context& ctx, const domain::PullRequestRef& ref) const;
  // The comments of one review of the pull request, every page, in GitHub's order.
  base::Expected<std::vector<domain::PullRequestReviewComment>> ListReviewComments(
      const base::Context& ctx, const domain::PullRequestRef& ref, int64_t reviewID) const;

  // Posts a review request body unchanged; returns GitHub's response bytes. The errors of the
  // writes carry a WriteRefused when GitHub certainly did not carry the write out.
  base::Expected<std::string> PublishReview(const base::Context& ctx,
                                            const domain::PullRequestRef& ref,
                                            std::string_view payload) const;
  // Posts a reply into the review thread of a comment; returns the created comment.
  base::Expected<domain::PullRequestReviewComment> ReplyToReviewComment(
      const base::Context& ctx, const domain::PullRequestRef& ref, int64_t commentID,
      std::string_view body) const;

 private:
  // One read: 45 seconds, 16 MiB per stream, no standard input.
  process::Outcome run(const base::Context& ctx, std::vector<std::string> args) const;
  // One write: 30 seconds, 4 MiB per stream, the body on standard input.
  process::Outcome write(const base::Context& ctx, std::vector<std::string> args,
                         std::string body) const;

  struct SourceResult {
    std::vector<domain::PullRequestSummary> items;
    std::string message;  // empty when the source gave nothing to report
  };
  SourceResult listOrganizationPullRequests(const base::Context& ctx,
                                            const std::string& organization,
                                            const std::string& currentLogin) const;
  SourceResult listRepositoryPullRequests(const base::Context& ctx, const std::string& currentLogin,
                                          const domain::RepositoryRef& repository) const;
  domain::Organization probeOrganization(const base::Context& ctx,
                                         domain::Organization organization) const;

  std::shared_ptr<process::Runner> runner_;
};

// The client over the shared runner.
Client New(std::shared_ptr<process::Runner> runner);

TAMBERLOW_JSON_DECLARE(RepositoryPage);
TAMBERLOW_JSON_DECLARE(InboxResult);
TAMBERLOW_JSON_DECLARE(PullRequestDetail);
TAMBERLOW_JSON_DECLARE(PullRequestContext);

}  // namespace tamberlow::github
