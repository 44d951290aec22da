/*
 * Fetches the system's text for a code, converts it to UTF-8 and trims its end; the two message
 * functions differ only in a flag and in the characters trimmed.
 */
#include <windows.h>

#include "errors/syserror.h"
#include "errors/utf16.h"

namespace yeld {

namespace {

std::string formatted(std::int64_t code, DWORD extraFlags, std::string_view trailing) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast and the LocalFree. IGNORE_INSERTS leaves marks such as %1 alone, as no arguments are
  // passed.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS | extraFlags,
                                 nullptr, static_cast<DWORD>(code), 0,
                                 reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = utf16::Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && trailing.find(text.back()) != std::string_view::npos) text.pop_back();
  // Covers both a failed lookup and a text that was trimmed away entirely.
  if (text.empty()) text = fmt::format("Windows error {}", code);
  return text;
}

}  // namespace

std::string SystemMessage(std::int64_t code) { return formatted(code, 0, "\r\n "); }

std::string SystemMessageLine(std::int64_t code) {
  return formatted(code, FORMAT_MESSAGE_MAX_WIDTH_MASK, "\r\n .");
}

std::int64_t LastSystemCode() { return static_cast<std::int64_t>(GetLastError()); }

}  // namespace yeld
