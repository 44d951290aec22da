#include <gtest/gtest.h>

#include "app/daemon.h"
#include "app/daemon_test_support.h"

namespace yeld::app {
namespace {

// Linux cannot read the exit code of a process it did not start, so a resident that ends with
// a non-zero code but a clean closing receipt counts as stopped: the receipt alone decides.
TEST(DaemonControlPosixTest, TheReceiptDecidesWhereExitCodesCannotBeRead) {
  testing::DataDir d;
  auto child = d.StartResident("exit1");
  ASSERT_TRUE(d.WaitReady());
  EXPECT_FALSE(Stop(d.home));
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_FALSE(d.Exists(kStopFile));
}

}  // namespace
}  // namespace yeld::app
