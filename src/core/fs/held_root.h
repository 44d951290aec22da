// An optional interface of a file system whose grave deletion starts from the graveyard folder:
// such a file system can hold the folder open across the deletion of many of its graves, rather
// than opening and checking it again for each. Callers test for it with
// dynamic_cast<GraveyardRootHolder*>(&fs); without it (a double, or a file system that reaches
// each grave by its whole path) each grave goes through FS::PurgeGrave on its own.
#pragma once

#include <memory>
#include <string>

#include "core/fs/fs.h"

namespace yeld::fs {

// A graveyard folder held open across PurgeGrave calls for the graves straight inside it. Before
// each grave the folder's path must still lead to the folder that was opened: a root swapped for
// a link to another folder, or for another folder, meanwhile refuses the grave with
// ErrUnsafeToRecycle, as PurgeGrave alone would.
class HeldGraveyardRoot {
 public:
  virtual ~HeldGraveyardRoot() = default;
  // The path the folder was held by.
  virtual const std::string& Path() const = 0;
  // FS::PurgeGrave of the grave folder at `path`, with all of its checks; a grave that does not
  // lie straight in Path goes through FS::PurgeGrave as it would alone.
  virtual Error PurgeGrave(const std::string& path, const Identity& id, PurgePlan plan) = 0;
};

class GraveyardRootHolder {
 public:
  virtual ~GraveyardRootHolder() = default;
  // Opens the graveyard folder at `root` (its links followed, as a grave's parent is) to purge
  // graves from.
  virtual Result<std::unique_ptr<HeldGraveyardRoot>> HoldGraveyardRoot(const std::string& root) = 0;
};

}  // namespace yeld::fs
