/*
 * Checks each entry name as a single component before an *at system call uses it, and returns
 * failures as errors carrying errno. openFileAt descends through openDirAt, while removeTreeAt and
 * makeWritableWalk recurse over listNames and reach each child from its parent's descriptor.
 * Descriptors passed in stay the caller's; those returned belong to their UniqueFd. Removal
 * changes no modes, so a tree with locked folders needs makeWritableForRemoval before
 * removeTreeAt.
 */
#include "internal/base/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/text.h"

namespace tamberlow::base::confined {

namespace {

// O_NOFOLLOW guards just the last component, which is why openDirAt refuses a name with a slash
// before using these flags.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string str(std::string_view s) { return std::string(s); }

// A name that stays inside its folder: one component, not "." or "..".
bool plainName(std::string_view name) {
  // A NUL must be refused because c_str() would end there: "a\0b" would pass as one name and open
  // "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

base::Expected<base::UniqueFd> openDir(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), kDirFlags));
  if (!fd) return base::fail(base::sysError("open " + path, errno));
  return fd;
}

base::Expected<base::UniqueFd> openDirAt(int dirFd, std::string_view name) {
  if (!plainName(name)) return base::fail(base::sysError("open " + str(name), EINVAL));
  std::string n(name);
  base::UniqueFd fd(::openat(dirFd, n.c_str(), kDirFlags));
  if (!fd) return base::fail(base::sysError("open " + n, errno));
  return fd;
}

base::Expected<base::UniqueFd> openFileAt(int dirFd, std::string_view relativePath) {
  std::vector<std::string_view> parts = base::split(relativePath, '/');
  base::UniqueFd held;
  int current = dirFd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    TAMBERLOW_TRY_ASSIGN(base::UniqueFd next, openDirAt(current, parts[i]));
    // The old folder is released only once the next one is open, since current still refers to it
    // during openDirAt. For "a/b/c" the loop opens a, then b inside a, and leaves c for the final
    // open.
    held = std::move(next);
    current = held.get();
  }
  std::string_view last = parts.back();
  if (!plainName(last)) return base::fail(base::sysError("open " + str(relativePath), EINVAL));
  std::string n(last);
  base::UniqueFd fd(
      ::openat(current, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open " + str(relativePath), errno));
  return fd;
}

base::Expected<struct stat> statAt(int dirFd, std::string_view name) {
  if (!plainName(name)) return base::fail(base::sysError("lstat " + str(name), EINVAL));
  std::string n(name);
  struct stat st {};
  if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::fail(base::sysError("lstat " + n, errno));
  }
  return st;
}

base::Expected<std::vector<std::string>> listNames(int dirFd) {
  // A fresh open file description, so that the listing's position is its own.
  int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return base::fail(base::sysError("open folder listing", errno));
  // On success the stream owns the descriptor and closedir closes it. On failure it is still ours,
  // and errno is saved before close can overwrite it.
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int err = errno;
    ::close(own);
    return base::fail(base::sysError("open folder listing", err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so only a zero set before each call
    // tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return base::fail(base::sysError("read folder listing", err));
      }
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  if (::closedir(dir) != 0) return base::fail(base::sysError("close folder listing", errno));
  std::sort(names.begin(), names.end());
  return names;
}

base::Status writeNewFile(int dirFd, std::string_view name, std::string_view bytes, mode_t mode) {
  if (!plainName(name)) return base::fail(base::sysError("create " + str(name), EINVAL));
  std::string n(name);
  base::UniqueFd fd(
      ::openat(dirFd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return base::fail(base::sysError("create " + n, errno));
  // openat masks the mode: 0666 under a umask of 022 creates 0644, and this sets 0666 again.
  if (::fchmod(fd.get(), mode) != 0) return base::fail(base::sysError("chmod " + n, errno));
  if (base::Status s = base::writeAll(fd.get(), bytes); !s) {
    return base::fail(base::wrap(n, s.error()));
  }
  // Some file systems report a failed write only at close, so the result is checked. release()
  // keeps the destructor from closing the descriptor a second time.
  if (::close(fd.release()) != 0) return base::fail(base::sysError("close " + n, errno));
  return {};
}

base::Expected<std::string> readUpTo(int fd, size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  }
  char buf[65536];
  while (out.size() < limit) {
    // With a limit of 100000, a full first read takes 65536 bytes and the next asks for 34464. A
    // result of exactly limit bytes does not tell whether the file goes on.
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Status removeTreeAt(int dirFd, std::string_view name) {
  if (!plainName(name)) return base::fail(base::sysError("remove " + str(name), EINVAL));
  std::string n(name);
  struct stat st {};
  if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(base::sysError("lstat " + n, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    base::UniqueFd sub(::openat(dirFd, n.c_str(), kDirFlags));
    if (!sub) {
      if (errno == ENOENT) return {};
      if (errno != ELOOP && errno != ENOTDIR) return base::fail(base::sysError("open " + n, errno));
      // Replaced by something that is not a folder meanwhile: remove that entry itself.
    } else {
      base::Expected<std::vector<std::string>> names = listNames(sub.get());
      if (!names) return base::fail(base::wrap(n, names.error()));
      for (const std::string& child : *names) {
        // Each level adds its own folder, so a failure on c in a/b reads "a: b: remove c: ...".
        // The first failure ends the removal and leaves the remaining entries in place.
        if (base::Status s = removeTreeAt(sub.get(), child); !s) {
          return base::fail(base::wrap(n, s.error()));
        }
      }
      sub.reset();
      // A folder must be empty to be removed, hence after its children. An entry added since the
      // listing makes this fail, and the error is returned.
      if (::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      return base::fail(base::sysError("remove " + n, errno));
    }
  }
  if (::unlinkat(dirFd, n.c_str(), 0) == 0 || errno == ENOENT) return {};
  return base::fail(base::sysError("remove " + n, errno));
}

namespace {

// False once an entry could not be read: the walk stops there.
bool makeWritableWalk(int folderFd) {
  (void)::fchmod(folderFd, 0700);
  // The mode change comes first because listNames opens "." anew and needs read and search
  // permission on the folder.
  base::Expected<std::vector<std::string>> names = listNames(folderFd);
  if (!names) return false;
  for (const std::string& name : *names) {
    base::Expected<struct stat> st = statAt(folderFd, name);
    if (!st) return false;
    // Unlinking a file needs write permission on its folder, not on the file.
    if (!S_ISDIR(st->st_mode)) continue;
    base::Expected<base::UniqueFd> sub = openDirAt(folderFd, name);
    if (!sub && base::errnoOf(sub.error()) == EACCES) {
      // A folder without read access for its owner: change its mode by name, which never
      // follows a link, and try again.
      if (::fchmodat(folderFd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0) {
        sub = openDirAt(folderFd, name);
      }
    }
    if (!sub) return false;
    if (!makeWritableWalk(sub->get())) return false;
  }
  return true;
}

}  // namespace

void makeWritableForRemoval(int folderFd) { (void)makeWritableWalk(folderFd); }

void makeWritableForRemoval(int dirFd, std::string_view name) {
  base::Expected<base::UniqueFd> fd = openDirAt(dirFd, name);
  if (!fd && base::errnoOf(fd.error()) == EACCES && plainName(name)) {
    if (::fchmodat(dirFd, std::string(name).c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0) {
      fd = openDirAt(dirFd, name);
    }
  }
  if (!fd) return;
  makeWritableForRemoval(fd->get());
}

}  // namespace tamberlow::base::confined
