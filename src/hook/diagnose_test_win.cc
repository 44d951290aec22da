#include <gtest/gtest.h>

#include "hook/discovery.h"
#include "pathutil/pathutil.h"

namespace yeld::hook {
namespace {

// Windows names ignore case: a path spelled in lower case lies in the folder reported in mixed
// case.
TEST(DiscoveryWinTest, CaseDoesNotMatter) {
  const std::vector<std::string> roots = systemDiscoveryRoots();
  ASSERT_FALSE(roots.empty());
  std::string lower = roots[0];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(inProtectedDiscoveryRoot(pathutil::Join({lower, "app"}), roots));
}

}  // namespace
}  // namespace yeld::hook
