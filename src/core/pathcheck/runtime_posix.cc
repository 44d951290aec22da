#include "core/pathcheck/pathcheck.h"
#include "pathutil/platform.h"

namespace yeld::pathcheck {

bool SamePath(std::string_view a, std::string_view b) { return posix::SamePath(a, b); }

bool IsInside(std::string_view path, std::string_view dir) { return posix::IsInside(path, dir); }

PathMatches MatchingPaths(const std::vector<std::string>& paths, std::string_view path) {
  return posix::MatchingPaths(paths, path, pathutil::SystemOps());
}

}  // namespace yeld::pathcheck
