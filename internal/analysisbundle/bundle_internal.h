// Rules shared by the build, the verification and the scavenging of bundles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tamberlow::analysisbundle::detail {

inline constexpr std::string_view kBundlePrefix = "bundle-";
inline constexpr std::string_view kStagingPrefix = ".stage-";
// The staging folder's random suffix: 8 random bytes as 16 lower-case hexadecimal characters.
inline constexpr size_t kStagingSuffixBytes = 8;

// A repository owner or name: not empty, at most maxBytes, not "." or "..", only ASCII
// letters, digits and "-" (and "_" and "." when extras are allowed), no "-" first or last.
bool validName(std::string_view text, size_t maxBytes, bool extras);
// Owner, name and host of the GitHub host, and a pull-request number of at least 1.
bool validRepositoryIdentity(std::string_view host, std::string_view owner, std::string_view name,
                             int64_t pullRequest);
bool validObjectID(std::string_view sha);  // 40 hexadecimal characters, either case
bool validFileStatus(std::string_view status);

// "f" + n with at least six digits.
std::string changeID(int64_t n);

// bytes / pageBytes rounded up; 0 for 0 bytes.
int64_t pageCount(int64_t bytes, int64_t pageBytes);

struct Preview {
  std::string Text;
  bool Truncated = false;
};
// The manifest's preview of a text patch: the whole patch up to 768 bytes (invalid UTF-8
// shown as U+FFFD), else windows at its start, middle and end.
Preview representativeDiffPreview(std::string_view patch);
// At most `size` bytes from `offset`, never splitting a character.
std::string_view utf8Window(std::string_view bytes, int64_t offset, size_t size);

// "bundle-" followed by 32 hexadecimal characters (either case).
bool finalBundleName(std::string_view name);
// ".stage-" followed by the suffix the build draws.
bool stagingName(std::string_view name);

// Sets the folder to 0500 and every entry below it to 0500 (folders) or 0400 (files) through
// descriptors; a symbolic link anywhere stops it with "analysis bundle contains a symlink".
base::Status makeReadOnly(int folderFd);

}  // namespace tamberlow::analysisbundle::detail
