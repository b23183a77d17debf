/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and descriptors
 * close themselves. An atomic write goes through AtomicFile: create opens a temporary file beside
 * the target, write fills it, and commit syncs, closes and renames it. Until commit succeeds, the
 * destructor removes the temporary file, so an early return needs no clean-up of its own.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tamberlow::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir: empty path");
  std::string current;
  size_t i = 0;
  if (path[0] == '/') {
    current = "/";
    i = 1;
  }
  // Each round handles the text up to the next slash; empty parts are skipped, so "/a//b/" makes
  // "/a" and then "/a/b".
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    std::string_view part(path.data() + i, next - i);
    if (!part.empty()) {
      if (!current.empty() && current.back() != '/') current.push_back('/');
      current.append(part);
      if (::mkdir(current.c_str(), mode) != 0) {
        int err = errno;
        if (err != EEXIST) return fail(sysError("mkdir " + current, err));
        // mkdir reports EEXIST for an entry of any type, so stat decides whether it can serve as a
        // parent. stat follows symbolic links, so a link to a folder is accepted.
        struct stat st {};
        if (::stat(current.c_str(), &st) != 0) return fail(sysError("stat " + current, errno));
        if (!S_ISDIR(st.st_mode)) return fail(sysError("mkdir " + current, ENOTDIR));
      }
    }
    i = next + 1;
  }
  return {};
}

Expected<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(sysError("getwd", errno));
  return cleanPath(std::string(buf) + "/" + std::string(path));
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the part handed on, so "/c.db" gives "/" and not an empty path.
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  // After trailing slashes are stripped, "/" itself is the one path that may still end in a slash,
  // and it is returned whole.
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

Expected<std::string> readFile(const std::string& path, std::optional<size_t> maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so an oversized file stops the read at most one buffer past the
    // limit; a file of exactly maxBytes passes.
    if (maxBytes && out.size() > *maxBytes) return fail("read " + path + ": file too large");
  }
  return out;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", errno));
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Expected<AtomicFile> AtomicFile::create(std::string path, mode_t mode) {
  Expected<std::string> suffix = randomHex(8);
  if (!suffix) return fail(suffix.error());
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // "/d/out.json" becomes "/d/.out.json.tmp-" plus the random suffix, and O_EXCL refuses a name
  // that exists.
  std::string temp = dirName(path) + "/." + baseName(path) + ".tmp-" + *suffix;
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(sysError("create " + temp, errno));
  // The requested mode regardless of the umask.
  if (::fchmod(fd.get(), mode) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(sysError("chmod " + temp, err));
  }
  return AtomicFile(std::move(path), std::move(temp), std::move(fd));
}

// The moved-from object is marked committed so that its destructor does not unlink the file the
// new object now owns.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)),
      tempPath_(std::move(o.tempPath_)),
      fd_(std::move(o.fd_)),
      committed_(std::exchange(o.committed_, true)) {}

AtomicFile::~AtomicFile() {
  if (!committed_ && !tempPath_.empty()) {
    fd_.reset();
    ::unlink(tempPath_.c_str());
  }
}

Status AtomicFile::write(std::string_view data) {
  Status s = writeAll(fd_.get(), data);
  if (!s) return fail(wrap("write " + tempPath_, s.error()));
  return {};
}

Status AtomicFile::commit() {
  if (::fsync(fd_.get()) != 0) return fail(sysError("sync " + tempPath_, errno));
  // release gives up ownership before the close, so the destructor cannot close the same number
  // again, even when close fails. The rename comes last, so the final path never names data that
  // was not yet synced.
  if (::close(fd_.release()) != 0) return fail(sysError("close " + tempPath_, errno));
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    return fail(sysError("rename " + tempPath_, errno));
  }
  committed_ = true;
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  Expected<AtomicFile> f = AtomicFile::create(path, mode);
  if (!f) return fail(f.error());
  // On failure f is destroyed on return and takes the temporary file with it.
  if (Status s = f->write(data); !s) return s;
  return f->commit();
}

}  // namespace tamberlow::base
