#include "internal/persistence/sqlite.h"

#include <fmt/format.h>

#include "internal/persistence/store.h"

namespace tamberlow::persistence::sql {

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK && bindStatus_) bindStatus_ = base::fail(conn_->errorFor(rc));
  return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bindStatus_) bindStatus_ = base::fail(conn_->errorFor(rc));
  return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bindStatus_) bindStatus_ = base::fail(conn_->errorFor(rc));
  return *this;
}

Stmt& Stmt::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}

Stmt& Stmt::bindBlob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bindStatus_) bindStatus_ = base::fail(conn_->errorFor(rc));
  return *this;
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bindStatus_ = {};
}

base::Expected<bool> Stmt::step() {
  if (!bindStatus_) return base::fail(bindStatus_.error());
  if (auto e = conn_->contextError()) return base::fail(*e);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(conn_->errorFor(rc));
}

base::Status Stmt::run() {
  for (;;) {
    TAMBERLOW_TRY_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

int64_t Stmt::changes() const { return sqlite3_changes64(conn_->handle()); }

bool Stmt::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Stmt::text(int col) const {
  const void* data = sqlite3_column_blob(stmt_, col);
  int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string_view Stmt::bytes(int col) const {
  const void* data = sqlite3_column_blob(stmt_, col);
  int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
}

int64_t Stmt::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<int64_t> Stmt::optionalInteger(int col) const {
  if (isNull(col)) return std::nullopt;
  return integer(col);
}

std::optional<std::string> Stmt::optionalText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

void Conn::setContext(const base::Context* ctx) {
  ctx_ = ctx;
  if (ctx == nullptr) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(
      db_, 1000,
      [](void* p) -> int { return static_cast<const base::Context*>(p)->done() ? 1 : 0; },
      const_cast<base::Context*>(ctx));
}

std::optional<base::Error> Conn::contextError() const {
  return ctx_ != nullptr ? ctx_->err() : std::nullopt;
}

base::Expected<Stmt> Conn::prepare(std::string_view sql) {
  if (auto e = contextError()) return base::fail(*e);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    base::Error e = errorFor(rc);
    sqlite3_finalize(stmt);
    return base::fail(e);
  }
  return Stmt(this, stmt);
}

base::Status Conn::exec(std::string_view sql) {
  if (auto e = contextError()) return base::fail(*e);
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (msg != nullptr) sqlite3_free(msg);
  if (rc != SQLITE_OK) return base::fail(errorFor(rc));
  return {};
}

base::Error Conn::errorFor(int code) const {
  if ((code & 0xFF) == SQLITE_INTERRUPT && ctx_ != nullptr) {
    if (std::optional<base::Error> e = ctx_->err()) return *e;
  }
  const char* msg = sqlite3_errmsg(db_);
  std::string text = msg != nullptr ? msg : sqlite3_errstr(code);
  // SQLite's words name neither the other program nor the disk; the reviewer can act on both.
  if ((code & 0xFF) == SQLITE_BUSY) {
    return base::Error::withCause(fmt::format("{} ({})", ErrDatabaseBusy.text(), text),
                                  ErrDatabaseBusy);
  }
  if ((code & 0xFF) == SQLITE_FULL) {
    return base::Error::withCause(fmt::format("{} ({})", ErrDatabaseFull.text(), text),
                                  ErrDatabaseFull);
  }
  return base::Error(text);
}

base::Error Conn::lastError() const { return errorFor(sqlite3_errcode(db_)); }

base::Expected<Tx> Tx::begin(Conn& conn) {
  TAMBERLOW_TRY(conn.exec("BEGIN"));
  return Tx(conn);
}

Tx::~Tx() { rollback(); }

base::Status Tx::commit() {
  if (done_) return base::fail("transaction has already been committed or rolled back");
  base::Status s = conn_->exec("COMMIT");
  if (!s) {
    rollback();
    return s;
  }
  done_ = true;
  return {};
}

void Tx::rollback() {
  if (done_) return;
  done_ = true;
  // A rollback must happen even when the context has ended.
  const base::Context* ctx = conn_->context();
  conn_->setContext(nullptr);
  if (!sqlite3_get_autocommit(conn_->handle())) (void)conn_->exec("ROLLBACK");
  conn_->setContext(ctx);
}

}  // namespace tamberlow::persistence::sql
