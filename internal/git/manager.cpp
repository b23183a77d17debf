/*
 * Keeps one bare git cache per GitHub repository and answers reads of a pull request's files,
 * diffs and commits from it. PreparePR, under an exclusive hold, creates or checks the cache,
 * fetches the revisions, pins them under refs and returns a ManagedRepository carrying the commit
 * ids and the cache's generation; a read needs that value. Public reads pass through recovering,
 * which runs the matching method ending in Of under a shared hold. Failures travel as errors with
 * marker payloads that tell damage from a timeout or an absent commit. A damaged cache is moved
 * aside and its generation raised, so values prepared earlier are refused until PreparePR runs
 * again.
 */
#include "internal/git/manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/git/diff.h"
#include "internal/git/parse.h"
#include "internal/git/path.h"
#include "internal/git/repository_lock.h"
#include "internal/process/failure.h"

namespace tamberlow::git {

namespace {

using base::json::field;
const auto kProgress =
    std::make_tuple(field("phase", &Progress::Phase), field("message", &Progress::Message));

const base::Error ErrNotBareCache =
    base::Error::sentinel("managed cache is not a bare Git repository");

// Settings of the user's configuration that would change what the reads here parse or return,
// each set back to git's own default; in this order on every command.
constexpr std::string_view kOutputOverrides[] = {
    "color.ui=false",
    "color.diff=false",
    "core.attributesFile=/dev/null",
    "core.bigFileThreshold=512m",
    "diff.noprefix=false",
    "diff.mnemonicPrefix=false",
    "diff.srcPrefix=a/",
    "diff.dstPrefix=b/",
    "diff.suppressBlankEmpty=false",
    "diff.relative=false",
    "diff.algorithm=default",
    "diff.indentHeuristic=true",
    "diff.interHunkContext=0",
    "diff.renameLimit=1000",
    "diff.ignoreSubmodules=none",
    "diff.submodule=short",
    "log.showSignature=false",
    "i18n.logOutputEncoding=UTF-8",
};

// Passed to every diff: no order file of the user's reorders the output.
constexpr std::string_view kNoOrderFile = "-O/dev/null";

// An empty sink is allowed and means that nobody listens; the strings are then not even built.
void report(const ProgressSink& sink, std::string_view phase, std::string_view message) {
  if (sink) sink(Progress{std::string(phase), std::string(message)});
}

// Marks the failure of a git command that found the cache itself unreadable.
struct Unreadable {};

// What git says when the repository or an object in it cannot be read (as opposed to a commit
// that is simply not there, or a remote that refused).
constexpr std::string_view kUnreadableWords[] = {
    "corrupt",         "inflate",     "unable to unpack",
    "not a git repository", "bad object", "does not point to a valid object",
    "unable to read",  "missing blob", "missing tree",
    // A fetch whose result does not connect: the cache claimed objects it cannot give.
    "did not send all necessary objects",
};

// PreparePR asks this of errors that already carry a step name, so the mark has to stay findable
// through base::wrap.
bool isUnreadable(const base::Error& err) { return base::as<Unreadable>(err) != nullptr; }

// Marks a commit a read was asked for that the cache does not have (an earlier head, say):
// no sign of damage.
struct CommitAbsent {};

// The text is that of an ordinary wrapped error; the payload is what matters. damaged tests for it
// before it looks at Unreadable, so git's words in the cause cannot get a sound cache thrown away.
base::Error absentCommit(std::string_view step, const base::Error& cause) {
  return base::Error::withPayload(base::wrap(step, cause).text(), CommitAbsent{}, cause);
}

// Whether a folder that git cannot read as a repository was made by git as one (a cache whose
// objects or references were lost), rather than a folder that never was one.
bool madeAsRepository(const std::string& folder) {
  // Both files stand at the top of a bare repository from git init on and outlive lost objects or
  // references. If either is missing, verifyCache refuses the folder without the Unreadable mark,
  // and PreparePR then leaves it where it is.
  struct stat st {};
  return ::stat((folder + "/config").c_str(), &st) == 0 &&
         ::stat((folder + "/HEAD").c_str(), &st) == 0;
}

// The failure marked Unreadable when git's words say the cache cannot be read.
base::Error markUnreadable(base::Error failure) {
  const process::ToolWords* words = base::as<process::ToolWords>(failure);
  if (words == nullptr) return failure;
  // The words in kUnreadableWords are written in lower case, so git's text is folded before the
  // search.
  const std::string said = base::toLowerASCII(words->Text);
  for (std::string_view w : kUnreadableWords) {
    if (base::contains(said, w)) {
      // The message stays as it was and the old error becomes the cause; just the mark is added.
      return base::Error::withPayload(failure.text(), Unreadable{}, failure);
    }
  }
  return failure;
}

// Marks the failure of a git command that the manager's own time limit ended.
struct NoAnswer {};

// A failed command ended by the manager's own time limit, not by the caller.
bool timedOut(const base::Context& ctx, const process::Outcome& out) {
  // The caller's context is asked as well because a deadline of the caller's can end the command
  // with the same error. Once ctx has ended, the failure belongs to the caller and is not counted
  // as git's silence.
  return out.err && out.err->sameAs(base::ErrDeadlineExceeded) && !ctx.err();
}

// The error of a failed git command: the runner's error with git's own words, or, when the
// manager's time limit ended it, words saying so.
base::Error failureOf(const base::Context& ctx, const process::Outcome& out) {
  if (!out.err) return base::Error("git failed");
  // The time limit is tested before git's words are looked at, so a command cut off halfway is
  // marked NoAnswer and not Unreadable.
  if (timedOut(ctx, out)) {
    return base::Error::withPayload("git did not answer in time", NoAnswer{}, *out.err);
  }
  return markUnreadable(process::Failure(out));
}

bool isNoAnswer(const base::Error& err) { return base::as<NoAnswer>(err) != nullptr; }

std::string lower(std::string_view s) { return base::toLowerASCII(s); }

// Deletion is best effort: errors land in ec and are dropped, and a path that does not exist
// counts as done.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The name a damaged cache is moved aside to, before it is deleted.
constexpr std::string_view kMovedAsideInfix = ".damaged-";

// Deletes what is left of the cache's damaged predecessors (a deletion cut short, say by the
// program's end).
void removeMovedAside(const std::string& cacheDir) {
  // The prefix holds the cache's whole folder name, so for widget.git it is "widget.git.damaged-"
  // and the leftovers of neighbouring repositories do not match.
  const std::string prefix = std::string(base::baseName(cacheDir)) + std::string(kMovedAsideInfix);
  std::error_code ec;
  // If the parent folder cannot be opened, ec is set and the iterator starts at its end, so the
  // loop body does not run.
  for (const auto& entry : std::filesystem::directory_iterator(base::dirName(cacheDir), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) removeAll(entry.path().string());
  }
}

// ErrFileTooLarge is kept as the cause because ValidateEvidence looks for it to tell a file that
// is too large from one that is not there.
base::Error fileDisplayLimitError(std::string_view path) {
  return base::Error::withCause(
      fmt::format("{}: {} exceeds the {} KiB or {}-line display limit", ErrFileTooLarge.text(),
                  path, kFileDisplayBytes / 1024, kFileDisplayLines),
      ErrFileTooLarge);
}

std::optional<int64_t> wholeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars alone would take a leading minus and stop quietly at the first other character.
  // With this loop "-5" and "12a" are both refused.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A run of digits too large for int64_t, such as 9223372036854775808, sets ec and gives no value
  // rather than a wrapped one.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The patch command of a range with the context lines clamped to 0..100, up to and with "--";
// the paths follow.
std::vector<std::string> patchArgs(const ManagedRepository& repository, int contextLines) {
  int context = std::clamp(contextLines, 0, kMaxContextLines);
  // The 50% rename threshold is the one filesBetween uses, so the patch pairs old and new paths as
  // the changed-file list does. External diff programs and text conversion are off, so the hunks
  // show the stored content. The leading -c is still a global option here, because git puts these
  // arguments straight after GitPrefix. The final "--" makes what follows a path even if it looks
  // like an option or a revision.
  return {"-c",
          "core.quotePath=true",
          "diff",
          "--no-color",
          "--no-ext-diff",
          "--no-textconv",
          std::string(kNoOrderFile),
          "--find-renames=50%",
          "--diff-algorithm=histogram",
          "--unified=" + std::to_string(context),
          repository.MergeBaseSHA,
          repository.HeadSHA,
          "--"};
}

}  // namespace

TAMBERLOW_JSON_DEFINE(Progress, kProgress)

// ---- construction and plumbing ----

Manager::Manager(std::string repositories, std::string worktrees,
                 std::shared_ptr<process::Runner> runner, RemoteURLFunc remoteURL,
                 std::chrono::nanoseconds timeout)
    : repositories_(std::move(repositories)),
      worktrees_(std::move(worktrees)),
      runner_(std::move(runner)),
      remoteURL_(std::move(remoteURL)),
      timeout_(timeout) {}

// Destroying the locks held by unique_ptr needs the complete RepositoryLock type, which is
// included here.
Manager::~Manager() = default;

std::shared_ptr<Manager> Manager::New(std::string repositories, std::string worktrees,
                                      std::shared_ptr<process::Runner> runner,
                                      RemoteURLFunc remoteURL, std::chrono::nanoseconds timeout) {
  // A path that cannot be made absolute is used in its cleaned form, so New itself does not fail
  // over it.
  auto absolute = [](std::string p) {
    base::Expected<std::string> a = base::absolutePath(p);
    return a ? *a : base::cleanPath(p);
  };
  // verifyCache compares the origin stored in a cache with this function's result as exact text. A
  // function passed in must therefore give the same URL for the same repository every time, or a
  // cache made earlier is refused.
  if (!remoteURL) {
    remoteURL = [](const domain::RepositoryRef& ref) {
      return "https://" + std::string(GitHubHost) + "/" + ref.Owner + "/" + ref.Name + ".git";
    };
  }
  return std::shared_ptr<Manager>(new Manager(absolute(std::move(repositories)),
                                              absolute(std::move(worktrees)), std::move(runner),
                                              std::move(remoteURL), timeout));
}

// Builds the options that go before the git subcommand. Settings given with -c win over those in
// configuration files, which is how the overrides take effect. The reserve counts two single
// options and a pair for each override.
std::vector<std::string> Manager::GitPrefix(const std::string& cacheDir) {
  std::vector<std::string> args;
  args.reserve(2 + 2 * std::size(kOutputOverrides));
  args.push_back("--git-dir=" + cacheDir);
  for (std::string_view o : kOutputOverrides) {
    args.emplace_back("-c");
    args.emplace_back(o);
  }
  // Paths are taken letter for letter, so a file really named "a*.txt" selects itself and not
  // whatever the pattern would match.
  args.emplace_back("--literal-pathspecs");
  return args;
}

// Owner and name are folded to lower case because GitHub ignores case in them. PreparePR folds its
// lock key the same way, and the two must stay in step: otherwise Acme/Widget and acme/widget
// could share one folder under two different locks.
std::string Manager::CachePath(const domain::RepositoryRef& repository) const {
  return repositories_ + "/" + lower(GitHubHost) + "/" + lower(repository.Owner) + "/" +
         lower(repository.Name) + ".git";
}

// Each lock sits behind its own unique_ptr, so the reference stays good after mu_ is released and
// other keys are added. mu_ covers just the look-up; waiting for the repository lock happens
// outside it, so a long fetch in one repository does not block the others.
RepositoryLock& Manager::lock(const std::string& key) {
  std::lock_guard guard(mu_);
  std::unique_ptr<RepositoryLock>& slot = locks_[key];
  if (!slot) slot = std::make_unique<RepositoryLock>();
  return *slot;
}

// Runs one git command against a cache with the manager's time limit. The prefix comes first
// because git accepts its global options only before the subcommand; the caller's arguments start
// with the subcommand or with further global options.
process::Outcome Manager::git(const base::Context& ctx, const std::string& cacheDir,
                              std::vector<std::string> args, int64_t maxOutput, std::string input) {
  process::Command cmd;
  cmd.Tool = std::string(process::ToolGit);
  cmd.Args = GitPrefix(cacheDir);
  cmd.Args.insert(cmd.Args.end(), std::make_move_iterator(args.begin()),
                  std::make_move_iterator(args.end()));
  cmd.Timeout = timeout_;
  cmd.MaxOutput = maxOutput;
  cmd.Stdin = std::move(input);
  return runner_->Run(ctx, cmd);
}

// Gives code that cannot see the file-local failureOf errors with the same marks, which recovering
// depends on.
base::Error Manager::failure(const base::Context& ctx, const process::Outcome& out) {
  return failureOf(ctx, out);
}

// The ^{commit} suffix makes git follow a tag to its commit and refuse a tree or a blob. The
// option -e prints no content, so the exit status is the answer. The error is not marked as an
// absent commit here; the delta reads add that mark themselves.
base::Status Manager::hasCommit(const base::Context& ctx, const std::string& cacheDir,
                                const std::string& sha) {
  process::Outcome out = git(ctx, cacheDir, {"cat-file", "-e", sha + "^{commit}"});
  if (!out.ok()) return base::fail(failureOf(ctx, out));
  return {};
}

// ---- the cache ----

base::Status Manager::verifyCache(const base::Context& ctx, const std::string& cacheDir,
                                  const domain::RepositoryRef& repository) {
  // git reads a plain file named as its repository as a "gitdir:" pointer to elsewhere, so
  // anything but a folder is refused before git sees it.
  struct stat st {};
  if (::stat(cacheDir.c_str(), &st) != 0) {
    return base::fail(base::sysError("stat " + cacheDir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail(ErrNotBareCache);
  process::Outcome bare = git(ctx, cacheDir, {"rev-parse", "--is-bare-repository"});
  // Both signs are required: git's own words and the files git init leaves behind. The mark makes
  // PreparePR build the cache anew, while the unmarked refusals below end the preparation and
  // leave the folder untouched.
  if (!bare.ok() && isUnreadable(failureOf(ctx, bare)) && madeAsRepository(cacheDir)) {
    // A folder git cannot read as a repository at all (its objects or references gone).
    return base::fail(base::Error::withPayload(ErrNotBareCache.text(), Unreadable{},
                                               ErrNotBareCache));
  }
  // git answers with a line end after the word, so the output is trimmed before the comparison.
  if (!bare.ok() || base::trimSpace(bare.result.Stdout) != "true") {
    return base::fail(ErrNotBareCache);
  }
  process::Outcome origin = git(ctx, cacheDir, {"config", "--get", "remote.origin.url"});
  // A cache whose origin differs could hold another repository's objects, and a later fetch from
  // "origin" would go to the wrong place, so it is refused rather than corrected.
  if (!origin.ok() || base::trimSpace(origin.result.Stdout) != remoteURL_(repository)) {
    return base::fail("managed cache origin does not match repository");
  }
  return {};
}

// Makes sure a usable cache stands at cacheDir. An existing one is just verified. A new one is set
// up completely under a temporary name and then renamed, so a creation cut short never leaves a
// half-configured repository at the final path.
base::Status Manager::ensureCache(const base::Context& ctx, const std::string& cacheDir,
                                  const ProgressSink& sink,
                                  const domain::RepositoryRef& repository) {
  struct stat st {};
  if (::stat(cacheDir.c_str(), &st) == 0) return verifyCache(ctx, cacheDir, repository);
  // Only a path that does not exist leads to creation; any other stat failure, such as a denied
  // permission, is reported instead of being taken for a missing cache.
  if (errno != ENOENT) return base::fail(base::sysError("stat " + cacheDir, errno));

  report(sink, PhaseInitializing, "Creating managed repository cache");
  if (auto s = base::makeDirs(base::dirName(cacheDir), 0700); !s) return s;
  removeMovedAside(cacheDir);
  TAMBERLOW_TRY_ASSIGN(std::string suffix, base::randomHex(8));
  // The temporary folder is a sibling of the cache, so the rename stays within one file system and
  // needs no copying. The random suffix keeps two processes creating the same cache apart.
  std::string creation = cacheDir + ".tmp-" + suffix;
  removeAll(creation);

  // This command goes to the runner directly, without GitPrefix, because there is no repository
  // yet for --git-dir to name.
  process::Command init;
  init.Tool = std::string(process::ToolGit);
  init.Args = {"init", "--bare", creation};
  init.Timeout = timeout_;
  init.MaxOutput = kGitOutputLimit;
  process::Outcome initOut = runner_->Run(ctx, init);
  if (!initOut.ok()) {
    removeAll(creation);
    return base::fail(base::wrap("initialize bare cache", failureOf(ctx, initOut)));
  }
  process::Outcome remote = git(ctx, creation, {"remote", "add", "origin", remoteURL_(repository)});
  if (!remote.ok()) {
    removeAll(creation);
    return base::fail(base::wrap("configure cache origin", failureOf(ctx, remote)));
  }
  if (::rename(creation.c_str(), cacheDir.c_str()) != 0) {
    // errno is saved at once, since the deletion and the stat below may overwrite it before the
    // error is built.
    int err = errno;
    removeAll(creation);
    // Another process may have made the cache meanwhile; whatever stands there now must pass
    // the same checks as a cache found at the start.
    if (::stat(cacheDir.c_str(), &st) == 0) return verifyCache(ctx, cacheDir, repository);
    return base::fail(base::sysError("rename " + creation + " " + cacheDir, err));
  }
  return {};
}

// Prepares a pull request under the repository's exclusive hold, with at most two attempts. If the
// first fails because the cache is unreadable, the cache is moved aside and the second starts from
// an empty one. Any other failure is returned at once, since a new copy would not cure it.
base::Expected<ManagedRepository> Manager::PreparePR(const base::Context& ctx,
                                                     const domain::PullRequestRef& pr,
                                                     const domain::RevisionSpec& revisions,
                                                     const ProgressSink& sink) {
  // Owner and name become parts of a folder path and of the lock key, so they are checked before
  // either is built.
  if (auto s = ValidateRepository(pr.Repository); !s) return base::fail(s.error());
  // prepareOnce stores this same key as the ManagedRepository's ID, and the reads take their lock
  // by that ID.
  const std::string key = lower(pr.Repository.Owner + "/" + pr.Repository.Name);
  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::exclusive(lock(key), ctx));
  const std::string cacheDir = CachePath(pr.Repository);
  for (int attempt = 0;; ++attempt) {
    base::Expected<ManagedRepository> repo = prepareOnce(ctx, pr, revisions, sink);
    if (repo) {
      // Read while the exclusive hold is still in place, so the number belongs to exactly the copy
      // that was just prepared.
      repo->Generation = generation(key);
      return repo;
    }
    if (!isUnreadable(repo.error())) return repo;
    if (attempt > 0) {
      return base::fail(base::Error::withCause(
          fmt::format("Tamberlow could not read {}/{}, also in a new copy of it: {}", pr.Repository.Owner,
                      pr.Repository.Name, repo.error().text()),
          repo.error()));
    }
    // The cache is derivable: it is made anew from GitHub.
    TAMBERLOW_TRY(moveAside(key, cacheDir));
  }
}

// One preparation of a repository PreparePR validated, under its exclusive hold.
base::Expected<ManagedRepository> Manager::prepareOnce(const base::Context& ctx,
                                                       const domain::PullRequestRef& pr,
                                                       const domain::RevisionSpec& revisions,
                                                       const ProgressSink& sink) {
  // These values are pasted into refspecs and into the lines sent to update-ref, so their form is
  // checked before any of them is used.
  if (pr.Number <= 0 || !ValidCommitID(revisions.BaseSHA) || !ValidCommitID(revisions.HeadSHA) ||
      !ValidRef(revisions.BaseRef) || !ValidRef(revisions.HeadRef)) {
    return base::fail("invalid pull request revisions");
  }
  const std::string baseSHA = lower(revisions.BaseSHA);
  const std::string headSHA = lower(revisions.HeadSHA);
  const std::string key = lower(pr.Repository.Owner + "/" + pr.Repository.Name);
  const std::string cacheDir = CachePath(pr.Repository);
  if (auto s = ensureCache(ctx, cacheDir, sink, pr.Repository); !s) return base::fail(s.error());

  report(sink, PhaseFetchingBase, "Fetching base and pull request revisions");
  const std::string number = std::to_string(pr.Number);
  // Fetched tips go to refs of their own, apart from the pinned ones. A preparation that fails
  // after the fetch thus leaves the pins of the last successful one unchanged.
  const std::string fetchRefs = "refs/tamberlow/fetch/pr-" + number;
  // The leading plus lets the ref move even when the branch was rewritten and the new tip does not
  // descend from the old. For pull request 12 the second spec reads
  // +refs/pull/12/head:refs/tamberlow/fetch/pr-12/head.
  const std::string baseSpec = "+refs/heads/" + revisions.BaseRef + ":" + fetchRefs + "/base";
  const std::string pullSpec = "+refs/pull/" + number + "/head:" + fetchRefs + "/head";
  process::Outcome first =
      git(ctx, cacheDir, {"fetch", "--force", "--no-tags", "origin", baseSpec, pullSpec});
  // Set in two cases: the combined fetch failed, or it worked but did not bring the wanted head
  // commit, for instance because the pull request has moved on. It is kept because it is the error
  // to report if no fork can be tried.
  std::optional<base::Error> fallbackCause;
  if (!first.ok()) {
    fallbackCause = failureOf(ctx, first);
  } else if (auto s = hasCommit(ctx, cacheDir, headSHA); !s) {
    fallbackCause = s.error();
  }
  // A git that did not answer is not asked again: the fallback would wait as long once more.
  if (fallbackCause && isNoAnswer(*fallbackCause)) {
    return base::fail(base::wrap("fetch base and pull request revisions", *fallbackCause));
  }
  if (fallbackCause) {
    // The base is fetched alone first, so that a missing base branch is reported as such and not
    // as a trouble with the head.
    process::Outcome baseOnly =
        git(ctx, cacheDir, {"fetch", "--force", "--no-tags", "origin", baseSpec});
    if (!baseOnly.ok()) return base::fail(base::wrap("fetch base revision", failureOf(ctx, baseOnly)));
    // Without a usable head repository there is nowhere else to look for the head, so the first
    // failure is returned as the reason.
    if (auto s = ValidateRepository(revisions.HeadRepository); !s) {
      return base::fail(base::wrap("fetch pull request head", *fallbackCause));
    }
    report(sink, PhaseFetchingHead, "Fetching pull request fork revision");
    // The fork is named by its URL for this one fetch and not added as a remote, which leaves the
    // configured origin, the one verifyCache checks, as it is.
    process::Outcome fork =
        git(ctx, cacheDir,
            {"fetch", "--force", "--no-tags", remoteURL_(revisions.HeadRepository),
             "+refs/heads/" + revisions.HeadRef + ":" + fetchRefs + "/head"});
    if (!fork.ok()) return base::fail(base::wrap("fetch fork head", failureOf(ctx, fork)));
  }
  // A fetch brings the tip of a branch, while the request names exact commits. After a forced push
  // the wanted commit may no longer be reachable from that tip, so both are checked before
  // anything is computed or pinned.
  if (auto s = hasCommit(ctx, cacheDir, baseSHA); !s) {
    return base::fail(base::wrap("base revision unavailable", s.error()));
  }
  if (auto s = hasCommit(ctx, cacheDir, headSHA); !s) {
    return base::fail(base::wrap("head revision unavailable", s.error()));
  }

  report(sink, PhaseResolving, "Resolving pull request merge base");
  process::Outcome mb = git(ctx, cacheDir, {"merge-base", baseSHA, headSHA});
  // Two histories without a common commit also end here, because git merge-base then exits with a
  // failure.
  if (!mb.ok()) return base::fail(base::wrap("resolve merge base", failureOf(ctx, mb)));
  const std::string mergeBase(base::trimSpace(mb.result.Stdout));
  if (!ValidCommitID(mergeBase)) return base::fail("git returned an invalid merge base");

  const std::string pinned = "refs/tamberlow/pr/" + number;
  // The three refs change in one transaction, so a reader sees either the old set or the new one.
  // The refs also keep the commits reachable, which protects them from git's garbage collection,
  // and damaged later uses the head pin to test the cache.
  std::string transaction = "start\n";
  transaction += "update " + pinned + "/base " + baseSHA + "\n";
  transaction += "update " + pinned + "/head " + headSHA + "\n";
  transaction += "update " + pinned + "/merge-base " + mergeBase + "\n";
  transaction += "prepare\ncommit\n";
  process::Outcome pin = git(ctx, cacheDir, {"update-ref", "--stdin"}, 0, std::move(transaction));
  if (!pin.ok()) return base::fail(base::wrap("pin pull request revisions", failureOf(ctx, pin)));

  report(sink, PhaseReady, "Repository cache ready");
  // Generation is not filled in here; PreparePR sets it after this returns.
  ManagedRepository repo;
  repo.ID = key;
  repo.Repository = pr.Repository;
  repo.PullRequest = pr.Number;
  repo.CachePath = cacheDir;
  repo.BaseSHA = baseSHA;
  repo.HeadSHA = headSHA;
  repo.MergeBaseSHA = mergeBase;
  return repo;
}

// ---- changed files, patches and file reads ----

base::Expected<std::vector<domain::ChangedFile>> Manager::filesBetween(const base::Context& ctx,
                                                                       const std::string& cacheDir,
                                                                       const std::string& from,
                                                                       const std::string& to) {
  // Lists the changes between two commits from two diffs, one for the status and one for the line
  // counts. Both must use the same rename and path options, or the paths would not match when they
  // are joined below. With -z git separates entries by NUL and leaves unusual paths unquoted. The
  // caller must already hold the repository's lock.
  process::Outcome names = git(ctx, cacheDir,
                               {"diff", "--name-status", "-z", "--no-ext-diff", "--no-textconv",
                                std::string(kNoOrderFile), "--find-renames=50%", from, to, "--"});
  if (!names.ok()) return base::fail(base::wrap("list changed files", failureOf(ctx, names)));
  base::Expected<std::vector<domain::ChangedFile>> files = parseNameStatus(names.result.Stdout);
  if (!files) return base::fail(files.error());
  // The listing is parsed; its text is no longer needed while the statistics are read.
  names.result.Stdout = std::string();

  process::Outcome numstat = git(ctx, cacheDir,
                                 {"diff", "--numstat", "-z", "--no-ext-diff", "--no-textconv",
                                  std::string(kNoOrderFile), "--find-renames=50%", from, to, "--"});
  if (!numstat.ok()) return base::fail(base::wrap("read diff statistics", failureOf(ctx, numstat)));
  auto stats = parseNumstat(numstat.result.Stdout);
  if (!stats) return base::fail(stats.error());

  for (domain::ChangedFile& f : *files) {
    auto it = stats->find(f.Path);
    // A file without statistics stays in the list with the values it got from the status listing.
    if (it == stats->end()) continue;
    f.Additions = it->second.additions;
    f.Deletions = it->second.deletions;
    f.IsBinary = it->second.binary;
    // Binary takes the place of the status read from the listing, so whether such a file was added
    // or modified can no longer be told from Status.
    if (f.IsBinary) f.Status = domain::FileBinary;
  }
  return files;
}

base::Expected<std::vector<domain::ChangedFile>> Manager::changedFilesOf(
    const base::Context& ctx, const ManagedRepository& repo) {
  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::shared(lock(repo.ID), ctx));
  // The comparison starts at the merge base and not at the base commit, so later work on the base
  // branch does not show up as changes of the pull request.
  return filesBetween(ctx, repo.CachePath, repo.MergeBaseSHA, repo.HeadSHA);
}

base::Expected<domain::DiffFile> Manager::diffFileOf(const base::Context& ctx,
                                                   const ManagedRepository& repository,
                                                   const domain::ChangedFile& file,
                                                   int contextLines) {
  TAMBERLOW_TRY(ValidatePath(file.Path));
  // An empty previous path means the file was not renamed; otherwise it is handed to git too and
  // has to pass the same check.
  if (!file.PreviousPath.empty()) TAMBERLOW_TRY(ValidatePath(file.PreviousPath));
  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::shared(lock(repository.ID), ctx));
  std::vector<std::string> args = patchArgs(repository, contextLines);
  // For a rename git needs both paths. Given the new path alone it could not see the old file and
  // would show the whole content as added.
  if (!file.PreviousPath.empty()) args.push_back(file.PreviousPath);
  args.push_back(file.Path);
  process::Outcome out = git(ctx, repository.CachePath, std::move(args));
  if (!out.ok()) return base::fail(base::wrap("load file diff", failureOf(ctx, out)));
  // The output is in memory by now, so parsing need not keep a preparation waiting for the
  // exclusive hold.
  hold.release();
  return ParsePatch(file, FilePatch(SplitPatch(out.result.Stdout), file));
}

// Visits the files in the order given, taking their patches from one diff of the whole range where
// possible. This saves a git process for each file; files it cannot serve that way go through
// DiffFile.
base::Status Manager::eachDiffFileOf(const base::Context& ctx, const ManagedRepository& repository,
                                   const std::vector<domain::ChangedFile>& files, int contextLines,
                                   const DiffFileVisitor& visit) {
  if (files.empty()) return {};
  process::Outcome whole;
  {
    // The hold ends with this block, before the visits start. DiffFile below takes holds of its
    // own and may ask for the exclusive one when it finds damage; waiting for that with a shared
    // hold still in hand would never end.
    TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::shared(lock(repository.ID), ctx));
    whole = git(ctx, repository.CachePath, patchArgs(repository, contextLines));
  }
  // A whole diff that failed (over the output limit, say) leaves every file to its own diff;
  // one git did not answer in time ends the walk, since every file's diff would wait as long.
  if (!whole.ok() && timedOut(ctx, whole)) {
    return base::fail(base::wrap("load pull request diff", failureOf(ctx, whole)));
  }
  std::optional<RangePatch> range;
  if (whole.ok()) range.emplace(SplitPatch(whole.result.Stdout));
  for (size_t i = 0; i < files.size(); ++i) {
    // Patches from the whole diff need no further git command that would notice a cancelled
    // context, so it is checked before each file.
    if (auto e = ctx.err()) return base::fail(*e);
    const domain::ChangedFile& file = files[i];
    std::optional<std::string> patch;
    // A file whose path fails the check gets no patch here and goes to DiffFile, which returns the
    // proper error for it.
    if (range && ValidatePath(file.Path) &&
        (file.PreviousPath.empty() || ValidatePath(file.PreviousPath))) {
      patch = range->filePatch(file);
    }
    // The visitor receives the result even when it is an error, so one failing diff does not end
    // the walk by itself. The walk ends early when the visitor returns a failure.
    TAMBERLOW_TRY(
        visit(i, patch ? ParsePatch(file, *patch) : DiffFile(ctx, repository, file, contextLines)));
  }
  return {};
}

// Reads one file in three steps: the tree gives the blob's id, the blob's size is checked against
// the display limit, and the content is read last. The hold spans all three, so the cache cannot
// be replaced between them.
base::Expected<domain::FileContent> Manager::readFileOf(const base::Context& ctx,
                                                      const ManagedRepository& repo,
                                                      std::string_view revision,
                                                      std::string_view path) {
  if (auto s = ValidatePath(path); !s) return base::fail(s.error());
  std::string sha;
  if (revision == domain::RevisionBase) {
    // Base means the tip of the base branch as given to PreparePR, not the merge base that the
    // diffs start from.
    sha = repo.BaseSHA;
  } else if (revision == domain::RevisionHead) {
    sha = repo.HeadSHA;
  } else {
    return base::fail("invalid revision");
  }
  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::shared(lock(repo.ID), ctx));

  process::Outcome tree = git(ctx, repo.CachePath, {"ls-tree", "-z", sha, "--", std::string(path)});
  if (!tree.ok()) return base::fail(failureOf(ctx, tree));
  // An entry reads "100644 blob", the object id, a tab and the path, ended by NUL. A path that is
  // not in the tree gives empty output, so no tab is found and the path is refused below.
  std::string_view entry = tree.result.Stdout;
  if (entry.ends_with('\0')) entry.remove_suffix(1);
  size_t tab = entry.find('\t');
  std::string blob;
  bool isFile = false;
  if (tab != std::string_view::npos && entry.substr(tab + 1) == path) {
    std::vector<std::string_view> words = base::split(entry.substr(0, tab), ' ');
    // The middle word rules out folders, which git lists as tree, and submodules, which it lists
    // as commit. Symbolic links are blobs and pass, so their content is the target path.
    isFile = words.size() == 3 && words[1] == "blob" && ValidCommitID(words[2]);
    if (isFile) blob = std::string(words[2]);
  }
  if (!isFile) return base::fail("path is not a file at the selected revision");

  // Asking for the size first refuses a large file before any of its content is loaded.
  process::Outcome size = git(ctx, repo.CachePath, {"cat-file", "-s", blob}, kFileSizeAnswerLimit);
  if (!size.ok()) return base::fail(base::wrap("measure repository file", failureOf(ctx, size)));
  std::optional<int64_t> bytes = wholeNumber(base::trimSpace(size.result.Stdout));
  if (!bytes) return base::fail("git returned an invalid repository file size");
  if (*bytes > kFileDisplayBytes) return base::fail(fileDisplayLimitError(path));

  process::Outcome content =
      git(ctx, repo.CachePath, {"cat-file", "blob", blob}, kFileDisplayBytes);
  if (!content.ok()) return base::fail(base::wrap("read repository file", failureOf(ctx, content)));
  hold.release();

  domain::FileContent file;
  file.LineCount = base::lineCount(content.result.Stdout);
  // The line limit can be checked only once the content is here. It applies to binary files as
  // well, since it comes before the test for them.
  if (file.LineCount > kFileDisplayLines) return base::fail(fileDisplayLimitError(path));
  std::string_view text = content.result.Stdout;
  // A NUL byte or invalid UTF-8 makes a file binary. Its Content then stays empty, while the path,
  // the commit id and the line count are still filled in.
  file.IsBinary = text.find('\0') != std::string_view::npos || !base::validUTF8(text);
  file.Path = std::string(path);
  file.Revision = std::string(revision);
  file.SHA = sha;
  if (!file.IsBinary) file.Content = std::move(content.result.Stdout);
  return file;
}

// ---- revision deltas ----

namespace {
struct DeltaHeads {
  std::string previous;
  std::string current;
};
// Folds both ids to lower case and checks them, so that a malformed one is refused before the
// caller takes a hold or starts git.
base::Expected<DeltaHeads> deltaHeads(std::string_view previous, std::string_view current) {
  DeltaHeads h{lower(previous), lower(current)};
  if (!ValidCommitID(h.previous) || !ValidCommitID(h.current)) {
    return base::fail("invalid delta revisions");
  }
  return h;
}
}  // namespace

// Compares the two heads directly, without a merge base. If the branch was rebased or merged with
// its base in between, changes that came from the base branch appear in the list too.
base::Expected<std::vector<domain::ChangedFile>> Manager::deltaFilesOf(const base::Context& ctx,
                                                                     const ManagedRepository& repo,
                                                                     std::string_view previousHead,
                                                                     std::string_view currentHead) {
  TAMBERLOW_TRY_ASSIGN(DeltaHeads heads, deltaHeads(previousHead, currentHead));
  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::shared(lock(repo.ID), ctx));
  if (auto s = hasCommit(ctx, repo.CachePath, heads.previous); !s) {
    // An older head can be gone after a forced push, particularly from a cache that was made anew.
    // The mark stops recovering from treating that as damage and discarding the cache.
    return base::fail(absentCommit("previously analyzed revision unavailable", s.error()));
  }
  if (auto s = hasCommit(ctx, repo.CachePath, heads.current); !s) {
    return base::fail(absentCommit("current revision unavailable", s.error()));
  }
  return filesBetween(ctx, repo.CachePath, heads.previous, heads.current);
}

// Returns the newest commits of the delta together with their full number, so Total can be larger
// than the list. Both commands run under one hold and therefore see the same cache.
base::Expected<DeltaCommitList> Manager::deltaCommitsOf(const base::Context& ctx,
                                                      const ManagedRepository& repo,
                                                      std::string_view previousHead,
                                                      std::string_view currentHead, int limit) {
  TAMBERLOW_TRY_ASSIGN(DeltaHeads heads, deltaHeads(previousHead, currentHead));
  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::shared(lock(repo.ID), ctx));
  if (auto s = hasCommit(ctx, repo.CachePath, heads.previous); !s) {
    return base::fail(absentCommit("previously analyzed revision unavailable", s.error()));
  }
  if (auto s = hasCommit(ctx, repo.CachePath, heads.current); !s) {
    return base::fail(absentCommit("current revision unavailable", s.error()));
  }
  // The range covers commits reachable from the current head but not from the previous one.
  // Commits that a rewrite dropped are on the other side and are not counted.
  const std::string range = heads.previous + ".." + heads.current;
  process::Outcome count = git(ctx, repo.CachePath, {"rev-list", "--count", range});
  if (!count.ok()) return base::fail(base::wrap("count delta commits", failureOf(ctx, count)));
  std::string_view countText = base::trimSpace(count.result.Stdout);
  std::optional<int64_t> total = wholeNumber(countText);
  if (!total) {
    return base::fail(
        base::wrap("parse delta commit count",
                   base::Error("parsing " + base::quote(countText) + ": invalid syntax")));
  }
  // A limit outside 1 to 100 is replaced by 20, not moved to the nearest bound: 100 stays 100,
  // while 0 and 150 both give 20.
  int effective = limit >= 1 && limit <= 100 ? limit : 20;
  // The fields are the id, the subject, the author's name and the author date, parted by the
  // control character 0x1f so that spaces and punctuation in a subject do no harm. The subject is
  // a single line, so each commit takes one line of output.
  process::Outcome log =
      git(ctx, repo.CachePath,
          {"log", "--format=%H%x1f%s%x1f%an%x1f%aI", "-n", std::to_string(effective), range});
  if (!log.ok()) return base::fail(base::wrap("list delta commits", failureOf(ctx, log)));
  hold.release();

  DeltaCommitList result;
  result.Total = *total;
  std::string_view text = base::trimSpace(log.result.Stdout);
  for (std::string_view line : base::split(text, '\n')) {
    std::vector<std::string_view> parts = base::split(line, '\x1f');
    // A line that does not give four fields and a valid id is passed over, so an empty log yields
    // no commits. Total is unaffected, as it comes from the separate count.
    if (parts.size() != 4 || !ValidCommitID(parts[0])) continue;
    domain::Commit c;
    c.SHA = std::string(parts[0]);
    c.Message = std::string(parts[1]);
    c.Author.Name = std::string(parts[2]);
    c.AuthoredAt = base::Time::parseLenient(parts[3]);
    result.Commits.push_back(std::move(c));
  }
  return result;
}

// Finds the merge base of two commits the caller names, which need not be those in repo; repo
// supplies the cache and the lock. The result is checked as a commit id before it is returned.
base::Expected<std::string> Manager::mergeBaseOf(const base::Context& ctx,
                                               const ManagedRepository& repo,
                                               std::string_view baseSHA, std::string_view headSHA) {
  const std::string from = lower(baseSHA);
  const std::string to = lower(headSHA);
  if (!ValidCommitID(from) || !ValidCommitID(to)) {
    return base::fail("invalid merge base revisions");
  }
  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::shared(lock(repo.ID), ctx));
  process::Outcome mb = git(ctx, repo.CachePath, {"merge-base", from, to});
  hold.release();
  if (!mb.ok()) return base::fail(base::wrap("resolve merge base", failureOf(ctx, mb)));
  std::string mergeBase(base::trimSpace(mb.result.Stdout));
  if (!ValidCommitID(mergeBase)) return base::fail("git returned an invalid merge base");
  return mergeBase;
}

// ---- evidence ----

domain::EvidenceReference Manager::ValidateEvidence(const base::Context& ctx,
                                                    const ManagedRepository& repo,
                                                    domain::EvidenceReference reference) {
  // Changes this method's own copy of the reference and returns it, so the caller's original keeps
  // its old status.
  auto set = [&](std::string_view status, std::string_view message) {
    reference.ValidationStatus = std::string(status);
    reference.ValidationMessage = std::string(message);
    return reference;
  };
  if (!ValidatePath(reference.Path))
    return set(domain::ValidationInvalid, "unsafe repository path");
  // The public ReadFile is used, not readFileOf, so a damaged cache found here is also moved
  // aside.
  base::Expected<domain::FileContent> file =
      ReadFile(ctx, repo, reference.Revision, reference.Path);
  if (!file) {
    // A file over the display limit does exist, but its lines cannot be checked, so the evidence
    // is left unverified and not called invalid.
    if (base::is(file.error(), ErrFileTooLarge)) {
      return set(domain::ValidationUnverified,
                 "file is too large for interactive evidence display");
    }
    return set(domain::ValidationInvalid, "path does not exist at the selected revision");
  }
  if (file->IsBinary) {
    return set(domain::ValidationUnverified, "binary content cannot support line evidence");
  }
  // Lines count from 1 and the end line is included. In a file of 10 lines, 3 to 10 is accepted,
  // while 0 to 2, 5 to 4 and 10 to 11 are refused.
  if (reference.StartLine < 1 || reference.EndLine < reference.StartLine ||
      reference.EndLine > file->LineCount) {
    return set(domain::ValidationInvalid, "line range is outside the file");
  }
  return set(domain::ValidationValid, "");
}

// ---- damaged caches ----

bool IsCacheRemade(const base::Error& err) { return base::as<CacheRemade>(err) != nullptr; }

// A key seen for the first time gets 0, so a repository whose cache was never moved aside has
// generation 0. The counts live in this manager's memory.
uint64_t Manager::generation(const std::string& key) {
  std::lock_guard guard(mu_);
  return generations_[key];
}

// False once the cache behind repo has been moved aside; the pull request must then be prepared
// again.
bool Manager::Current(const ManagedRepository& repo) { return repo.Generation == generation(repo.ID); }

// Takes a cache out of use; the caller must hold the repository exclusively. Renaming comes first
// because it frees the path in one step, while deleting a large cache takes time and may be cut
// short. What remains then is removed by ensureCache when it next creates this cache.
base::Status Manager::moveAside(const std::string& key, const std::string& cacheDir) {
  TAMBERLOW_TRY_ASSIGN(std::string suffix, base::randomHex(8));
  const std::string aside = cacheDir + std::string(kMovedAsideInfix) + suffix;
  // A cache that is already gone is no failure: the generation still has to rise so that older
  // values are refused. On any other error the generation stays, because the old cache is still in
  // place.
  if (::rename(cacheDir.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::sysError("move damaged repository cache aside " + cacheDir, errno));
  }
  {
    std::lock_guard guard(mu_);
    ++generations_[key];
  }
  // Nothing holds the moved-aside cache now (the caller holds the repository exclusively), and
  // on a full disk deleting it is what frees the space.
  removeAll(aside);
  return {};
}

// The CacheRemade payload is what IsCacheRemade finds; it tells a caller that preparing the pull
// request again is the remedy. The original failure stays as the cause.
base::Error Manager::remadeError(const ManagedRepository& repo, const base::Error& cause) {
  return base::Error::withPayload(
      fmt::format("The copy of {}/{} that Tamberlow keeps could not be read and is made anew: {}",
                  repo.Repository.Owner, repo.Repository.Name, cause.text()),
      CacheRemade{}, cause);
}

// Decides whether a failed read means that the cache itself is broken. Causes that say nothing
// about it are ruled out first, git's clear words come next, and in doubtful cases the pinned head
// is tried. It takes a shared hold for that test, so the failed read must have given up its own.
bool Manager::damaged(const base::Context& ctx, const ManagedRepository& repo,
                      const base::Error& err) {
  if (ctx.err() || isNoAnswer(err) || base::is(err, process::ErrOutputLimitExceeded) ||
      base::as<CommitAbsent>(err) != nullptr) {
    return false;
  }
  if (isUnreadable(err)) return true;
  // Only a git that failed and said why judges the cache; this manager's own refusals (a path,
  // a revision, a size) do not.
  if (base::as<process::ToolWords>(err) == nullptr) return false;
  struct stat st {};
  // git gave a reason for failing and the cache folder is missing or is no longer a folder, which
  // settles the matter without asking git again.
  if (::stat(repo.CachePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  // The pull request's pinned head must be readable in its cache; a commit missing from a read
  // is else one the cache never had (an old analysed head, say), which is no damage.
  base::Expected<RepositoryHold> hold = RepositoryHold::shared(lock(repo.ID), ctx);
  // Failing to get the hold says nothing about the cache, so it is not counted as damage.
  if (!hold) return false;
  const std::string pin = "refs/tamberlow/pr/" + std::to_string(repo.PullRequest) + "/head";
  // for-each-ref succeeds with empty output when the ref does not exist, which separates a missing
  // pin from a git that cannot read the repository.
  process::Outcome listed =
      git(ctx, repo.CachePath, {"for-each-ref", "--format=%(objectname)", pin}, 1024);
  if (!listed.ok()) return !ctx.err() && !timedOut(ctx, listed);
  const std::string pinned(base::trimSpace(listed.result.Stdout));
  // Without a pinned head there is nothing to test against, so the cache is kept.
  if (!ValidCommitID(pinned)) return false;
  // Asking for the tree makes git open the commit to find it, so this tests more than the presence
  // of the commit's id.
  process::Outcome readable = git(ctx, repo.CachePath, {"cat-file", "-e", pinned + "^{tree}"}, 1024);
  // A test stopped by the caller or by the time limit proves nothing; just a real failure counts
  // as damage.
  return !readable.ok() && !ctx.err() && !timedOut(ctx, readable);
}

// Wraps a read so that a damaged cache is replaced. A repo of an earlier generation is refused
// before read runs. A failure that damaged does not blame on the cache is returned unchanged.
// Otherwise the cache is moved aside and the caller gets a CacheRemade error; the read is not
// repeated here, because the fresh cache first needs a new PreparePR.
template <class T>
base::Expected<T> Manager::recovering(const base::Context& ctx, const ManagedRepository& repo,
                                      const std::function<base::Expected<T>()>& read) {
  const uint64_t made = repo.Generation;
  if (!Current(repo)) {
    return base::fail(remadeError(repo, base::Error("this pull request was prepared in an earlier copy")));
  }
  base::Expected<T> result = read();
  // Reads can nest: EachDiffFile may call DiffFile, which goes through here as well. An error
  // already marked CacheRemade was dealt with by the inner call and must not lead to a second
  // replacement.
  if (result || IsCacheRemade(result.error()) || !damaged(ctx, repo, result.error())) {
    return result;
  }
  // The read's own shared hold is given back by now; the exclusive hold waits for the others.
  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::exclusive(lock(repo.ID), ctx));
  // Another reader may have replaced the cache while this one waited for the exclusive hold. If
  // the generation has moved on, the folder now at this path may be a fresh copy, so it is left
  // alone.
  if (generation(repo.ID) == made) TAMBERLOW_TRY(moveAside(repo.ID, repo.CachePath));
  return base::fail(remadeError(repo, result.error()));
}

base::Expected<std::vector<domain::ChangedFile>> Manager::ChangedFiles(
    const base::Context& ctx, const ManagedRepository& repo) {
  // T is written out because it cannot be deduced from a lambda passed as a std::function.
  // Capturing by reference is sound here, since recovering runs the lambda before it returns.
  return recovering<std::vector<domain::ChangedFile>>(
      ctx, repo, [&] { return changedFilesOf(ctx, repo); });
}

base::Expected<domain::DiffFile> Manager::DiffFile(const base::Context& ctx,
                                                   const ManagedRepository& repository,
                                                   const domain::ChangedFile& file,
                                                   int contextLines) {
  return recovering<domain::DiffFile>(
      ctx, repository, [&] { return diffFileOf(ctx, repository, file, contextLines); });
}

base::Status Manager::EachDiffFile(const base::Context& ctx, const ManagedRepository& repository,
                                   const std::vector<domain::ChangedFile>& files, int contextLines,
                                   const DiffFileVisitor& visit) {
  // recovering needs a value type, so the walk reports true on success and that value is dropped
  // below. An error returned by the visitor passes through the same damage test as one from git.
  base::Expected<bool> walked = recovering<bool>(ctx, repository, [&]() -> base::Expected<bool> {
    TAMBERLOW_TRY(eachDiffFileOf(ctx, repository, files, contextLines, visit));
    return true;
  });
  if (!walked) return base::fail(walked.error());
  return {};
}

base::Expected<domain::FileContent> Manager::ReadFile(const base::Context& ctx,
                                                      const ManagedRepository& repo,
                                                      std::string_view revision,
                                                      std::string_view path) {
  return recovering<domain::FileContent>(ctx, repo,
                                         [&] { return readFileOf(ctx, repo, revision, path); });
}

base::Expected<std::vector<domain::ChangedFile>> Manager::DeltaFiles(const base::Context& ctx,
                                                                     const ManagedRepository& repo,
                                                                     std::string_view previousHead,
                                                                     std::string_view currentHead) {
  // Here an absent head comes back as an ordinary error, and the cache and its generation stay as
  // they are.
  return recovering<std::vector<domain::ChangedFile>>(
      ctx, repo, [&] { return deltaFilesOf(ctx, repo, previousHead, currentHead); });
}

base::Expected<DeltaCommitList> Manager::DeltaCommits(const base::Context& ctx,
                                                      const ManagedRepository& repo,
                                                      std::string_view previousHead,
                                                      std::string_view currentHead, int limit) {
  return recovering<DeltaCommitList>(
      ctx, repo, [&] { return deltaCommitsOf(ctx, repo, previousHead, currentHead, limit); });
}

base::Expected<std::string> Manager::MergeBase(const base::Context& ctx,
                                               const ManagedRepository& repo,
                                               std::string_view baseSHA, std::string_view headSHA) {
  return recovering<std::string>(ctx, repo,
                                 [&] { return mergeBaseOf(ctx, repo, baseSHA, headSHA); });
}

base::Expected<std::string> Manager::RepositoryContext(const base::Context& ctx,
                                                       const ManagedRepository& repo,
                                                       const std::vector<domain::ChangedFile>& files,
                                                       int64_t budget) {
  return recovering<std::string>(ctx, repo,
                                 [&] { return repositoryContextOf(ctx, repo, files, budget); });
}

}  // namespace tamberlow::git
