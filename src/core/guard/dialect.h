// The few rules of the guard that differ between the targets' path dialects.
#pragma once

#include <string_view>

namespace yeld::guard::dialect {

// Whether an entry name marks a Git repository: `.git` in any case on Windows, exactly on Linux.
bool IsGitName(std::string_view name);

}  // namespace yeld::guard::dialect
