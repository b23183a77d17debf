/*
 * Builds git repositories on disk by running the real git program in child processes with a fixed
 * environment. GitFixture lays out the folders and owns one GitOrigin per owner and name; fork
 * copies an origin and pullRequest reads branch tips from two of them. Edits through a GitOrigin
 * change plain files in its work tree, and commit stages and records them. Git commands go through
 * runFixtureGit, which returns the outcome, and check turns a failed one into an exception. A
 * GitOrigin carries two pieces of state between commits: a count that sets the next date, and the
 * gitlinks to stage again.
 */
#include "testing/git_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/process/runner.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace tamberlow::testing {

namespace {

// An unset PATH and an empty one both give the fallback list. The search for git and the child's
// environment share this answer.
std::string processPath() {
  const char* p = std::getenv("PATH");
  return p != nullptr && *p != '\0' ? std::string(p) : std::string("/usr/local/bin:/usr/bin:/bin");
}

// The search runs once, on the first call, and the result is kept for the life of the process, so
// a later change of PATH does not change which git runs.
const std::string& gitExecutable() {
  static const std::string path = [] {
    const std::string searchPath = processPath();
    for (std::string_view dir : base::split(searchPath, ':')) {
      // An empty PATH entry stands for the current folder and is skipped: "/a::/b" tries /a/git
      // and then /b/git.
      if (dir.empty()) continue;
      std::string candidate = std::string(dir) + "/git";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string("/usr/bin/git");
  }();
  return path;
}

// Shows the caller's arguments without the -c settings that runFixtureGit puts in front of them.
std::string describe(const std::vector<std::string>& args) {
  std::string s = "git";
  for (const std::string& a : args) s += " " + base::quote(a);
  return s;
}

// An anonymous temporary file, removed when closed.
struct TempStream {
  // May be null when no temporary file can be made; runFixtureGit checks this before it uses fd().
  FILE* file = std::tmpfile();
  ~TempStream() {
    if (file != nullptr) std::fclose(file);
  }
  int fd() const { return ::fileno(file); }
  // Reads through the descriptor from the start. The child wrote through a duplicate that shares
  // this file offset, so without the seek reading would begin where the child stopped and find
  // nothing.
  std::string readAll() const {
    std::string out;
    std::fflush(file);
    ::lseek(fd(), 0, SEEK_SET);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

std::string fixtureHome(const std::string& root) { return root + "/fixture-home"; }

void check(const GitRun& r, const std::vector<std::string>& args, const std::string& dir) {
  if (r.ok()) return;
  throw std::runtime_error("fixture command failed in " + dir + ": " + describe(args) + " (exit " +
                           std::to_string(r.exitCode) + "): " + r.err);
}

// The "@" makes git take the number as seconds since the epoch: 1709294400 with "+0200" gives
// "@1709294400 +0200", which git shows as 14:00 local time.
std::string dateText(int64_t unix, const std::string& zone) {
  return "@" + std::to_string(unix) + " " + zone;
}

void mkdirs(const std::string& path) {
  if (!base::makeDirs(path, 0700)) throw std::runtime_error("fixture: cannot create " + path);
}

}  // namespace

GitRun runFixtureGit(const std::string& dir, const std::vector<std::string>& args,
                     const std::string& input, const std::vector<std::string>& extraEnv) {
  // The arguments reach git as C strings, which end at the first NUL, so a longer argument would
  // be cut short without notice.
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      throw std::runtime_error("fixture: argument holds a NUL byte: " + describe(args));
    }
  }
  // Settings given with -c outrank configuration files, the repository's own included. They keep
  // file bytes, modes and links as written, turn off hooks and signing, stop automatic maintenance
  // from working in the folder, and let clone and fetch use local repositories.
  std::vector<std::string> argv = {"git",
                                   "-c",
                                   "init.defaultBranch=main",
                                   "-c",
                                   "core.autocrlf=false",
                                   "-c",
                                   "core.fileMode=true",
                                   "-c",
                                   "core.symlinks=true",
                                   "-c",
                                   "core.hooksPath=/dev/null",
                                   "-c",
                                   "commit.gpgSign=false",
                                   "-c",
                                   "tag.gpgSign=false",
                                   "-c",
                                   "gc.auto=0",
                                   "-c",
                                   "maintenance.auto=false",
                                   "-c",
                                   "advice.detachedHead=false",
                                   "-c",
                                   "protocol.file.allow=always"};
  argv.insert(argv.end(), args.begin(), args.end());

  // No configuration file is read (GIT_CONFIG_GLOBAL, GIT_CONFIG_NOSYSTEM), so HOME only
  // matters to git's other look-ups; a GitOrigin passes the fixture's own empty home.
  std::vector<std::string> env = {
      "PATH=" + processPath(),
      "HOME=" + dir,
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "LC_ALL=C",
      "LANG=C",
      "TZ=UTC",
      "GIT_TERMINAL_PROMPT=0",
      "GIT_AUTHOR_NAME=" + std::string(kFixtureAuthorName),
      "GIT_AUTHOR_EMAIL=" + std::string(kFixtureAuthorEmail),
      "GIT_COMMITTER_NAME=" + std::string(kFixtureCommitterName),
      "GIT_COMMITTER_EMAIL=" + std::string(kFixtureCommitterEmail),
      "GIT_AUTHOR_DATE=" + dateText(kFixtureFirstCommitUnix, std::string(kFixtureZone)),
      "GIT_COMMITTER_DATE=" + dateText(kFixtureFirstCommitUnix, std::string(kFixtureZone)),
  };
  // Replaces a default instead of adding a second entry with the same name, where the earlier one
  // could win. The compared prefix includes the "=": "HOME=/x" gives "HOME=", which removes the
  // default HOME but would leave a variable such as HOMEDIR alone.
  for (const std::string& e : extraEnv) {
    size_t eq = e.find('=');
    std::string name = e.substr(0, eq == std::string::npos ? e.size() : eq + 1);
    std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
    env.push_back(e);
  }

  // Files rather than pipes: git can write any amount to both streams while this process just
  // waits, with no full pipe to block it.
  TempStream in, out, err;
  if (in.file == nullptr || out.file == nullptr || err.file == nullptr) {
    throw std::runtime_error("fixture: tmpfile failed");
  }
  std::fwrite(input.data(), 1, input.size(), in.file);
  // The flush moves the buffered input into the file, and the seek takes the offset, which the
  // child shares, back to 0. After 5 bytes of input git would otherwise start at offset 5 and see
  // an empty input.
  std::fflush(in.file);
  ::lseek(in.fd(), 0, SEEK_SET);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd(), 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd(), 2);
#if defined(__GLIBC__)
  // File actions run in the order they were added, so this must follow the three dup2 actions,
  // whose source descriptors it closes in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  // Changes the folder in the child alone; the working folder of the test process is shared by its
  // threads and stays as it is.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  // These pointers lead into the strings of argv and env, so neither vector may change until
  // posix_spawn has returned. Both lists end with a null pointer, as the call requires.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does no PATH search, hence the full path. It returns the error number instead of
  // setting errno, which is why rc goes to strerror.
  int rc = ::posix_spawn(&pid, gitExecutable().c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    throw std::runtime_error("fixture: cannot start git in " + dir + ": " + std::strerror(rc));
  }
  int status = 0;
  // A signal caught by the test process can interrupt the wait; trying again avoids leaving the
  // child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("fixture: waitpid failed");
  }
  GitRun r;
  // A git killed by signal 9 gives 128 + 9 = 137, so ok() is false for it as well.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Read after the child has ended, so the output is complete.
  r.out = out.readAll();
  r.err = err.readAll();
  return r;
}

// ---- GitOrigin ----

GitOrigin::GitOrigin(std::string owner, std::string name, std::string path, std::string home,
                     int64_t commitCount)
    : owner_(std::move(owner)),
      name_(std::move(name)),
      path_(std::move(path)),
      home_(std::move(home)),
      commits_(commitCount) {}

// CloneURL is the GitHub address, not path_; it leads to this repository through the insteadOf
// rules in home/.gitconfig.
domain::RepositoryRef GitOrigin::ref() const {
  domain::RepositoryRef r;
  r.Host = "github.com";
  r.Owner = owner_;
  r.Name = name_;
  r.CloneURL = "https://github.com/" + owner_ + "/" + name_ + ".git";
  return r;
}

// The HOME entry replaces the default of runFixtureGit, which would be the repository folder
// itself.
GitRun GitOrigin::run(const std::vector<std::string>& args, const std::string& input) const {
  return runFixtureGit(path_, args, input, {"HOME=" + home_});
}

std::string GitOrigin::git(const std::vector<std::string>& args, const std::string& input) const {
  GitRun r = run(args, input);
  check(r, args, path_);
  return r.out;
}

// The old file is unlinked and a new one made with mode 0644, so execute bits set earlier are
// lost; call setExecutable again after rewriting a script.
GitOrigin& GitOrigin::write(const std::string& relative, std::string_view content) {
  std::string full = path_ + "/" + relative;
  mkdirs(base::dirName(full));
  // Replace rather than truncate so a symbolic link there becomes a plain file.
  ::unlink(full.c_str());
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("fixture: cannot write " + full + ": " + std::strerror(errno));
  // The status is looked at after the close, so a failed write does not leak the descriptor.
  base::Status s = base::writeAll(fd, content);
  ::close(fd);
  if (!s) throw std::runtime_error("fixture: cannot write " + full + ": " + s.error().text());
  return *this;
}

// Git records the change as mode 100755 or 100644 because runFixtureGit sets core.fileMode=true.
GitOrigin& GitOrigin::setExecutable(const std::string& relative, bool executable) {
  std::string full = path_ + "/" + relative;
  if (::chmod(full.c_str(), executable ? 0755 : 0644) != 0) {
    throw std::runtime_error("fixture: cannot chmod " + full + ": " + std::strerror(errno));
  }
  return *this;
}

// An existing file or link at the path is unlinked first, since symlink fails on a name that is
// taken. The target is stored as given and need not exist.
GitOrigin& GitOrigin::symlink(const std::string& relative, const std::string& target) {
  std::string full = path_ + "/" + relative;
  mkdirs(base::dirName(full));
  ::unlink(full.c_str());
  if (::symlink(target.c_str(), full.c_str()) != 0) {
    throw std::runtime_error("fixture: cannot link " + full + ": " + std::strerror(errno));
  }
  return *this;
}

GitOrigin& GitOrigin::remove(const std::string& relative) {
  std::string full = path_ + "/" + relative;
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a folder is unlinked and the folder it
  // points to is kept.
  if (::lstat(full.c_str(), &st) != 0) {
    throw std::runtime_error("fixture: nothing to remove at " + full);
  }
  if (S_ISDIR(st.st_mode)) {
    removeTree(full);
  } else if (::unlink(full.c_str()) != 0) {
    throw std::runtime_error("fixture: cannot remove " + full + ": " + std::strerror(errno));
  }
  return *this;
}

GitOrigin& GitOrigin::move(const std::string& from, const std::string& to) {
  std::string src = path_ + "/" + from;
  std::string dst = path_ + "/" + to;
  mkdirs(base::dirName(dst));
  // rename replaces a file that already exists at the destination.
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    throw std::runtime_error("fixture: cannot move " + src + ": " + std::strerror(errno));
  }
  return *this;
}

// Only notes the entry; the index is changed by the next commit(), and nothing is put in the work
// tree.
GitOrigin& GitOrigin::addGitlink(const std::string& relative, const std::string& sha) {
  gitlinks_[relative] = sha;
  return *this;
}

// Both steps are needed: the erase stops commit() from adding the entry again, and the rm takes it
// out of the index. With --ignore-unmatch this also succeeds for a gitlink that was not yet
// committed.
GitOrigin& GitOrigin::removeGitlink(const std::string& relative) {
  gitlinks_.erase(relative);
  git({"rm", "--cached", "--quiet", "--ignore-unmatch", "--", relative});
  return *this;
}

std::string GitOrigin::commit(std::string_view message) {
  CommitOptions o;
  o.message = std::string(message);
  return commit(o);
}

std::string GitOrigin::commit(const CommitOptions& options) {
  git({"add", "-A"});
  // Must come after "add -A", which stages paths missing from the work tree as removed and so
  // would drop gitlinks that have no folder there. The commit a gitlink names need not exist in
  // this repository.
  for (const auto& [path, sha] : gitlinks_) {
    git({"update-index", "--add", "--cacheinfo", "160000," + sha + "," + path});
  }
  // With two commits already made, the default is 1709294400 + 60 * 2 = 1709294520. A commit with
  // its own unixTime still advances the count, so the following default date moves on by a minute
  // too.
  int64_t when = options.unixTime.value_or(kFixtureFirstCommitUnix + 60 * commits_);
  std::string zone = options.zone.empty() ? std::string(kFixtureZone) : options.zone;
  std::vector<std::string> env = {"HOME=" + home_, "GIT_AUTHOR_DATE=" + dateText(when, zone),
                                  "GIT_COMMITTER_DATE=" + dateText(when, zone)};
  // Only the author can be replaced; the committer stays the pinned one.
  if (!options.authorName.empty()) env.push_back("GIT_AUTHOR_NAME=" + options.authorName);
  if (!options.authorEmail.empty()) env.push_back("GIT_AUTHOR_EMAIL=" + options.authorEmail);
  // The message goes in through standard input, and verbatim cleanup keeps its blank lines and
  // lines starting with "#".
  std::vector<std::string> args = {"commit", "--quiet", "--no-verify", "--cleanup=verbatim",
                                   "-F",     "-"};
  // Without this flag, git fails when nothing has changed, and check throws.
  if (options.allowEmpty) args.push_back("--allow-empty");
  GitRun r = runFixtureGit(path_, args, options.message, env);
  check(r, args, path_);
  // Counted after the check, so a failed commit does not use up a date.
  ++commits_;
  return resolve("HEAD");
}

// Starts from the present log.txt, or from nothing if it cannot be read, so a second call adds
// lines and still changes the file. A count of 2 with "step" commits "step 1" and then "step 1",
// "step 2"; numbering restarts at 1 in each call. A count of 0 gives an empty list.
std::vector<std::string> GitOrigin::commitMany(int count, std::string_view messagePrefix) {
  std::vector<std::string> shas;
  std::string log;
  {
    std::string full = path_ + "/log.txt";
    base::Expected<std::string> existing = base::readFile(full);
    if (existing) log = *existing;
  }
  for (int i = 0; i < count; ++i) {
    std::string text = std::string(messagePrefix) + " " + std::to_string(i + 1);
    log += text + "\n";
    write("log.txt", log);
    shas.push_back(commit(text));
  }
  return shas;
}

GitOrigin& GitOrigin::checkout(const std::string& branch) {
  // Uses run() because failure is an expected answer here: it means the branch has to be made. The
  // full reference name keeps a tag with the same name from matching.
  GitRun exists = run({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
  if (exists.ok()) {
    git({"checkout", "--quiet", branch});
  } else {
    git({"checkout", "--quiet", "-b", branch});
  }
  return *this;
}

GitOrigin& GitOrigin::setBranch(const std::string& branch, const std::string& at) {
  git({"update-ref", "refs/heads/" + branch, at});
  return *this;
}

// The commit count and the noted gitlinks are not rolled back: the next commit gets a later date
// than the dropped ones and stages the same gitlinks again. Untracked files stay in the work tree.
GitOrigin& GitOrigin::resetHard(const std::string& at) {
  git({"reset", "--quiet", "--hard", at});
  return *this;
}

GitOrigin& GitOrigin::setRef(const std::string& ref, const std::string& sha) {
  git({"update-ref", ref, sha});
  return *this;
}

GitOrigin& GitOrigin::deleteRef(const std::string& ref) {
  git({"update-ref", "-d", ref});
  return *this;
}

GitOrigin& GitOrigin::setPullHead(int64_t number, const std::string& sha) {
  return setRef("refs/pull/" + std::to_string(number) + "/head", sha);
}

// The "^{commit}" suffix follows an annotated tag to its commit and makes git fail for a name that
// leads to no commit. The trim removes the newline git prints.
std::string GitOrigin::resolve(const std::string& revision) const {
  std::string out = git({"rev-parse", "--verify", revision + "^{commit}"});
  return std::string(base::trimSpace(out));
}

// Also answers for a branch without commits, but throws when HEAD is detached.
std::string GitOrigin::currentBranch() const {
  std::string out = git({"symbolic-ref", "--short", "HEAD"});
  return std::string(base::trimSpace(out));
}

// ---- GitFixture ----

GitFixture::GitFixture(std::string root) : root_(base::cleanPath(root)) {
  mkdirs(originsDir());
  mkdirs(homeDir());
  mkdirs(fixtureHome(root_));
  std::string origins = "file://" + originsDir() + "/";
  std::string config = "[url \"" + origins + "\"]\n" +
                       "\tinsteadOf = https://github.com/\n"
                       "\tinsteadOf = git@github.com:\n"
                       "\tinsteadOf = ssh://git@github.com/\n"
                       "[protocol \"file\"]\n"
                       "\tallow = always\n";
  writeFile(homeDir() + "/.gitconfig", config);
}

// Ends the life of the GitOrigin objects, so references from origin() and fork() become invalid;
// it removes nothing on disk.
GitFixture::~GitFixture() = default;

std::string GitFixture::originsDir() const { return root_ + "/origins"; }
std::string GitFixture::homeDir() const { return root_ + "/home"; }

GitOrigin& GitFixture::origin(const std::string& owner, const std::string& name) {
  std::string key = owner + "/" + name;
  auto it = origins_.find(key);
  if (it != origins_.end()) return *it->second;
  std::string path = originsDir() + "/" + owner + "/" + name + ".git";
  mkdirs(path);
  // Git runs inside the new folder, so "." makes a normal repository there despite the ".git"
  // ending of its name.
  std::vector<std::string> args = {"init", "--quiet", "."};
  check(runFixtureGit(path, args, {}, {"HOME=" + fixtureHome(root_)}), args, path);
  // The constructor is private and open to GitFixture as a friend, so std::make_unique could not
  // call it.
  auto origin = std::unique_ptr<GitOrigin>(new GitOrigin(owner, name, path, fixtureHome(root_), 0));
  // The map holds pointers, so this reference stays valid when more origins are added.
  GitOrigin& ref = *origin;
  origins_.emplace(key, std::move(origin));
  return ref;
}

GitOrigin& GitFixture::fork(const GitOrigin& upstream, const std::string& owner) {
  std::string key = owner + "/" + upstream.name();
  // Shares its keys with origin(): if that owner and name already exist, the existing repository
  // is returned as it is and nothing is copied.
  auto it = origins_.find(key);
  if (it != origins_.end()) return *it->second;
  std::string path = originsDir() + "/" + owner + "/" + upstream.name() + ".git";
  mkdirs(base::dirName(path));
  std::string home = "HOME=" + fixtureHome(root_);
  std::vector<std::string> clone = {"clone", "--quiet", "--no-hardlinks", upstream.path(), path};
  check(runFixtureGit(originsDir(), clone, {}, {home}), clone, originsDir());
  // A clone makes a local branch just for the upstream's current one; this fetch makes the others.
  // --update-head-ok is needed because the pattern also covers the checked-out branch, which fetch
  // otherwise refuses to update.
  std::vector<std::string> branches = {"fetch", "--quiet", "--update-head-ok", "origin",
                                       "+refs/heads/*:refs/heads/*"};
  check(runFixtureGit(path, branches, {}, {home}), branches, path);
  // Must follow the fetch, which still needs the remote; it also drops the remote-tracking
  // references.
  std::vector<std::string> unlink = {"remote", "remove", "origin"};
  check(runFixtureGit(path, unlink, {}, {home}), unlink, path);
  // Takes the upstream's count as it is now: after 3 upstream commits the fork's first one is
  // dated 180 seconds after the first pinned date. From then on the two count separately.
  auto fork = std::unique_ptr<GitOrigin>(
      new GitOrigin(owner, upstream.name(), path, fixtureHome(root_), upstream.commits_));
  // Without this copy the fork's next commit would drop submodule entries that have no folder in
  // its work tree.
  fork->gitlinks_ = upstream.gitlinks_;
  GitOrigin& ref = *fork;
  origins_.emplace(key, std::move(fork));
  return ref;
}

FixturePullRequest GitFixture::pullRequest(GitOrigin& base, int64_t number,
                                           const std::string& baseBranch, GitOrigin& head,
                                           const std::string& headBranch, bool publishPullHead) {
  FixturePullRequest pr;
  pr.ref.Repository = base.ref();
  pr.ref.Number = number;
  // Full reference names keep a tag from being taken for the branch; a missing branch throws.
  // BaseSHA is the tip of the base branch, not the merge base.
  pr.revisions.BaseSHA = base.resolve("refs/heads/" + baseBranch);
  pr.revisions.HeadSHA = head.resolve("refs/heads/" + headBranch);
  pr.revisions.BaseRef = baseBranch;
  pr.revisions.HeadRef = headBranch;
  pr.revisions.HeadRepository = head.ref();
  if (publishPullHead) {
    // Comparing addresses is enough because the fixture keeps one GitOrigin per repository. For a
    // fork, setting the reference alone would fail while the base lacks the head commit; the fetch
    // brings the objects and sets the reference in one step.
    if (&head != &base) {
      // GitHub copies the fork's head commit into the base repository.
      std::vector<std::string> args = {
          "fetch", "--quiet", head.path(),
          "+refs/heads/" + headBranch + ":refs/pull/" + std::to_string(number) + "/head"};
      base.git(args);
    } else {
      base.setPullHead(number, pr.revisions.HeadSHA);
    }
  }
  return pr;
}

std::function<std::string(const domain::RepositoryRef&)> GitFixture::remoteURL() const {
  std::string origins = originsDir();
  // Captures the folder by value, so the function can outlive the fixture.
  return [origins](const domain::RepositoryRef& ref) {
    return origins + "/" + ref.Owner + "/" + ref.Name + ".git";
  };
}

std::string GitFixture::githubHTTPS(const domain::RepositoryRef& ref) {
  return "https://github.com/" + ref.Owner + "/" + ref.Name + ".git";
}

std::string GitFixture::githubSSH(const domain::RepositoryRef& ref) {
  return "git@github.com:" + ref.Owner + "/" + ref.Name + ".git";
}

// The text is joined on unchanged, so it should end with a newline if more is to follow. For
// settings with a single value git uses the last one, so added text overrides what stands above
// it.
void GitFixture::appendUserConfig(std::string_view text) {
  std::string path = homeDir() + "/.gitconfig";
  base::Expected<std::string> current = base::readFile(path);
  writeFile(path, (current ? *current : std::string()) + std::string(text));
}

// Leaves out GIT_CONFIG_GLOBAL, which runFixtureGit sets and which would hide home/.gitconfig from
// the code under test.
std::vector<std::string> GitFixture::runnerEnvironment() const {
  return {"HOME=" + homeDir(), "PATH=" + processPath()};
}

std::shared_ptr<process::ExecRunner> GitFixture::newRunner() const {
  return process::NewExecRunner(runnerEnvironment(), homeDir());
}

// --mirror copies references under their own names, refs/pull/ included, where a plain bare clone
// takes branches and tags. Git runs in the parent folder of dest, so dest should be an absolute
// path.
std::string GitFixture::bareClone(const GitOrigin& origin, const std::string& dest) const {
  mkdirs(base::dirName(dest));
  std::string home = "HOME=" + fixtureHome(root_);
  std::vector<std::string> clone = {"clone",          "--quiet",     "--mirror",
                                    "--no-hardlinks", origin.path(), dest};
  check(runFixtureGit(base::dirName(dest), clone, {}, {home}), clone, dest);
  // Removes the configured link to the origin folder; the copied references stay.
  std::vector<std::string> unlink = {"remote", "remove", "origin"};
  check(runFixtureGit(dest, unlink, {}, {home}), unlink, dest);
  return dest;
}

}  // namespace tamberlow::testing
