/*
 * Scans the bundle root once and deletes the finished bundles and staging folders that have gone
 * stale. ScavengeRoot checks its arguments and the root first, then fixes a single cutoff time and
 * judges each listed name against it: by name shape, protection, file type and age. Bundles are
 * judged by their own modification time, staging folders through judgeStaging. Entries are reached
 * by name relative to one open descriptor of the root. The first error that is not a vanished
 * entry ends the scan, and the result keeps what was removed until then.
 */
#include "internal/analysisbundle/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "internal/analysisbundle/bundle.h"
#include "internal/analysisbundle/bundle_internal.h"
#include "internal/base/confined.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tamberlow::analysisbundle {

namespace {

constexpr std::chrono::nanoseconds kDefaultStaleAge = std::chrono::hours(24);

base::Time modified(const struct stat& st) {
  return base::Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

// The format needs two placeholders, first the quoted name and then the cause's text. It is only
// checked at run time, so a wrong one is not caught by the compiler.
base::Error entryError(std::string_view format, std::string_view name, const base::Error& cause) {
  return base::Error::withCause(fmt::format(fmt::runtime(format), base::quote(name), cause.text()),
                                cause);
}

enum class Verdict { keep, remove };

// A staging folder is left alone while a build may still be writing into it: its own
// modification time moves with each top-level file, that of "diffs" with each patch.
base::Expected<Verdict> judgeStaging(int rootFd, const std::string& name,
                                     const base::Time& cutoff) {
  base::Expected<base::UniqueFd> fd = base::confined::openDirAt(rootFd, name);
  if (!fd) {
    int err = base::errnoOf(fd.error());
    // The caller has just seen a folder here, so these codes mean it has since vanished or been
    // replaced by a link or file. Keeping it lets the scan go on.
    if (err == ENOENT || err == ELOOP || err == ENOTDIR) return Verdict::keep;
    return base::fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::fail(base::sysError("fstat " + name, errno));
  base::Time newest = modified(st);
  struct stat diffs {};
  if (::fstatat(fd->get(), "diffs", &diffs, AT_SYMLINK_NOFOLLOW) == 0) {
    newest = std::max(newest, modified(diffs));
  } else if (errno != ENOENT) {
    return Verdict::keep;  // cannot tell how recent it is
  }
  // The later of the two times decides: a folder 25 hours old whose "diffs" changed 1 hour ago
  // counts as 1 hour old and stays under a 24 hour limit.
  return newest <= cutoff ? Verdict::remove : Verdict::keep;
}

}  // namespace

ScavengeResult Scavenge(std::string_view dataFolder, const std::set<std::string>& protectedPaths,
                        std::chrono::nanoseconds staleAge, std::shared_ptr<base::Clock> clock) {
  return ScavengeRoot(BundleRoot(dataFolder), protectedPaths, staleAge, std::move(clock));
}

ScavengeResult ScavengeRoot(std::string_view rootPath, const std::set<std::string>& protectedPaths,
                            std::chrono::nanoseconds staleAge, std::shared_ptr<base::Clock> clock) {
  ScavengeResult out;
  auto failWith = [&](base::Error e) {
    out.Err = std::move(e);
    return out;
  };
  base::Expected<std::string> root = base::absolutePath(rootPath);
  if (!root || *root == "/") {
    return failWith(base::Error("analysis bundle root must be an absolute private directory"));
  }
  if (staleAge < std::chrono::nanoseconds::zero()) {
    return failWith(base::Error("analysis bundle stale age cannot be negative"));
  }
  std::set<std::string> kept;
  for (const std::string& p : protectedPaths) {
    // A path that cannot be made absolute is dropped and protects nothing.
    if (base::Expected<std::string> abs = base::absolutePath(p)) kept.insert(*abs);
  }

  struct stat rootStat {};
  // lstat does not follow a link, so a root that is itself a link fails the folder check below.
  if (::lstat(root->c_str(), &rootStat) != 0) {
    int err = errno;
    if (err == ENOENT) return out;
    return failWith(
        base::wrap("inspect analysis bundle root", base::sysError("lstat " + *root, err)));
  }
  if (!S_ISDIR(rootStat.st_mode)) {
    return failWith(base::Error("analysis bundle root is unavailable or unsafe"));
  }
  base::Expected<base::UniqueFd> rootFd = base::confined::openDir(*root);
  if (!rootFd) return failWith(base::wrap("open analysis bundle root", rootFd.error()));
  base::Expected<std::vector<std::string>> names = base::confined::listNames(rootFd->get());
  if (!names) {
    const base::Error& e = names.error();
    bool closing = e.text().starts_with("close");
    return failWith(
        base::wrap(closing ? "close analysis bundle root" : "read analysis bundle root", e));
  }

  // Replaced only after the negative check, so zero selects the default instead of making
  // everything stale.
  if (staleAge == std::chrono::nanoseconds::zero()) staleAge = kDefaultStaleAge;
  const base::Time now = clock ? clock->now() : base::Time::now();
  const base::Time cutoff = now.add(-staleAge);

  for (const std::string& name : *names) {
    const bool bundle = detail::finalBundleName(name);
    const bool staging = !bundle && detail::stagingName(name);
    if (!bundle && !staging) continue;
    const std::string full = *root + "/" + name;
    // An exact string comparison, which works because both sides descend from absolutePath.
    if (bundle && kept.contains(full)) continue;
    base::Expected<struct stat> st = base::confined::statAt(rootFd->get(), name);
    if (!st) {
      // The entry went away after the names were listed, which is no failure.
      if (base::errnoOf(st.error()) == ENOENT) continue;
      return failWith(entryError("inspect analysis bundle {}: {}", name, st.error()));
    }
    if (!S_ISDIR(st->st_mode)) continue;  // links, files and anything else stay
    if (bundle) {
      if (modified(*st) > cutoff) continue;
    } else {
      base::Expected<Verdict> v = judgeStaging(rootFd->get(), name, cutoff);
      if (!v) return failWith(entryError("inspect analysis bundle {}: {}", name, v.error()));
      if (*v == Verdict::keep) continue;
    }
    // Finished bundles are read-only, and deleting a folder's entries needs write permission on
    // that folder.
    base::confined::makeWritableForRemoval(rootFd->get(), name);
    if (base::Status s = base::confined::removeTreeAt(rootFd->get(), name); !s) {
      return failWith(entryError(bundle ? "remove stale analysis bundle {}: {}"
                                        : "remove stale analysis bundle staging folder {}: {}",
                                 name, s.error()));
    }
    // Reached only once the whole tree is gone, so a bundle whose removal failed is not listed.
    if (bundle) out.Removed.push_back(full);
  }
  return out;
}

}  // namespace tamberlow::analysisbundle
