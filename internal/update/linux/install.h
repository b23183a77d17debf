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
//
// A new version is on trial from the switch until it confirms itself (its window has come up):
//   <root>/.update-trial      the version on trial, its fallback (the version it replaced),
//                             whether it has been started once, by which process and over
//                             which data folder, and the copy of the user's data kept at that
//                             start; written before the switch
//   <root>/.update-rollback   the version a start gave up on, for the fallback to show
// Each start of the version on trial marks it started by its process over its data folder; a
// start that goes no further than a hand-over to a running window, or than a data folder another
// process holds, takes its own mark back, so that it leaves the trial as it was. Of two starts
// at once, the one that holds the data folder the trial names is the one the trial counts, even
// when the other marked it first; a start over another data folder counts for nothing. A start
// of a version on trial that was started once without confirming, by a process that has ended
// since, puts the fallback back as current (and the data as it was) and starts it in its place.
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
inline constexpr std::string_view kTrialName = ".update-trial";
inline constexpr std::string_view kRollbackName = ".update-rollback";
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
  // lock. The new version is put on trial with the running one as its fallback; `version` is
  // the release's version as shown (empty: the build). On a failure what was made is removed
  // and `current` is left as it was.
  base::Expected<std::string> install(int stagingFd, const std::string& stagingName, uint64_t build,
                                      std::stop_token stop, std::string_view version = {}) const;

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
// making the previous version current again and ending its trial (the error says what failed).
base::Status relaunchIfRequested();

// The trial record.
struct Trial {
  std::string version;       // the folder in versions on trial
  std::string fallback;      // the folder it replaced
  std::string shownVersion;  // the release's version as shown
  bool started = false;      // started once and not confirmed
  // The process of the start that marked it started: its pid and its start time in clock ticks
  // (/proc/<pid>/stat); pid 0 when the record does not say (an older updater wrote it).
  pid_t startedBy = 0;
  uint64_t startedAt = 0;
  // The data folder of the start that marked it started (empty when the record does not say),
  // and the copy of its store that start kept (empty when nothing was kept).
  std::string dataFolder;
  std::string storeCopy;
};
// The install's trial record; none when there is none (or it does not read as one).
std::optional<Trial> readTrial(const std::string& root);

// What a trial keeps of the user's data, which the install knows nothing of: the caller's hooks,
// run under the install's update lock (confirmTrial takes the one that drops it).
struct TrialDataHooks {
  // At the start the trial counts, once it holds the user's data (markTrialStarted): keeps
  // what a rollback would need of the trial's dataFolder (the folder that start holds) and says
  // where (the trial's storeCopy). It never fails the start.
  std::function<void(Trial&)> keep;
  // At the rollback, before the fallback starts: puts back what `keep` kept; the text says what
  // was done, for the rollback record (empty: nothing).
  std::function<std::string(const Trial&)> restore;
  // When the trial ends without a rollback or a confirmation (current no longer names the
  // version on trial, or its fallback is gone): removes what `keep` kept.
  std::function<void(const Trial&)> discard;
};

// At the start of the desktop program, before anything that may fail: nothing unless the
// running program (`executable`) is the version on trial of a managed install of `uid`. Started
// the first time, it is marked started by this process over the data folder `dataFolder` the
// start will use (what the start keeps of the user's data waits until it holds them:
// markTrialStarted). Started again while that process still runs (a second start while the
// first window comes up), it goes on starting. Started again without
// having confirmed and with that process gone, the rollback: `data.restore` runs, the rollback
// record names the version, `current` names the fallback again, the trial ends, and the
// fallback's program replaces the process (with argv but its first element). A trial that ends
// otherwise (current no longer names it, its fallback is gone) runs `data.discard`. Returns only
// when the program goes on starting (success) or when the fallback could not be started.
base::Status superviseTrialAtStart(std::string_view executable, uid_t uid, char** argv,
                                   std::string_view dataFolder, const TrialDataHooks& data = {});

// Once the start holds the window's instance and the data folder `dataFolder`, before it opens
// the user's data: nothing unless the running program is the version on trial. The trial is
// this process's when it holds the folder the trial names (marked at its start, or now, also
// when another start marked it and still runs: that start can no longer reach the data), when
// no start marks it, or when the start that marked it named no folder and has ended; a start
// over another folder leaves it as it is. `data.keep` runs for the trial's start unless an
// earlier start of this trial kept its data already. A failure to record it is written on
// standard error; it never fails the start.
void markTrialStarted(std::string_view executable, uid_t uid, std::string_view dataFolder,
                      const TrialDataHooks& data = {});

// The start goes no further: it handed over to a running window, or another process holds the
// data folder (a window that is still closing, or another start of this version). A mark this
// process made, before it kept anything, is taken back, so that the trial is as it was before
// this start; a mark another start made stays.
void withdrawTrialStart(std::string_view executable, uid_t uid);

// The running version has come up: its trial ends, so its start no longer counts against it,
// and `discard` (when given) is called with the trial that ended.
base::Status confirmTrial(const InstallLayout& layout,
                          const std::function<void(const Trial&)>& discard = {});

// The version the last rollback gave up on, as shown ("0.2.0"); none when there was none. The
// record stays until clearRollback, so that a fallback that ends before showing it shows it on
// its next start.
std::optional<std::string> rolledBackVersion(const InstallLayout& layout);
void clearRollback(const InstallLayout& layout);

}  // namespace tamberlow::update::native
