#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "cli/cmdutil/cmdutil.h"
#include "errors/utf16.h"

namespace yeld::cli::cmdutil {

std::optional<std::string> ParentImage() {
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  if (parent == 0) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (process == nullptr) return std::nullopt;
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  BOOL ok = QueryFullProcessImageNameW(process, 0, buf.data(), &size);
  CloseHandle(process);
  if (!ok || size == 0) return std::nullopt;
  buf.resize(size);
  return utf16::Narrow(buf);
}

}  // namespace yeld::cli::cmdutil
