/*
 * Checks the time functions at their edges: the ends of the representable range, instants before
 * 1970, dates out of range and clock changes. Range cases compare with values built straight from
 * chrono, while the zone cases take instants built by the UTC Date as their yardstick, so a fault
 * there shows up in them too. Cases on the machine's own zone work out what they expect from the
 * offset it reports, whatever that zone is. No test shares state with another.
 */
#include "timeutil/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "timeutil/test_zone.h"

namespace yeld {
namespace {

TEST(Time, ZeroTimeIsTheValueInitialisedTime) {
  EXPECT_TRUE(IsZero(Time{}));
  // A single nanosecond past the epoch already counts as a set time, so the comparison must not
  // round to seconds.
  EXPECT_FALSE(IsZero(FromUnix(0, 1)));
  EXPECT_FALSE(IsZero(SystemClock().Now()));
}

// A file system may date a file in 2446 or 1901: such a time is the nearest end of the years a
// Time holds, where it used to wrap round to the other side (a file dated 2446 read as 1861).
TEST(Time, UnixTimesBeyondTheRangeSaturate) {
  // The limits are those of a signed 64-bit count of nanoseconds. The smallest is -9223372037 s
  // plus 145224192 ns: the seconds alone, multiplied out, fall below the range although the sum
  // fits, so clamping before the nanoseconds are added would lose the row one above the minimum.
  // In the last row 1500000000 ns carries one second and leaves 500000000.
  struct Case {
    int64_t seconds, nanoseconds;
    Time want;
  } cases[] = {
      {15000000000, 0, Time::max()},                              // 2445
      {9223372036, 854775807, Time::max()},                       // the last instant
      {9223372036, 854775806, Time::max() - Duration(1)},
      {-9223372037, 145224192, Time::min()},                      // the first instant
      {-9223372037, 145224193, Time::min() + Duration(1)},
      {-9223372037, 0, Time::min()},
      {-15000000000, 0, Time::min()},
      {-2208988800, 0, Time{std::chrono::seconds(-2208988800)}},  // 1900, inside the range
      {1700000000, 1500000000, Time{std::chrono::seconds(1700000001) + Duration(500000000)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromUnix(c.seconds, c.nanoseconds), c.want) << c.seconds << " " << c.nanoseconds;
  }
}

TEST(Time, CivilFieldsRoundTripAcrossEras) {
  struct Case {
    int year, month, day, hour, minute, second;
    Weekday weekday;
  };
  // The 1969 row lies one second before the epoch, plus 123 ns; division that truncates towards
  // zero would read it as 1970. 2000 has a leap day and 2100 has none, which the rows around the
  // end of February would expose.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, Weekday::kThursday},   {1969, 12, 31, 23, 59, 59, Weekday::kWednesday},
      {2000, 2, 29, 12, 30, 0, Weekday::kTuesday}, {2024, 12, 31, 23, 59, 59, Weekday::kTuesday},
      {1900, 1, 1, 0, 0, 0, Weekday::kMonday},     {2100, 3, 1, 6, 7, 8, Weekday::kMonday},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}-{}-{}", c.year, c.month, c.day));
    const Location utc = Location::UTC();
    const Time t = utc.Date(c.year, c.month, c.day, c.hour, c.minute, c.second, 123);
    const Civil got = utc.CivilOf(t);
    EXPECT_EQ(got.year, c.year);
    EXPECT_EQ(got.month, c.month);
    EXPECT_EQ(got.day, c.day);
    EXPECT_EQ(got.hour, c.hour);
    EXPECT_EQ(got.minute, c.minute);
    EXPECT_EQ(got.second, c.second);
    EXPECT_EQ(got.nanosecond, 123);
    EXPECT_EQ(got.weekday, c.weekday);
  }
}

TEST(Time, DateNormalisesFieldsOutOfRange) {
  const Location utc = Location::UTC();
  EXPECT_EQ(utc.Date(2024, 13, 1), utc.Date(2025, 1, 1));
  EXPECT_EQ(utc.Date(2024, 3, 0), utc.Date(2024, 2, 29));
  EXPECT_EQ(utc.Date(2023, 12, 31, 24, 0), utc.Date(2024, 1, 1));
  EXPECT_EQ(utc.Date(2024, 1, 32), utc.Date(2024, 2, 1));
  EXPECT_EQ(utc.Date(2024, 0, 1), utc.Date(2023, 12, 1));
  // A negative nanosecond borrows from the second before, giving 23:59:59.999999999 on 31 December
  // 2023.
  EXPECT_EQ(utc.Date(2024, 1, 1, 0, 0, 0, -1), FromUnix(UnixSeconds(utc.Date(2024, 1, 1)) - 1, 999999999));
  // Century years are leap years only when divisible by 400, hence 28 days for 1900 and 29 for
  // 2000.
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 12), 31);
}

TEST(Time, FixedZoneShiftsTheWallClock) {
  const Location east = Location::Fixed(5 * 3600 + 30 * 60);
  const Time t = Location::UTC().Date(2024, 1, 1, 20, 0);
  // 20:00 plus 5 h 30 min is 25:30, so the reading moves to 01:30 on the next day.
  const Civil c = east.CivilOf(t);
  EXPECT_EQ(c.day, 2);
  EXPECT_EQ(c.hour, 1);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.offset_seconds, 19800);
  EXPECT_EQ(east.Date(2024, 1, 2, 1, 30), t);
  EXPECT_EQ(Location::Fixed(-3600).Date(2024, 1, 1, 23, 0), Location::UTC().Date(2024, 1, 2));
}

TEST(Time, DstChangesResolveLikeMktime) {
  const Location zone = testing::CentralEurope2024();
  const Location utc = Location::UTC();
  struct Case {
    const char* what;
    int month, day, hour, minute;
    Time want;
  };
  const Case cases[] = {
      {"winter", 1, 15, 12, 0, utc.Date(2024, 1, 15, 11, 0)},
      {"summer", 7, 1, 12, 0, utc.Date(2024, 7, 1, 10, 0)},
      {"just before the gap", 3, 31, 1, 59, utc.Date(2024, 3, 31, 0, 59)},
      // 02:30 never shows: read with the winter offset, it lands at 03:30 summer time.
      {"in the gap", 3, 31, 2, 30, utc.Date(2024, 3, 31, 1, 30)},
      {"after the gap", 3, 31, 3, 0, utc.Date(2024, 3, 31, 1, 0)},
      // 02:30 shows twice: the first (summer) occurrence wins.
      {"in the overlap", 10, 27, 2, 30, utc.Date(2024, 10, 27, 0, 30)},
      {"after the overlap", 10, 27, 3, 0, utc.Date(2024, 10, 27, 2, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zone.Date(2024, c.month, c.day, c.hour, c.minute), c.want);
  }
  // This is the second 02:30 of that night, an hour after the one Date picks; only the offset,
  // 3600 instead of 7200, tells the two apart.
  const Civil second = zone.CivilOf(utc.Date(2024, 10, 27, 1, 30));
  EXPECT_EQ(second.hour, 2);
  EXPECT_EQ(second.minute, 30);
  EXPECT_EQ(second.offset_seconds, 3600);
}

TEST(Time, LocalZoneAgreesWithItself) {
  const Location local = Location::Local();
  const Location utc = Location::UTC();
  // An instant in the repeated hour's second pass would not survive the round trip, since Date
  // returns the earlier one.
  for (Time t : {utc.Date(2024, 1, 15, 12, 0), utc.Date(2024, 7, 15, 12, 0), utc.Date(1990, 6, 1)}) {
    const Civil c = local.CivilOf(t);
    EXPECT_EQ(local.Date(c.year, c.month, c.day, c.hour, c.minute, c.second), t);
    // Reading the local fields as UTC shifts the instant by exactly the offset: at +7200, 12:00
    // UTC reads 14:00.
    EXPECT_EQ(utc.Date(c.year, c.month, c.day, c.hour, c.minute, c.second),
              t + std::chrono::seconds(c.offset_seconds));
  }
}

TEST(Time, FakeClockReadsWhatItWasSetTo) {
  FakeClock clock(FromUnix(100));
  // Reading through the base reference shows that code holding only a Clock sees each later
  // change.
  const Clock& c = clock;
  EXPECT_EQ(c.Now(), FromUnix(100));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(c.Now(), FromUnix(105));
  clock.Set(FromUnix(7));
  EXPECT_EQ(c.Now(), FromUnix(7));
}

}  // namespace
}  // namespace yeld

namespace yeld {
namespace {

TEST(Time, LocalRFC3339WritesSecondsAndTheZone) {
  const Time t = FromUnix(1798192800, 120000000);
  const int offset = Location::Local().CivilOf(t).offset_seconds;
  const std::string zone = R"((Z|[+-]\d\d:\d\d))";
  const std::string seconds = LocalRFC3339(t);
  const std::string fraction = LocalRFC3339(t, /*fraction=*/true);
  EXPECT_TRUE(std::regex_match(seconds, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)" + zone)))
      << seconds;
  // 120000000 ns must print as .12; regex_match covers the whole string, so leftover zeros would
  // fail.
  EXPECT_TRUE(std::regex_match(fraction, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.12)" + zone)))
      << fraction;
  EXPECT_EQ(seconds.ends_with("Z"), offset == 0);
  EXPECT_EQ(LocalRFC3339(FromUnix(1798192800), true), LocalRFC3339(FromUnix(1798192800)))
      << "no fraction for a whole second";
}

}  // namespace
}  // namespace yeld
