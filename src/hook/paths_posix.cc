#include "hook/paths.h"

namespace yeld::hook {

std::optional<std::string> NativePath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

bool LocalAbs(std::string_view path) { return path.starts_with('/'); }

bool DriveAbs(std::string_view path) { return path.starts_with('/'); }

}  // namespace yeld::hook
