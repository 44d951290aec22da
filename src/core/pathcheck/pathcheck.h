// Equality and containment of paths, picking the entries of a list that name a path, and the link
// test. Windows compares names under Unicode simple case folding; Linux compares them exactly.
// The runtime functions use the target's rules; the rule sets of both dialects are callable too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "pathutil/posix.h"
#include "pathutil/win.h"

namespace yeld::pathcheck {

struct PathMatches {
  std::vector<std::size_t> Indexes;
  // True when the indexes name the path byte for byte; false when they match only ignoring the
  // case of ASCII letters (or when there are none).
  bool Exact = false;
};

// Whether two paths name the same location once cleaned and compared in their comparison form.
bool SamePath(std::string_view a, std::string_view b);
// Whether path lies strictly below dir (a path is never inside itself).
bool IsInside(std::string_view path, std::string_view dir);
// One path compared with many others (a guard's lists): its comparison form is worked out once.
// Same, Inside and Holds answer as SamePath(path, other), IsInside(path, dir) and
// IsInside(sub, path) do.
class PreparedPath {
 public:
  explicit PreparedPath(std::string_view path);
  bool Same(std::string_view other) const;
  bool Inside(std::string_view dir) const;
  bool Holds(std::string_view sub) const;

  // An entry of a list that many paths are compared with, its comparison form worked out once:
  // the same questions asked with it answer as they do with its text.
  class Entry {
   public:
    explicit Entry(std::string_view entry);

   private:
    friend class PreparedPath;
    std::string form_;
  };
  bool Same(const Entry& other) const;
  bool Inside(const Entry& dir) const;
  bool Holds(const Entry& sub) const;

 private:
  std::string path_;  // in the form the target's rules compare
};
// The entries of paths that name path once made absolute: those equal byte for byte, or failing
// any, those equal ignoring the case of ASCII letters (Windows only). Empty entries and entries
// Abs refuses are skipped; a target Abs refuses matches nothing.
PathMatches MatchingPaths(const std::vector<std::string>& paths, std::string_view path);
// Whether an entry examined without following links is a link: a symbolic link, junction, mount
// point or other reparse point (deduplicated files and Unix sockets are not).
bool IsLink(fs::Mode mode);

namespace win {
bool SamePath(std::string_view a, std::string_view b);
bool IsInside(std::string_view path, std::string_view dir);
PathMatches MatchingPaths(const std::vector<std::string>& paths, std::string_view path,
                          const pathutil::win::Ops& ops);
}  // namespace win

namespace posix {
bool SamePath(std::string_view a, std::string_view b);
bool IsInside(std::string_view path, std::string_view dir);
// SamePath and IsInside with one side given as Cleaned returned it.
std::string Cleaned(std::string_view path);
bool SameAsCleaned(std::string_view cleaned, std::string_view other);
bool CleanedInside(std::string_view cleaned, std::string_view dir);
bool InsideCleaned(std::string_view path, std::string_view cleaned_dir);
// IsInside with both sides given as Cleaned returned them.
bool CleanedInsideCleaned(std::string_view cleaned, std::string_view cleaned_dir);
PathMatches MatchingPaths(const std::vector<std::string>& paths, std::string_view path,
                          const pathutil::posix::Ops& ops);
}  // namespace posix

}  // namespace yeld::pathcheck
