// An instant with the zone offset it was read with, able to hold the zero time
// 0001-01-01T00:00:00Z, and its RFC 3339 forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tamberlow::base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time fromUnix(int64_t seconds, int32_t nanos = 0, int32_t offsetSeconds = 0);
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  static Time fromCivil(int year, int month, int day, int hour, int minute, int second,
                        int32_t nanos = 0, int32_t offsetSeconds = 0);

  // The current time in UTC, and in the local zone with its offset.
  static Time now();
  static Time nowLocal();

  bool isZero() const { return unixSeconds_ == kZeroUnix && nanos_ == 0; }
  int64_t unixSeconds() const { return unixSeconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t offsetSeconds() const { return offset_; }
  int64_t unixNanos() const { return unixSeconds_ * 1000000000 + nanos_; }

  Time utc() const { return fromUnix(unixSeconds_, nanos_, 0); }
  Time local() const;
  Time add(std::chrono::nanoseconds d) const;
  // The duration this - other.
  std::chrono::nanoseconds sub(const Time& other) const;

  // Instants compare regardless of offset.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unixSeconds_ == b.unixSeconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unixSeconds_ <=> b.unixSeconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }
  bool sameRepresentation(const Time& o) const { return *this == o && offset_ == o.offset_; }

  // RFC 3339 with the offset kept ("Z" for UTC) and the fraction's trailing zeros removed.
  std::string formatRFC3339() const;
  // UTC with exactly nine fraction digits and "Z": the store's column form, whose text order
  // is its time order.
  std::string formatStore() const;
  // "YYYY/MM/DD hh:mm:ss" in the time's own offset.
  std::string formatLogStamp() const;

  // RFC 3339 with any number of fraction digits (none included) and any offset.
  static Expected<Time> parseRFC3339(std::string_view text);
  // The zero time when the text does not parse (or is empty); never an error.
  static Time parseLenient(std::string_view text);

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t unixSeconds_ = kZeroUnix;
  int32_t nanos_ = 0;   // 0..999999999
  int32_t offset_ = 0;  // seconds east of UTC
};

// Where "now" comes from; tests inject their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time now() const override { return Time::now(); }
};

std::shared_ptr<Clock> systemClock();

}  // namespace tamberlow::base
