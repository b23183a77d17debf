#include "internal/update/linux/install.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/process/process_group_unix.h"
#include "testing/temp_dir.h"

namespace tamberlow::update::native {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr std::string_view kGoodProgram =
    "#!/bin/sh\n"
    "echo 'context-server requires --data-root, --bundle, and --digest with no extra "
    "arguments' >&2\n"
    "exit 2\n";

void writeProgram(const std::string& path, std::string_view text) {
  testing::writeFile(path, std::string(text));
  fs::permissions(path, fs::perms(0755));
}

std::string linkOf(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// <tmp>/app: versions/15 running through current, and a staged tree of build 16.
struct Layout {
  testing::TempDir tmp;
  std::string root = tmp.join("app");
  std::string stagingName = ".staging-0011223344556677";
  base::UniqueFd staging;

  Layout() {
    writeProgram(root + "/versions/15/bin/tamberlow", kGoodProgram);
    fs::create_directory_symlink("versions/15", root + "/current");
    writeProgram(staged("bin/tamberlow"), kGoodProgram);
    testing::writeFile(staged("share/data"), "sixteen");
    for (const std::string& d : {root, root + "/versions"}) fs::permissions(d, fs::perms(0755));
    staging = base::UniqueFd(
        ::open((versions() + "/" + stagingName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  std::string versions() const { return root + "/versions"; }
  std::string staged(const std::string& rel) const {
    return versions() + "/" + stagingName + "/tree/" + rel;
  }
  std::string executable() const { return versions() + "/15/bin/tamberlow"; }
  VersionedInstall install(SmokeRunner smoke = stagedProgramRunner()) const {
    return VersionedInstall(inspectInstall(executable(), ::getuid()).value(), ::getuid(), 15,
                            std::move(smoke));
  }
  base::Expected<std::string> run(const VersionedInstall& in, uint64_t build = 16) const {
    return in.install(staging.get(), stagingName, build, {});
  }
};

TEST(InstallInspection, WhatCountsAsAManagedInstall) {
  struct Row {
    std::string name;
    std::function<std::string(Layout&)> prepare;  // the executable to inspect
    std::string error;                            // empty: managed
  };
  std::vector<Row> rows = {
      {"the layout", [](Layout& l) { return l.executable(); }, ""},
      {"outside a layout",
       [](Layout& l) {
         writeProgram(l.tmp.join("bin/tamberlow"), kGoodProgram);
         return l.tmp.join("bin/tamberlow");
       },
       "<root>/versions/<name>/bin/tamberlow"},
      {"another program name", [](Layout& l) { return l.versions() + "/15/bin/other"; },
       "<root>/versions/<name>/bin/tamberlow"},
      {"a relative path", [](Layout&) { return std::string("versions/15/bin/tamberlow"); },
       "not absolute"},
      {"an unclean path",
       [](Layout& l) { return l.tmp.join("x/../app/versions/15/bin/tamberlow"); }, "not clean"},
      {"removed since it started", [](Layout& l) { return l.executable() + " (deleted)"; },
       "removed since it started"},
      {"current missing",
       [](Layout& l) {
         fs::remove(l.root + "/current");
         return l.executable();
       },
       "current"},
      {"current elsewhere",
       [](Layout& l) {
         fs::remove(l.root + "/current");
         fs::create_directory_symlink("versions/16", l.root + "/current");
         return l.executable();
       },
       "current names \"versions/16\""},
      {"current a folder",
       [](Layout& l) {
         fs::remove(l.root + "/current");
         fs::create_directory(l.root + "/current");
         return l.executable();
       },
       "not a symbolic link"},
      {"a root of another user",
       [](Layout& l) {
         EXPECT_EQ(::chown(l.root.c_str(), 65534, 65534), 0);
         return l.executable();
       },
       "belongs to another user"},
      {"versions of another user",
       [](Layout& l) {
         EXPECT_EQ(::chown(l.versions().c_str(), 65534, 65534), 0);
         return l.executable();
       },
       "belongs to another user"},
      {"a root others can write",
       [](Layout& l) {
         fs::permissions(l.root, fs::perms(0775));
         return l.executable();
       },
       "can be written by other users"},
      {"versions others can write",
       [](Layout& l) {
         fs::permissions(l.versions(), fs::perms(0757));
         return l.executable();
       },
       "can be written by other users"},
      {"a root its owner cannot write",
       [](Layout& l) {
         fs::permissions(l.root, fs::perms(0555));
         return l.executable();
       },
       "is not writable"},
      {"versions as a link",
       [](Layout& l) {
         fs::rename(l.versions(), l.root + "/real");
         fs::create_directory_symlink("real", l.versions());
         return l.executable();
       },
       "versions"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Layout l;
    std::string exe = r.prepare(l);
    base::Expected<InstallLayout> got = inspectInstall(exe, ::getuid());
    if (r.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->root, l.root);
      EXPECT_EQ(got->runningName, "15");
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().text(), HasSubstr("is not a managed install"));
      EXPECT_THAT(got.error().text(), HasSubstr(r.error));
    }
    fs::permissions(l.root, fs::perms(0755));
  }
}

TEST(InstallSwitch, TheNewVersionBecomesCurrentAndThePreviousStays) {
  Layout l;
  writeProgram(l.versions() + "/13/bin/tamberlow", kGoodProgram);
  writeProgram(l.versions() + "/14/bin/tamberlow", kGoodProgram);
  writeProgram(l.versions() + "/12/bin/tamberlow", kGoodProgram);
  testing::writeFile(l.versions() + "/.feed-timestamp", "1\n");
  // Another process runs version 14, and 12 is locked for an update elsewhere.
  base::UniqueFd running14(::open((l.versions() + "/14").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(running14.get(), LOCK_SH), 0);
  base::UniqueFd held12(::open((l.versions() + "/12").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(held12.get(), LOCK_EX), 0);
  // A leftover of the new build's name, from an install that stopped half-way.
  testing::writeFile(l.versions() + "/16/stale", "old");

  // A reader resolving current the whole time sees the old or the new folder.
  std::atomic<bool> done{false};
  std::atomic<int> errors{0}, reads{0};
  std::jthread reader([&] {
    while (!done) {
      std::error_code ec;
      fs::path resolved = fs::canonical(l.root + "/current", ec);
      if (ec || (resolved.filename() != "15" && resolved.filename() != "16")) ++errors;
      ++reads;
    }
  });
  VersionedInstall in = l.install();
  base::Expected<std::string> target = l.run(in);
  done = true;
  reader.join();
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(*target, l.versions() + "/16/bin/tamberlow");
  EXPECT_EQ(errors, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/16");
  EXPECT_EQ(base::readFile(l.versions() + "/16/share/data").value(), "sixteen");
  EXPECT_FALSE(fs::exists(l.versions() + "/16/stale"));
  EXPECT_EQ(namesIn(l.versions()),
            (std::vector<std::string>{".feed-timestamp", l.stagingName, "12", "14", "15", "16"}));
  EXPECT_FALSE(fs::exists(l.versions() + "/" + l.stagingName + "/tree"));
  // No temporary link is left beside current; the new version is on trial.
  EXPECT_EQ(namesIn(l.root), (std::vector<std::string>{".update-trial", "current", "versions"}));
  std::optional<Trial> trial = readTrial(l.root);
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->version, "16");
  EXPECT_EQ(trial->fallback, "15");
  EXPECT_EQ(trial->shownVersion, "16") << "without a version given, the build";
  EXPECT_FALSE(trial->started);
}

TEST(InstallSwitch, RefusalsLeaveCurrentAndVersionsAsTheyWere) {
  struct Row {
    std::string name;
    std::function<void(Layout&)> prepare;
    uint64_t build = 16;
    std::string error;
  };
  std::vector<Row> rows = {
      {"a build not above the running one", [](Layout&) {}, 15, "not newer than the running"},
      {"current made a folder after start",
       [](Layout& l) {
         fs::remove(l.root + "/current");
         fs::create_directory(l.root + "/current");
       },
       16, "not a symbolic link"},
      {"current naming another version",
       [](Layout& l) {
         fs::remove(l.root + "/current");
         fs::create_directory_symlink("versions/14", l.root + "/current");
       },
       16, "neither the running version nor the update"},
      {"the root given away",
       [](Layout& l) { EXPECT_EQ(::chown(l.root.c_str(), 65534, 65534), 0); }, 16,
       "belongs to another user"},
      {"a program that exits 0",
       [](Layout& l) { writeProgram(l.staged("bin/tamberlow"), "#!/bin/sh\nexit 0\n"); }, 16,
       "did not run here (exit status 0"},
      {"a program that does not load",
       [](Layout& l) {
         std::string self = base::readFile("/proc/self/exe").value();
         writeProgram(l.staged("bin/tamberlow"), self.substr(0, 4096));
       },
       16, "did not run"},
      {"a program that hangs",
       [](Layout& l) { writeProgram(l.staged("bin/tamberlow"), "#!/bin/sh\nexec sleep 30\n"); }, 16,
       "did not end within"},
      {"a leftover in use", [](Layout& l) { fs::create_directories(l.versions() + "/16"); }, 16,
       "another process is using it"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Layout l;
    VersionedInstall in = l.install(stagedProgramRunner(std::chrono::milliseconds(500)));
    r.prepare(l);
    base::UniqueFd inUse;
    if (fs::exists(l.versions() + "/16")) {
      inUse = base::UniqueFd(::open((l.versions() + "/16").c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_EQ(::flock(inUse.get(), LOCK_SH), 0);
    }
    std::string currentBefore = linkOf(l.root + "/current");
    std::vector<std::string> before = namesIn(l.versions());
    base::Expected<std::string> target = l.run(in, r.build);
    ASSERT_FALSE(target);
    EXPECT_THAT(target.error().text(), HasSubstr("install update: "));
    EXPECT_THAT(target.error().text(), HasSubstr(r.error));
    EXPECT_EQ(linkOf(l.root + "/current"), currentBefore);
    EXPECT_EQ(namesIn(l.versions()), before);
    EXPECT_TRUE(fs::exists(l.staged("bin/tamberlow")));
    EXPECT_EQ(namesIn(l.root).size(), 2u);  // no temporary link, no trial
    ::chown(l.root.c_str(), ::getuid(), ::getgid());
  }
}

TEST(InstallSwitch, AnotherProcessHavingInstalledTheBuildMeansRelaunchOnly) {
  Layout l;
  writeProgram(l.versions() + "/16/bin/tamberlow", kGoodProgram);
  fs::remove(l.root + "/current");
  fs::create_directory_symlink("versions/16", l.root + "/current");
  int smokes = 0;
  VersionedInstall in(InstallLayout{l.root, "15"}, ::getuid(), 15,
                      [&](const std::string&, std::stop_token) {
                        ++smokes;
                        return base::Expected<SmokeResult>(SmokeResult{2, ""});
                      });
  base::Expected<std::string> target = l.run(in);
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(*target, l.versions() + "/16/bin/tamberlow");
  EXPECT_EQ(smokes, 0);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/16");
  // The staged tree was not used.
  EXPECT_TRUE(fs::exists(l.staged("bin/tamberlow")));
}

TEST(InstallLocks, OneUpdateAtATimeAndStaleStagingOnlyWhenFree) {
  Layout l;
  VersionedInstall in = l.install();
  {
    base::Expected<base::UniqueFd> first = in.lockForUpdate();
    ASSERT_TRUE(first) << first.error().text();
    base::Expected<base::UniqueFd> second = in.lockForUpdate();
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().text(), HasSubstr("another Tamberlow process is updating"));
    EXPECT_EQ(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // While an update runs, its staging folder stays.
    in.removeStaleStaging();
    EXPECT_TRUE(fs::exists(l.staged("bin/tamberlow")));
  }
  in.removeStaleStaging();
  EXPECT_FALSE(fs::exists(l.versions() + "/" + l.stagingName));
  EXPECT_TRUE(fs::exists(l.executable()));

  // The running version's shared lock keeps it from removal by another install.
  base::Expected<base::UniqueFd> held = holdVersion(in.layout());
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  base::UniqueFd other(::open((l.versions() + "/15").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(::flock(other.get(), LOCK_SH | LOCK_NB), 0);
}

// Runs only as an unprivileged user (CTest starts it through setpriv when the tests run as
// root), where a folder's mode really stops its owner's writes.
TEST(Unprivileged, AnInstallItsUserCannotWriteIsNeitherManagedNorChanged) {
  if (::geteuid() == 0) GTEST_SKIP() << "mode bits do not stop root";
  for (bool versionsOnly : {false, true}) {
    SCOPED_TRACE(versionsOnly ? "versions read-only" : "root read-only");
    Layout l;
    VersionedInstall in = l.install();
    const std::string locked = versionsOnly ? l.versions() : l.root;
    fs::permissions(locked, fs::perms(0555));
    base::Expected<InstallLayout> inspected = inspectInstall(l.executable(), ::getuid());
    ASSERT_FALSE(inspected);
    EXPECT_THAT(inspected.error().text(), HasSubstr(locked + " is not writable"));
    // Made read-only after the application started: checked again at install.
    std::vector<std::string> before = namesIn(l.versions());
    base::Expected<std::string> target = l.run(in);
    ASSERT_FALSE(target);
    EXPECT_THAT(target.error().text(), HasSubstr("install update: " + locked + " is not writable"));
    EXPECT_EQ(linkOf(l.root + "/current"), "versions/15");
    EXPECT_EQ(namesIn(l.versions()), before);
    fs::permissions(locked, fs::perms(0755));
  }
}

// How far a start gets once its supervision let it go on.
enum class Reach : char {
  data = 'd',      // it holds the window and the user's data (markTrialStarted)
  handOver = 'h',  // it hands over to a running window, or finds the data held (withdrawTrialStart)
  display = 'e',   // it ends before either (a crash, a display that cannot be opened)
};

// The data folder a start uses unless it is given another.
constexpr std::string_view kDataFolder = "/data/folder";

// A start of the program as the desktop program makes it, over the data folder `folder`:
// superviseTrialAtStart in a child process whose executable is `program`; once the supervision
// has let it go on, the child waits on a pipe until it is told how far it gets (finish), and
// does that.
class Start {
 public:
  explicit Start(const std::string& program, const TrialDataHooks& data = {},
                 std::string_view folder = kDataFolder) {
    int told[2], said[2];
    if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(said, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string arg0 = program, arg1 = "--from-test";
      char* argv[] = {arg0.data(), arg1.data(), nullptr};
      base::Status st = superviseTrialAtStart(program, ::getuid(), argv, folder, data);
      if (!st) ::_exit(3);
      char reach = 0;
      if (::write(said[1], "o", 1) != 1 || ::read(told[0], &reach, 1) != 1) ::_exit(4);
      if (reach == static_cast<char>(Reach::data)) {
        markTrialStarted(program, ::getuid(), folder, data);
      }
      if (reach == static_cast<char>(Reach::handOver)) withdrawTrialStart(program, ::getuid());
      ::_exit(0);
    }
    tell_ = base::UniqueFd(told[1]);
    ::close(told[0]);
    ::close(said[1]);
    base::UniqueFd heard(said[0]);
    // The supervision has let it go on, or the child has ended (or the fallback replaced it).
    char c = 0;
    wentOn_ = pid_ > 0 && ::read(heard.get(), &c, 1) == 1;
  }
  ~Start() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  pid_t pid() const { return pid_; }
  bool wentOn() const { return wentOn_; }
  // The child's exit status (0: it went on starting, 3: the supervision failed, else the
  // status of the fallback that replaced it).
  int finish(Reach reach) {
    if (wentOn_) {
      char c = static_cast<char>(reach);
      (void)::write(tell_.get(), &c, 1);
    }
    tell_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool wentOn_ = false;
  base::UniqueFd tell_;
};

// A start from its supervision to as far as it gets.
int startAs(const std::string& program, const TrialDataHooks& data = {},
            Reach reach = Reach::data) {
  return Start(program, data).finish(reach);
}

// Build 16 installed over 15 and on trial; 15's program records how it was started.
struct TrialLayout : Layout {
  TrialLayout() {
    writeProgram(executable(), "#!/bin/sh\necho \"$0 $*\" >> " + startedLog() + "\nexit 7\n");
    VersionedInstall in = install();
    base::Expected<std::string> target = in.install(staging.get(), stagingName, 16, {}, "0.2.0");
    EXPECT_TRUE(target) << target.error().text();
  }
  std::string startedLog() const { return tmp.join("fallback-started"); }
  std::string newProgram() const { return versions() + "/16/bin/tamberlow"; }
  InstallLayout fallbackLayout() const { return InstallLayout{root, "15"}; }
};

TEST(UpdateTrial, ANewVersionThatDoesNotConfirmGivesWayToItsFallbackAtItsNextStart) {
  TrialLayout l;
  ASSERT_EQ(linkOf(l.root + "/current"), "versions/16");
  ASSERT_EQ(readTrial(l.root)->shownVersion, "0.2.0");
  EXPECT_FALSE(rolledBackVersion(l.fallbackLayout()));

  // The first start goes on, marked.
  EXPECT_EQ(startAs(l.newProgram()), 0);
  EXPECT_TRUE(readTrial(l.root)->started);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/16");

  // The second start without a confirmation: current names 15 again, the trial has ended, the
  // rollback is recorded, and 15 was started in the process's place with its arguments.
  EXPECT_EQ(startAs(l.newProgram()), 7);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/15");
  EXPECT_FALSE(readTrial(l.root));
  EXPECT_EQ(base::readFile(l.startedLog()).value(), l.executable() + " --from-test\n");
  EXPECT_EQ(rolledBackVersion(l.fallbackLayout()), "0.2.0");
  EXPECT_TRUE(fs::exists(l.newProgram())) << "the version given up is left for the next update";
  // The fallback's starts are its own.
  EXPECT_EQ(startAs(l.executable()), 0);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/15");
  clearRollback(l.fallbackLayout());
  EXPECT_FALSE(rolledBackVersion(l.fallbackLayout()));
  EXPECT_EQ(namesIn(l.root), (std::vector<std::string>{".update.lock", "current", "versions"}));
}

TEST(UpdateTrial, AConfirmedVersionStaysCurrent) {
  TrialLayout l;
  EXPECT_EQ(startAs(l.newProgram()), 0);
  // Confirming as another version does nothing.
  ASSERT_TRUE(confirmTrial(l.fallbackLayout()));
  EXPECT_TRUE(readTrial(l.root));
  ASSERT_TRUE(confirmTrial(InstallLayout{l.root, "16"}));
  EXPECT_FALSE(readTrial(l.root));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(startAs(l.newProgram()), 0);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/16");
  EXPECT_FALSE(fs::exists(l.startedLog()));
  EXPECT_FALSE(rolledBackVersion(l.fallbackLayout()));
}

// A process that waits until it is ended, and is ended and reaped with the object.
struct WaitingProcess {
  pid_t pid = ::fork();
  WaitingProcess() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~WaitingProcess() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
};

// Build 16 on trial, started once by the process `pid` (started at `ticks`); without a pid, by
// an updater that did not record the process.
void recordStartedBy(const TrialLayout& l, std::optional<std::pair<pid_t, uint64_t>> by) {
  base::json::Value v = base::json::Value::object();
  v["version"] = "16";
  v["fallback"] = "15";
  v["shownVersion"] = "0.2.0";
  v["started"] = true;
  if (by) {
    v["startedBy"] = by->first;
    v["startedAt"] = by->second;
  }
  testing::writeFile(l.root + "/.update-trial", base::json::dump(v));
}

TEST(UpdateTrial, AStartWhileTheFirstStartStillRunsGoesOn) {
  // The first start records itself.
  {
    TrialLayout l;
    EXPECT_EQ(startAs(l.newProgram()), 0);
    std::optional<Trial> trial = readTrial(l.root);
    ASSERT_TRUE(trial);
    EXPECT_GT(trial->startedBy, 0);
    EXPECT_NE(trial->startedBy, ::getpid());
    EXPECT_GT(trial->startedAt, 0u);
    EXPECT_FALSE(process::processStartTicks(trial->startedBy) == trial->startedAt)
        << "the start that recorded itself has ended";
  }
  struct Row {
    std::string name;
    // The process the record names, while `running` lives.
    std::function<std::optional<std::pair<pid_t, uint64_t>>(WaitingProcess& running)> by;
    bool goesOn;
  };
  auto self = [](pid_t pid) { return std::pair{pid, process::processStartTicks(pid).value()}; };
  const std::vector<Row> rows = {
      {"the first start still runs", [&](WaitingProcess& p) { return self(p.pid); }, true},
      {"the first start is this test", [&](WaitingProcess&) { return self(::getpid()); }, true},
      {"the first start has ended",
       [&](WaitingProcess& p) {
         auto by = self(p.pid);
         p.end();
         return by;
       },
       false},
      {"its pid now names a later process",
       [&](WaitingProcess& p) {
         auto by = self(p.pid);
         by.second -= 1;
         return by;
       },
       false},
      {"a record that does not name the process", [](WaitingProcess&) { return std::nullopt; },
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrialLayout l;
    WaitingProcess running;
    recordStartedBy(l, r.by(running));
    if (r.goesOn) {
      for (int i = 0; i < 2; ++i) EXPECT_EQ(startAs(l.newProgram()), 0);
      EXPECT_EQ(linkOf(l.root + "/current"), "versions/16");
      EXPECT_TRUE(readTrial(l.root)->started);
      EXPECT_FALSE(fs::exists(l.startedLog()));
      EXPECT_FALSE(rolledBackVersion(l.fallbackLayout()));
      // Once it has ended without confirming, the next start gives up on the version.
      running.end();
      if (r.name != "the first start is this test") {
        EXPECT_EQ(startAs(l.newProgram()), 7);
        EXPECT_EQ(linkOf(l.root + "/current"), "versions/15");
      }
    } else {
      EXPECT_EQ(startAs(l.newProgram()), 7);
      EXPECT_EQ(linkOf(l.root + "/current"), "versions/15");
      EXPECT_FALSE(readTrial(l.root));
      EXPECT_EQ(rolledBackVersion(l.fallbackLayout()), "0.2.0");
    }
  }
}

TEST(UpdateTrial, WhatTheFirstStartKeepsIsPutBackByTheRollbackAndDroppedByTheConfirmation) {
  auto keeping = [](const std::string& log) {
    return TrialDataHooks{.keep =
                              [log](Trial& t) {
                                EXPECT_TRUE(t.started);
                                EXPECT_EQ(t.startedBy, ::getpid());
                                t.storeCopy = "/data/folder/copy";
                                testing::writeFile(log, "kept\n");
                              },
                          .restore =
                              [log](const Trial& t) {
                                testing::writeFile(
                                    log, "restored " + t.dataFolder + " " + t.storeCopy + "\n");
                                return std::string("put back");
                              }};
  };
  {
    TrialLayout l;
    const std::string log = l.tmp.join("data-log");
    EXPECT_EQ(startAs(l.newProgram(), keeping(log)), 0);
    EXPECT_EQ(base::readFile(log).value(), "kept\n");
    std::optional<Trial> trial = readTrial(l.root);
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->dataFolder, "/data/folder");
    EXPECT_EQ(trial->storeCopy, "/data/folder/copy");
    // The rollback puts it back before the fallback starts, and its record says so.
    EXPECT_EQ(startAs(l.newProgram(), keeping(log)), 7);
    EXPECT_EQ(base::readFile(log).value(), "restored /data/folder /data/folder/copy\n");
    base::json::Value record =
        base::json::parse(base::readFile(l.root + "/.update-rollback").value()).value();
    EXPECT_EQ(record.value("store", ""), "put back");
    EXPECT_EQ(rolledBackVersion(l.fallbackLayout()), "0.2.0");
  }
  {
    // A start while the first one runs puts nothing back.
    TrialLayout l;
    const std::string log = l.tmp.join("data-log");
    WaitingProcess running;
    recordStartedBy(l, std::pair{running.pid, process::processStartTicks(running.pid).value()});
    EXPECT_EQ(startAs(l.newProgram(), keeping(log)), 0);
    EXPECT_FALSE(fs::exists(log));
  }
  {
    // The confirmation hands over what was kept, once the trial has ended.
    TrialLayout l;
    const std::string log = l.tmp.join("data-log");
    EXPECT_EQ(startAs(l.newProgram(), keeping(log)), 0);
    std::vector<std::string> discarded;
    auto discard = [&](const Trial& t) {
      EXPECT_FALSE(readTrial(l.root));
      discarded.push_back(t.storeCopy);
    };
    ASSERT_TRUE(confirmTrial(l.fallbackLayout(), discard));
    EXPECT_TRUE(discarded.empty());
    ASSERT_TRUE(confirmTrial(InstallLayout{l.root, "16"}, discard));
    EXPECT_EQ(discarded, std::vector<std::string>{"/data/folder/copy"});
    ASSERT_TRUE(confirmTrial(InstallLayout{l.root, "16"}, discard));
    EXPECT_EQ(discarded.size(), 1u);
  }
}

// A start that hands over to a running window, or finds the data folder held, never came up:
// the trial is as it was, however often it happens. A start that ends before it gets that far
// (a crash) counts.
TEST(UpdateTrial, AStartThatHandsOverLeavesTheTrialAsItWas) {
  TrialLayout l;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(startAs(l.newProgram(), {}, Reach::handOver), 0);
  std::optional<Trial> trial = readTrial(l.root);
  ASSERT_TRUE(trial);
  EXPECT_FALSE(trial->started);
  EXPECT_EQ(trial->startedBy, 0);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/16");
  EXPECT_FALSE(rolledBackVersion(l.fallbackLayout()));

  // A hand-over takes back only its own mark: the first start's stays while it runs.
  {
    WaitingProcess running;
    recordStartedBy(l, std::pair{running.pid, process::processStartTicks(running.pid).value()});
    EXPECT_EQ(startAs(l.newProgram(), {}, Reach::handOver), 0);
    EXPECT_EQ(readTrial(l.root)->startedBy, running.pid);
  }
  testing::writeFile(l.root + "/.update-trial",
                     R"({"version":"16","fallback":"15","shownVersion":"0.2.0","started":false})");
  // One that ends before its window counts, and the next start gives up on the version.
  EXPECT_EQ(startAs(l.newProgram(), {}, Reach::display), 0);
  EXPECT_TRUE(readTrial(l.root)->started);
  EXPECT_EQ(startAs(l.newProgram(), {}, Reach::handOver), 7);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/15");
}

// A start that passed the supervision while another start ran, and that holds the data once that
// one has ended unconfirmed, is the start the trial counts from then on: it keeps the data.
TEST(UpdateTrial, AStartThatHoldsTheDataAfterTheFirstEndedIsTheTrialsStart) {
  TrialLayout l;
  TrialDataHooks data{.keep = [&](Trial& t) {
    t.storeCopy = "/data/folder/copy";
    testing::writeFile(l.tmp.join("kept"), "kept\n");
  }};
  WaitingProcess first;
  recordStartedBy(l, std::pair{first.pid, process::processStartTicks(first.pid).value()});
  first.end();
  pid_t pid = ::fork();
  if (pid == 0) {
    markTrialStarted(l.newProgram(), ::getuid(), kDataFolder, data);
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  std::optional<Trial> trial = readTrial(l.root);
  ASSERT_TRUE(trial);
  EXPECT_TRUE(trial->started);
  EXPECT_EQ(trial->startedBy, pid);
  EXPECT_EQ(trial->storeCopy, "/data/folder/copy");
  EXPECT_TRUE(fs::exists(l.tmp.join("kept")));
  // It has ended unconfirmed too: the next start gives up on the version.
  EXPECT_EQ(startAs(l.newProgram(), data), 7);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/15");
}

// Two starts of the version on trial at once, in the order of the desktop program: the first
// past its supervision, then the second, over `secondFolder`, past its own while the first still
// runs. What a start keeps is a file naming its folder.
struct TwoStarts {
  explicit TwoStarts(std::string_view secondFolder)
      : second(l.newProgram(), data, secondFolder) {}
  // The trial, which exists throughout.
  Trial trial() const { return readTrial(l.root).value(); }
  std::string copyOf(std::string_view folder) const { return copy + " of " + std::string(folder); }

  TrialLayout l;
  std::string copy = l.tmp.join("store-copy");
  std::string log = l.tmp.join("data-log");
  TrialDataHooks data{.keep =
                          [this](Trial& t) {
                            t.storeCopy = copyOf(t.dataFolder);
                            testing::writeFile(copy, t.dataFolder);
                          },
                      .restore =
                          [this](const Trial& t) {
                            testing::writeFile(log, "restored " + t.storeCopy + "\n");
                            return std::string("put back");
                          }};
  Start first{l.newProgram(), data};
  Start second;
};

TEST(UpdateTrial, OfTwoStartsAtOnceTheOneThatHoldsTheTrialsDataFolderCounts) {
  {
    // The same folder, which the second reaches first: the first then finds it held and goes
    // no further. The second is the start the trial counts: the trial is its own, with the copy
    // it kept, and the version that never came up gives way at the next start with the data
    // put back.
    TwoStarts s(kDataFolder);
    ASSERT_TRUE(s.first.wentOn() && s.second.wentOn());
    EXPECT_EQ(s.trial().startedBy, s.first.pid());
    EXPECT_EQ(s.trial().dataFolder, kDataFolder);
    const pid_t second = s.second.pid();
    EXPECT_EQ(s.second.finish(Reach::data), 0);
    EXPECT_EQ(s.first.finish(Reach::handOver), 0);
    EXPECT_TRUE(s.trial().started);
    EXPECT_EQ(s.trial().startedBy, second);
    EXPECT_EQ(s.trial().dataFolder, kDataFolder);
    EXPECT_EQ(s.trial().storeCopy, s.copyOf(kDataFolder));
    EXPECT_EQ(base::readFile(s.copy).value_or(""), kDataFolder);
    EXPECT_EQ(startAs(s.l.newProgram(), s.data), 7);
    EXPECT_EQ(linkOf(s.l.root + "/current"), "versions/15");
    EXPECT_EQ(base::readFile(s.log).value_or(""), "restored " + s.copyOf(kDataFolder) + "\n");
    EXPECT_EQ(rolledBackVersion(s.l.fallbackLayout()), "0.2.0");
  }
  {
    // Another folder (TAMBERLOW_DATA_DIR): the second counts for nothing, and the trial stays
    // the first start's, which keeps its own data once it holds them.
    TwoStarts s("/other/folder");
    ASSERT_TRUE(s.first.wentOn() && s.second.wentOn());
    EXPECT_EQ(s.second.finish(Reach::data), 0);
    const pid_t first = s.first.pid();
    EXPECT_EQ(s.trial().startedBy, first);
    EXPECT_EQ(s.trial().storeCopy, "");
    EXPECT_FALSE(fs::exists(s.copy));
    EXPECT_EQ(s.first.finish(Reach::data), 0);
    EXPECT_EQ(s.trial().startedBy, first);
    EXPECT_EQ(s.trial().dataFolder, kDataFolder);
    EXPECT_EQ(s.trial().storeCopy, s.copyOf(kDataFolder));
  }
  {
    // The first takes its mark back before the second holds its data: the second, over any
    // folder, is the trial's start then, and keeps the data of its own folder.
    TwoStarts s("/other/folder");
    ASSERT_TRUE(s.first.wentOn() && s.second.wentOn());
    EXPECT_EQ(s.first.finish(Reach::handOver), 0);
    EXPECT_FALSE(s.trial().started);
    EXPECT_EQ(s.trial().dataFolder, "") << "a mark taken back names no folder";
    const pid_t second = s.second.pid();
    EXPECT_EQ(s.second.finish(Reach::data), 0);
    EXPECT_EQ(s.trial().startedBy, second);
    EXPECT_EQ(s.trial().dataFolder, "/other/folder");
    EXPECT_EQ(s.trial().storeCopy, s.copyOf("/other/folder"));
  }
}

// A trial that ends without a rollback and without a confirmation hands what its first start
// kept to the discard; the rollback and the confirmation do not.
TEST(UpdateTrial, ATrialThatEndsOtherwiseDiscardsWhatItKept) {
  struct Row {
    std::string name;
    std::function<std::string(TrialLayout&)> end;  // ends the trial; answers the program started
  };
  const std::vector<Row> rows = {
      {"current put back by hand",
       [](TrialLayout& l) {
         fs::remove(l.root + "/current");
         fs::create_directory_symlink("versions/15", l.root + "/current");
         return l.executable();
       }},
      {"the fallback is gone",
       [](TrialLayout& l) {
         fs::remove_all(l.versions() + "/15");
         return l.newProgram();
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrialLayout l;
    const std::string log = l.tmp.join("discarded");
    TrialDataHooks data{
        .keep = [](Trial& t) { t.storeCopy = "/data/folder/copy"; },
        .discard = [log](const Trial& t) { testing::writeFile(log, t.storeCopy + "\n"); }};
    EXPECT_EQ(startAs(l.newProgram(), data), 0);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(startAs(r.end(l), data), 0);
    EXPECT_FALSE(readTrial(l.root));
    EXPECT_EQ(base::readFile(log).value_or(""), "/data/folder/copy\n");
  }
}

TEST(UpdateTrial, StartsThatLeaveTheTrialAlone) {
  struct Row {
    std::string name;
    std::function<void(TrialLayout&)> prepare;
    std::function<void(TrialLayout&)> check;
  };
  const std::vector<Row> rows = {
      {"another process is updating the install",
       [](TrialLayout& l) {
         base::UniqueFd held =
             VersionedInstall(l.fallbackLayout(), ::getuid(), 15, {}).lockForUpdate().value();
         EXPECT_EQ(startAs(l.newProgram()), 0);
         EXPECT_EQ(startAs(l.newProgram()), 0);
       },
       [](TrialLayout& l) {
         EXPECT_FALSE(readTrial(l.root)->started);
         EXPECT_EQ(linkOf(l.root + "/current"), "versions/16");
       }},
      {"current put back by hand",
       [](TrialLayout& l) {
         fs::remove(l.root + "/current");
         fs::create_directory_symlink("versions/15", l.root + "/current");
         EXPECT_EQ(startAs(l.executable()), 0);
       },
       [](TrialLayout& l) {
         EXPECT_FALSE(readTrial(l.root)) << "a trial of a version not current is over";
         EXPECT_EQ(linkOf(l.root + "/current"), "versions/15");
       }},
      {"the fallback is gone",
       [](TrialLayout& l) {
         fs::remove_all(l.versions() + "/15");
         EXPECT_EQ(startAs(l.newProgram()), 0);
         EXPECT_EQ(startAs(l.newProgram()), 0);
       },
       [](TrialLayout& l) {
         EXPECT_FALSE(readTrial(l.root));
         EXPECT_EQ(linkOf(l.root + "/current"), "versions/16");
       }},
      {"a record that does not read as a trial",
       [](TrialLayout& l) {
         testing::writeFile(l.root + "/.update-trial",
                            R"({"version":"../15","fallback":"15","started":true})");
         EXPECT_EQ(startAs(l.newProgram()), 0);
       },
       [](TrialLayout& l) { EXPECT_EQ(linkOf(l.root + "/current"), "versions/16"); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrialLayout l;
    r.prepare(l);
    r.check(l);
    EXPECT_FALSE(fs::exists(l.startedLog()));
    EXPECT_FALSE(rolledBackVersion(l.fallbackLayout()));
  }
}

}  // namespace
}  // namespace tamberlow::update::native
