#include <gtest/gtest.h>

#include "hook/paths.h"

namespace yeld::hook {
namespace {

// A Linux host's paths are this machine's own: only the empty path is refused, and a drive path
// is a relative name.
TEST(NativePathPosixTest, PathsAreTheirOwnNativeForm) {
  EXPECT_EQ(NativePath("/mnt/c/p"), "/mnt/c/p");
  EXPECT_EQ(NativePath("/home/u/p"), "/home/u/p");
  EXPECT_EQ(NativePath("src/a.go"), "src/a.go");
  EXPECT_EQ(NativePath(""), std::nullopt);
  EXPECT_TRUE(LocalAbs("/home/u") && DriveAbs("/home/u"));
  EXPECT_FALSE(LocalAbs("C:\\p") || DriveAbs("C:\\p") || LocalAbs("p"));
}

}  // namespace
}  // namespace yeld::hook
