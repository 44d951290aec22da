// What finding and running Claude Code's program needs of each platform.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace yeld::integrate::blocks {

// Every name of the file: the path alone where it has one; a file with names that cannot be
// listed is an error.
Result<std::vector<std::string>> ClaudeHardlinkNames(const std::string& path);

}  // namespace yeld::integrate::blocks
