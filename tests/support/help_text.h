// Reading the command tree's help text in tests.
#pragma once

#include <string>
#include <vector>

namespace yeld::testing {

// The names under "Available Commands:" in a help text, in the order shown.
std::vector<std::string> ListedCommands(const std::string& help);

}  // namespace yeld::testing
