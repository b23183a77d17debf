#include "app/common.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "internal/appdata/appdata.h"

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/process/failure.h"

namespace tamberlow::app {

namespace {
constexpr size_t kSafeMessageBytes = 300;
}  // namespace

std::string safeMessage(const std::optional<base::Error>& err) {
  if (!err) return "Operation failed";
  std::string_view text = base::trimSpace(err->text());
  if (text.size() <= kSafeMessageBytes) return std::string(text);
  // A tool's own words near the end tell the reviewer what went wrong: they are kept whole
  // with what follows them, after the first bytes of what comes before them.
  const process::ToolWords* words = base::as<process::ToolWords>(*err);
  const size_t at = words != nullptr && !words->Text.empty() ? text.rfind(words->Text)
                                                              : std::string_view::npos;
  if (at != std::string_view::npos && text.size() - at <= 2 * process::kToolWordsBytes) {
    std::string_view head = text.substr(0, at);
    std::string kept(base::firstBytes(head, kSafeMessageBytes));
    if (kept.size() < head.size()) kept += "\u2026 ";
    return kept + std::string(text.substr(at));
  }
  return std::string(base::firstBytes(text, kSafeMessageBytes));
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
