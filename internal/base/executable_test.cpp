#include "internal/base/executable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tamberlow::base {
namespace {

TEST(RunningExecutable, ReadsTheLinkTarget) {
  auto absolute = ExecutableFromLinkTarget("/opt/tamberlow/bin/tamberlow", "/home/u");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, "/opt/tamberlow/bin/tamberlow");
  auto relative = ExecutableFromLinkTarget("./bin/tamberlow", "/home/u");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, "/home/u/bin/tamberlow");
  EXPECT_FALSE(ExecutableFromLinkTarget("bin/tamberlow", ""));
  EXPECT_FALSE(ExecutableFromLinkTarget("", "/home/u"));
  // An executable removed or replaced since it started.
  auto deleted = ExecutableFromLinkTarget("/opt/tamberlow/bin/tamberlow (deleted)", "/home/u");
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error().text(), ::testing::HasSubstr("removed since it started"));
  // The running test program is neither a link nor removed.
  auto running = RunningExecutable();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->find(" (deleted)"), std::string::npos);
  EXPECT_NE(running->find("base_test"), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::base
