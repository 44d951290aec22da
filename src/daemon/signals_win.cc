/*
 * Keeps one process-wide stop callback and runs it on a console control event, which it then
 * reports as handled.
 */
#include <windows.h>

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

}  // namespace yeld::daemon
