// Restore intents: before a resurrection moves an object out of its grave it writes, into the
// grave's manifest (version 2), the identity of the folder it restores into and the name it
// gives the object there. Every later reader derives from the disk and the ledger how far the
// resurrection got ("restore-ready", "resurrected", "restore-committed", "restore-abandoned" or
// "unverifiable") and settles it; the status itself is never stored.
//
// Callers that change anything hold graveyard.lock; each ledger change is one update under
// store.lock, and audit events are written after it released store.lock.
#pragma once

#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/records.h"
#include "core/ledger/state.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// Whether the intent's parent lies on the burial's volume (same serial and volume root) and
// names a 16-byte file ID. False when either is absent.
bool validRestoreParent(const ledger::RestoreIntent* intent, const fs::Identity* identity);
// Whether `name` may be given to the object restored from `original`.
bool validRestoreName(const std::string& name, const std::string& original);
// The same under the Windows name rules or the POSIX ones (the running target picks one).
bool validRestoreNameFor(const std::string& name, const std::string& original, bool windows);
// A valid parent for the burial's identity and a valid name for its path.
bool validRestoreIntent(const ledger::RestoreIntent* intent, const ledger::Burial& burial);

// The hint for a burial whose grave carries an unfinished resurrection; empty when none. Reads
// only, takes no lock.
std::string pendingRestoreHint(const ledger::Burial& burial);

// Writes the intent (the pinned parent's identity and `name`) into the burial's manifest.
// encodeRestoreIntent gives the bytes it would write, failing as it does, for a batch whose
// intents are written together and their folder flushed once.
Result<std::string> encodeRestoreIntent(fs::RestoreParent& parent, const std::string& name,
                                        const ledger::Burial& burial);
Error writeRestoreIntent(fs::RestoreParent& parent, const std::string& name,
                         const ledger::Burial& burial);

// Classification of a manifest with an intent (called by the manifest inspection).
void inspectRestoreIntent(const Service& s, PendingGrave& pending, const ledger::State& state);
Error inspectCommittedRestore(const Service& s, PendingGrave& pending, const ledger::State& state);
Error inspectUncommittedRestore(const Service& s, PendingGrave& pending);
// The grave of a committed resurrection is gone, or still the recorded folder and empty.
Error checkCommittedGrave(const Service& s, const ledger::Burial& burial);
Error checkRestoreCleanupIntent(const ledger::RestoreCleanup& cleanup,
                                const ledger::Burial& burial);

// Commits a resurrection whose object lies at `restored`.
struct CommitResult {
  bool settled = false;
  std::string path;
  Error warning;
  Error err;
};
CommitResult commitResurrection(const Service& s, const std::string& restored,
                                const std::string& detail, const ledger::RestoreIntent& intent,
                                const ledger::Burial& burial);
// A resurrection whose object was moved back to `restored` and awaits its commit.
struct MovedResurrection {
  std::string restored;
  std::string detail;
  ledger::RestoreIntent intent;
  ledger::Burial burial;
};
// Commits several resurrections as commitResurrection does each, with one ledger update for
// all of them, one audit write, and one update that retires the cleanup records of the graves
// then cleaned; one result per resurrection, in order. A burial that changed is refused alone.
std::vector<CommitResult> commitResurrections(const Service& s,
                                              const std::vector<MovedResurrection>& moved);
// Removes the empty grave directory, the manifest and the cleanup record, in that order.
Error cleanRestoreIntent(const Service& s, const ledger::Burial& burial);
// The same without the cleanup record.
Error removeRestoredGrave(const Service& s, const ledger::Burial& burial);
// removeRestoredGrave in two steps: the look at the grave folder through the file system
// (checkRestoredGrave, its refusal as removeRestoredGrave's), then the removals alone, which
// touch nothing shared and may run on other threads.
struct checkedGrave {
  std::string dir;
  bool present = false;  // the folder is there, with the recorded identity
};
Result<checkedGrave> checkRestoredGrave(const Service& s, const ledger::Burial& burial);
Error removeCheckedGrave(const checkedGrave& grave);

// Settles an interrupted resurrection (declared with the recovery: recoverRestoreIntent).

// The explicit purge of a burial whose resurrection cannot be settled otherwise: commits it when
// the object is found in the planned parent, else abandons the record once the grave is proven
// empty. `result` is filled in place.
Error purgeRestoreIntent(const Service& s, bool dryRun, const ledger::Burial& burial,
                         const PendingGrave& pending, GraveResult& result);
Error verifyAbandonedGrave(const Service& s, const ledger::Burial& burial,
                           const PendingGrave& pending);

// Where the burial's object now lies inside the folder with identity `parent`. Where the file
// system cannot look folders up by identity, the folder of the burial's path is tried (it must
// still have that identity) and its entries are identified one by one; `hint`, when given, is
// the name tried first.
Result<std::string> findRestored(const Service& s, const fs::Identity& parent,
                                 const ledger::Burial& burial, const std::string& hint = "");

}  // namespace yeld::lifecycle::internal
