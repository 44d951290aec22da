// The steps of the purge, for its own files and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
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
#include "core/lifecycle/purge/steps.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// ---- Action words and bases.
inline constexpr std::string_view kBasisRetention = "retention elapsed";
inline constexpr std::string_view kBasisSelection = "explicit selection";
inline constexpr std::string_view kBasisAll = "explicit all";
inline constexpr std::string_view kNotExecutedText = "not executed: an earlier operation failed";

// How long a batch deletes before it commits what it examined.
inline constexpr std::chrono::milliseconds kPurgeBudget{100};
// After a commit that leaves this many owed audit events the log is written before going on,
// leaving room for one full prefix below the limit.
inline constexpr int64_t kPurgeFlushAt = 968;
// The largest prefix of an explicit run; the log is then written once a commit leaves more owed
// events than leave room for the next prefix.
inline constexpr std::size_t kLargestPurgePrefix = 512;
// The most file graves whose deletions share one hold of store.lock: a writer waits for no more
// than theirs.
inline constexpr std::size_t kHeldGraves = 64;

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
// Adds the bookkeeping to a burial record unless the same failure is already scheduled.
void recordPurgeRetry(ledger::Burial& burial, const std::string& message, Time now);

// ---- Intents and batches (purge_batch.cc).
Result<ledger::PurgeIntent> newPurgeIntent(const Service& s, std::string basis);
PurgeResults purgeExpiredBatches(const Service& s, std::vector<ledger::Burial> expired,
                                 const std::map<int64_t, std::string>& blocks,
                                 const ledger::State& state);
GraveResult inspectExpiredPurge(const Service& s, const std::string& block,
                                const ledger::Burial& burial, const ledger::State& state);
// Whether inspectExpiredPurge, without a block, would find the grave with nothing to do but its
// deletion: its folder where its root (resolved already in this thread's scope) says, holding
// exactly the buried object, and no burial manifest beside it. Only reads, on any thread; false
// whenever the full look has more to say or to do.
bool plainGraveReady(const Service& s, const ledger::Burial& burial);
bool inspectEmptyPurge(const Service& s, GraveResult& result, const std::string& dir,
                       const Error& verification, const ledger::Burial& burial);

// ---- One grave (purge_item.cc).
Error purgeBurial(const Service& s, GraveResult& result, bool selected, bool all, bool dryRun,
                  const ledger::State& state);
Error deletePurgeBurial(const Service& s, GraveResult& result, const std::string& basis,
                        const ledger::State& state);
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
Error resumePurgePlan(const Service& s, fs::PurgePlan& plan, const ledger::Burial& burial);
// REQUIRES: graveyard.lock, each grave's purge intent written (beginPurge); takes store.lock
// shared once for all the graves.
// Deletes the objects of file graves on one volume (the first one's) within one hold of that
// volume's guard: from the check of the protected set to the last step of the last grave no
// tracked item can be committed. Before each grave `more` (given its index, the indexes in
// order, one call at a time) says whether to go on; the graves from the first it refuses on are
// left as they are. Graves in a held graveyard folder may be deleted a few at once. One error per
// grave handled, in order; a guard that cannot be held fails them all. A folder's grave, or one on another
// volume, is deleted on its own (purgeVerified).
std::vector<Error> purgeVerifiedFiles(const Service& s,
                                      std::span<const ledger::Burial* const> burials,
                                      purgeGuards& guards,
                                      const std::function<bool(std::size_t)>& more);
// REQUIRES: graveyard.lock; holds no lock of its own.
// look(b) for each of the graves, in their order: a few at once where purgeVerifiedFiles would
// share their deletions (a file system that holds graveyard folders open, enough graves), each
// other thread in a scope that knows the graveyard roots this thread's run resolved. `look` must
// only read.
std::vector<char> lookAtFiles(const Service& s, std::span<const ledger::Burial* const> burials,
                              const std::function<bool(const ledger::Burial&)>& look);

}  // namespace yeld::lifecycle::internal
