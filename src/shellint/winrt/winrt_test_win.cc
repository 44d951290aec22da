// The call layer against the system's own runtime (Wine's combase under the cross build).
#include <windows.h>
#include <objbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shellint/winrt/deploy.h"
#include "shellint/winrt/winrt.h"

namespace yeld::winrt {
namespace {

using ::testing::StartsWith;

TEST(WinrtWindows, InitialisesRunsAndReportsAFailingActivation) {
  bool ran = false;
  Error err = withWinRT([&]() -> Error {
    ran = true;
    auto [obj, aerr] = activate("Cairnbox.NoSuchClass", nullptr);
    EXPECT_FALSE(obj);
    EXPECT_THAT(aerr.Message(), StartsWith("activate Cairnbox.NoSuchClass: HRESULT 0x8"));
    return aerr;
  });
  EXPECT_TRUE(ran);
  EXPECT_THAT(err.Message(), StartsWith("activate Cairnbox.NoSuchClass: HRESULT 0x"));
}

TEST(WinrtWindows, ASingleThreadedCallerHasTheWorkRunElsewhere) {
  std::thread t([] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    const DWORD self = GetCurrentThreadId();
    DWORD ranOn = 0;
    Error err = withWinRT([&]() -> Error {
      ranOn = GetCurrentThreadId();
      return Error("work failed");
    });
    EXPECT_EQ(err.Message(), "work failed");
    EXPECT_NE(ranOn, 0u);
    EXPECT_NE(ranOn, self);
    CoUninitialize();
  });
  t.join();
}

TEST(WinrtWindows, AMultithreadedCallerKeepsItsApartment) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  const DWORD self = GetCurrentThreadId();
  DWORD ranOn = 0;
  EXPECT_FALSE(withWinRT([&] {
    ranOn = GetCurrentThreadId();
    return Error();
  }));
  EXPECT_EQ(ranOn, self);
  // Still in the apartment: joining it again answers S_FALSE, and two leaves balance it.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  CoUninitialize();
  CoUninitialize();
}

TEST(WinrtWindows, StringHandlesRoundTripAndRefuseNul) {
  std::string back = "unset";
  EXPECT_FALSE(withHString("", [&](HString h) {
    back = h == nullptr ? "null" : "handle";
    return Error();
  }));
  EXPECT_EQ(back, "null");
  EXPECT_FALSE(withHString("Cairnbox 石冢", [&](HString h) {
    back = hstringToString(h);
    return Error();
  }));
  EXPECT_EQ(back, "Cairnbox 石冢");
  bool called = false;
  Error err = withHString(std::string("a\0b", 3), [&](HString) {
    called = true;
    return Error();
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(called);
  EXPECT_EQ(takeHString(nullptr), "");
}

}  // namespace
}  // namespace yeld::winrt
