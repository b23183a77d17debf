#include "internal/appdata/appdata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace tamberlow::appdata {
namespace {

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
  auto p = Paths(in);
  ASSERT_TRUE(p);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(p->Root, std::string(cwd) + "/rel/dir");
  for (const std::string& path : {p->Repositories, p->Worktrees, p->Database, p->Logs, p->Cache}) {
    EXPECT_EQ(path.front(), '/');
  }
}

TEST(AppDataTest, EmptyDataDirFallsBackToTheConfigFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string fallbackHome;
    std::string want;
  };
  const Case cases[] = {
      {{{"TAMBERLOW_DATA_DIR", ""}, {"HOME", "/home/u"}}, "", "/home/u/.config/Tamberlow"},
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "", "/x/cfg/Tamberlow"},
      {{}, "/home/fallback", "/home/fallback/.config/Tamberlow"},
  };
  for (const Case& c : cases) {
    auto p = Paths(Inputs{c.env, c.fallbackHome});
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Root, c.want);
  }
  auto none = Paths(Inputs{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text().rfind("resolve user config directory: ", 0), 0u);
}

TEST(AppDataTest, FolderThatCannotBeCreatedStops) {
  testing::TempDir tmp;
  testing::writeFile(tmp.join("file"), "x");
  auto p = Resolve(Inputs{{{"TAMBERLOW_DATA_DIR", tmp.join("file/data")}}, ""});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text().rfind("create app data directory: ", 0), 0u) << p.error().text();
}

}  // namespace
}  // namespace tamberlow::appdata
