// Records the repository cache hands to the rest of the system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/json_fwd.h"
#include "internal/domain/records.h"

namespace tamberlow::git {

// A pull request prepared in the repository cache: the handle of every later read.
struct ManagedRepository {
  std::string ID;  // the repository key: owner "/" name, lower case
  domain::RepositoryRef Repository;
  int64_t PullRequest = 0;
  std::string CachePath;  // absolute path of the bare cache folder; never serialised
  std::string BaseSHA;
  std::string HeadSHA;
  std::string MergeBaseSHA;
  // Which making of the cache folder the pull request was prepared in (the manager counts a
  // new one each time it moves a damaged cache aside); never serialised.
  uint64_t Generation = 0;
  bool operator==(const ManagedRepository&) const = default;
};
TAMBERLOW_JSON_DECLARE(ManagedRepository);

}  // namespace tamberlow::git
