// The prepared-review cache on a clock the test moves, and the preparation and reads of App
// against real origins: moves during a preparation, cache hits, display pinning of a stale
// analysed session, and a free-running race of reads and moves.
#include "app/prepared_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "testing/app_review_env.h"
#include "testing/store_fixture.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
using persistence::fixture::ManualClock;
using testing::GitOrigin;
using testing::ReviewAppEnv;

std::shared_ptr<const PreparedState> stateWith(size_t files) {
  auto s = std::make_shared<PreparedState>();
  s->Files.resize(files);
  return s;
}

class PreparedCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(testing::kAppT0);
  PreparedReviewCache cache_{kPreparedMaxEntries, kPreparedMaxFiles, kPreparedIdleTTL, clock_};
};

TEST_F(PreparedCacheTest, TheThirtyThirdEntryPushesOutTheLeastRecentlyUsed) {
  for (int i = 0; i < 32; ++i) {
    // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
    // basic_string::_M_replace when a one-character literal is put in front of a string: a false
    // positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    cache_.Put("s" + std::to_string(i), stateWith(1));
#pragma GCC diagnostic pop
    clock_->advance(1s);
  }
  ASSERT_TRUE(cache_.Get("s0"));  // s0 is now the most recently used
  clock_->advance(1s);
  cache_.Put("s32", stateWith(1));
  EXPECT_EQ(cache_.size(), 32u);
  EXPECT_EQ(cache_.totalFiles(), 32u);
  EXPECT_FALSE(cache_.Get("s1"));
  EXPECT_TRUE(cache_.Get("s0"));
  EXPECT_TRUE(cache_.Get("s32"));
}

TEST_F(PreparedCacheTest, TheFileBudgetEvictsByAgeAndNeverTheNewEntry) {
  cache_.Put("a", stateWith(5000));
  clock_->advance(1s);
  cache_.Put("b", stateWith(5000));
  clock_->advance(1s);
  cache_.Put("c", stateWith(5000));
  clock_->advance(1s);
  cache_.Put("d", stateWith(6000));
  EXPECT_EQ(cache_.totalFiles(), 16000u);
  EXPECT_FALSE(cache_.Get("a"));
  EXPECT_TRUE(cache_.Get("b") && cache_.Get("c") && cache_.Get("d"));

  // All used at the same instant: which older one goes is arbitrary, the new one stays.
  PreparedReviewCache tied(kPreparedMaxEntries, kPreparedMaxFiles, kPreparedIdleTTL,
                           std::make_shared<ManualClock>(testing::kAppT0));
  for (const char* id : {"a", "b", "c"}) tied.Put(id, stateWith(5000));
  tied.Put("d", stateWith(6000));
  EXPECT_TRUE(tied.Get("d"));
  EXPECT_EQ(tied.size(), 3u);
  EXPECT_EQ(tied.totalFiles(), 16000u);
  // A state of exactly the whole budget pushes out every other entry.
  tied.Put("e", stateWith(20000));
  EXPECT_EQ(tied.size(), 1u);
  EXPECT_TRUE(tied.Get("e"));
}

TEST_F(PreparedCacheTest, AStateOverTheWholeBudgetIsNotKeptAndDropsTheOldEntry) {
  cache_.Put("big", stateWith(10));
  cache_.Put("other", stateWith(10));
  cache_.Put("big", stateWith(20001));
  EXPECT_FALSE(cache_.Get("big"));
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.totalFiles(), 10u);
  cache_.Delete("other");
  cache_.Delete("never-there");
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.totalFiles(), 0u);
}

TEST_F(PreparedCacheTest, AnEntryUnusedForExactlyThirtyMinutesIsExpired) {
  cache_.Put("kept", stateWith(3));
  cache_.Put("idle", stateWith(4));
  clock_->advance(30min - 1ns);
  EXPECT_TRUE(cache_.Get("kept"));  // and used again now
  clock_->advance(1ns);
  EXPECT_FALSE(cache_.Get("idle"));
  EXPECT_TRUE(cache_.Get("kept"));
  EXPECT_EQ(cache_.totalFiles(), 3u);
  // Expiry also runs on Put.
  clock_->advance(30min);
  cache_.Put("new", stateWith(1));
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.totalFiles(), 1u);
}

// --- Preparation through App -------------------------------------------------------------------

void baseFile(GitOrigin& o) { o.write("a.txt", "one\n"); }
void headFile(GitOrigin& o) { o.write("a.txt", "one\ntwo\n"); }

std::vector<std::string> paths(const base::Expected<std::vector<domain::ChangedFile>>& files) {
  std::vector<std::string> out;
  if (!files) {
    ADD_FAILURE() << files.error().text();
    return out;
  }
  for (const domain::ChangedFile& f : *files) out.push_back(f.Path);
  return out;
}

TEST(PreparationTest, AHitRunsNoGitAndPreparingSetsReady) {
  ReviewAppEnv env;
  testing::FixturePullRequest pr = env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  EXPECT_TRUE(env.gitRuns().empty());
  auto files = env.app->sessions().GetChangedFiles(s.ID);
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Path, "a.txt");
  EXPECT_EQ((*files)[0].Additions, 1);
  EXPECT_EQ(env.stored(s.ID).Status, "ready");
  EXPECT_FALSE(env.gitRuns().empty());

  size_t runs = env.gitRuns().size();
  size_t protocolAsks = env.gh.calls().size();
  EXPECT_EQ(*env.app->sessions().GetChangedFiles(s.ID), *files);
  EXPECT_EQ(env.gitRuns().size(), runs);
  EXPECT_EQ(env.gh.calls().size(), protocolAsks);

  // Reads use the prepared pins.
  auto diff = env.app->sessions().GetDiff(s.ID, "a.txt");
  ASSERT_TRUE(diff) << diff.error().text();
  EXPECT_EQ(diff->File.Path, "a.txt");
  auto head = env.app->sessions().GetFile(s.ID, "a.txt", "head");
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->Content, "one\ntwo\n");
  EXPECT_EQ(head->SHA, pr.revisions.HeadSHA);
  EXPECT_EQ(env.app->sessions().GetFile(s.ID, "a.txt", "base")->Content, "one\n");
  // The manager's own checks pass unchanged.
  EXPECT_EQ(env.app->sessions().GetFile(s.ID, "a.txt", "middle").error().text(),
            "invalid revision");

  auto missing = env.app->sessions().GetChangedFiles("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), persistence::ErrNotFound));
}

TEST(PreparationTest, AMoveSeenOnceRetriesAtTheNewRevisions) {
  ReviewAppEnv env;
  env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  std::string held = env.dir.join("held-1");
  std::string go = env.dir.join("go-1");
  env.declareGitProtocol(
      {ReviewAppEnv::held(held, go, "https\n"), testing::FakeAnswer::ok("https\n")});

  base::Expected<std::vector<domain::ChangedFile>> files = base::fail("not run");
  std::thread reader([&] { files = env.app->sessions().GetChangedFiles(s.ID); });
  ASSERT_TRUE(ReviewAppEnv::waitForFile(held));
  testing::FixturePullRequest moved =
      env.moveHead(7, [](GitOrigin& o) { o.write("b.txt", "new\n"); });
  env.open(7);
  testing::writeFile(go, "");
  reader.join();

  EXPECT_EQ(paths(files), (std::vector<std::string>{"a.txt", "b.txt"}));
  domain::ReviewSession after = env.stored(s.ID);
  EXPECT_EQ(after.Status, "ready");
  EXPECT_EQ(after.HeadSHA, moved.revisions.HeadSHA);
  // What was cached is the new head.
  EXPECT_EQ(env.app->sessions().GetFile(s.ID, "b.txt", "head")->SHA, moved.revisions.HeadSHA);
}

TEST(PreparationTest, AMoveSeenTwiceGivesUpAndLeavesTheStatus) {
  ReviewAppEnv env;
  env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  std::string held1 = env.dir.join("held-1"), go1 = env.dir.join("go-1");
  std::string held2 = env.dir.join("held-2"), go2 = env.dir.join("go-2");
  env.declareGitProtocol({ReviewAppEnv::held(held1, go1, "https\n"),
                          ReviewAppEnv::held(held2, go2, "https\n"),
                          testing::FakeAnswer::ok("https\n")});

  base::Expected<std::vector<domain::ChangedFile>> files;
  std::thread reader([&] { files = env.app->sessions().GetChangedFiles(s.ID); });
  ASSERT_TRUE(ReviewAppEnv::waitForFile(held1));
  env.moveHead(7, [](GitOrigin& o) { o.write("b.txt", "new\n"); });
  env.open(7);
  testing::writeFile(go1, "");
  ASSERT_TRUE(ReviewAppEnv::waitForFile(held2));
  env.moveHead(7, [](GitOrigin& o) { o.write("c.txt", "newer\n"); });
  env.open(7);
  testing::writeFile(go2, "");
  reader.join();

  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(),
            "pull request revision changed while preparing the managed repository");
  EXPECT_EQ(env.stored(s.ID).Status, "preparing");
  // The next read prepares the current revisions.
  EXPECT_EQ(paths(env.app->sessions().GetChangedFiles(s.ID)),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// A preparation's save writes only the status and update time: an analysis that completes, or a
// staleness marked, between its re-read and its save stays.
TEST(PreparationTest, ThePreparationSaveKeepsWhatChangedSinceItsReRead) {
  ReviewAppEnv env;
  testing::FixturePullRequest pr = env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  domain::AnalysisRun run = persistence::fixture::makeRun("run-1", s.ID, "running");
  ASSERT_TRUE(env.app->storeForTest().StartAnalysisRun(env.ctx(), run));

  // The preparation's first clock reading of its own is its update time, after the re-read:
  // the cache lookup reads the clock once before it.
  env.clock->atReading(2, [&] {
    EXPECT_TRUE(env.app->storeForTest().CompleteAnalysisRun(
        env.ctx(), run.ID, testing::analysisAt(pr.revisions.BaseSHA, pr.revisions.HeadSHA), {}));
    EXPECT_TRUE(*env.app->storeForTest().MarkStaleIfChanged(env.ctx(), ReviewAppEnv::ref(7), "f00",
                                                            pr.revisions.HeadSHA));
  });
  ASSERT_TRUE(env.app->sessions().GetChangedFiles(s.ID));
  EXPECT_FALSE(env.clock->armed());
  domain::ReviewSession after = env.stored(s.ID);
  EXPECT_EQ(after.Status, "ready");
  EXPECT_TRUE(after.IsStale);
  EXPECT_EQ(after.AnalysisStatus, "stale");
  ASSERT_TRUE(after.Analysis);
  EXPECT_EQ(after.LatestAnalysisRun->Status, "completed");
}

TEST(PreparationTest, ARenamedFilesOldPathIsNotPartOfThePullRequest) {
  ReviewAppEnv env;
  env.pullRequest(
      7, [](GitOrigin& o) { o.write("old.txt", "line 1\nline 2\nline 3\nline 4\n"); },
      [](GitOrigin& o) {
        o.move("old.txt", "new.txt");
        o.write("new.txt", "line 1\nline 2\nline 3\nline 4\nline 5\n");
      });
  domain::ReviewSession s = env.open(7);
  auto files = env.app->sessions().GetChangedFiles(s.ID);
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Path, "new.txt");
  EXPECT_EQ((*files)[0].PreviousPath, "old.txt");
  auto old = env.app->sessions().GetDiff(s.ID, "old.txt");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "file is not part of this pull request");
  EXPECT_EQ(env.app->sessions().GetDiff(s.ID, "NEW.TXT").error().text(),
            "file is not part of this pull request");
  auto diff = env.app->sessions().GetDiff(s.ID, "new.txt");
  ASSERT_TRUE(diff) << diff.error().text();
  EXPECT_EQ(diff->File.PreviousPath, "old.txt");
  // File reads are not limited to the changed files.
  EXPECT_EQ(env.app->sessions().GetFile(s.ID, "old.txt", "base")->Content,
            "line 1\nline 2\nline 3\nline 4\n");
}

// After analysis the base moves and the head merges it. The stale analysed session is shown at
// the analysed base and head with their own merge base, so its files are exactly those the
// analysis saw (with the current merge base they would include the base's own change).
TEST(DisplayPinningTest, AStaleAnalysedSessionReadsAtTheAnalysedRevisions) {
  ReviewAppEnv env;
  testing::FixturePullRequest analysed =
      env.pullRequest(7, baseFile, [](GitOrigin& o) { o.write("feature.txt", "feature\n"); });
  domain::ReviewSession s = env.open(7);
  ASSERT_EQ(paths(env.app->sessions().GetChangedFiles(s.ID)),
            std::vector<std::string>{"feature.txt"});
  domain::ReviewAnalysis a = testing::analysisAt(base::toUpperASCII(analysed.revisions.BaseSHA),
                                                 analysed.revisions.HeadSHA);
  ASSERT_TRUE(env.app->storeForTest().SaveAnalysis(env.ctx(), s.ID, a));

  env.origin.checkout("main");
  env.origin.write("base-only.txt", "from the base\n");
  env.origin.commit(ReviewAppEnv::commitOptions("base moves"));
  env.origin.checkout(ReviewAppEnv::branch(7));
  env.origin.git({"merge", "--no-edit", "-q", "main"});
  env.origin.write("later.txt", "after analysis\n");
  env.origin.commit(ReviewAppEnv::commitOptions("after analysis"));
  testing::FixturePullRequest current = env.publish(7);
  domain::ReviewSession stale = env.open(7);
  ASSERT_TRUE(stale.IsStale);

  EXPECT_EQ(paths(env.app->sessions().GetChangedFiles(s.ID)),
            std::vector<std::string>{"feature.txt"});
  auto diff = env.app->sessions().GetDiff(s.ID, "feature.txt");
  ASSERT_TRUE(diff) << diff.error().text();
  EXPECT_EQ(diff->Hunks.size(), 1u);
  EXPECT_EQ(env.app->sessions().GetDiff(s.ID, "later.txt").error().text(),
            "file is not part of this pull request");
  auto head = env.app->sessions().GetFile(s.ID, "feature.txt", "head");
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->SHA, analysed.revisions.HeadSHA);
  EXPECT_EQ(env.app->sessions().GetFile(s.ID, "base-only.txt", "base").error().text(),
            "path is not a file at the selected revision");
  // The prepared repository itself is at the current revisions.
  EXPECT_EQ(env.stored(s.ID).Status, "ready");
  EXPECT_EQ(env.stored(s.ID).HeadSHA, current.revisions.HeadSHA);
}

TEST(DisplayPinningTest, AStaleSessionWithoutAnAnalysisReadsAtTheCurrentRevisions) {
  ReviewAppEnv env;
  env.pullRequest(7, baseFile, [](GitOrigin& o) { o.write("feature.txt", "feature\n"); });
  domain::ReviewSession s = env.open(7);
  ASSERT_TRUE(env.app->sessions().GetChangedFiles(s.ID));
  testing::FixturePullRequest current =
      env.moveHead(7, [](GitOrigin& o) { o.write("later.txt", "later\n"); });
  ASSERT_TRUE(env.open(7).IsStale);
  EXPECT_EQ(paths(env.app->sessions().GetChangedFiles(s.ID)),
            (std::vector<std::string>{"feature.txt", "later.txt"}));
  EXPECT_EQ(env.app->sessions().GetFile(s.ID, "later.txt", "head")->SHA, current.revisions.HeadSHA);
}

// Reads and moves race freely (run under ThreadSanitizer too): whatever interleaving, once an
// open that moved the head has returned, no preparation of an older head is served.
TEST(PreparationRaceTest, OpensMovingTheHeadDuringReadsNeverLeaveAnOldRevisionCached) {
  ReviewAppEnv env;
  env.pullRequest(7, baseFile, headFile);
  domain::ReviewSession s = env.open(7);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  auto readLoop = [&] {
    while (!stop) {
      auto files = env.app->sessions().GetChangedFiles(s.ID);
      if (!files) {
        EXPECT_EQ(files.error().text(),
                  "pull request revision changed while preparing the managed repository");
      }
      ++reads;
    }
  };
  std::thread r1(readLoop), r2(readLoop);
  for (int i = 0; i < 3; ++i) {
    std::string name = "step-" + std::to_string(i) + ".txt";
    testing::FixturePullRequest moved =
        env.moveHead(7, [&](GitOrigin& o) { o.write(name, "x\n"); });
    ASSERT_EQ(env.open(7).HeadSHA, moved.revisions.HeadSHA);
    auto files = paths(env.app->sessions().GetChangedFiles(s.ID));
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
    auto head = env.app->sessions().GetFile(s.ID, name, "head");
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->SHA, moved.revisions.HeadSHA);
  }
  stop = true;
  r1.join();
  r2.join();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace tamberlow::app
