// The steps of the purge, for its own files and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/records.h"
#include "core/ledger/state.h"
#include "core/ledger/store.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/purge/purge.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// ---- Action words and bases.
inline constexpr std::string_view kPurged = "purged";
inline constexpr std::string_view kLost = "lost";
inline constexpr std::string_view kBasisRetention = "retention elapsed";
inline constexpr std::string_view kBasisSelection = "explicit selection";
inline constexpr std::string_view kBasisAll = "explicit all";
inline constexpr std::string_view kNotExecutedText = "not executed: an earlier operation failed";

// How long a batch deletes before it commits what it examined.
inline constexpr std::chrono::milliseconds kPurgeBudget{100};
// After a commit that leaves this many owed audit events the log is written before going on,
// leaving room for one full prefix below the limit.
inline constexpr int64_t kPurgeFlushAt = 968;
// The largest prefix of a growing run; the log is then written once a commit leaves more owed
// events than leave room for the next prefix.
inline constexpr std::size_t kLargestPurgePrefix = 256;

// ---- Runs (purge.cc).
struct purgeRun {
  bool all = false;
  bool dryRun = false;
  bool automatic = false;
  std::optional<std::vector<std::string>> refs;
  const std::set<int64_t>* only = nullptr;  // the burials a confirmed run may touch
  std::set<int64_t> selected;
  std::map<std::string, int64_t> refIDs;
  std::vector<ledger::Burial> taken;
  std::vector<GraveResult> results;
  Error auditWarnings;
};

PurgeResults purgeSelected(const Service& s, bool all, bool dryRun, bool automatic,
                           const std::vector<std::string>* refs,
                           const std::set<int64_t>* only);
Error purgeLocked(const Service& s, purgeRun& run);
// The eviction over the size limit that ends a run of due graves; its results follow the run's.
Error purgeQuotaLocked(const Service& s, purgeRun& run);
// Whether a grave is due now; an automatic run also waits for its next retry time.
bool purgeDue(const ledger::Burial& burial, Time now, bool automatic);
// Burial ID -> the error of the pending manifest (unverifiable or identity mismatch) that
// covers it.
std::map<int64_t, std::string> blockedPurges(const Service& s,
                                             const std::vector<PendingGrave>& pending,
                                             const ledger::State& state);
// A grave held back by a block reason: retry bookkeeping (unless a dry run) and its result.
std::pair<GraveResult, Error> blockedPurge(const Service& s, const std::string& reason,
                                           bool dryRun, ledger::Burial burial);
// The retry bookkeeping of one failed purge, as a ledger change; refreshes `copy` when found.
ledger::Change retryPurge(const Service& s, ledger::Burial& copy, std::string message);
Error retryPurgeResult(const Service& s, GraveResult& result, bool dryRun);
// Adds the bookkeeping to a burial record unless the same failure is already scheduled.
void recordPurgeRetry(ledger::Burial& burial, const std::string& message, Time now);

// ---- Intents and batches (purge_batch.cc).
Result<ledger::PurgeIntent> newPurgeIntent(const Service& s, std::string basis);
Error beginPurge(const Service& s, ledger::Burial& copy, const std::string& basis);
PurgeResults purgeExpiredBatches(const Service& s, std::vector<ledger::Burial> expired,
                                 const std::map<int64_t, std::string>& blocks,
                                 const ledger::State& state);
// How a batch run looks at its graves: the first inspection (a result with neither action nor
// error is deleted), the basis of a new intent, and whether a failed grave reads "blocked".
struct purgeBatchMode {
  std::function<GraveResult(const ledger::Burial&)> inspect;
  std::function<std::string(const ledger::Burial&)> basis;
  bool failuresBlocked = true;
  // Whether each full prefix deleted whole doubles the next one's size, up to
  // kLargestPurgePrefix, with its deletion time (kPurgeBudget per kBatchSize graves): an explicit
  // run over many graves then reserves and commits a few times rather than once per 32 graves.
  // The automatic run keeps prefixes of kBatchSize and kPurgeBudget.
  bool growing = false;
  // What each purged grave's audit event says before its grave path, if anything.
  std::string detail;
};
PurgeResults purgeBatches(const Service& s, std::vector<ledger::Burial> burials,
                          const purgeBatchMode& mode, const ledger::State& state);
// The first look of an explicit run (by reference, over all graves, or of due graves) at one
// plain file or folder grave: the verdicts of the purge of one grave, without its ledger steps.
GraveResult inspectRequestedPurge(const Service& s, bool selected, const ledger::Burial& burial,
                                  const ledger::State& state);
GraveResult inspectExpiredPurge(const Service& s, const std::string& block,
                                const ledger::Burial& burial, const ledger::State& state);
bool inspectEmptyPurge(const Service& s, GraveResult& result, const std::string& dir,
                       const Error& verification, const ledger::Burial& burial);

// ---- One grave (purge_item.cc).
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

Error purgeBurial(const Service& s, GraveResult& result, bool selected, bool all, bool dryRun,
                  const ledger::State& state);
Error requirePurgeAuditSpace(const Service& s, bool dryRun, const ledger::Burial& burial);
PurgeObservation observePurge(const Service& s, bool selected, const ledger::Burial& burial);
PurgeDecision decidePurge(bool selected, const PurgeObservation& seen,
                          const ledger::Burial& burial);
Error executePurge(const Service& s, GraveResult& result, const PurgeDecision& decision,
                   const std::string& basis, const ledger::State& state, bool dryRun);
Error deletePurgeBurial(const Service& s, GraveResult& result, const std::string& basis,
                        const ledger::State& state);
Error commitPurge(const Service& s, GraveResult& result);
// The audit event of a purged or lost grave.
ledger::Event purgeEvent(Time at, const std::string& action, const ledger::Burial& burial,
                         const std::string& detail);

// ---- Protection of live items (purge_protection.cc).
struct purgeInventory {
  fs::Identity root;
  std::optional<lifespanSnapshot> snapshot;  // only when the state had tracked items

  // Ends the change watch and drops the inventory.
  void close();
};

Result<std::optional<purgeInventory>> inspectPurgeTree(const Service& s,
                                                       const ledger::Burial& burial,
                                                       const ledger::State& state);
Error protect(const purgeInventory* inventory, const std::vector<ledger::Item>& items);
Error purgeProtection(const Service& s, const ledger::Burial& burial, const ledger::State& state);
// The guards of the deletion steps of one run, one per volume: each rebuilds its protected set
// only when store.json changed, so a run reads the tracked items once per commit, not per grave.
struct purgeGuards {
  struct Guard {
    std::shared_ptr<fs::ProtectedIDs> ids;
    ledger::ItemsGuard items;
  };
  std::map<uint64_t, Guard> bySerial;
};
// Deletes the grave's object; `guards` (optional) are shared with the run's other graves. A
// hard-linked file is deleted only when all its names lie in `allowHardlinksIn`.
Error purgeVerified(const Service& s, const ledger::Burial& burial, purgeGuards* guards = nullptr,
                    std::vector<std::string> allowHardlinksIn = {});
Error resumePurgePlan(const Service& s, fs::PurgePlan& plan, const ledger::Burial& burial);

// Sets the result's error (text and value).
inline void failPurge(GraveResult& r, const Error& err) {
  r.Err = err;
  r.Error = err.Message();
}

}  // namespace yeld::lifecycle::internal
