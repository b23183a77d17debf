#include "app/common.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "internal/appdata/appdata.h"

#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {
constexpr size_t kSafeMessageBytes = 300;
}  // namespace

std::string safeMessage(const std::optional<base::Error>& err) {
  if (!err) return "Operation failed";
  return std::string(base::firstBytes(base::trimSpace(err->text()), kSafeMessageBytes));
}

bool analysisWasCancelled(const base::Context& ctx, const std::optional<base::Error>& err) {
  if (std::optional<base::Error> ctxErr = ctx.err(); ctxErr && ctxErr->sameAs(base::ErrCanceled)) {
    return true;
  }
  return err && base::is(*err, base::ErrCanceled);
}

base::Expected<std::string> newID() { return base::newID(); }

base::Expected<base::UniqueFd> lockDataFolder(const std::string& root) {
  std::string path = root + "/" + std::string(DataFolderLockName);
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    base::Error cause = base::sysError("open " + path, errno);
    return base::fail(base::Error::withPayload("lock data folder: " + cause.text(),
                                               appdata::UnusableFolder{root}, cause));
  }
  // flock locks belong to the open file description, so the lock is held for as long as this
  // descriptor lives and no child process inherits it (close-on-exec).
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return base::fail(base::Error::withCause(
          "Another Tamberlow window is already using the data folder " + root +
              ". Close it first, or set TAMBERLOW_DATA_DIR to another folder.",
          ErrDataFolderInUse));
    }
    return base::fail(base::wrap("lock data folder", base::sysError("lock " + path, err)));
  }
  return fd;
}

}  // namespace tamberlow::app
