#include "core/guard/dialect.h"

namespace yeld::guard::dialect {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAbsolute(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) {
    char d = path[0];
    return (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  }
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

bool IsGitName(std::string_view name) {
  if (name.size() != 4 || name[0] != '.') return false;
  static constexpr std::string_view git = "git";
  for (size_t i = 0; i < 3; ++i) {
    char c = name[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != git[i]) return false;
  }
  return true;
}

}  // namespace yeld::guard::dialect
