/*
 * Exercises the notices lookup with a NoticesEnvironment of lambdas, so no desktop viewer starts
 * and the executable path is a made-up one in a temporary folder. The open test takes one
 * environment through successive states, each building on the files left by the last, and compares
 * whole error texts.
 */
#include "app/third_party_notices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace tamberlow::app {
namespace {

TEST(ThirdPartyNotices, PathBesideTheExecutable) {
  EXPECT_EQ(thirdPartyNoticesPath("/opt/tamberlow/bin/tamberlow"),
            "/opt/tamberlow/share/tamberlow/ThirdPartyNotices.txt");
  // The folder /usr/bin/../bin joined with .. and share cleans to /usr/share, with no dot segments
  // left.
  EXPECT_EQ(thirdPartyNoticesPath("/usr/bin/../bin/tamberlow"),
            "/usr/share/tamberlow/ThirdPartyNotices.txt");
}

TEST(ThirdPartyNotices, OpensTheRegularFileAndReportsEachFailure) {
  testing::TempDir tmp;
  std::string exe = tmp.join("bin/tamberlow");
  std::string notices = tmp.join("share/tamberlow/ThirdPartyNotices.txt");
  std::vector<std::string> opened;
  NoticesEnvironment env;
  env.executablePath = [&]() -> base::Expected<std::string> { return exe; };
  env.open = [&](const base::Context&, const std::string& path) -> base::Status {
    opened.push_back(path);
    return {};
  };
  auto ctx = base::Context::background();

  // Missing file.
  auto missing = openThirdPartyNotices(ctx, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "locate bundled third-party notices: stat " + notices + ": no such file or directory");

  // A folder in its place.
  ASSERT_EQ(::mkdir(tmp.join("share").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.join("share/tamberlow").c_str(), 0700), 0);
  // A folder passes stat, so it has to be refused by its type, with a message of its own.
  ASSERT_EQ(::mkdir(notices.c_str(), 0700), 0);
  auto folder = openThirdPartyNotices(ctx, env);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "bundled third-party notices are not a regular file: " + notices);
  // Frees the path for the regular file; share/tamberlow stays in place to hold it.
  ASSERT_EQ(::rmdir(notices.c_str()), 0);

  testing::writeFile(notices, "notices\n");
  EXPECT_TRUE(openThirdPartyNotices(ctx, env));
  // One entry after three calls: both failures returned before the viewer was asked.
  EXPECT_EQ(opened, std::vector<std::string>{notices});

  // The notices file is still in place, so this error can only come from the viewer.
  env.open = [](const base::Context&, const std::string&) -> base::Status {
    return base::fail("no application handles text/plain");
  };
  auto viewer = openThirdPartyNotices(ctx, env);
  ASSERT_FALSE(viewer);
  EXPECT_EQ(viewer.error().text(),
            "open bundled third-party notices " + notices + ": no application handles text/plain");

  // An empty path returned without an error counts as a failure too, with its own reason.
  env.executablePath = []() -> base::Expected<std::string> { return std::string(); };
  EXPECT_EQ(openThirdPartyNotices(ctx, env).error().text(),
            "locate Tamberlow executable: cannot find executable path");
  env.executablePath = []() -> base::Expected<std::string> { return base::fail("readlink failed"); };
  EXPECT_EQ(openThirdPartyNotices(ctx, env).error().text(),
            "locate Tamberlow executable: readlink failed");
}

// The About window's licence: the installed notices in full, or where they were looked for.
TEST(ThirdPartyNotices, AboutLicenseHoldsTheNoticesOrSaysWhereTheyAreMissing) {
  testing::TempDir tmp;
  std::string exe = tmp.join("bin/tamberlow");
  std::string notices = tmp.join("share/tamberlow/ThirdPartyNotices.txt");
  NoticesEnvironment env;
  // open stays unset: building the licence text needs no viewer, and calling an empty
  // std::function would throw.
  env.executablePath = [&]() -> base::Expected<std::string> { return exe; };

  std::string missing = aboutLicenseText(env);
  EXPECT_NE(missing.find("open-source software"), std::string::npos) << missing;
  EXPECT_NE(missing.find("(looked for " + notices + ")"), std::string::npos) << missing;

  testing::writeFile(notices, "react\nMIT License\n");
  std::string text = aboutLicenseText(env);
  // A blank line parts the introduction from the file's text, which keeps its final newline.
  EXPECT_TRUE(text.ends_with("\n\nreact\nMIT License\n")) << text;

  env.executablePath = []() -> base::Expected<std::string> { return base::fail("readlink failed"); };
  EXPECT_NE(aboutLicenseText(env).find("path is unknown"), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::app
