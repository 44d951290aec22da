/*
 * Records letters in a trail to show that the action runs after the body, once per scope, on an
 * early return and at the closing brace.
 */
#include "errors/scope_exit.h"

#include <gtest/gtest.h>

#include <string>

namespace yeld {
namespace {

TEST(ScopeExitTest, RunsOnceWhenTheScopeEndsOnEveryWayOut) {
  std::string trail;
  auto leave = [&](bool early) {
    ScopeExit at_end([&] { trail += "x"; });
    trail += "a";
    if (early) return;
    trail += "b";
  };
  leave(true);
  EXPECT_EQ(trail, "ax");
  leave(false);
  EXPECT_EQ(trail, "axabx");
}

}  // namespace
}  // namespace yeld
