// Helpers shared by the graveyard's own files; not for other parts of the component.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "core/lifecycle/recovery.h"
#include "core/lifecycle/service.h"
#include "errors/error.h"

namespace yeld::lifecycle::graves {

// ---- What the graveyard uses of the service, the ledger and the burial engine, in one place.

inline fs::FS& fsOf(const Service& s) { return *s.FS; }
inline const ledger::Store& storeOf(const Service& s) { return s.Store; }
Time nowOf(const Service& s);
Duration backoffOf(int64_t attempts);
// A copy that never writes an owner marker, under the store's context.
Service readOnlyCopy(const Service& s);

void setGraveID(Outcome& out, const std::optional<fs::Identity>& id);
void setBurial(Outcome& out, const ledger::Burial& burial);

struct LedgerRead {
  std::optional<ledger::State> state;  // absent when the read failed
  Error err;  // the failure, or an audit-log failure beside a state
};
LedgerRead readLedger(const Service& s);
// The whole ledger without any lock.
Result<ledger::State> inspectLedger(const Service& s);
Error updateGraveyard(const Service& s, const std::function<Error(ledger::State&)>& change);
Error confirmLedger(const Service& s, const std::function<Error(ledger::State&)>& change);
Error recordAudit(const Service& s, std::vector<ledger::Event> events);
Error recordCommitted(const Service& s, std::vector<ledger::Event> events);
bool onlyAuditErrors(const Error& err);

// The burial engine's "retry" commit of an outcome.
Error commitRetry(const Service& s, const Outcome& out);

const Inventory* inventoryOf(const lifespanSnapshot& snapshot);
bool weakWalk(const lifespanSnapshot& snapshot);
// The change watch's verdict on the walked tree.
Error checkSnapshot(const lifespanSnapshot& snapshot);
void closeSnapshot(lifespanSnapshot& snapshot);
Error scanGraveInventory(const Service& s, lifespanSnapshot& snapshot, const fs::Identity& root);
Error entombBurial(const Service& s, ledger::State& state, ledger::Burial& burial,
                   const Inventory* inventory);
// Measures the graves and stores the sizes in one ledger update.
Error sizeBurials(const Service& s, std::vector<ledger::Burial>& burials);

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

// Removes one file or empty directory by path (no link is followed: a link is removed itself).
Error removePath(const std::string& path);

// On Linux, refuses a keyed root whose existing folders from `<volume root>/.velmoria` down
// belong to another user or may be written by others; does nothing on Windows.
Error checkKeyedRootFolders(const std::string& volume_root, const std::string& root);

}  // namespace yeld::lifecycle::graves
