#include "app/clock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "procrun/env.h"
#include "support/temp_dir.h"

namespace yeld::app {
namespace {

using namespace std::chrono_literals;

TEST(TestClockTest, ParsesSignedOffsetsWithTheirUnits) {
  struct Case {
    std::string text;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},          {"1500ms", 1500ms},  {"2s", 2s},       {"-30s", -30s},
      {"+5m", 5min},       {"3h", 3h},          {"7d", 7 * 24h},  {"250us", 250us},
      {"42ns", 42ns},      {" 1s\n", 1s},       {"1s\r\n", 1s},   {"-0", 0ns},
      {"36600d", 36600 * 24h},
  };
  for (const Case& c : cases) {
    auto got = ParseClockOffset(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TestClockTest, RefusesWhatIsNotAnOffset) {
  const std::string bad[] = {"", " ", "s", "12", "-", "1.5s", "1 s", "1S", "1sec", "1s1s", "0x10s",
                                 "--1s", "{}", "99999999999999999999ns", "36700d",
                                 "9223372036854775807ns", std::string("1s\0", 3)};
  for (const std::string& text : bad) {
    EXPECT_FALSE(ParseClockOffset(text)) << text;
  }
  EXPECT_EQ(ParseClockOffset("soon").error().Message(),
            "test clock offset \"soon\" is not a signed number with a unit (ns, us, ms, s, m, h, d)");
}

TEST(TestClockTest, TheVariableNamesAnAbsoluteFile) {
  procrun::MapEnv env;
  EXPECT_EQ(TestClockFile(env).value(), "");
  env.Set("YELD_TEST_CLOCK", "");
  EXPECT_EQ(TestClockFile(env).value(), "");
  env.Set("YELD_TEST_CLOCK", "clock");
  ASSERT_FALSE(TestClockFile(env));
  EXPECT_EQ(TestClockFile(env).error().Message(), "YELD_TEST_CLOCK must name an absolute path, not \"clock\"");
}

TEST(TestClockTest, TheFileHoldsTheOffsetAndEachReadSetsIt) {
  yeld::testing::TempDir tmp;
  const std::string file = (tmp.path() / "clock").string();
  // No file yet: the machine's own time.
  EXPECT_EQ(ReadTestClock(file).value(), 0ns);

  yeld::testing::WriteFileBytes(file, "90s\n");
  EXPECT_EQ(ReadTestClock(file).value(), 90s);
  const Time before = SystemClock().Now();
  ASSERT_FALSE(RefreshTestClock(file));
  EXPECT_EQ(SystemClockOffset(), 90s);
  EXPECT_GE(SystemClock().Now() - before, 90s);

  // A broken offset, a file too long for one and a folder are errors, and the offset stays.
  yeld::testing::WriteFileBytes(file, "later");
  EXPECT_TRUE(RefreshTestClock(file));
  yeld::testing::WriteFileBytes(file, std::string(100, '1') + "s");
  EXPECT_FALSE(ReadTestClock(file));
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(ReadTestClock(file));
  EXPECT_EQ(SystemClockOffset(), 90s);
  SetSystemClockOffset(0ns);
}

}  // namespace
}  // namespace yeld::app
