// The local store: one SQLite database opened with one connection, brought to the current
// schema by the embedded migrations, with settings, profile and the operations log. Every
// method but Open and Close takes a context that bounds the statements it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/domain/review.h"

struct sqlite3;

namespace tamberlow::persistence {

namespace sql {
class Conn;
}

inline const base::Error ErrNotFound = base::Error::sentinel("persistence: not found");
inline const base::Error ErrSessionHasUnfinishedWork =
    base::Error::sentinel("review session has unfinished local work");
inline const base::Error ErrSessionNotArchived =
    base::Error::sentinel("review session is not archived");
inline const base::Error ErrPublicationInProgress =
    base::Error::sentinel("publication already in progress for one or more drafts");
inline const base::Error ErrPublicationNeedsReconciliation =
    base::Error::sentinel("publication outcome requires reconciliation");

inline constexpr std::string_view SettingAnalysisProfile = "analysis_profile_v1";
inline constexpr std::string_view SettingArchiveRetention = "archive_retention_days_v1";
inline constexpr std::string_view SettingEnvironmentSnapshot = "environment_snapshot_v1";
inline constexpr std::string_view SettingAccessibleCatalogPrefix =
    "accessible_repository_catalog_v1:";
inline constexpr std::string_view SettingUpdateChannel = "softwareUpdate.channel";

// One row of the operations log.
struct Operation {
  std::string ID;
  std::string Kind;
  std::string Subject;
  std::string Status;
  std::string Detail;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

class Store {
 public:
  // Opens (creating its folder, mode 0700, unless the path is ":memory:") and migrates the
  // database.
  static base::Expected<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database handle; later calls fail. Safe to call more than once.
  base::Status Close();

  // Settings: the value is stored as its JSON text.
  base::Status SetSettingJSON(const base::Context& ctx, std::string_view key,
                              const base::json::Value& value);
  // The stored JSON text of a setting; ErrNotFound (wrapped with "load setting") when missing.
  base::Expected<std::string> GetSettingText(const base::Context& ctx, std::string_view key);
  template <class T>
  base::Status SetSetting(const base::Context& ctx, std::string_view key, const T& value);
  template <class T>
  base::Status GetSetting(const base::Context& ctx, std::string_view key, T& destination);

  base::Status SaveAnalysisProfile(const base::Context& ctx, const domain::AnalysisProfile& p);
  base::Expected<domain::AnalysisProfile> GetAnalysisProfile(const base::Context& ctx);

  base::Status SaveOperation(const base::Context& ctx, Operation op);
  // The newest rows, at most `limit` (100 when limit <= 0).
  base::Expected<std::vector<Operation>> ListOperations(const base::Context& ctx, int64_t limit);

  // The clock the store stamps rows with (tests replace it).
  void setClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  base::Time now() const { return clock_->now(); }

 protected:
  explicit Store(sqlite3* db);

  // Runs fn with the one connection held and bound to ctx. Callers wait their turn; a wait that
  // outlives the context gives up with the context's error.
  template <class F>
  auto withConn(const base::Context& ctx, F&& fn) -> decltype(fn(std::declval<sql::Conn&>()));

  base::Status acquire(const base::Context& ctx);
  void release();

  base::Status decodeSetting(std::string_view key, const std::string& text,
                             base::json::Value& out);

 private:
  base::Status initialize(const base::Context& ctx);

  sqlite3* db_;
  std::unique_ptr<sql::Conn> conn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;    // guarded by mu_: a caller holds the connection
  bool closed_ = false;  // guarded by mu_
  std::shared_ptr<base::Clock> clock_;
};

// "name: err" (no error stays no error).
base::Error wrapErr(std::string_view name, const base::Error& err);
// The "no rows" of a single-row query becomes "name: persistence: not found"; anything else is
// wrapped with the name.
base::Error queryErr(std::string_view name, const base::Error& err);

// The store's column form of a time: UTC, nine fraction digits, "Z".
std::string encodeTime(const base::Time& t);
// Any RFC 3339 text; the zero time when it cannot be read.
base::Time decodeTime(std::string_view text);

}  // namespace tamberlow::persistence

#include "internal/persistence/store_inl.h"
