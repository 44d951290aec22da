// The extended-length form of a path (\\?\C:\... or \\?\UNC\server\share\...), in which the
// system takes names past MAX_PATH and never rewrites them. Windows only: included from _win.cc
// files.
#pragma once

#include <string>
#include <string_view>

namespace yeld::utf16 {

// A UTF-8 path made full against the working directory, its `/` turned into `\`; a path already
// in that form is kept. Bytes that are not UTF-8 become U+FFFD, as Widen does.
std::wstring ExtendedPath(std::string_view utf8);

}  // namespace yeld::utf16
