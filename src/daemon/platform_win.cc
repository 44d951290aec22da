#include <windows.h>

#include <cstdlib>
#include <thread>

#include "daemon/entry.h"
#include "errors/utf16.h"
#include "procrun/arguments_win.h"

namespace yeld::daemon {

namespace {

constexpr wchar_t kSessionWindowClass[] = L"VelmoriaYelddSession";

std::function<void()>& Handler() {
  static std::function<void()> handler;
  return handler;
}

HANDLE& MainThread() {
  static HANDLE thread = nullptr;
  return thread;
}

// Asks the daemon to stop and gives it a few seconds to close its files: the system ends the
// process once the handler returns.
void StopAndWait() {
  if (Handler()) Handler()();
  if (MainThread() != nullptr && GetCurrentThreadId() != GetThreadId(MainThread())) {
    WaitForSingleObject(MainThread(), 5000);
  }
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  StopAndWait();
  return TRUE;
}

// A GUI program's console handler never hears of sign-out or shut-down: a hidden top-level
// window does (a message-only window would not get the broadcast).
LRESULT CALLBACK OnSessionMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wparam) StopAndWait();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void WatchSessionEnd() {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread([ready] {
    WNDCLASSW cls{};
    cls.lpfnWndProc = OnSessionMessage;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = kSessionWindowClass;
    HWND window = nullptr;
    if (RegisterClassW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
      window = CreateWindowExW(0, kSessionWindowClass, L"yeldd", WS_OVERLAPPED, 0, 0, 0, 0,
                               nullptr, nullptr, cls.hInstance, nullptr);
    }
    if (ready != nullptr) SetEvent(ready);
    if (window == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }).detach();
  if (ready != nullptr) {
    WaitForSingleObject(ready, 5000);
    CloseHandle(ready);
  }
}

}  // namespace

void OnTerminate(std::function<void()> stop) {
  Handler() = std::move(stop);
  if (MainThread() == nullptr) {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &MainThread(),
                    SYNCHRONIZE, FALSE, 0);
    WatchSessionEnd();
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

Result<std::vector<std::string>> ProgramArguments(int, char**) {
  return procrun::CommandLineArguments(GetCommandLineW());
}

// In UTF-16 on both sides: the narrow forms read UTF-8 bytes as the ANSI code page, so a folder
// named "données" would become "donnÃ©es". The runtime's wide copy and the process block both
// take it, so child processes and GetEnvironmentVariableW see the same value.
void SetProcessEnv(const std::string& name, const std::string& value) {
  const std::wstring wname = utf16::Widen(name);
  const std::wstring wvalue = utf16::Widen(value);
  _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

std::optional<std::string_view> FlagHelp(std::string_view name) {
  if (name == "home") return "data directory (default: YELD_HOME or %LOCALAPPDATA%\\velmoria)";
  if (name == "config-dir") return "configuration directory (default: YELD_CONFIG_DIR or %APPDATA%\\velmoria)";
  if (name == "once") return "do one round of work (reap and purge) and exit";
  if (name == "context-menu") return "run an explicit Explorer action and show its result";
  if (name == "context-menu-server") return "receive an Explorer selection through COM";
  if (name == "context-menu-stdin") return "receive an Explorer selection as NUL-separated UTF-8 paths on stdin";
  if (name == "tray") return "show the resident tray icon";
  if (name == "supervise") return "supervise the Windows login tray";
  if (name == "managed") return "apply the crash budget for a system-managed tray";
  if (name == "usage-report") return "";
  if (name == "version") return "print the version and exit";
  return std::nullopt;
}

}  // namespace yeld::daemon
