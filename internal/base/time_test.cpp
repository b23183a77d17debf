/*
 * Checks Time through its text forms: parsing, both RFC 3339 outputs, the log stamp, ordering and
 * arithmetic across a year's end. Expected values are literals, apart from the local-zone check,
 * which has to hold in whatever zone the tests run.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

namespace tamberlow::base {
namespace {

TEST(TimeTest, ZeroTimeIsYearOneUTC) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.formatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.formatStore(), "0001-01-01T00:00:00.000000000Z");
  auto parsed = Time::parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
}

TEST(TimeTest, FractionDigitsAndOffsets) {
  struct Case {
    std::string in, rfc, store;
  };
  // Each row gives the input, the form with its offset kept and trailing zeros dropped, and the
  // store form in UTC. 00:30 at -05:30 is 06:00 UTC.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000000000Z"},
      {"2026-01-02T03:04:05.100Z", "2026-01-02T03:04:05.1Z", "2026-01-02T03:04:05.100000000Z"},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z",
       "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T03:04:05.5+02:00", "2026-01-02T03:04:05.5+02:00",
       "2026-01-02T01:04:05.500000000Z"},
      {"2026-01-01T00:30:00-05:30", "2026-01-01T00:30:00-05:30",
       "2026-01-01T06:00:00.000000000Z"},
      {"1999-12-31T23:59:59.000000001Z", "1999-12-31T23:59:59.000000001Z",
       "1999-12-31T23:59:59.000000001Z"},
  };
  for (const Case& c : cases) {
    auto t = Time::parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->formatRFC3339(), c.rfc);
    EXPECT_EQ(t->formatStore(), c.store);
    auto back = Time::parseRFC3339(t->formatStore());
    ASSERT_TRUE(back);
    // The store text has lost the offset, but equality compares instants only, so the +02:00 row
    // still matches.
    EXPECT_EQ(*back, *t);
  }
}

TEST(TimeTest, ThreeOrNoFractionDigitsReadAsTheNineDigitInstant) {
  auto nine = Time::parseRFC3339("2026-03-04T05:06:07.120000000Z");
  auto three = Time::parseRFC3339("2026-03-04T05:06:07.120Z");
  auto none = Time::parseRFC3339("2026-03-04T05:06:07Z");
  auto nineWhole = Time::parseRFC3339("2026-03-04T05:06:07.000000000Z");
  ASSERT_TRUE(nine && three && none && nineWhole);
  EXPECT_EQ(*nine, *three);
  EXPECT_EQ(*none, *nineWhole);
}

TEST(TimeTest, StoreTextOrderIsTimeOrder) {
  Time a = Time::fromUnix(1700000000, 999999999);
  Time b = Time::fromUnix(1700000001, 1);
  // 1 and 10 nanoseconds show why the store form pads: unpadded, ".1Z" would sort after ".10Z",
  // because 'Z' is above '0'.
  Time c = Time::fromUnix(1700000001, 10);
  EXPECT_LT(a.formatStore(), b.formatStore());
  EXPECT_LT(b.formatStore(), c.formatStore());
  EXPECT_LT(a, b);
}

TEST(TimeTest, RefusesMalformedTextButLenientReadGivesZero) {
  // Among the refusals are a missing zone, a point without digits, hour 24, a day the month lacks
  // and text after the zone.
  const char* bad[] = {"",
                       "2026-01-02",
                       "2026-01-02T03:04:05",
                       "2026-13-02T03:04:05Z",
                       "2026-02-30T03:04:05Z",
                       "2026-01-02T24:00:00Z",
                       "2026-01-02T03:04:05.Z",
                       "2026-01-02T03:04:05Zjunk",
                       "not a time"};
  for (const char* s : bad) {
    EXPECT_FALSE(Time::parseRFC3339(s).has_value()) << s;
    EXPECT_TRUE(Time::parseLenient(s).isZero()) << s;
  }
  // The leap day passes, so the day limit depends on the year.
  EXPECT_TRUE(Time::parseRFC3339("2024-02-29T00:00:00Z").has_value());
}

TEST(TimeTest, ArithmeticAndLocalOffset) {
  Time t = Time::fromCivil(2026, 12, 31, 23, 59, 59, 500000000);
  // 500 ms and 700 ms make 1.2 s: the whole second carries into the next year and 0.2 s stays as
  // the fraction.
  Time later = t.add(std::chrono::milliseconds(700));
  EXPECT_EQ(later.formatRFC3339(), "2027-01-01T00:00:00.2Z");
  EXPECT_EQ(later.sub(t), std::chrono::milliseconds(700));
  Time local = Time::nowLocal();
  EXPECT_EQ(local.utc(), local);  // same instant whatever the offset
  // The fields are read at +3600 and the stamp is printed at the same offset, so the clock reading
  // returns unchanged; in UTC it would be 02:04:05.
  EXPECT_EQ(Time::fromCivil(2026, 1, 2, 3, 4, 5, 0, 3600).formatLogStamp(), "2026/01/02 03:04:05");
}

}  // namespace
}  // namespace tamberlow::base
