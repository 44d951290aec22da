/*
 * Wraps Win32 named mutexes, named events, processes and the user's SID behind the platform
 * interface. Raw handles go into Handle as soon as they are known to be usable, and the
 * WinOwnedMutex, WinOwnedEvent and WinProcess objects take them over by move, so destroying the
 * object closes the handle. Win32 failures become Error values through LastError, which depends on
 * the thread's last-error code, so that code has to be read before another API call can replace
 * it. StartDetached runs Create up to twice, depending on whether the caller's job refuses the
 * first attempt.
 */
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/instance.h"
#include "core/fs/fs.h"
#include "procrun/procrun.h"
#include "errors/utf16.h"

namespace yeld::app::platform {

namespace {

using utf16::Narrow;
using utf16::Widen;

// The default argument is evaluated at the call, so LastError("x") picks up the code left by the
// API call just before it. A caller that must clean up first saves GetLastError() and passes it in
// as code.
Error LastError(std::string_view what, DWORD code = GetLastError()) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // A code without a system message still gives a usable text, for example "error 12345".
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : fmt::format("error {}", code);
  if (buf != nullptr) LocalFree(buf);
  // System messages usually end in a full stop and a line break, so "Access is denied.\r\n" is cut
  // to "Access is denied" and can stand inside a longer line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return Errorf("{}: {}", what, text);
}

// Sole owner of a kernel handle. Moving empties the source, which leaves one object to close the
// handle. Declaring the moves also removes the implicit copies, which would otherwise lead to a
// double close.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      // The handle held so far is closed first, otherwise it would leak; the self-assignment test
      // keeps that close from destroying the value about to be taken.
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    // Both empty values are tested because Win32 uses both: CreateFileW reports failure with
    // INVALID_HANDLE_VALUE, while OpenMutexW and CreateEventW return null.
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Holds a mutex owned by the thread that created it. Windows lets only the owning thread release a
// mutex, so Release must run on the thread that called CreateOwnedMutex. Destroying the object
// closes the handle but does not release ownership.
class WinOwnedMutex : public OwnedMutex {
 public:
  explicit WinOwnedMutex(Handle h) : h_(std::move(h)) {}
  Error Release() override {
    if (!ReleaseMutex(h_.get())) return LastError("release mutex");
    return Error();
  }

 private:
  Handle h_;
};

class WinOwnedEvent : public OwnedEvent {
 public:
  explicit WinOwnedEvent(Handle h) : h_(std::move(h)) {}
  // A timeout of 0 polls without blocking. CreateOwnedEvent makes the event manual-reset, so this
  // wait does not consume the signal and later calls still see it. A failed wait reads as not set.
  bool IsSet() override { return WaitForSingleObject(h_.get(), 0) == WAIT_OBJECT_0; }

 private:
  Handle h_;
};

// Joins the two halves into one count of 100-nanosecond units since 1601. A high part of 1 and a
// low part of 5 give 4294967296 + 5 = 4294967301. The cast comes before the shift because shifting
// a 32-bit value by 32 is undefined.
uint64_t FileTimeValue(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A process known by an open handle. Windows does not reuse a process ID while a handle to that
// process is open, so pid_ keeps naming the same process for the life of this object.
class WinProcess : public Process {
 public:
  WinProcess(Handle h, uint32_t pid) : h_(std::move(h)), pid_(pid) {}
  uint32_t pid() const override { return pid_; }
  // The creation time tells two processes apart that had the same ID at different times.
  // CurrentCreated uses the same scale, so the two values can be compared directly.
  Result<uint64_t> Created() override {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(h_.get(), &created, &exited, &kernel, &user)) {
      return Fail(LastError("process times"));
    }
    return FileTimeValue(created);
  }
  // Running out of time is an ordinary false, not an error; an error means that the wait itself
  // failed.
  Result<bool> Wait(std::chrono::milliseconds timeout) override {
    // Negative timeouts become 0. Without the clamp, -1 ms would convert to 0xFFFFFFFF, which is
    // INFINITE, and block until the process ends.
    DWORD rc = WaitForSingleObject(h_.get(), static_cast<DWORD>(std::max<int64_t>(0, timeout.count())));
    if (rc == WAIT_OBJECT_0) return true;
    if (rc == WAIT_TIMEOUT) return false;
    return Fail(LastError("wait for process"));
  }
  // Meaningful once Wait has returned true. For a process still running Windows reports 259
  // (STILL_ACTIVE), which cannot be told from a real exit code of 259.
  Result<int> ExitCode() override {
    DWORD code = 0;
    if (!GetExitCodeProcess(h_.get(), &code)) return Fail(LastError("exit code"));
    return static_cast<int>(code);
  }

 private:
  Handle h_;
  uint32_t pid_;
};

// Starts the process; a refusal by the caller's job sets denied.
Result<std::unique_ptr<Process>> Create(const std::string& program,
                                        const std::vector<std::string>& args, bool breakaway,
                                        bool* denied) {
  *denied = false;
  // The NUL handles have to be inheritable themselves: the handle list below narrows inheritance
  // but does not grant it.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                        OPEN_EXISTING, 0, nullptr));
  Handle out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
  if (!in.valid() || !out.valid()) return Fail(LastError("open NUL"));

  // Only the null-device handles are inherited.
  HANDLE inherit[2] = {in.get(), out.get()};
  // The first call has no buffer and serves to fill in size, so its failure is expected and not
  // checked. The storage and the inherit array must both stay alive until the list is deleted,
  // because the list refers to them.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return Fail(LastError("attributes"));
  // Without the list the child would inherit every inheritable handle of this process.
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                 nullptr, nullptr)) {
    // Saved first, since deleting the list may change the last-error code.
    const DWORD code = GetLastError();
    DeleteProcThreadAttributeList(list);
    return Fail(LastError("attributes", code));
  }

  STARTUPINFOEXW si{};
  // cb has to be the size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below;
  // otherwise the attribute list would not be accepted.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = out.get();
  si.lpAttributeList = list;

  // CreateProcessW may write into the command line, so it gets a mutable string of its own. The
  // program is also passed separately, which keeps Windows from working out the executable by
  // splitting the command line at spaces.
  std::wstring cmdline = Widen(procrun::WindowsCommandLine(program, args));
  std::wstring app = Widen(program);
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                EXTENDED_STARTUPINFO_PRESENT;
  if (breakaway) flags |= CREATE_BREAKAWAY_FROM_JOB;
  PROCESS_INFORMATION pi{};
  // Inheritance must be TRUE for the handle list to work; the list then limits it to the two NUL
  // handles.
  BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr,
                           nullptr, &si.StartupInfo, &pi);
  // Read before the list is deleted, because the code decides between denied and an ordinary
  // failure.
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!ok) {
    *denied = code == ERROR_ACCESS_DENIED;
    return Fail(LastError("start " + program, code));
  }
  // Nothing here uses the thread handle, and leaving it open would leak one handle for each
  // process started. The process handle passes to WinProcess.
  CloseHandle(pi.hThread);
  return std::unique_ptr<Process>(std::make_unique<WinProcess>(Handle(pi.hProcess), pi.dwProcessId));
}

Result<Handle> ProcessToken() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(LastError("open process token"));
  }
  return Handle(token);
}

}  // namespace

// Returns the SID of the account this process runs as, in string form such as "S-1-5-18".
Result<std::string> UserID() {
  auto token = ProcessToken();
  if (!token) return Fail(token.error());
  DWORD size = 0;
  // A sizing call: it is expected to fail and to leave the needed byte count in size.
  GetTokenInformation(token->get(), TokenUser, nullptr, 0, &size);
  // If the sizing call leaves 0, the one-byte buffer still gives a valid pointer, and the second
  // call then reports the real error.
  std::vector<unsigned char> buf(size == 0 ? 1 : size);
  if (!GetTokenInformation(token->get(), TokenUser, buf.data(), size, &size)) {
    return Fail(LastError("token user"));
  }
  // The SID that User.Sid points to lies inside buf, so buf must outlive the conversion to text.
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return Fail(LastError("convert SID"));
  std::string sid = Narrow(text);
  LocalFree(text);
  return sid;
}

// Looks the mutex up without waiting for it or taking it. Every failure to open reads as false,
// whereas WaitMutex separates a missing mutex from other errors.
bool MutexExists(const ObjectName& object) {
  Handle h(OpenMutexW(SYNCHRONIZE, FALSE, Widen(object.name).c_str()));
  return h.valid();
}

// Waits until the mutex can be taken and gives it back at once, so the caller learns that its
// holder let go but does not own it afterwards. The second access right is the one documented for
// ReleaseMutex.
Result<MutexWait> WaitMutex(const ObjectName& object, std::chrono::milliseconds timeout) {
  Handle h(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, Widen(object.name).c_str()));
  if (!h.valid()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return MutexWait::kMissing;
    return Fail(LastError("open mutex", code));
  }
  // Ownership belongs to this thread until the release below.
  DWORD rc = WaitForSingleObject(h.get(), static_cast<DWORD>(std::max<int64_t>(0, timeout.count())));
  switch (rc) {
    case WAIT_OBJECT_0:
      if (!ReleaseMutex(h.get())) return Fail(LastError("release mutex"));
      return MutexWait::kAcquired;
    // The owning thread ended without releasing. The wait has still made this thread the owner, so
    // the mutex is released here too before the case is reported.
    case WAIT_ABANDONED:
      ReleaseMutex(h.get());
      return MutexWait::kAbandoned;
    case WAIT_TIMEOUT:
      return MutexWait::kTimedOut;
    default:
      return Fail(LastError("wait for mutex"));
  }
}

// Creates the mutex already owned by the calling thread. If the name is taken, the result is a
// success holding a null pointer with existed set, so callers must look at existed before using
// the pointer.
Result<std::unique_ptr<OwnedMutex>> CreateOwnedMutex(const ObjectName& object, bool* existed) {
  *existed = false;
  HANDLE raw = CreateMutexW(nullptr, TRUE, Widen(object.name).c_str());
  // Read straight away and even on success: CreateMutexW returns a valid handle to a mutex that
  // already exists and tells the two cases apart through the last-error code alone.
  DWORD code = GetLastError();
  if (raw == nullptr) return Fail(LastError("create mutex", code));
  Handle h(raw);
  // The initial-owner request has no effect on an existing mutex. Returning closes this extra
  // handle, which would otherwise help keep the name alive.
  if (code == ERROR_ALREADY_EXISTS) {
    *existed = true;
    return std::unique_ptr<OwnedMutex>();
  }
  return std::unique_ptr<OwnedMutex>(std::make_unique<WinOwnedMutex>(std::move(h)));
}

// With set false this is a pure existence check. True means that the event exists, not that it is
// signalled; false means that there is no event of that name.
Result<bool> SignalEvent(const ObjectName& object, bool set) {
  Handle h(OpenEventW(set ? EVENT_MODIFY_STATE : SYNCHRONIZE, FALSE, Widen(object.name).c_str()));
  if (!h.valid()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return false;
    return Fail(LastError("open event", code));
  }
  if (set && !SetEvent(h.get())) return Fail(LastError("set event"));
  return true;
}

Result<std::unique_ptr<OwnedEvent>> CreateOwnedEvent(const ObjectName& object, bool* existed) {
  *existed = false;
  // Manual reset (TRUE) keeps the event signalled once set, and it starts unsignalled (FALSE).
  // IsSet relies on both.
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, Widen(object.name).c_str());
  DWORD code = GetLastError();
  if (raw == nullptr) return Fail(LastError("create event", code));
  Handle h(raw);
  if (code == ERROR_ALREADY_EXISTS) {
    *existed = true;
    return std::unique_ptr<OwnedEvent>();
  }
  return std::unique_ptr<OwnedEvent>(std::make_unique<WinOwnedEvent>(std::move(h)));
}

// The access rights are what WinProcess needs: SYNCHRONIZE for Wait, limited query for Created and
// ExitCode. The leading :: selects the Win32 function; without it the name would find this
// function.
Result<std::unique_ptr<Process>> OpenProcess(uint32_t pid) {
  HANDLE raw = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (raw == nullptr) return Fail(LastError(fmt::format("open process {}", pid)));
  return std::unique_ptr<Process>(std::make_unique<WinProcess>(Handle(raw), pid));
}

uint32_t CurrentPid() { return GetCurrentProcessId(); }

Result<uint64_t> CurrentCreated() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return Fail(LastError("process times"));
  }
  return FileTimeValue(created);
}

Result<std::unique_ptr<Process>> StartDetached(const std::string& program,
                                               const std::vector<std::string>& args) {
  bool denied = false;
  auto started = Create(program, args, true, &denied);
  // A failure other than access denied, such as a missing program, is returned at once, because
  // starting inside the job would not cure it.
  if (started || !denied) return started;
  // The caller's job forbids breaking away: start inside it.
  return Create(program, args, false, &denied);
}

std::string DaemonFileName() { return "yeldd.exe"; }

std::vector<std::string> ObjectFolderWatches(const std::string&) { return {}; }

}  // namespace yeld::app::platform
