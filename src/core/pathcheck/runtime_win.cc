#include "core/pathcheck/pathcheck.h"
#include "pathutil/platform.h"

namespace yeld::pathcheck {

bool SamePath(std::string_view a, std::string_view b) { return win::SamePath(a, b); }

bool IsInside(std::string_view path, std::string_view dir) { return win::IsInside(path, dir); }

PathMatches MatchingPaths(const std::vector<std::string>& paths, std::string_view path) {
  return win::MatchingPaths(paths, path, pathutil::SystemOps());
}

}  // namespace yeld::pathcheck
