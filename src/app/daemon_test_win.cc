#include <gtest/gtest.h>

#include <filesystem>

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

// Windows reads a narrow name in the ANSI code page: a data directory named outside ASCII was
// reached as another folder ("donnÃ©es"), so the stop file never arrived and nothing stopped.
TEST(DaemonControlWinTest, ADataDirectoryNamedOutsideAsciiStartsAndStops) {
  testing::DataDir d("donn\u00e9es \u6570\u636e");
  auto child = d.StartResident("ok");
  ASSERT_TRUE(d.WaitReady());
  EXPECT_TRUE(Running(d.home));
  EXPECT_FALSE(checkResidentHealth(d.home)) << checkResidentHealth(d.home).Message();
  auto stopped = stopForHandoff(d.home);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(d.Exists(kStopFile));
  EXPECT_FALSE(Running(d.home));
  std::error_code ec;
  std::size_t folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(d.dir, ec)) {
    (void)entry;
    ++folders;
  }
  EXPECT_EQ(folders, 1u) << "a second, misspelt data directory was made";
}

}  // namespace
}  // namespace yeld::app
