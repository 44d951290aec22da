/*
 * Converts text by calling the Windows conversion function twice, first with no buffer to learn
 * the length and then to fill a string of exactly that length. The flags argument is the only
 * difference between the lenient and strict entry points: zero lets ill-formed input through,
 * while the other values make the measuring call fail.
 */
#include <windows.h>

#include "errors/syserror.h"
#include "errors/utf16.h"

namespace yeld::utf16 {

namespace {

Result<std::wstring> widen(std::string_view utf8, DWORD flags) {
  // Windows rejects a zero length as an invalid parameter, so empty text must return before the
  // call.
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
  if (n <= 0) return Fail(SystemErrorOf(LastSystemCode()));
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, out.data(), n);
  return out;
}

Result<std::string> narrow(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return Fail(SystemErrorOf(LastSystemCode()));
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring Widen(std::string_view utf8) { return widen(utf8, 0).value_or(std::wstring()); }

std::string Narrow(std::wstring_view text) { return narrow(text, 0).value_or(std::string()); }

Result<std::wstring> WidenStrict(std::string_view utf8) {
  return widen(utf8, MB_ERR_INVALID_CHARS);
}

Result<std::string> NarrowStrict(std::wstring_view text) {
  return narrow(text, WC_ERR_INVALID_CHARS);
}

}  // namespace yeld::utf16
