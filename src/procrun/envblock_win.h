// The environment block CreateProcessW takes, for the Windows files that start programs
// themselves: UTF-16 entries sorted by name ignoring case, each ended by a NUL, the block by
// another.
#pragma once

#include <string>
#include <vector>

namespace yeld::procrun {

std::wstring EnvBlock(const std::vector<std::string>& env);

}  // namespace yeld::procrun
