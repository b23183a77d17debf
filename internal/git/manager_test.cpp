/*
 * Tests the repository cache from end to end, and its lock on its own. The preparation and damage
 * tests build small origin repositories with real git, prepare a pull request, and compare the
 * returned record, the cache's references and the command lines the runner recorded. The tests of
 * git's own words use a scripted git instead, where whole command lines have declared answers, so
 * a full disk or a hanging git can be staged. Tests about order stage their races with atomics, a
 * gate and hooks run before a command, and must reach the staged moment before they check
 * anything.
 */
#include "internal/git/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/fake_tool.h"
#include "testing/manager_test_env.h"
#include "internal/git/path.h"
#include "internal/git/repository_lock.h"

namespace tamberlow::git {
namespace {

using testing::FixturePullRequest;
using testing::GitOrigin;

// main: a.txt; feature: a.txt changed.
FixturePullRequest simplePR(ManagerEnv& env, int64_t number = 7) {
  // The head commit is the direct child of the base commit, so the merge base of this pull request
  // equals its base commit. Expectations that use one hash for both rest on that.
  GitOrigin& o = env.origin;
  o.write("a.txt", "one\n");
  o.commit("base");
  o.checkout("feature");
  o.write("a.txt", "one\ntwo\n");
  o.commit("head");
  return env.fx.pullRequest(o, number, "main", o, "feature");
}

// Git sorts these references by name, so the whole answer can be compared as one string, with the
// "fetch" names before the "pr" names. This git runs outside the environment's runner and so does
// not add to the recorded commands that tests count.
std::string refsOf(const std::string& cache) {
  testing::GitRun r = testing::runFixtureGit(
      cache, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/tamberlow/"});
  return r.out;
}

TEST(PreparePRTest, PinsLowerCasedRevisionsInTheLowerCasedCache) {
  ManagerEnv env;
  FixturePullRequest pr = simplePR(env);
  std::string base = pr.revisions.BaseSHA;
  std::string head = pr.revisions.HeadSHA;
  // The hashes go in upper case, and the lower-case copies taken above are expected back in the
  // record, the references and the command lines, so a commit has one spelling everywhere.
  pr.revisions.BaseSHA = base::toUpperASCII(base);
  pr.revisions.HeadSHA = base::toUpperASCII(head);

  std::vector<Progress> progress;
  auto repo = env.prepare(pr, &progress);
  ASSERT_TRUE(repo.has_value()) << repo.error().text();
  std::string cache = env.dir.join("data/repositories/github.com/octo/widgets.git");
  EXPECT_EQ(repo->ID, "octo/widgets");
  EXPECT_EQ(repo->Repository, pr.ref.Repository);  // case kept
  EXPECT_EQ(repo->PullRequest, 7);
  EXPECT_EQ(repo->CachePath, cache);
  EXPECT_EQ(repo->BaseSHA, base);
  EXPECT_EQ(repo->HeadSHA, head);
  EXPECT_EQ(repo->MergeBaseSHA, base);
  // The record carries the cache path in memory, as checked above, but its JSON form must leave
  // the path out.
  EXPECT_EQ(base::json::encode(*repo).find("cachePath"), std::string::npos);

  EXPECT_EQ(refsOf(cache), "refs/tamberlow/fetch/pr-7/base " + base + "\n" +
                               "refs/tamberlow/fetch/pr-7/head " + head + "\n" +
                               "refs/tamberlow/pr/7/base " + base + "\n" +
                               "refs/tamberlow/pr/7/head " + head + "\n" +
                               "refs/tamberlow/pr/7/merge-base " + base + "\n");
  // There is no "fetchingHead" step here, because one fetch brought both the base and the head.
  EXPECT_EQ(progress,
            (std::vector<Progress>{{"initializing", "Creating managed repository cache"},
                                   {"fetchingBase", "Fetching base and pull request revisions"},
                                   {"resolving", "Resolving pull request merge base"},
                                   {"ready", "Repository cache ready"}}));

  // The exact command lines, each after the common prefix.
  auto cmds = env.runner->subcommands();
  // The exact count guards the fixed positions used below, up to 7. A git command added to the
  // preparation of a new cache changes this number and shifts those positions.
  ASSERT_EQ(cmds.size(), 8u);
  // "init" runs without the common prefix, so the folder is the third raw argument. The end of its
  // name cannot be known beforehand, so it is read from the record and only its shape is checked:
  // 5 characters for ".tmp-" and 16 after them.
  std::string creation = env.runner->commands()[0].Args[2];
  EXPECT_TRUE(creation.starts_with(cache + ".tmp-"));
  EXPECT_EQ(creation.size(), cache.size() + 5 + 16);
  EXPECT_EQ(cmds[0], (std::vector<std::string>{"init", "--bare", creation}));
  // The origin is added while the cache still has its temporary name. A cache that appears under
  // the final name therefore already has an origin to be compared.
  EXPECT_EQ(env.runner->commands()[1].Args[0], "--git-dir=" + creation);
  EXPECT_EQ(cmds[1], (std::vector<std::string>{"remote", "add", "origin",
                                               env.fx.remoteURL()(pr.ref.Repository)}));
  // Base and head are asked for in one fetch. The leading plus signs and --force let the fetch
  // references move to commits that do not descend from the old ones, as happens after a
  // force-push.
  EXPECT_EQ(cmds[2],
            (std::vector<std::string>{"fetch", "--force", "--no-tags", "origin",
                                      "+refs/heads/main:refs/tamberlow/fetch/pr-7/base",
                                      "+refs/pull/7/head:refs/tamberlow/fetch/pr-7/head"}));
  // The "^{commit}" suffix makes git fail unless the hash names something that leads to a commit.
  // The head is checked before the base, so with both absent the error speaks of the head.
  EXPECT_EQ(cmds[3], (std::vector<std::string>{"cat-file", "-e", head + "^{commit}"}));
  EXPECT_EQ(cmds[4], (std::vector<std::string>{"cat-file", "-e", base + "^{commit}"}));
  EXPECT_EQ(cmds[6], (std::vector<std::string>{"merge-base", base, head}));
  EXPECT_EQ(cmds[7], (std::vector<std::string>{"update-ref", "--stdin"}));
  const process::Command pin = env.runner->commands()[7];
  // The pins are written as one reference transaction: "prepare" locks all three references and
  // "commit" moves them together. Separate updates could leave a new head beside an old merge
  // base.
  EXPECT_EQ(pin.Stdin, "start\nupdate refs/tamberlow/pr/7/base " + base +
                           "\nupdate refs/tamberlow/pr/7/head " + head +
                           "\nupdate refs/tamberlow/pr/7/merge-base " + base +
                           "\nprepare\ncommit\n");
  // The pinning command is built without the manager's usual output limit, which the fetch below
  // does carry.
  EXPECT_EQ(pin.MaxOutput, 0);
  EXPECT_EQ(env.runner->commands()[2].MaxOutput, kGitOutputLimit);
  EXPECT_EQ(env.runner->commands()[2].Timeout, std::chrono::seconds(60));

  // The cache is bare, private, and found again on the next preparation.
  struct stat st {};
  ASSERT_EQ(::stat(env.dir.join("data/repositories/github.com/octo").c_str(), &st), 0);
  // The folders above the cache are open to the owner alone, since private repositories may be
  // stored in them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  progress.clear();
  ASSERT_TRUE(env.prepare(pr, &progress).has_value());
  // The first step is now the fetch and not "initializing", which shows that the existing cache
  // was found and used again.
  EXPECT_EQ(progress.front().Phase, "fetchingBase");
}

TEST(PreparePRTest, RefusesBadInputBeforeAnyCommand) {
  ManagerEnv env;
  FixturePullRequest good = simplePR(env);
  // A case breaks one thing in a good pull request, so the message shows which of the two checks,
  // identity or revisions, caught it.
  struct Case {
    std::function<void(FixturePullRequest&)> edit;
    std::string error;
  };
  const std::string identity = "invalid GitHub repository identity";
  const std::string revisions = "invalid pull request revisions";
  // Values just outside the rules: 40 letters is one more than GitHub allows in an owner, pop_back
  // leaves a 39-digit hash, and the added space makes 41 characters. The branch names break git's
  // own naming rules, except that "-main" matters because git could take it for an option.
  const Case cases[] = {
      {[](auto& p) { p.ref.Repository.Owner = std::string(40, 'o'); }, identity},
      {[](auto& p) { p.ref.Repository.Owner = "-octo"; }, identity},
      {[](auto& p) { p.ref.Repository.Name = ".."; }, identity},
      {[](auto& p) { p.ref.Repository.Host = "example.com"; }, identity},
      {[](auto& p) { p.ref.Number = 0; }, revisions},
      {[](auto& p) { p.revisions.BaseSHA.pop_back(); }, revisions},
      {[](auto& p) { p.revisions.HeadSHA += " "; }, revisions},
      {[](auto& p) { p.revisions.BaseRef = "a..b"; }, revisions},
      {[](auto& p) { p.revisions.BaseRef = "-main"; }, revisions},
      {[](auto& p) { p.revisions.BaseRef = "x/y.lock"; }, revisions},
      {[](auto& p) { p.revisions.BaseRef = "a//b"; }, revisions},
      {[](auto& p) { p.revisions.BaseRef = "a@{1}"; }, revisions},
      {[](auto& p) { p.revisions.HeadRef = "a b"; }, revisions},
  };
  for (const Case& c : cases) {
    FixturePullRequest pr = good;
    c.edit(pr);
    auto r = env.prepare(pr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Looked at once after the loop, so it covers all the cases together: a refused input must not
  // even create a cache folder through "init".
  EXPECT_TRUE(env.runner->commands().empty());
}

TEST(PreparePRTest, ForkFallbackAndItsFailures) {
  ManagerEnv env;
  GitOrigin& up = env.origin;
  up.write("a.txt", "one\n");
  up.commit("base");
  GitOrigin& fork = env.fx.fork(up, "Forker");
  fork.checkout("topic");
  fork.write("a.txt", "one\nfork\n");
  fork.commit("fork change");

  // GitHub keeps no refs/pull/ head yet: the fork's branch is fetched.
  FixturePullRequest pr = env.fx.pullRequest(up, 3, "main", fork, "topic", false);
  std::vector<Progress> progress;
  auto repo = env.prepare(pr, &progress);
  ASSERT_TRUE(repo.has_value()) << repo.error().text();
  EXPECT_EQ(repo->HeadSHA, pr.revisions.HeadSHA);
  // The five steps are initializing, fetchingBase, fetchingHead, resolving and ready, which puts
  // the fork's step at position 2.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[2], (Progress{"fetchingHead", "Fetching pull request fork revision"}));
  auto cmds = env.runner->subcommands();
  // Position 2 holds the combined fetch, which git fails as a whole when one of the references
  // asked for is missing. The fallback therefore has to fetch the base again by itself, and then
  // the branch from the fork's own address into the same head reference.
  EXPECT_EQ(cmds[3], (std::vector<std::string>{"fetch", "--force", "--no-tags", "origin",
                                               "+refs/heads/main:refs/tamberlow/fetch/pr-3/base"}));
  EXPECT_EQ(cmds[4], (std::vector<std::string>{
                         "fetch", "--force", "--no-tags", env.fx.remoteURL()(fork.ref()),
                         "+refs/heads/topic:refs/tamberlow/fetch/pr-3/head"}));

  // With the head published under refs/pull/ no fork fetch is needed.
  FixturePullRequest published = env.fx.pullRequest(up, 4, "main", fork, "topic");
  progress.clear();
  ASSERT_TRUE(env.prepare(published, &progress).has_value());
  for (const Progress& p : progress) EXPECT_NE(p.Phase, "fetchingHead");

  // Force-pushed after the caller read it: the expected head is nowhere to be fetched.
  fork.checkout("main").checkout("topic2");
  fork.write("a.txt", "one\nfirst try\n");
  std::string readByCaller = fork.commit("first try");
  // Going back to main takes "first try" off the branch, so after the next commit neither
  // refs/pull/5/head nor topic2 leads to it any more.
  fork.resetHard("main");
  fork.write("a.txt", "one\nsecond try\n");
  std::string pushed = fork.commit("second try");
  FixturePullRequest moved = env.fx.pullRequest(up, 5, "main", fork, "topic2");
  ASSERT_EQ(moved.revisions.HeadSHA, pushed);
  // The expected head is set back to the commit the caller once read, while the origin and the
  // fork offer the newer one.
  moved.revisions.HeadSHA = readByCaller;
  env.runner->clear();
  auto gone = env.prepare(moved);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().text().starts_with("head revision unavailable: git exited with code "))
      << gone.error().text();
  // Both fetches ran: the pull request's head, then the fork's branch.
  int fetches = 0;
  for (const auto& c : env.runner->subcommands()) fetches += c[0] == "fetch" ? 1 : 0;
  // The three are the combined fetch, which succeeds but does not bring the expected commit, then
  // the fallback's fetch of the base alone and its fetch of the fork's branch. The list was
  // cleared before this preparation, so earlier fetches do not count.
  EXPECT_EQ(fetches, 3);

  // A missing head with an unusable head repository: the error that led to the fallback.
  FixturePullRequest noRepo = env.fx.pullRequest(up, 6, "main", fork, "topic", false);
  // With an empty head repository there is no fork address to try, so the failure over the missing
  // refs/pull/6/head is what the caller gets to see.
  noRepo.revisions.HeadRepository = domain::RepositoryRef{};
  env.runner->clear();
  auto failed = env.prepare(noRepo);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().text().starts_with("fetch pull request head: git exited with code 128"))
      << failed.error().text();
  // The first fetch succeeded but lacks the commit: the commit check's error is wrapped.
  FixturePullRequest stale = env.fx.pullRequest(up, 5, "main", fork, "topic2");
  // Pull request 5 has a published head, so the fetch itself works and the check for this made-up
  // hash is what fails. The owner's leading hyphen breaks the identity rule, which keeps a fork
  // fetch from replacing that error with its own.
  stale.revisions.HeadSHA = std::string(40, 'd');
  stale.revisions.HeadRepository.Owner = "-bad";
  auto failed2 = env.prepare(stale);
  ASSERT_FALSE(failed2.has_value());
  EXPECT_EQ(failed2.error().text(),
            "fetch pull request head: git exited with code 128: exit status 128: fatal: Not a "
            "valid object name " +
                std::string(40, 'd') + "^{commit}");
  // The check's error must be kept as a cause and not just copied into the text, so that callers
  // can still look for a particular error inside it.
  ASSERT_FALSE(failed2.error().causes().empty());

  // The fork's fetch fails: its own message.
  FixturePullRequest noBranch = env.fx.pullRequest(up, 8, "main", fork, "topic", false);
  // Pull request 8 has no head under refs/pull/, so the fallback runs. Its base fetch succeeds,
  // and only the fork's branch is missing.
  noBranch.revisions.HeadRef = "no-such-branch";
  auto failed3 = env.prepare(noBranch);
  ASSERT_FALSE(failed3.has_value());
  EXPECT_TRUE(failed3.error().text().starts_with("fetch fork head: ")) << failed3.error().text();

  // The base branch is missing: the fallback's base fetch fails.
  FixturePullRequest noBase = published;
  noBase.revisions.BaseRef = "gone";
  auto failed4 = env.prepare(noBase);
  ASSERT_FALSE(failed4.has_value());
  EXPECT_TRUE(failed4.error().text().starts_with("fetch base revision: "))
      << failed4.error().text();

  // A base commit that is not in the cache.
  FixturePullRequest badBase = published;
  // The hash is well formed and so passes the input check, and the head is present, so the
  // preparation gets as far as the check of the base commit.
  badBase.revisions.BaseSHA = std::string(40, 'a');
  auto failed5 = env.prepare(badBase);
  ASSERT_FALSE(failed5.has_value());
  EXPECT_TRUE(failed5.error().text().starts_with("base revision unavailable: "));

  // A failed preparation keeps the earlier pins.
  EXPECT_NE(refsOf(repo->CachePath).find("refs/tamberlow/pr/4/head " + published.revisions.HeadSHA),
            std::string::npos);
}

TEST(PreparePRTest, NewerHeadMovesThePins) {
  ManagerEnv env;
  FixturePullRequest pr = simplePR(env);
  auto first = env.prepare(pr);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The feature branch is still checked out after simplePR, so this commit lands on the pull
  // request's head branch.
  env.origin.write("a.txt", "one\ntwo\nthree\n");
  env.origin.commit("more");
  FixturePullRequest next = env.fx.pullRequest(env.origin, 7, "main", env.origin, "feature");
  auto second = env.prepare(next);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->HeadSHA, next.revisions.HeadSHA);
  std::string refs = refsOf(second->CachePath);
  EXPECT_NE(refs.find("refs/tamberlow/pr/7/head " + next.revisions.HeadSHA), std::string::npos);
  // The commit pinned before stays in the cache.
  testing::GitRun old =
      testing::runFixtureGit(second->CachePath, {"cat-file", "-e", first->HeadSHA + "^{commit}"});
  // The old head is the parent of the new one, so it also stays reachable from the moved pin.
  EXPECT_TRUE(old.ok());
}

TEST(PreparePRTest, CacheOriginMustMatch) {
  ManagerEnv sshEnv(
      [](const domain::RepositoryRef& r) { return testing::GitFixture::githubSSH(r); });
  FixturePullRequest pr = simplePR(sshEnv);
  ASSERT_TRUE(sshEnv.prepare(pr).has_value());  // through home/.gitconfig's insteadOf
  // A second manager over the same data folder, but without an address function, expects the
  // default HTTPS address. The cache was made with the SSH one. Both name the same GitHub
  // repository, yet the stored address has to match.
  auto https = Manager::New(sshEnv.dir.join("data/repositories"), sshEnv.dir.join("data/worktrees"),
                            sshEnv.runner, nullptr, std::chrono::seconds(60));
  auto r = https->PreparePR(sshEnv.ctx(), pr.ref, pr.revisions);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "managed cache origin does not match repository");
}

TEST(PreparePRTest, AnythingButABareFolderAtTheCachePathIsRefused) {
  ManagerEnv env;
  FixturePullRequest pr = simplePR(env);
  std::string cache = env.manager->CachePath(pr.ref.Repository);

  // A plain file that git would follow as a "gitdir:" pointer to another repository.
  testing::writeFile(cache, "gitdir: " + env.origin.path() + "/.git\n");
  auto r = env.prepare(pr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "managed cache is not a bare Git repository");
  // The refusal must come before git is asked, because git would follow the pointer and answer for
  // the repository it leads to.
  EXPECT_TRUE(env.runner->commands().empty());
  ::unlink(cache.c_str());

  // A folder that is not a repository.
  ASSERT_TRUE(base::makeDirs(cache + "/x"));
  r = env.prepare(pr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "managed cache is not a bare Git repository");
  testing::removeTree(cache);
}

TEST(PreparePRTest, AfterALostRenameWhateverStandsThereIsChecked) {
  struct Case {
    std::string name;
    std::function<void(const std::string& cache, ManagerEnv&)> makeRival;
    std::string error;  // empty: success
  };
  // A folder cannot be renamed over a plain file or over a folder that has content, so with any of
  // these rivals in place the final rename fails. The manager must then judge the rival by the
  // rules for an existing cache: refuse the first three and use the fourth.
  const Case cases[] = {
      {"plain file",
       [](const std::string& cache, ManagerEnv&) { testing::writeFile(cache, "gitdir: /tmp\n"); },
       "managed cache is not a bare Git repository"},
      {"non-repository folder",
       [](const std::string& cache, ManagerEnv&) { testing::writeFile(cache + "/junk", "x"); },
       "managed cache is not a bare Git repository"},
      {"cache with another origin",
       [](const std::string& cache, ManagerEnv&) {
         testing::runFixtureGit("/", {"init", "--quiet", "--bare", cache});
         testing::runFixtureGit(cache, {"remote", "add", "origin", "https://elsewhere/x.git"});
       },
       "managed cache origin does not match repository"},
      {"the same cache made by another process",
       [](const std::string& cache, ManagerEnv& env) {
         testing::runFixtureGit("/", {"init", "--quiet", "--bare", cache});
         testing::runFixtureGit(cache,
                                {"remote", "add", "origin", env.fx.remoteURL()(env.origin.ref())});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerEnv env;
    FixturePullRequest pr = simplePR(env);
    std::string cache = env.manager->CachePath(pr.ref.Repository);
    // The rival may be made only once; a later "remote" command would otherwise run its maker
    // again over the finished cache.
    std::atomic<bool> made{false};
    env.runner->setBefore([&](const process::Command& cmd) {
      // The hook fires before "remote add", when the temporary folder has been initialised but not
      // yet renamed. The manager has by then already found the final path empty, so the rival
      // appears inside the window being tested.
      auto args = RecordingRunner::stripPrefix(cmd.Args);
      if (!args.empty() && args[0] == "remote" && !made.exchange(true)) c.makeRival(cache, env);
    });
    auto r = env.prepare(pr);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
    // The creation folder is gone either way.
    for (const auto& e : std::filesystem::directory_iterator(base::dirName(cache))) {
      EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

TEST(PreparePRTest, OneRepositoryAtATimeDifferentRepositoriesTogether) {
  ManagerEnv env;
  FixturePullRequest a7 = simplePR(env, 7);
  FixturePullRequest a8 = env.fx.pullRequest(env.origin, 8, "main", env.origin, "feature");
  GitOrigin& other = env.fx.origin("Octo", "Gadgets");
  other.write("g.txt", "g\n");
  other.commit("base");
  other.checkout("feature");
  other.write("g.txt", "g2\n");
  other.commit("head");
  FixturePullRequest b1 = env.fx.pullRequest(other, 1, "main", other, "feature");

  // The first fetch of Widgets PR 7 is held until the test opens the gate.
  Gate gate;
  // Lets a single fetch wait at the gate; should the same fetch come again, it passes straight
  // through.
  std::atomic<bool> holding{false};
  std::atomic<int> widgetsFetches{0};
  env.runner->setBefore([&](const process::Command& cmd) {
    auto args = RecordingRunner::stripPrefix(cmd.Args);
    if (args.empty() || args[0] != "fetch") return;
    // The first raw argument names the cache, which separates the fetches of Widgets from those of
    // Gadgets.
    if (cmd.Args[0].find("widgets.git") == std::string::npos) return;
    // Counted before the wait at the gate, so a count above zero tells the other threads that the
    // first preparation is inside its fetch and holds the repository's lock.
    widgetsFetches++;
    if (args.back() == "+refs/pull/7/head:refs/tamberlow/fetch/pr-7/head" &&
        !holding.exchange(true)) {
      gate.wait();
    }
  });

  std::jthread first([&] { EXPECT_TRUE(env.prepare(a7).has_value()); });
  while (widgetsFetches.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The first preparation is known to be in its fetch here. Started earlier, the second one could
  // take the lock first and the counts below would mean nothing.
  std::atomic<bool> secondDone{false};
  std::jthread second([&] {
    EXPECT_TRUE(env.prepare(a8).has_value());
    secondDone = true;
  });
  std::atomic<bool> readDone{false};
  ManagedRepository earlier;  // reads of Widgets wait for the preparation too
  std::jthread reader([&] {
    while (widgetsFetches.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Filled in by hand, since no preparation of Widgets has returned a record yet. The read's
    // result is dropped; what counts is when it returns.
    ManagedRepository r;
    r.ID = "octo/widgets";
    r.CachePath = env.manager->CachePath(a7.ref.Repository);
    r.MergeBaseSHA = a7.revisions.BaseSHA;
    r.HeadSHA = a7.revisions.HeadSHA;
    (void)env.manager->ChangedFiles(env.ctx(), r);
    readDone = true;
  });

  // Another repository prepares while Widgets is held.
  auto b = env.prepare(b1);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  // Gives the second preparation and the reader time to go wrong. Without the pause the checks
  // below could pass simply because those threads had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(widgetsFetches.load(), 1);  // the second preparation has not started fetching
  EXPECT_FALSE(secondDone.load());
  EXPECT_FALSE(readDone.load());
  // The gate has to open before the joins, because the first preparation waits at it and the other
  // two threads wait for the first.
  gate.open();
  first.join();
  second.join();
  reader.join();
  EXPECT_TRUE(secondDone.load());
  // One combined fetch for each of the pull requests 7 and 8; both heads are published, so neither
  // needs the fallback.
  EXPECT_EQ(widgetsFetches.load(), 2);
}

using ::tamberlow::testing::FakeAnswer;
using ::tamberlow::testing::FakeArg;

// A manager over a scripted git: every command is answered from the test's declarations.
class ScriptedGit {
 public:
  // The fields are built in the order they are declared, and that order matters: the toolbox lives
  // in the temporary folder, and "git" refers to a tool inside the toolbox.
  explicit ScriptedGit(std::chrono::nanoseconds timeout = std::chrono::seconds(60))
      : box(dir.join("tools")), git(box.tool("git")) {
    runner = process::NewExecRunner({"HOME=" + dir.path()}, "");
    EXPECT_TRUE(box.installInto(*runner));
    manager = Manager::New(dir.join("data/repositories"), dir.join("data/worktrees"), runner,
                           nullptr, timeout);
    cache = manager->CachePath(kRepository);
  }

  // The arguments git gets for a command against the cache.
  std::vector<::tamberlow::testing::FakeArg> against(std::vector<std::string> args) const {
    // The prefix is taken from the manager itself, so a change to the common overrides does not
    // require editing the scripted command lines.
    std::vector<::tamberlow::testing::FakeArg> all;
    for (std::string& a : Manager::GitPrefix(cache)) all.emplace_back(std::move(a));
    for (std::string& a : args) all.emplace_back(std::move(a));
    return all;
  }
  // A cache folder that passes the checks of an existing cache.
  void existingCache() {
    // With a folder at the cache path the preparation checks it instead of creating one. The two
    // answers say that it is bare and that its origin is the default HTTPS address, which this
    // manager expects because it has no address function.
    ASSERT_TRUE(base::makeDirs(cache, 0700));
    git.on(against({"rev-parse", "--is-bare-repository"}), FakeAnswer::ok("true\n"));
    git.on(against({"config", "--get", "remote.origin.url"}),
           FakeAnswer::ok("https://github.com/octo/widgets.git\n"));
  }
  base::Expected<ManagedRepository> prepare() {
    domain::RevisionSpec revisions;
    // Well-formed but made-up hashes are enough, because no real repository is read.
    revisions.BaseSHA = std::string(40, 'a');
    revisions.HeadSHA = std::string(40, 'b');
    revisions.BaseRef = "main";
    revisions.HeadRef = "topic";
    revisions.HeadRepository = kRepository;
    return manager->PreparePR(base::Context::background(), {kRepository, 7}, revisions);
  }
  size_t callsStartingWith(const std::string& sub) const {
    size_t n = 0;
    for (const ::tamberlow::testing::FakeCall& c : git.calls()) {
      // The prefix is taken off first, so the count goes by the subcommand, whichever cache the
      // call named.
      std::vector<std::string> args = RecordingRunner::stripPrefix(c.args);
      n += !args.empty() && args[0] == sub ? 1 : 0;
    }
    return n;
  }

  inline static const domain::RepositoryRef kRepository{"github.com", "octo", "widgets", "", ""};
  ::tamberlow::testing::TempDir dir;
  ::tamberlow::testing::FakeToolbox box;
  ::tamberlow::testing::FakeTool& git;
  std::shared_ptr<process::ExecRunner> runner;
  std::shared_ptr<Manager> manager;
  std::string cache;
};

// A full disk while the cache is made: git's own words reach the error.
TEST(GitWordsTest, AFullDiskDuringTheCachesCreationSaysSo) {
  ScriptedGit env;
  const std::string said =
      "fatal: cannot copy '/usr/share/git-core/templates/description' to "
      "'description': No space left on device";
  // The pattern stands for the unpredictable end of the temporary folder's name.
  env.git.on({"init", "--bare", FakeArg::glob(env.cache + ".tmp-*")},
             FakeAnswer::fail(128, said + "\n"));
  auto repo = env.prepare();
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().text(),
            "initialize bare cache: git exited with code 128: exit status 128: " + said);
  // Nothing may follow the failed "init": a further command would have no declared answer and
  // would be listed here.
  EXPECT_TRUE(env.git.unexpectedCalls().empty());
}

// A git that does not answer within the manager's time limit ends the read there, with words
// saying so; no fallback fetch follows.
TEST(GitWordsTest, AGitThatDoesNotAnswerIsNotAskedAgain) {
  ScriptedGit env(std::chrono::milliseconds(300));
  env.existingCache();
  // No code creates this path, so an answer that waits for it outlasts the limit of 300
  // milliseconds.
  const std::string never = env.dir.join("never");
  env.git.on(env.against({"fetch", "--force", "--no-tags", "origin",
                          "+refs/heads/main:refs/tamberlow/fetch/pr-7/base",
                          "+refs/pull/7/head:refs/tamberlow/fetch/pr-7/head"}),
             FakeAnswer().waitFor(never));
  // The fallback's base fetch is declared as well, although it must not be asked for. If the
  // manager did try it, the count below would be 2.
  env.git.on(env.against({"fetch", "--force", "--no-tags", "origin",
                          "+refs/heads/main:refs/tamberlow/fetch/pr-7/base"}),
             FakeAnswer().waitFor(never));
  auto repo = env.prepare();
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().text(), "fetch base and pull request revisions: git did not answer in time");
  // The text is in plain words for the user, while the deadline error stays underneath for callers
  // that test for it.
  EXPECT_TRUE(base::is(repo.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(env.callsStartingWith("fetch"), 1u);

  // The whole diff of a range that does not answer leaves no file to a diff of its own.
  ManagedRepository managed;
  // The preparation above failed and left no record, so one is put together by hand for the walk.
  managed.ID = "octo/widgets";
  managed.Repository = ScriptedGit::kRepository;
  managed.PullRequest = 7;
  managed.CachePath = env.cache;
  managed.BaseSHA = std::string(40, 'a');
  managed.HeadSHA = std::string(40, 'b');
  managed.MergeBaseSHA = std::string(40, 'a');
  // This must match the manager's command word for word. Several of the options shut out user
  // settings that would change the text to be parsed: external diff programs, text conversion,
  // colour and, through -O/dev/null, a configured file order.
  env.git.on(env.against({"-c", "core.quotePath=true", "diff", "--no-color", "--no-ext-diff",
                          "--no-textconv", "-O/dev/null", "--find-renames=50%",
                          "--diff-algorithm=histogram", "--unified=3", managed.MergeBaseSHA,
                          managed.HeadSHA, "--"}),
             FakeAnswer().waitFor(never));
  std::vector<domain::ChangedFile> files(2);
  files[0].Path = "a.txt";
  files[1].Path = "b.txt";
  size_t visited = 0;
  base::Status walked = env.manager->EachDiffFile(
      base::Context::background(), managed, files, 3,
      [&](size_t, base::Expected<domain::DiffFile>) -> base::Status {
        ++visited;
        return {};
      });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().text(), "load pull request diff: git did not answer in time");
  // A diff that cannot be read for another reason sends the files to DiffFile one by one. After a
  // time limit that would mean waiting again for each file, so the walk ends before the first
  // visit.
  EXPECT_EQ(visited, 0u);
  EXPECT_EQ(env.git.calls().size(), 4u);  // the two checks of the cache, the fetch, the diff
}

// Every file of a folder, recursively.
std::vector<std::string> filesUnder(const std::string& folder) {
  // The paths are collected before they are returned, so a caller can delete the files without
  // disturbing a walk in progress.
  std::vector<std::string> out;
  // With the error code a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  return out;
}

// Overwrites the loose object of `sha` with bytes that are no object.
void corruptLooseObject(const std::string& gitDir, const std::string& sha) {
  // Git stores a loose object under the first two digits of its hash: "abcd..." is the file
  // objects/ab/cd....
  const std::string path = gitDir + "/objects/" + sha.substr(0, 2) + "/" + sha.substr(2);
  // An object inside a pack has no file of its own. The fixtures' few objects have to be loose for
  // this helper to work, and this check says so when they are not.
  ASSERT_TRUE(std::filesystem::exists(path)) << "no loose object " << path;
  // Git makes loose objects read-only, so the owner's write permission has to be added before the
  // file can be overwritten.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  testing::writeFile(path, "not an object\n");
}

// Whatever was moved aside beside the cache.
std::vector<std::string> movedAside(const std::string& cache) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(base::dirName(cache))) {
    // The damaged cache is renamed to its own path plus ".damaged-" and an ending, so the common
    // start is enough to find it.
    if (e.path().string().starts_with(cache + ".damaged-")) out.push_back(e.path().string());
  }
  return out;
}

// A cache git cannot read is moved aside and deleted at once; the prepared repository of it
// is no longer current, and preparing again makes the cache anew from the origin.
TEST(DamagedCacheTest, AReadOfADamagedCacheMovesItAsideAndPreparingMakesItAnew) {
  struct Case {
    std::string name;
    std::function<void(const ManagedRepository&)> damage;
  };
  // Three kinds of damage: references and settings without any objects, nothing left at all, and
  // an otherwise complete repository whose head commit cannot be read.
  const Case cases[] = {
      {"objects deleted",
       [](const ManagedRepository& repo) {
         for (const std::string& f : filesUnder(repo.CachePath + "/objects")) {
           std::filesystem::remove(f);
         }
       }},
      {"folder deleted", [](const ManagedRepository& repo) { testing::removeTree(repo.CachePath); }},
      {"a corrupt loose object",
       [](const ManagedRepository& repo) { corruptLooseObject(repo.CachePath, repo.HeadSHA); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerEnv env;
    FixturePullRequest pr = simplePR(env);
    auto repo = env.prepare(pr);
    ASSERT_TRUE(repo) << repo.error().text();
    // Read while the cache is still whole, and kept to be compared with what the new cache gives
    // at the end.
    auto files = env.manager->ChangedFiles(base::Context::background(), *repo);
    ASSERT_TRUE(files) << files.error().text();

    c.damage(*repo);
    auto failed = env.manager->ChangedFiles(base::Context::background(), *repo);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsCacheRemade(failed.error())) << failed.error().text();
    EXPECT_TRUE(failed.error().text().starts_with(
        "The copy of Octo/Widgets that Tamberlow keeps could not be read and is made anew: "))
        << failed.error().text();
    EXPECT_FALSE(std::filesystem::exists(repo->CachePath));
    // Moving the cache aside is only a step on the way; the moved folder must be deleted as well,
    // or damaged copies would pile up beside the caches.
    EXPECT_TRUE(movedAside(repo->CachePath).empty());
    EXPECT_FALSE(env.manager->Current(*repo));

    // The old prepared repository is refused without a git command, so it cannot judge the
    // cache made after it.
    env.runner->clear();
    // A different read from the one that found the damage, since the refusal must hold for other
    // reads of the old record too.
    auto stale = env.manager->ReadFile(base::Context::background(), *repo, "head", "a.txt");
    ASSERT_FALSE(stale);
    EXPECT_TRUE(IsCacheRemade(stale.error()));
    EXPECT_TRUE(env.runner->commands().empty());

    auto again = env.prepare(pr);
    ASSERT_TRUE(again) << again.error().text();
    // Current goes by the making of the cache and not by its path: both records name the same
    // path, but only the new one belongs to the cache that stands there now.
    EXPECT_TRUE(env.manager->Current(*again));
    auto reread = env.manager->ChangedFiles(base::Context::background(), *again);
    ASSERT_TRUE(reread) << reread.error().text();
    EXPECT_EQ(*reread, *files);
  }
}

// After a restart the damage is found by the preparation itself, which makes the cache anew
// within the same call; an origin that cannot be read either says so, naming the repository.
TEST(DamagedCacheTest, APreparationOfADamagedCacheMakesItAnew) {
  ManagerEnv env;
  FixturePullRequest pr = simplePR(env);
  auto repo = env.prepare(pr);
  ASSERT_TRUE(repo) << repo.error().text();
  corruptLooseObject(repo->CachePath, repo->HeadSHA);

  // How often a cache was made is counted in the manager's memory, so a new manager over the same
  // folders stands for a restart: it knows nothing of the damage and has to find it on disk.
  std::shared_ptr<Manager> restarted =
      Manager::New(env.dir.join("data/repositories"), env.dir.join("data/worktrees"), env.runner,
                   env.fx.remoteURL(), std::chrono::seconds(60));
  auto prepared = restarted->PreparePR(base::Context::background(), pr.ref, pr.revisions);
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto files = restarted->ChangedFiles(base::Context::background(), *prepared);
  ASSERT_TRUE(files) << files.error().text();
  // The one changed file, a.txt, can be read again, so the corrupt head commit was really
  // replaced.
  EXPECT_EQ(files->size(), 1u);
  EXPECT_TRUE(movedAside(repo->CachePath).empty());

  // The origin's own object is corrupt too: no new copy can be read.
  corruptLooseObject(prepared->CachePath, prepared->HeadSHA);
  // The origin has a working folder, so its objects lie under ".git". With both copies of the head
  // commit corrupt, making the cache anew cannot help, and the preparation must stop after that
  // one attempt instead of repeating it.
  corruptLooseObject(env.origin.path() + "/.git", prepared->HeadSHA);
  std::shared_ptr<Manager> third =
      Manager::New(env.dir.join("data/repositories"), env.dir.join("data/worktrees"), env.runner,
                   env.fx.remoteURL(), std::chrono::seconds(60));
  auto unreadable = third->PreparePR(base::Context::background(), pr.ref, pr.revisions);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with(
      "Tamberlow could not read Octo/Widgets, also in a new copy of it: "))
      << unreadable.error().text();
}

TEST(RepositoryLockTest, WritersArePreferredAndWaitsHonourTheContext) {
  RepositoryLock lock;
  auto bg = base::Context::background();
  auto waitUntil = [](auto pred) {
    // Waits up to about 30 seconds in steps of one millisecond, so a slow machine does not fail
    // the test, and asks once more at the end for the result.
    for (int i = 0; i < 30000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
  };
  ASSERT_TRUE(lock.lockShared(bg).has_value());

  std::atomic<bool> writerIn{false};
  std::jthread writer([&] {
    ASSERT_TRUE(lock.lockExclusive(bg).has_value());
    writerIn = true;
    lock.unlock();
  });
  // The writer must already be queued before the reader starts. Otherwise the reader could rightly
  // join the shared hold and the test would prove nothing.
  ASSERT_TRUE(waitUntil([&] { return lock.waitingWriters() == 1; }));
  // A new reader queues behind the waiting writer instead of joining the held read.
  std::atomic<bool> readerIn{false};
  std::atomic<bool> writerWasFirst{false};
  std::jthread reader([&] {
    ASSERT_TRUE(lock.lockShared(bg).has_value());
    // Read while the shared lock is held. The writer sets its flag before it unlocks, so true here
    // means that the writer had its turn first.
    writerWasFirst = writerIn.load();
    readerIn = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(readerIn.load());
  EXPECT_FALSE(writerIn.load());

  // A cancelled wait gives up with the context's own error and leaves the queue.
  auto [ctx, cancel] = base::withCancel(bg);
  // The cancel comes from another thread, because this one is about to block in lockExclusive. The
  // shared hold taken at the start keeps that wait from succeeding.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c();
  });
  auto s = lock.lockExclusive(ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().sameAs(base::ErrCanceled));
  auto [dctx, dcancel] = base::withTimeout(bg, std::chrono::milliseconds(30));
  auto d = lock.lockExclusive(dctx);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().sameAs(base::ErrDeadlineExceeded));
  dcancel();
  // Both waits that gave up must have taken themselves off the count. A writer left in it would
  // hold back new readers for good.
  EXPECT_EQ(lock.waitingWriters(), 1);  // only the first writer still waits

  // Ends the shared hold from the start of the test; the same unlock serves both kinds of hold.
  // The waiting writer goes in first, then the reader.
  lock.unlock();
  writer.join();
  reader.join();
  EXPECT_TRUE(writerWasFirst.load());
}

TEST(RepositoryLockTest, AGivenUpWriterLetsTheReadersItHeldBackIn) {
  RepositoryLock lock;
  auto bg = base::Context::background();
  ASSERT_TRUE(lock.lockShared(bg).has_value());
  auto [ctx, cancel] = base::withCancel(bg);
  // The thread gets its own copy of the context, and its wait is expected to fail, since the
  // shared hold is not released before the cancel.
  std::jthread writer([&, ctx = ctx] { EXPECT_FALSE(lock.lockExclusive(ctx).has_value()); });
  for (int i = 0; i < 30000 && lock.waitingWriters() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(lock.waitingWriters(), 1);
  std::atomic<bool> readerIn{false};
  std::jthread reader([&] {
    ASSERT_TRUE(lock.lockShared(bg).has_value());
    readerIn = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The lock is held only for reading, so nothing but the waiting writer keeps this reader out.
  EXPECT_FALSE(readerIn.load());
  cancel();
  writer.join();
  // The main thread still has its shared hold, so no unlock will wake the reader. The writer must
  // do so when it gives up; if it did not, this join would never return.
  reader.join();
  EXPECT_TRUE(readerIn.load());
  lock.unlock();
}

}  // namespace
}  // namespace tamberlow::git
