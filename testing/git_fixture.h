// Real git repositories for tests: "GitHub" origin repositories made in a temporary folder under
// an isolated git configuration, with pinned identities and dates so every run makes the same
// commit identifiers.
//
//   testing::TempDir dir;
//   testing::GitFixture fx(dir.path());
//   testing::GitOrigin& up = fx.origin("Octo", "Widgets");
//   up.write("src/a.txt", "one\n");
//   std::string base = up.commit("base");              // on branch "main"
//   up.checkout("feature");                            // new branch from the current commit
//   up.write("src/a.txt", "one\ntwo\n").setExecutable("run.sh", true);
//   std::string head = up.commit("change");
//   testing::FixturePullRequest pr = fx.pullRequest(up, 7, "main", up, "feature");
//   // pr.ref / pr.revisions are what the application hands to the repository manager;
//   // refs/pull/7/head of the origin now names `head`.
//   auto runner = fx.newRunner();                       // HOME = fx.homeDir()
//   auto manager = git::NewManager(..., runner, fx.remoteURL(), ...);
//
// Layout under the root given to GitFixture:
// - origins/<owner>/<name>.git: one origin per repository, a normal repository with a work tree
//   (fetching from it works like fetching from a bare one). Owner and name keep their case.
// - home/: a HOME for the code under test. Its .gitconfig rewrites the GitHub addresses
//   ("https://github.com/" and "git@github.com:") to "file://<root>/origins/" with
//   url.<base>.insteadOf, so code that fetches the real GitHub address (through the
//   application's clone-address function) reaches the origins, while "config --get
//   remote.origin.url" still shows the GitHub address. Tests add hostile settings with
//   appendUserConfig.
// - fixture-home/: the HOME of the fixture's own git commands (kept empty).
//
// The fixture's own git commands never read the user's or the system's configuration
// (GIT_CONFIG_NOSYSTEM, GIT_CONFIG_GLOBAL=/dev/null) nor home/.gitconfig, so a hostile
// configuration in home/ changes only what the code under test sees.
//
// Identity and dates: every commit has the author kFixtureAuthorName <kFixtureAuthorEmail> and
// the committer kFixtureCommitterName <kFixtureCommitterEmail> unless CommitOptions says
// otherwise; the n-th commit made through one GitOrigin (n = 0, 1, ...) is authored and
// committed at kFixtureFirstCommitUnix + 60 * n seconds in the zone kFixtureZone ("+0200"), so
// git prints its author date as e.g. "2024-03-01T14:00:00+02:00". A fork continues its
// upstream's count.
//
// Failures of the fixture's own git commands throw std::runtime_error naming the command and
// git's standard error (GoogleTest reports it as a failure of the test); GitOrigin::run and
// runFixtureGit return the outcome instead for tests that expect git to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/records.h"

namespace tamberlow::process {
class ExecRunner;
}

namespace tamberlow::testing {

inline constexpr std::string_view kFixtureAuthorName = "Ada Fixture";
inline constexpr std::string_view kFixtureAuthorEmail = "ada@fixture.invalid";
inline constexpr std::string_view kFixtureCommitterName = "Cy Committer";
inline constexpr std::string_view kFixtureCommitterEmail = "cy@fixture.invalid";
// 2024-03-01T12:00:00Z.
inline constexpr int64_t kFixtureFirstCommitUnix = 1709294400;
inline constexpr std::string_view kFixtureZone = "+0200";

// The outcome of one git command.
struct GitRun {
  int exitCode = 0;  // 128 + signal when git was killed by one
  std::string out;
  std::string err;
  bool ok() const { return exitCode == 0; }
};

// Runs `git` (found on the test program's PATH) in `dir` with the fixture's isolated
// configuration and environment: no system or global configuration, LC_ALL=C, TZ=UTC, pinned
// identity. `extraEnv` entries ("NAME=value") are added last (a later entry wins). Never throws
// for git's own failures; throws std::runtime_error when git cannot be started.
GitRun runFixtureGit(const std::string& dir, const std::vector<std::string>& args,
                     const std::string& input = {}, const std::vector<std::string>& extraEnv = {});

// What a commit records; the defaults are the pinned identity and the origin's next date.
struct CommitOptions {
  std::string message = "change";
  std::string authorName;  // empty: kFixtureAuthorName
  std::string authorEmail;
  std::optional<int64_t> unixTime;  // author and committer date; empty: the next pinned date
  std::string zone;                 // empty: kFixtureZone
  bool allowEmpty = false;          // commit even when nothing changed
};

class GitFixture;

// One origin repository with a work tree. Edits go to the work tree; commit() records all of
// them (added, changed, removed and renamed files, mode changes, symbolic links) on the current
// branch.
class GitOrigin {
 public:
  const std::string& owner() const { return owner_; }
  const std::string& name() const { return name_; }
  // The repository folder (its work tree), also usable as a clone address.
  const std::string& path() const { return path_; }
  // The repository as the application names it: host "github.com", owner, name, and the HTTPS
  // clone address.
  domain::RepositoryRef ref() const;

  // Writes a file in the work tree (parent folders made), replacing any content. Paths are
  // taken as they are: names with blanks, "*", ":" , tabs or newlines work.
  GitOrigin& write(const std::string& relative, std::string_view content);
  // Sets or clears the execute bits of a work-tree file.
  GitOrigin& setExecutable(const std::string& relative, bool executable);
  // Makes a symbolic link in the work tree pointing at `target` (the stored blob text).
  GitOrigin& symlink(const std::string& relative, const std::string& target);
  // Removes a file or a whole folder from the work tree.
  GitOrigin& remove(const std::string& relative);
  // Moves a file in the work tree (git sees a rename when the content is similar enough).
  GitOrigin& move(const std::string& from, const std::string& to);
  // Records a submodule entry (a gitlink to `sha`) at `relative` from the next commit on; it
  // stays in every later commit until removeGitlink.
  GitOrigin& addGitlink(const std::string& relative, const std::string& sha);
  GitOrigin& removeGitlink(const std::string& relative);

  // Stages everything and commits on the current branch; returns the new commit's identifier
  // (40 lower-case hexadecimal characters).
  std::string commit(std::string_view message);
  std::string commit(const CommitOptions& options);
  // Makes `count` commits in a row, each changing the file "log.txt"; returns their
  // identifiers, oldest first.
  std::vector<std::string> commitMany(int count, std::string_view messagePrefix = "step");

  // Switches to `branch`, creating it at the current commit when it does not exist. The work
  // tree follows the branch.
  GitOrigin& checkout(const std::string& branch);
  // Creates or moves `branch` to `at` without switching (the current branch cannot be moved
  // this way; use resetHard).
  GitOrigin& setBranch(const std::string& branch, const std::string& at);
  // Moves the current branch and the work tree to `at` (a force-push when committed over).
  GitOrigin& resetHard(const std::string& at);
  // Creates or moves any reference, e.g. "refs/pull/7/head".
  GitOrigin& setRef(const std::string& ref, const std::string& sha);
  GitOrigin& deleteRef(const std::string& ref);
  // Sets refs/pull/<number>/head, the reference GitHub keeps for a pull request's head.
  GitOrigin& setPullHead(int64_t number, const std::string& sha);

  // The commit identifier a revision names ("HEAD", a branch, a reference).
  std::string resolve(const std::string& revision) const;
  std::string currentBranch() const;

  // Runs git in this repository; throws std::runtime_error unless it succeeds. Returns its
  // standard output.
  std::string git(const std::vector<std::string>& args, const std::string& input = {}) const;
  // Runs git in this repository and returns the outcome whatever it is.
  GitRun run(const std::vector<std::string>& args, const std::string& input = {}) const;

 private:
  friend class GitFixture;
  GitOrigin(std::string owner, std::string name, std::string path, std::string home,
            int64_t commitCount);

  std::string owner_;
  std::string name_;
  std::string path_;
  std::string home_;                             // HOME of the fixture's own git commands
  int64_t commits_ = 0;                          // commits made through this origin
  std::map<std::string, std::string> gitlinks_;  // path -> commit
};

// A pull request of a fixture origin, as the application would read it from GitHub.
struct FixturePullRequest {
  domain::PullRequestRef ref;
  domain::RevisionSpec revisions;
};

class GitFixture {
 public:
  // Lays out origins/, home/ (with the insteadOf rules) and fixture-home/ under `root`, which
  // must exist (a TempDir).
  explicit GitFixture(std::string root);
  GitFixture(const GitFixture&) = delete;
  GitFixture& operator=(const GitFixture&) = delete;
  ~GitFixture();

  const std::string& root() const { return root_; }
  std::string originsDir() const;
  // HOME for the code under test (see the layout above).
  std::string homeDir() const;

  // The origin of github.com/<owner>/<name>, made empty (unborn branch "main") on first use.
  GitOrigin& origin(const std::string& owner, const std::string& name);
  // A fork of `upstream` under `owner`, same name: every branch of the upstream copied, the
  // work tree on the upstream's current branch, and no link back. Made on first use; later
  // calls return the same fork.
  GitOrigin& fork(const GitOrigin& upstream, const std::string& owner);

  // Sets refs/pull/<number>/head of `base` to the tip of `headBranch` of `head` (unless
  // publishPullHead is false) and returns the pull request: repository = base.ref(), the two
  // tip commits, the branch names and head repository = head.ref().
  FixturePullRequest pullRequest(GitOrigin& base, int64_t number, const std::string& baseBranch,
                                 GitOrigin& head, const std::string& headBranch,
                                 bool publishPullHead = true);

  // A clone-address function that sends every repository straight to its origin folder:
  // origins/<owner>/<name>.git, case as given (the origin need not exist yet).
  std::function<std::string(const domain::RepositoryRef&)> remoteURL() const;
  // The address of the SSH form of GitHub ("git@github.com:<owner>/<name>.git") and of the
  // HTTPS form, as the application's clone-address function answers; both reach the origins
  // only through home/.gitconfig.
  static std::string githubHTTPS(const domain::RepositoryRef& ref);
  static std::string githubSSH(const domain::RepositoryRef& ref);

  // Appends text to home/.gitconfig (e.g. "[diff]\n\tnoprefix = true\n").
  void appendUserConfig(std::string_view text);

  // The environment for a runner of the code under test: HOME=homeDir() and the test program's
  // PATH.
  std::vector<std::string> runnerEnvironment() const;
  std::shared_ptr<process::ExecRunner> newRunner() const;

  // A bare clone of the origin with every reference it has (refs/pull/ included) at `dest`
  // (parents made); returns `dest`.
  std::string bareClone(const GitOrigin& origin, const std::string& dest) const;

 private:
  std::string root_;
  std::map<std::string, std::unique_ptr<GitOrigin>> origins_;  // owner "/" name, as given
};

}  // namespace tamberlow::testing
