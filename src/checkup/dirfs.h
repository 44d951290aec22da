// The few file-system questions the space checkup asks, answered without following links and
// without writing anything. Every failure is an absent answer: the checkup skips what it cannot
// look at.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timeutil/time.h"

namespace yeld::checkup::dirfs {

enum class Kind { Dir, File, Link, Other };

struct Info {
  Kind kind = Kind::Other;
  int64_t size = 0;
  Time modified{};
  // A link, a junction or another reparse point (on Linux also a mount point, a bind mount of
  // the same file system included): never offered, never entered.
  bool reparse = false;
  // The object itself where the platform tells it with the lookup (device and inode on Linux);
  // 0 where it does not.
  uint64_t device = 0, inode = 0;
};

struct Entry {
  std::string name;
  Kind kind = Kind::Other;  // as the listing tells it; Other when it cannot tell
};

// The entries of a folder in ascending byte order of name, "." and ".." left out; absent when
// the folder cannot be listed. At most `limit` entries are read (in the file system's order)
// before they are sorted, so that a folder of millions of entries costs no more than the
// caller can look at. Unless `follow` is set, a folder that has become a link since it was
// looked at is not listed: only a root the caller gave may be reached through one.
std::optional<std::vector<Entry>> List(const std::string& dir, size_t limit, bool follow = false);

// Calls `each` for the entries of a folder in the file system's order until it returns false;
// false when the folder cannot be opened (or, unless `follow` is set, is a link). A read error
// ends the reading like the folder's end.
bool Each(const std::string& dir, const std::function<bool(const Entry&)>& each,
          bool follow = false);

// The object at the path itself (a last link is not followed).
std::optional<Info> Lstat(const std::string& path);
// Whether the path names an existing folder, links followed.
bool IsDirFollowing(const std::string& path);
// The path with every link resolved, in one resolution (a link swapped in on the way while it
// runs cannot give a mix of two places); absent when that fails.
std::optional<std::string> RealPath(const std::string& path);
// As RealPath, but only when the path still leads to the object `seen` describes.
std::optional<std::string> RealPathOf(const std::string& path, const Info& seen);
// Whether another program holds the file: on Windows it cannot be opened without sharing; on
// Linux another open file holds a lock on it, or another user owns it.
bool IsBusy(const std::string& path);
// Up to `limit` entry names of a folder in the order the file system gives them; absent when
// it cannot be opened.
std::optional<std::vector<std::string>> FirstNames(const std::string& dir, size_t limit);
// Up to `limit` bytes of a regular file; absent when it cannot be read.
std::optional<std::string> ReadHead(const std::string& path, size_t limit);
// The platform's folder for temporary files.
std::string TempDir();
// Whether the name is that of a volume's recycle bin, which holds what was already thrown away
// (this system's own recycled items among it): .Trash and .Trash-<uid> at the top of a Linux
// volume, $Recycle.Bin at a Windows drive's root.
bool IsRecycleBinName(std::string_view name);
// The path joined with a name using the platform's separator.
std::string Join(std::string_view dir, std::string_view name);
// The form in which the checkup compares paths: cleaned, in comparison form, and lower-cased
// where the platform's names ignore case.
std::string Key(std::string_view path);

}  // namespace yeld::checkup::dirfs
