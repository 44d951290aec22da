// The supervisor's named events on Windows: one creator, a wait that times out until the stop or
// pause command sets one of them, and gone with their handles.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "supervisor/supervisor.h"

namespace yeld::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(SupervisorEventsWinTest, TheStopAndPauseCommandsReachTheWait) {
  testing::TempDir tmp;
  const std::string data = (tmp / "data").string();
  std::filesystem::create_directories(data);
  auto events = PlatformEvents(data);
  bool existed = true;
  auto supervisor = events->Create("-supervisor", &existed);
  ASSERT_TRUE(supervisor) << supervisor.error().Message();
  ASSERT_FALSE(existed);
  auto backoff = events->Create("-backoff", &existed);
  ASSERT_TRUE(backoff && !existed);
  bool again = false;
  auto second = events->Create("-supervisor", &again);
  ASSERT_TRUE(second);
  EXPECT_TRUE(again) << "a second supervisor sees the first";

  EXPECT_FALSE(*events->Wait(**supervisor, **backoff, 50ms));
  ASSERT_TRUE(*app::signalSupervisor(data, "-backoff", true));
  EXPECT_TRUE(*events->Wait(**supervisor, **backoff, 5s));
  EXPECT_FALSE((*supervisor)->IsSet());
  ASSERT_TRUE(*app::signalSupervisor(data, "-supervisor", true));
  EXPECT_TRUE((*supervisor)->IsSet());

  supervisor->reset();
  backoff->reset();
  EXPECT_FALSE(*app::signalSupervisor(data, "-supervisor", false)) << "gone with its handle";
}

}  // namespace
}  // namespace yeld::supervisor
