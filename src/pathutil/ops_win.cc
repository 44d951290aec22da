#include <windows.h>

#include "errors/quote.h"
#include "pathutil/pathutil.h"
#include "pathutil/platform.h"

namespace yeld::pathutil {

namespace {

Error SystemFailure(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0) {
    std::wstring w(text, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    const int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                        0, nullptr, nullptr);
    message.resize(len);
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), message.data(), len,
                        nullptr, nullptr);
  }
  if (text != nullptr) LocalFree(text);
  if (message.empty()) message = fmt::format("Windows error {}", code);
  return Error::Typed(win::SystemError{static_cast<std::uint32_t>(code), message});
}

Result<std::wstring> Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                    static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return Fail(Errorf("path {} is not valid UTF-8", Quote(s)));
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      w.data(), n);
  return w;
}

// Names holding unpaired surrogates have no UTF-8 form; refusing them keeps a name from turning
// into another.
Result<std::string> Narrow(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(),
                                    static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return Fail(Error("path holds a name that is not valid Unicode; use an ID"));
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()),
                      s.data(), n, nullptr, nullptr);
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

std::string VolumeRoot(std::string_view path) { return win::VolumeRoot(path); }

}  // namespace yeld::pathutil
