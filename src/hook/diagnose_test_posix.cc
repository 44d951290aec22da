/*
 * Checks what differs on Linux from Windows: folder names compare by case, and a process has no
 * token to read facts from.
 */
#include <gtest/gtest.h>

#include "hook/discovery.h"
#include "hook/permission.h"

namespace yeld::hook {
namespace {

// Linux names are case-sensitive: /USR is not /usr.
TEST(DiscoveryPosixTest, CaseMatters) {
  EXPECT_TRUE(inProtectedDiscoveryRoot("/usr/lib", {"/usr"}));
  EXPECT_FALSE(inProtectedDiscoveryRoot("/USR/lib", {"/usr"}));
}

TEST(PermissionPosixTest, FactsOfAProcessWithoutAToken) {
  const platform::ProcessFacts f = platform::ReadProcessFacts();
  EXPECT_GT(f.pid, 0u);
  EXPECT_GT(f.parent_pid, 0u);
  EXPECT_FALSE(f.parent_image.empty());
  EXPECT_TRUE(f.elevated.has_value());
  // Left unset and not false, since app containers exist only on Windows.
  EXPECT_FALSE(f.app_container.has_value());
  EXPECT_EQ(f.errors.size(), 3u);
}

}  // namespace
}  // namespace yeld::hook
