// The delete-guard log: its records, its turnover and the totals read back.
#include "hook/guard_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/temp_dir.h"

namespace yeld::hook {
namespace {

namespace stdfs = std::filesystem;

// The data directory is a child of the temporary one and does not exist at first, so tests that
// call Record straight away also cover its creation. counts() reports a failed read as a test
// failure and carries on with zeros.
struct guardLogFixture : ::testing::Test {
  yeld::testing::TempDir tmp;
  std::string home() const { return (tmp / "data").string(); }
  std::string log() const { return home() + "/delete-guard.jsonl"; }
  void write(const std::string& content) const {
    stdfs::create_directories(home());
    yeld::testing::WriteFileBytes(log(), content);
  }
  Counts counts() const {
    auto c = ReadCounts(home());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Counts{};
  }
};

TEST_F(guardLogFixture, RecordsOneLineInTheDeclaredOrder) {
  AuditEvent denied;
  denied.Kind = "denied";
  denied.Command = "rm -rf <build> && x";
  denied.Equivalent = "'/opt/yeld' rm -rf <build> && x";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the record
  // was written.
  ASSERT_FALSE(Record(home(), denied));
  AuditEvent skipped;
  skipped.Kind = "skipped";
  skipped.Reason = "delete guard is disabled";
  ASSERT_FALSE(Record(home(), skipped));
  const std::string text = yeld::testing::ReadFileBytes(log());
  const std::regex want(
      R"(\{"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","kind":"denied","command":"rm -rf \\u003cbuild\\u003e \\u0026\\u0026 x","equivalent":"'/opt/yeld' rm -rf \\u003cbuild\\u003e \\u0026\\u0026 x"\})"
      "\n"
      R"(\{"at":"[^"]+Z","kind":"skipped","reason":"delete guard is disabled"\})"
      "\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  EXPECT_FALSE(std::regex_search(text, std::regex(R"("at":"[^"]*0Z")"))) << "no trailing zeros";
}

// In the second case the three-byte character fills bytes 8179 to 8181, so the cut at 8180 lands
// inside it and moves back to 8179. In the third, byte 8180 starts the character and the cut
// stays. The last case shows that the limit itself is still kept whole.
TEST_F(guardLogFixture, LongTextsAreCutAtACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string what, command, stored;
  } cases[] = {
      {"9000 ASCII bytes", std::string(9000, 'a'), std::string(8180, 'a') + " [truncated]"},
      {"a character across byte 8180", std::string(8179, 'a') + euro + std::string(100, 'b'),
       std::string(8179, 'a') + " [truncated]"},
      {"a character starting at byte 8180", std::string(8180, 'a') + euro + std::string(100, 'b'),
       std::string(8180, 'a') + " [truncated]"},
      {"exactly 8192 bytes", std::string(8192, 'a'), std::string(8192, 'a')},
  };
  for (const auto& c : cases) {
    // With the old log gone the file holds a single line, so its whole content can be decoded as
    // one record.
    stdfs::remove(log());
    AuditEvent e;
    e.Kind = "denied";
    e.Command = c.command;
    e.Equivalent = c.command;
    ASSERT_FALSE(Record(home(), e)) << c.what;
    AuditEvent back;
    const std::string line = yeld::testing::ReadFileBytes(log());
    ASSERT_FALSE(jsonio::Unmarshal(line, back)) << c.what;
    EXPECT_EQ(back.Command, c.stored) << c.what;
    EXPECT_EQ(back.Equivalent, c.stored) << c.what;
    EXPECT_LE(back.Command.size(), kMaxRecordText) << c.what;
  }
}

TEST_F(guardLogFixture, CountsDenialsAndBurialsOnly) {
  // Only the unreadable total is omitted at zero; the other three are written even then.
  EXPECT_EQ(jsonio::Marshal(counts()).value(), R"({"denied":0,"buried":0,"oversized":0})")
      << "no log counts nothing";
  // The carriage return before a line feed stays in the line and must be accepted as JSON
  // whitespace. A count on a skipped record adds nothing, and an empty object is a readable record
  // of no counted kind.
  write(R"({"at":"2026-01-01T00:00:00Z","kind":"denied","command":"rm -rf x"})" "\n"
        R"({"at":"2026-01-01T00:00:00Z","kind":"buried","count":3})" "\r\n"
        R"({"kind":"skipped","reason":"r"})" "\n"
        R"({"kind":"skipped","count":9})" "\n"
        R"({})" "\n"
        R"({"kind":"denied"})");
  const Counts c = counts();
  EXPECT_EQ(c.Denied, 2) << "the last line counts without its line feed";
  EXPECT_EQ(c.Buried, 3);
  EXPECT_EQ(c.Oversized, 0);
  EXPECT_EQ(c.Unreadable, 0);
}

// A crash in mid-append leaves a torn line; later records must still count.
TEST_F(guardLogFixture, UnreadableLinesAreSkipped) {
  // The four unreadable lines are the torn record, the empty line, the count given as a string and
  // the array. Each costs only itself, as the next line feed starts afresh.
  write(R"({"kind":"denied"})" "\n"
        R"({"at":"2026-01-01T00:00:00Z","kind":"den)" "\n"
        "\n"
        R"({"kind":"buried","count":"3"})" "\n"
        R"([1])" "\n"
        R"({"kind":"denied"})" "\n"
        R"({"kind":"buried","count":2})" "\n");
  const Counts c = counts();
  EXPECT_EQ(c.Denied, 2);
  EXPECT_EQ(c.Buried, 2);
  EXPECT_EQ(c.Unreadable, 4);
  EXPECT_EQ(jsonio::Marshal(c).value(), R"({"denied":2,"buried":2,"oversized":0,"unreadable":4})");
}

// The log is outside input: a count no writer makes is skipped, and a total stops at its limit.
TEST_F(guardLogFixture, ImpossibleBurialCountsNeitherLowerNorWrapTheTotal) {
  // The negative count goes to Unreadable. The two largest values would wrap to -2 in a plain
  // 64-bit sum, so the expected total is the maximum instead.
  write(R"({"kind":"buried","count":-5})" "\n"
        R"({"kind":"buried","count":9223372036854775807})" "\n"
        R"({"kind":"buried","count":9223372036854775807})" "\n");
  const Counts c = counts();
  EXPECT_EQ(c.Buried, INT64_MAX);
  EXPECT_EQ(c.Unreadable, 1);
}

TEST_F(guardLogFixture, LinesOverEightMebibytesAreSkipped) {
  const std::string record = R"({"kind":"denied"})";
  // The padding leaves room for the line feed, making the first line exactly 8388608 bytes. The
  // second has one more space and is one byte over the limit.
  const std::string padded = record + std::string(kMaxGuardLine - 1 - record.size(), ' ');
  write(padded + "\n" + padded + " \n" + record + "\n");
  const Counts c = counts();
  EXPECT_EQ(c.Denied, 2) << "a line of 8 MiB with its line feed is read, and the one after the long one";
  EXPECT_EQ(c.Oversized, 1);
  EXPECT_EQ(c.Unreadable, 0);
}

TEST_F(guardLogFixture, TurnsOverPastItsBoundAndCountsBothParts) {
  const std::string record = R"({"kind":"denied"})" "\n";
  std::string full;
  while (full.size() <= static_cast<std::size_t>(kGuardLogTurnover)) full += record;
  // Each record is 18 bytes, so the loop stops at 233017 records, or 4194306 bytes, two past the
  // bound. The next append therefore has to turn the log over.
  write(full);
  AuditEvent e;
  e.Kind = "denied";
  e.Command = "rm x";
  ASSERT_FALSE(Record(home(), e));
  EXPECT_EQ(yeld::testing::ReadFileBytes(log() + ".1"), full);
  const std::string fresh = yeld::testing::ReadFileBytes(log());
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1) << fresh;
  // The sum covers every record in the ".1" part and the one in the fresh log.
  EXPECT_EQ(counts().Denied, static_cast<std::int64_t>(full.size() / record.size()) + 1);

  // Another turnover would replace the ".1" part with the one-line log, which the comparison would
  // show.
  ASSERT_FALSE(Record(home(), e));
  EXPECT_EQ(yeld::testing::ReadFileBytes(log() + ".1"), full) << "below the bound nothing turns over";
}

TEST_F(guardLogFixture, FailuresNameTheFile) {
  // A directory under the log's name exists but cannot be read as a file, so ReadCounts must
  // return an error instead of treating it as missing.
  stdfs::create_directories(log());
  AuditEvent e;
  e.Kind = "denied";
  EXPECT_TRUE(Record(home(), e)) << "a folder in the log's place";
  auto c = ReadCounts(home());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("delete-guard.jsonl"), std::string::npos) << c.error().Message();

  yeld::testing::WriteFileBytes(tmp / "file", "");
  EXPECT_TRUE(Record((tmp / "file").string(), e)) << "a file in the data directory's place";
}

}  // namespace
}  // namespace yeld::hook
