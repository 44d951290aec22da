// Locating an object by identity with a hint of where it was: the optional capability of a file
// system that cannot open an object by its file ID and must search for it instead (Linux).
#pragma once

#include <string>

#include "core/fs/fs.h"

namespace yeld::fs {

// Where an object was last known: `Project`, the project root it belongs to (may be empty), and
// `Recorded`, the path it was recorded at (may be empty).
struct LocateHint {
  std::string Project;
  std::string Recorded;
};

class Locator {
 public:
  virtual ~Locator() = default;
  // The object's current path, searched for beneath the hint's project root, else beneath the
  // nearest existing folder above the recorded path, never leaving the object's file system.
  // ErrNotFound only when the search looked everywhere it should; a search that could not (a
  // limit reached, a folder it could not read) fails with another error, so the caller keeps
  // what it holds for a later try. ErrUnsupported without a usable hint.
  virtual Result<std::string> LocateNear(const Identity& id, const LocateHint& hint) = 0;
};

// Locate of `fs`, and where that cannot open by file ID (ErrUnsupported), the search of the
// Locator beneath it (through any FSWrapper), when there is one.
Result<std::string> LocateNear(FS& fs, const Identity& id, const LocateHint& hint);

}  // namespace yeld::fs
