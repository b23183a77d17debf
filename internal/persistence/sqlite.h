// A thin layer over the SQLite C interface: prepared statements with bound parameters,
// transactions that roll back unless committed, and errors in SQLite's own words.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tamberlow::persistence::sql {

// What a single-row query gives when there is no row.
inline const base::Error ErrNoRows = base::Error::sentinel("sql: no rows in result set");

class Conn;

// Bytes bound as a BLOB (the JSON columns hold their UTF-8 text as a BLOB).
struct Blob {
  std::string_view bytes;
};

class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, const std::optional<int64_t>& value);
  Stmt& bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  Stmt& bindBlob(int index, std::string_view bytes);
  Stmt& bind(int index, Blob blob) { return bindBlob(index, blob.bytes); }
  // Binds the values to parameters 1, 2, ... in order.
  template <class... A>
  Stmt& bindAll(const A&... values) {
    int i = 0;
    (bind(++i, values), ...);
    return *this;
  }

  // Back to before the first step, with every parameter cleared, ready to run again.
  void reset();

  // Advances to the next row: true when there is one, false at the end.
  base::Expected<bool> step();
  // Runs a statement that returns no rows.
  base::Status run();
  // Rows changed by the last run.
  int64_t changes() const;

  bool isNull(int col) const;
  std::string text(int col) const;  // TEXT or BLOB bytes
  // The same bytes without a copy, valid until the statement steps, resets or ends.
  std::string_view bytes(int col) const;
  int64_t integer(int col) const;
  std::optional<int64_t> optionalInteger(int col) const;
  std::optional<std::string> optionalText(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Conn* conn_;
  sqlite3_stmt* stmt_;
  base::Status bindStatus_;
};

// The one connection, held by one caller at a time; its context bounds every statement.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}

  base::Expected<Stmt> prepare(std::string_view sql);
  // Runs a batch of statements with no parameters.
  base::Status exec(std::string_view sql);

  // The error of the last call, in SQLite's words; the context's own error when the call was
  // interrupted because the context ended.
  base::Error lastError() const;
  base::Error errorFor(int code) const;

  sqlite3* handle() const { return db_; }
  // Every statement from now on gives up when ctx ends (null: no context).
  void setContext(const base::Context* ctx);
  // The context's error when it has ended.
  std::optional<base::Error> contextError() const;
  const base::Context* context() const { return ctx_; }

 private:
  sqlite3* db_;
  const base::Context* ctx_ = nullptr;
};

// A transaction that is rolled back unless committed.
class Tx {
 public:
  static base::Expected<Tx> begin(Conn& conn);
  Tx(Tx&& o) noexcept : conn_(o.conn_), done_(o.done_) { o.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();
  base::Status commit();
  void rollback();

 private:
  explicit Tx(Conn& conn) : conn_(&conn) {}
  Conn* conn_;
  bool done_ = false;
};

}  // namespace tamberlow::persistence::sql
