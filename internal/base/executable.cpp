#include "internal/base/executable.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace tamberlow::base {

namespace {

// The working folder at start-up, for a relative executable path.
const std::string kStartupFolder = [] {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::string();
  return std::string(buf);
}();

}  // namespace

Expected<std::string> RunningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(sysError("read running executable", errno));
  return ExecutableFromLinkTarget(std::string_view(buf, static_cast<size_t>(n)), kStartupFolder);
}

Expected<std::string> ExecutableFromLinkTarget(std::string_view target,
                                               std::string_view startFolder) {
  // The kernel marks the target of an executable that was removed (or replaced by a new file
  // under the same name) with this suffix; no process could start that path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.empty()) return fail("read running executable: empty path");
  if (target.ends_with(kDeleted)) {
    return fail("read running executable: the executable was removed since it started");
  }
  std::string path(target);
  if (path.front() != '/') {
    if (path.starts_with("./")) path.erase(0, 2);
    if (startFolder.empty()) return fail("read running executable: no working folder");
    path = std::string(startFolder) + "/" + path;
  }
  return path;
}

}  // namespace tamberlow::base
