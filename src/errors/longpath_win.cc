/*
 * Widens the path, lets the system make it full, then puts the extended prefix in front; when the
 * system call fails, the widened path is returned without it.
 */
#include "errors/longpath_win.h"

#include <windows.h>

#include "errors/utf16.h"

namespace yeld::utf16 {

std::wstring ExtendedPath(std::string_view utf8) {
  std::wstring w = Widen(utf8);
  if (w.starts_with(LR"(\\?\)")) return w;
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  // With no buffer the call returns the size including the closing NUL; the second call returns
  // the length without it, so got >= n means the text did not fit.
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  if (full.starts_with(LR"(\\.\)")) return full;  // devices keep their own form
  // Dropping the two leading backslashes turns \\server\share into \\?\UNC\server\share.
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

}  // namespace yeld::utf16
