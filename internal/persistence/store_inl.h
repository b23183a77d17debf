// Template parts of store.h.
#pragma once

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/persistence/sqlite.h"

namespace tamberlow::persistence {

template <class F>
auto Store::withConn(const base::Context& ctx, F&& fn)
    -> decltype(fn(std::declval<sql::Conn&>())) {
  base::Status held = acquire(ctx);
  if (!held) return base::fail(held.error());
  struct Release {
    Store* store;
    ~Release() { store->release(); }
  } guard{this};
  conn_->setContext(&ctx);
  struct Unbind {
    sql::Conn* conn;
    ~Unbind() { conn->setContext(nullptr); }
  } unbind{conn_.get()};
  return fn(*conn_);
}

template <class T>
base::Status Store::SetSetting(const base::Context& ctx, std::string_view key, const T& value) {
  return SetSettingJSON(ctx, key, base::json::toValue(value));
}

template <class T>
base::Status Store::GetSetting(const base::Context& ctx, std::string_view key, T& destination) {
  base::Expected<std::string> text = GetSettingText(ctx, key);
  if (!text) return base::fail(text.error());
  base::json::Value v;
  if (base::Status s = decodeSetting(key, *text, v); !s) return s;
  if (base::Status s = base::json::fromValue(v, destination); !s) {
    return base::fail(base::Error::withCause(
        fmt::format("load setting {}: corrupt JSON: {}", base::quote(key), s.error().text()),
        s.error()));
  }
  return {};
}

}  // namespace tamberlow::persistence
