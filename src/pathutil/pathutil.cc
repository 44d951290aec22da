/*
 * Gives callers one set of path functions by forwarding each to the dialect that platform.h
 * selects at compile time. Lexical functions pass their arguments straight through; Abs and
 * LongAbs also hand over SystemOps, through which the dialect reaches the system. UnderWorkingDir
 * adds a shortcut of its own for plain relative paths.
 */
#include "pathutil/pathutil.h"

#include "pathutil/platform.h"

// Unchanged, KernelAgrees and VolumeRoot take the system's calls in one dialect only; they are
// defined beside SystemOps.

namespace yeld::pathutil {

char Separator() { return dialect::IsSeparator('\\') ? '\\' : '/'; }
bool IsSeparator(char c) { return dialect::IsSeparator(c); }

std::string_view VolumeName(std::string_view path) { return dialect::VolumeName(path); }
std::string Clean(std::string_view path) { return dialect::Clean(path); }
std::string Join(std::initializer_list<std::string_view> elems) { return dialect::Join(elems); }
std::string Join(const std::vector<std::string>& elems) { return dialect::Join(elems); }
std::string Dir(std::string_view path) { return dialect::Dir(path); }
std::string Base(std::string_view path) { return dialect::Base(path); }
std::pair<std::string_view, std::string_view> Split(std::string_view path) {
  return dialect::Split(path);
}
bool IsAbs(std::string_view path) { return dialect::IsAbs(path); }

Result<std::string> Abs(std::string_view path) { return dialect::Abs(path, SystemOps()); }
std::optional<std::string> UnderWorkingDir(std::string_view dir, std::string_view path) {
  // The empty test must come first, as front() and back() need a character. The search for `..` is
  // by text, so a harmless name such as `a..b` is turned down too and the caller has to use Abs.
  if (path.empty() || dialect::IsAbs(path) || dialect::IsSeparator(path.front()) ||
      dialect::IsSeparator(path.back()) || !dialect::VolumeName(path).empty() ||
      path.find('\0') != std::string_view::npos || path.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  // Join also cleans: `/w` and `a/./b` give `/w/a/b`.
  return dialect::Join({dir, path});
}
bool RequiresDirectory(std::string_view path) { return dialect::RequiresDirectory(path); }
Error WholeObject(std::string_view path) { return dialect::WholeObject(path); }
bool IsReservedLeaf(std::string_view name) { return dialect::IsReservedLeaf(name); }
std::string ComparisonPath(std::string_view path) { return dialect::ComparisonPath(path); }
bool IsExplorerMetadata(std::string_view name) { return dialect::IsExplorerMetadata(name); }
Result<std::string> LongAbs(std::string_view path) { return dialect::LongAbs(path, SystemOps()); }
std::string Parent(std::string_view path) { return dialect::Parent(path); }

}  // namespace yeld::pathutil
