// Small text helpers of the subsystem.
#pragma once

#include <string>
#include <string_view>

namespace yeld::userdirs {

// Unicode white space: the characters with the White_Space property.
bool IsSpace(char32_t c);
std::string_view TrimSpace(std::string_view s);
std::string AsciiLower(std::string_view s);

}  // namespace yeld::userdirs
