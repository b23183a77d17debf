// The relaunch at the end of main: a child that holds the data-folder lock as NewApp takes it
// and its version's lock as the application does, installs build 16 and relaunches into it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/update/linux/install.h"
#include "testing/temp_dir.h"

namespace tamberlow::app {
namespace {

namespace fs = std::filesystem;
using update::native::InstallLayout;
using update::native::VersionedInstall;

constexpr std::string_view kUsageLine =
    "context-server requires --data-root, --bundle, and --digest with no extra arguments";

void writeProgram(const std::string& path, const std::string& text) {
  testing::writeFile(path, text);
  fs::permissions(path, fs::perms(0755));
}

std::string linkOf(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

// <tmp>/app with versions/15 running through current and a staging folder for build 16;
// <tmp>/data the data folder.
struct RelaunchLayout {
  RelaunchLayout() {
    writeProgram(root + "/versions/15/bin/tamberlow",
                 fmt::format("#!/bin/sh\necho '{}' >&2\nexit 2\n", kUsageLine));
    fs::create_directory_symlink("versions/15", root + "/current");
    fs::create_directories(versions() + "/" + stagingName + "/tree/bin");
    for (const std::string& d : {root, versions()}) fs::permissions(d, fs::perms(0755));
    fs::create_directories(data);
  }
  std::string versions() const { return root + "/versions"; }
  // The staged build's program.
  void stage(const std::string& program) const {
    writeProgram(versions() + "/" + stagingName + "/tree/bin/tamberlow", program);
  }

  testing::TempDir tmp;
  std::string root = tmp.join("app");
  std::string data = tmp.join("data");
  std::string stagingName = ".staging-0011223344556677";
};

// The child's exit status; `removeTarget` removes the new program before the relaunch.
int relaunchInChild(const RelaunchLayout& l, bool removeTarget) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Started with nothing but 0-2, as a desktop launcher starts the application; what the
    // test runner handed down is not ours to judge.
    ::close_range(3, ~0U, 0);
    base::Expected<base::UniqueFd> data = lockDataFolder(l.data);
    if (!data) ::_exit(90);
    const InstallLayout layout{l.root, "15"};
    base::Expected<base::UniqueFd> version = update::native::holdVersion(layout);
    if (!version) ::_exit(91);
    VersionedInstall in(layout, ::getuid(), 15, update::native::stagedProgramRunner());
    base::UniqueFd staging(
        ::open((l.versions() + "/" + l.stagingName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    base::Expected<std::string> target = in.install(staging.get(), l.stagingName, 16, {});
    if (!target) ::_exit(92);
    update::native::requestRelaunch({.target = *target, .previous = layout});
    if (removeTarget) ::unlink(target->c_str());
    base::Status relaunched = update::native::relaunchIfRequested();
    std::string text = relaunched ? "returned" : relaunched.error().text();
    (void)base::writeAll(STDERR_FILENO, text + "\n");
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RelaunchTest, TheNewVersionStartsInTheProcessesPlaceWithNothingOfOurs) {
  RelaunchLayout l;
  const std::string out = l.tmp.join("out");
  // The new version passes the trial run, then records its arguments and descriptors and
  // takes the data-folder lock and its predecessor's version lock at once.
  l.stage(
      fmt::format("#!/bin/sh\n"
                  "if [ \"$1\" = context-server ]; then echo '{usage}' >&2; exit 2; fi\n"
                  "echo \"$0|$#\" > {out}.argv\n"
                  "exec > {out}.fds\nls -l /proc/$$/fd\n"
                  "flock -n -x {lock} true && echo data >> {out}.locks\n"
                  "flock -n -x {version} true && echo version >> {out}.locks\n"
                  "exit 0\n",
                  fmt::arg("usage", kUsageLine), fmt::arg("out", out),
                  fmt::arg("lock", l.data + "/" + std::string(DataFolderLockName)),
                  fmt::arg("version", l.versions() + "/15")));
  EXPECT_EQ(relaunchInChild(l, false), 0);
  const std::string target = l.versions() + "/16/bin/tamberlow";
  EXPECT_EQ(base::readFile(out + ".argv").value(), target + "|0\n");
  EXPECT_EQ(base::readFile(out + ".locks").value(), "data\nversion\n");
  // Besides 0-2, only what the shell itself opened to read the script.
  const std::string fds = base::readFile(out + ".fds").value();
  EXPECT_NE(fds.find(" 2 -> "), std::string::npos) << fds;
  for (std::string_view line : base::split(fds, '\n')) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string_view::npos) continue;
    std::string_view fd = line.substr(0, arrow);
    fd = fd.substr(fd.rfind(' ') + 1);
    if (fd == "0" || fd == "1" || fd == "2") continue;
    EXPECT_THAT(std::string(line), ::testing::EndsWith(target)) << line;
  }
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/16");
}

TEST(RelaunchTest, ANewVersionThatCannotStartGivesBackThePreviousOne) {
  RelaunchLayout l;
  l.stage(fmt::format("#!/bin/sh\necho '{}' >&2\nexit 2\n", kUsageLine));
  EXPECT_EQ(relaunchInChild(l, true), 1);
  EXPECT_EQ(linkOf(l.root + "/current"), "versions/15");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(l.root)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"current", "versions"}));
}

}  // namespace
}  // namespace tamberlow::app
