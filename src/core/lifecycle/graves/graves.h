// The graves library's helpers that the libraries above it call: the file system of a service
// and its read-only copy, the walks of folders about to be buried and of graves, their sizes,
// the ledger's record of a grave and a few file helpers. Each step says in a REQUIRES line which
// of the data directory's locks its caller must hold (graveyard.lock and store.lock are taken
// together by Store::UpdateGraveyard). The rest stays in internal.h, for the library's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "core/lifecycle/graves/burial_records.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service.h"
#include "errors/context.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

namespace graves {

inline fs::FS& fsOf(const Service& s) { return *s.FS; }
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
// REQUIRES: nothing; the walk runs under the folder's change watch.
Error walkBurialTree(const Service& s, const Context& ctx, const std::string& root,
                     fs::DirectoryChanges* watch, uint64_t budget,
                     const std::function<void(const fs::Identity&)>& visit,
                     const fs::Identity& rootID, walkTally* tally = nullptr);
// REQUIRES: nothing.
Error eachBurialEntry(fs::OpenDirectory& dir,
                      const std::function<Error(const std::string& name)>& fn);
// REQUIRES: nothing; the walk runs under the folder's change watch.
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

// REQUIRES: nothing.
// ---- Sizes.
int64_t treeSize(const std::string& path);
// REQUIRES: nothing.
// Sums the regular files below a directory, never following or counting links and reparse
// points; with `tolerant` unreadable entries are skipped.
Result<int64_t> measureDirSize(const std::string& path, bool tolerant);
// REQUIRES: nothing; the update it returns runs inside a ledger update (store.lock).
std::function<Error(ledger::State&)> saveBurialSizes(const Service& s,
                                                     std::vector<ledger::Burial> burials);

// REQUIRES: graveyard.lock and store.lock: called inside Store::UpdateGraveyard.
// ---- The ledger's record of a grave.
// Records a burial inside a ledger update; `inventory` is the verified grave inventory of a
// folder (absent for a file). With `records`, the run's index of the state answers the checks
// and the buried items are left for its `settle` to take out (a folder's children are read from
// the list, so a folder's run settles before it).
Error entomb(const Service& s, ledger::State& state, ledger::Burial& burial,
             const Inventory* inventory, burialRecords* records = nullptr);

namespace graves {

// REQUIRES: nothing.
// Whether err says that a file or folder does not exist: fs::ErrNotFound, or the system's own
// not-exist codes, which some operations report without the sentinel.
bool notExist(const Error& err);

// REQUIRES: nothing.
// `n` bytes from the system's cryptographically secure random source.
Result<std::string> randomBytes(std::size_t n);

// REQUIRES: nothing; the caller holds graveyard.lock when the folder is a graveyard's.
// The entry names of the real directory at `path` whose identity is `id`, listed through the
// handle that was verified, in byte order.
Result<std::vector<std::string>> listDirectory(fs::FS& fs, const std::string& path,
                                               const fs::Identity& id);

// The entry names of the real directory at `path`, after identifying it (a link is refused).
Result<std::vector<std::string>> listDirectory(fs::FS& fs, const std::string& path);

// REQUIRES: nothing; the caller holds whatever lock guards the path.
// Removes one file or empty directory by path (no link is followed: a link is removed itself).
Error removePath(const std::string& path);

}  // namespace graves

}  // namespace yeld::lifecycle::internal
