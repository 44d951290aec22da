// The graves library's own helpers; what the libraries above it call is in graves.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/model/service.h"
#include "errors/context.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

namespace graves {
inline const ledger::Store& storeOf(const Service& s) { return s.Store; }
}  // namespace graves

// Records the sizes of recovered burials in the ledger.
Error sizeRecoveredBurials(const Service& s, std::vector<ledger::Burial>& burials);

// Whether object names follow the Windows rules (reserved characters, no trailing dot or blank).
bool windowsNameRules();

namespace graves {

// ---- File helpers.

// Hands each entry name of the real directory at `path` to `each`, in the directory's own order,
// after identifying it (a link is refused): the names go one batch at a time, so that a folder of
// many graves is never held whole when the caller keeps only a few.
Error eachDirectoryName(fs::FS& fs, const std::string& path,
                        const std::function<void(std::string& name)>& each);

// On Linux, refuses a keyed root whose existing folders from `<volume root>/.velmoria` down
// belong to another user or may be written by others; does nothing on Windows.
Error checkKeyedRootFolders(const std::string& volume_root, const std::string& root);

// Whether the volume identified now is the recorded one. Its serial tells on Windows; on Linux
// every bind mount of a file system has that file system's serial, so the mount point must be
// the recorded one too (a record without a volume is taken on its serial alone).
bool sameVolume(const fs::Identity& now, const fs::Identity& recorded);

}  // namespace graves

}  // namespace yeld::lifecycle::internal
