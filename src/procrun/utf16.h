// UTF-8 and UTF-16 conversion for the Windows files of this and neighbouring components. Defined
// only in the Windows build.
#pragma once

#include <string>
#include <string_view>

namespace yeld::procrun {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace yeld::procrun
