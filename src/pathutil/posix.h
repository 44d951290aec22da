// The POSIX path dialect: absolute means beginning with `/`, `/` is the only separator, names are
// compared exactly, and there are no drive, share, stream or reserved-name forms. The volume root
// is the mount point of the file system that holds a path. The two lookups it needs of the
// system are passed in, as for the Windows rules.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace yeld::pathutil::posix {

struct Ops {
  // The working directory, absolute.
  std::function<Result<std::string>()> WorkingDir;
  // The mount point (without a trailing `/` unless it is `/`) of the file system that holds a
  // cleaned absolute path, or of its nearest existing ancestor.
  std::function<std::string(const std::string&)> MountPoint;
  // Whether a cleaned absolute path names a symbolic link (links in the folders above it
  // followed, the last one not); false when it cannot be examined. Unset, nothing is examined.
  std::function<bool(const std::string&)> IsSymlink;
};

bool IsSeparator(char c);
// Always empty: POSIX paths have no volume names.
std::string_view VolumeName(std::string_view path);
std::string Clean(std::string_view path);
// Whether path is absolute and Clean leaves it as it is: no empty, "." or ".." name and no
// separator at the end ("/" itself is clean). Nearly every path passed around is, and a caller can
// take it as it stands.
bool IsClean(std::string_view path);
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::pair<std::string_view, std::string_view> Split(std::string_view path);
bool IsAbs(std::string_view path);

// The cleaned absolute path (relative paths against the working directory, "" meaning it); a
// trailing `/` is kept when it marks a directory. A NUL character is refused, and so is every
// path KernelAgrees refuses.
Result<std::string> Abs(std::string_view path, const Ops& ops);
// Refuses a path in which `..` follows a symbolic link: the kernel goes up from the link's
// target, the cleaned text from the link's folder. Examines one path per `..` the caller wrote,
// none for a path without one.
Error KernelAgrees(std::string_view path, const Ops& ops);
bool RequiresDirectory(std::string_view path);
// POSIX names hold no streams or device names: these accept every path.
Error WholeObject(std::string_view path);
Error Unchanged(std::string_view path);
bool IsReservedLeaf(std::string_view name);
// The path as it is: names are compared exactly.
std::string ComparisonPath(std::string_view path);
// Exactly `desktop.ini`, or the folder-label writer's temporary files.
bool IsExplorerMetadata(std::string_view name);
// Abs: POSIX names have no short forms to expand.
Result<std::string> LongAbs(std::string_view path, const Ops& ops);
std::string Parent(std::string_view path);
// The mount point with a trailing `/`.
std::string VolumeRoot(std::string_view path, const Ops& ops);

}  // namespace yeld::pathutil::posix
