/*
 * Binds the runtime functions to the exact, case-sensitive POSIX rules. A PreparedPath or Entry is
 * cleaned in its constructor, so a question asked with text cleans only that text, and one asked
 * with an Entry cleans nothing.
 */
#include "core/pathcheck/pathcheck.h"
#include "pathutil/platform.h"

namespace yeld::pathcheck {

bool SamePath(std::string_view a, std::string_view b) { return posix::SamePath(a, b); }

bool IsInside(std::string_view path, std::string_view dir) { return posix::IsInside(path, dir); }

PreparedPath::PreparedPath(std::string_view path) : path_(posix::Cleaned(path)) {}

bool PreparedPath::Same(std::string_view other) const {
  return posix::SameAsCleaned(path_, other);
}

bool PreparedPath::Inside(std::string_view dir) const { return posix::CleanedInside(path_, dir); }

bool PreparedPath::Holds(std::string_view sub) const { return posix::InsideCleaned(sub, path_); }

PreparedPath::Entry::Entry(std::string_view entry) : form_(posix::Cleaned(entry)) {}

// Plain string equality is enough because both strings came from posix::Cleaned.
bool PreparedPath::Same(const Entry& other) const { return other.form_ == path_; }

bool PreparedPath::Inside(const Entry& dir) const {
  return posix::CleanedInsideCleaned(path_, dir.form_);
}

// The stored path is the directory here, so it goes second.
bool PreparedPath::Holds(const Entry& sub) const {
  return posix::CleanedInsideCleaned(sub.form_, path_);
}

PathMatches MatchingPaths(const std::vector<std::string>& paths, std::string_view path) {
  return posix::MatchingPaths(paths, path, pathutil::SystemOps());
}

}  // namespace yeld::pathcheck
