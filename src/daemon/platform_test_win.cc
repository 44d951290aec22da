#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/entry.h"
#include "procrun/env.h"

namespace yeld::daemon {
namespace {

// A data directory named outside ASCII reaches the process's environment unchanged.
TEST(ProcessEnvWin, NonAsciiValuesArriveWhole) {
  for (const std::string value : {"C:\\t7\\donn\u00e9es", "C:\\t7\\\u4e2d\u6587", "C:\\plain"}) {
    SetProcessEnv("YELD_TEST_PROCESS_ENV", value);
    EXPECT_EQ(procrun::ProcessEnv().Lookup("YELD_TEST_PROCESS_ENV").value_or("<unset>"), value);
  }
}

// Sign-out and shut-down reach the daemon through its hidden window and stop it.
TEST(SessionEndWin, EndingTheSessionStopsTheDaemon) {
  static std::atomic<int> stops{0};
  OnTerminate([] { ++stops; });
  HWND window = FindWindowW(L"VelmoriaYelddSession", nullptr);
  if (window == nullptr) {
    HWND probe = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    if (probe == nullptr) {
      GTEST_SKIP() << "no top-level window can be made here (Wine without a display): error "
                   << GetLastError();
    }
    DestroyWindow(probe);
  }
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(stops.load(), 0);
  // A session end that was called off stops nothing.
  ASSERT_TRUE(PostMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF));
  ASSERT_TRUE(PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  for (int i = 0; i < 500 && stops.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stops.load(), 1);
}

}  // namespace
}  // namespace yeld::daemon
