// The Windows form of project keys, a pure function so that it is tested on every target.
#pragma once

#include <string>
#include <string_view>

namespace yeld::ledger {

// Cleaned with the Windows rules (separators unified to `\`, `.` and `..` resolved, repeated and
// trailing separators removed), then lower-cased.
std::string windowsProjectKey(std::string_view path);

}  // namespace yeld::ledger
