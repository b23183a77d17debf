// The versioned install the updater replaces, and the relaunch into the new version.
//
// An install it manages is laid out as
//   <root>/versions/<name>/bin/tamberlow   one folder a version
//   <root>/current -> versions/<name>      the version a desktop entry starts
// with <root> and <root>/versions folders of the user that no group or other user can write.
// An update is unpacked into a staging folder in `versions`, renamed to `versions/<build>` and
// made current by renaming a new link over `current`, so a reader resolving `current` sees the
// old or the new version and never an error. The previous version stays for a rollback.
//
// Locks (flock, every descriptor close-on-exec, so an exec drops them):
//   <root>/.update.lock   exclusive, from the choice to install to the session's end;
//   versions/<name>       shared, by each desktop process on its own version while it lives.
// A version folder or a stale staging folder is removed only when its lock is free at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace tamberlow::update::native {

inline constexpr std::string_view kVersionsFolder = "versions";
inline constexpr std::string_view kCurrentLink = "current";
inline constexpr std::string_view kUpdateLockName = ".update.lock";
// The program of a version, relative to its folder.
inline constexpr std::string_view kVersionProgram = "bin/tamberlow";

// Where the running program sits in its install.
struct InstallLayout {
  std::string root;         // absolute, without a trailing "/"
  std::string runningName;  // the running version's folder in versions
  std::string versions() const { return root + "/" + std::string(kVersionsFolder); }
};

// The install the executable (the running program's path) belongs to, when the updater can
// replace it for the user `uid`: the path is <root>/versions/<name>/bin/tamberlow, <root>/current
// is a symbolic link to versions/<name>, and <root> and versions are folders (not links) that
// `uid` owns and may write, and that no group or other user can write. Anything else (a
// development build, a system package, another user's install) is refused with the reason.
base::Expected<InstallLayout> inspectInstall(std::string_view executable, uid_t uid);

// The running version's shared lock on its folder, held while the descriptor lives.
base::Expected<base::UniqueFd> holdVersion(const InstallLayout& layout);

// How a staged program is tried before the switch: it runs `program context-server`, and the
// result is its exit status and what it wrote to standard error.
struct SmokeResult {
  int exitCode = -1;
  std::string errorOutput;
};
using SmokeRunner =
    std::function<base::Expected<SmokeResult>(const std::string& program, std::stop_token stop)>;

// The smoke runner of the updater: it starts nothing but the path it is given, in a session of
// its own with no descriptor of ours, the standard input empty, and kills it after `timeout`.
SmokeRunner stagedProgramRunner(std::chrono::milliseconds timeout = std::chrono::seconds(10));

class VersionedInstall {
 public:
  VersionedInstall(InstallLayout layout, uid_t uid, uint64_t runningBuild, SmokeRunner smoke);

  const InstallLayout& layout() const { return layout_; }

  // The exclusive update lock, taken at once; held by another process, a failure saying so.
  base::Expected<base::UniqueFd> lockForUpdate() const;

  // Removes the staging folders left in versions by an updater that ended early, only when the
  // update lock is free at once.
  void removeStaleStaging() const;

  // Makes the staged tree `<stagingName>/tree` (in versions; `stagingFd` is that folder) the
  // current version `build`, and returns the program to relaunch. The caller holds the update
  // lock. On a failure what was made is removed and `current` is left as it was.
  base::Expected<std::string> install(int stagingFd, const std::string& stagingName, uint64_t build,
                                      std::stop_token stop) const;

 private:
  InstallLayout layout_;
  uid_t uid_;
  uint64_t runningBuild_;
  SmokeRunner smoke_;
};

// What the process runs once its window has closed.
struct RelaunchRequest {
  std::string target;      // the new version's program
  InstallLayout previous;  // restored as current when the target cannot be started
};
void requestRelaunch(RelaunchRequest request);
std::optional<RelaunchRequest> requestedRelaunch();

// When a relaunch was requested: replaces the process by the target (argv {target}, the same
// environment). It returns only without a request (success) or when the exec failed, after
// making the previous version current again (the error says what failed).
base::Status relaunchIfRequested();

}  // namespace tamberlow::update::native
