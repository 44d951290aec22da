#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <map>

#include "errors/utf16.h"
#include "support/child.h"

namespace yeld::testing {
struct ChildProcess::Impl {
  HANDLE process = nullptr;
  bool reaped = false;
  int status = 0;
};

namespace {
// The arguments after the child's name, as UTF-8: the narrow argv holds them in the ANSI code
// page, which loses every name outside it.
std::vector<std::string> ChildArgs(int argc, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 3; i < n && i < argc; ++i) out.push_back(utf16::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}
}  // namespace
}  // namespace yeld::testing

#include "support/child_common.inc"

namespace yeld::testing {

namespace {
using utf16::Widen;

// Quotes one argument the way the C runtime splits a command line.
void AppendArg(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') cmd.append(backslashes * 2 + 1, L'\\');
    else cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}
}  // namespace


Result<ChildProcess> ChildProcess::Start(const std::string& name,
                                         const std::vector<std::string>& args) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  if (n == 0) return Fail(Error("GetModuleFileNameW failed"));
  std::wstring cmd;
  AppendArg(cmd, self);
  AppendArg(cmd, Widen(kChildFlag));
  AppendArg(cmd, Widen(name));
  for (auto& a : args) AppendArg(cmd, Widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // Wine's server now and then answers a start with ERROR_INTERNAL_ERROR (1359) under load; a
  // second try is a new request and succeeds.
  BOOL started = FALSE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(50);
    started = CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    error = started ? 0 : GetLastError();
    if (!started && error != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) return Fail(Errorf("CreateProcessW: error {}", error));
  CloseHandle(pi.hThread);
  ChildProcess child;
  child.impl_ = new Impl{pi.hProcess};
  return child;
}

int ChildProcess::Wait() {
  if (!impl_) return -1;
  if (!impl_->reaped) {
    WaitForSingleObject(impl_->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    CloseHandle(impl_->process);
    impl_->reaped = true;
    impl_->status = static_cast<int>(code);
  }
  return impl_->status;
}

void ChildProcess::Kill() {
  if (!impl_ || impl_->reaped) return;
  TerminateProcess(impl_->process, 137);
  Wait();
}

bool ChildProcess::running() const {
  if (!impl_ || impl_->reaped) return false;
  return WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT;
}

}  // namespace yeld::testing
