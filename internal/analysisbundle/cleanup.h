// Removal of bundles left behind by a process that ended during a run, and of the staging
// folders of builds that never finished. Only folders of exactly the shapes the build creates
// are touched, never through a link, never while in use or recently modified.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tamberlow::analysisbundle {

// The bundles removed (absolute paths, in the order removed) and the error that ended the scan,
// if any; bundles removed before a failure stay removed and are listed.
struct ScavengeResult {
  std::vector<std::string> Removed;
  std::optional<base::Error> Err;
  bool ok() const { return !Err.has_value(); }
};

// ScavengeRoot on the bundle root of the data folder.
ScavengeResult Scavenge(std::string_view dataFolder, const std::set<std::string>& protectedPaths,
                        std::chrono::nanoseconds staleAge,
                        std::shared_ptr<base::Clock> clock = nullptr);

// Removes every finished bundle in the root that is not protected and was not modified for the
// stale age (0 means 24 hours), and every staging folder whose newest activity (its own
// modification time or that of its "diffs" folder) is that old; staging folders are not listed.
// Protected paths are compared once made absolute. A missing root is no error. A null clock is
// the system clock.
ScavengeResult ScavengeRoot(std::string_view root, const std::set<std::string>& protectedPaths,
                            std::chrono::nanoseconds staleAge,
                            std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace tamberlow::analysisbundle
