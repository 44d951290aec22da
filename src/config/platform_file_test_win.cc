#include "config/platform_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace yeld::config {
namespace {

// A configuration folder deeper than MAX_PATH is made, written and read like any other.
TEST(PlatformFileWin, AFolderPastMaxPathIsMadeWrittenAndRead) {
  testing::TempDir tmp;
  std::string dir = tmp.str();
  while (dir.size() < 300) dir += "\\" + std::string(40, 'd');
  dir += "\\velmoria";
  ASSERT_FALSE(MakePrivateDirs(dir));
  const std::string file = dir + "\\config.toml";
  ASSERT_GT(file.size(), 300u);
  EXPECT_FALSE(PathExists(file));
  ASSERT_FALSE(CreateExclusive(file, "[ui]\n"));
  EXPECT_TRUE(PathExists(file));
  EXPECT_TRUE(Is(CreateExclusive(file, "x"), ErrExists));
  auto read = ReadRegularFile(file, 1024);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, "[ui]\n");
}

}  // namespace
}  // namespace yeld::config
