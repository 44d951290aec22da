// Crash recovery of graves. Every burial and resurrection writes a manifest beside its grave
// before it changes anything, so a crash leaves a manifest whose status (pending_graves.h) tells
// how far it got. Recovery settles each one, and only what it can prove on disk and in the
// ledger: an empty unrecorded grave is discarded, an object that reached its grave but not the
// ledger is recorded, a recorded burial is confirmed and its leftover manifest removed, an
// unfinished resurrection is settled through its restore intent, and a temporary manifest of a
// burial killed while writing it goes with its empty grave. Whatever cannot be proved stays
// where it is: it becomes a warning ("recovery warning" in the audit log), blocks the items and
// graves it covers for the rest of the operation, and pushes back due items and purges among
// them with the retry backoff.
//
// The burial engine runs recoverManifests before it moves anything, while it holds sweep.lock.
// Lock order: sweep.lock (caller), graveyard.lock (the batch), store.lock (each ledger call),
// the audit log's lock.
//
// Three kinds of failure are kept apart: a warning (one grave stays untouched and is blocked;
// the run goes on), a failing error (the run stops), and an audit-log failure only (collected
// and returned at the end; a committed ledger change is never undone for it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ledger/state.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// The report of one recovery run; never stored.
struct recovery {
  // Burials this run recorded or confirmed, as the ledger then holds them (sizes measured).
  std::vector<ledger::Burial> burials;
  // Item and burial IDs the current operation must leave alone.
  std::set<int64_t> blocked;
  // Roots that could not be scanned: ledger::ProjectKey of the root -> warning text.
  std::map<std::string, std::string> blockedRoots;
  // The warning text of every ID in blocked.
  std::map<int64_t, std::string> blockedErrors;
  // One outcome per recovered ("buried", "resurrected") or blocked ("blocked") thing.
  std::vector<Outcome> outcomes;
  // The roots this run scanned.
  std::vector<resolvedGraveyardRoot> roots;
  // Whether the run took up a pending grave or removed what an interrupted write left behind.
  bool settled = false;

  // Whether the run took up nothing, removed nothing, blocked nothing and reports nothing: the
  // objects, the graves and the ledger are as they were before it ran.
  bool quiet() const {
    return !settled && outcomes.empty() && burials.empty() && blocked.empty() &&
           blockedRoots.empty();
  }

  // Blocks one ID with the path and warning, adding a "blocked" outcome.
  void block(int64_t id, const std::string& path, const std::string& warning);
};

// Settles every leftover manifest of every graveyard root (the roots of `paths` included) under
// graveyard.lock, then measures and stores the sizes of the recorded and confirmed burials.
// Returns the report as filled so far together with the error: a failing error ends the run;
// otherwise the collected audit-log and size failures, if any.
// A due item that recovery blocks is pushed back through `commitRetry`, the burial engine's
// commit of a "retry" outcome.
// With `encodeItems`, the items of the ledger it reads are encoded for the next write of
// store.json while it scans the roots (ledger::ItemTextsAhead); `itemsEncoded` tells whether
// that was done, so that the caller need not encode them again.
struct RecoveryResult {
  recovery report;
  Error err;
  bool itemsEncoded = false;
};
using CommitOutcome = std::function<Error(const Service& s, const Outcome& out)>;
RecoveryResult recoverManifests(const Service& s, const std::vector<std::string>& paths,
                                const CommitOutcome& commitRetry, bool encodeItems = false);

// Building blocks, also used by the burial engine and the grave clean-up.

// The result of settling one pending grave.
struct RecoveredGrave {
  std::optional<ledger::Burial> burial;  // recorded or confirmed
  std::optional<Outcome> outcome;
  Error warning;  // stops only this grave
  Error err;      // a failing error, or audit-log failures to collect
};
RecoveredGrave recoverManifest(const Service& s, const PendingGrave& pending);
RecoveredGrave recoverPendingManifest(const Service& s, const PendingGrave& pending);
RecoveredGrave recoverRecordedManifest(const Service& s, const PendingGrave& pending);
RecoveredGrave recoverRestoreManifest(const Service& s, const PendingGrave& pending);

// Records a burial whose object lies in its grave: a folder's grave is inventoried under a
// change watch and its children checked first; then one ledger update verifies the inventory
// and entombs the burial (updating its Contains). `warning` means nothing was recorded; `err` is
// the update's own failure (possibly audit-log only).
// With `walked`, the snapshot of the folder's walk before this process moved it: when its watch
// saw nothing but that move, its inventory serves for the grave (the snapshot is taken over);
// else it is closed and the grave is walked afresh. `bytes` is then the size the inventory read
// of the grave, where it read one.
struct Publication {
  Error warning;
  Error err;
  std::optional<int64_t> bytes;
};
Publication publishBurial(const Service& s, ledger::Burial& burial,
                          lifespanSnapshot* walked = nullptr);

// The inventory of a folder burial's grave object, with its change watch still open; nothing
// for a file burial. `walked` as for publishBurial.
Result<std::optional<lifespanSnapshot>> graveInventory(const Service& s,
                                                       const ledger::Burial& burial,
                                                       lifespanSnapshot* walked = nullptr);

// Every recorded child must be inside the grave or have left it.
Error checkDeparted(const Service& s, const lifespanSnapshot& inventory,
                    const ledger::Burial& burial);

// The inventory of a grave, still valid for this state. Nothing for a file burial (no
// snapshot).
Result<const Inventory*> verified(const std::optional<lifespanSnapshot>& snapshot,
                                              const ledger::State& state, int64_t burial_id);

// Checks a folder burial's children against the tracked items and sets its Contains to the
// children found in the inventory. A file burial is left as it is.
Error reconcileChildren(const ledger::State& state, ledger::Burial& burial,
                        const Inventory* inventory);

// Blocks every item and burial on a root that could not be scanned.
void blockRecoveryRoot(const Service& s, recovery& report, const std::string& root, const std::string& warning,
                       const ledger::State& state);

// Blocks what a warning covers and writes its "recovery warning" audit event unless the same
// warning already pushed back a covered purge. Returns the audit error.
Error warnRecovery(const Service& s, recovery& report, const Error& warning,
                   const ledger::State& state, const PendingGrave& pending);

// The IDs a pending grave covers (may repeat).
std::vector<int64_t> manifestIDs(const Service& s, const ledger::State& state,
                                 const PendingGrave& pending);
void appendManifestBurialIDs(std::vector<int64_t>& ids, const ledger::Burial& burial,
                             int64_t own_id, const ledger::State& state);

// The seam of the restore intents, which resurrection fills in: settles an unfinished
// resurrection. Until then nothing is settled and the grave is left with a warning.
struct RestoreRecovery {
  bool settled = false;
  std::string path;  // where the object was restored
  Error warning;
  Error err;
};
RestoreRecovery recoverRestoreIntent(const Service& s, const PendingGrave& pending);

// Pushes back due items and due purges among the blocked IDs.
struct RetryResult {
  Error collected;  // audit-log failures
  Error err;        // a failing error
};
RetryResult retryBlockedRecovery(const Service& s, const recovery& report,
                                 const ledger::State& state, const CommitOutcome& commitRetry);

}  // namespace yeld::lifecycle::internal
