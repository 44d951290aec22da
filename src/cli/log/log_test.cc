#include "cli/log/log.h"

#include <gtest/gtest.h>

#include "cli/cmdutil/cmdutil.h"

namespace yeld::cli::log {
namespace {

TEST(EventLineTest, TimeToTheSecondActionInNineColumns) {
  const Time at = FromUnix(1'800'000'009);  // ends in :09 in every zone that keeps whole minutes
  const std::string when = cmdutil::LocalMinute(at) + ":09";
  const struct {
    ledger::Event event;
    std::string line;
  } cases[] = {
      {{at, "purged", 3, "/w/a", "/d/graveyard/3-x/a"}, when + "  #3 purged    /w/a /d/graveyard/3-x/a\n"},
      // An empty detail leaves the blank before it.
      {{at, "buried", 12, "/w/b", ""}, when + "  #12 buried    /w/b \n"},
      {{at, "recovery warning", 4, "/w/c", "x"}, when + "  #4 recovery warning /w/c x\n"},
      {{at, "lost", 5, "/w/\x1b[8m", "\r\n"}, when + "  #5 lost      /w/\\x1b[8m \\r\\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EventLine(c.event), c.line) << c.event.Action;
}

}  // namespace
}  // namespace yeld::cli::log
