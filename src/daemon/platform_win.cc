#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "daemon/entry.h"
#include "errors/utf16.h"

namespace yeld::daemon {

namespace {

std::function<void()>& Handler() {
  static std::function<void()> handler;
  return handler;
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  if (Handler()) Handler()();
  return TRUE;
}

}  // namespace

void OnTerminate(std::function<void()> stop) {
  Handler() = std::move(stop);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(utf16::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void SetProcessEnv(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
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
