#include <gtest/gtest.h>

#include <filesystem>

#include "cli/hook/hook_command.h"
#include "support/temp_dir.h"

namespace yeld::cli::hook {
namespace {

namespace stdfs = std::filesystem;

// The stamps of the background work are the owner's alone, like the data directory.
TEST(RunnerPosixTest, StampsAreOwnerOnly) {
  yeld::testing::TempDir tmp;
  const std::string home = tmp.str() + "/data";
  ASSERT_TRUE(finishDue(home, "/w/p", "s1"));
  EXPECT_EQ(stdfs::status(home + "/sessions").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  for (const auto& entry : stdfs::directory_iterator(home + "/sessions")) {
    EXPECT_EQ(entry.status().permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
  // On Linux project paths that differ in case are different projects.
  EXPECT_TRUE(finishDue(home, "/W/P", "s1"));
}

}  // namespace
}  // namespace yeld::cli::hook
