// Isolated worktrees of a pull request's head, each with a lease marker beside it, and the
// clean-up of snapshots whose lease was lost.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/git/manager.h"
#include "internal/git/path.h"
#include "internal/git/repository_lock.h"

namespace tamberlow::git {

namespace {

// The lease record kept as JSON beside a worktree. AcquireReadOnlySnapshot writes it and
// CleanupStaleSnapshots reads it back, which lets a later process find a folder whose lease was
// not closed.
struct LeaseMarker {
  std::string CachePath;
  std::string WorktreePath;
  std::string SHA;
  base::Time CreatedAt;
};
TAMBERLOW_JSON_DECLARE(LeaseMarker);

using base::json::field;
const auto kLeaseMarker = std::make_tuple(
    field("CachePath", &LeaseMarker::CachePath), field("WorktreePath", &LeaseMarker::WorktreePath),
    field("SHA", &LeaseMarker::SHA), field("CreatedAt", &LeaseMarker::CreatedAt));
TAMBERLOW_JSON_DEFINE(LeaseMarker, kLeaseMarker)

// The largest marker read; a bigger file named like one is no marker of ours.
constexpr size_t kMaxMarkerBytes = 1 << 20;
const base::Error ErrMarkerTooLarge = base::Error::sentinel("marker too large");

// Reads a whole regular file below `dirfd` without following a symbolic link; a file over
// kMaxMarkerBytes gives ErrMarkerTooLarge (wrapped) without being read further.
base::Expected<std::string> readConfined(int dirfd, const std::string& name,
                                         const std::string& shown) {
  base::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open " + shown, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read " + shown, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after every chunk, so at most one 8192-byte chunk beyond the limit is held: 128 full
    // chunks make exactly 1048576 bytes and still pass, one more byte fails.
    if (out.size() > kMaxMarkerBytes) {
      return base::fail(base::wrap("read " + shown, ErrMarkerTooLarge));
    }
  }
  return out;
}

// The names in a folder, sorted byte by byte.
base::Expected<std::vector<std::string>> listNames(int dirfd, const std::string& shown) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // dirfd stays usable for openat. The duplicate shares its read position with dirfd, hence the
  // rewind before reading.
  int dup = ::dup(dirfd);
  if (dup < 0) return base::fail(base::sysError("open " + shown, errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup);
    return base::fail(base::sysError("open " + shown, err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and errno alone tells them apart, so it
  // is cleared before each call and saved before closedir can change it.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return base::fail(base::sysError("read " + shown, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---- SnapshotLease ----

SnapshotLease::SnapshotLease(std::shared_ptr<Manager> manager, ManagedRepository repo,
                             std::string path, std::string marker)
    : manager_(std::move(manager)),
      repo_(std::move(repo)),
      path_(std::move(path)),
      marker_(std::move(marker)) {}

SnapshotLease::~SnapshotLease() { (void)Close(); }

// Runs the removal once, however many calls or threads ask, and gives them all the first result,
// so a failed removal is not tried again here. The background context lets it go ahead after the
// request that took the snapshot has ended.
base::Status SnapshotLease::Close() {
  std::call_once(once_, [this] {
    err_ = manager_->removeSnapshot(base::Context::background(), repo_.CachePath, repo_.ID, path_,
                                    marker_);
  });
  return err_;
}

// ---- Manager ----

std::string Manager::snapshotParent(const ManagedRepository& repo) const {
  // For owner Acme, name Web and pull request 7 the path ends in /acme/web/pr-7; lowering the case
  // gives differently spelled references one folder.
  return worktrees_ + "/" + base::toLowerASCII(GitHubHost) + "/" +
         base::toLowerASCII(repo.Repository.Owner) + "/" +
         base::toLowerASCII(repo.Repository.Name) + "/pr-" + std::to_string(repo.PullRequest);
}

base::Expected<std::shared_ptr<SnapshotLease>> Manager::AcquireReadOnlySnapshot(
    const base::Context& ctx, const ManagedRepository& repo) {
  const std::string parent = snapshotParent(repo);
  if (auto s = base::makeDirs(parent, 0700); !s) return base::fail(s.error());
  TAMBERLOW_TRY_ASSIGN(std::string id, base::randomHex(8));
  const std::string folder = parent + "/" + id;
  // Owner and name are part of the path, so the finished path is checked before git is told to
  // write there.
  if (!Contained(worktrees_, folder)) return base::fail("unsafe worktree location");

  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::exclusive(lock(repo.ID), ctx));
  // Pointing core.hooksPath at /dev/null keeps a post-checkout hook from running during the add.
  // --detach checks out the commit without a branch, so several snapshots of one head can exist
  // side by side.
  process::Outcome add =
      git(ctx, repo.CachePath,
          {"-c", "core.hooksPath=/dev/null", "worktree", "add", "--detach", folder, repo.HeadSHA});
  if (!add.ok()) {
    return base::fail(
        base::wrap("create isolated worktree", failure(ctx, add)));
  }

  LeaseMarker marker{repo.CachePath, folder, repo.HeadSHA, base::Time::now()};
  const std::string markerPath = folder + std::string(kSnapshotMarkerSuffix);
  // Without a marker CleanupStaleSnapshots could not find this worktree again, so a failed write
  // undoes the add, under a background context because ctx may have ended.
  if (auto s = base::writeFileAtomic(markerPath, base::json::encode(marker), 0600); !s) {
    (void)git(base::Context::background(), repo.CachePath,
              {"worktree", "remove", "--force", folder}, 0);
    return base::fail(s.error());
  }
  {
    std::lock_guard guard(mu_);
    // From here on CleanupStaleSnapshots of this manager leaves the folder alone, however old its
    // marker grows.
    activeSnapshots_[folder] = true;
  }
  return std::shared_ptr<SnapshotLease>(
      new SnapshotLease(shared_from_this(), repo, folder, markerPath));
}

base::Status Manager::removeSnapshot(const base::Context& ctx, const std::string& cacheDir,
                                     const std::string& lockKey, const std::string& folder,
                                     const std::string& marker) {
  // The removal below is forced, so both paths must pass first: the folder has to lie below
  // worktrees_ and the marker has to be exactly the folder plus the suffix.
  if (!Contained(worktrees_, folder) || marker != folder + std::string(kSnapshotMarkerSuffix)) {
    return base::fail("refusing unsafe worktree cleanup");
  }
  TAMBERLOW_TRY_ASSIGN(RepositoryHold hold, RepositoryHold::exclusive(lock(lockKey), ctx));
  process::Outcome out = git(ctx, cacheDir, {"worktree", "remove", "--force", folder}, 0);
  if (!out.ok()) return base::fail(failure(ctx, out));
  // The marker goes after the worktree: if git fails, the marker is still there to describe the
  // folder that is left. A marker already gone counts as removed.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::sysError("remove " + marker, errno));
  }
  std::lock_guard guard(mu_);
  activeSnapshots_.erase(folder);
  return {};
}

base::Status Manager::CleanupStaleSnapshots(const base::Context& ctx,
                                            std::chrono::nanoseconds maxAge) {
  // Markers created after the cutoff are kept: with a maxAge of one hour at 12:00, one from 11:30
  // stays and one from 11:00 or earlier is stale.
  const base::Time cutoff = base::Time::now().add(-maxAge);
  base::UniqueFd root(::open(worktrees_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return base::fail(base::sysError("open " + worktrees_, errno));

  // Depth first, names in byte order, never following a symbolic link: every read stays below
  // the worktrees folder.
  std::function<base::Status(int, const std::string&)> walk =
      [&](int dirfd, const std::string& dirPath) -> base::Status {
    if (auto e = ctx.err()) return base::fail(*e);
    base::Expected<std::vector<std::string>> names = listNames(dirfd, dirPath);
    if (!names) {
      // A folder that vanishes between being listed and being read is no error, since a lease may
      // close while the walk runs; the ENOENT tests below are there for the same reason.
      if (base::errnoOf(names.error()) == ENOENT) return {};
      return base::fail(names.error());
    }
    for (const std::string& name : *names) {
      const std::string path = dirPath + "/" + name;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return base::fail(base::sysError("stat " + path, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        base::UniqueFd sub(
            ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          if (errno == ENOENT) continue;
          return base::fail(base::sysError("open " + path, errno));
        }
        if (auto s = walk(sub.get(), path); !s) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode) || !name.ends_with(kSnapshotMarkerSuffix)) continue;
      base::Expected<std::string> text = readConfined(dirfd, name, path);
      if (!text) {
        // A file too large to be a marker is passed over like one that does not decode.
        if (base::errnoOf(text.error()) == ENOENT || base::is(text.error(), ErrMarkerTooLarge)) {
          continue;
        }
        return base::fail(text.error());
      }
      base::Expected<LeaseMarker> marker = base::json::decode<LeaseMarker>(*text);
      if (!marker) continue;
      // The marker must name the folder it sits beside, so a marker copied elsewhere cannot direct
      // the removal at another snapshot.
      if (marker->WorktreePath + std::string(kSnapshotMarkerSuffix) != path) continue;
      if (!Contained(worktrees_, marker->WorktreePath)) continue;
      if (!Contained(repositories_, marker->CachePath)) continue;
      if (marker->CreatedAt > cutoff) continue;
      {
        // This scope ends before removeSnapshot is called, because that method locks mu_ itself.
        std::lock_guard guard(mu_);
        if (activeSnapshots_.contains(marker->WorktreePath)) continue;
      }
      if (auto s =
              removeSnapshot(ctx, marker->CachePath, marker->CachePath, marker->WorktreePath, path);
          !s) {
        return s;
      }
    }
    return {};
  };
  return walk(root.get(), worktrees_);
}

}  // namespace tamberlow::git
