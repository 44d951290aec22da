// UTF-8 and UTF-16 conversion for the Windows files of every component. Defined only in the
// Windows build.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace yeld::utf16 {

// Lenient conversions: bytes that are not UTF-8, and unpaired surrogates, become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view text);

// Strict conversions: ill-formed input fails with the system's error (a SystemError), so that
// no name silently turns into another. Callers that refuse in words of their own replace it.
Result<std::wstring> WidenStrict(std::string_view utf8);
Result<std::string> NarrowStrict(std::wstring_view text);

}  // namespace yeld::utf16
