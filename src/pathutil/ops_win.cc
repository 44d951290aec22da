#include <windows.h>

#include "errors/quote.h"
#include "errors/syserror.h"
#include "errors/utf16.h"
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
  static const auto* ops = new win::Ops{FullPath, LongPath};
  return *ops;
}

Error Unchanged(std::string_view path) { return win::Unchanged(path, SystemOps()); }

std::optional<std::string> SharedWorkingDir() { return std::nullopt; }

// Windows itself removes `..` lexically, so the cleaned text and the system always agree.
Error KernelAgrees(std::string_view) { return {}; }

std::string VolumeRoot(std::string_view path) { return win::VolumeRoot(path); }

}  // namespace yeld::pathutil
