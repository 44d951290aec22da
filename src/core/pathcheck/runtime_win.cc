/*
 * Binds the runtime functions to the Windows rules. PreparedPath and Entry keep their text as
 * given, and each question goes through win::SamePath or win::IsInside, so the answers agree with
 * the pairwise functions.
 */
#include "core/pathcheck/pathcheck.h"
#include "pathutil/platform.h"

namespace yeld::pathcheck {

bool SamePath(std::string_view a, std::string_view b) { return win::SamePath(a, b); }

bool IsInside(std::string_view path, std::string_view dir) { return win::IsInside(path, dir); }

PreparedPath::PreparedPath(std::string_view path) : path_(path) {}

bool PreparedPath::Same(std::string_view other) const { return win::SamePath(path_, other); }

bool PreparedPath::Inside(std::string_view dir) const { return win::IsInside(path_, dir); }

bool PreparedPath::Holds(std::string_view sub) const { return win::IsInside(sub, path_); }

PreparedPath::Entry::Entry(std::string_view entry) : form_(entry) {}

// form_ is a string and Entry's constructor is explicit, so this picks the string_view overload
// and does not call itself.
bool PreparedPath::Same(const Entry& other) const { return Same(other.form_); }

bool PreparedPath::Inside(const Entry& dir) const { return Inside(dir.form_); }

bool PreparedPath::Holds(const Entry& sub) const { return Holds(sub.form_); }

PathMatches MatchingPaths(const std::vector<std::string>& paths, std::string_view path) {
  return win::MatchingPaths(paths, path, pathutil::SystemOps());
}

}  // namespace yeld::pathcheck
