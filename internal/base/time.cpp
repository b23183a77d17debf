/*
 * Converts between calendar fields, text and the seconds, nanoseconds and offset that a Time
 * holds. Calendar work is integer arithmetic on day counts; the C library is asked only for the
 * local offset. The factories, add and local all end in fromUnix, which brings the nanoseconds
 * into range. Parsing checks the syntax first, then the field ranges, and only then calls
 * fromCivil, which checks nothing itself. Formatting goes the other way, through split.
 */
#include "internal/base/time.h"

#include <fmt/format.h>

#include <ctime>

namespace tamberlow::base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January 2024 belongs to year 2023
  // here.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down: year -1 gives era -1 and year-of-era
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0, and (153 * month + 2) / 5 gives the days before a month: for May, month 2,
  // it is 308 / 5 = 61, the days of March and April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On the era's last day, 146096, this is (146096
  // - 100 + 4 - 1) / 365 = 399; without the final term it would be 400, a year too far.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds down where C++ division rounds toward zero, so one second before the epoch is day -1 with
// 86399 seconds left, not day 0 with a negative clock.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
unsigned daysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

struct Fields {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Fields split(int64_t unixSeconds, int32_t offset) {
  int64_t local = unixSeconds + offset;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c = civilFromDays(days);
  return {c.year, c.month, c.day, static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60)};
}

}  // namespace

Time Time::fromUnix(int64_t seconds, int32_t nanos, int32_t offsetSeconds) {
  Time t;
  // Carries whole seconds out of nanos, leaving 0..999999999 as comparison and the nine-digit
  // formats need. With nanos -1, seconds drops by one and nanos becomes 999999999.
  seconds += floorDiv(nanos, kNanosPerSecond);
  nanos = static_cast<int32_t>(nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.unixSeconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = floorDiv(ns, kNanosPerSecond);
  return fromUnix(secs, static_cast<int32_t>(ns - secs * kNanosPerSecond), 0);
}

Time Time::fromCivil(int year, int month, int day, int hour, int minute, int second,
                     int32_t nanos, int32_t offsetSeconds) {
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are a clock reading at the given offset, so the offset is subtracted to reach UTC:
  // 01:00 at +3600 is 00:00 UTC.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return fromUnix(secs, nanos, offsetSeconds);
}

Time Time::now() { return fromSystem(std::chrono::system_clock::now()); }

Time Time::local() const {
  time_t secs = static_cast<time_t>(unixSeconds_);
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return utc();
  return fromUnix(unixSeconds_, nanos_, static_cast<int32_t>(tm.tm_gmtoff));
}

Time Time::nowLocal() { return now().local(); }

Time Time::add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  int64_t secs = floorDiv(ns, kNanosPerSecond);
  int64_t rest = ns - secs * kNanosPerSecond;
  // Both parts are below one second, so their sum stays under 2000000000 and fits int32_t;
  // fromUnix carries the excess.
  return fromUnix(unixSeconds_ + secs, static_cast<int32_t>(nanos_ + rest), offset_);
}

std::chrono::nanoseconds Time::sub(const Time& other) const {
  return std::chrono::nanoseconds((unixSeconds_ - other.unixSeconds_) * kNanosPerSecond +
                                  (nanos_ - other.nanos_));
}

std::string Time::formatRFC3339() const {
  Fields f = split(unixSeconds_, offset_);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day,
                                f.hour, f.minute, f.second);
  if (nanos_ != 0) {
    // Padding to nine digits comes first, so that 100000000 becomes "1" and 1 keeps its eight
    // leading zeros.
    std::string frac = fmt::format("{:09}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    // The sign is printed apart from the digits, so the division works on a positive number:
    // -19800 gives 5 and 30, hence -05:30.
    int32_t off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string Time::formatStore() const {
  // Offset 0 is used instead of offset_, so equal instants give the same text whatever zone they
  // came with.
  Fields f = split(unixSeconds_, 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", f.year, f.month, f.day,
                     f.hour, f.minute, f.second, nanos_);
}

std::string Time::formatLogStamp() const {
  Fields f = split(unixSeconds_, offset_);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

Expected<Time> Time::parseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("parsing time \"{}\": {}", s, why));
  };
  size_t i = 0;
  // Reads exactly n digits; on failure neither i nor out changes.
  auto digits = [&](size_t n, int64_t& out) {
    if (i + n > s.size()) return false;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) {
    return bad("cannot parse date");
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return bad("missing time");
  ++i;
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return bad("cannot parse clock");
  }
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit is worth 100000000 ns. After nine digits scale is 0, so further digits are
      // accepted but add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad("missing fraction digits");
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return bad("cannot parse offset");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // The sign covers hours and minutes together: -05:30 is -(18000 + 1800) = -19800.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("missing time zone");
  }
  if (i != s.size()) return bad("extra text after time");
  // The month is checked before the day because daysIn needs a valid month.
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > daysIn(year, static_cast<unsigned>(month))) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  return fromCivil(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                   static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second),
                   static_cast<int32_t>(nanos), static_cast<int32_t>(offset));
}

Time Time::parseLenient(std::string_view text) {
  Expected<Time> t = parseRFC3339(text);
  return t ? *t : Time();
}

std::shared_ptr<Clock> systemClock() {
  // The static is initialised once, even with concurrent first calls, and callers share the one
  // clock.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tamberlow::base
