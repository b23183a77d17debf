#include "internal/persistence/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <unistd.h>

#include <functional>
#include <latch>
#include <thread>

#include "internal/base/files.h"
#include "internal/persistence/migrations.h"
#include "testing/strings.h"
#include "testing/temp_dir.h"

namespace tamberlow::persistence {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Raw access to a database file, for fixtures and for checking what the store wrote.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~RawDB() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << "\n"
        << sql;
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> allVersions() {
  return {"001_initial.sql",
          "002_multiline_comments.sql",
          "003_analysis_runs.sql",
          "004_analysis_queue.sql",
          "005_review_publications.sql",
          "006_accessible_repositories.sql",
          "007_judgment_decisions.sql",
          "008_rebuild_accessible_repositories.sql",
          "009_archive_retention.sql",
          "010_analysis_risk_rank.sql",
          "011_review_publication_outcomes.sql",
          "012_run_process_groups.sql",
          "013_review_publication_comments.sql"};
}

TEST(StoreOpenTest, FreshDatabaseGetsAllMigrationsOnceInAPrivateFolder) {
  testing::TempDir tmp;
  std::string path = tmp.join("db/nested/tamberlow.db");
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().text();
  }
  struct stat st {};
  ASSERT_EQ(::stat(tmp.join("db/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  RawDB raw(path);
  EXPECT_EQ(raw.column("SELECT version FROM schema_migrations ORDER BY version"), allVersions());
  auto firstApplied = raw.column("SELECT applied_at FROM schema_migrations ORDER BY version");
  {
    auto again = Store::Open(path);
    ASSERT_TRUE(again);
  }
  EXPECT_EQ(raw.column("SELECT applied_at FROM schema_migrations ORDER BY version"), firstApplied);
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The last migrations' columns and indexes exist.
  auto cols = raw.column("SELECT name FROM pragma_table_info('review_sessions')");
  EXPECT_EQ(cols.back(), "archive_reason");
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('analyses')").back(), "risk_rank");
  auto idx = raw.column(
      "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY "
      "name");
  EXPECT_EQ(
      idx, (std::vector<std::string>{
               "accessible_repositories_name", "accessible_repositories_sync", "analyses_risk_rank",
               "analysis_runs_one_active_session", "analysis_runs_session", "analysis_runs_status",
               "chapter_progress_status", "comments_session", "notes_session", "operations_updated",
               "review_publications_session", "review_sessions_active_pr",
               "review_sessions_archived", "review_sessions_pr"}));
}

TEST(StoreOpenTest, DatabaseAtMigrationSevenGetsOnlyTheRest) {
  testing::TempDir tmp;
  std::string path = tmp.join("old.db");
  {
    RawDB raw(path);
    raw.exec("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL)");
    for (const auto& f : embeddedMigrations()) {
      if (f.name >= "008") continue;
      raw.exec(std::string(f.data));
      raw.exec("INSERT INTO schema_migrations VALUES ('" + std::string(f.name) +
               "', '2025-01-01T00:00:00.000000000Z')");
    }
    raw.exec(
        "INSERT INTO repositories VALUES ('github.com/o/r', '{}', 'x');"
        "INSERT INTO accessible_repositories VALUES ('me', 'github.com/o/r', 'o', 'r', '', "
        "'s1', 'x');"
        "INSERT INTO settings VALUES ('accessible_repository_catalog:me', '{}', 'x');"
        "INSERT INTO settings VALUES ('accessible_repository_catalog_v1:me', '{}', 'x');"
        "INSERT INTO settings VALUES ('analysis_profile_v1', '{}', 'x');");
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().text();
  RawDB raw(path);
  EXPECT_EQ(raw.column("SELECT version FROM schema_migrations WHERE applied_at != "
                       "'2025-01-01T00:00:00.000000000Z' ORDER BY version"),
            (std::vector<std::string>{
                "008_rebuild_accessible_repositories.sql", "009_archive_retention.sql",
                "010_analysis_risk_rank.sql", "011_review_publication_outcomes.sql",
                "012_run_process_groups.sql", "013_review_publication_comments.sql"}));
  EXPECT_TRUE(raw.column("SELECT repo_key FROM accessible_repositories").empty());
  EXPECT_EQ(
      raw.column("SELECT key FROM settings ORDER BY key"),
      (std::vector<std::string>{"accessible_repository_catalog_v1:me", "analysis_profile_v1"}));
}

TEST(StoreOpenTest, MemoryAndBadPaths) {
  auto mem = Store::Open(":memory:");
  ASSERT_TRUE(mem) << mem.error().text();
  auto empty = Store::Open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "open database: empty path");
  testing::TempDir tmp;
  testing::writeFile(tmp.join("file"), "x");
  auto blocked = Store::Open(tmp.join("file/db/t.db"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text().rfind("create database directory: ", 0), 0u);
}

// The migrations commit without waiting for the disk; what the store writes afterwards waits
// for it as a connection's commits usually do.
TEST(StoreOpenTest, CommitsAfterTheMigrationsWaitForTheDiskAsUsual) {
  testing::TempDir tmp;
  std::string usual;
  {
    RawDB other(tmp.join("other.db"));
    other.exec("PRAGMA journal_mode=WAL");
    usual = other.column("PRAGMA synchronous").at(0);
  }
  for (const char* name : {"new.db", "new.db"}) {  // a new store, then the same one opened again
    auto store = Store::Open(tmp.join(name));
    ASSERT_TRUE(store) << store.error().text();
    // Fails (an integer overflow) unless the connection's setting is the usual one.
    base::Status same = (*store)->execForTest(
        Context::background(), "SELECT CASE WHEN (SELECT synchronous FROM pragma_synchronous) = " +
                                   usual + " THEN 1 ELSE abs(-9223372036854775808) END");
    EXPECT_TRUE(same) << same.error().text();
  }
}

TEST(StoreOpenTest, FailedMigrationLeavesTheLastAppliedOne) {
  testing::TempDir tmp;
  std::string path = tmp.join("t.db");
  {
    RawDB raw(path);
    // A table in the way of the fifth migration.
    raw.exec("CREATE TABLE review_publications (x TEXT)");
  }
  auto store = Store::Open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(),
            "apply migration 005_review_publications.sql: table review_publications already "
            "exists");
  RawDB raw(path);
  EXPECT_EQ(raw.column("SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"4"});
}

std::string bytesOf(const std::string& path) {
  return base::readFile(path).value_or("<unreadable>");
}

// A file that is not a database, and a database that a newer version migrated further, are
// refused before anything is written: the file keeps every byte and no journal is left beside it.
TEST(StoreOpenTest, ForeignAndNewerFilesAreRefusedUntouched) {
  testing::TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    const base::Error* want;
  };
  const Case cases[] = {
      {"text file",
       [](const std::string& path) {
         testing::writeFile(path, testing::repeated(4096, 'x', "\nnot a database at all\n"));
       },
       &ErrNotADatabase},
      {"newer migration",
       [](const std::string& path) {
         ASSERT_TRUE(Store::Open(path));
         RawDB raw(path);
         raw.exec(
             "INSERT INTO schema_migrations (version, applied_at) VALUES "
             "('099_later.sql', '2030-01-01T00:00:00.000000000Z')");
       },
       &ErrNewerDatabase},
      {"newer migration in a database that is not in WAL mode",
       [](const std::string& path) {
         RawDB raw(path);
         raw.exec(
             "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT "
             "NOT NULL); INSERT INTO schema_migrations VALUES ('001_initial.sql', 'x'), "
             "('100_later.sql', 'y')");
       },
       &ErrNewerDatabase},
  };
  for (const Case& c : cases) {
    std::string path = tmp.join(c.name + ".db");
    c.make(path);
    std::string before = bytesOf(path);
    auto store = Store::Open(path);
    ASSERT_FALSE(store) << c.name;
    EXPECT_TRUE(base::is(store.error(), *c.want)) << c.name << ": " << store.error().text();
    EXPECT_EQ(bytesOf(path), before) << c.name;
    EXPECT_NE(::access((path + "-wal").c_str(), F_OK), 0) << c.name;
    EXPECT_NE(::access((path + "-journal").c_str(), F_OK), 0) << c.name;
  }
  // An empty file is a new database, as SQLite has it.
  testing::writeFile(tmp.join("empty.db"), "");
  EXPECT_TRUE(Store::Open(tmp.join("empty.db")));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(tmp_.join("t.db"));
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
  }
  testing::TempDir tmp_;
  std::unique_ptr<Store> store_;
  Context ctx_ = Context::background();
};

TEST_F(StoreTest, SettingsRoundTripAndFailures) {
  domain::ArchiveRetention r{12};
  ASSERT_TRUE(store_->SetSetting(ctx_, SettingArchiveRetention, r));
  r.Days = 14;  // an upsert, not a second row
  ASSERT_TRUE(store_->SetSetting(ctx_, SettingArchiveRetention, r));
  domain::ArchiveRetention back;
  ASSERT_TRUE(store_->GetSetting(ctx_, SettingArchiveRetention, back));
  EXPECT_EQ(back.Days, 14);

  std::string channel;
  ASSERT_TRUE(store_->SetSetting(ctx_, SettingUpdateChannel, std::string("beta")));
  ASSERT_TRUE(store_->GetSetting(ctx_, SettingUpdateChannel, channel));
  EXPECT_EQ(channel, "beta");
  EXPECT_EQ(*store_->GetSettingText(ctx_, SettingUpdateChannel), "\"beta\"");

  auto missing = store_->GetSetting(ctx_, "nope", back);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().text(), "load setting: persistence: not found");

  RawDB raw(tmp_.join("t.db"));
  raw.exec("INSERT INTO settings VALUES ('broken', 'not json', 'x')");
  auto corrupt = store_->GetSetting(ctx_, "broken", back);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().text().rfind("load setting \"broken\": corrupt JSON: ", 0), 0u)
      << corrupt.error().text();
}

TEST_F(StoreTest, AnalysisProfileRules) {
  auto none = store_->GetAnalysisProfile(ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), ErrNotFound));

  struct Case {
    domain::AnalysisProfile p;
    bool ok;
  };
  const Case cases[] = {
      {{"codex", "gpt-5", "high"}, true},
      {{"claude", "  sonnet  ", "max"}, true},  // kept with its blanks
      {{"", "m", "high"}, false},
      {{"codex", "   ", "high"}, false},
      {{"codex", "\u00a0", "high"}, false},
      {{"codex", std::string("a\0b", 3), "high"}, false},
      {{"codex", "m", ""}, false},
  };
  for (const Case& c : cases) {
    auto s = store_->SaveAnalysisProfile(ctx_, c.p);
    EXPECT_EQ(s.has_value(), c.ok) << c.p.Model;
    if (!c.ok) {
      EXPECT_EQ(s.error().text(),
                "save analysis profile: harness, model, and reasoning level are required");
    }
  }
  auto got = store_->GetAnalysisProfile(ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Model, "  sonnet  ");

  ASSERT_TRUE(store_->SetSetting(ctx_, SettingAnalysisProfile,
                                 domain::AnalysisProfile{"codex", " ", "high"}));
  auto invalid = store_->GetAnalysisProfile(ctx_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "load analysis profile: invalid profile");
}

TEST_F(StoreTest, OperationsKeepTheirFirstKindAndListNewestFirst) {
  base::Time t0 = base::Time::fromUnix(1767225600, 5);
  ASSERT_TRUE(store_->SaveOperation(ctx_, {"op1", "analysis", "s1", "queued", "", t0, t0}));
  ASSERT_TRUE(
      store_->SaveOperation(ctx_, {"op1", "other", "s2", "running", "working", {}, t0.add(1s)}));
  ASSERT_TRUE(store_->SaveOperation(ctx_, {"op2", "analysis", "s3", "queued", "", {}, {}}));
  auto ops = store_->ListOperations(ctx_, 0);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].ID, "op2");  // stamped now, the newest
  EXPECT_EQ((*ops)[0].CreatedAt, (*ops)[0].UpdatedAt);
  EXPECT_EQ((*ops)[1].Kind, "analysis");
  EXPECT_EQ((*ops)[1].Subject, "s1");
  EXPECT_EQ((*ops)[1].Status, "running");
  EXPECT_EQ((*ops)[1].Detail, "working");
  EXPECT_EQ((*ops)[1].CreatedAt, t0);

  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(
        store_->SaveOperation(ctx_, {"bulk" + std::to_string(i), "k", "s", "q", "", {}, {}}));
  }
  EXPECT_EQ(store_->ListOperations(ctx_, 0)->size(), 100u);
  EXPECT_EQ(store_->ListOperations(ctx_, -3)->size(), 100u);
  EXPECT_EQ(store_->ListOperations(ctx_, 5)->size(), 5u);
}

TEST_F(StoreTest, TimeTextsOrderLikeTimes) {
  base::Time a = base::Time::fromUnix(1767225600, 900000000);
  base::Time b = base::Time::fromUnix(1767225601, 100000000);
  EXPECT_LT(encodeTime(a), encodeTime(b));
  EXPECT_EQ(encodeTime(a), "2026-01-01T00:00:00.900000000Z");
  EXPECT_EQ(decodeTime("2026-01-01T00:00:00.9Z"), a);
  EXPECT_EQ(decodeTime("2026-01-01T01:00:00.900+01:00"), a);
  EXPECT_TRUE(decodeTime("garbage").isZero());
}

// A store with a hook to run an arbitrary statement under a context.
class ProbeStore : public Store {
 public:
  // `holding` is called once the statement holds the connection, before it steps.
  static base::Status runSlow(Store& s, const Context& ctx,
                              const std::function<void()>& holding = {}) {
    return static_cast<ProbeStore&>(s).withConn(ctx, [&](sql::Conn& conn) -> base::Status {
      if (holding) holding();
      auto st = conn.prepare(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
          "SELECT COUNT(*) FROM n");
      if (!st) return base::fail(st.error());
      auto row = st->step();
      if (!row) return base::fail(row.error());
      return {};
    });
  }
};

TEST_F(StoreTest, CallsAreInterruptedByTheirContext) {
  // Cancelled while the statement runs (it would count for a long time on its own).
  auto [ctx, cancel] = base::withCancel(Context::background());
  std::latch holding(1);
  std::thread canceller([&, cancel = cancel] {
    holding.wait();
    cancel();
  });
  base::Status s = ProbeStore::runSlow(*store_, ctx, [&] { holding.count_down(); });
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().sameAs(base::ErrCanceled)) << s.error().text();

  auto [dctx, dcancel] = base::withTimeout(Context::background(), 30ms);
  base::Status d = ProbeStore::runSlow(*store_, dctx);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().sameAs(base::ErrDeadlineExceeded));

  // An ended context runs nothing; the store error wraps the context error.
  auto saved = store_->SetSetting(ctx, "k", 1);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "save setting: context canceled");
  EXPECT_TRUE(base::is(saved.error(), base::ErrCanceled));
  // The connection is usable again afterwards.
  EXPECT_TRUE(store_->SetSetting(ctx_, "k", 1));
}

TEST_F(StoreTest, WaitingForTheConnectionHonoursTheContext) {
  std::latch holding(1);
  auto [slowCtx, stopSlow] = base::withCancel(Context::background());
  std::thread holder([&, slowCtx = slowCtx] {
    (void)ProbeStore::runSlow(*store_, slowCtx, [&] { holding.count_down(); });
  });
  holding.wait();
  auto [waitCtx, cancelWait] = base::withTimeout(Context::background(), 30ms);
  auto s = store_->SetSetting(waitCtx, "k", 2);
  stopSlow();
  holder.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::is(s.error(), base::ErrDeadlineExceeded));
}

// A write that another program's lock keeps out, or that the disk has no room for, says so in
// words the reviewer can act on, with SQLite's own after them; once the fault is gone the same
// write goes through.
TEST_F(StoreTest, WritesKeptOutByALockOrAFullDiskSaySo) {
  RawDB raw(tmp_.join("t.db"));
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::function<void()> mend;
    std::string error;
    const base::Error* sentinel;
  };
  const Case cases[] = {
      {"another program holds the write lock",
       [&] {
         ASSERT_TRUE(store_->execForTest(ctx_, "PRAGMA busy_timeout=50"));
         raw.exec("BEGIN IMMEDIATE");
         raw.exec("INSERT INTO settings VALUES ('held', '1', 'x')");
       },
       [&] { raw.exec("ROLLBACK"); },
       "save setting: another program is using Tamberlow's database (database is locked)",
       &ErrDatabaseBusy},
      {"the database may not grow",
       [&] {
         std::string pages = raw.column("PRAGMA page_count").at(0);
         ASSERT_TRUE(store_->execForTest(ctx_, "PRAGMA max_page_count=" + pages));
       },
       [&] { ASSERT_TRUE(store_->execForTest(ctx_, "PRAGMA max_page_count=1000000")); },
       "save setting: the disk that holds Tamberlow's database is full (database or disk is "
       "full)",
       &ErrDatabaseFull},
  };
  // Large enough to need pages the database does not have yet.
  const std::string big(64 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    auto refused = store_->SetSetting(ctx_, c.name, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_TRUE(base::is(refused.error(), *c.sentinel));
    c.mend();
    EXPECT_TRUE(store_->SetSetting(ctx_, c.name, big));
  }
}

TEST_F(StoreTest, ClosedStoreRefusesCalls) {
  ASSERT_TRUE(store_->Close());
  ASSERT_TRUE(store_->Close());
  auto s = store_->SetSetting(ctx_, "k", 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "save setting: sql: database is closed");
}

}  // namespace
}  // namespace tamberlow::persistence
