// The purge's steps that the libraries above it call (the eviction over the size limit, the
// purge of volume graves, the repair of hard-linked graves): taking a grave's purge intent,
// looking at a grave and deciding its purge, deleting it and committing the purge, the retry
// bookkeeping of a grave that could not go. Each step says in a REQUIRES line which of the data
// directory's locks its caller must hold (graveyard.lock, store.lock; Store::UpdateGraveyard and
// Store::Confirm take store.lock for their own change). Everything else of the purge stays in
// internal.h, for its own files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/records.h"
#include "core/ledger/state.h"
#include "core/ledger/store.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/purge/purge.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// ---- Action words.
inline constexpr std::string_view kPurged = "purged";
inline constexpr std::string_view kLost = "lost";

// ---- Which graves may go, and the retry bookkeeping of those that could not.
// REQUIRES: graveyard.lock, or a dry run's read-only look; reads the state handed in.
// Burial ID -> the error of the pending manifest (unverifiable or identity mismatch) that
// covers it.
std::map<int64_t, std::string> blockedPurges(const Service& s,
                                             const std::vector<PendingGrave>& pending,
                                             const ledger::State& state);
// REQUIRES: graveyard.lock unless a dry run; takes store.lock for the bookkeeping.
// A grave held back by a block reason: retry bookkeeping (unless a dry run) and its result.
std::pair<GraveResult, Error> blockedPurge(const Service& s, const std::string& reason,
                                           bool dryRun, ledger::Burial burial);
// REQUIRES: nothing; the change it returns runs under store.lock (Store::UpdateGraveyard).
// The retry bookkeeping of one failed purge, as a ledger change; refreshes `copy` when found.
ledger::Change retryPurge(const Service& s, ledger::Burial& copy, std::string message);
// REQUIRES: graveyard.lock unless a dry run; takes store.lock for the bookkeeping.
Error retryPurgeResult(const Service& s, GraveResult& result, bool dryRun);

// ---- Purging graves.
// REQUIRES: graveyard.lock; takes store.lock to make the intent durable (Store::Confirm).
// Writes the grave's purge intent (a new one with `basis`, or the one it has) before any byte
// of it goes.
Error beginPurge(const Service& s, ledger::Burial& copy, const std::string& basis);
// How a batch run looks at its graves: the first inspection (a result with neither action nor
// error is deleted), the basis of a new intent, and whether a failed grave reads "blocked".
struct purgeBatchMode {
  std::function<GraveResult(const ledger::Burial&)> inspect;
  std::function<std::string(const ledger::Burial&)> basis;
  // When given and true for a file grave: the grave's first look may be the plain one instead,
  // taken side by side with its neighbours', as `inspect` would give it whenever that look holds
  // (a result with its Ref "#ID" and its burial, neither action nor error).
  std::function<bool(const ledger::Burial&)> plain;
  bool failuresBlocked = true;
  // Whether prefixes hold up to kLargestPurgePrefix graves, with as much more deletion time
  // (kPurgeBudget per kBatchSize graves): an explicit run over many graves then reserves and
  // commits a few times rather than once per 32 graves. The first prefix takes no more than the
  // audit backlog has room for; after one cut short by its time the next keeps its size. The
  // automatic run keeps prefixes of kBatchSize and kPurgeBudget.
  bool large = false;
  // What each purged grave's audit event says before its grave path, if anything.
  std::string detail;
};
// REQUIRES: graveyard.lock; takes store.lock for each batch's reservation and commit.
PurgeResults purgeBatches(const Service& s, std::vector<ledger::Burial> burials,
                          const purgeBatchMode& mode, const ledger::State& state);
// REQUIRES: graveyard.lock, or a dry run's read-only look; reads the state handed in.
// The first look of an explicit run (by reference, over all graves, or of due graves) at one
// plain file or folder grave: the verdicts of the purge of one grave, without its ledger steps.
GraveResult inspectRequestedPurge(const Service& s, bool selected, const ledger::Burial& burial,
                                  const ledger::State& state);

// The verdict on one grave: what observePurge saw of it and what decidePurge makes of that.
enum class PurgeVerdict { kRefuse = 0, kLost = 1, kEmpty = 2, kDelete = 3 };

struct PurgeObservation {
  std::string dir;     // the grave directory
  Error resolveErr;    // graveDir's error
  Error verifyErr;     // verifyGrave's error
  bool graveMissing = false;
  bool manifestMissing = false;
};

struct PurgeDecision {
  PurgeVerdict verdict = PurgeVerdict::kRefuse;
  std::string dir;
  std::string message;  // the refusal text
};

// REQUIRES: graveyard.lock unless a dry run; reads the ledger under store.lock shared.
Error requirePurgeAuditSpace(const Service& s, bool dryRun, const ledger::Burial& burial);
// REQUIRES: graveyard.lock, or a dry run's read-only look; looks on disk only.
PurgeObservation observePurge(const Service& s, bool selected, const ledger::Burial& burial);
// REQUIRES: nothing.
PurgeDecision decidePurge(bool selected, const PurgeObservation& seen,
                          const ledger::Burial& burial);
// REQUIRES: graveyard.lock unless a dry run; takes store.lock for each ledger step.
Error executePurge(const Service& s, GraveResult& result, const PurgeDecision& decision,
                   const std::string& basis, const ledger::State& state, bool dryRun);
// REQUIRES: graveyard.lock, the purge intent written (beginPurge); takes store.lock for its
// ledger update.
Error commitPurge(const Service& s, GraveResult& result);

// The guards of the deletion steps of one run, one per volume: each rebuilds its protected set
// only when store.json changed, so a run reads the tracked items once per commit, not per grave.
struct purgeGuards {
  struct Guard {
    std::shared_ptr<fs::ProtectedIDs> ids;
    ledger::ItemsGuard items;
  };
  std::map<uint64_t, Guard> bySerial;
};
// REQUIRES: graveyard.lock, the purge intent written (beginPurge); takes store.lock shared for
// each deletion step.
// Deletes the grave's object; `guards` (optional) are shared with the run's other graves. A
// hard-linked file is deleted only when all its names lie in `allowHardlinksIn`.
Error purgeVerified(const Service& s, const ledger::Burial& burial, purgeGuards* guards = nullptr,
                    std::vector<std::string> allowHardlinksIn = {});

// REQUIRES: nothing.
// Sets the result's error (text and value).
inline void failPurge(GraveResult& r, const Error& err) {
  r.Err = err;
  r.Error = err.Message();
}

}  // namespace yeld::lifecycle::internal
