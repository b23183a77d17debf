#include "internal/persistence/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <span>

#include "internal/base/embed.h"
#include "internal/base/files.h"
#include "internal/persistence/migrations.h"

namespace tamberlow::persistence {

base::Error wrapErr(std::string_view name, const base::Error& err) { return base::wrap(name, err); }

base::Error queryErr(std::string_view name, const base::Error& err) {
  if (base::is(err, sql::ErrNoRows)) return base::wrap(name, ErrNotFound);
  return wrapErr(name, err);
}

std::string encodeTime(const base::Time& t) { return t.formatStore(); }

base::Time decodeTime(std::string_view text) { return base::Time::parseLenient(text); }

namespace {

// Reads the file and its applied migrations; fails with ErrNotADatabase or ErrNewerDatabase.
base::Status checkReadable(sqlite3* db, sql::Conn& conn,
                           std::span<const base::EmbeddedFile> known) {
  base::Expected<sql::Stmt> tables = conn.prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
  base::Expected<bool> row =
      tables ? tables->step() : base::Expected<bool>(base::fail(tables.error()));
  if (!row) {
    if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_NOTADB) {
      return base::fail(base::wrap("open database", ErrNotADatabase));
    }
    return base::fail(base::wrap("read database", row.error()));
  }
  if (tables->integer(0) == 0) return {};
  base::Expected<sql::Stmt> versions = conn.prepare("SELECT version FROM schema_migrations");
  if (!versions) return base::fail(base::wrap("read database", versions.error()));
  while (true) {
    base::Expected<bool> next = versions->step();
    if (!next) return base::fail(base::wrap("read database", next.error()));
    if (!*next) return {};
    std::string version = versions->text(0);
    bool isKnown = std::any_of(known.begin(), known.end(),
                               [&](const base::EmbeddedFile& f) { return f.name == version; });
    if (!isKnown) {
      return base::fail(base::wrap("open database (migration " + version + ")", ErrNewerDatabase));
    }
  }
}

}  // namespace

Store::Store(sqlite3* db)
    : db_(db), conn_(std::make_unique<sql::Conn>(db)), clock_(base::systemClock()) {}

Store::~Store() { (void)Close(); }

base::Expected<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  if (path.empty()) return base::fail("open database: empty path");
  if (path != ":memory:") {
    base::Status dir = base::makeDirs(base::dirName(path), 0700);
    if (!dir) return base::fail(base::wrap("create database directory", dir.error()));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    base::Error e(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return base::fail(base::wrap("open sqlite", e));
  }
  std::unique_ptr<Store> store(new Store(db));
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(10));
  base::Status init = store->initialize(ctx);
  cancel();
  if (!init) {
    (void)store->Close();
    return base::fail(init.error());
  }
  return store;
}

base::Status Store::Close() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  if (closed_) return {};
  closed_ = true;
  int rc = sqlite3_close_v2(db_);
  if (rc != SQLITE_OK) return base::fail(base::Error(sqlite3_errstr(rc)));
  return {};
}

base::Status Store::acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  base::Status s = base::waitFor(ctx, cv_, lock, [&] { return !busy_; });
  if (!s) return s;
  if (closed_) return base::fail("sql: database is closed");
  busy_ = true;
  return {};
}

void Store::release() {
  std::lock_guard lock(mu_);
  busy_ = false;
  cv_.notify_all();
}

base::Status Store::initialize(const base::Context& ctx) {
  std::vector<base::EmbeddedFile> files(embeddedMigrations().begin(), embeddedMigrations().end());
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::erase_if(files, [](const base::EmbeddedFile& f) {
    return f.name.find('/') != std::string_view::npos || !f.name.ends_with(".sql");
  });
  return withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    // Only reads until the file is known to be this build's database: the first read of the
    // header finds a file that is not one, and a migration this build does not know marks a
    // store that a newer version has changed, which this one must not write to.
    if (base::Status s = checkReadable(db_, conn, files); !s) return s;
    for (const char* pragma :
         {"PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000", "PRAGMA journal_mode=WAL"}) {
      if (base::Status s = conn.exec(pragma); !s) {
        return base::fail(base::wrap("configure sqlite", s.error()));
      }
    }
    if (base::Status s = conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version TEXT "
                                   "PRIMARY KEY, applied_at TEXT NOT NULL)");
        !s) {
      return base::fail(base::wrap("create migrations table", s.error()));
    }
    // The opening time-out ends here. A migration that works over the stored data (the tenth
    // computes the risk rank of every stored analysis) takes as long as there is data; cut off,
    // it would roll back and fail again at every start, and the store would never open. Waits
    // for another connection's locks stay bounded by the busy time-out.
    const base::Context unbounded = base::Context::background();
    conn.setContext(&unbounded);
    // Each migration commits without waiting for the disk (a new store takes a dozen of them);
    // the log still keeps every commit whole, so a store cut off here by a crash opens as it was
    // at an earlier commit and goes on from there. The next ordinary commit, back at the usual
    // setting, waits for the disk for them all.
    int64_t usualSync = 0;
    {
      TAMBERLOW_TRY_ASSIGN(sql::Stmt read, conn.prepare("PRAGMA synchronous"));
      TAMBERLOW_TRY(read.step());
      usualSync = read.integer(0);
    }
    if (base::Status s = conn.exec("PRAGMA synchronous=NORMAL"); !s) {
      return base::fail(base::wrap("configure sqlite", s.error()));
    }
    struct UsualSync {
      sql::Conn& conn;
      int64_t level;
      ~UsualSync() { (void)conn.exec("PRAGMA synchronous=" + std::to_string(level)); }
    } restoreSync{conn, usualSync};
    for (const base::EmbeddedFile& file : files) {
      {
        // Finalised before the migration runs: an open statement would lock its tables.
        TAMBERLOW_TRY_ASSIGN(
            sql::Stmt count,
            conn.prepare("SELECT COUNT(*) FROM schema_migrations WHERE version = ?"));
        count.bind(1, file.name);
        TAMBERLOW_TRY(count.step());
        if (count.integer(0) > 0) continue;
      }

      std::string name(file.name);
      base::Expected<sql::Tx> tx = sql::Tx::begin(conn);
      if (!tx) return base::fail(base::wrap("apply migration " + name, tx.error()));
      if (base::Status s = conn.exec(file.data); !s) {
        return base::fail(base::wrap("apply migration " + name, s.error()));
      }
      base::Expected<sql::Stmt> ins =
          conn.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)");
      if (!ins) return base::fail(base::wrap("apply migration " + name, ins.error()));
      ins->bindAll(name, encodeTime(now()));
      if (base::Status s = ins->run(); !s) {
        return base::fail(base::wrap("apply migration " + name, s.error()));
      }
      if (base::Status s = tx->commit(); !s) {
        return base::fail(base::wrap("commit migration " + name, s.error()));
      }
    }
    return {};
  });
}

base::Status Store::execForTest(const base::Context& ctx, std::string_view sql) {
  return withConn(ctx, [&](sql::Conn& conn) { return conn.exec(sql); });
}

base::Status Store::SetSettingJSON(const base::Context& ctx, std::string_view key,
                                   const base::json::Value& value) {
  std::string text = base::json::dump(value);
  base::Status s = withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    TAMBERLOW_TRY_ASSIGN(
        sql::Stmt st,
        conn.prepare("INSERT INTO settings (key, value_json, updated_at) VALUES (?, ?, ?) "
                     "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, "
                     "updated_at = excluded.updated_at"));
    st.bind(1, key).bindBlob(2, text).bind(3, encodeTime(now()));
    return st.run();
  });
  if (!s) return base::fail(wrapErr("save setting", s.error()));
  return {};
}

base::Expected<std::string> Store::GetSettingText(const base::Context& ctx, std::string_view key) {
  base::Expected<std::string> text =
      withConn(ctx, [&](sql::Conn& conn) -> base::Expected<std::string> {
        TAMBERLOW_TRY_ASSIGN(sql::Stmt st,
                             conn.prepare("SELECT value_json FROM settings WHERE key = ?"));
        st.bind(1, key);
        TAMBERLOW_TRY_ASSIGN(bool row, st.step());
        if (!row) return base::fail(sql::ErrNoRows);
        return st.text(0);
      });
  if (!text) return base::fail(queryErr("load setting", text.error()));
  return text;
}

base::Status Store::decodeSetting(std::string_view key, const std::string& text,
                                  base::json::Value& out) {
  base::Expected<base::json::Value> v = base::json::parse(text);
  if (!v) {
    return base::fail(base::Error::withCause(
        fmt::format("load setting {}: corrupt JSON: {}", base::quote(key), v.error().text()),
        v.error()));
  }
  out = std::move(*v);
  return {};
}

namespace {

bool profileComplete(const domain::AnalysisProfile& p) {
  return !p.Harness.empty() && !base::trimSpace(p.Model).empty() &&
         p.Model.find('\0') == std::string::npos && !p.Reasoning.empty();
}

}  // namespace

base::Status Store::SaveAnalysisProfile(const base::Context& ctx,
                                        const domain::AnalysisProfile& p) {
  if (!profileComplete(p)) {
    return base::fail("save analysis profile: harness, model, and reasoning level are required");
  }
  return SetSetting(ctx, SettingAnalysisProfile, p);
}

base::Expected<domain::AnalysisProfile> Store::GetAnalysisProfile(const base::Context& ctx) {
  domain::AnalysisProfile p;
  if (base::Status s = GetSetting(ctx, SettingAnalysisProfile, p); !s) {
    return base::fail(s.error());
  }
  if (!profileComplete(p)) return base::fail("load analysis profile: invalid profile");
  return p;
}

base::Status Store::SaveOperation(const base::Context& ctx, Operation op) {
  if (op.UpdatedAt.isZero()) op.UpdatedAt = now();
  if (op.CreatedAt.isZero()) op.CreatedAt = op.UpdatedAt;
  base::Status s = withConn(ctx, [&](sql::Conn& conn) -> base::Status {
    TAMBERLOW_TRY_ASSIGN(
        sql::Stmt st,
        conn.prepare(
            "INSERT INTO operations (id, kind, subject, status, detail, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET status = excluded.status, "
            "detail = excluded.detail, updated_at = excluded.updated_at"));
    st.bindAll(op.ID, op.Kind, op.Subject, op.Status, op.Detail, encodeTime(op.CreatedAt),
               encodeTime(op.UpdatedAt));
    return st.run();
  });
  if (!s) return base::fail(wrapErr("save operation", s.error()));
  return {};
}

base::Expected<std::vector<Operation>> Store::ListOperations(const base::Context& ctx,
                                                             int64_t limit) {
  if (limit <= 0) limit = 100;
  auto rows = withConn(ctx, [&](sql::Conn& conn) -> base::Expected<std::vector<Operation>> {
    TAMBERLOW_TRY_ASSIGN(
        sql::Stmt st,
        conn.prepare(
            "SELECT id, kind, subject, status, detail, created_at, updated_at FROM operations "
            "ORDER BY updated_at DESC LIMIT ?"));
    st.bind(1, limit);
    std::vector<Operation> out;
    for (;;) {
      TAMBERLOW_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      out.push_back(Operation{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4),
                              decodeTime(st.text(5)), decodeTime(st.text(6))});
    }
    return out;
  });
  if (!rows) return base::fail(wrapErr("list operations", rows.error()));
  return rows;
}

base::Status CopyDatabaseFile(const std::string& path, const std::string& to) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 5000);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 1, to.c_str(), -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  std::string said = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return base::fail(said);
  return {};
}

}  // namespace tamberlow::persistence
