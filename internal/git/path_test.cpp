/*
 * Pins the path rule and the containment check with tables of accepted and refused strings; no
 * file needs to exist.
 */
#include "internal/git/path.h"

#include <gtest/gtest.h>

namespace tamberlow::git {
namespace {

TEST(ValidatePathTest, AcceptsOnlyCleanRelativeRepositoryPaths) {
  // Characters that are special in patterns are fine here, and "..a/b.." passes because dots
  // matter only when they are a whole segment.
  const char* good[] = {"a",         "src/main.go", "dir/.hidden", "caf\u00e9/\u65e5.txt",
                        ":evil.txt", "with space",  "a*b",         "..a/b..",
                        "x/y.z"};
  for (const char* p : good) EXPECT_TRUE(ValidatePath(p).has_value()) << p;
  // These are std::string so that the row with an embedded NUL keeps its three bytes. The "\x7f"
  // row is split in two literals because the hex escape would otherwise swallow the "b".
  const std::string bad[] = {"",
                             "/abs",
                             "a\\b",
                             "a//b",
                             "a/",
                             "./a",
                             "a/./b",
                             "a/../b",
                             "..",
                             ".",
                             "../x",
                             "a\tb",
                             "a\nb",
                             std::string("a\0b", 3),
                             "a\x7f"
                             "b",
                             "bad\xff"};
  for (const std::string& p : bad) {
    auto s = ValidatePath(p);
    ASSERT_FALSE(s.has_value()) << p;
    EXPECT_TRUE(s.error().sameAs(ErrUnsafeRepositoryPath));
  }
}

TEST(ContainedTest, StrictlyInside) {
  EXPECT_TRUE(Contained("/data/repositories", "/data/repositories/github.com/o/r.git"));
  // Doubled and trailing slashes vanish in cleaning, so they do not affect the answer.
  EXPECT_TRUE(Contained("/data/repositories/", "/data/repositories//x"));
  EXPECT_FALSE(Contained("/data/repositories", "/data/repositories"));
  EXPECT_FALSE(Contained("/data/repositories", "/data/repositories/.."));
  // The text starts with the folder's name but cleans to "/data/x", which lies outside.
  EXPECT_FALSE(Contained("/data/repositories", "/data/repositories/../x"));
  EXPECT_FALSE(Contained("/data/repositories", "/data/repositoriesX/y"));
  // An absolute folder and a relative path have no common root to compare.
  EXPECT_FALSE(Contained("/data/repositories", "relative"));
  EXPECT_TRUE(Contained("/", "/x"));
  EXPECT_TRUE(Contained("bundle", "bundle/diffs/f000001.patch"));
  EXPECT_FALSE(Contained("bundle", "other/x"));
}

}  // namespace
}  // namespace tamberlow::git
