/*
 * Carries out the updater's file operations and platform queries with Win32 calls. Paths go
 * through utf16::ExtendedPath on the way in, and text from the system comes back as UTF-8 through
 * narrow. Exchange is reported as unsupported, and the two folder privacy calls succeed without
 * looking at the folder.
 */
#include <windows.h>

#include <string>

#include "core/fs/fs.h"
#include "errors/longpath_win.h"
#include "update/platform.h"

namespace yeld::update {

namespace {

std::string narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  // The first call only measures. Because the length is passed explicitly, n counts no terminating
  // zero and the string gets exactly the converted bytes.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

Result<std::string> PowerShellPath() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  // When the buffer is too small the call returns the size it needs instead of failing with zero,
  // so both ends must be checked before buf is used.
  if (n == 0 || n >= MAX_PATH) return Fail(Errorf("system folder: error {}", GetLastError()));
  return narrow(std::wstring(buf, n)) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::string OS() { return "windows"; }
std::string Arch() { return "amd64"; }

Error MoveNoReplace(const std::string& from, const std::string& to) {
  // Neither MOVEFILE_REPLACE_EXISTING nor MOVEFILE_COPY_ALLOWED is given, so an existing target or
  // a move to another volume fails. Adding either flag would break the contract in the header.
  if (!MoveFileExW(utf16::ExtendedPath(from).c_str(), utf16::ExtendedPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Errorf("rename {} {}: error {}", from, to, GetLastError());
  }
  return Error();
}

Error Exchange(const std::string&, const std::string&) { return fs::ErrUnsupported; }

Result<std::string> FileKey(const std::string& path) {
  // Zero access is enough to read the identity, and full sharing avoids getting in the way of
  // other users of the file. Backup semantics let folders be opened, and the reparse flag opens a
  // link itself instead of its target.
  HANDLE h = CreateFileW(utf16::ExtendedPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Fail(fs::ErrNotFound);
    return Fail(Errorf("open {}: error {}", path, err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return Fail(Errorf("identify {}: error {}", path, GetLastError()));
  // The volume serial is needed because file indexes are unique only within one volume. The halves
  // form one 64-bit number: high 1 and low 2 give 4294967298.
  return std::to_string(info.dwVolumeSerialNumber) + ":" +
         std::to_string((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

Error PrivateFolder(const std::string&) { return Error(); }

Error MakePrivate(const std::string&) { return Error(); }

}  // namespace yeld::update
