// How the sizes of graves are read from the file system: one entry, never following a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"

namespace yeld::lifecycle::internal {

enum class EntryKind { kFile, kDirectory, kLink, kOther };

struct EntryStat {
  EntryKind kind = EntryKind::kOther;
  int64_t size = 0;  // for a regular file
};

// The entry itself: a symbolic link, junction or any other reparse point is kLink.
Result<EntryStat> statEntry(const std::string& path);
// Whether nothing stands at the path, the entry itself examined (a missing folder on the way
// counts as nothing); false whenever the look fails for another reason.
bool entryMissing(const std::string& path);
// A folder held open, so that many entries below it are each looked at from it rather than by
// a walk from the top of the file system (where the system has no such looks, by their paths).
class heldFolder {
 public:
  explicit heldFolder(const std::string& path);
  ~heldFolder();
  heldFolder(const heldFolder&) = delete;
  heldFolder& operator=(const heldFolder&) = delete;
  // entryMissing(path), for a path spelt as the held folder's path, a separator and a relative
  // rest of plain names that starts at `below`.
  bool entryMissing(const std::string& path, std::size_t below) const;

 private:
  int fd_ = -1;
};
// The bytes of the regular files below a real directory, never following or counting links and
// reparse points; with `tolerant` unreadable entries are skipped.
Result<int64_t> sumRegularFiles(const std::string& path, bool tolerant);
// The names in a real directory (never "." or "..").
Result<std::vector<std::string>> directoryNames(const std::string& path);

}  // namespace yeld::lifecycle::internal
