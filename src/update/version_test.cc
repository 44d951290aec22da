/*
 * Checks the version rules with tables of inputs and expected answers. Stability and the newer
 * check go through the public functions with plain texts, while the ordering test parses its texts
 * and compares the results directly. A failing row prints its input, so it can be found without a
 * debugger.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace yeld::update {
namespace {

TEST(VersionTest, StableVersions) {
  const struct {
    const char* v;
    bool stable;
  } cases[] = {
      {"2.5.0", true},       {"v2.5.0", true},  {"2.5.0+build.7", true}, {"2.5", false},
      {"2.5.0-rc.1", false}, {"dev", false},    {"", false},             {"vv2.5.0", false},
      {"02.5.0", false},     {"2.5.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Stable(c.v), c.stable) << c.v;
}

TEST(VersionTest, NewerComparesByPrecedence) {
  // A dev build equals its release, a release candidate is older than it, and neither a candidate
  // with a pre-release nor a shortened one is ever newer.
  const struct {
    const char *current, *candidate;
    bool newer;
  } cases[] = {
      {"2.5.0-dev.4", "2.5.0", false}, {"2.5.0-rc.1", "2.5.0", true}, {"2.4.0", "2.5", false},
      {"dev", "9.9.9", false},         {"2.4.0", "2.5.0", true},      {"2.4.0", "v2.4.0", false},
      {"2.4.0", "2.4.1-rc.1", false},  {"2", "2.0.1", true},          {"2.4", "2.4.0", false},
      {"2.10.0", "2.9.9", false},      {"2.4.0-dev", "2.4.1", true},  {"2.4.0+x", "2.4.0+y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
}

TEST(VersionTest, PreReleaseOrder) {
  const char* ordered[] = {"v1.0.0-alpha", "v1.0.0-alpha.1", "v1.0.0-alpha.beta", "v1.0.0-beta",
                           "v1.0.0-beta.2", "v1.0.0-beta.11", "v1.0.0-rc.1", "v1.0.0"};
  // Each neighbouring pair must be strictly ascending, so the position in the list is the
  // expectation. beta.2 before beta.11 shows that numbers do not compare as text.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = ParseSemVer(ordered[i]), b = ParseSemVer(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(Compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
  }
}

}  // namespace
}  // namespace yeld::update
