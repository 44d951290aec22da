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

// A prepared path answers as the pairwise comparisons do, whichever side needs cleaning, and
// whether the other side is given as text or as a prepared entry.
TEST(Runtime, PreparedPathAnswersAsThePairwiseComparisons) {
  const std::string paths[] = {"/",      "/a",     "/a/",   "/a/b",   "/a//b", "/a/./b",
                               "/a/../b", "/a/b/..", "/ab",  "/a/.b",  "/a/..b", "/A/b",
                               "a/b",    "a",      "",      "/a/...", "//",    ".",
                               "a/..",   "./",     "/a/b/c/../..", "/a/b//"};
  for (const auto& a : paths) {
    const PreparedPath prepared(a);
    for (const auto& b : paths) {
      SCOPED_TRACE("\"" + a + "\" and \"" + b + "\"");
      const PreparedPath::Entry entry(b);
      EXPECT_EQ(prepared.Same(b), SamePath(a, b));
      EXPECT_EQ(prepared.Inside(b), IsInside(a, b));
      EXPECT_EQ(prepared.Holds(b), IsInside(b, a));
      EXPECT_EQ(prepared.Same(entry), SamePath(a, b));
      EXPECT_EQ(prepared.Inside(entry), IsInside(a, b));
      EXPECT_EQ(prepared.Holds(entry), IsInside(b, a));
    }
  }
}

}  // namespace
}  // namespace yeld::pathcheck
