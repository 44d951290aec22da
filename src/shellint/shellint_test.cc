#include "shellint/shellint.h"

#include <gtest/gtest.h>

namespace yeld::shellint {
namespace {

TEST(ShortcutTargetTest, ReadsTheProgramOfTheEntrysExecLine) {
  const struct {
    std::string entry, target;
  } cases[] = {
      {shortcutEntry("/opt/石冢 box/yeld-gui"), "/opt/石冢 box/yeld-gui"},
      {"[Desktop Entry]\nExec=/usr/bin/x --flag\n", "/usr/bin/x"},
      {"[Desktop Entry]\nName=x\nExec=\"/a \\\"q\\\" b\" %U\n", "/a \"q\" b"},
      {"[Desktop Entry]\nExec=\"/unterminated\n", ""},
      {"[Other]\nExec=/x\n", ""},
      {"[Desktop Entry]\nName=x\n[Desktop Action a]\nExec=/x\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcutTarget(c.entry), c.target) << c.entry;
}

TEST(ShortcutTargetTest, UnquotableProgramPathsAreRefused) {
  for (const std::string bad : {"/a\"b/yeld", "/a'b/yeld", "/a$b/yeld", "/a`b/yeld", "/a\\b/yeld", "/a%b/yeld",
                                "/a\nb/yeld", "/a\x7f/yeld", "relative/yeld"}) {
    EXPECT_TRUE(CheckProgramPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace yeld::shellint
