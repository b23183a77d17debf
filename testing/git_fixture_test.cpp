/*
 * Runs the fixture's git repositories through real git commands and compares the output with
 * literal text. The first test repeats one history in two folders to show that commit ids repeat.
 * The second follows a pull request from an upstream through a fork and back, then into a bare
 * clone. The third asks for one branch by three addresses through the fixture's runner.
 * buildHistory supplies the history for the first and third, and its return value is the id they
 * look for.
 */
#include "testing/git_fixture.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/process/runner.h"
#include "testing/temp_dir.h"

namespace tamberlow::testing {
namespace {

// Leaves the origin on feature with two commits and returns the id of the second, whose tree has a
// changed file and an executable one.
std::string buildHistory(GitFixture& fx) {
  GitOrigin& o = fx.origin("Octo", "Widgets");
  o.write("a.txt", "one\n");
  o.commit("first");
  o.checkout("feature");
  o.write("a.txt", "one\ntwo\n").write("run.sh", "#!/bin/sh\n").setExecutable("run.sh", true);
  return o.commit("second");
}

TEST(GitFixtureTest, CommitsAreReproducibleAndPinned) {
  TempDir a, b;
  // The two fixtures live under different paths. A commit id covers tree, parent, names, dates and
  // message, so equal ids show that none of these depends on the folder or the time of the run.
  GitFixture fa(a.path()), fb(b.path());
  std::string shaA = buildHistory(fa);
  std::string shaB = buildHistory(fb);
  EXPECT_EQ(shaA, shaB);
  EXPECT_EQ(shaA.size(), 40u);
  EXPECT_TRUE(base::isHex(shaA));

  GitOrigin& o = fa.origin("Octo", "Widgets");
  std::string line = o.git({"log", "-1", "--format=%an|%ae|%cn|%ce|%aI|%cI", shaA});
  EXPECT_EQ(line,
            "Ada Fixture|ada@fixture.invalid|Cy Committer|cy@fixture.invalid|"
            "2024-03-01T14:01:00+02:00|2024-03-01T14:01:00+02:00\n");
  EXPECT_EQ(o.currentBranch(), "feature");
  // An ls-tree line starts with the six-digit mode; 100755 is an executable file, so setExecutable
  // reached the commit.
  EXPECT_EQ(o.git({"ls-tree", "HEAD", "run.sh"}).substr(0, 6), "100755");
}

TEST(GitFixtureTest, PullHeadsForksAndOddNames) {
  TempDir dir;
  GitFixture fx(dir.path());
  GitOrigin& up = fx.origin("Octo", "Widgets");
  // A leading colon and a star have special meaning in git pathspecs, so these names show that
  // write and commit take paths literally.
  up.write(":evil.txt", "colon\n").write("evil.txt", "plain\n").write("a*b.txt", "star\n");
  up.write("tab\there.txt", "tab\n").write("new\nline.txt", "newline\n");
  // The length is given because a string built from the bare literal would stop at its leading
  // zero byte.
  up.write("bin.dat", std::string("\0\1\2", 3)).symlink("link", "evil.txt");
  std::string base = up.commit("base");
  // With -z names end in a zero byte and are not quoted, so the name holding a line feed remains
  // one piece.
  std::string names = up.git({"ls-tree", "-z", "--name-only", "HEAD"});
  EXPECT_EQ(base::split(names, '\0').size(), 8u);  // seven names and the final empty piece

  GitOrigin& fork = fx.fork(up, "forker");
  // Comparing addresses shows that a second request returns the same fork, not a copy.
  EXPECT_EQ(&fx.fork(up, "forker"), &fork);
  EXPECT_EQ(fork.resolve("main"), base);
  fork.checkout("topic");
  fork.write("evil.txt", "changed\n");
  std::string head = fork.commit("topic");

  FixturePullRequest pr = fx.pullRequest(up, 3, "main", fork, "topic");
  EXPECT_EQ(pr.ref.Number, 3);
  EXPECT_EQ(pr.ref.Repository.Owner, "Octo");
  EXPECT_EQ(pr.revisions.BaseSHA, base);
  EXPECT_EQ(pr.revisions.HeadSHA, head);
  EXPECT_EQ(pr.revisions.HeadRepository.Owner, "forker");
  // The commit was made in the fork, yet the upstream must resolve it under the pull request's own
  // ref.
  EXPECT_EQ(up.resolve("refs/pull/3/head"), head);

  // Forks continue the upstream's dates.
  EXPECT_EQ(fork.git({"log", "-1", "--format=%aI", head}), "2024-03-01T14:01:00+02:00\n");

  up.addGitlink("vendor/lib", base);
  up.write("x.txt", "x\n");
  up.commit("with a submodule");
  // Mode 160000 marks a gitlink, an entry that names a commit instead of holding content.
  EXPECT_EQ(up.git({"ls-tree", "HEAD", "vendor/lib"}).substr(0, 6), "160000");
  std::string bare = fx.bareClone(up, dir.join("bare/w.git"));
  // rev-parse prints a line per argument, so one call checks that the clone is bare and that it
  // carries the pull request's ref.
  GitRun check = runFixtureGit(bare, {"rev-parse", "--is-bare-repository", "refs/pull/3/head"});
  EXPECT_EQ(check.out, "true\n" + head + "\n");
}

TEST(GitFixtureTest, HomeSendsGitHubAddressesToTheOrigins) {
  TempDir dir;
  GitFixture fx(dir.path());
  std::string sha = buildHistory(fx);
  GitOrigin& o = fx.origin("Octo", "Widgets");
  auto runner = fx.newRunner();
  // HTTPS, SSH and the fixture's own form must all lead to the same branch tip.
  for (const std::string& address : {GitFixture::githubHTTPS(o.ref()),
                                     GitFixture::githubSSH(o.ref()), fx.remoteURL()(o.ref())}) {
    process::Command cmd;
    cmd.Tool = "git";
    cmd.Args = {"ls-remote", address, "refs/heads/feature"};
    process::Outcome out = runner->Run(base::Context::background(), cmd);
    ASSERT_TRUE(out.ok()) << address << ": " << out.err->text() << out.result.Stderr;
    EXPECT_EQ(out.result.Stdout, sha + "\trefs/heads/feature\n") << address;
  }

  // A failing command is reported, not thrown, through run().
  EXPECT_FALSE(o.run({"rev-parse", "--verify", "nope"}).ok());
  EXPECT_THROW(o.resolve("nope"), std::runtime_error);
}

}  // namespace
}  // namespace tamberlow::testing
