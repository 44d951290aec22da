#include "core/guard/dialect.h"

namespace yeld::guard::dialect {

bool IsAbsolute(std::string_view path) { return path.starts_with('/'); }

bool IsSeparator(char c) { return c == '/'; }

bool IsGitName(std::string_view name) { return name == ".git"; }

}  // namespace yeld::guard::dialect
