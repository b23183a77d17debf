// The repository cache: one bare git repository per GitHub repository under the data folder's
// "repositories" folder, in which pull requests are prepared with their base, head and merge
// base pinned, and from which changed files, patches, file contents, revision deltas,
// repository context, evidence checks and isolated worktree snapshots are served.
//
// Layout (the context server derives the same cache path from the data root):
//   <repositories>/github.com/<owner, lower case>/<name, lower case>.git
//   fetch references  refs/tamberlow/fetch/pr-<N>/base, .../head
//   pinned references refs/tamberlow/pr/<N>/base, /head, /merge-base
//   snapshots         <worktrees>/github.com/<owner>/<name>/pr-<N>/<16 hex>
//                     and beside each its marker <16 hex>.tamberlow-lease.json
//
// Every git command goes through the runner with the manager's time limit, names the cache with
// a first argument "--git-dir=<cache>", and is followed, in this fixed order, by "-c" overrides
// of the user settings that would change the output read here and by --literal-pathspecs (a
// repository path after "--" is never a pattern). The user's own configuration otherwise
// applies, so fetches use the user's credentials and address rewrites.
//
// A cache is derivable: when git finds it gone or cannot read it (objects missing or corrupt),
// the manager moves it aside under the repository's exclusive lock and deletes it; a
// preparation then makes it anew (at once, when the preparation itself found the damage), and
// the prepared repositories of the old cache stop being current (Current, CacheRemade).
//
// Concurrency: one reader/writer lock per repository key, writers preferred. PreparePR and
// snapshot creation and removal hold it exclusively; every read holds it shared. No operation
// holding a repository's lock calls another that takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/domain/records.h"
#include "internal/domain/review.h"
#include "internal/git/types.h"
#include "internal/process/runner.h"

namespace tamberlow::git {

// A repository's clone address.
using RemoteURLFunc = std::function<std::string(const domain::RepositoryRef&)>;

using ProgressPhase = std::string;
inline constexpr std::string_view PhaseInitializing = "initializing";
inline constexpr std::string_view PhaseFetchingBase = "fetchingBase";
inline constexpr std::string_view PhaseFetchingHead = "fetchingHead";
inline constexpr std::string_view PhaseResolving = "resolving";
inline constexpr std::string_view PhaseReady = "ready";

struct Progress {
  ProgressPhase Phase;
  std::string Message;
  bool operator==(const Progress&) const = default;
};
TAMBERLOW_JSON_DECLARE(Progress);

// Receives each step of a preparation, on the preparing thread.
using ProgressSink = std::function<void(const Progress&)>;

// The commits between two heads.
struct DeltaCommitList {
  std::vector<domain::Commit> Commits;  // newest first, at most the effective limit
  int64_t Total = 0;                    // all commits reachable from the current head only
};

// Limits.
inline constexpr int64_t kGitOutputLimit = 32 * 1024 * 1024;
inline constexpr int64_t kFileDisplayBytes = 262144;
inline constexpr int64_t kFileDisplayLines = 10000;
inline constexpr int64_t kFileSizeAnswerLimit = 1024;
inline constexpr int kMaxContextLines = 100;
inline constexpr int64_t kRepositoryContextBudget = 524288;
inline constexpr int64_t kRepositoryContextFileBytes = 98304;
inline constexpr std::string_view kSnapshotMarkerSuffix = ".tamberlow-lease.json";

class Manager;
class RepositoryLock;

// A read found its repository's cache damaged (gone, or holding objects git cannot read): the
// cache was moved aside and deleted, and the prepared repository the read was given is no
// longer valid. Preparing the pull request again makes the cache anew. Found with
// IsCacheRemade through any wrapping.
struct CacheRemade {};
bool IsCacheRemade(const base::Error& err);

// An isolated worktree of a pull request's head, removed when closed (or destroyed).
class SnapshotLease {
 public:
  ~SnapshotLease();
  SnapshotLease(const SnapshotLease&) = delete;
  SnapshotLease& operator=(const SnapshotLease&) = delete;

  // The snapshot folder.
  const std::string& Path() const { return path_; }
  // Removes the snapshot the first time; every call returns the result of that one removal.
  base::Status Close();

 private:
  friend class Manager;
  SnapshotLease(std::shared_ptr<Manager> manager, ManagedRepository repo, std::string path,
                std::string marker);

  std::shared_ptr<Manager> manager_;
  ManagedRepository repo_;
  std::string path_;
  std::string marker_;
  std::once_flag once_;
  base::Status err_;  // written once under once_
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // `repositories` and `worktrees` are the data folder's folders (made absolute); without an
  // address function the HTTPS address "https://github.com/<owner>/<name>.git" is used.
  // `timeout` bounds every git command.
  static std::shared_ptr<Manager> New(std::string repositories, std::string worktrees,
                                      std::shared_ptr<process::Runner> runner,
                                      RemoteURLFunc remoteURL, std::chrono::nanoseconds timeout);
  ~Manager();

  const std::string& RepositoriesDir() const { return repositories_; }
  const std::string& WorktreesDir() const { return worktrees_; }
  // <repositories>/github.com/<owner>/<name>.git, lower-cased.
  std::string CachePath(const domain::RepositoryRef& repository) const;

  // Fetches the pull request's base branch and head commit into the repository's cache
  // (created on first use), checks that the expected base and head commits are present,
  // computes their merge base and pins the three. On any error the record is empty.
  base::Expected<ManagedRepository> PreparePR(const base::Context& ctx,
                                              const domain::PullRequestRef& pr,
                                              const domain::RevisionSpec& revisions,
                                              const ProgressSink& sink = nullptr);

  // The files changed between the merge base and the head (an empty list when none).
  base::Expected<std::vector<domain::ChangedFile>> ChangedFiles(const base::Context& ctx,
                                                                const ManagedRepository& repo);

  // One changed file's patch between the merge base and the head, parsed; context lines are
  // clamped to 0..100.
  base::Expected<domain::DiffFile> DiffFile(const base::Context& ctx,
                                            const ManagedRepository& repository,
                                            const domain::ChangedFile& file, int contextLines);

  // Every file's DiffFile in the order of `files`, each as DiffFile returns it, cut from one
  // diff of the whole range. A file whose sections there do not tell its own diff for certain
  // (see RangePatch), and every file when that diff cannot be read, is read alone with
  // DiffFile. `visit` gets each file's position and result in turn (the whole diff is held
  // meanwhile, one file's parsed result at a time); its error ends the walk and is returned,
  // and so is the context's error once it has ended.
  using DiffFileVisitor = std::function<base::Status(size_t, base::Expected<domain::DiffFile>)>;
  base::Status EachDiffFile(const base::Context& ctx, const ManagedRepository& repository,
                            const std::vector<domain::ChangedFile>& files, int contextLines,
                            const DiffFileVisitor& visit);

  // A file at "base" or "head" within the display limits (256 KiB, 10000 lines); binary content
  // (a NUL byte or invalid UTF-8) is reported with its line count but without its text.
  base::Expected<domain::FileContent> ReadFile(const base::Context& ctx,
                                               const ManagedRepository& repo,
                                               std::string_view revision, std::string_view path);

  // The files changed from the previously analysed head to the current head.
  base::Expected<std::vector<domain::ChangedFile>> DeltaFiles(const base::Context& ctx,
                                                              const ManagedRepository& repo,
                                                              std::string_view previousHead,
                                                              std::string_view currentHead);
  // The newest `limit` commits (1..100, else 20) reachable from the current head and not from
  // the previous one, and how many there are in all.
  base::Expected<DeltaCommitList> DeltaCommits(const base::Context& ctx,
                                               const ManagedRepository& repo,
                                               std::string_view previousHead,
                                               std::string_view currentHead, int limit);
  // The merge base of two commits of the cache ("resolve merge base: ..." when git finds
  // none or fails), under the repository's shared lock.
  base::Expected<std::string> MergeBase(const base::Context& ctx, const ManagedRepository& repo,
                                        std::string_view baseSHA, std::string_view headSHA);

  // Changed files, guidance files and related tests read at the pinned revisions, as one text
  // within `budget` bytes (1..524288, else 524288).
  base::Expected<std::string> RepositoryContext(const base::Context& ctx,
                                                const ManagedRepository& repo,
                                                const std::vector<domain::ChangedFile>& files,
                                                int64_t budget);

  // The reference with its validation status and message set; never fails.
  domain::EvidenceReference ValidateEvidence(const base::Context& ctx,
                                             const ManagedRepository& repo,
                                             domain::EvidenceReference reference);

  // A detached worktree of the head with a lease marker beside it.
  base::Expected<std::shared_ptr<SnapshotLease>> AcquireReadOnlySnapshot(
      const base::Context& ctx, const ManagedRepository& repo);

  // Removes every snapshot whose marker is older than `maxAge` and that no lease of this
  // manager holds.
  base::Status CleanupStaleSnapshots(const base::Context& ctx, std::chrono::nanoseconds maxAge);

  // Whether the prepared repository belongs to the cache as it is now: false once the cache it
  // was prepared in was found damaged and moved aside.
  bool Current(const ManagedRepository& repo);

  // The arguments every git command against `cacheDir` starts with: "--git-dir=<cacheDir>",
  // the output-setting overrides and --literal-pathspecs.
  static std::vector<std::string> GitPrefix(const std::string& cacheDir);

 private:
  friend class SnapshotLease;
  Manager(std::string repositories, std::string worktrees, std::shared_ptr<process::Runner> runner,
          RemoteURLFunc remoteURL, std::chrono::nanoseconds timeout);

  RepositoryLock& lock(const std::string& key);
  // git with the prefix of `cacheDir`, the manager's time limit and `maxOutput` per stream.
  process::Outcome git(const base::Context& ctx, const std::string& cacheDir,
                       std::vector<std::string> args, int64_t maxOutput = kGitOutputLimit,
                       std::string input = {});
  // The error of a failed git command: the runner's error with git's own words, or words
  // saying that git did not answer in time when the manager's time limit ended it.
  static base::Error failure(const base::Context& ctx, const process::Outcome& out);
  base::Status hasCommit(const base::Context& ctx, const std::string& cacheDir,
                         const std::string& sha);
  base::Status ensureCache(const base::Context& ctx, const std::string& cacheDir,
                           const ProgressSink& sink, const domain::RepositoryRef& repository);
  base::Status verifyCache(const base::Context& ctx, const std::string& cacheDir,
                           const domain::RepositoryRef& repository);
  // The reads themselves; the public reads run them through `recovering`.
  base::Expected<std::vector<domain::ChangedFile>> changedFilesOf(const base::Context& ctx,
                                                                  const ManagedRepository& repo);
  base::Expected<domain::DiffFile> diffFileOf(const base::Context& ctx,
                                              const ManagedRepository& repository,
                                              const domain::ChangedFile& file, int contextLines);
  base::Status eachDiffFileOf(const base::Context& ctx, const ManagedRepository& repository,
                              const std::vector<domain::ChangedFile>& files, int contextLines,
                              const DiffFileVisitor& visit);
  base::Expected<domain::FileContent> readFileOf(const base::Context& ctx,
                                                 const ManagedRepository& repo,
                                                 std::string_view revision, std::string_view path);
  base::Expected<std::vector<domain::ChangedFile>> deltaFilesOf(const base::Context& ctx,
                                                                const ManagedRepository& repo,
                                                                std::string_view previousHead,
                                                                std::string_view currentHead);
  base::Expected<DeltaCommitList> deltaCommitsOf(const base::Context& ctx,
                                                 const ManagedRepository& repo,
                                                 std::string_view previousHead,
                                                 std::string_view currentHead, int limit);
  base::Expected<std::string> mergeBaseOf(const base::Context& ctx, const ManagedRepository& repo,
                                          std::string_view baseSHA, std::string_view headSHA);
  base::Expected<std::string> repositoryContextOf(const base::Context& ctx,
                                                  const ManagedRepository& repo,
                                                  const std::vector<domain::ChangedFile>& files,
                                                  int64_t budget);

  // Runs a read of a prepared repository. A prepared repository of an earlier making of the
  // cache fails at once; a read that failed because the cache is damaged moves the cache aside
  // (under the repository's exclusive lock, taken once the read has let go of its own shared
  // hold) and fails with CacheRemade.
  template <class T>
  base::Expected<T> recovering(const base::Context& ctx, const ManagedRepository& repo,
                               const std::function<base::Expected<T>()>& read);
  // The CacheRemade failure of a read of `repo` that failed with `cause`.
  static base::Error remadeError(const ManagedRepository& repo, const base::Error& cause);
  // Whether a read's failure comes from the cache itself: the folder is gone, git calls the
  // repository or an object unreadable, or the pull request's pinned head cannot be read.
  bool damaged(const base::Context& ctx, const ManagedRepository& repo, const base::Error& err);
  // With the repository's exclusive hold: moves the cache aside, deletes it, and counts a new
  // making of it.
  base::Status moveAside(const std::string& key, const std::string& cacheDir);
  uint64_t generation(const std::string& key);
  base::Expected<ManagedRepository> prepareOnce(const base::Context& ctx,
                                                const domain::PullRequestRef& pr,
                                                const domain::RevisionSpec& revisions,
                                                const ProgressSink& sink);
  base::Expected<std::vector<domain::ChangedFile>> filesBetween(const base::Context& ctx,
                                                                const std::string& cacheDir,
                                                                const std::string& from,
                                                                const std::string& to);
  base::Status removeSnapshot(const base::Context& ctx, const std::string& cacheDir,
                              const std::string& lockKey, const std::string& folder,
                              const std::string& marker);
  std::string snapshotParent(const ManagedRepository& repo) const;

  const std::string repositories_;
  const std::string worktrees_;
  const std::shared_ptr<process::Runner> runner_;
  const RemoteURLFunc remoteURL_;
  const std::chrono::nanoseconds timeout_;

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<RepositoryLock>> locks_;  // guarded by mu_
  std::map<std::string, bool> activeSnapshots_;                   // guarded by mu_
  std::map<std::string, uint64_t> generations_;                   // guarded by mu_: by key
};

// The Manager as the application builds it.
inline std::shared_ptr<Manager> NewManager(std::string repositories, std::string worktrees,
                                           std::shared_ptr<process::Runner> runner,
                                           RemoteURLFunc remoteURL,
                                           std::chrono::nanoseconds timeout) {
  return Manager::New(std::move(repositories), std::move(worktrees), std::move(runner),
                      std::move(remoteURL), timeout);
}

}  // namespace tamberlow::git
