/*
 * Checks the search order, the version ranking, the environment filter and the PATH editing,
 * mostly against real files, links and sockets in temporary folders. The first groups call the
 * free functions directly with literal environment lists. The ExecRunnerPathsTest group then
 * builds an ExecRunner from such a list and checks that its resolved paths and environments agree
 * with those functions, before and after SetPath and RefreshPaths. System folders of the machine
 * stay in the search, so tests that could meet an installed tool compare with an earlier result
 * instead of a fixed one.
 */
#include "internal/process/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/process/runner.h"
#include "testing/temp_dir.h"

namespace tamberlow::process {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// The system folders when nothing earlier in the list repeats them. Tests that inherit /usr/bin
// spell out a shorter list, because the duplicate is dropped from this part.
const std::vector<std::string> kSystemDirs = {
    "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin", "/bin",
    "/usr/sbin",         "/sbin"};

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The home folders searched when there are no fnm variables, no nvm and no fnm installations.
std::vector<std::string> plainHomeDirs(const std::string& home) {
  // The order matters as much as the content: three fnm default aliases, then the fixed home
  // folders in the order of the table in executableSearchDirs. A folder added there has to be
  // added here at the same place.
  return {
      home + "/Library/Application Support/fnm/aliases/default/bin",
      home + "/.local/share/fnm/aliases/default/bin",
      home + "/.fnm/aliases/default/bin",
      home + "/.local/bin",
      home + "/.nix-profile/bin",
      home + "/.asdf/shims",
      home + "/.local/share/mise/shims",
      home + "/.volta/bin",
      home + "/.bun/bin",
      home + "/.npm-global/bin",
      home + "/.local/share/pnpm",
      home + "/Library/pnpm",
  };
}

// The mode is set by chmod after writing, which the umask does not touch, so a mode such as 0644
// or 0701 arrives exactly as asked.
void makeExecutable(const std::string& path, mode_t mode = 0755) {
  testing::writeFile(path, "#!/bin/sh\necho " + path + "\n");
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> entriesNamed(const EnvList& env, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    // The "=" keeps a longer name with the same beginning from matching.
    if (e.starts_with(std::string(name) + "=")) out.push_back(e);
  }
  return out;
}

// Of the first PATH entry, "relative/bin", the missing folder, the empty element from "::" and the
// second /usr/bin drop out, and the trailing slash of the last element is cleaned away. The
// "ignored" folder does exist, so its absence shows that the second PATH entry is not read.
TEST(SearchDirsTest, InheritedPathKeepsExistingAbsoluteFoldersOnce) {
  testing::TempDir dir;
  EnvList source = {
      "PATH=/usr/bin:relative/bin:" + dir.join("missing") + "::/usr/bin:" + dir.path() + "/",
      "PATH=" + dir.join("ignored")};
  ::mkdir(dir.join("ignored").c_str(), 0700);
  // No usable home: only the inherited and the system folders.
  EXPECT_THAT(executableSearchDirs(source, ""),
              ElementsAreArray(concat({{"/usr/bin", dir.path()},
                                       {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin",
                                        "/bin", "/usr/sbin", "/sbin"}})));
}

// The home folders come from the second argument; the search itself does not read the HOME entry.
// They are expected although the temporary home is empty, since home folders are listed without
// checking the disk.
TEST(SearchDirsTest, HomeFoldersComeBetweenInheritedAndSystemFolders) {
  testing::TempDir home;
  EnvList source = {"HOME=" + home.path(), "PATH=/usr/bin"};
  EXPECT_THAT(executableSearchDirs(source, home.path()),
              ElementsAreArray(concat({{"/usr/bin"},
                                       plainHomeDirs(home.path()),
                                       {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin",
                                        "/bin", "/usr/sbin", "/sbin"}})));
}

// The system folders are listed unchecked as well, so the expectation does not depend on what the
// machine has.
TEST(SearchDirsTest, RelativeOrMissingHomeSearchesNoHomeFolder) {
  for (std::string home : {"", "relative/home"}) {
    EXPECT_THAT(executableSearchDirs({}, home), ElementsAreArray(kSystemDirs)) << home;
  }
}

TEST(SearchDirsTest, FnmRootsFromTheEnvironmentComeFirst) {
  std::string home = "/home/u";
  // The empty FNM_DIR is passed over for the next one, which cleans to /opt/fnm2, while the second
  // XDG_DATA_HOME is ignored because the first is already absolute. The XDG root comes first in
  // the result although FNM_DIR stands first here: the code fixes the order, not the list.
  EnvList source = {"FNM_DIR=", "XDG_DATA_HOME=/data//x/", "FNM_DIR=/opt/fnm/../fnm2",
                    "XDG_DATA_HOME=/ignored"};
  std::vector<std::string> dirs = executableSearchDirs(source, home);
  // Must stop the test on failure, because the next statement takes iterators up to the fifth
  // element.
  ASSERT_GE(dirs.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(dirs.begin(), dirs.begin() + 5),
              ElementsAre("/data/x/fnm/aliases/default/bin", "/opt/fnm2/aliases/default/bin",
                          "/home/u/Library/Application Support/fnm/aliases/default/bin",
                          "/home/u/.local/share/fnm/aliases/default/bin",
                          "/home/u/.fnm/aliases/default/bin"));

  // A relative FNM_DIR is passed over.
  std::vector<std::string> relative = executableSearchDirs({"FNM_DIR=fnm"}, home);
  EXPECT_EQ(relative.front(), "/home/u/Library/Application Support/fnm/aliases/default/bin");
}

TEST(SearchDirsTest, NodeInstallationsNewestVersionFirst) {
  testing::TempDir home;
  std::string nvm = home.join(".nvm/versions/node");
  // By bytes v20.9.0 would rank above v20.11.1, so the expected order shows that numbers are
  // compared. ".hidden-v99" does not begin with "v" and a digit, so it has no version parts and
  // ranks last, yet it is still listed.
  for (const char* v : {"v18.19.0", "v20.11.1", "v20.9.0", ".hidden-v99"}) {
    ASSERT_TRUE(base::makeDirs(nvm + "/" + v + "/bin"));
  }
  testing::writeFile(nvm + "/v21.0.0", "a file, not an installation");
  std::string fnm = home.join(".fnm/node-versions");
  ASSERT_TRUE(base::makeDirs(fnm + "/v22.1.0/installation/bin"));
  // The highest version of all, but without installation/bin it yields no path.
  ASSERT_TRUE(base::makeDirs(fnm + "/v23.0.0/no-installation"));
  // Versions are ranked within one root only: this v16.0.0 is still expected before v20.11.1 from
  // .nvm, since the .config/nvm root is searched earlier.
  ASSERT_TRUE(base::makeDirs(home.join(".config/nvm/versions/node/v16.0.0/bin")));

  std::vector<std::string> dirs = executableSearchDirs({}, home.path());
  std::vector<std::string> expected =
      concat({plainHomeDirs(home.path()),
              {home.join(".config/nvm/versions/node/v16.0.0/bin"), nvm + "/v20.11.1/bin",
               nvm + "/v20.9.0/bin", nvm + "/v18.19.0/bin", nvm + "/.hidden-v99/bin",
               fnm + "/v22.1.0/installation/bin"},
              kSystemDirs});
  EXPECT_THAT(dirs, ElementsAreArray(expected));

  // codex installed in two of them resolves to the newest.
  makeExecutable(nvm + "/v18.19.0/bin/codex");
  makeExecutable(nvm + "/v20.9.0/bin/codex");
  // v20.11.1 stands earlier in the list but holds no codex, so the lookup moves on to v20.9.0.
  EXPECT_EQ(resolveExecutable(dirs, "codex"), nvm + "/v20.9.0/bin/codex");
}

TEST(VersionTest, VersionParts) {
  struct Case {
    std::string path;
    std::vector<long long> parts;
  };
  // In the fourth and fifth cases the scan from the end passes over "v", "vx" and "v20abc.1"
  // before it settles on v7 and v8. "20.1.0" lacks the "v", and the long row of nines does not fit
  // in 64 bits, so both give no parts.
  std::vector<Case> cases = {
      {"/h/.nvm/versions/node/v20.11.1/bin", {20, 11, 1}},
      {"/h/node/v18.19.0-rc/bin", {18, 19}},
      {"/h/v1.2/v3/bin", {3}},
      {"/h/v7/vx/v/bin", {7}},
      {"/h/v8/v20abc.1/bin", {8}},
      {"/h/node/20.1.0/bin", {}},
      {"/h/node/v/bin", {}},
      {"", {}},
      {"/h/v99999999999999999999/bin", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(versionParts(c.path), c.parts) << c.path;
}

TEST(VersionTest, CompareNumericallyThenByBytes) {
  // 11 is greater than 9 as a number, although '1' sorts before '9' as a byte.
  EXPECT_GT(compareVersionPath("/n/v20.11.1/bin", "/n/v20.9.0/bin"), 0);
  EXPECT_GT(compareVersionPath("/n/v10.0.0/bin", "/n/v9.9.9/bin"), 0);
  // The missing parts of v20 count as 0, so the third comparison is 0 against 1.
  EXPECT_LT(compareVersionPath("/n/v20/bin", "/n/v20.0.1/bin"), 0);
  // Equal versions (a missing part counts as 0) fall back to the bytes.
  // ('/' sorts after '.').
  EXPECT_GT(compareVersionPath("/n/v20/bin", "/n/v20.0.0/bin"), 0);
  // Swapping the arguments must flip the sign, which sorting with this function relies on.
  EXPECT_LT(compareVersionPath("/n/v20.0.0/bin", "/n/v20/bin"), 0);
  EXPECT_LT(compareVersionPath("/a/v20/bin", "/b/v20/bin"), 0);
  EXPECT_EQ(compareVersionPath("/n/v20/bin", "/n/v20/bin"), 0);
  // A path without a version compares like one made of zeros, so even v0.0.1 ranks above it.
  EXPECT_LT(compareVersionPath("/n/none/bin", "/n/v0.0.1/bin"), 0);
}

// Folders a, b and c each hold a "git" that must be refused for a different reason, so reaching d
// proves that all three were passed over. The lookup without d confirms it by finding nothing.
TEST(ResolveTest, PassesOverFilesThatCannotRunAndFolders) {
  testing::TempDir dir;
  std::string a = dir.join("a"), b = dir.join("b"), c = dir.join("c"), d = dir.join("d");
  makeExecutable(a + "/git", 0644);         // no execute bit
  ASSERT_TRUE(base::makeDirs(b + "/git"));  // a folder
  ASSERT_TRUE(base::makeDirs(c));
  ::symlink(dir.join("nowhere").c_str(), (c + "/git").c_str());  // a broken link
  makeExecutable(d + "/git", 0701);                              // only the others' bit
  EXPECT_EQ(resolveExecutable({a, b, c, d}, "git"), d + "/git");
  EXPECT_EQ(resolveExecutable({a, b, c}, "git"), "");
  EXPECT_FALSE(isExecutable(b + "/git"));
  EXPECT_TRUE(isExecutable(d + "/git"));
}

// Binding a Unix socket to a path creates the socket file that validSocket looks for. Nothing
// listens or connects, because the check looks at the file's type alone.
class Socket {
 public:
  explicit Socket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array. snprintf keeps the copy within it and ends it with NUL, so
    // the path has to be short enough to fit for the socket to appear under that name.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool bound() const { return bound_; }

 private:
  base::UniqueFd fd_;
  // Tests assert this first; without a bound socket, a dropped SSH_AUTH_SOCK entry would say
  // nothing about the filter.
  bool bound_ = false;
};

TEST(EnvironmentTest, EachToolGetsOnlyItsNames) {
  testing::TempDir dir;
  std::string sock = dir.join("agent.sock");
  Socket agent(sock);
  ASSERT_TRUE(agent.bound());
  // Mixes entries allowed for some tool with ones on no list, such as GH_TOKEN, LD_PRELOAD and
  // GIT_DIR. It also holds an entry without "=", an empty LC_ALL that must survive, a repeated
  // USER and a second PATH.
  EnvList source = {
      "HOME=/home/u",
      "PATH=/usr/bin",
      "USER=u",
      "TMPDIR=/tmp/u",
      "LANG=C.UTF-8",
      "LC_ALL=",
      "SSL_CERT_FILE=/c.pem",
      "SSL_CERT_DIR=/certs",
      "SSH_AUTH_SOCK=" + sock,
      "GH_HOST=ghe.example",
      "GH_CONFIG_DIR=/gh",
      "GH_TOKEN=secret",
      "CODEX_HOME=/codex",
      "OPENAI_API_KEY=sk-1",
      "ANTHROPIC_API_KEY=sk-2",
      "CLAUDE_CONFIG_DIR=/cl",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus",
      "XDG_RUNTIME_DIR=/run/u",
      "XDG_CONFIG_HOME=/home/u/.config",
      "LD_PRELOAD=/evil.so",
      "GIT_DIR=/elsewhere",
      "no-equals-sign",
      "USER=second",
      "PATH=/second",
  };
  // The filter keeps the source order and does not merge duplicates. These entries therefore lead
  // each result, while "USER=second" follows the tool's own names and is written out in each
  // expectation.
  const EnvList common = {"HOME=/home/u",       "USER=u",  "TMPDIR=/tmp/u",
                          "LANG=C.UTF-8",       "LC_ALL=", "SSL_CERT_FILE=/c.pem",
                          "SSL_CERT_DIR=/certs"};
  auto env = [&](std::string_view tool) { return minimalEnvironment(source, tool, "/a:/b"); };

  EXPECT_EQ(env("git"),
            concat({{common},
                    {"SSH_AUTH_SOCK=" + sock, "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus",
                     "XDG_RUNTIME_DIR=/run/u", "XDG_CONFIG_HOME=/home/u/.config", "USER=second",
                     "PATH=/a:/b"}}));
  EXPECT_EQ(env("gh"),
            concat({{common},
                    {"GH_HOST=ghe.example", "GH_CONFIG_DIR=/gh",
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus", "XDG_RUNTIME_DIR=/run/u",
                     "XDG_CONFIG_HOME=/home/u/.config", "USER=second", "PATH=/a:/b"}}));
  EXPECT_EQ(env("codex"),
            concat({{common},
                    {"CODEX_HOME=/codex", "OPENAI_API_KEY=sk-1", "USER=second", "PATH=/a:/b"}}));
  EXPECT_EQ(
      env("claude"),
      concat({{common},
              {"ANTHROPIC_API_KEY=sk-2", "CLAUDE_CONFIG_DIR=/cl", "USER=second", "PATH=/a:/b"}}));
  for (const char* tool : {"git", "gh", "codex", "claude"}) {
    // Both inherited PATH entries must be gone and the given one must come last; the runner tests
    // below read PATH with back().
    EXPECT_THAT(entriesNamed(env(tool), "PATH"), ElementsAre("PATH=/a:/b")) << tool;
    EXPECT_EQ(env(tool).back(), "PATH=/a:/b");
  }
}

TEST(EnvironmentTest, AgentSocketMustBeARealSocket) {
  testing::TempDir dir;
  testing::writeFile(dir.join("file"), "");
  std::string sock = dir.join("s");
  Socket agent(sock);
  ASSERT_TRUE(agent.bound());
  ::symlink(sock.c_str(), dir.join("link").c_str());
  struct Case {
    std::string value;
    bool kept;
  };
  // The link is kept because the check follows it to the socket. The file and the folder exist and
  // are absolute, so their type alone gets them refused; the relative name fails before the disk
  // is consulted.
  for (const Case& c : std::vector<Case>{{sock, true},
                                         {dir.join("link"), true},
                                         {dir.join("file"), false},
                                         {dir.join("missing"), false},
                                         {"", false},
                                         {"relative.sock", false},
                                         {dir.path(), false}}) {
    EnvList env = minimalEnvironment({"SSH_AUTH_SOCK=" + c.value}, "git", "/bin");
    EXPECT_EQ(entriesNamed(env, "SSH_AUTH_SOCK").size(), c.kept ? 1u : 0u) << c.value;
  }
}

TEST(EnvironmentTest, PrependPath) {
  struct Case {
    EnvList env;
    std::string dir;
    EnvList want;
  };
  // In the fourth case "/c" is already in the second PATH entry but is still added to the first,
  // as the function looks no further than that one.
  std::vector<Case> cases = {
      {{"A=1", "PATH=/a:/b"}, "/c", {"A=1", "PATH=/c:/a:/b"}},
      {{"PATH=/a:/b"}, "/b", {"PATH=/a:/b"}},
      {{"PATH=/a:/b"}, "/b/", {"PATH=/b/:/a:/b"}},  // exact element match only
      {{"PATH=/a", "PATH=/c"}, "/c", {"PATH=/c:/a", "PATH=/c"}},
      {{"A=1"}, "/c", {"A=1", "PATH=/c"}},
  };
  for (Case& c : cases) {
    // The list is edited in place, so the cases are walked by non-const reference.
    prependPath(c.env, c.dir);
    EXPECT_EQ(c.env, c.want) << c.dir;
  }
}

TEST(HomeTest, FirstAbsoluteHomeEntryElseTheFallback) {
  // The empty and relative entries are passed over. In the third value the double slash and "."
  // vanish and "x" is cancelled by "..", which leaves /home/u; "/other" is not reached.
  EXPECT_EQ(userHomeDir({"HOME=", "HOME=rel", "HOME=/home//u/./x/../", "HOME=/other"}, "/fb"),
            "/home/u");
  EXPECT_EQ(userHomeDir({"HOME=relative"}, "/fallback"), "/fallback");
  EXPECT_EQ(userHomeDir({}, ""), "");
  // "HOMEX" merely begins like HOME and does not count, and the fallback comes back unchanged even
  // though it is relative.
  EXPECT_EQ(userHomeDir({"HOMEX=/x"}, "fb"), "fb");
}

// The runner's tables over an injected environment.
class ExecRunnerPathsTest : public ::testing::Test {
 protected:
  // GoogleTest creates a new fixture object for each test, so no files carry over from one test to
  // the next.
  testing::TempDir dir_;
};

// The gh in "early" has no execute bit, so the one in "late" is found. The relative HOME is
// unusable for the runner's own search, which takes the fallback, yet it reaches the tools as it
// stands, since the filter judges that entry by its name alone.
TEST_F(ExecRunnerPathsTest, TablesFollowTheSearch) {
  std::string early = dir_.join("early"), late = dir_.join("late");
  makeExecutable(early + "/gh", 0644);
  makeExecutable(late + "/gh");
  makeExecutable(late + "/codex");
  ExecRunner runner({"PATH=" + early + ":" + late, "HOME=relative", "OPENAI_API_KEY=k"},
                    "/nonexistent-home");
  EXPECT_EQ(runner.Home(), "/nonexistent-home");
  EXPECT_EQ(*runner.ResolvedPath("gh"), late + "/gh");
  EXPECT_EQ(*runner.ResolvedPath("codex"), late + "/codex");
  // The tools get the whole search list joined with ":", home and system folders included, not the
  // inherited PATH value.
  std::string pathValue =
      base::join(executableSearchDirs({"PATH=" + early + ":" + late}, "/nonexistent-home"), ":");
  EXPECT_EQ(runner.Environment("codex"),
            (EnvList{"HOME=relative", "OPENAI_API_KEY=k", "PATH=" + pathValue}));
  EXPECT_EQ(runner.Environment("gh"), (EnvList{"HOME=relative", "PATH=" + pathValue}));

  auto bad = runner.ResolvedPath("bash");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "tool \"bash\" is not allowed");
}

TEST_F(ExecRunnerPathsTest, SetPathThenRefreshPaths) {
  std::string searched = dir_.join("searched"), outside = dir_.join("outside");
  makeExecutable(searched + "/codex");
  makeExecutable(outside + "/codex");
  ExecRunner runner({"PATH=" + searched}, "");
  // PATH is the last entry of an environment, so back() fetches it; substr(5) further down cuts
  // off "PATH=".
  std::string before = runner.Environment("codex").back();
  ASSERT_EQ(*runner.ResolvedPath("codex"), searched + "/codex");

  std::string given = outside + "//./codex";  // kept exactly as given
  ASSERT_TRUE(runner.SetPath("codex", given));
  EXPECT_EQ(*runner.ResolvedPath("codex"), given);
  // The path is kept as given, but the folder put in front is the cleaned one, without "//.".
  EXPECT_EQ(runner.Environment("codex").back(), "PATH=" + outside + ":" + before.substr(5));
  // Other tools keep their environment.
  EXPECT_EQ(runner.Environment("claude").back(), before);

  // Already in PATH: not added twice.
  makeExecutable(searched + "/claude");
  ASSERT_TRUE(runner.SetPath("claude", searched + "/claude"));
  EXPECT_EQ(runner.Environment("claude").back(), before);

  // A refresh repeats the search, which discards the path set by hand together with the folder
  // added for it.
  runner.RefreshPaths();
  EXPECT_EQ(*runner.ResolvedPath("codex"), searched + "/codex");
  EXPECT_EQ(runner.Environment("codex").back(), before);
}

TEST_F(ExecRunnerPathsTest, SetPathRefusals) {
  makeExecutable(dir_.join("bin/tool"));
  makeExecutable(dir_.join("bin/plain"), 0600);
  ExecRunner runner({}, "");
  // Whether git is installed depends on the machine, so the test compares the state before and
  // after the refusals instead of expecting a fixed path.
  auto before = runner.ResolvedPath("git");
  struct Case {
    std::string tool;
    std::string path;
  };
  std::vector<Case> cases = {
      {"git", "bin/tool"},
      {"git", ""},
      {"git", dir_.join("bin/tool") + std::string("\0x", 2)},
      {"git", dir_.join("bin")},
      {"git", dir_.join("bin/plain")},
      {"git", dir_.join("bin/missing")},
      {"bash", dir_.join("bin/tool")},
  };
  for (const Case& c : cases) {
    auto st = runner.SetPath(c.tool, c.path);
    ASSERT_FALSE(st) << c.tool << " " << c.path;
    EXPECT_EQ(st.error().text(), "invalid tool path");
  }
  auto after = runner.ResolvedPath("git");
  EXPECT_EQ(before.has_value(), after.has_value());
  if (before && after) {
    EXPECT_EQ(*before, *after);
  }
}

TEST_F(ExecRunnerPathsTest, ToolInstalledLaterIsFoundAtTheNextRefresh) {
  std::string bin = dir_.join("bin");
  ASSERT_TRUE(base::makeDirs(bin));
  ExecRunner runner({"PATH=" + bin}, "");
  // May be empty or a claude installed elsewhere on the machine, hence value_or and the comparison
  // with this value later.
  std::string before = runner.ResolvedPath("claude").value_or("");
  EXPECT_NE(before, bin + "/claude");
  makeExecutable(bin + "/claude");
  // The answer comes from the table filled by the last search, so a new file on disk does not
  // change it yet.
  EXPECT_EQ(runner.ResolvedPath("claude").value_or(""), before);  // not before the refresh
  runner.RefreshPaths();
  EXPECT_EQ(*runner.ResolvedPath("claude"), bin + "/claude");
}

TEST_F(ExecRunnerPathsTest, ConcurrentRefreshesAndReads) {
  makeExecutable(dir_.join("bin/gh"));
  ExecRunner runner({"PATH=" + dir_.join("bin")}, "");
  // Declared after the runner and therefore destroyed before it: the jthread destructors join, so
  // no thread outlives the runner it uses.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) runner.RefreshPaths();
    });
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        // The files do not change during the 200 refreshes, so each of the 800 reads must see the
        // same path; a table seen empty or half filled during a refresh would fail here.
        EXPECT_EQ(*runner.ResolvedPath("gh"), dir_.join("bin/gh"));
        EXPECT_THAT(runner.Environment("gh"), Not(IsEmpty()));
      }
    });
  }
}

}  // namespace
}  // namespace tamberlow::process
