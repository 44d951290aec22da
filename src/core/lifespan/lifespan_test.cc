/*
 * Checks the two parsers and FormatRemaining against tables of inputs and expected results,
 * including the full wording of refusals. Each table runs in one loop where SCOPED_TRACE names the
 * row. In the parser loops an ASSERT guards the value or error read after it, and its failure ends
 * that test, so later rows do not run. Times are built from fixed dates, not read from the
 * machine's clock.
 */
#include "core/lifespan/lifespan.h"

#include <climits>

#include <gtest/gtest.h>

#include "timeutil/test_zone.h"

namespace yeld::lifespan {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Segments need no order, may repeat, may be zero beside a positive one and may exceed their usual
// range: 3649d23h59m60s adds up to 3650 days exactly, as do 521 weeks (3647 days) and 3 days. The
// long run of zeros shows that the limit is on the value, not on the digit count.
TEST(ParseDuration, AcceptsSegmentsInAnyOrderAndCase) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"30m", minutes(30)},
      {"2H", hours(2)},
      {" \t1d12h\n", hours(36)},
      {"\u00a01w\u3000", hours(168)},
      {"45s", seconds(45)},
      {"1h1h", hours(2)},
      {"30m1d", hours(24) + minutes(30)},
      {"0007s", seconds(7)},
      {"0d1s", seconds(1)},
      {"000000000000000000000000001m", minutes(1)},
      {"3650d", kMaxLifespan},
      {"521w3d", kMaxLifespan},
      {"3649d23h59m60s", kMaxLifespan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // 3650 days × 86,400 seconds × 1,000,000,000, written out so that the constant is checked
  // without the parser.
  EXPECT_EQ(kMaxLifespan, nanoseconds(315360000000000000));
}

// Two too-long rows stop at different checks: 99999999999999999999s overflows an int64_t while its
// digits are read, whereas 9223372036854775807s just fits and is refused by the 10-year limit.
// 3650d1s and 1s3650d show that the limit holds for the running sum in either order.
TEST(ParseDuration, RefusesWithTheTextAsPassed) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "empty duration"},
      {" \t ", "empty duration"},
      {"90", R"(invalid duration "90": use forms like 30m, 2h, 1d12h)"},
      {"h2", R"(invalid duration "h2": use forms like 30m, 2h, 1d12h)"},
      {"1d 12h", R"(invalid duration "1d 12h": use forms like 30m, 2h, 1d12h)"},
      {"-1h", R"(invalid duration "-1h": use forms like 30m, 2h, 1d12h)"},
      {"+1h", R"(invalid duration "+1h": use forms like 30m, 2h, 1d12h)"},
      {"1h30", R"(invalid duration "1h30": use forms like 30m, 2h, 1d12h)"},
      {" 90 ", R"(invalid duration " 90 ": use forms like 30m, 2h, 1d12h)"},
      {"1.5h", R"(invalid duration "1.5h": unknown unit '.' (use s, m, h, d, w))"},
      {"5y", R"(invalid duration "5y": unknown unit 'y' (use s, m, h, d, w))"},
      {"5Y", R"(invalid duration "5Y": unknown unit 'y' (use s, m, h, d, w))"},
      {"5\u00e9", "invalid duration \"5\u00e9\": unknown unit '\u00e9' (use s, m, h, d, w)"},
      {"1hms", R"(invalid duration "1hms": use forms like 30m, 2h, 1d12h)"},
      // The unit is checked before the number's size.
      {"99999999999999999999x", R"(invalid duration "99999999999999999999x": unknown unit 'x' (use s, m, h, d, w))"},
      {"3651d", R"(duration "3651d" is longer than 10 years)"},
      {"3650d1s", R"(duration "3650d1s" is longer than 10 years)"},
      {"1s3650d", R"(duration "1s3650d" is longer than 10 years)"},
      {"99999999999999999999s", R"(duration "99999999999999999999s" is longer than 10 years)"},
      {"9223372036854775807s", R"(duration "9223372036854775807s" is longer than 10 years)"},
      {"0m", R"(duration "0m" must be positive)"},
      {"0d0h", R"(duration "0d0h" must be positive)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Now is Friday 2024-05-10 10:00 at UTC+1.
class ParseAtTest : public ::testing::Test {
 protected:
  // Declared before now, which is built from it: members are initialised in the order they are
  // declared.
  const Location loc = Location::Fixed(3600);
  const Time now = loc.Date(2024, 5, 10, 10, 0);
};

// The last row is the furthest time allowed: ten calendar years from now hold the leap days of
// 2028 and 2032, so 3652 days, and 3650 days end two days earlier, on 2034-05-08.
TEST_F(ParseAtTest, AcceptsTheAbsoluteFormsInTheReferenceLocation) {
  const struct {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-05-10 10:01", loc.Date(2024, 5, 10, 10, 1)},
      {"2024-05-10T10:01", loc.Date(2024, 5, 10, 10, 1)},
      {"2024-05-10 \t  10:01", loc.Date(2024, 5, 10, 10, 1)},
      {"  2024-05-11 9:05\n", loc.Date(2024, 5, 11, 9, 5)},
      {"2024-05-11", loc.Date(2024, 5, 11)},
      {"2024-12-31 23:59", loc.Date(2024, 12, 31, 23, 59)},
      {"2028-02-29", loc.Date(2028, 2, 29)},
      {"2034-05-08 10:00", now + kMaxLifespan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAt(c.text, now, loc);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The same now is 09:00 in UTC, so 10:01 read in UTC is 61 minutes ahead rather than one.
  EXPECT_EQ(*ParseAt("2024-05-10 10:01", now), Location::UTC().Date(2024, 5, 10, 10, 1))
      << "without a location the text is read in UTC";
}

// now is 10:00 exactly, so 10:00 itself counts as passed and goes to the next day, while 10:01 is
// still today.
TEST_F(ParseAtTest, TimeAloneMeansItsNextOccurrence) {
  const struct {
    const char* text;
    Time want;
  } cases[] = {
      {"09:30", loc.Date(2024, 5, 11, 9, 30)},
      {"10:00", loc.Date(2024, 5, 11, 10, 0)},
      {"10:01", loc.Date(2024, 5, 10, 10, 1)},
      {"9:05", loc.Date(2024, 5, 11, 9, 5)},
      {" 23:59 ", loc.Date(2024, 5, 10, 23, 59)},
      {"0:00", loc.Date(2024, 5, 11, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAt(c.text, now, loc);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Within the same minute, a second past it, the reading has passed.
  EXPECT_EQ(*ParseAt("10:00", now + seconds(1), loc), loc.Date(2024, 5, 11, 10, 0));
  EXPECT_EQ(*ParseAt("10:00", now - nanoseconds(1), loc), now);
}

// ParseAt asks for day + 1 without looking at the month's length, so these cases rely on Date
// carrying over: day 32 of December to 1 January, day 30 of February 2024 to 1 March, while day 29
// stays in that leap year's February.
TEST_F(ParseAtTest, TimeAloneRollsOverMonthAndYear) {
  const Time new_years_eve = loc.Date(2024, 12, 31, 23, 30);
  EXPECT_EQ(*ParseAt("23:00", new_years_eve, loc), loc.Date(2025, 1, 1, 23, 0));
  EXPECT_EQ(*ParseAt("23:00", loc.Date(2024, 2, 28, 23, 30), loc), loc.Date(2024, 2, 29, 23, 0));
  // A time alone is never held to the 10-year limit; its next occurrence is always within a day.
  EXPECT_EQ(*ParseAt("00:00", loc.Date(2024, 2, 29, 0, 0), loc), loc.Date(2024, 3, 1));
}

// With now at 00:10 UTC, the first 02:05 has passed; an hour after it the clock shows 02:05 again,
// later than now, so that is the answer. At 01:10 UTC both have passed, and the next day's 02:05
// is in winter time, hence 01:05 UTC.
TEST(ParseAt, TimeAloneAcrossClockChanges) {
  const Location cet = testing::CentralEurope2024();
  const Location utc = Location::UTC();
  const struct {
    const char* what;
    Time now;
    const char* text;
    Time want;
  } cases[] = {
      // 02:05 comes twice on 2024-10-27: first at 00:05 UTC, then at 01:05 UTC.
      {"second reading of a repeated hour", utc.Date(2024, 10, 27, 0, 10), "02:05",
       utc.Date(2024, 10, 27, 1, 5)},
      {"first reading still ahead", utc.Date(2024, 10, 27, 0, 10), "02:30",
       utc.Date(2024, 10, 27, 0, 30)},
      {"both readings passed", utc.Date(2024, 10, 27, 1, 10), "02:05",
       utc.Date(2024, 10, 28, 1, 5)},
      // 02:30 never shows on 2024-03-31; it is read as 03:30 summer time.
      {"reading in the skipped hour", utc.Date(2024, 3, 31, 0, 0), "02:30",
       utc.Date(2024, 3, 31, 1, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseAt(c.text, c.now, cet);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// A date alone means midnight, so 2024-05-10 lies ten hours before now, and 2034-05-08 10:01 is
// one minute over the limit. Years 1 and 9999 are outside what 64-bit nanoseconds since 1970 can
// hold, yet get the ordinary messages because they are compared in seconds. A malformed date, such
// as 2024-5-10 with its 9 characters, is tried as a time of day before it is refused.
TEST_F(ParseAtTest, Refusals) {
  const char* invalid = R"(: use "2026-01-31 18:30", "2026-01-31" or "18:30")";
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"2024-05-10 09:59", R"(time "2024-05-10 09:59" is not in the future)"},
      {"2024-05-10 10:00", R"(time "2024-05-10 10:00" is not in the future)"},
      {"2024-05-10", R"(time "2024-05-10" is not in the future)"},
      {" 0001-01-01 ", R"(time " 0001-01-01 " is not in the future)"},
      {"2034-05-08 10:01", R"(time "2034-05-08 10:01" is more than 10 years away)"},
      {"2034-05-09", R"(time "2034-05-09" is more than 10 years away)"},
      {"9999-12-31 23:59", R"(time "9999-12-31 23:59" is more than 10 years away)"},
      {"2024-02-30", std::string(R"(invalid time "2024-02-30")") + invalid},
      {"2025-02-29", std::string(R"(invalid time "2025-02-29")") + invalid},
      {"2024-13-01", std::string(R"(invalid time "2024-13-01")") + invalid},
      {"2024-05-10t10:01", std::string(R"(invalid time "2024-05-10t10:01")") + invalid},
      {"2024-05-10 24:00", std::string(R"(invalid time "2024-05-10 24:00")") + invalid},
      {"2024-05-1010:01", std::string(R"(invalid time "2024-05-1010:01")") + invalid},
      {"2024-5-10", std::string(R"(invalid time "2024-5-10")") + invalid},
      {"2024-05-10 10:01:00", std::string(R"(invalid time "2024-05-10 10:01:00")") + invalid},
      {"24:00", std::string(R"(invalid time "24:00")") + invalid},
      {"10:60", std::string(R"(invalid time "10:60")") + invalid},
      {"10:5", std::string(R"(invalid time "10:5")") + invalid},
      {"100:00", std::string(R"(invalid time "100:00")") + invalid},
      {"tomorrow", std::string(R"(invalid time "tomorrow")") + invalid},
      {"", std::string(R"(invalid time "")") + invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAt(c.text, now, loc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Below a minute the nearest second is shown and not carried into minutes, so 59.5s gives "60s".
// From a minute up the nearest minute is carried: 59m30s gives "1h". Minutes are left out beside
// days, so 48h30m is "2d". Duration::max() comes to 153,722,867 minutes, that is 106,751 days and
// 1427 minutes, of which 23 whole hours show.
TEST(FormatRemaining, RoundsAndPicksTheLargestUnits) {
  const struct {
    Duration in;
    const char* want;
  } cases[] = {
      {Duration::zero(), "due"},
      {-nanoseconds(1), "due"},
      {Duration::min(), "due"},
      {nanoseconds(1), "0s"},
      {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},
      {seconds(59), "59s"},
      {milliseconds(59500), "60s"},
      {seconds(60) - nanoseconds(1), "60s"},
      {seconds(60), "1m"},
      {seconds(89), "1m"},
      {seconds(90), "2m"},
      {minutes(59) + seconds(30), "1h"},
      {minutes(61), "1h 1m"},
      {hours(2), "2h"},
      {hours(23) + minutes(59) + seconds(30), "1d"},
      {hours(24), "1d"},
      {hours(25) + minutes(59), "1d 1h"},
      {hours(48) + minutes(30), "2d"},
      {hours(3 * 24 + 23) + minutes(59) + seconds(40), "4d"},
      {Duration::max(), "106751d 23h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.count());
    EXPECT_EQ(FormatRemaining(c.in), c.want);
  }
}

}  // namespace
}  // namespace yeld::lifespan
