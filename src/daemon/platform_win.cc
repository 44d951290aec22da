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

}  // namespace yeld::daemon
