// Repository context, evidence checks and worktree snapshots against real repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/git/manager.h"
#include "testing/manager_test_env.h"

namespace tamberlow::git {
namespace {

using testing::GitOrigin;

// Builds one file's part of the context byte for byte as repositoryContextOf joins it, so the
// tests can compare the whole text with equality. The header format is spelled out here a second
// time: a change to it in the manager must be made here as well.
std::string section(const std::string& path, const std::string& revision,
                    const std::string& content) {
  return "\n--- " + path + " @ " + revision + " ---\n" + content;
}

// Sets just the three fields that repositoryContextOf reads. A deleted file left without a
// previous path is looked up at its Path in the base revision.
domain::ChangedFile changed(std::string path, std::string status = "modified",
                            std::string previous = "") {
  domain::ChangedFile f;
  f.Path = std::move(path);
  f.Status = std::move(status);
  f.PreviousPath = std::move(previous);
  return f;
}

// Sections are sorted by priority and then by path, not by the order of the changed files:
// old/removed.txt is second in the list but comes first in the text, since "old/" sorts before
// "src/".
TEST(RepositoryContextTest, ChangedFilesThenGuidanceThenTests) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      1,
      [](GitOrigin& o) {
        o.write("src/a/util.txt", "util v1\n");
        o.write("old/removed.txt", "removed at head\n");
        o.write("src/a/util_test.txt", "test of util\n");
        o.write("src/a/AGENTS.md", "folder guidance\n");
        o.write("AGENTS.md", "top guidance\n");
        o.write("README.md", "readme\n");
        o.write("src/b/AGENTS.md", "other folder guidance\n");
        o.write("other/tests/util.spec.txt", "far test matching the stem\n");
        o.write("other/tests/unrelated.txt", "far unrelated test\n");
        // The name counts as a test path through "_test.", but two zero bytes make the content
        // binary. No stem or folder of the first call matches it, so the binary check comes into
        // play only with the empty stem of the last call.
        o.write("bin/tool_test.bin", std::string("\0\0", 2));
        // At 300 KiB this changed file gets no section at all, not even a cut one. Its place would
        // be between old/removed.txt and src/a/util.txt, and util.txt still follows, so it was
        // skipped by the loop and did not end it.
        o.write("src/a/huge.txt", std::string(300 * 1024, 'h'));
      },
      [](GitOrigin& o) {
        o.write("src/a/util.txt", "util v2\n");
        o.remove("old/removed.txt");
      });
  std::vector<domain::ChangedFile> files = {
      changed("src/a/util.txt"), changed("old/removed.txt", "deleted"), changed("src/a/huge.txt")};
  // A budget of 0 is below 1 and is replaced by kRepositoryContextBudget, the same as one above
  // that maximum.
  auto text = env.manager->RepositoryContext(env.ctx(), repo, files, 0);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // Upper case sorts before lower case, which puts both top guidance files ahead of
  // src/a/AGENTS.md. src/b/AGENTS.md is missing because no changed file lies in src/b. The far
  // spec file is here for holding the stem "util", util_test.txt for sharing the folder of
  // util.txt.
  EXPECT_EQ(*text,
            section("old/removed.txt", "base", "removed at head\n") +
                section("src/a/util.txt", "head", "util v2\n") +
                section("AGENTS.md", "head", "top guidance\n") +
                section("README.md", "head", "readme\n") +
                section("src/a/AGENTS.md", "head", "folder guidance\n") +
                section("other/tests/util.spec.txt", "head", "far test matching the stem\n") +
                section("src/a/util_test.txt", "head", "test of util\n"));
  // The tree was listed once; every read took the lock on its own.
  auto cmds = env.runner->subcommands();
  int listings = 0;
  // The five words are ls-tree, -r, -z, --name-only and the head SHA. The length and the -r keep
  // ls-tree calls of another shape out of the count.
  for (const auto& c : cmds) listings += c[0] == "ls-tree" && c.size() == 5 && c[1] == "-r";
  EXPECT_EQ(listings, 1);

  // A budget that the first section overflows gives an empty text, even if later ones fit.
  std::string first = section("old/removed.txt", "base", "removed at head\n");
  // One byte short of the first section. The loop stops at the first section that does not fit
  // instead of trying the next, smaller ones.
  auto tight = env.manager->RepositoryContext(env.ctx(), repo, files,
                                              static_cast<int64_t>(first.size()) - 1);
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(*tight, "");
  // A section that fills the budget exactly is still taken, as the check is a strict "greater
  // than"; the next section then overflows and ends the loop.
  auto one =
      env.manager->RepositoryContext(env.ctx(), repo, files, static_cast<int64_t>(first.size()));
  EXPECT_EQ(*one, first);

  // A name that is only an extension makes every test path a candidate.
  auto dotfile =
      env.manager->RepositoryContext(env.ctx(), repo, {changed(".gitignore", "added")}, 0);
  ASSERT_TRUE(dotfile.has_value());
  // fileStem cuts ".gitignore" at its last dot, which is at position 0, and any name contains the
  // empty stem that is left. The first call left unrelated.txt out because its name holds none of
  // "util", "removed" or "huge".
  EXPECT_NE(dotfile->find("other/tests/unrelated.txt @ head"), std::string::npos);
  EXPECT_EQ(dotfile->find("tool_test.bin"), std::string::npos);  // binary: skipped
}

TEST(RepositoryContextTest, LongFilesAreCutAndListingFailuresReported) {
  ManagerEnv env;
  // Longer than the 98304 bytes kept of one file, yet small enough to be read, unlike the 300 KiB
  // file of the test above.
  std::string longText(100000, 'l');
  ManagedRepository repo = env.prepared(
      2, [](GitOrigin& o) { o.write("x.txt", "x\n"); },
      [&](GitOrigin& o) { o.write("long.txt", longText); });
  auto text = env.manager->RepositoryContext(env.ctx(), repo, {changed("long.txt", "added")}, 0);
  ASSERT_TRUE(text.has_value());
  // x.txt is in the tree as well, but it is neither changed, guidance nor a test, so the cut file
  // stands alone. The note is added after the cut, so a section's body can be longer than the
  // per-file limit.
  EXPECT_EQ(*text,
            section("long.txt", "head", std::string(98304, 'l') + "\n[truncated by Tamberlow]\n"));

  ManagedRepository broken = repo;
  // Well formed as an object name but not a commit of the cache, so ls-tree itself fails. With no
  // changed files passed, nothing else could be the cause.
  broken.HeadSHA = std::string(40, 'f');
  auto failed = env.manager->RepositoryContext(env.ctx(), broken, {}, 0);
  ASSERT_FALSE(failed.has_value());
  // A failed listing is an error and not an empty text. Failing to get the lock carries the same
  // prefix, so the prefix alone does not tell the two apart.
  EXPECT_TRUE(failed.error().text().starts_with("list repository context: "));
}

// The limit keeps the bytes at offsets 0 to 98303. In the first three files the last byte of a
// character falls at offset 98304, so the whole character has to go; in the fourth the character
// starts there and nothing before it is lost.
TEST(RepositoryContextTest, CutsOnTheCodePointBoundaryAtOrBelowTheLimit) {
  struct Case {
    std::string name;
    std::string content;
    size_t kept;  // bytes of the content before the note
  };
  // One byte short of the limit. A two-byte character after it takes offsets 98303 and 98304;
  // dropping one or two bytes of the run moves the three- and four-byte characters so that they
  // end at 98304 too.
  const std::string before(98303, 'l');
  const Case cases[] = {
      {"two.txt", before + "\u00e9" + "tail\n", 98303},                 // é across the limit
      {"three.txt", before.substr(1) + "\u2603" + "tail\n", 98302},     // ☃ across the limit
      {"four.txt", before.substr(2) + "\U0001F600" + "tail\n", 98301},  // 😀 across the limit
      {"ends.txt", before + "l\u00e9tail\n", 98304},                    // é just after it
  };
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      6, [](GitOrigin& o) { o.write("x.txt", "x\n"); },
      [&](GitOrigin& o) {
        for (const Case& c : cases) o.write(c.name, c.content);
      });
  // Each file is asked for on its own, so the text is a single section and the budget plays no
  // part in where it is cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = env.manager->RepositoryContext(env.ctx(), repo, {changed(c.name, "added")}, 0);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, section(c.name, "head",
                             c.content.substr(0, c.kept) + "\n[truncated by Tamberlow]\n"));
    EXPECT_TRUE(base::validUTF8(*text));
  }
}

TEST(ValidateEvidenceTest, StatusesAndMessages) {
  ManagerEnv env;
  // gone.txt exists at the base and not at the head, the other three the other way round, so the
  // cases can tell which revision was looked up.
  ManagedRepository repo = env.prepared(
      3, [](GitOrigin& o) { o.write("gone.txt", "1\n2\n"); },
      [](GitOrigin& o) {
        o.remove("gone.txt");
        o.write("five.txt", "1\n2\n3\n4\n5\n");
        o.write("big.txt", std::string(300 * 1024, 'b'));
        o.write("bin.dat", std::string("\0\1", 2));
      });
  struct Case {
    std::string path;
    std::string revision;
    // Lines count from 1 and both ends are included: 3 to 3 is one line. five.txt has five lines,
    // so 1 to 6 is outside; its final newline does not start a sixth.
    int64_t start, end;
    // "invalid" is for a reference that is wrong in itself: its path, its revision or its range.
    // "unverified" is for a file that is there but whose lines cannot be checked, being too large
    // or binary.
    std::string status, message;
  };
  const Case cases[] = {
      {"five.txt", "head", 1, 5, "valid", ""},
      {"five.txt", "head", 3, 3, "valid", ""},
      {"gone.txt", "base", 1, 2, "valid", ""},
      {"five.txt", "head", 3, 2, "invalid", "line range is outside the file"},
      {"five.txt", "head", 0, 2, "invalid", "line range is outside the file"},
      {"five.txt", "head", 1, 6, "invalid", "line range is outside the file"},
      {"../etc/passwd", "head", 1, 1, "invalid", "unsafe repository path"},
      {"big.txt", "head", 1, 1, "unverified", "file is too large for interactive evidence display"},
      {"bin.dat", "head", 1, 1, "unverified", "binary content cannot support line evidence"},
      {"gone.txt", "head", 1, 1, "invalid", "path does not exist at the selected revision"},
      {"five.txt", "merge-base", 1, 1, "invalid", "path does not exist at the selected revision"},
  };
  for (const Case& c : cases) {
    domain::EvidenceReference ref;
    ref.ID = "e1";
    ref.Path = c.path;
    ref.Revision = c.revision;
    ref.StartLine = c.start;
    ref.EndLine = c.end;
    ref.Symbol = "sym";
    // Old values are put in first so that a valid case proves the message is cleared and not just
    // left empty.
    ref.ValidationStatus = "stale";
    ref.ValidationMessage = "stale";
    domain::EvidenceReference out = env.manager->ValidateEvidence(env.ctx(), repo, ref);
    EXPECT_EQ(out.ValidationStatus, c.status) << c.path << " " << c.start << "-" << c.end;
    EXPECT_EQ(out.ValidationMessage, c.message) << c.path;
    // Copying the two result fields into the input lets one comparison of the whole struct cover
    // the ID, path, revision, lines and symbol.
    ref.ValidationStatus = out.ValidationStatus;
    ref.ValidationMessage = out.ValidationMessage;
    EXPECT_EQ(out, ref);  // nothing else changed
  }
}

// Looks at the entry itself and does not follow a link, so a dangling link still exists. Any
// failure of lstat counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A snapshot is a worktree of the head with a marker file beside it. The test follows one lease
// from acquiring to a second Close, then another whose removal fails.
TEST(SnapshotTest, AcquireCloseOnceAndCleanUpStale) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      4, [](GitOrigin& o) { o.write("a.txt", "base\n"); },
      [](GitOrigin& o) { o.write("a.txt", "head\n"); });
  // A hook in the user's template would run on checkout; snapshots run none.
  std::string hooks = repo.CachePath + "/hooks/post-checkout";
  // If the hook ran, it would leave the file hook-ran in the test's folder. It has to be made
  // executable, since git ignores a hook that is not.
  testing::writeFile(hooks, "#!/bin/sh\ntouch " + env.dir.join("hook-ran") + "\n");
  ::chmod(hooks.c_str(), 0755);

  auto lease = env.manager->AcquireReadOnlySnapshot(env.ctx(), repo);
  ASSERT_TRUE(lease.has_value()) << lease.error().text();
  std::string path = (*lease)->Path();
  std::string parent = env.dir.join("data/worktrees/github.com/octo/widgets/pr-4");
  EXPECT_EQ(base::dirName(path), parent);
  // Leases for one pull request share the parent folder, so the last segment must differ from
  // lease to lease.
  EXPECT_EQ(base::baseName(path).size(), 16u);
  EXPECT_EQ(*base::readFile(path + "/a.txt"), "head\n");
  EXPECT_FALSE(exists(env.dir.join("hook-ran")));
  // The marker's path is the worktree's path with a suffix, which puts it beside the checkout and
  // not among the repository's files.
  std::string marker = path + ".tamberlow-lease.json";
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto markerJSON = base::json::parse(*base::readFile(marker));
  ASSERT_TRUE(markerJSON.has_value());
  EXPECT_EQ((*markerJSON)["CachePath"], repo.CachePath);
  EXPECT_EQ((*markerJSON)["WorktreePath"], path);
  EXPECT_EQ((*markerJSON)["SHA"], repo.HeadSHA);
  EXPECT_TRUE(base::Time::parseRFC3339((*markerJSON)["CreatedAt"].get<std::string>()).has_value());
  // The hooks path is overridden for this one command, without touching the cache's configuration.
  // --detach checks out the commit without tying up a branch.
  auto lastArgs = env.runner->subcommands();
  EXPECT_EQ(lastArgs.back(), (std::vector<std::string>{"-c", "core.hooksPath=/dev/null", "worktree",
                                                       "add", "--detach", path, repo.HeadSHA}));

  // An active lease survives the clean-up even when its marker is old.
  ASSERT_TRUE(
      env.manager->CleanupStaleSnapshots(env.ctx(), std::chrono::nanoseconds(0)).has_value());
  // With an age limit of zero the marker's age cannot be what protects it; the lease is kept
  // because this manager still holds it.
  EXPECT_TRUE(exists(path));

  env.runner->clear();
  auto closed = (*lease)->Close();
  EXPECT_TRUE(closed.has_value());
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(marker));
  auto again = (*lease)->Close();
  EXPECT_TRUE(again.has_value());
  int removes = 0;
  // Counts the worktree commands of both Close calls, the record having been cleared before the
  // first. One in all means that the second call ran none.
  for (const auto& c : env.runner->subcommands()) removes += c[0] == "worktree";
  EXPECT_EQ(removes, 1);

  // A lease whose removal failed keeps reporting that one failure.
  auto second = env.manager->AcquireReadOnlySnapshot(env.ctx(), repo);
  ASSERT_TRUE(second.has_value());
  // Removes the worktree behind the manager's back. Git then no longer knows the path, so the
  // removal inside Close has to fail.
  testing::GitRun unregister =
      testing::runFixtureGit(repo.CachePath, {"worktree", "remove", "--force", (*second)->Path()});
  ASSERT_TRUE(unregister.ok()) << unregister.err;
  auto failed = (*second)->Close();
  ASSERT_FALSE(failed.has_value());
  auto failedAgain = (*second)->Close();
  ASSERT_FALSE(failedAgain.has_value());
  EXPECT_TRUE(failed.error().sameAs(failedAgain.error()));
  EXPECT_TRUE(exists((*second)->Path() + ".tamberlow-lease.json"));  // the marker stays
}

TEST(SnapshotTest, CleanupRemovesOnlyStaleSafeMarkers) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      5, [](GitOrigin& o) { o.write("a.txt", "base\n"); },
      [](GitOrigin& o) { o.write("a.txt", "head\n"); });
  // Leases from a previous run of the application: made by another manager, then forgotten.
  auto previousRun = Manager::New(env.dir.join("data/repositories"), env.dir.join("data/worktrees"),
                                  env.runner, env.fx.remoteURL(), std::chrono::seconds(60));
  // Both leases belong to the other manager, so env.manager does not hold them and has just their
  // markers to go by.
  auto stale = previousRun->AcquireReadOnlySnapshot(env.ctx(), repo);
  auto fresh = previousRun->AcquireReadOnlySnapshot(env.ctx(), repo);
  ASSERT_TRUE(stale.has_value() && fresh.has_value());
  std::string stalePath = (*stale)->Path();
  std::string freshPath = (*fresh)->Path();
  // The values go into the JSON without escaping, so the paths must not hold quotes or
  // backslashes.
  auto rewrite = [&](const std::string& markerPath, const std::string& worktree,
                     const std::string& cache, const std::string& created) {
    testing::writeFile(markerPath, R"({"CachePath":")" + cache + R"(","WorktreePath":")" +
                                       worktree + R"(","SHA":")" + repo.HeadSHA +
                                       R"(","CreatedAt":")" + created + R"("})");
  };
  // Everything but the date stays true to the real snapshot, so age is what sets it apart from the
  // fresh one.
  rewrite(stalePath + ".tamberlow-lease.json", stalePath, repo.CachePath, "2020-01-01T00:00:00Z");

  // Markers the clean-up must leave alone, however old.
  std::string parent = base::dirName(stalePath);
  std::string outside = env.dir.join("outside");
  ASSERT_TRUE(base::makeDirs(outside));
  // Points at a worktree outside the worktrees folder.
  rewrite(parent + "/aaaa.tamberlow-lease.json", env.dir.join("outside/aaaa"), repo.CachePath,
          "2020-01-01T00:00:00Z");
  // Inside the folder, but the marker is named bbbb and points at cccc: the two must belong
  // together.
  rewrite(parent + "/bbbb.tamberlow-lease.json", parent + "/cccc", repo.CachePath,
          "2020-01-01T00:00:00Z");
  // The worktree path fits the marker's name, but the cache lies outside the repositories folder.
  rewrite(parent + "/dddd.tamberlow-lease.json", parent + "/dddd", env.dir.join("elsewhere.git"),
          "2020-01-01T00:00:00Z");
  testing::writeFile(parent + "/eeee.tamberlow-lease.json", "not json");
  ASSERT_EQ(::symlink((stalePath + ".tamberlow-lease.json").c_str(),
                      (parent + "/ffff.tamberlow-lease.json").c_str()),
            0);

  auto s = env.manager->CleanupStaleSnapshots(env.ctx(), std::chrono::hours(1));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_FALSE(exists(stalePath));
  EXPECT_FALSE(exists(stalePath + ".tamberlow-lease.json"));
  EXPECT_TRUE(exists(freshPath));  // younger than an hour
  for (const char* name : {"aaaa", "bbbb", "dddd", "eeee"}) {
    EXPECT_TRUE(exists(parent + "/" + name + ".tamberlow-lease.json")) << name;
  }
  EXPECT_TRUE(exists(outside));

  // A marker that names a snapshot git does not know ends the clean-up with that error.
  rewrite(parent + "/gggg.tamberlow-lease.json", parent + "/gggg", repo.CachePath,
          "2020-01-01T00:00:00Z");
  // The gggg marker passes the checks that stop aaaa to eeee: it is old, its name fits and its
  // cache is real. So it gets as far as git, and git's failure is returned instead of being passed
  // over.
  auto failed = env.manager->CleanupStaleSnapshots(env.ctx(), std::chrono::hours(1));
  EXPECT_FALSE(failed.has_value());

  // Removal refuses paths outside the worktrees folder.
  ASSERT_TRUE((*fresh)->Close().has_value());
  // Two clean-ups have left the young lease whole, so the manager that made it can still close it.
  EXPECT_FALSE(exists(freshPath));
}

TEST(SnapshotTest, AFileTooLargeForAMarkerIsPassedOver) {
  ManagerEnv env;
  ManagedRepository repo = env.prepared(
      6, [](GitOrigin& o) { o.write("a.txt", "base\n"); },
      [](GitOrigin& o) { o.write("a.txt", "head\n"); });
  auto previousRun = Manager::New(env.dir.join("data/repositories"), env.dir.join("data/worktrees"),
                                  env.runner, env.fx.remoteURL(), std::chrono::seconds(60));
  auto stale = previousRun->AcquireReadOnlySnapshot(env.ctx(), repo);
  ASSERT_TRUE(stale.has_value()) << stale.error().text();
  std::string stalePath = (*stale)->Path();
  testing::writeFile(stalePath + ".tamberlow-lease.json",
                     R"({"CachePath":")" + repo.CachePath + R"(","WorktreePath":")" + stalePath +
                         R"(","SHA":")" + repo.HeadSHA +
                         R"(","CreatedAt":"2020-01-01T00:00:00Z"})");

  // Files named like markers, walked before the stale snapshot: one just over the largest
  // marker read, one of exactly that size that does not decode.
  std::string first = env.dir.join("data/worktrees/github.com/aaa");
  ASSERT_TRUE(base::makeDirs(first));
  std::string big = first + "/big.tamberlow-lease.json";
  std::string full = first + "/full.tamberlow-lease.json";
  // Leading spaces are allowed in JSON, so this would decode as an empty object; its size, 1048579
  // bytes, is what rules it out.
  testing::writeFile(big, std::string((1 << 20) + 1, ' ') + "{}");
  // Exactly 1048576 bytes, which is still read, but blanks alone are not a JSON value.
  testing::writeFile(full, std::string(1 << 20, ' '));

  // Neither file may end the walk or turn into an error, or the stale snapshot after them would
  // stay.
  auto s = env.manager->CleanupStaleSnapshots(env.ctx(), std::chrono::hours(1));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_FALSE(exists(stalePath));
  EXPECT_FALSE(exists(stalePath + ".tamberlow-lease.json"));
  EXPECT_TRUE(exists(big));
  EXPECT_TRUE(exists(full));
}

}  // namespace
}  // namespace tamberlow::git
