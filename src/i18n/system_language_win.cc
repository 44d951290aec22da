#include <windows.h>

#include <string>
#include <vector>

#include "errors/utf16.h"
#include "i18n/language.h"

namespace yeld::i18n {

std::string SystemLanguage() {
  ULONG count = 0;
  ULONG size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) {
    return "";
  }
  std::vector<wchar_t> buffer(size);
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size) || count == 0) {
    return "";
  }
  // The list is NUL-separated; the first entry is the preferred language.
  const std::wstring first(buffer.data());
  if (first.empty()) return "";
  return utf16::Narrow(first);
}

}  // namespace yeld::i18n
