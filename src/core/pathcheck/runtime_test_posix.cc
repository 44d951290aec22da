#include <gtest/gtest.h>

#include "core/pathcheck/pathcheck.h"

namespace yeld::pathcheck {
namespace {

TEST(Runtime, LinuxComparesExactly) {
  EXPECT_FALSE(SamePath("/tmp/A", "/tmp/a"));
  EXPECT_TRUE(SamePath("/tmp/a/", "/tmp/a"));
  EXPECT_TRUE(IsInside("/tmp/a/b", "/tmp/a"));
  EXPECT_FALSE(IsInside("/tmp/A/b", "/tmp/a"));
  auto m = MatchingPaths({"/tmp/A", "/tmp/a"}, "/tmp/a");
  EXPECT_EQ(m.Indexes, std::vector<std::size_t>({1}));
}

}  // namespace
}  // namespace yeld::pathcheck
