// The Windows icon's window as Explorer and the window program meet it: one top-level window of
// the class SystrayClass in this process, the icon's callback message turning a double-click and
// a balloon click into their requests and a single left click into nothing, and a stop from
// another thread ending the loop.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "errors/utf16.h"
#include "tray/backend.h"

namespace yeld::tray {
namespace {

using namespace std::chrono_literals;

TEST(WindowsTrayTest, TheIconsWindowAnswersTheCallbackMessage) {
  std::promise<HWND> shown;
  std::atomic<int> doubles{0}, balloons{0};
  std::thread loop;
  std::promise<Error> ended;
  loop = std::thread([&] {
    auto backend = NewBackend();
    if (!backend) {
      shown.set_value(nullptr);
      ended.set_value(backend.error());
      return;
    }
    Backend& ui = **backend;
    ui.OnActivate([&] { ++doubles; });
    ui.OnBalloonClick([&] { ++balloons; });
    MenuUI menu = ui.UI();
    auto open = menu.addItem("Open Cairnbox", "");
    menu.addItem("New version available: 9.9.9", "")->Hide();
    menu.addSeparator();
    auto recent = menu.addItem("Recently buried", "");
    recent->AddSubMenuItem("Today 09:05   a.txt", "")->Disable();
    ended.set_value(ui.Run([&] { shown.set_value(FindWindowW(L"SystrayClass", nullptr)); }));
  });
  HWND hwnd = shown.get_future().get();
  auto result = ended.get_future();
  if (hwnd == nullptr && result.wait_for(0s) == std::future_status::ready) {
    loop.join();
    GTEST_SKIP() << "no window can be made here: " << result.get().Message();
  }
  ASSERT_NE(hwnd, nullptr);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  EXPECT_EQ(pid, GetCurrentProcessId());
  const UINT callback = WM_USER + 1;
  EXPECT_EQ(SendMessageW(hwnd, callback, 100, WM_LBUTTONUP), 0);
  EXPECT_EQ(SendMessageW(hwnd, callback, 100, WM_LBUTTONDBLCLK), 0);
  EXPECT_EQ(SendMessageW(hwnd, callback, 100, NIN_BALLOONUSERCLICK), 0);
  EXPECT_EQ(SendMessageW(hwnd, callback, 100, WM_MOUSEMOVE), 0);
  EXPECT_EQ(doubles.load(), 1);
  EXPECT_EQ(balloons.load(), 1);

  // A right click shows the entries as they are now: read back from the open menu, which a
  // cancel then closes without a click.
  std::vector<std::string> items;
  std::thread reader([&] {
    HWND popup = nullptr;
    for (int i = 0; i < 200 && popup == nullptr; ++i) {
      popup = FindWindowW(L"#32768", nullptr);
      if (popup == nullptr) std::this_thread::sleep_for(25ms);
    }
    if (popup == nullptr) return;
    HMENU m = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    for (int i = 0; m != nullptr && i < GetMenuItemCount(m); ++i) {
      wchar_t text[128] = {};
      MENUITEMINFOW info{};
      info.cbSize = sizeof(info);
      info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING;
      info.dwTypeData = text;
      info.cch = 127;
      GetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &info);
      std::string line = (info.fType & MFT_SEPARATOR) ? "---" : utf16::Narrow(text);
      if (info.hSubMenu != nullptr) {
        line += " >";
        for (int k = 0; k < GetMenuItemCount(info.hSubMenu); ++k) {
          wchar_t sub[128] = {};
          GetMenuStringW(info.hSubMenu, static_cast<UINT>(k), sub, 127, MF_BYPOSITION);
          const UINT state = GetMenuState(info.hSubMenu, static_cast<UINT>(k), MF_BYPOSITION);
          line += " [" + utf16::Narrow(sub) + ((state & MF_GRAYED) ? ", grayed]" : "]");
        }
      }
      items.push_back(line);
    }
    SendMessageW(hwnd, WM_CANCELMODE, 0, 0);
  });
  PostMessageW(hwnd, callback, 100, WM_RBUTTONUP);
  reader.join();
  EXPECT_EQ(items, (std::vector<std::string>{"Open Cairnbox", "---", "Recently buried > [Today 09:05   a.txt, grayed]"}));
  // The loop ends when asked from another thread, and the window goes with it.
  PostMessageW(hwnd, WM_APP + 1, 0, 0);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  loop.join();
  EXPECT_EQ(FindWindowW(L"SystrayClass", nullptr), nullptr);
}

TEST(WindowsTrayTest, AStopBeforeTheLoopRunsEndsItAtOnce) {
  std::promise<Error> ended;
  std::thread loop([&] {
    auto backend = NewBackend();
    if (!backend) {
      ended.set_value(backend.error());
      return;
    }
    (*backend)->Stop();
    ended.set_value((*backend)->Run([] {}));
  });
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  loop.join();
  Error err = result.get();
  if (err && err.Message().find("tray window") != std::string::npos) GTEST_SKIP() << "no window here: " << err.Message();
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace yeld::tray
