#include <gtest/gtest.h>

#include "cli/hook/hook_command.h"
#include "support/temp_dir.h"

namespace yeld::cli::hook {
namespace {

// Windows names ignore case: one project spelled two ways shares its finish stamp.
TEST(RunnerWinTest, ProjectsDifferingInCaseShareTheStamp) {
  yeld::testing::TempDir tmp;
  const std::string home = tmp.str() + "\\data";
  ASSERT_TRUE(finishDue(home, "C:\\Work\\P", "s1"));
  EXPECT_FALSE(finishDue(home, "c:\\work\\p", "s1"));
  EXPECT_TRUE(finishDue(home, "c:\\work\\p", "S1")) << "the session keeps its case";
}

}  // namespace
}  // namespace yeld::cli::hook
