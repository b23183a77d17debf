// Records of GitHub data, the inbox, diffs and files, sources and the environment. Every record
// is one JSON object with its keys in the order of the fields below (see json_fwd.h for the
// binding declared with each).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json_fwd.h"
#include "internal/base/list.h"
#include "internal/base/time.h"
#include "internal/domain/vocabulary.h"

namespace tamberlow::domain {

using base::List;
using base::Time;

// The host of the public GitHub service, where every repository of the system lives.
inline constexpr std::string_view GitHubHost = "github.com";

// Identifies a repository; its store key is host "/" owner "/" name, lower-cased.
struct RepositoryRef {
  std::string Host;
  std::string Owner;
  std::string Name;
  std::string CloneURL;
  std::string DatabaseID;
  bool operator==(const RepositoryRef&) const = default;
};
// host/owner/name, lower-cased.
std::string RepositoryKey(const RepositoryRef& ref);

struct PullRequestRef {
  RepositoryRef Repository;
  int64_t Number = 0;
  bool operator==(const PullRequestRef&) const = default;
};

struct RevisionSpec {
  std::string BaseSHA;
  std::string HeadSHA;
  std::string BaseRef;
  std::string HeadRef;
  RepositoryRef HeadRepository;
  bool operator==(const RevisionSpec&) const = default;
};

struct GitHubUser {
  std::string Login;
  std::string Name;
  std::string AvatarURL;
  bool operator==(const GitHubUser&) const = default;
};

struct Organization {
  std::string Login;
  std::string Name;
  std::string AvatarURL;
  std::string AccessStatus;  // "unknown", "available", "denied", "ssoRequired"
  std::string SsoURL;        // omitted when empty
  bool operator==(const Organization&) const = default;
};

struct Repository {
  RepositoryRef Ref;
  std::string Description;
  bool IsPrivate = false;
  bool IsArchived = false;
  Time UpdatedAt;
  bool operator==(const Repository&) const = default;
};

struct SourceSelection {
  SelectionKind Kind;
  std::string Key;
  bool Enabled = false;
  bool operator==(const SourceSelection&) const = default;
};

struct Commit {
  std::string SHA;
  std::string Message;
  GitHubUser Author;
  Time AuthoredAt;
  bool operator==(const Commit&) const = default;
};

// Chapter counts of one session.
struct ReviewProgress {
  int64_t Total = 0;
  int64_t Reviewed = 0;
  int64_t Blocked = 0;
  int64_t Clarify = 0;
  int64_t Percent = 0;
  bool operator==(const ReviewProgress&) const = default;
};

// One inbox row.
struct PullRequestSummary {
  PullRequestRef Ref;
  std::string Title;
  std::string URL;
  GitHubUser Author;
  Time UpdatedAt;
  bool IsDraft = false;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  int64_t ChangedFiles = 0;
  List<Relationship> Relationships;
  List<std::string> Labels;
  std::string AnalysisStatus;  // AnalysisStatus vocabulary
  ReviewProgress Progress;
  std::string RiskLevel;  // RiskLevel vocabulary
  std::string ReviewDecision;  // omitted when empty
  std::string BaseSHA;         // omitted when empty
  std::string HeadSHA;         // omitted when empty
  std::string SessionID;       // omitted when empty
  bool operator==(const PullRequestSummary&) const = default;
};

struct PullRequestReview {
  int64_t ID = 0;
  GitHubUser Author;
  std::string State;
  std::string Body;
  std::string CommitSHA;
  Time SubmittedAt;
  std::string URL;
  bool operator==(const PullRequestReview&) const = default;
};

struct PullRequestReviewComment {
  int64_t ID = 0;
  int64_t ReviewID = 0;
  int64_t ReplyToID = 0;  // omitted when empty
  GitHubUser Author;
  std::string Body;
  std::string Path;
  std::optional<int64_t> StartLine;
  std::optional<int64_t> Line;
  std::optional<int64_t> OriginalStartLine;
  std::optional<int64_t> OriginalLine;
  DiffSide StartSide;  // omitted when empty
  DiffSide Side;       // omitted when empty
  std::string CommitSHA;
  Time CreatedAt;
  Time UpdatedAt;
  std::string URL;
  bool operator==(const PullRequestReviewComment&) const = default;
};

struct CheckRun {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Conclusion;  // omitted when empty
  std::string AppName;     // omitted when empty
  std::string URL;
  std::string DetailsURL;  // omitted when empty
  Time StartedAt;
  Time CompletedAt;  // the zero time while the check runs
  bool operator==(const CheckRun&) const = default;
};

// The full pull request: the summary's keys first and flattened, then these.
struct PullRequest : PullRequestSummary {
  std::string Body;
  std::string BaseRef;
  std::string HeadRef;
  RepositoryRef HeadRepository;
  List<Commit> Commits;
  List<GitHubUser> RequestedReviewers;
  List<GitHubUser> Assignees;
  List<PullRequestReview> Reviews;
  List<PullRequestReviewComment> ReviewComments;
  List<CheckRun> CheckRuns;
  std::string ReviewState;
  bool operator==(const PullRequest&) const = default;
};

struct ChangedFile {
  std::string Path;
  std::string PreviousPath;
  FileStatus Status;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  bool IsBinary = false;
  bool operator==(const ChangedFile&) const = default;
};

struct DiffLine {
  DiffLineKind Kind;
  std::string Content;
  std::optional<int64_t> OldLine;
  std::optional<int64_t> NewLine;
  bool operator==(const DiffLine&) const = default;
};

struct DiffHunk {
  std::string Header;
  int64_t OldStart = 0;
  int64_t OldLines = 0;
  int64_t NewStart = 0;
  int64_t NewLines = 0;
  List<DiffLine> Lines;
  bool operator==(const DiffHunk&) const = default;
};

struct DiffFile {
  ChangedFile File;
  List<DiffHunk> Hunks;
  std::string Patch;
  bool operator==(const DiffFile&) const = default;
};

struct FileContent {
  std::string Path;
  std::string Revision;  // "base" or "head"
  std::string SHA;
  std::string Content;
  bool IsBinary = false;
  int64_t LineCount = 0;
  bool operator==(const FileContent&) const = default;
};

struct RevisionDeltaFile {
  ChangedFile File;
  List<std::string> CitedByFindings;  // omitted when empty
  bool HasDraftComment = false;
  bool operator==(const RevisionDeltaFile&) const = default;
};

struct RevisionDelta {
  bool Available = false;
  std::string Reason;  // omitted when empty
  std::string FromHeadSHA;
  std::string ToHeadSHA;
  bool BaseChanged = false;
  int64_t CommitCount = 0;
  List<Commit> Commits;
  List<RevisionDeltaFile> Files;
  bool operator==(const RevisionDelta&) const = default;
};

struct AppPaths {
  std::string Root;
  std::string Repositories;
  std::string Worktrees;
  std::string Database;
  std::string Logs;
  std::string Cache;
  bool operator==(const AppPaths&) const = default;
};

struct DependencyStatus {
  DependencyName Name;
  DependencyState State;
  std::string Path;     // omitted when empty
  std::string Version;  // omitted when empty
  std::string Message;  // omitted when empty
  bool operator==(const DependencyStatus&) const = default;
};

struct EnvironmentState {
  List<DependencyStatus> Dependencies;
  std::optional<GitHubUser> Account;
  std::string GitProtocol;
  Time RefreshedAt;
  bool operator==(const EnvironmentState&) const = default;
};

struct BootstrapState {
  List<DependencyStatus> Dependencies;
  AppPaths Paths;
  std::optional<GitHubUser> Account;
  std::string GitProtocol;
  List<SourceSelection> Selections;
  List<PullRequestSummary> Inbox;
  bool EnvironmentCached = false;
  bool operator==(const BootstrapState&) const = default;
};

// The setting "archive_retention_days_v1".
struct ArchiveRetention {
  int64_t Days = 0;
  bool operator==(const ArchiveRetention&) const = default;
};

TAMBERLOW_JSON_DECLARE(RepositoryRef);
TAMBERLOW_JSON_DECLARE(PullRequestRef);
TAMBERLOW_JSON_DECLARE(RevisionSpec);
TAMBERLOW_JSON_DECLARE(GitHubUser);
TAMBERLOW_JSON_DECLARE(Organization);
TAMBERLOW_JSON_DECLARE(Repository);
TAMBERLOW_JSON_DECLARE(SourceSelection);
TAMBERLOW_JSON_DECLARE(Commit);
TAMBERLOW_JSON_DECLARE(ReviewProgress);
TAMBERLOW_JSON_DECLARE(PullRequestSummary);
TAMBERLOW_JSON_DECLARE(PullRequestReview);
TAMBERLOW_JSON_DECLARE(PullRequestReviewComment);
TAMBERLOW_JSON_DECLARE(CheckRun);
TAMBERLOW_JSON_DECLARE(PullRequest);
TAMBERLOW_JSON_DECLARE(ChangedFile);
TAMBERLOW_JSON_DECLARE(DiffLine);
TAMBERLOW_JSON_DECLARE(DiffHunk);
TAMBERLOW_JSON_DECLARE(DiffFile);
TAMBERLOW_JSON_DECLARE(FileContent);
TAMBERLOW_JSON_DECLARE(RevisionDeltaFile);
TAMBERLOW_JSON_DECLARE(RevisionDelta);
TAMBERLOW_JSON_DECLARE(AppPaths);
TAMBERLOW_JSON_DECLARE(DependencyStatus);
TAMBERLOW_JSON_DECLARE(EnvironmentState);
TAMBERLOW_JSON_DECLARE(BootstrapState);
TAMBERLOW_JSON_DECLARE(ArchiveRetention);

}  // namespace tamberlow::domain
