/*
 * Supplies the Linux answers: an exact, case-sensitive `.git` match and mount-point wording.
 */
#include "core/guard/dialect.h"

namespace yeld::guard::dialect {

bool IsGitName(std::string_view name) { return name == ".git"; }

std::string_view VolumeRootReason() { return "it is the root of a file system (a mount point)"; }

}  // namespace yeld::guard::dialect
