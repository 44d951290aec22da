// The few rules of the guard that differ between the targets' path dialects.
#pragma once

#include <string_view>

namespace yeld::guard::dialect {

// Absolute as the guard counts it: on Windows a drive letter, a colon and a separator, or two
// leading separators (shares and device forms); on Linux a leading `/`.
bool IsAbsolute(std::string_view path);

bool IsSeparator(char c);

// Whether an entry name marks a Git repository: `.git` in any case on Windows, exactly on Linux.
bool IsGitName(std::string_view name);

}  // namespace yeld::guard::dialect
