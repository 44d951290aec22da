// What the guard reads of the file system besides real locations: the link-level status of one
// path and the listing of a folder. Neither follows a link, junction or mount point.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "errors/error.h"

namespace yeld::guard {

// Modes are fs::Mode words: ModeDir for a folder, ModeSymlink for a symbolic link, junction or
// mount point, ModeIrregular for another reparse point that pathcheck::IsLink counts as a link.
struct DirEntry {
  std::string name;
  fs::Mode mode = 0;
};

class TreeReader {
 public:
  virtual ~TreeReader() = default;
  // The status of the object the path names, a final link not followed. A missing path fails
  // with an error wrapping fs::ErrNotFound.
  virtual Result<fs::Mode> Lstat(const std::string& path) const = 0;
  // The entries of a folder (without "." and ".."), in any order.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) const = 0;
};

// The reader of the running system.
std::shared_ptr<const TreeReader> SystemTreeReader();

}  // namespace yeld::guard
