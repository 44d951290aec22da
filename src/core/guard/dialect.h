// The few rules of the guard that differ between the targets' path dialects.
#pragma once

#include <string_view>

namespace yeld::guard::dialect {

// Whether an entry name marks a Git repository: `.git` in any case on Windows, exactly on Linux.
bool IsGitName(std::string_view name);

// The reason a volume's root is refused, in the target's words: a drive or share on Windows, a
// mount point on Linux.
std::string_view VolumeRootReason();

}  // namespace yeld::guard::dialect
