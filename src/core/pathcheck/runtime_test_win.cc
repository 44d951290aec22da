/*
 * Checks that the runtime functions follow the Windows rules, including a fold that changes byte
 * length and an exact match beating a loose one.
 */
#include <gtest/gtest.h>

#include "core/pathcheck/pathcheck.h"

namespace yeld::pathcheck {
namespace {

TEST(Runtime, WindowsFoldsCase) {
  EXPECT_TRUE(SamePath(R"(C:\Tmp\A)", R"(c:\tmp\a)"));
  EXPECT_TRUE(IsInside("C:\\\u2C65\\b", "C:\\\u023A"));
  auto m = MatchingPaths({R"(C:\tmp\A)", R"(C:\tmp\a)"}, R"(C:\tmp\a)");
  EXPECT_EQ(m.Indexes, std::vector<std::size_t>({1}));
  EXPECT_TRUE(m.Exact);
}

}  // namespace
}  // namespace yeld::pathcheck
