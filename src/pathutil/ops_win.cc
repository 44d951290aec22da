/*
 * Backs the Windows path rules with real system calls and derives the folder name that per-user
 * objects hash. Paths enter as UTF-8, are widened for the call and narrowed again on return.
 * FullPath and LongPath use strict conversions and report failures as errors, whereas InstancePath
 * returns a plain string and falls back to a less resolved form when a call fails.
 */
#include <windows.h>

#include "errors/longpath_win.h"
#include "errors/quote.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
#include "pathutil/instance.h"
#include "pathutil/pathutil.h"
#include "pathutil/platform.h"

namespace yeld::pathutil {

namespace {

// The dialect's own record, which carries a Windows code on every host, with the system's text.
Error SystemFailure(DWORD code) {
  return Error::Typed(win::SystemError{static_cast<std::uint32_t>(code), SystemMessage(code)});
}

Result<std::wstring> Wide(const std::string& s) {
  auto w = utf16::WidenStrict(s);
  if (!w) return Fail(Errorf("path {} is not valid UTF-8", Quote(s)));
  return w;
}

// Names holding unpaired surrogates have no UTF-8 form; refusing them keeps a name from turning
// into another.
Result<std::string> Narrow(const std::wstring& w) {
  auto s = utf16::NarrowStrict(w);
  if (!s) return Fail(Error("path holds a name that is not valid Unicode; use an ID"));
  return s;
}

Result<std::string> FullPath(const std::string& path) {
  auto wide = Wide(path);
  if (!wide) return Fail(wide.error());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // On success the result is the length without the terminator; when the buffer is too small it
    // is the size needed with it. A 300-character result first returns 301, the buffer grows to
    // 302, and the next call returns 300. It loops because the current directory can change
    // between calls.
    const DWORD n = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(buf.size()), buf.data(),
                                     nullptr);
    if (n == 0) return Fail(SystemFailure(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(n + 1);
  }
}

Result<std::string> LongPath(const std::string& path) {
  auto wide = Wide(path);
  if (!wide) return Fail(wide.error());
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetLongPathNameW(wide->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  // A zero result skips the retry, so GetLastError below still belongs to the failed call. There
  // is one retry; a name that grew again in between is reported as an insufficient buffer.
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetLongPathNameW(wide->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  }
  if (n == 0) return Fail(SystemFailure(GetLastError()));
  if (n >= buf.size()) return Fail(SystemFailure(ERROR_INSUFFICIENT_BUFFER));
  buf.resize(n);
  return Narrow(buf);
}

}  // namespace

const win::Ops& SystemOps() {
  // Allocated once and not freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const auto* ops = new win::Ops{FullPath, LongPath};
  return *ops;
}

Error Unchanged(std::string_view path) { return win::Unchanged(path, SystemOps()); }

std::optional<std::string> SharedWorkingDir() { return std::nullopt; }

// Windows itself removes `..` lexically, so the cleaned text and the system always agree.
Error KernelAgrees(std::string_view) { return {}; }

std::string VolumeRoot(std::string_view path) { return win::VolumeRoot(path); }

std::string InstancePath(const std::string& dir) {
  std::string resolved = dir;
  const std::wstring wide = utf16::ExtendedPath(dir);
  // Zero access is enough to query the name, full sharing avoids blocking other users of the
  // folder, and backup semantics are required to open a directory at all.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n > 0 && n < buf.size()) {
      buf.resize(n);
      std::string final_path = utf16::Narrow(buf);
      // The UNC form must be tested first because it also starts with `\\?\`: `\\?\UNC\host\share`
      // becomes `\\host\share`, `\\?\C:\a` becomes `C:\a`.
      if (final_path.starts_with("\\\\?\\UNC\\")) {
        final_path = "\\\\" + final_path.substr(8);
      } else if (final_path.starts_with("\\\\?\\")) {
        final_path = final_path.substr(4);
      }
      resolved = std::move(final_path);
    }
  }
  const std::wstring cleaned = utf16::Widen(Clean(resolved));
  if (cleaned.empty()) return {};
  // The first call measures and the second writes. The invariant locale keeps the name independent
  // of the user's language settings.
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, cleaned.c_str(),
                              static_cast<int>(cleaned.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return utf16::Narrow(cleaned);
  std::wstring upper(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, cleaned.c_str(),
                static_cast<int>(cleaned.size()), upper.data(), n, nullptr, nullptr, 0);
  return utf16::Narrow(upper);
}

}  // namespace yeld::pathutil
