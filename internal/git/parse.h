// Readers of git's NUL-separated change listings ("diff --name-status -z" and
// "diff --numstat -z"). Every path they return has passed ValidatePath; one unsafe path fails
// the whole listing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/records.h"

namespace tamberlow::git {

// One numstat entry.
struct FileStat {
  int64_t additions = 0;
  int64_t deletions = 0;
  bool binary = false;
};

// The changed files of a name-status listing, in git's order, with counts 0 and not binary.
// Status letters: A added, C copied, D deleted, M and T modified, R renamed (a similarity score
// after the letter is ignored); renames and copies carry the previous path.
base::Expected<std::vector<domain::ChangedFile>> parseNameStatus(std::string_view output);

// The numstat entries by path (for a rename or copy, the new path); a later entry for the same
// path replaces an earlier one. "-" counts mark a binary entry with 0 and 0.
base::Expected<std::map<std::string, FileStat, std::less<>>> parseNumstat(std::string_view output);

}  // namespace tamberlow::git
