/*
 * Decides which names, identifiers and statuses a bundle accepts, does its paging arithmetic and
 * text excerpts, and seals a finished folder. The checks and calculations are pure functions of
 * their arguments. The preview builder cuts its excerpts through the UTF-8 window helper. Only the
 * sealing walk touches the file system, and it works through open descriptors from the folder it
 * is given.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "internal/analysisbundle/bundle.h"
#include "internal/analysisbundle/bundle_internal.h"
#include "internal/base/confined.h"
#include "internal/base/text.h"
#include "internal/git/path.h"

namespace tamberlow::analysisbundle::detail {

namespace {
bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

// Without extras only ASCII letters, digits and inner hyphens pass, so "a-b" is accepted and "-a"
// or "a-" is not. Extras also admit "_" and ".", which is why "." and ".." are refused up front.
bool validName(std::string_view text, size_t maxBytes, bool extras) {
  if (text.empty() || text.size() > maxBytes || text == "." || text == "..") return false;
  for (char c : text) {
    if (asciiAlnum(c) || c == '-') continue;
    if (extras && (c == '_' || c == '.')) continue;
    return false;
  }
  return text.front() != '-' && text.back() != '-';
}

bool validRepositoryIdentity(std::string_view host, std::string_view owner, std::string_view name,
                             int64_t pullRequest) {
  return base::equalFold(host, git::GitHubHost) && validName(owner, 39, false) &&
         validName(name, 100, true) && pullRequest >= 1;
}

bool validObjectID(std::string_view sha) { return sha.size() == 40 && base::isHex(sha); }

bool validFileStatus(std::string_view s) {
  return s == "added" || s == "modified" || s == "deleted" || s == "renamed" || s == "copied" ||
         s == "binary";
}

// Pads to six digits: 7 gives "f000007", while 1234567 gives the longer "f1234567".
std::string changeID(int64_t n) { return fmt::format("f{:06d}", n); }

// Rounds up by remainder, so 10 bytes in pages of 4 make 2 + 1 = 3 pages. Adding pageBytes - 1
// before dividing could overflow near the top of the range.
int64_t pageCount(int64_t bytes, int64_t pageBytes) {
  if (bytes <= 0 || pageBytes <= 0) return 0;
  return bytes / pageBytes + (bytes % pageBytes != 0 ? 1 : 0);
}

// Shrinks the window to whole characters. With the bytes of "aéb", offset 2 lands inside "é" and
// moves on to "b"; offset 0 with size 2 drops the half character and returns "a".
std::string_view utf8Window(std::string_view bytes, int64_t offset, size_t size) {
  const auto len = static_cast<int64_t>(bytes.size());
  if (offset < 0) offset = 0;
  if (offset > len) offset = len;
  auto start = static_cast<size_t>(offset);
  size_t end = std::min(start + size, bytes.size());
  while (start < end && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
  while (end > start && !base::validUTF8(bytes.substr(start, end - start))) --end;
  return bytes.substr(start, end - start);
}

Preview representativeDiffPreview(std::string_view patch) {
  // Invalid bytes are replaced before measuring, so the limit and the three windows apply to the
  // repaired text.
  std::string text = base::replaceInvalidUTF8(patch);
  if (text.size() <= kPreviewBytes) return Preview{.Text = std::move(text), .Truncated = false};
  const auto len = static_cast<int64_t>(text.size());
  const auto window = static_cast<int64_t>(kPreviewWindowBytes);
  constexpr std::string_view kSeparator = "\n\u2026\n";
  Preview p;
  p.Truncated = true;
  p.Text.append(utf8Window(text, 0, kPreviewWindowBytes));
  p.Text.append(kSeparator);
  p.Text.append(utf8Window(text, len / 2 - window / 2, kPreviewWindowBytes));
  p.Text.append(kSeparator);
  p.Text.append(utf8Window(text, len - window, kPreviewWindowBytes));
  return p;
}

bool finalBundleName(std::string_view name) {
  return name.size() == kBundlePrefix.size() + 32 && name.starts_with(kBundlePrefix) &&
         base::isHex(name.substr(kBundlePrefix.size()));
}

// Stricter than the final name: upper-case digits are refused here.
bool stagingName(std::string_view name) {
  return name.size() == kStagingPrefix.size() + 2 * kStagingSuffixBytes &&
         name.starts_with(kStagingPrefix) && lowerHex(name.substr(kStagingPrefix.size()));
}

namespace {

base::Status readOnlyWalk(int folderFd) {
  // Mode 0500 keeps read and search permission for the owner, so the entries can still be listed
  // and opened afterwards.
  if (::fchmod(folderFd, 0500) != 0) return base::fail(base::sysError("chmod", errno));
  TAMBERLOW_TRY_ASSIGN(std::vector<std::string> names, base::confined::listNames(folderFd));
  for (const std::string& name : names) {
    TAMBERLOW_TRY_ASSIGN(struct stat st, base::confined::statAt(folderFd, name));
    if (S_ISLNK(st.st_mode)) return base::fail("analysis bundle contains a symlink");
    if (S_ISDIR(st.st_mode)) {
      TAMBERLOW_TRY_ASSIGN(base::UniqueFd sub, base::confined::openDirAt(folderFd, name));
      if (base::Status s = readOnlyWalk(sub.get()); !s) return s;
      continue;
    }
    TAMBERLOW_TRY_ASSIGN(base::UniqueFd fd, base::confined::openFileAt(folderFd, name));
    if (::fchmod(fd.get(), 0400) != 0) return base::fail(base::sysError("chmod " + name, errno));
  }
  return {};
}

}  // namespace

base::Status makeReadOnly(int folderFd) { return readOnlyWalk(folderFd); }

}  // namespace tamberlow::analysisbundle::detail
