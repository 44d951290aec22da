/*
 * Implements the configuration's file operations on Win32. Paths arrive as narrow strings and go
 * through utf16::ExtendedPath before each system call, so folders deeper than MAX_PATH work, while
 * error texts show the ordinary spelling. Failures are reported through PathError with the Win32
 * code, which has to be fetched before another call can replace it. File handles belong to a
 * UniqueHandle, so an early return closes them too.
 */
#include <windows.h>

#include <algorithm>

#include "config/platform_file.h"
#include "errors/longpath_win.h"
#include "errors/syserror.h"
#include "errors/unique_handle_win.h"
#include "errors/utf16.h"

namespace yeld::config {

constinit const Error::Sentinel kErrExists("file already exists");
const Error ErrExists(kErrExists);

namespace {
using utf16::Narrow;
using utf16::Widen;

// These texts name the code only, as they always have.
Error PathError(std::string_view op, const std::string& path, DWORD code) {
  return Wrapf(Error::Typed(SystemError{code, fmt::format("Windows error {}", code)}), "{} {}", op,
               path);
}
}  // namespace

// A missing parent folder counts as a missing file, just like a missing name, and gives nullopt;
// other open failures are errors.
Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t limit) {
  UniqueHandle file(CreateFileW(utf16::ExtendedPath(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return std::optional<std::string>();
    return Fail(PathError("open", path, code));
  }
  const HANDLE h = file.get();
  // A pipe or a device would make the reads below wait or go on without end.
  BY_HANDLE_FILE_INFORMATION info{};
  // GetFileType comes first, so the attributes are only queried for disk files. A failed query is
  // refused with the same text.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(Errorf("{}: not a regular file", path));
  }
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0 give 4294967296 bytes.
  const ULONGLONG size = (ULONGLONG{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > limit) return Fail(Errorf("{}: larger than {} bytes", path, limit));
  std::string data;
  char buf[65536];
  // One byte past the bound tells a file that grew since it was measured from one that is full.
  while (data.size() <= limit) {
    // The loop condition keeps want at 1 or more, so a read of zero bytes can only mean the end.
    // With limit 1024 and 1000 bytes held, want is 25; if all 25 arrive, the size is 1025 and the
    // file is refused.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, limit + 1 - data.size()));
    DWORD got = 0;
    if (!ReadFile(h, buf, want, &got, nullptr)) return Fail(PathError("read", path, GetLastError()));
    if (got == 0) break;
    data.append(buf, got);
  }
  if (data.size() > limit) return Fail(Errorf("{}: larger than {} bytes", path, limit));
  return std::optional<std::string>(std::move(data));
}

bool PathExists(const std::string& path) {
  return GetFileAttributesW(utf16::ExtendedPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {
// The text of an extended-length path as users write it.
std::string Shown(const std::wstring& extended) {
  // The UNC form is tested first because it also starts with the shorter prefix.
  // \\?\UNC\srv\share\cfg becomes \\srv\share\cfg.
  if (extended.starts_with(LR"(\\?\UNC\)")) return "\\\\" + Narrow(extended.substr(8));
  if (extended.starts_with(LR"(\\?\)")) return Narrow(extended.substr(4));
  return Narrow(extended);
}
}  // namespace

Error MakePrivateDirs(const std::string& path) {
  const std::wstring w = utf16::ExtendedPath(path);
  // The root (\\?\C:\ or \\?\UNC\server\share\) is there; each folder below it is made in turn.
  std::size_t root = 0;
  if (w.starts_with(LR"(\\?\UNC\)")) {
    const std::size_t server = w.find(L'\\', 8);
    root = server == std::wstring::npos ? w.size() : w.find(L'\\', server + 1);
    if (root == std::wstring::npos) root = w.size();
  } else if (w.starts_with(LR"(\\?\)")) {
    root = w.find(L'\\', 4);
    if (root == std::wstring::npos) root = w.size();
  }
  // For \\?\C:\a\b root is 6, so the cuts fall at 8 and 10 and make \\?\C:\a, then \\?\C:\a\b.
  // Letting i reach w.size() makes the last folder, which has no separator after it.
  for (size_t i = root + 1; i <= w.size(); ++i) {
    if (i < w.size() && w[i] != L'\\') continue;
    std::wstring cur = w.substr(0, i);
    if (!CreateDirectoryW(cur.c_str(), nullptr)) {
      DWORD code = GetLastError();
      // An existing folder in which the user may not create anything can answer with access
      // denied, so that is passed over here and the attribute check after the loop decides.
      if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED)
        return PathError("mkdir", Shown(cur), code);
    }
  }
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return PathError("mkdir", path, GetLastError());
  return {};
}

Error CreateExclusive(const std::string& path, std::string_view bytes) {
  std::wstring w = utf16::ExtendedPath(path);
  UniqueHandle h(CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      return Wrap(ErrExists, fmt::format("open {}", path));
    return PathError("open", path, code);
  }
  DWORD done = 0;
  BOOL ok = WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  DWORD code = GetLastError();
  // The handle does not share delete access, so it must be closed before DeleteFileW can remove
  // the file. The error code is saved first because closing may change it.
  h.reset();
  if (!ok || done != bytes.size()) {
    DeleteFileW(w.c_str());
    return PathError("write", path, code);
  }
  return {};
}

}  // namespace yeld::config
