// Unpacking a verified release archive (tar, plain or compressed with xz or gzip) into an empty
// folder, through descriptors only: regular files and folders and nothing else, clean relative
// names, and caps on the number of entries and the bytes written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "internal/base/error.h"

namespace tamberlow::update::native {

struct ExtractLimits {
  size_t maxEntries = 10000;
  uint64_t maxBytes = uint64_t{1} << 30;  // counted as written
};

// The executable a release must hold, relative to its tree.
inline constexpr std::string_view kReleaseExecutable = "bin/tamberlow";

// Unpacks the archive read from `archiveFd` (from its start) into the empty folder `treeFd`.
// Folders are made 0700, files 0700 when the archive marks them executable and 0600 otherwise;
// owners, set-id bits and times are never applied. A link of either kind, a device or a FIFO, a
// name that is absolute or not clean ("..", an empty segment, a duplicate), more entries or
// bytes than the limits, or a tree without an executable bin/tamberlow refuses the archive; what
// was written stays for the caller to remove. Everything written is synced before success.
base::Status extractRelease(int archiveFd, int treeFd, const ExtractLimits& limits = {},
                            std::stop_token stop = {});

}  // namespace tamberlow::update::native
