#include <windows.h>

#include <cstdlib>

#include "daemon/entry.h"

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

void SetProcessEnv(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

}  // namespace yeld::daemon
