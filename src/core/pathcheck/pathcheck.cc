#include "core/pathcheck/pathcheck.h"

#include <algorithm>

#include "unicode/fold.h"

namespace yeld::pathcheck {

namespace {

std::string AsciiPath(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// `own` tells an entry that is its own absolute form, compared as it stands without a copy.
template <class AbsFn, class OwnFn>
PathMatches Match(const std::vector<std::string>& paths, std::string_view path, AbsFn abs,
                  OwnFn own, bool loose_allowed) {
  auto target = abs(path);
  if (!target) return {};
  const std::string target_loose = loose_allowed ? AsciiPath(*target) : std::string();
  PathMatches exact{{}, true};
  PathMatches loose{{}, false};
  auto compare = [&](std::size_t i, const std::string& entry) {
    if (entry == *target) exact.Indexes.push_back(i);
    if (loose_allowed && AsciiPath(entry) == target_loose) loose.Indexes.push_back(i);
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    if (own(paths[i])) {
      compare(i, paths[i]);
      continue;
    }
    auto entry = abs(paths[i]);
    if (entry) compare(i, *entry);
  }
  return exact.Indexes.empty() ? loose : exact;
}

}  // namespace

bool IsLink(fs::Mode mode) { return (mode & (fs::ModeSymlink | fs::ModeIrregular)) != 0; }

namespace win {

namespace {

std::string Comparison(std::string_view path) {
  return pathutil::win::ComparisonPath(pathutil::win::Clean(path));
}

}  // namespace

bool SamePath(std::string_view a, std::string_view b) {
  return unicode::EqualFold(Comparison(a), Comparison(b));
}

bool IsInside(std::string_view path, std::string_view dir) {
  std::string d = Comparison(dir);
  while (!d.empty() && pathutil::win::IsSeparator(d.back())) d.pop_back();
  // Compared character by character after folding: a folded character may differ in length
  // from the original, so byte offsets of one text say nothing about the other.
  const std::u32string folded_dir = unicode::FoldedRunes(d);
  const std::u32string folded_path = unicode::FoldedRunes(Comparison(path));
  if (folded_path.size() < folded_dir.size() + 2) return false;
  if (!std::equal(folded_dir.begin(), folded_dir.end(), folded_path.begin())) return false;
  const char32_t next = folded_path[folded_dir.size()];
  return next == U'\\' || next == U'/';
}

PathMatches MatchingPaths(const std::vector<std::string>& paths, std::string_view path,
                          const pathutil::win::Ops& ops) {
  auto abs = [&](std::string_view p) -> Result<std::string> {
    auto a = pathutil::win::Abs(p, ops);
    if (!a) return a;
    return pathutil::win::Clean(*a);
  };
  return Match(paths, path, abs, [](std::string_view) { return false; }, true);
}

}  // namespace win

namespace posix {

// Most paths compared are clean already, and comparing them needs no copies. The guard compares
// every path against each of its lists, so this is one pass over the bytes.
using pathutil::posix::IsClean;

bool SamePath(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (IsClean(a) && IsClean(b)) return false;
  return pathutil::posix::Clean(a) == pathutil::posix::Clean(b);
}

bool IsInside(std::string_view path, std::string_view dir) {
  if (IsClean(path) && IsClean(dir)) {
    const std::string_view d = dir == "/" ? std::string_view() : dir;
    return path.size() >= d.size() + 2 && path.starts_with(d) && path[d.size()] == '/';
  }
  std::string d = pathutil::posix::Clean(dir);
  while (!d.empty() && d.back() == '/') d.pop_back();
  const std::string c = pathutil::posix::Clean(path);
  return c.size() >= d.size() + 2 && c.starts_with(d) && c[d.size()] == '/';
}

namespace {

std::string_view withoutTrailingSeparators(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool below(std::string_view path, std::string_view dir) {
  return path.size() >= dir.size() + 2 && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

std::string Cleaned(std::string_view path) {
  return pathutil::posix::Clean(path);
}

// Clean never makes a path longer, but for "" (which it makes "."): a shorter path is told apart
// without reading it, which a guard comparing each path with every entry of its lists does often.
bool SameAsCleaned(std::string_view cleaned, std::string_view other) {
  if (other.size() < cleaned.size()) return other.empty() && cleaned == ".";
  if (IsClean(other)) return other == cleaned;
  return pathutil::posix::Clean(other) == cleaned;
}

bool CleanedInside(std::string_view cleaned, std::string_view dir) {
  if (IsClean(dir)) return below(cleaned, withoutTrailingSeparators(dir));
  return below(cleaned, withoutTrailingSeparators(pathutil::posix::Clean(dir)));
}

bool InsideCleaned(std::string_view path, std::string_view cleaned_dir) {
  const std::string_view d = withoutTrailingSeparators(cleaned_dir);
  if (path.size() < d.size() + 2) return false;
  if (IsClean(path)) return below(path, d);
  return below(pathutil::posix::Clean(path), d);
}

bool CleanedInsideCleaned(std::string_view cleaned, std::string_view cleaned_dir) {
  return below(cleaned, withoutTrailingSeparators(cleaned_dir));
}

PathMatches MatchingPaths(const std::vector<std::string>& paths, std::string_view path,
                          const pathutil::posix::Ops& ops) {
  auto abs = [&](std::string_view p) -> Result<std::string> {
    auto a = pathutil::posix::Abs(p, ops);
    if (!a) return a;
    return pathutil::posix::Clean(*a);
  };
  // A clean absolute path is its own absolute form: nearly every entry, a recorded path, is.
  return Match(paths, path, abs, [](std::string_view p) { return IsClean(p); }, false);
}

}  // namespace posix

}  // namespace yeld::pathcheck
