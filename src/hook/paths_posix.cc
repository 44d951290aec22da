/*
 * Absolute and drive paths are one rule here, a leading slash, which an empty path fails.
 */
#include "hook/paths.h"

namespace yeld::hook {

bool LocalAbs(std::string_view path) { return path.starts_with('/'); }

bool DriveAbs(std::string_view path) { return path.starts_with('/'); }

}  // namespace yeld::hook
