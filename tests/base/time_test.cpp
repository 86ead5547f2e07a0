/*
 * Pins how times and durations are written and read back, with fixed instants given as Unix
 * seconds plus nanoseconds. RFC 3339 texts go through the formatter and the parser in both
 * directions, while malformed ones must throw Error. Local texts depend on the process's TZ, which
 * is set for that test alone; durations follow Go's notation.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "testutil/testutil.h"

namespace kelvo::base {
namespace {

using namespace std::chrono_literals;

TEST(Time, RFC3339Formatting) {
  struct Case {
    Time t;
    std::string want;
  };
  // Trailing zeros of the fraction are dropped: 120'000 ns is .000120000 and prints as .00012. A
  // default Time is the start of year 1, not the Unix epoch.
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::fromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(1740824130, 500'000'000), "2025-03-01T10:15:30.5Z"},
      {Time::fromUnix(1740824130, 1), "2025-03-01T10:15:30.000000001Z"},
      {Time::fromUnix(1740824130, 120'000), "2025-03-01T10:15:30.00012Z"},
      {Time::fromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time::fromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {Time::fromUnix(253402300799), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.want);
    EXPECT_EQ(parseRFC3339(c.want), c.t) << c.want;
  }
  EXPECT_TRUE(Time().isZero());
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z").isZero());
}

TEST(Time, ParsesOffsetsAndRejectsGarbage) {
  // The offset is subtracted to reach UTC: 13:15:30 at +03:00 is 10:15:30Z.
  EXPECT_EQ(parseRFC3339("2025-03-01T13:15:30.25+03:00"), Time::fromUnix(1740824130, 250'000'000));
  EXPECT_EQ(parseRFC3339("2025-03-01T05:15:30-05:00"), Time::fromUnix(1740824130));
  for (const char* bad : {"", "2025-03-01", "2025-03-01T10:15:30", "2025-02-30T10:15:30Z", "2025-03-01T24:00:00Z",
                          "2025-03-01T10:15:30.Z", "2025-03-01T10:15:30Zjunk", "2025-03-01 10:15:30Z"}) {
    EXPECT_THROW(parseRFC3339(bad), Error) << bad;
  }
}

TEST(Time, ArithmeticAcrossSecondBoundaries) {
  Time t = Time::fromUnix(10, 900'000'000);
  EXPECT_EQ(t.add(200ms), Time::fromUnix(11, 100'000'000));
  EXPECT_EQ(t.add(-1s), Time::fromUnix(9, 900'000'000));
  EXPECT_EQ(t.add(200ms).since(t), 200ms);
  // The nanosecond part counts forward even before the epoch: -1 ms is second -1 plus 999'000'000
  // ns.
  EXPECT_EQ(Time::fromUnixMillis(-1), Time::fromUnix(-1, 999'000'000));
  EXPECT_EQ(Time::fromUnix(5, 123'456'789).unixMillis(), 5123);
}

TEST(Time, LocalTextsFollowTheTimeZone) {
  testutil::ScopedEnv tz("TZ", "Europe/Moscow");
  // Makes the C library take up the TZ just set. Moscow is three hours ahead here, so 11:05 UTC
  // reads 14:05.
  tzset();
  Time t = Time::fromUnix(1741345509);  // 2025-03-07T11:05:09Z
  EXPECT_EQ(formatLocalMinute(t), "2025-03-07 14:05");
  EXPECT_EQ(formatLocalClock(t), "14:05:09");
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Once a larger unit appears the smaller ones are kept even at zero, and hours are the largest
  // unit, so 2160h does not turn into days. Below a second the unit shrinks to ms, µs or ns.
  const Case cases[] = {
      {0ns, "0s"},         {1h, "1h0m0s"},          {65s, "1m5s"},        {1500ms, "1.5s"},
      {45s, "45s"},        {60s, "1m0s"},           {2ms, "2ms"},         {1500us, "1.5ms"},
      {999ns, "999ns"},    {1200ns, "1.2\xC2\xB5s"}, {-90s, "-1m30s"},     {2160h, "2160h0m0s"},
      {3723s + 4ms, "1h2m3.004s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Duration, ParsesGoDurations) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  // Zero is the one number accepted without a unit; a bare "10" is refused below.
  const Case cases[] = {
      {"720h", 720h}, {"90m", 90min}, {"1h30m", 90min}, {"1.5s", 1500ms}, {"300ms", 300ms},
      {"0", 0ns},     {"-2m", -2min}, {"10us", 10us},   {"7ns", 7ns},     {".5h", 30min},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.in), c.want) << c.in;
  for (const char* bad : {"", "h", "10", "1x", "1h-", "--1h", "1.h.2"}) {
    EXPECT_THROW(parseDuration(bad), Error) << bad;
  }
  try {
    parseDuration("soon");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "time: invalid duration \"soon\"");
  }
}

}  // namespace
}  // namespace kelvo::base
