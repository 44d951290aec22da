// The 2000-byte context budget.
#include <gtest/gtest.h>

#include "hook/delivery.h"

namespace yeld::hook {
namespace {

// A copy, since the constant in the code has internal linkage; a change to the note there must be
// repeated here or the cases below fail.
constexpr std::string_view kMore = " … (`yeld proposals` and `yeld list` show everything)";

// In the case of a character across the cut, byte 1945 is its second byte, so the cut backs up to
// 1944. In the separators case the seven extra bytes fill 1938 to 1944 with the line feed at 1942;
// the cut moves there, and the four separators before it are trimmed, leaving 1938.
TEST(CapContextTest, CutsAtACharacterOrALateLineBreak) {
  const std::string three = "\xE2\x82\xAC";  // one character of three bytes
  const struct {
    std::string what;
    std::string text;
    std::string want;
  } cases[] = {
      {"2000 bytes", std::string(2000, 'a'), std::string(2000, 'a')},
      {"2001 bytes", std::string(2001, 'a'), std::string(1945, 'a') + std::string(kMore)},
      {"a character across the cut", std::string(1944, 'a') + three + std::string(100, 'b'),
       std::string(1944, 'a') + std::string(kMore)},
      {"a character ending at the cut", std::string(1942, 'a') + three + std::string(100, 'b'),
       std::string(1942, 'a') + three + std::string(kMore)},
      {"an early line break", std::string(900, 'a') + "\n" + std::string(1200, 'b'),
       std::string(900, 'a') + "\n" + std::string(1044, 'b') + std::string(kMore)},
      {"a late line break", std::string(1500, 'a') + "\n" + std::string(600, 'b'),
       std::string(1500, 'a') + std::string(kMore)},
      {"separators before the cut", std::string(1938, 'a') + "; ,\t\n;;" + std::string(100, 'b'),
       std::string(1938, 'a') + std::string(kMore)},
  };
  for (const auto& c : cases) {
    const std::string got = capContext(c.text);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(got.size(), kContextBudget) << c.what;
  }
}

// A refused line leaves the delivery unchanged, so nine bytes still fit after ten were turned
// away. The empty line then fails too, since its line feed would make 2001.
TEST(DeliveryTest, LinesJoinWithinTheBudget) {
  delivery d;
  EXPECT_TRUE(d.add(std::string(1990, 'a')));
  EXPECT_FALSE(d.add(std::string(10, 'b'))) << "1990 + 1 + 10 is over 2000";
  EXPECT_TRUE(d.add(std::string(9, 'c'))) << "1990 + 1 + 9 is 2000";
  EXPECT_FALSE(d.add(""));
  EXPECT_EQ(d.text(), std::string(1990, 'a') + "\n" + std::string(9, 'c'));

  int released = 0;
  d.releaseLock = [&] { ++released; };
  d.close();
  d.close();
  EXPECT_EQ(released, 1);
}

TEST(DeliveryTest, CommandsNameTheProgramWithinTheBudget) {
  delivery d;
  int asked = 0;
  d.program = [&] {
    ++asked;
    return std::string("'/opt/a b/yeld'");
  };
  d.push("no command here");
  EXPECT_EQ(asked, 0) << "a line without a command does not ask for the program";
  // The last yeld has no backtick before it, so it counts as prose and is kept.
  const std::string mark = "run `yeld mark <path> 2d` or `yeld bury <path>`; yeld alone stays";
  EXPECT_TRUE(d.add(mark));
  d.push("`yeld resurrect 1` restores it.");
  EXPECT_EQ(asked, 1) << "asked once";
  EXPECT_EQ(d.lines, (std::vector<std::string>{
                         "no command here",
                         "run `'/opt/a b/yeld' mark <path> 2d` or `'/opt/a b/yeld' bury <path>`; yeld alone stays",
                         "`'/opt/a b/yeld' resurrect 1` restores it."}));

  // The budget counts the line as it is sent.
  delivery full;
  full.program = [] { return std::string(20, 'p'); };
  // With the bare name the line has 1998 bytes; the 20-byte program adds 16 and makes it 2014.
  const std::string line = "`yeld x`" + std::string(1990, 'a');
  EXPECT_FALSE(full.add(line)) << "fits only with the bare name";
  EXPECT_TRUE(full.lines.empty());

  EXPECT_EQ(withProgram("`yeld a` `yeld b`", "yeld"), "`yeld a` `yeld b`");
  // The pattern ends in a space, so a closing backtick or a longer word right after yeld is no
  // match.
  EXPECT_EQ(withProgram("`yeld` and `yeldd x`", "'/p'"), "`yeld` and `yeldd x`");
}

}  // namespace
}  // namespace yeld::hook
