// The Windows hand-off: the copy starts hidden, outside the caller's job where the job allows it,
// with a pipe as its standard output and error, which the starter polls for the receipt.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "app/instance.h"
#include "errors/syserror.h"
#include "errors/unique_handle_win.h"
#include "errors/utf16.h"
#include "procrun/envblock_win.h"
#include "procrun/procrun.h"
#include "update/handoff.h"

namespace yeld::update {

namespace {

using utf16::Widen;

Error lastError(std::string_view what) { return Errorf("{}: {}", what, SystemMessage(LastSystemCode())); }

// Starts the program hidden with `out` as its standard output and error and NUL as its input;
// only those handles are inherited. Outside the caller's job unless the job forbids it.
Result<PROCESS_INFORMATION> start(const std::string& path, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, const std::string& dir, HANDLE out) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  UniqueHandle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!in) return Fail(lastError("open NUL"));
  HANDLE inherit[2] = {in.get(), out};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return Fail(lastError("process attributes"));
  struct freeAttrs {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~freeAttrs() { DeleteProcThreadAttributeList(a); }
  } freed{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof(inherit), nullptr,
                                 nullptr)) {
    return Fail(lastError("process attributes"));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;
  const std::wstring app = Widen(path);
  std::wstring line = Widen(procrun::WindowsCommandLine(path, args));
  std::wstring block = procrun::EnvBlock(env);
  const std::wstring wdir = Widen(dir);
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  for (DWORD breakaway : {DWORD{CREATE_BREAKAWAY_FROM_JOB}, DWORD{0}}) {
    if (CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags | breakaway, block.data(),
                       wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi)) {
      CloseHandle(pi.hThread);
      pi.hThread = nullptr;
      return pi;
    }
    // A job that forbids breaking away refuses with access denied: the copy starts inside it.
    if (GetLastError() != ERROR_ACCESS_DENIED || breakaway == 0) break;
  }
  return Fail(lastError(fmt::format("start {}", path)));
}

}  // namespace

Result<Started> spawnWithPipe(const std::string& path, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& dir) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return Fail(lastError("pipe"));
  UniqueHandle read(r), write(w);
  if (!SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0)) return Fail(lastError("pipe"));
  auto pi = start(path, args, env, dir, write.get());
  if (!pi) return Fail(pi.error());
  CloseHandle(pi->hProcess);
  return Started{static_cast<long long>(pi->dwProcessId), reinterpret_cast<std::intptr_t>(read.release())};
}

Result<std::string> readPipe(const Context& ctx, std::intptr_t fd, std::size_t limit) {
  HANDLE pipe = reinterpret_cast<HANDLE>(fd);
  std::string out;
  char buf[4096];
  for (;;) {
    if (auto first = firstJSONValue(out)) return std::string(*first);
    if (ctx.Done()) return Fail(ctx.Err());
    // An anonymous pipe cannot be waited on with a deadline: what has arrived is looked at every
    // 50 ms, and read only once it is there.
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) {
      if (GetLastError() != ERROR_BROKEN_PIPE) return Fail(lastError("read"));
      if (out.empty()) return Fail(Error("EOF"));
      return Fail(Error("unexpected EOF"));
    }
    if (avail == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) return Fail(lastError("read"));
    out.append(buf, got);
    if (out.size() > limit) return Fail(Errorf("update handoff receipt exceeds {} bytes", limit));
  }
}

void closePipe(std::intptr_t fd) { CloseHandle(reinterpret_cast<HANDLE>(fd)); }

void killProcess(long long pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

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
  if (h == nullptr) {
    // A process that has ended and whose last handle is closed cannot be opened any more.
    if (GetLastError() == ERROR_INVALID_PARAMETER) return Error();
    return Errorf("open process {}: {}", pid, SystemMessage(LastSystemCode()));
  }
  const DWORD rc = WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  CloseHandle(h);
  if (rc == WAIT_TIMEOUT) return Errorf("process {} did not exit within {}s", pid, limit.count() / 1000);
  if (rc != WAIT_OBJECT_0) return Errorf("wait for process {}: {}", pid, SystemMessage(LastSystemCode()));
  return Error();
}

Error spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  auto started = app::platform::StartDetached(path, args);
  return started ? Error() : started.error();
}

void unsetOrigin() { SetEnvironmentVariableW(L"YELD_UPDATE_ORIGIN", nullptr); }

Error copyProgram(const std::string& from, const std::string& to) {
  // The copy takes the access of its folder (the data directory's, the user's own); an existing
  // file of that name is never replaced.
  if (!CopyFileExW(Widen(from).c_str(), Widen(to).c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
    return lastError(fmt::format("copy {} to {}", from, to));
  }
  return Error();
}

}  // namespace yeld::update
