/*
 * Checks how the data folder is chosen and created, using made-up environments instead of the real
 * one. Tests of the choice alone call Paths, which creates nothing; those that need real folders
 * call Resolve inside a temporary folder. Between them they cover the explicit variable, the XDG
 * and home defaults, the earlier configuration folder and a folder that cannot be made.
 */
#include "internal/appdata/appdata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace tamberlow::appdata {
namespace {

// The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those would
// also differ from 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AppDataTest, DataDirCreatesThePrivateTree) {
  testing::TempDir tmp;
  Inputs in{{{"TAMBERLOW_DATA_DIR", tmp.join("data")}}, ""};
  auto p = Resolve(in);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Root, tmp.join("data"));
  EXPECT_EQ(p->Database, tmp.join("data/database/tamberlow.db"));
  for (const std::string& dir : {p->Root, p->Repositories, p->Worktrees,
                                 tmp.join("data/database"), p->Logs, p->Cache}) {
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }
}

TEST(AppDataTest, RelativeDataDirBecomesAbsolute) {
  Inputs in{{{"TAMBERLOW_DATA_DIR", "rel/dir"}}, ""};
  // Paths rather than Resolve, so that no rel/dir is left in the working directory.
  auto p = Paths(in);
  ASSERT_TRUE(p);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(p->Root, std::string(cwd) + "/rel/dir");
  for (const std::string& path : {p->Repositories, p->Worktrees, p->Database, p->Logs, p->Cache}) {
    EXPECT_EQ(path.front(), '/');
  }
}

TEST(AppDataTest, EmptyDataDirFallsBackToTheUserDataFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string fallbackHome;
    std::string want;
  };
  // The paths do not exist, so no earlier folder can be found and only the variables decide. An
  // empty TAMBERLOW_DATA_DIR counts as unset.
  const Case cases[] = {
      {{{"TAMBERLOW_DATA_DIR", ""}, {"HOME", "/nonexistent/u"}}, "",
       "/nonexistent/u/.local/share/Tamberlow"},
      {{{"XDG_DATA_HOME", "/nonexistent/data"}, {"XDG_CONFIG_HOME", "/nonexistent/cfg"},
        {"HOME", "/nonexistent/u"}},
       "",
       "/nonexistent/data/Tamberlow"},
      {{}, "/nonexistent/fallback", "/nonexistent/fallback/.local/share/Tamberlow"},
  };
  for (const Case& c : cases) {
    auto p = Paths(Inputs{c.env, c.fallbackHome});
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Root, c.want);
  }
  auto none = Paths(Inputs{});
  ASSERT_FALSE(none);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(none.error().text().rfind("resolve user data directory: ", 0), 0u);
  auto relative = Paths(Inputs{{{"XDG_DATA_HOME", "rel"}, {"HOME", "/nonexistent/u"}}, ""});
  // A relative $XDG_DATA_HOME is an error even though HOME could have given a usable folder.
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().text().find("$XDG_DATA_HOME is relative"), std::string::npos);
}

// A data folder that an earlier version made in the configuration folder stays in use until the
// new folder exists; then the new one wins, and nothing is moved or created by looking.
TEST(AppDataTest, EarlierConfigFolderIsKeptUntilTheDataFolderExists) {
  testing::TempDir tmp;
  Inputs in{{{"HOME", tmp.join("home")}}, ""};
  const std::string earlier = tmp.join("home/.config/Tamberlow");
  const std::string current = tmp.join("home/.local/share/Tamberlow");

  auto fresh = Paths(in);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->Root, current);

  // This brings the earlier folder into being, with content that must survive Resolve.
  testing::writeFile(earlier + "/database/tamberlow.db", "stored");
  auto kept = Resolve(in);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->Root, earlier);
  EXPECT_EQ(kept->Database, earlier + "/database/tamberlow.db");
  EXPECT_EQ(::access(current.c_str(), F_OK), -1) << "the new folder was made";
  EXPECT_EQ(base::readFile(kept->Database).value_or(""), "stored");

  // A file of that name is not a data folder.
  testing::TempDir other;
  testing::writeFile(other.join("home/.config/Tamberlow"), "not a folder");
  auto notFolder = Paths(Inputs{{{"HOME", other.join("home")}}, ""});
  ASSERT_TRUE(notFolder);
  EXPECT_EQ(notFolder->Root, other.join("home/.local/share/Tamberlow"));

  // mkdir makes one level at a time, so the parents come first.
  ASSERT_EQ(::mkdir(tmp.join("home/.local").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.join("home/.local/share").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(current.c_str(), 0700), 0);
  // The earlier folder still exists here, so this shows that the new one takes precedence.
  auto moved = Paths(in);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Root, current);
  EXPECT_EQ(Paths(Inputs{{{"HOME", tmp.join("home")}, {"TAMBERLOW_DATA_DIR", tmp.join("d")}}, ""})
                ->Root,
            tmp.join("d"));
}

TEST(AppDataTest, FolderThatCannotBeCreatedStops) {
  testing::TempDir tmp;
  // A plain file in the parent's place makes creation fail whatever rights the test runs with,
  // which a permission bit would not do for root.
  testing::writeFile(tmp.join("file"), "x");
  auto p = Resolve(Inputs{{{"TAMBERLOW_DATA_DIR", tmp.join("file/data")}}, ""});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text().rfind("create app data directory: ", 0), 0u) << p.error().text();
  const UnusableFolder* folder = base::as<UnusableFolder>(p.error());
  ASSERT_NE(folder, nullptr);
  // The payload names the folder that was asked for, not the file that stands in its way.
  EXPECT_EQ(folder->path, tmp.join("file/data"));
}

}  // namespace
}  // namespace tamberlow::appdata
