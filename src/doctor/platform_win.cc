/*
 * Carries out the same doctor operations with Win32 calls and starts the browser through Explorer.
 * Paths arrive as UTF-8 and pass through utf16::ExtendedPath before a file call sees them, while
 * error messages keep the path as it was given. RegularFile and SameFile both open a handle that
 * asks for attributes only and judge by what the handle reports.
 */
#include <windows.h>

#include <algorithm>

#include "app/instance.h"
#include "doctor/platform.h"
#include "errors/longpath_win.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
#include "pathutil/pathutil.h"

namespace yeld::doctor {

constinit const Error::Sentinel kErrFileExists("file already exists");
const Error ErrFileExists(kErrFileExists);

namespace {

// Takes a Win32 error code. The sentinel, when given, stays findable with Is, which lets the
// report code tell a taken name from other failures.
Error pathError(std::string_view op, const std::string& path, DWORD code, Error sentinel = Error()) {
  return Error::Typed(PathError{std::string(op), path, SystemErrorOf(code, std::move(sentinel))});
}

}  // namespace

Error CreateExclusive(const std::string& path, std::string_view bytes) {
  const std::wstring wide = utf16::ExtendedPath(path);
  // CREATE_NEW fails if the name exists, so testing and creating are one step. A share mode of 0
  // keeps others from opening the file while it is half written.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Windows has two codes for a name that is taken, and both must lead to the same sentinel.
    return pathError("open", path, code,
                     code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? ErrFileExists : Error());
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so the data goes out in pieces of at most 1 MiB. A page of
    // 2.5 MiB takes three writes: 1, 1 and 0.5 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      Error err = pathError("write", path, GetLastError());
      // The handle was opened without sharing, so it must be closed before the file can be
      // deleted.
      CloseHandle(h);
      DeleteFileW(wide.c_str());
      return err;
    }
    done += written;
  }
  // When closing fails the content is in doubt, so the file is removed and the caller gets an
  // error instead of a path.
  if (!CloseHandle(h)) {
    Error err = pathError("close", path, GetLastError());
    DeleteFileW(wide.c_str());
    return err;
  }
  return Error();
}

bool IsDirectory(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(utf16::ExtendedPath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Error MakePrivateFolder(const std::string& path) {
  const std::string parent = pathutil::Dir(path);
  // Missing parents are created first, from the top down. The recursion stops at an existing
  // folder or at a root that is its own parent.
  if (parent != path && !IsDirectory(parent)) {
    if (Error err = MakePrivateFolder(parent)) return err;
  }
  if (!CreateDirectoryW(utf16::ExtendedPath(path).c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // The same code comes back when a file has the name, so IsDirectory decides whether this
    // counts as success.
    if (code != ERROR_ALREADY_EXISTS || !IsDirectory(path)) return pathError("mkdir", path, code);
  }
  return Error();
}

// RemoveDirectoryW refuses a folder that is not empty, so other reports in it are kept.
void RemoveEmptyFolder(const std::string& path) { (void)RemoveDirectoryW(utf16::ExtendedPath(path).c_str()); }

Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(utf16::ExtendedPath(path).c_str())) return pathError("remove", path, GetLastError());
  return Error();
}

std::string StartupFix() { return "yeld init"; }

std::string_view LabelFixID() { return "cli.doctor.inspect_explorer_log_and_that_folder_s"; }

std::string SystemName() { return "windows/amd64"; }
std::string GUIFileName() { return "yeld-gui.exe"; }

Error RegularFile(const std::string& path, const std::string& not_regular) {
  // Asking for attributes only, and sharing everything, lets this open a program that is running.
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all; without it a folder would
  // give an open error instead of the not_regular message.
  HANDLE h = CreateFileW(utf16::ExtendedPath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("stat", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  const DWORD type = GetFileType(h);
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return pathError("stat", path, code);
  // Pipes and consoles have another file type than disk, and a directory is on disk but carries
  // its attribute, so both tests are needed.
  if (type != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error(not_regular);
  }
  return Error();
}

Result<bool> SameFile(const std::string& a, const std::string& b) {
  // Opens the path, reads its identity and closes the handle again on success and on failure.
  auto identity = [](const std::string& path) -> Result<BY_HANDLE_FILE_INFORMATION> {
    HANDLE h = CreateFileW(utf16::ExtendedPath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(pathError("stat", path, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    // The code is read before CloseHandle, which may replace it.
    const DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok) return Fail(pathError("stat", path, code));
    return info;
  };
  auto ia = identity(a);
  if (!ia) return Fail(ia.error());
  auto ib = identity(b);
  if (!ib) return Fail(ib.error());
  // The file index is 64 bits in two halves and is unique only within a volume, so all three
  // numbers must agree.
  return ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

Error OpenInBrowser(const std::string& path) {
  wchar_t dir[MAX_PATH + 1];
  // On success the result is the length without the final zero; a larger value than the buffer
  // means that it did not fit.
  const UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return SystemErrorOf(GetLastError());
  // Explorer is named by its full path, so no search through PATH takes place. It opens the file
  // with the program registered for its type.
  const std::string explorer = pathutil::Join({utf16::Narrow(std::wstring_view(dir, n)), "explorer.exe"});
  auto started = app::platform::StartDetached(explorer, {path});
  if (!started) return started.error();
  return Error();
}

}  // namespace yeld::doctor
