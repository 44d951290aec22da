/*
 * Finds this process in a snapshot of the process list, opens the parent ID recorded there and
 * accepts it only if the creation times fit. Failures at each step come back as errors, and the
 * handle closes itself when the result is dropped.
 */
#include "procrun/parent_win.h"

#include <tlhelp32.h>

#include "errors/syserror.h"
#include "errors/utf16.h"

namespace yeld::procrun {

namespace {

Error lastError(std::string_view what, DWORD code = GetLastError()) {
  return Errorf("{}: {}", what, SystemMessageLine(static_cast<std::int64_t>(code)));
}

// Joins the two 32-bit halves so that times compare as plain integers: high 1 and low 5 give
// 4294967301.
Result<std::uint64_t> created(HANDLE process) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    return Fail(lastError("process times"));
  }
  return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

}  // namespace

// Equal times pass, since parent and child can be created within one clock tick.
bool CanBeParent(std::uint64_t candidate, std::uint64_t child) { return candidate <= child; }

Result<ParentProcess> OpenParent() {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return Fail(lastError("process list"));
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return Fail(Error("process not found in the process list"));
  if (parent == 0) return Fail(Error("process has no parent"));
  ParentProcess out;
  out.pid = parent;
  // Opened before the times are compared: while the handle is held the ID cannot pass to another
  // process, so the check applies to the very process that is returned.
  out.handle = UniqueHandle(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, parent));
  if (!out.handle) return Fail(lastError(fmt::format("open process {}", parent)));
  auto theirs = created(out.handle.get());
  if (!theirs) return Fail(theirs.error());
  auto ours = created(GetCurrentProcess());
  if (!ours) return Fail(ours.error());
  if (!CanBeParent(*theirs, *ours)) {
    return Fail(Errorf("parent process {} has ended; its ID belongs to a later process", parent));
  }
  return out;
}

Result<std::string> ImagePath(HANDLE process) {
  // Room for the longest Windows path, 32767 characters, and its NUL. size goes in as the capacity
  // and comes back as the length without the NUL.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size) || size == 0) {
    return Fail(lastError("process image"));
  }
  path.resize(size);
  return utf16::Narrow(path);
}

}  // namespace yeld::procrun
