#include "textutil/textutil.h"

#include <climits>

#include <gtest/gtest.h>

namespace yeld::textutil {
namespace {

TEST(Count, PicksSingularOrPlural) {
  EXPECT_EQ(Count(1, "file"), "1 file");
  EXPECT_EQ(Count(0, "file"), "0 files");
  EXPECT_EQ(Count(-1, "file"), "-1 files");
  EXPECT_EQ(Count(2, "file"), "2 files");
  EXPECT_EQ(Count(3, "entry", "entries"), "3 entries");
  EXPECT_EQ(Count(1, "entry", "entries"), "1 entry");
  EXPECT_EQ(Count(INT64_MIN, "byte"), "-9223372036854775808 bytes");
}

TEST(Bytes, FixesTheUnitBeforeRounding) {
  const struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {INT64_MIN, "-9223372036854775808 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {int64_t{5} << 30, "5.0 GiB"},
      {int64_t{1} << 40, "1.0 TiB"},
      {int64_t{3} << 49, "1.5 PiB"},
      {int64_t{1} << 60, "1.0 EiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Bytes(c.n), c.want);
  }
}

TEST(DueIn, SaysDueOrTheRemainingTime) {
  using namespace std::chrono;
  EXPECT_EQ(DueIn(Duration::zero()), "due");
  EXPECT_EQ(DueIn(-seconds(1)), "due");
  EXPECT_EQ(DueIn(nanoseconds(1)), "in 0s");
  EXPECT_EQ(DueIn(seconds(90)), "in 2m");
  EXPECT_EQ(DueIn(hours(25) + minutes(59)), "in 1d 1h");
}

TEST(Escape, WritesControlCharactersAsEscapesAndLeavesTheRestAlone) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain/path with blanks.txt", "plain/path with blanks.txt"},
      {"C:\\Users\\a\\x.log", "C:\\Users\\a\\x.log"},
      {"\"quoted\" 'name'", "\"quoted\" 'name'"},
      {"墓地/ファイル.txt", "墓地/ファイル.txt"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\a", "bell\\a"},
      {"over\rwrite", "over\\rwrite"},
      {"two\nlines\tand tab", "two\\nlines\\tand tab"},
      {"\b\f\v", "\\b\\f\\v"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      // C1 controls (CSI here) as characters and as lone bytes that are not UTF-8.
      {"\xc2\x9b" "31m", "\\u009b31m"},
      {"\x9b" "31m", "\\x9b31m"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      // A right-to-left override would show "report\u202etxt.exe" as "reportexe.txt"; the marks
      // that reorder a line and the separators that break one are shown as what they are.
      {"report\u202etxt.exe", "report\\u202etxt.exe"},
      {"\u2066a\u2069 \u200f\u061c", "\\u2066a\\u2069 \\u200f\\u061c"},
      {"one\u2028two\u2029", "one\\u2028two\\u2029"},
      // Joiners and combining marks build characters and stay.
      {"cafe\u0301 \U0001F469\u200D\U0001F4BB", "cafe\u0301 \U0001F469\u200D\U0001F4BB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

TEST(EscapeMessage, KeepsOneJoinedFailurePerLine) {
  const Error a("lock /w/\x1b[2Ja: busy");
  const Error b("/w/b\nc does not exist");
  EXPECT_EQ(EscapeMessage(Error()), "");
  EXPECT_EQ(EscapeMessage(a), "lock /w/\\x1b[2Ja: busy");
  EXPECT_EQ(EscapeMessage(b), "/w/b\\nc does not exist");
  EXPECT_EQ(EscapeMessage(Join({a, b})), "lock /w/\\x1b[2Ja: busy\n/w/b\\nc does not exist");
  EXPECT_EQ(EscapeMessage(Wrap(Join({a, b}), "commit \r")),
            "commit \\r: lock /w/\\x1b[2Ja: busy\n/w/b\\nc does not exist");
  // A join that holds one joined error keeps its members' lines too (the daemon's round errors).
  EXPECT_EQ(EscapeMessage(Join({Join({a, b}), Error()})),
            "lock /w/\\x1b[2Ja: busy\n/w/b\\nc does not exist");
  // A wrapped single error is one line whatever its cause holds.
  EXPECT_EQ(EscapeMessage(Wrap(b, "bury")), "bury: /w/b\\nc does not exist");
}

}  // namespace
}  // namespace yeld::textutil
