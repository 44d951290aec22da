/*
 * Judges program paths as plain strings: their last element, whether that is this program's name,
 * and whether the path is absolute under the given rules.
 */
#include "integrate/blocks/pathrules.h"

#include "pathutil/win.h"

namespace yeld::integrate::blocks {

std::string_view LastElement(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  // A trailing separator gives an empty element: `/opt/yeld/` yields "", which YeldName refuses.
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool YeldName(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto is = [&](std::string_view want) {
    if (name.size() != want.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (lower(name[i]) != want[i]) return false;
    }
    return true;
  };
  return is("yeld") || is("yeld.exe");
}

bool AbsoluteProgram(std::string_view path, PathRules rules) {
  if (rules == PathRules::kPOSIX) return path.starts_with('/');
  return pathutil::win::IsAbs(path);
}

}  // namespace yeld::integrate::blocks
