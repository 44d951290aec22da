// The Windows hand-off (a hidden CreateProcess with a pipe) is not built yet: each piece says so.
#include <windows.h>

#include "core/fs/fs.h"
#include "update/handoff.h"

namespace yeld::update {

namespace {
Error unsupported() { return Wrap(fs::ErrUnsupported, "update hand-off"); }
}  // namespace

Result<Started> spawnWithPipe(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
                              const std::string&) {
  return Fail(unsupported());
}
Result<std::string> readPipe(const Context&, std::intptr_t, std::size_t) { return Fail(unsupported()); }
void closePipe(std::intptr_t) {}
void killProcess(long long) {}
long long selfPid() { return static_cast<long long>(GetCurrentProcessId()); }
bool processRunning(long long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}
Error waitProcess(long long pid, std::chrono::milliseconds limit) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return Errorf("open process {}: error {}", pid, GetLastError());
  const DWORD rc = WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  CloseHandle(h);
  if (rc == WAIT_TIMEOUT) return Errorf("process {} did not exit within {}s", pid, limit.count() / 1000);
  if (rc != WAIT_OBJECT_0) return Errorf("wait for process {}: error {}", pid, GetLastError());
  return Error();
}
Error spawnDetached(const std::string&, const std::vector<std::string>&) { return unsupported(); }
void unsetOrigin() { SetEnvironmentVariableW(L"YELD_UPDATE_ORIGIN", nullptr); }
Error copyProgram(const std::string&, const std::string&) { return unsupported(); }

}  // namespace yeld::update
