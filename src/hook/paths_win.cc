#include "hook/paths.h"

namespace yeld::hook {

std::optional<std::string> NativePath(std::string_view path) { return win::NativePath(path); }

bool LocalAbs(std::string_view path) { return win::IsAbs(path); }

bool DriveAbs(std::string_view path) { return win::DriveAbs(path); }

}  // namespace yeld::hook
