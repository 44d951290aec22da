// Notifications on Windows: a balloon on the tray's icon (the window of class SystrayClass that
// this process owns, icon 100), with the icon's own image and no sound.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

#include "notify/notify.h"

namespace yeld::notify {

namespace {

constexpr UINT kIconID = 100;
constexpr DWORD kBalloonFlags = 0x04 | 0x10 | 0x20;  // NIIF_USER | NIIF_NOSOUND | NIIF_LARGE_ICON

std::wstring widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

HWND ownTrayWindow() {
  const DWORD self = GetCurrentProcessId();
  for (HWND w = FindWindowExW(nullptr, nullptr, L"SystrayClass", nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, L"SystrayClass", nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == self) return w;
  }
  return nullptr;
}

// Copies at most capacity - 1 code units, so the terminating zero always fits.
void copyCut(wchar_t* dst, size_t capacity, const std::wstring& src) {
  const size_t n = std::min(src.size(), capacity - 1);
  std::wmemcpy(dst, src.data(), n);
  dst[n] = L'\0';
}

class balloonNotifier : public Notifier {
 public:
  Error Notify(const Notification& n) override {
    HWND window = ownTrayWindow();
    if (window == nullptr) return Error("window SystrayClass is not ready");
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconID;
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = kBalloonFlags;
    copyCut(data.szInfoTitle, sizeof data.szInfoTitle / sizeof(wchar_t), widen(n.Title));
    copyCut(data.szInfo, sizeof data.szInfo / sizeof(wchar_t), widen(n.Body));
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return Errorf("Shell_NotifyIconW: error {}", GetLastError());
    return Error();
  }
};

}  // namespace

std::shared_ptr<Notifier> DesktopNotifier(const procrun::Runner&, const procrun::Env&) {
  return std::make_shared<balloonNotifier>();
}

std::shared_ptr<Notifier> DesktopNotifier() { return std::make_shared<balloonNotifier>(); }

}  // namespace yeld::notify
