/*
 * Gives each record of records.h its JSON form and holds two small helpers for keys and
 * categories. A record's form is a constant tuple that pairs JSON keys with member pointers, and
 * the macros at the end tie each tuple to its type for encode and decode. Tuple order is the order
 * in which keys are written, so moving an entry changes the output text. Records nest through
 * their members, so a change to one tuple shows up in every record that contains that type.
 */
#include "internal/domain/records.h"

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::domain {

using base::json::field;
using base::json::kOmitEmpty;

// Joins the three parts before lower-casing, so "GitHub.com", "Octo" and "Repo" give
// "github.com/octo/repo". CloneURL and DatabaseID stay out of the key: two refs can be unequal
// under operator== and still share one key. Empty parts are not rejected; an empty ref yields
// "//".
std::string RepositoryKey(const RepositoryRef& ref) {
  return base::toLowerASCII(ref.Host + "/" + ref.Owner + "/" + ref.Name);
}

// Compares the whole string with each known category, with no trimming or case folding, so
// "Generated", " other" and "" are all refused. A category added to the vocabulary is refused too
// until it is listed here.
bool ValidDiffOmissionCategory(std::string_view c) {
  return c == OmissionGenerated || c == OmissionDocumentation || c == OmissionExampleOrTest ||
         c == OmissionMetadata || c == OmissionCoveredElsewhere || c == OmissionNotRelevant ||
         c == OmissionBudgetLimited || c == OmissionOther;
}

namespace {

// The string is the key in the JSON text and the pointer names the member that holds its value.
// Renaming a member leaves the format alone, while editing a string breaks the reading of text
// written earlier. No entry has kOmitEmpty, so an empty cloneUrl or databaseId is written as "".
const auto kRepositoryRef = std::make_tuple(
    field("host", &RepositoryRef::Host), field("owner", &RepositoryRef::Owner),
    field("name", &RepositoryRef::Name), field("cloneUrl", &RepositoryRef::CloneURL),
    field("databaseId", &RepositoryRef::DatabaseID));

// The repository is a nested object, with the number beside it rather than inside it.
const auto kPullRequestRef = std::make_tuple(field("repository", &PullRequestRef::Repository),
                                             field("number", &PullRequestRef::Number));

// headRepository is held apart because the head branch of a pull request can live in a fork.
const auto kRevisionSpec = std::make_tuple(
    field("baseSha", &RevisionSpec::BaseSHA), field("headSha", &RevisionSpec::HeadSHA),
    field("baseRef", &RevisionSpec::BaseRef), field("headRef", &RevisionSpec::HeadRef),
    field("headRepository", &RevisionSpec::HeadRepository));

const auto kGitHubUser =
    std::make_tuple(field("login", &GitHubUser::Login), field("name", &GitHubUser::Name),
                    field("avatarUrl", &GitHubUser::AvatarURL));

// accessStatus is written even when empty; ssoUrl is the one key that can be missing.
const auto kOrganization = std::make_tuple(
    field("login", &Organization::Login), field("name", &Organization::Name),
    field("avatarUrl", &Organization::AvatarURL),
    field("accessStatus", &Organization::AccessStatus),
    field("ssoUrl", &Organization::SsoURL, kOmitEmpty));

// Host, owner and name sit one level down, under "ref", not beside the description.
const auto kRepository = std::make_tuple(
    field("ref", &Repository::Ref), field("description", &Repository::Description),
    field("isPrivate", &Repository::IsPrivate), field("isArchived", &Repository::IsArchived),
    field("updatedAt", &Repository::UpdatedAt));

// enabled has no kOmitEmpty, so a switched-off source is written as false and keeps its entry.
const auto kSourceSelection =
    std::make_tuple(field("kind", &SourceSelection::Kind), field("key", &SourceSelection::Key),
                    field("enabled", &SourceSelection::Enabled));

const auto kCommit = std::make_tuple(field("sha", &Commit::SHA), field("message", &Commit::Message),
                                     field("author", &Commit::Author),
                                     field("authoredAt", &Commit::AuthoredAt));

// percent is carried as a plain number. It is worked out by ComputeProgress in review.cpp and is
// not recomputed when a record is read or written.
const auto kReviewProgress = std::make_tuple(
    field("total", &ReviewProgress::Total), field("reviewed", &ReviewProgress::Reviewed),
    field("blocked", &ReviewProgress::Blocked), field("clarify", &ReviewProgress::Clarify),
    field("percent", &ReviewProgress::Percent));

// Only the last four texts vanish when empty. analysisStatus, progress and riskLevel are written
// even when blank, and a List left untouched is written as null. kPullRequest begins with these
// same entries, so a key added or moved here changes both formats.
const auto kPullRequestSummary = std::make_tuple(
    field("ref", &PullRequestSummary::Ref), field("title", &PullRequestSummary::Title),
    field("url", &PullRequestSummary::URL), field("author", &PullRequestSummary::Author),
    field("updatedAt", &PullRequestSummary::UpdatedAt),
    field("isDraft", &PullRequestSummary::IsDraft),
    field("additions", &PullRequestSummary::Additions),
    field("deletions", &PullRequestSummary::Deletions),
    field("changedFiles", &PullRequestSummary::ChangedFiles),
    field("relationships", &PullRequestSummary::Relationships),
    field("labels", &PullRequestSummary::Labels),
    field("analysisStatus", &PullRequestSummary::AnalysisStatus),
    field("progress", &PullRequestSummary::Progress),
    field("riskLevel", &PullRequestSummary::RiskLevel),
    field("reviewDecision", &PullRequestSummary::ReviewDecision, kOmitEmpty),
    field("baseSha", &PullRequestSummary::BaseSHA, kOmitEmpty),
    field("headSha", &PullRequestSummary::HeadSHA, kOmitEmpty),
    field("sessionId", &PullRequestSummary::SessionID, kOmitEmpty));

const auto kPullRequestReview = std::make_tuple(
    field("id", &PullRequestReview::ID), field("author", &PullRequestReview::Author),
    field("state", &PullRequestReview::State), field("body", &PullRequestReview::Body),
    field("commitSha", &PullRequestReview::CommitSHA),
    field("submittedAt", &PullRequestReview::SubmittedAt), field("url", &PullRequestReview::URL));

// The four line numbers are std::optional and drop out when unset without needing kOmitEmpty.
// replyToId is a plain integer, so it needs the flag: 0 means there is no parent comment and the
// key is left out. reviewId has no flag and is written even as 0.
const auto kPullRequestReviewComment = std::make_tuple(
    field("id", &PullRequestReviewComment::ID),
    field("reviewId", &PullRequestReviewComment::ReviewID),
    field("replyToId", &PullRequestReviewComment::ReplyToID, kOmitEmpty),
    field("author", &PullRequestReviewComment::Author),
    field("body", &PullRequestReviewComment::Body), field("path", &PullRequestReviewComment::Path),
    field("startLine", &PullRequestReviewComment::StartLine),
    field("line", &PullRequestReviewComment::Line),
    field("originalStartLine", &PullRequestReviewComment::OriginalStartLine),
    field("originalLine", &PullRequestReviewComment::OriginalLine),
    field("startSide", &PullRequestReviewComment::StartSide, kOmitEmpty),
    field("side", &PullRequestReviewComment::Side, kOmitEmpty),
    field("commitSha", &PullRequestReviewComment::CommitSHA),
    field("createdAt", &PullRequestReviewComment::CreatedAt),
    field("updatedAt", &PullRequestReviewComment::UpdatedAt),
    field("url", &PullRequestReviewComment::URL));

// completedAt has no kOmitEmpty on purpose of the format: a check that is still running carries
// the zero time, "0001-01-01T00:00:00Z", while its empty conclusion is left out.
const auto kCheckRun = std::make_tuple(
    field("id", &CheckRun::ID), field("name", &CheckRun::Name), field("status", &CheckRun::Status),
    field("conclusion", &CheckRun::Conclusion, kOmitEmpty),
    field("appName", &CheckRun::AppName, kOmitEmpty), field("url", &CheckRun::URL),
    field("detailsUrl", &CheckRun::DetailsURL, kOmitEmpty),
    field("startedAt", &CheckRun::StartedAt), field("completedAt", &CheckRun::CompletedAt));

// rebase turns the summary's entries into entries of PullRequest, and tuple_cat puts them in
// front, so "title" and "body" end up in the same object with no nested summary. The keys added
// here must differ from those of kPullRequestSummary, or one object would hold the same key twice.
const auto kPullRequest = std::tuple_cat(
    base::json::rebase<PullRequest>(kPullRequestSummary),
    std::make_tuple(field("body", &PullRequest::Body), field("baseRef", &PullRequest::BaseRef),
                    field("headRef", &PullRequest::HeadRef),
                    field("headRepository", &PullRequest::HeadRepository),
                    field("commits", &PullRequest::Commits),
                    field("requestedReviewers", &PullRequest::RequestedReviewers),
                    field("assignees", &PullRequest::Assignees),
                    field("reviews", &PullRequest::Reviews),
                    field("reviewComments", &PullRequest::ReviewComments),
                    field("checkRuns", &PullRequest::CheckRuns),
                    field("reviewState", &PullRequest::ReviewState)));

// previousPath is written as "" when it is empty, so readers test for empty text and not for a
// missing key.
const auto kChangedFile = std::make_tuple(
    field("path", &ChangedFile::Path), field("previousPath", &ChangedFile::PreviousPath),
    field("status", &ChangedFile::Status), field("additions", &ChangedFile::Additions),
    field("deletions", &ChangedFile::Deletions), field("isBinary", &ChangedFile::IsBinary));

// Both line numbers are optional, and an unset one loses its key. An added line with NewLine 4 is
// written with "newLine":4 and no oldLine; a context line carries both.
const auto kDiffLine =
    std::make_tuple(field("kind", &DiffLine::Kind), field("content", &DiffLine::Content),
                    field("oldLine", &DiffLine::OldLine), field("newLine", &DiffLine::NewLine));

// Each element of lines is written through kDiffLine, so the old and new numbers of a line stay
// with that line and are not derived from the starts given here.
const auto kDiffHunk = std::make_tuple(
    field("header", &DiffHunk::Header), field("oldStart", &DiffHunk::OldStart),
    field("oldLines", &DiffHunk::OldLines), field("newStart", &DiffHunk::NewStart),
    field("newLines", &DiffHunk::NewLines), field("lines", &DiffHunk::Lines));

// patch travels beside the hunks as separate text; neither is built from the other here.
const auto kDiffFile = std::make_tuple(field("file", &DiffFile::File),
                                       field("hunks", &DiffFile::Hunks),
                                       field("patch", &DiffFile::Patch));

// lineCount is stored, not counted from content on the way in or out.
const auto kFileContent = std::make_tuple(
    field("path", &FileContent::Path), field("revision", &FileContent::Revision),
    field("sha", &FileContent::SHA), field("content", &FileContent::Content),
    field("isBinary", &FileContent::IsBinary), field("lineCount", &FileContent::LineCount));

// Unlike the plain lists of the other records in this file, citedByFindings disappears when empty
// instead of being written as null.
const auto kRevisionDeltaFile =
    std::make_tuple(field("file", &RevisionDeltaFile::File),
                    field("citedByFindings", &RevisionDeltaFile::CitedByFindings, kOmitEmpty),
                    field("hasDraftComment", &RevisionDeltaFile::HasDraftComment));

// All keys but reason are written even when available is false, so a reader has to look at
// available before trusting the rest. commitCount is a value of its own and is not taken from the
// length of commits.
const auto kRevisionDelta = std::make_tuple(
    field("available", &RevisionDelta::Available),
    field("reason", &RevisionDelta::Reason, kOmitEmpty),
    field("fromHeadSha", &RevisionDelta::FromHeadSHA), field("toHeadSha", &RevisionDelta::ToHeadSHA),
    field("baseChanged", &RevisionDelta::BaseChanged),
    field("commitCount", &RevisionDelta::CommitCount), field("commits", &RevisionDelta::Commits),
    field("files", &RevisionDelta::Files));

const auto kAppPaths = std::make_tuple(
    field("root", &AppPaths::Root), field("repositories", &AppPaths::Repositories),
    field("worktrees", &AppPaths::Worktrees), field("database", &AppPaths::Database),
    field("logs", &AppPaths::Logs), field("cache", &AppPaths::Cache));

// name and state are the fixed part; path, version and message appear only when there is text for
// them.
const auto kDependencyStatus = std::make_tuple(
    field("name", &DependencyStatus::Name), field("state", &DependencyStatus::State),
    field("path", &DependencyStatus::Path, kOmitEmpty),
    field("version", &DependencyStatus::Version, kOmitEmpty),
    field("message", &DependencyStatus::Message, kOmitEmpty));

// account is optional, and its key is missing when no account is set.
const auto kEnvironmentState = std::make_tuple(
    field("dependencies", &EnvironmentState::Dependencies),
    field("account", &EnvironmentState::Account),
    field("gitProtocol", &EnvironmentState::GitProtocol),
    field("refreshedAt", &EnvironmentState::RefreshedAt));

// dependencies, account and gitProtocol repeat keys of kEnvironmentState, but the two tuples are
// independent. A field added to one does not reach the other.
const auto kBootstrapState = std::make_tuple(
    field("dependencies", &BootstrapState::Dependencies), field("paths", &BootstrapState::Paths),
    field("account", &BootstrapState::Account),
    field("gitProtocol", &BootstrapState::GitProtocol),
    field("selections", &BootstrapState::Selections), field("inbox", &BootstrapState::Inbox),
    field("environmentCached", &BootstrapState::EnvironmentCached));

// The single number is wrapped in an object, so zero days reads {"days":0} and not a bare 0.
const auto kArchiveRetention = std::make_tuple(field("days", &ArchiveRetention::Days));

}  // namespace

// These follow the anonymous namespace because each names a tuple that must already be declared.
// They pair with the TAMBERLOW_JSON_DECLARE lines in the header, so a new record needs its fields,
// a tuple and both macro lines.
TAMBERLOW_JSON_DEFINE(RepositoryRef, kRepositoryRef)
TAMBERLOW_JSON_DEFINE(PullRequestRef, kPullRequestRef)
TAMBERLOW_JSON_DEFINE(RevisionSpec, kRevisionSpec)
TAMBERLOW_JSON_DEFINE(GitHubUser, kGitHubUser)
TAMBERLOW_JSON_DEFINE(Organization, kOrganization)
TAMBERLOW_JSON_DEFINE(Repository, kRepository)
TAMBERLOW_JSON_DEFINE(SourceSelection, kSourceSelection)
TAMBERLOW_JSON_DEFINE(Commit, kCommit)
TAMBERLOW_JSON_DEFINE(ReviewProgress, kReviewProgress)
TAMBERLOW_JSON_DEFINE(PullRequestSummary, kPullRequestSummary)
TAMBERLOW_JSON_DEFINE(PullRequestReview, kPullRequestReview)
TAMBERLOW_JSON_DEFINE(PullRequestReviewComment, kPullRequestReviewComment)
TAMBERLOW_JSON_DEFINE(CheckRun, kCheckRun)
TAMBERLOW_JSON_DEFINE(PullRequest, kPullRequest)
TAMBERLOW_JSON_DEFINE(ChangedFile, kChangedFile)
TAMBERLOW_JSON_DEFINE(DiffLine, kDiffLine)
TAMBERLOW_JSON_DEFINE(DiffHunk, kDiffHunk)
TAMBERLOW_JSON_DEFINE(DiffFile, kDiffFile)
TAMBERLOW_JSON_DEFINE(FileContent, kFileContent)
TAMBERLOW_JSON_DEFINE(RevisionDeltaFile, kRevisionDeltaFile)
TAMBERLOW_JSON_DEFINE(RevisionDelta, kRevisionDelta)
TAMBERLOW_JSON_DEFINE(AppPaths, kAppPaths)
TAMBERLOW_JSON_DEFINE(DependencyStatus, kDependencyStatus)
TAMBERLOW_JSON_DEFINE(EnvironmentState, kEnvironmentState)
TAMBERLOW_JSON_DEFINE(BootstrapState, kBootstrapState)
TAMBERLOW_JSON_DEFINE(ArchiveRetention, kArchiveRetention)

}  // namespace tamberlow::domain
