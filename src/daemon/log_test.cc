/*
 * Checks the daemon log and its rate-limited error reports against real files in a temporary
 * directory. The Log tests run on the default clock and cover line format, turnover by size and a
 * folder that cannot be made. The ErrorLog test gives one adjustable clock to both objects, so ten
 * minutes pass without waiting, and counts newlines in the file to tell a written report from a
 * silenced one.
 */
#include "daemon/log.h"

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yeld::daemon {
namespace {

using yeld::testing::ReadFileBytes;
using yeld::testing::WriteFileBytes;

TEST(LogTest, LinesCarryTheLocalTimeAndTheLogTurnsOverOnceLargerThanOneMebibyte) {
  yeld::testing::TempDir tmp;
  const auto path = tmp / "logs" / "yeldd.log";
  Log log(path.string());
  log.Line("first");
  EXPECT_TRUE(std::regex_match(ReadFileBytes(path),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\n)")));

  // Exactly 1 MiB is not turned over: the next line is appended.
  WriteFileBytes(path, std::string(kLogRotateBytes, 'x'));
  log.Line("appended");
  EXPECT_FALSE(std::filesystem::exists(tmp / "logs" / "yeldd.log.1"));
  const std::string grown = ReadFileBytes(path);
  EXPECT_GT(grown.size(), static_cast<size_t>(kLogRotateBytes));
  EXPECT_THAT(grown, ::testing::EndsWith(" appended\n"));

  // Now larger: the next line starts a fresh file, and an older .1 is replaced.
  WriteFileBytes(tmp / "logs" / "yeldd.log.1", "older");
  log.Line("fresh");
  EXPECT_EQ(ReadFileBytes(tmp / "logs" / "yeldd.log.1"), grown);
  EXPECT_THAT(ReadFileBytes(path), ::testing::EndsWith(" fresh\n"));
  // A 20-character time stamp, "fresh" and the newline make 26 bytes, so nothing of the old
  // content came along.
  EXPECT_LT(ReadFileBytes(path).size(), 64u);
}

TEST(LogTest, ALineThatCannotBeWrittenIsDropped) {
  yeld::testing::TempDir tmp;
  WriteFileBytes(tmp / "file", "not a folder");
  // A regular file stands where the folder should be, so create_directories fails and Line returns
  // before opening anything.
  Log log((tmp / "file" / "yeldd.log").string());
  log.Line("lost");  // must neither throw nor create anything
  EXPECT_EQ(ReadFileBytes(tmp / "file"), "not a folder");
}

TEST(ErrorLogTest, TheSameFailureIsLoggedOncePerTenMinutesUntilASuccessClearsIt) {
  yeld::testing::TempDir tmp;
  Time now = FromUnix(1'800'000'000);
  Log log((tmp / "yeldd.log").string(), [&] { return now; });
  ErrorLog errs(&log, [&] { return now; });
  auto lines = [&] {
    std::string text = ReadFileBytes(tmp / "yeldd.log");
    return std::count(text.begin(), text.end(), '\n');
  };
  errs.Report("read store", "locked");
  errs.Report("read store", "locked");
  EXPECT_EQ(lines(), 1);
  errs.Report("tick", "locked");  // another key is its own
  EXPECT_EQ(lines(), 2);
  // Silenced reports do not renew the entry's time: at 599 s it still holds, at exactly 600 s it
  // has lapsed.
  now += std::chrono::seconds(599);
  errs.Report("read store", "locked");
  EXPECT_EQ(lines(), 2);
  now += std::chrono::seconds(1);
  errs.Report("read store", "locked");
  EXPECT_EQ(lines(), 3);
  errs.Report("read store", "other text");
  EXPECT_EQ(lines(), 4);
  // Without the clear, this repeat at age 0 would be silenced.
  errs.Clear("read store");
  errs.Report("read store", "other text");
  EXPECT_EQ(lines(), 5);
  EXPECT_THAT(ReadFileBytes(tmp / "yeldd.log"), ::testing::EndsWith(" read store: other text\n"));
}

}  // namespace
}  // namespace yeld::daemon
