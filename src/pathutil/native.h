// A UTF-8 path as the standard library's path type. A std::string handed to std::filesystem::path
// or to a file stream is read in the system's narrow code page on Windows, which turns a name
// such as "données" into another; the UTF-8 form keeps it, on Linux as it is.
#pragma once

#include <filesystem>
#include <string_view>

namespace yeld::pathutil {

inline std::filesystem::path NativePath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

}  // namespace yeld::pathutil
