// Test fixtures for the store: a store in a fresh temporary folder with a clock the test moves,
// raw access to its database file, and builders of sessions, runs and analyses.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/persistence/store.h"
#include "testing/temp_dir.h"

namespace tamberlow::persistence::fixture {

using namespace std::chrono_literals;

// A clock that stands still until the test moves it.
class ManualClock final : public base::Clock {
 public:
  // The time is held as nanoseconds since the Unix epoch, one number that can be replaced or
  // advanced atomically.
  explicit ManualClock(base::Time t) : ns_(t.unixNanos()) {}
  base::Time now() const override {
    int64_t ns = ns_.load();
    int64_t s = ns / 1000000000;
    int64_t r = ns % 1000000000;
    // Division truncates towards zero, but the nanosecond part must not be negative. For -1 ns it
    // gives s = 0 and r = -1, which becomes r = 999999999 and s = -1, the same instant.
    if (r < 0) {
      r += 1000000000;
      --s;
    }
    return base::Time::fromUnix(s, static_cast<int32_t>(r));
  }
  void set(base::Time t) { ns_ = t.unixNanos(); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // Atomic, so a test may move the clock while another thread reads it.
  std::atomic<int64_t> ns_;
};

// Raw access to a database file, for fixtures and for checking what the store wrote.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // Waits up to five seconds for a lock held by another connection, such as the store's, instead
    // of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Takes several statements separated by semicolons. A failure is reported with the SQL and the
  // test goes on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
    // SQLite allocates the message, so SQLite must free it; freeing null does nothing.
    sqlite3_free(err);
  }
  // The first column of every row, as text ("" for null).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // Compiles the first statement of the text. If that fails st stays null, the step below
    // returns no row and the result is empty.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_) << "\n"
        << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The text belongs to the statement and is valid until the next step, so it is copied at
      // once.
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
  // The marker separates a missing row from a null or empty value, which both give "".
  std::string one(const std::string& sql) {
    std::vector<std::string> c = column(sql);
    return c.empty() ? std::string("<no row>") : c.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// The fixture's clock starts here, and makeAnalysis uses it as the creation time.
inline const base::Time kT0 = base::Time::fromUnix(1767225600);  // 2026-01-01T00:00:00Z

inline domain::PullRequestRef prRef(const std::string& owner, const std::string& name,
                                    int64_t number) {
  domain::PullRequestRef r;
  r.Repository.Host = "github.com";
  r.Repository.Owner = owner;
  r.Repository.Name = name;
  r.Number = number;
  return r;
}

// The revisions are stored twice, on the session and on its pull request, and start out equal. A
// test that needs them to differ changes one pair afterwards.
inline domain::ReviewSession makeSession(const std::string& id, const domain::PullRequestRef& ref,
                                         const std::string& base = "b1",
                                         const std::string& head = "h1") {
  domain::ReviewSession s;
  s.ID = id;
  s.PullRequest.Ref = ref;
  s.PullRequest.Title = "PR " + std::to_string(ref.Number);
  s.PullRequest.BaseSHA = base;
  s.PullRequest.HeadSHA = head;
  s.BaseSHA = base;
  s.HeadSHA = head;
  s.Status = "preparing";
  s.AnalysisStatus = "notStarted";
  return s;
}

// sessionID should name the session the run belongs to; nothing here creates or checks it.
inline domain::AnalysisRun makeRun(const std::string& id, const std::string& sessionID,
                                   const std::string& status = "queued") {
  domain::AnalysisRun r;
  r.ID = id;
  r.SessionID = sessionID;
  r.Profile = {"codex", "gpt-5", "high"};
  r.ContextTransport = "tamberlowTools";
  r.SchemaVersion = 2;
  r.InputFingerprint = std::string(64, 'a');
  r.Status = status;
  // The coverage lists are explicitly filled but empty, not left as default-constructed lists.
  r.Coverage.OmittedPaths = base::List<std::string>::filledEmpty();
  r.Coverage.Accesses = base::List<domain::ContextAccess>::filledEmpty();
  return r;
}

inline domain::ReviewChapter chapter(const std::string& id) {
  domain::ReviewChapter c;
  c.ID = id;
  c.Title = "Chapter " + id;
  c.Status = "notReviewed";
  return c;
}

// The revisions equal makeSession's defaults and the schema version equals makeRun's, so the three
// fit together without changes. A session built with other revisions needs them set here too.
inline domain::ReviewAnalysis makeAnalysis(std::vector<std::string> chapterIDs = {}) {
  domain::ReviewAnalysis a;
  a.SchemaVersion = 2;
  a.BaseSHA = "b1";
  a.HeadSHA = "h1";
  a.Summary = "A summary";
  a.SummaryValidation = "valid";
  a.CreatedAt = kT0;
  for (const std::string& id : chapterIDs) a.Chapters.push_back(chapter(id));
  // Called after the loop and without a condition, so an analysis with no chapters also has a
  // filled list.
  a.Chapters.markFilled();
  return a;
}

// Gives each test its own store on a new database file. The store shares clock_ with the fixture,
// so tick() moves the time the store sees. A RawDB on dbPath() can look at the same file from
// beside it.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dbPath());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use store_
    // without checking it.
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    store_->setClock(clock_);
  }
  std::string dbPath() const { return tmp_.join("t.db"); }
  void saveSession(const domain::ReviewSession& s) {
    auto r = store_->SaveSession(ctx_, s);
    // ASSERT_TRUE leaves this helper alone; the calling test records the failure and continues.
    ASSERT_TRUE(r) << r.error().text();
  }
  domain::ReviewSession get(const std::string& id) {
    auto s = store_->GetSession(ctx_, id);
    // EXPECT is used because ASSERT needs a function returning void. On failure the caller gets a
    // default session.
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : domain::ReviewSession{};
  }
  void tick(std::chrono::nanoseconds d = 1s) { clock_->advance(d); }

  // Members are destroyed in reverse order, so store_ must stay below tmp_: the store then goes
  // before the folder that holds its file.
  testing::TempDir tmp_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kT0);
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Context::background();
};

}  // namespace tamberlow::persistence::fixture
