// Revision deltas against real repositories.
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/git/manager.h"
#include "testing/manager_test_env.h"

namespace tamberlow::git {
namespace {

using testing::GitOrigin;

// Prepares a pull request, moves its head on by 58 commits, prepares it again and asks what came
// between the two heads.
TEST(DeltaTest, CommitsLimitsAndTotals) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      9, [](GitOrigin& o) { o.write("a.txt", "a\n"); },
      [](GitOrigin& o) { o.write("b.txt", "b\n"); });
  std::string previous = repo.HeadSHA;
  // Returned oldest first, while the delta lists newest first. With the extra commit at index 0,
  // Commits[k] is shas[57 - k]: index 1 is shas[56] and index 19 is shas[38].
  std::vector<std::string> shas = env.origin.commitMany(57, "step");
  // The newest commit has a body; only its subject is listed.
  env.origin.write("c.txt", "c\n");
  testing::CommitOptions withBody;
  withBody.message = "Subject line\n\nBody paragraph\nmore body\n";
  withBody.authorName = "Zoë Author";
  withBody.zone = "-0700";
  std::string newest = env.origin.commit(withBody);
  auto pr = env.fx.pullRequest(env.origin, 9, "main", env.origin, "feature-9");
  // The second preparation brings the new commits into the cache; the delta is then read from
  // there.
  auto moved = env.prepare(pr);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();

  auto list = [&](int limit) {
    return env.manager->DeltaCommits(env.ctx(), *moved, previous, newest, limit);
  };
  auto twenty = list(20);
  ASSERT_TRUE(twenty.has_value()) << twenty.error().text();
  // The total counts the whole range, 57 steps and the commit with a body, whatever the limit.
  EXPECT_EQ(twenty->Total, 58);
  ASSERT_EQ(twenty->Commits.size(), 20u);
  EXPECT_EQ(twenty->Commits[0].SHA, newest);
  EXPECT_EQ(twenty->Commits[0].Message, "Subject line");
  EXPECT_EQ(twenty->Commits[0].Author.Name, "Zoë Author");
  EXPECT_EQ(twenty->Commits[0].Author.Login, "");
  // Fixture commits are a minute apart. Counting from 0, the base is 0, the first head 1 and the
  // steps 2 to 58, which makes the newest number 59. The author's own offset is kept and not
  // turned into UTC.
  EXPECT_EQ(twenty->Commits[0].AuthoredAt.formatRFC3339(),
            base::Time::fromUnix(testing::kFixtureFirstCommitUnix + 60 * 59, 0, -7 * 3600)
                .formatRFC3339());
  EXPECT_EQ(twenty->Commits[0].AuthoredAt.offsetSeconds(), -7 * 3600);
  EXPECT_EQ(twenty->Commits[1].SHA, shas[56]);
  EXPECT_EQ(twenty->Commits[1].Message, "step 57");
  EXPECT_EQ(twenty->Commits[19].SHA, shas[38]);

  // A limit outside 1 to 100 falls back to 20 and is not moved to the nearest bound: 101 gives 20
  // commits, not all 58.
  for (int limit : {0, -1, 101}) EXPECT_EQ(list(limit)->Commits.size(), 20u) << limit;
  EXPECT_EQ(list(100)->Commits.size(), 58u);
  EXPECT_EQ(list(1)->Commits.size(), 1u);

  // Relies on list(1) being the last call before it, hence "-n 1". The format asks for hash,
  // subject, author name and author date with the byte 0x1f between them.
  std::vector<std::string> log = env.runner->subcommands().back();
  EXPECT_EQ(log, (std::vector<std::string>{"log", "--format=%H%x1f%s%x1f%an%x1f%aI", "-n", "1",
                                           previous + ".." + newest}));

  // Upper case is accepted; the same head twice is an empty delta.
  auto upper = env.manager->DeltaCommits(env.ctx(), *moved, base::toUpperASCII(previous),
                                         base::toUpperASCII(newest), 5);
  ASSERT_TRUE(upper.has_value()) << upper.error().text();
  EXPECT_EQ(upper->Total, 58);
  auto same = env.manager->DeltaCommits(env.ctx(), *moved, newest, newest, 5);
  ASSERT_TRUE(same.has_value());
  // The range from a commit to itself is empty, and that is a success with nothing in it, not an
  // error.
  EXPECT_EQ(same->Total, 0);
  EXPECT_TRUE(same->Commits.empty());
  auto sameFiles = env.manager->DeltaFiles(env.ctx(), *moved, newest, newest);
  ASSERT_TRUE(sameFiles.has_value());
  EXPECT_TRUE(sameFiles->empty());

  auto files = env.manager->DeltaFiles(env.ctx(), *moved, previous, newest);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  // b.txt is missing because the previous head already had it. log.txt gained one line from each
  // of the 57 steps.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Path, "c.txt");
  EXPECT_EQ((*files)[1].Path, "log.txt");
  EXPECT_EQ((*files)[1].Additions, 57);
}

TEST(DeltaTest, ForcePushUnitSeparatorAndFailures) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      2, [](GitOrigin& o) { o.write("a.txt", "a\n"); },
      [](GitOrigin& o) { o.write("b.txt", "b\n"); });
  std::vector<std::string> dropped = env.origin.commitMany(3, "dropped");
  auto pr = env.fx.pullRequest(env.origin, 2, "main", env.origin, "feature-2");
  // Preparing while the branch still has the dropped commits puts them into the cache. Without
  // this the previous head could not be resolved after the branch is rewritten.
  auto analysed = env.prepare(pr);
  ASSERT_TRUE(analysed.has_value());
  std::string previous = analysed->HeadSHA;

  // The branch is rewritten from before the dropped commits.
  env.origin.resetHard(repo.HeadSHA);
  env.origin.write("new.txt", "n\n");
  std::string kept = env.origin.commit("kept");
  env.origin.write("new.txt", "n\nm\n");
  // The subject holds the same byte that separates the fields of the log format, so its line
  // splits into more than the four fields asked for.
  std::string odd = env.origin.commit("odd \x1f subject");
  auto current = env.prepare(env.fx.pullRequest(env.origin, 2, "main", env.origin, "feature-2"));
  ASSERT_TRUE(current.has_value()) << current.error().text();

  auto commits = env.manager->DeltaCommits(env.ctx(), *current, previous, odd, 20);
  ASSERT_TRUE(commits.has_value()) << commits.error().text();
  // Counts the commits reachable from the new head and not from the old one: "kept" and the odd
  // one. The total does not come from the parsed lines, so it stays 2 while the list has 1.
  EXPECT_EQ(commits->Total, 2);  // the dropped commits are not reachable from the new head
  ASSERT_EQ(commits->Commits.size(), 1u);  // the separator in a subject hides that commit
  EXPECT_EQ(commits->Commits[0].SHA, kept);

  auto files = env.manager->DeltaFiles(env.ctx(), *current, previous, odd);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);  // the whole difference between the two heads
  // The dropped commits wrote log.txt. The new head never had it, so comparing the two heads
  // directly shows it as deleted.
  EXPECT_EQ((*files)[0].Path, "log.txt");
  EXPECT_EQ((*files)[0].Status, "deleted");
  EXPECT_EQ((*files)[1].Path, "new.txt");

  env.runner->clear();
  // The right length, but "g" is not a hexadecimal digit. The other pairs try a name git itself
  // would resolve and a full hash with a space after it.
  std::string beyondF = std::string(39, 'a') + "g";
  for (auto [a, b] : {std::pair{beyondF, odd}, std::pair{previous, std::string("HEAD")},
                      std::pair{previous + " ", odd}}) {
    auto c = env.manager->DeltaCommits(env.ctx(), *current, a, b, 20);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), "invalid delta revisions");
    auto f = env.manager->DeltaFiles(env.ctx(), *current, a, b);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), "invalid delta revisions");
  }
  // Malformed revisions are turned away before any git command is started.
  EXPECT_TRUE(env.runner->commands().empty());

  // Well formed but not in the cache, so it passes the format check and fails when git looks it
  // up.
  std::string unknown(40, 'c');
  auto missingPrev = env.manager->DeltaCommits(env.ctx(), *current, unknown, odd, 20);
  ASSERT_FALSE(missingPrev.has_value());
  EXPECT_TRUE(missingPrev.error().text().starts_with("previously analyzed revision unavailable: "));
  EXPECT_EQ(env.runner->subcommands().size(), 1u);  // nothing but the check ran
  // The previous revision is checked first and passes here, so the error names the current one.
  auto missingCur = env.manager->DeltaFiles(env.ctx(), *current, previous, unknown);
  ASSERT_FALSE(missingCur.has_value());
  EXPECT_TRUE(missingCur.error().text().starts_with("current revision unavailable: "));
}

// The merge base of any two commits of the cache, e.g. the revisions an earlier analysis saw.
TEST(MergeBaseTest, OfTwoCommitsOfTheCache) {
  ManagerEnv env;
  ManagedRepository first = env.prepared(
      4, [](GitOrigin& o) { o.write("a.txt", "a\n"); },
      [](GitOrigin& o) { o.write("b.txt", "b\n"); });
  // The base moves on and the head merges it: the new preparation's merge base is the new base.
  env.origin.checkout("main");
  env.origin.write("base-only.txt", "x\n");
  std::string movedBase = env.origin.commit("base moves");
  env.origin.checkout("feature-4");
  // The merge makes the tip of main an ancestor of the head, so that tip becomes the merge base.
  env.origin.git({"merge", "--no-edit", "-q", "main"});
  auto moved = env.prepare(env.fx.pullRequest(env.origin, 4, "main", env.origin, "feature-4"));
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->MergeBaseSHA, movedBase);

  env.runner->clear();
  // The older pair of commits is still in the cache, so its own merge base can be asked for after
  // the pull request has moved on.
  auto old =
      env.manager->MergeBase(env.ctx(), *moved, base::toUpperASCII(first.BaseSHA), first.HeadSHA);
  ASSERT_TRUE(old.has_value()) << old.error().text();
  EXPECT_EQ(*old, first.MergeBaseSHA);
  ASSERT_EQ(env.runner->subcommands().size(), 1u);
  // The base was passed in upper case and reaches git in lower case. There is no separate check
  // that the commits exist.
  EXPECT_EQ(env.runner->subcommands()[0],
            (std::vector<std::string>{"merge-base", first.BaseSHA, first.HeadSHA}));

  auto invalid = env.manager->MergeBase(env.ctx(), *moved, "HEAD", first.HeadSHA);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(), "invalid merge base revisions");
  // With no such check beforehand, an unknown commit shows up as the failure of merge-base itself.
  auto unknown = env.manager->MergeBase(env.ctx(), *moved, std::string(40, 'c'), first.HeadSHA);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().text().starts_with("resolve merge base: ")) << unknown.error().text();
}

}  // namespace
}  // namespace tamberlow::git
