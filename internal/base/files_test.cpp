/*
 * Exercises the file helpers on a real temporary folder: permission bits of created folders and
 * files, visibility of an atomic write before and after commit, the read limit and the path
 * functions.
 */
#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace tamberlow::base {
namespace {

mode_t modeOf(const std::string& path) {
  // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FilesTest, MakeDirsCreatesEachMissingComponentPrivately) {
  testing::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.join("keep").c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so chmod makes 0755 certain.
  ASSERT_EQ(::chmod(tmp.join("keep").c_str(), 0755), 0);
  ASSERT_TRUE(makeDirs(tmp.join("keep/a/b")));
  EXPECT_EQ(modeOf(tmp.join("keep")), 0755u);  // existing folders keep their mode
  EXPECT_EQ(modeOf(tmp.join("keep/a")), 0700u);
  EXPECT_EQ(modeOf(tmp.join("keep/a/b")), 0700u);
  ASSERT_TRUE(makeDirs(tmp.join("keep/a/b")));  // idempotent

  testing::writeFile(tmp.join("file"), "x");
  // The component "file" exists but is no folder, so the walk stops there before trying "sub".
  auto s = makeDirs(tmp.join("file/sub"));
  ASSERT_FALSE(s);
  EXPECT_EQ(errnoOf(s.error()), ENOTDIR);
}

TEST(FilesTest, AtomicFileIsInvisibleUntilCommitAndRemovedWithout) {
  testing::TempDir tmp;
  std::string path = tmp.join("out.json");
  {
    auto f = AtomicFile::create(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("half"));
  }  // no commit
  // The block's end destroyed the uncommitted file, and the final path was never created.
  EXPECT_FALSE(readFile(path).has_value());
  ASSERT_TRUE(writeFileAtomic(path, "whole"));
  EXPECT_EQ(*readFile(path), "whole");
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(writeFileAtomic(path, "again"));
  EXPECT_EQ(*readFile(path), "again");
  // "again" has 5 bytes, over the limit of 3.
  EXPECT_FALSE(readFile(path, 3).has_value());
}

TEST(FilesTest, PathHelpers) {
  EXPECT_EQ(dirName("/a/b/c.db"), "/a/b");
  EXPECT_EQ(dirName("c.db"), ".");
  EXPECT_EQ(dirName("/c.db"), "/");
  EXPECT_EQ(baseName("/a/b/c.db"), "c.db");
  auto abs = absolutePath("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->front(), '/');
  EXPECT_EQ(abs->substr(abs->size() - 2), "/y");
}

}  // namespace
}  // namespace tamberlow::base
