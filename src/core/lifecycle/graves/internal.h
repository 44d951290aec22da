// Helpers of the graves library, shared by the libraries above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "core/lifecycle/model/internal.h"
#include "core/lifecycle/model/service.h"
#include "errors/context.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

namespace graves {

inline fs::FS& fsOf(const Service& s) { return *s.FS; }
inline const ledger::Store& storeOf(const Service& s) { return s.Store; }
// A copy that never writes an owner marker.
inline Service readOnlyCopy(const Service& s) {
  Service copy = s;
  copy.op.readOnlyOwners = true;
  return copy;
}

}  // namespace graves

// ---- Walks of folders about to be buried and of graves.
// The entry budget that means no limit.
inline constexpr uint64_t kUnlimited = ~uint64_t{0};
// What a walk noticed besides the identities it visited.
struct walkTally {
  bool weak = false;  // an entry had no persistent identity
  bool git = false;   // a name the guard's repository search looks for
  // The bytes of the regular files met, where the file system read them all.
  std::optional<int64_t> bytes = 0;
};
Error walkBurialTree(const Service& s, const Context& ctx, const std::string& root,
                     fs::DirectoryChanges* watch, uint64_t budget,
                     const std::function<void(const fs::Identity&)>& visit,
                     const fs::Identity& rootID, walkTally* tally = nullptr);
Error eachBurialEntry(fs::OpenDirectory& dir,
                      const std::function<Error(const std::string& name)>& fn);
// Opens a change watch on the snapshot's real path and inventories the whole tree, summing its
// regular files' bytes where the file system reads them in the same look.
Error scanInventory(const Service& s, lifespanSnapshot& snapshot, const fs::Identity& root);

inline const Inventory* inventoryOf(const lifespanSnapshot& snapshot) {
  return snapshot.inventory ? &*snapshot.inventory : nullptr;
}
// The change watch's verdict on the walked tree.
inline Error checkSnapshot(const lifespanSnapshot& snapshot) {
  return snapshot.changes ? snapshot.changes->Check() : Error();
}

// ---- Sizes.
int64_t treeSize(const std::string& path);
// Sums the regular files below a directory, never following or counting links and reparse
// points; with `tolerant` unreadable entries are skipped.
Result<int64_t> measureDirSize(const std::string& path, bool tolerant);
std::function<Error(ledger::State&)> saveBurialSizes(const Service& s,
                                                     std::vector<ledger::Burial> burials);
Error sizeRecoveredBurials(const Service& s, std::vector<ledger::Burial>& burials);


// ---- The ledger's record of a grave.
// Records a burial inside a ledger update; `inventory` is the verified grave inventory of a
// folder (absent for a file).
Error entomb(const Service& s, ledger::State& state, ledger::Burial& burial,
             const Inventory* inventory);

// Whether object names follow the Windows rules (reserved characters, no trailing dot or blank).
bool windowsNameRules();

namespace graves {

// ---- File helpers.

// Whether err says that a file or folder does not exist: fs::ErrNotFound, or the system's own
// not-exist codes, which some operations report without the sentinel.
bool notExist(const Error& err);

// `n` bytes from the system's cryptographically secure random source.
Result<std::string> randomBytes(std::size_t n);

// The entry names of the real directory at `path` whose identity is `id`, listed through the
// handle that was verified, in byte order.
Result<std::vector<std::string>> listDirectory(fs::FS& fs, const std::string& path,
                                               const fs::Identity& id);

// The entry names of the real directory at `path`, after identifying it (a link is refused).
Result<std::vector<std::string>> listDirectory(fs::FS& fs, const std::string& path);

// Hands each entry name of the real directory at `path` to `each`, in the directory's own order,
// after identifying it (a link is refused): the names go one batch at a time, so that a folder of
// many graves is never held whole when the caller keeps only a few.
Error eachDirectoryName(fs::FS& fs, const std::string& path,
                        const std::function<void(std::string& name)>& each);

// Removes one file or empty directory by path (no link is followed: a link is removed itself).
Error removePath(const std::string& path);

// On Linux, refuses a keyed root whose existing folders from `<volume root>/.velmoria` down
// belong to another user or may be written by others; does nothing on Windows.
Error checkKeyedRootFolders(const std::string& volume_root, const std::string& root);

}  // namespace graves

}  // namespace yeld::lifecycle::internal
