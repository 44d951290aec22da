/*
 * Checks that a Windows build applies the Windows rules: /mnt/c/p becomes a drive path, /home/u/p
 * has no native form, and a share is absolute without being a drive path.
 */
#include <gtest/gtest.h>

#include "hook/paths.h"

namespace yeld::hook {
namespace {

TEST(NativePathWinTest, TheWindowsRulesApply) {
  EXPECT_EQ(NativePath("/mnt/c/p"), "C:\\p");
  EXPECT_EQ(NativePath("/home/u/p"), std::nullopt);
  EXPECT_TRUE(LocalAbs("C:\\p") && DriveAbs("C:\\p") && LocalAbs("\\\\host\\share\\x"));
  EXPECT_FALSE(LocalAbs("/p") || DriveAbs("\\\\host\\share\\x"));
}

}  // namespace
}  // namespace yeld::hook
