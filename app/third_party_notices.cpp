#include "app/third_party_notices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/shell/shell.h"

namespace tamberlow::app {

std::string thirdPartyNoticesPath(std::string_view executablePath) {
  return base::cleanPath(base::dirName(executablePath) +
                         "/../share/tamberlow/ThirdPartyNotices.txt");
}

NoticesEnvironment systemNoticesEnvironment() {
  NoticesEnvironment env;
  env.executablePath = []() -> base::Expected<std::string> {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return base::fail(base::sysError("readlink /proc/self/exe", errno));
    return std::string(buf, static_cast<size_t>(n));
  };
  env.open = [](const base::Context& ctx, const std::string& path) -> base::Status {
    if (auto err = ctx.err()) return base::fail(*err);
    return shell::openWithDefaultApplication(path);
  };
  return env;
}

std::string aboutLicenseText(const NoticesEnvironment& env) {
  std::string text =
      "Tamberlow includes open-source software. The licence and attribution notices of every "
      "bundled component follow.\n\n";
  auto exe = env.executablePath();
  if (!exe || exe->empty()) return text + "The notices cannot be found: the executable's path is unknown.";
  std::string path = thirdPartyNoticesPath(*exe);
  base::Expected<std::string> notices = base::readFile(path, 16 * 1024 * 1024);
  if (!notices || notices->empty()) {
    return text + "The notices are not installed with this copy of Tamberlow (looked for " + path +
           ").";
  }
  return text + *notices;
}

base::Status openThirdPartyNotices(const base::Context& ctx, const NoticesEnvironment& env) {
  auto exe = env.executablePath();
  if (!exe) return base::fail(base::wrap("locate Tamberlow executable", exe.error()));
  if (exe->empty()) {
    return base::fail(
        base::wrap("locate Tamberlow executable", base::Error("cannot find executable path")));
  }
  std::string path = thirdPartyNoticesPath(*exe);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return base::fail(
        base::wrap("locate bundled third-party notices", base::sysError("stat " + path, errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::fail("bundled third-party notices are not a regular file: " + path);
  }
  if (auto ok = env.open(ctx, path); !ok) {
    // The path goes with the failure: the reader can open the file another way.
    return base::fail(base::wrap("open bundled third-party notices " + path, ok.error()));
  }
  return {};
}

}  // namespace tamberlow::app
