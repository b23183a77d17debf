// The resumable catalogue of accessible repositories: sync steps and the local listing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "app/app.h"
#include "app/sources.h"
#include "internal/base/json.h"
#include "testing/fake_github_app.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing::FakeAnswer;

// A REST page of `count` repositories named prefix0, prefix1, ... owned by `owner`.
std::string restPage(const std::string& owner, const std::string& prefix, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    // IDs restart at 1000 on each page, so full pages 1 and 2 carry the same hundred IDs. The
    // three-page test still counts 205 rows, which holds because owner and name tell the
    // repositories apart.
    out += testing::restRepoJSON(owner, prefix + std::to_string(i), 1000 + i);
  }
  return out + "]";
}

domain::Repository repo(const std::string& owner, const std::string& name) {
  return {{"github.com", owner, name, "", ""}, "", false, false, {}};
}

// Drives the sync the way a client does: each step handles one page, and the caller hands back the
// sync ID and cursor from the previous answer. GitHub is a fake gh whose calls are recorded, so a
// test can check both what the store holds and which requests were made.
class CatalogTest : public testing::FakeGitHubApp {
 protected:
  // An empty sync ID begins a new sync at page 1. With an ID, the step continues that sync at the
  // page the cursor names.
  base::Expected<AccessibleRepositoryRefresh> step(const std::string& account,
                                                   const std::string& syncID = "",
                                                   const std::string& cursor = "") {
    return app().sources().RefreshAccessibleRepositories({account, syncID, cursor});
  }
  // Reads no more than 100 rows, so for a larger catalogue catalogTotal is the exact check. A
  // failed read is recorded as a test failure and gives an empty list.
  std::vector<std::string> catalogNames(const std::string& account) {
    auto found = store().SearchAccessibleRepositories(ctx_, account, "", 0, 100);
    EXPECT_TRUE(found) << found.error().text();
    std::vector<std::string> names;
    if (found) {
      for (const auto& r : found->Repositories) names.push_back(r.Ref.Owner + "/" + r.Ref.Name);
    }
    return names;
  }
  // The total covers the account's whole catalogue although only one row is asked for. A failed
  // read gives -1, which no expected count can equal.
  int64_t catalogTotal(const std::string& account) {
    auto found = store().SearchAccessibleRepositories(ctx_, account, "", 0, 1);
    return found ? found->Total : -1;
  }
  size_t pageCalls(int page) { return gh().callsWith({"api", pageArg(page)}).size(); }
  // The second gh argument is the one that differs by page, so together with "api" it picks out
  // the requests for a single page.
  static std::string pageArg(int page) { return testing::accessiblePageArgs(page)[1].text(); }
};

TEST_F(CatalogTest, RefusedStepsRunNoProcess) {
  signedInAs("octo");
  start();
  // Has the right length and only hexadecimal digits, so it passes the format check and is refused
  // later, for not being the sync in progress. That is why its case expects the other error text.
  const std::string upper(32, 'A');
  struct Case {
    std::string name;
    AccessibleRepositoryRefreshInput input;
    std::string error;
  };
  const Case cases[] = {
      {"blank account", {"  ", "", ""}, "invalid accessible repository refresh"},
      {"account with a dot", {"oc.to", "", ""}, "invalid accessible repository refresh"},
      {"cursor without a sync ID", {"octo", "", "2"}, "invalid accessible repository refresh"},
      {"31 characters",
       {"octo", std::string(31, 'a'), ""},
       "invalid accessible repository refresh"},
      {"33 characters",
       {"octo", std::string(33, 'a'), ""},
       "invalid accessible repository refresh"},
      {"not hexadecimal",
       {"octo", std::string(31, 'a') + "g", ""},
       "invalid accessible repository refresh"},
      {"upper-case ID not in progress",
       {"octo", upper, "2"},
       "accessible repository refresh was replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app().sources().RefreshAccessibleRepositories(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The login is answered here, so the empty call list shows that the steps are refused before the
  // account is even looked up.
  EXPECT_TRUE(gh().calls().empty());
}

TEST_F(CatalogTest, NewSyncNeedsTheSignedInAccount) {
  // The answers are used in order: the first step sees another login, the second a signed-out gh.
  gh().on({"api", "user"}, {FakeAnswer::ok(testing::userJSON("someone-else")),
                            FakeAnswer::fail(4, testing::kGhSignedOutStderr)});
  start();
  auto other = step("octo");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "authenticated GitHub account changed during repository refresh");
  auto signedOut = step("octo");
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().text(), "Sign in with gh auth login to use GitHub.");
  // The account is checked before the first page is requested, so neither refusal costs a listing
  // request or stores a row.
  EXPECT_EQ(pageCalls(1), 0u);
}

TEST_F(CatalogTest, ThreePagesCompleteTheSyncAndDropTheAccountsOlderRows) {
  signedInAs("Octo");
  gh().on(testing::accessiblePageArgs(1), FakeAnswer::ok(restPage("octo", "p1-", 100)));
  gh().on(testing::accessiblePageArgs(2), FakeAnswer::ok(restPage("acme", "p2-", 100)));
  gh().on(testing::accessiblePageArgs(3), FakeAnswer::ok(restPage("octo", "p3-", 5)));
  start();
  // Two rows from earlier syncs: one of the syncing account, which completion must drop, and one
  // of another account, which it must leave alone.
  ASSERT_TRUE(store().UpsertAccessibleRepositories(ctx_, {repo("octo", "gone")}, "octo", "old"));
  ASSERT_TRUE(store().UpsertAccessibleRepositories(ctx_, {repo("x", "kept")}, "other", "theirs"));
  // This is 2026-01-01T00:00:42 UTC plus a fraction of a second. The completion time is given in
  // whole seconds, so the fraction is expected to disappear.
  clock_->set(base::Time::fromUnix(1767225600 + 42, 987654321));

  auto first = step(" octo ");  // trimmed; the login matches without regard to case
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->SyncID.size(), 32u);
  EXPECT_EQ(first->SyncID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->Processed, 100);
  // A full page of 100 means there may be more, so the cursor names page 2. The last page ends the
  // sync by being short, with 5 rows.
  EXPECT_EQ(first->EndCursor, "2");
  EXPECT_TRUE(first->HasNextPage);
  EXPECT_EQ(first->CompletedAt, "");

  auto second = step("octo", first->SyncID, first->EndCursor);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->SyncID, first->SyncID);
  EXPECT_EQ(second->EndCursor, "3");
  // 1 old row + 100 from page 1 + 100 from page 2.
  EXPECT_EQ(catalogTotal("octo"), 201);  // the old row stays until the sync completes

  auto last = step("OCTO", first->SyncID, second->EndCursor);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->Processed, 5);
  EXPECT_FALSE(last->HasNextPage);
  EXPECT_EQ(last->EndCursor, "");
  EXPECT_EQ(last->CompletedAt, "2026-01-01T00:00:42Z");
  // The empty end cursor is left out of the JSON, while the zero total is still written.
  EXPECT_EQ(base::json::encode(*last), R"({"syncId":")" + first->SyncID +
                                           R"(","processed":5,"totalCount":0,"hasNextPage":false,)"
                                           R"("completedAt":"2026-01-01T00:00:42Z"})");

  // 100 + 100 + 5. The old row carried another sync's ID and went when this sync completed.
  EXPECT_EQ(catalogTotal("octo"), 205);
  std::vector<std::string> names = catalogNames("octo");
  EXPECT_EQ(std::count(names.begin(), names.end(), "octo/gone"), 0);
  EXPECT_EQ(catalogNames("other"), (std::vector<std::string>{"x/kept"}));
  // Only the step that begins a sync asks who is signed in; the two later steps rely on the sync
  // ID and the account.
  EXPECT_EQ(gh().callsWith({"api", "user"}).size(), 1u);

  // The completed sync is over, and the listing no longer asks for one.
  auto again = step("octo", first->SyncID, "3");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "accessible repository refresh was replaced");
  auto page = app().sources().ListAccessibleRepositories({"octo", "", 0});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_FALSE(page->RefreshRequired);
  EXPECT_EQ(page->LastSyncedAt, "2026-01-01T00:00:42Z");
}

TEST_F(CatalogTest, ANewSyncReplacesTheOneInProgressOfAnyAccount) {
  gh().on({"api", "user"},
          {FakeAnswer::ok(testing::userJSON("alice")), FakeAnswer::ok(testing::userJSON("bob"))});
  // One answer serves both syncs, and its 100 rows leave each of them unfinished after the first
  // step.
  gh().on(testing::accessiblePageArgs(1), FakeAnswer::ok(restPage("alice", "r", 100)));
  start();
  auto a = step("alice");
  ASSERT_TRUE(a) << a.error().text();
  auto b = step("bob");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->SyncID, b->SyncID);

  // Alice's ID was good until bob's sync began. There is one sync in progress for the whole App,
  // not one per account.
  auto next = step("alice", a->SyncID, a->EndCursor);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "accessible repository refresh was replaced");
  // A replaced sync is noticed before its page is fetched.
  EXPECT_EQ(pageCalls(2), 0u);
  // The ID in progress is bob's, and only for bob.
  auto wrongAccount = step("alice", b->SyncID, b->EndCursor);
  ASSERT_FALSE(wrongAccount);
  EXPECT_EQ(wrongAccount.error().text(), "accessible repository refresh was replaced");
}

TEST_F(CatalogTest, AFailingStepEndsTheSync) {
  signedInAs("octo");
  gh().on(testing::accessiblePageArgs(1), FakeAnswer::ok(restPage("octo", "a", 100)));
  gh().on(testing::accessiblePageArgs(2), FakeAnswer::fail(1, "gh: HTTP 502: Bad Gateway\n"));
  gh().on(testing::accessiblePageArgs(3), FakeAnswer::ok(restPage("octo", "c", 100)));
  start();

  // A page GitHub does not give.
  auto a = step("octo");
  ASSERT_TRUE(a) << a.error().text();
  auto failed = step("octo", a->SyncID, "2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "list accessible GitHub repositories: GitHub is temporarily unavailable. Try again in "
            "a moment. (gh exited with code 1: exit status 1: gh: HTTP 502: Bad Gateway)");
  // The failure already ended the sync, so the same step cannot be retried; the client has to
  // begin again. The call count below stays at 1 because the refusal comes before any request.
  auto retried = step("octo", a->SyncID, "2");
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().text(), "accessible repository refresh was replaced");
  EXPECT_EQ(pageCalls(2), 1u);

  // A page the store does not take.
  auto b = step("octo");
  ASSERT_TRUE(b) << b.error().text();
  // Set only after the first page is saved, so the sync is in progress when the store starts
  // refusing.
  refuseWrites("accessible_repositories");
  // Goes from page 1 straight to page 3, because page 2 would fail at GitHub and never reach the
  // store.
  auto unsaved = step("octo", b->SyncID, "3");
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(), "save accessible repositories: disk says no");
  // With the triggers gone the store would accept the page again, so the refusal that follows can
  // only come from the ended sync.
  sql("DROP TRIGGER refuse_accessible_repositories_INSERT");
  sql("DROP TRIGGER refuse_accessible_repositories_UPDATE");
  auto after = step("octo", b->SyncID, "3");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "accessible repository refresh was replaced");
}

TEST_F(CatalogTest, TwoSyncsFetchAtOnceAndOnlyTheCurrentOneWrites) {
  signedInAs("octo");
  const std::string started = tmp_.join("first-started");
  const std::string release = tmp_.join("release-first");
  // Both pages are short, so each sync would complete in its single step. The first request
  // creates one file when it begins and then hangs until the other file appears, which lets the
  // test decide the order.
  gh().on(testing::accessiblePageArgs(1),
          {FakeAnswer().touch(started).waitFor(release).out(restPage("octo", "first", 3)),
           FakeAnswer().sleep(100ms).out(restPage("octo", "second", 2))});
  start();

  auto first = std::async(std::launch::async, [&] { return step("octo"); });
  ASSERT_TRUE(gh().waitForCalls(2));  // api user, then the first page request
  // Waits up to 30 seconds (3000 × 10 ms) for the first request to be under way, so the second
  // sync overlaps it and gets the second answer.
  for (int i = 0; i < 3000 && ::access(started.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The second sync fetches while the first one's request is still open, and completes.
  auto second = std::async(std::launch::async, [&] { return step("octo"); });
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "the second sync was held up";
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->CompletedAt.empty());

  // Lets the first request finish after the second sync has completed. Its rows arrive too late:
  // the sync is checked again after the fetch, and nothing is written.
  testing::writeFile(release, "");
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "accessible repository refresh was replaced");
  EXPECT_EQ(testing::maxConcurrentCalls(gh().callsWith({"api", pageArg(1)})), 2u);
  // None of the first sync's three repositories is present, so the late answer left no trace.
  EXPECT_EQ(catalogNames("octo"), (std::vector<std::string>{"octo/second0", "octo/second1"}));
}

TEST_F(CatalogTest, ListingAsksForASyncWhenTheCatalogueIsMissingOrOld) {
  start();
  // Rows alone do not count as a sync. The first case has this row but no snapshot and still asks
  // for a refresh.
  ASSERT_TRUE(store().UpsertAccessibleRepositories(ctx_, {repo("octo", "a")}, "octo", "s"));
  const std::string key = accessibleCatalogKey("octo");
  struct Case {
    std::string name;
    std::optional<base::Time> syncedAt;  // none: no snapshot
    bool refresh;
    std::string lastSyncedAt;
  };
  // 01:00:00.5 on 2026-01-01. 31 minutes earlier, with a .25 fraction, is shown as 00:29:00; 29
  // minutes earlier, with .75, as 00:31:00, so fractions are cut off and not rounded.
  const base::Time now = base::Time::fromUnix(1767225600 + 3600, 500000000);
  // The order matters: a stored snapshot stays for the cases after it, so the one without a
  // snapshot comes first.
  const Case cases[] = {
      {"never synced", std::nullopt, true, ""},
      {"zero time", base::Time(), true, ""},
      {"31 minutes old", base::Time::fromUnix(now.unixSeconds() - 31 * 60, 250000000), true,
       "2026-01-01T00:29:00Z"},
      {"29 minutes old", base::Time::fromUnix(now.unixSeconds() - 29 * 60, 750000000), false,
       "2026-01-01T00:31:00Z"},
  };
  clock_->set(now);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.syncedAt) {
      ASSERT_TRUE(store().SetSetting(ctx_, key, AccessibleCatalogSnapshot{*c.syncedAt}));
    }
    // The key was made from "octo", so the listing must ignore the case of the account to find the
    // snapshot.
    auto page = app().sources().ListAccessibleRepositories({"Octo", "", 0});
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->RefreshRequired, c.refresh);
    EXPECT_EQ(page->LastSyncedAt, c.lastSyncedAt);
    EXPECT_TRUE(page->Cached);
    EXPECT_EQ(page->Items.size(), 1u);
    Value v = base::json::toValue(*page);
    // Both fields are left out of the JSON when they are false or empty.
    EXPECT_EQ(v.contains("refreshRequired"), c.refresh);
    EXPECT_EQ(v.contains("lastSyncedAt"), !c.lastSyncedAt.empty());
  }
  // A snapshot that does not read is an error, not a missing catalogue.
  ASSERT_TRUE(store().SetSettingJSON(ctx_, key, Value::array()));
  EXPECT_FALSE(app().sources().ListAccessibleRepositories({"octo", "", 0}));
}

TEST_F(CatalogTest, ListingPagesOfFifty) {
  start();
  std::vector<domain::Repository> fifty, fiftyOne;
  for (int i = 0; i < 51; ++i) {
    char name[8];
    // Two digits keep the names in numeric order when sorted, and the longest, "r50", fits the
    // buffer.
    std::snprintf(name, sizeof name, "r%02d", i);
    if (i < 50) fifty.push_back(repo("a", name));
    fiftyOne.push_back(repo("b", name));
  }
  ASSERT_TRUE(store().UpsertAccessibleRepositories(ctx_, fifty, "fifty", "s"));
  ASSERT_TRUE(store().UpsertAccessibleRepositories(ctx_, fiftyOne, "fiftyone", "s"));
  struct Case {
    std::string account;
    int64_t offset;
    size_t items;
    bool next;
  };
  // Around the page size: 50 rows from 40 leave 10 and no next page; 51 rows from 0 fill a page of
  // 50 and leave one more; from 50 only that last row remains.
  for (const Case& c : {Case{"fifty", 40, 10, false}, Case{"fiftyone", 0, 50, true},
                        Case{"fiftyone", 50, 1, false}}) {
    auto page = app().sources().ListAccessibleRepositories({c.account, "", c.offset});
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->Items.size(), c.items) << c.account << " from " << c.offset;
    EXPECT_EQ(page->HasNextPage, c.next) << c.account << " from " << c.offset;
    EXPECT_EQ(page->TotalCount, c.account == "fifty" ? 50 : 51);
  }
  // The query is trimmed and its case ignored. Among r00 to r50 only r50 contains "r5"; r05 does
  // not.
  auto search = app().sources().ListAccessibleRepositories({"fiftyone", "  R5 ", 0});
  ASSERT_TRUE(search);
  EXPECT_EQ(search->TotalCount, 1);

  // An account with a dot, a blank account, a query one character over the limit of 256, and a
  // negative offset.
  const AccessibleRepositorySearchInput refused[] = {
      {"a.b", "", 0}, {" ", "", 0}, {"octo", std::string(257, 'q'), 0}, {"octo", "", -1}};
  for (const auto& in : refused) {
    auto r = app().sources().ListAccessibleRepositories(in);
    ASSERT_FALSE(r) << in.Account;
    EXPECT_EQ(r.error().text(), "invalid accessible repository search");
  }
  // 258 characters as sent but 256 once trimmed, so the limit applies to the trimmed query.
  EXPECT_TRUE(
      app().sources().ListAccessibleRepositories({"octo", " " + std::string(256, 'q') + " ", 0}));
}

}  // namespace
}  // namespace tamberlow::app
