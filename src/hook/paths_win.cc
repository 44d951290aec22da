/*
 * Makes this machine's path checks the same as the win rules.
 */
#include "hook/paths.h"

namespace yeld::hook {

bool LocalAbs(std::string_view path) { return win::IsAbs(path); }

bool DriveAbs(std::string_view path) { return win::DriveAbs(path); }

}  // namespace yeld::hook
