#include <gtest/gtest.h>

#include "app/daemon.h"
#include "app/daemon_test_support.h"

namespace yeld::app {
namespace {

TEST(DaemonControlWinTest, ANonZeroExitCodeFailsTheStop) {
  testing::DataDir d;
  auto child = d.StartResident("exit1");
  ASSERT_TRUE(d.WaitReady());
  EXPECT_EQ(Stop(d.home).Message(), "daemon exited with code 1");
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_FALSE(d.Exists(kStopFile));
}

}  // namespace
}  // namespace yeld::app
