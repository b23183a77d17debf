/*
 * Unpacks a release tar archive into an already open folder and refuses whatever a release should
 * not contain. `extractRelease` rewinds the archive and sets up libarchive, then `Extractor` goes
 * through the entries once. Each entry is checked for type and name, its parent folder is opened
 * one segment at a time from the tree's descriptor, and its data is written within the limits. The
 * executable is checked and the tree synced only after the last entry. A failure or a stop leaves
 * what was already written in place, so a tree counts as complete only on success.
 */
#include "internal/update/linux/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tamberlow::update::native {

namespace {

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Since folders
// are opened one segment at a time, that covers every step of a path.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kBlockBytes = 64 * 1024;

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

base::Error refused(std::string_view name, std::string_view why) {
  return base::Error(fmt::format("release archive refused: {}: {}", base::quote(name), why));
}

// The entry's name as a list of segments: relative, without "..", "." or empty segments. A
// leading "./" (what `tar -C dir .` writes) is read as nothing, and a folder may end in "/".
std::optional<std::vector<std::string>> cleanSegments(std::string_view name, bool folder) {
  // "./bin/tamberlow" gives "bin" and "tamberlow". Only one "./" and one closing slash are taken
  // off, so ".//x" and "a//" are refused, the first for its leading slash and the second for an
  // empty segment.
  if (name.starts_with("./")) name.remove_prefix(2);
  if (folder && name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> segments;
  while (true) {
    size_t slash = name.find('/');
    std::string_view segment = name.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    segments.emplace_back(segment);
    if (slash == std::string_view::npos) return segments;
    name.remove_prefix(slash + 1);
  }
}

std::string joined(const std::vector<std::string>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

class Extractor {
 public:
  // Borrows the archive and the tree descriptor; both must stay open until `run` returns.
  Extractor(struct archive* a, int treeFd, const ExtractLimits& limits, std::stop_token stop)
      : a_(a), treeFd_(treeFd), limits_(limits), stop_(std::move(stop)) {}

  base::Status run() {
    for (;;) {
      if (stop_.stop_requested()) return base::fail(base::ErrCanceled);
      struct archive_entry* entry = nullptr;
      int r = archive_read_next_header(a_, &entry);
      if (r == ARCHIVE_EOF) break;
      // libarchive's codes grow more negative with severity. An entry read with a warning is still
      // usable, so only codes below that stop the run.
      if (r < ARCHIVE_WARN) return base::fail(archiveError("read release archive"));
      // Counted before unpacking, so the tree's own "." entry counts too. With a limit of 3, the
      // fourth entry is refused.
      if (++entries_ > limits_.maxEntries) {
        return base::fail(
            fmt::format("release archive refused: more than {} entries", limits_.maxEntries));
      }
      TAMBERLOW_TRY(unpack(entry));
    }
    TAMBERLOW_TRY(checkExecutable());
    return syncTree();
  }

 private:
  base::Error archiveError(std::string_view what) const {
    const char* text = archive_error_string(a_);
    return base::Error(fmt::format("{}: {}", what, text != nullptr ? text : "unreadable archive"));
  }

  base::Status unpack(struct archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    // Asked before the type, because a tar hard link can be reported with the type of a regular
    // file.
    if (archive_entry_hardlink(entry) != nullptr) return base::fail(refused(name, "a hard link"));
    mode_t type = archive_entry_filetype(entry);
    switch (type) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK:
        return base::fail(refused(name, "a symbolic link"));
      case AE_IFCHR:
      case AE_IFBLK:
        return base::fail(refused(name, "a device"));
      case AE_IFIFO:
        return base::fail(refused(name, "a FIFO"));
      default:
        return base::fail(refused(name, "not a regular file or a folder"));
    }
    const bool folder = type == AE_IFDIR;
    // The tree's own folder, as `tar -C dir .` writes it.
    if (folder && (name == "." || name == "./")) return {};
    std::optional<std::vector<std::string>> segments = cleanSegments(name, folder);
    if (!segments) return base::fail(refused(name, "not a clean relative name"));
    std::string key = joined(*segments, segments->size());
    // The key is the cleaned name, so "./bin/" and "bin" count as the same entry.
    if (!named_.insert(key).second) return base::fail(refused(name, "a duplicate name"));

    TAMBERLOW_TRY_ASSIGN(base::UniqueFd parent, openParent(*segments));
    const std::string& leaf = segments->back();
    if (folder) {
      if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0) {
        // A folder made earlier for an entry below it, now named itself.
        if (errno != EEXIST || !implicit_.contains(key)) {
          return base::fail(refused(name, base::errnoText(errno)));
        }
      }
      // `mkdirat` applies the process umask, so the mode is set again on the opened folder. This
      // also covers a folder that was made earlier.
      base::UniqueFd dir(::openat(parent.get(), leaf.c_str(), kDirFlags));
      if (!dir || ::fchmod(dir.get(), 0700) != 0) {
        return base::fail(refused(name, base::errnoText(errno)));
      }
      return {};
    }
    // Of the archive's permissions only "executable or not" is kept: 0755 becomes 0700 and 0644
    // becomes 0600.
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0700 : 0600;
    // O_EXCL makes the open fail if anything already has this name, so no existing file is
    // overwritten.
    base::UniqueFd file(::openat(parent.get(), leaf.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return base::fail(refused(name, base::errnoText(errno)));
    if (::fchmod(file.get(), mode) != 0) return base::fail(refused(name, base::errnoText(errno)));
    return writeData(name, file.get());
  }

  // The folder that holds the entry, each segment reached without following a link; folders
  // the archive has not named yet are made (0700).
  base::Expected<base::UniqueFd> openParent(const std::vector<std::string>& segments) {
    // Works on a duplicate, so replacing `dir` on the way down never closes the caller's
    // descriptor. An entry at the top level gets this duplicate back.
    base::UniqueFd dir(::fcntl(treeFd_, F_DUPFD_CLOEXEC, 0));
    if (!dir) return base::fail(base::sysError("open release tree", errno));
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      const std::string& segment = segments[i];
      base::UniqueFd next(::openat(dir.get(), segment.c_str(), kDirFlags));
      // Only a missing folder is made. A link or a file in its place gives another error and is
      // refused below.
      if (!next && errno == ENOENT) {
        std::string key = joined(segments, i + 1);
        if (::mkdirat(dir.get(), segment.c_str(), 0700) != 0) {
          return base::fail(refused(key, base::errnoText(errno)));
        }
        // Remembered so that a later entry naming this folder is not refused because it already
        // exists.
        implicit_.insert(key);
        next = base::UniqueFd(::openat(dir.get(), segment.c_str(), kDirFlags));
        if (next) (void)::fchmod(next.get(), 0700);
      }
      if (!next) return base::fail(refused(joined(segments, i + 1), base::errnoText(errno)));
      dir = std::move(next);
    }
    return dir;
  }

  base::Status writeData(std::string_view name, int fd) {
    std::vector<char> buf(kBlockBytes);
    for (;;) {
      if (stop_.stop_requested()) return base::fail(base::ErrCanceled);
      la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
      if (n == 0) return {};
      if (n < 0) return base::fail(archiveError("read release archive"));
      // Comparing with what is left avoids an overflowing sum. With a limit of 100 and 90 written,
      // a block of 20 is more than the 10 left and is refused before it is written.
      if (static_cast<uint64_t>(n) > limits_.maxBytes - written_) {
        return base::fail(
            fmt::format("release archive refused: more than {} bytes unpacked", limits_.maxBytes));
      }
      written_ += static_cast<uint64_t>(n);
      if (base::Status s = base::writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)));
          !s) {
        return base::fail(base::wrap(fmt::format("write {}", base::quote(name)), s.error()));
      }
    }
  }

  base::Status checkExecutable() const {
    const std::string missing = "release archive refused: it has no executable bin/tamberlow";
    base::UniqueFd bin(::openat(treeFd_, "bin", kDirFlags));
    if (!bin) return base::fail(missing);
    struct stat st {};
    // The link itself is examined, not its target, and the owner's execute bit is the one `unpack`
    // sets through mode 0700.
    if (::fstatat(bin.get(), "tamberlow", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & S_IXUSR) == 0) {
      return base::fail(missing);
    }
    return {};
  }

  // Everything written, files and folders, reaches the disk in one call: a sync of each file
  // would cost a journal commit apiece.
  base::Status syncTree() const {
    if (::syncfs(treeFd_) != 0) return base::fail(base::sysError("sync release tree", errno));
    return {};
  }

  struct archive* a_;
  int treeFd_;
  ExtractLimits limits_;
  std::stop_token stop_;
  size_t entries_ = 0;
  // Runs across all files, not per file, and never exceeds `maxBytes`, which the subtraction in
  // `writeData` relies on.
  uint64_t written_ = 0;
  std::set<std::string> named_;     // every name an entry had
  std::set<std::string> implicit_;  // folders made before an entry named them
};

}  // namespace

base::Status extractRelease(int archiveFd, int treeFd, const ExtractLimits& limits,
                            std::stop_token stop) {
  // The descriptor may have been read before, so reading starts again from the beginning. It must
  // be seekable; a pipe fails here.
  if (::lseek(archiveFd, 0, SEEK_SET) != 0) {
    return base::fail(base::sysError("read release archive", errno));
  }
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return base::fail("read release archive: libarchive is unavailable");
  // Together with plain tar, these are the only forms accepted.
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archiveFd, kBlockBytes) != ARCHIVE_OK) {
    const char* text = archive_error_string(a.get());
    return base::fail(
        fmt::format("read release archive: {}", text != nullptr ? text : "not a tar archive"));
  }
  Extractor extractor(a.get(), treeFd, limits, std::move(stop));
  return extractor.run();
}

}  // namespace tamberlow::update::native
