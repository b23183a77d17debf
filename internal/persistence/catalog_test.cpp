/*
 * Exercises the store's selections, repositories and per-account catalogue against a database
 * supplied by the fixture. Tests write through the store's own methods and read back through them,
 * and open the same database directly where they need to damage rows or see columns the store does
 * not return. Repositories are built by one helper and reduced to "owner/name" strings by another,
 * so an expectation checks content and order together. The search tests share one data set, loaded
 * before each of them.
 */
#include <gtest/gtest.h>

#include "testing/store_fixture.h"

namespace tamberlow::persistence {
namespace {

using namespace fixture;

// Sets only the fields these tests depend on. The fixed host makes the stored keys start with
// "github.com/", which the raw SQL further down relies on.
domain::Repository repo(const std::string& owner, const std::string& name,
                        const std::string& description = "", bool archived = false) {
  domain::Repository r;
  r.Ref.Host = "github.com";
  r.Ref.Owner = owner;
  r.Ref.Name = name;
  r.Description = description;
  r.IsArchived = archived;
  return r;
}

// Keeps the input order and the stored letter case, so comparisons also check sorting and show
// that lower-casing the key leaves the repository's own names alone.
std::vector<std::string> names(const std::vector<domain::Repository>& repos) {
  std::vector<std::string> out;
  for (const auto& r : repos) out.push_back(r.Ref.Owner + "/" + r.Ref.Name);
  return out;
}

class CatalogTest : public StoreFixture {};

TEST_F(CatalogTest, SelectionsAreReplacedWholeAndRemovedIgnoringCase) {
  ASSERT_TRUE(store_->ReplaceSelections(ctx_, {{"repository", "Acme/Widget", true},
                                               {"organization", "acme", false},
                                               {"repository", "acme/gadget", false}}));
  auto list = store_->ListSelections(ctx_);
  ASSERT_TRUE(list);
  // The list comes back sorted by kind and then key, not as saved; within a kind, "Acme" precedes
  // "acme" because capitals sort first.
  EXPECT_EQ(*list, (std::vector<domain::SourceSelection>{{"organization", "acme", false},
                                                         {"repository", "Acme/Widget", true},
                                                         {"repository", "acme/gadget", false}}));

  // A duplicate fails and leaves the old selections.
  auto dup =
      store_->ReplaceSelections(ctx_, {{"organization", "x", true}, {"organization", "x", false}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(),
            "UNIQUE constraint failed: selections.kind, selections.selection_key");
  // The delete had already run when the second insert failed, so finding three rows again shows
  // that it was undone.
  EXPECT_EQ(store_->ListSelections(ctx_)->size(), 3u);

  ASSERT_TRUE(store_->RemoveRepositorySelections(ctx_, {}));
  // The bare "acme" names an organization selection, and only repository selections may be
  // removed, so that row has to survive.
  ASSERT_TRUE(store_->RemoveRepositorySelections(ctx_, {"acme/WIDGET", "acme"}));
  list = store_->ListSelections(ctx_);
  EXPECT_EQ(*list, (std::vector<domain::SourceSelection>{{"organization", "acme", false},
                                                         {"repository", "acme/gadget", false}}));

  ASSERT_TRUE(store_->ReplaceSelections(ctx_, {}));
  EXPECT_TRUE(store_->ListSelections(ctx_)->empty());
}

TEST_F(CatalogTest, RepositoriesSelectedAndByOwner) {
  ASSERT_TRUE(
      store_->UpsertRepositories(ctx_, {repo("Acme", "Widget"), repo("acme", "gadget", "", true),
                                        repo("acme-labs", "x"), repo("other", "thing")}));
  // Has the same key as the "Acme/Widget" saved in the batch, so it must update that row; the list
  // below still holds four repositories.
  ASSERT_TRUE(store_->UpsertRepository(ctx_, repo("Acme", "Widget", "now described")));
  auto all = store_->ListRepositories(ctx_);
  ASSERT_TRUE(all);
  // By key: "-" sorts before "/".
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{"acme-labs/x", "acme/gadget", "Acme/Widget", "other/thing"}));
  EXPECT_EQ((*all)[2].Description, "now described");

  // Covers a disabled selection in other letter case, an organization selection, an archived
  // repository and a key with nothing stored. Only the two repository selections that have a
  // stored row may come back.
  ASSERT_TRUE(store_->ReplaceSelections(ctx_, {{"repository", "ACME/widget", false},
                                               {"organization", "other", true},
                                               {"repository", "acme/gadget", true},
                                               {"repository", "nobody/none", true}}));
  auto selected = store_->ListSelectedRepositories(ctx_);
  ASSERT_TRUE(selected);
  EXPECT_EQ(names(*selected), (std::vector<std::string>{"acme/gadget", "Acme/Widget"}));

  auto acme = store_->ListRepositoriesByOwner(ctx_, "ACME", 10);
  ASSERT_TRUE(acme);
  // Archived ones and owners that only share the prefix are left out.
  EXPECT_EQ(names(*acme), (std::vector<std::string>{"Acme/Widget"}));
  // Pattern characters in the owner are plain text.
  for (const char* owner : {"a_me", "ac%", "%"}) {
    auto none = store_->ListRepositoriesByOwner(ctx_, owner, 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << owner;
  }
}

TEST_F(CatalogTest, OwnerListLimitAndStoredOwnerCheck) {
  std::vector<domain::Repository> many;
  // Zero-padded names make key order equal numeric order, so the expected first entries are known.
  // 120 rows exceed the largest limit, so each page is cut by its limit and not by a lack of data.
  for (int i = 0; i < 120; ++i) many.push_back(repo("big", fmt::format("r{:03}", i)));
  ASSERT_TRUE(store_->UpsertRepositories(ctx_, many));
  // 0, -1 and 101 fall outside the range and give the default of 50, while 100 is the upper bound
  // and is honoured.
  for (auto [limit, want] : {std::pair{0, 50}, {-1, 50}, {101, 50}, {100, 100}, {7, 7}}) {
    auto page = store_->ListRepositoriesByOwner(ctx_, "big", limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(static_cast<int>(page->size()), want) << limit;
  }
  // A row under the owner's key whose JSON names another owner is not the owner's.
  RawDB raw(dbPath());
  raw.exec(
      "UPDATE repositories SET repository_json = json_set(repository_json, "
      "'$.ref.owner', 'impostor') WHERE repo_key = 'github.com/big/r000'");
  raw.exec(
      "UPDATE repositories SET repository_json = 'broken' WHERE repo_key = "
      "'github.com/big/r001'");
  // r000 now names another owner and r001 no longer decodes. Neither may use up a place, so a
  // limit of 3 reaches r004.
  auto page = store_->ListRepositoriesByOwner(ctx_, "big", 3);
  ASSERT_TRUE(page);
  EXPECT_EQ(names(*page), (std::vector<std::string>{"big/r002", "big/r003", "big/r004"}));
  // Of 120 rows only the broken one is missing; the row with the changed owner still decodes and
  // is listed.
  EXPECT_EQ(store_->ListRepositories(ctx_)->size(), 119u);  // the broken row is passed over
}

TEST_F(CatalogTest, SyncCompletionDeletesOnlyThatAccountsOlderRows) {
  // Either value being empty or only white space must be refused, by the save and by the
  // completion alike.
  for (auto [account, sync] : {std::pair{"", "s"}, {"  ", "s"}, {"me", ""}, {"me", " \t"}}) {
    auto s = store_->UpsertAccessibleRepositories(ctx_, {repo("o", "r")}, account, sync);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "save accessible repositories: account and sync ID are required");
    auto c = store_->CompleteAccessibleRepositorySync(ctx_, account, sync);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(),
              "complete accessible repository sync: account and sync ID are required");
  }
  // The account is written " Me ", "ME" and "me" across the calls, and all three must address the
  // same rows.
  ASSERT_TRUE(store_->UpsertAccessibleRepositories(ctx_, {repo("o", "old1"), repo("o", "keep")},
                                                   " Me ", "sync-1"));
  // Uses the same sync ID as the first save, so this row survives only if the completion restricts
  // its delete by account as well as by ID.
  ASSERT_TRUE(store_->UpsertAccessibleRepositories(ctx_, {repo("o", "theirs")}, "you", "sync-1"));
  // "keep" is saved again and moves to sync-2, while "old1" stays on sync-1 and is the one row the
  // completion should delete.
  ASSERT_TRUE(store_->UpsertAccessibleRepositories(
      ctx_, {repo("o", "keep"), repo("o", "new1"), repo("o", "new2")}, "ME", "sync-2"));
  ASSERT_TRUE(store_->CompleteAccessibleRepositorySync(ctx_, "me", "sync-2"));

  RawDB raw(dbPath());
  EXPECT_EQ(raw.column("SELECT account_login || ' ' || name || ' ' || sync_id FROM "
                       "accessible_repositories ORDER BY account_login, name"),
            (std::vector<std::string>{"me keep sync-2", "me new1 sync-2", "me new2 sync-2",
                                      "you theirs sync-1"}));
  // The repositories themselves stay stored.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM repositories"), "5");
}

// Loads eight repositories for "me", one of them archived, and one for "you" that must not show up
// in the results. Names that differ only at a wildcard character reveal a pattern that was not
// escaped.
class CatalogSearchTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store_->UpsertAccessibleRepositories(
        ctx_,
        {repo("acme", "abc"), repo("acme", "a_c"), repo("acme", "a%c"), repo("acme", "back\\slash"),
         repo("Beta", "Widget", "The WIDGET tool"), repo("beta", "archived", "old widget", true),
         repo("gamma", "elan", "\u00c9lan vital"), repo("delta", "x", "100% done")},
        "me", "sync"));
    ASSERT_TRUE(store_->UpsertAccessibleRepositories(ctx_, {repo("acme", "abc2")}, "you", "s"));
  }
  // Searches as "ME" although the rows were saved as "me", so each search also relies on the
  // account being normalised. The total is written only if a pointer is given.
  std::vector<std::string> search(const std::string& q, int64_t* total = nullptr,
                                  int64_t offset = 0, int64_t limit = 100) {
    auto r = store_->SearchAccessibleRepositories(ctx_, "ME", q, offset, limit);
    EXPECT_TRUE(r) << r.error().text();
    // A failed expectation does not stop the function, so it returns here before the missing
    // result is read.
    if (!r) return {};
    if (total) *total = r->Total;
    return names(r->Repositories);
  }
};

TEST_F(CatalogSearchTest, WildcardsAndBackslashesAreLiteral) {
  // Unescaped, the underscore would match any character and bring in "a%c" and "abc" as well.
  EXPECT_EQ(search("a_c"), (std::vector<std::string>{"acme/a_c"}));
  EXPECT_EQ(search("a%c"), (std::vector<std::string>{"acme/a%c"}));
  EXPECT_EQ(search("k\\s"), (std::vector<std::string>{"acme/back\\slash"}));
  // Matches through the description "100% done"; the owner and name hold no such text.
  EXPECT_EQ(search("0%"), (std::vector<std::string>{"delta/x"}));
  EXPECT_TRUE(search("\\").size() == 1);
  EXPECT_TRUE(search("_").size() == 1);
}

TEST_F(CatalogSearchTest, CaseIsFoldedAlikeOnBothSides) {
  int64_t total = 0;
  // Owner, name and description all count; archived repositories are counted, not listed.
  EXPECT_EQ(search("  widGET ", &total), (std::vector<std::string>{"Beta/Widget"}));
  // The second match is beta/archived, whose description holds "old widget".
  EXPECT_EQ(total, 2);
  // The slash is part of the searched text, so a query can run from the owner into the name.
  EXPECT_EQ(search("beta/WID"), (std::vector<std::string>{"Beta/Widget"}));
  // ASCII letters fold; other letters are compared as they are, on both sides alike.
  EXPECT_EQ(search("\u00c9LAN"), (std::vector<std::string>{"gamma/elan"}));
  // The lower-case accented letter differs from the stored capital and is not reduced to a plain
  // "e", so neither the description nor the name "elan" matches.
  EXPECT_EQ(search("\u00e9lan"), (std::vector<std::string>{}));
}

TEST_F(CatalogSearchTest, EmptyQueryPagingAndLimits) {
  int64_t total = 0;
  std::vector<std::string> all = search("", &total);
  EXPECT_EQ(total, 8);  // the other account's row is not counted
  EXPECT_EQ(all, (std::vector<std::string>{"acme/a%c", "acme/a_c", "acme/abc", "acme/back\\slash",
                                           "Beta/Widget", "delta/x", "gamma/elan"}));
  // Ordered by lower-cased owner, then name; a page may be short while more matches follow.
  EXPECT_EQ(search("", &total, 4, 2), (std::vector<std::string>{"Beta/Widget"}));
  EXPECT_EQ(search("", &total, 6, 2), (std::vector<std::string>{"delta/x", "gamma/elan"}));
  EXPECT_EQ(search("", &total, 50, 2), (std::vector<std::string>{}));
  // Even an offset past the end leaves the total at 8, since it is counted apart from the page.
  EXPECT_EQ(total, 8);

  for (int64_t limit : {0, 101, -5}) {
    auto r = store_->SearchAccessibleRepositories(ctx_, "me", "", 0, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "search accessible repositories: invalid limit");
  }
  auto offset = store_->SearchAccessibleRepositories(ctx_, "me", "", -1, 10);
  ASSERT_FALSE(offset);
  EXPECT_EQ(offset.error().text(), "search accessible repositories: invalid offset");
  auto account = store_->SearchAccessibleRepositories(ctx_, " ", "", 0, 10);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().text(), "search accessible repositories: account is required");
  // 100 is the largest limit accepted. Seven of the eight matches are listed because one is
  // archived.
  EXPECT_EQ(store_->SearchAccessibleRepositories(ctx_, "me", "", 0, 100)->Repositories.size(), 7u);
  EXPECT_EQ(store_->SearchAccessibleRepositories(ctx_, "me", "", 0, 1)->Repositories.size(), 1u);
}

}  // namespace
}  // namespace tamberlow::persistence
