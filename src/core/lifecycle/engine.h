// The burial engine's internal operations, shared by the files of the component. A path or a
// tracked item is inspected, reserved, settled (moved by handle into a grave, recycled, or left
// in place with a reason) and committed; every step leaves what manifest recovery can finish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/lifecycle/graveyard_roots.h"
#include "core/lifecycle/recovery.h"
#include "core/lifecycle/service.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

// ---- Action words.
inline constexpr std::string_view kBuried = "buried";
inline constexpr std::string_view kRecycled = "recycled";
inline constexpr std::string_view kRecoveryPending = "recovery pending";
inline constexpr std::string_view kRetry = "retry";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kVanished = "vanished";
inline constexpr std::string_view kReplaced = "replaced";
inline constexpr std::string_view kProposed = "proposed";
inline constexpr std::string_view kQuotaExceeded = "quota-exceeded";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kNotExecuted = "not executed";
inline constexpr std::string_view kResurrected = "resurrected";

// Burial reasons.
inline constexpr std::string_view kReasonBury = "bury";
inline constexpr std::string_view kReasonExpired = "expired";

inline constexpr int64_t kBatchSize = 32;

// ---- Small helpers.
bool onlyAudit(const Error& err);
// Joins two errors, either of which may be empty.
Error joinErr(const Error& a, const Error& b);
// Removes one file; a missing one is fine.
Error removeFile(const std::string& path);

// ---- Audit batches.
// Appends one event to the state's outbox.
void queueAudit(ledger::State& state, Time at, std::string action, int64_t id, std::string path,
                std::string detail);
// A copy whose store delivers the audit outbox once, when the returned flush runs. With `skip`,
// or inside an enclosing batch, the service is returned unchanged and the flush does nothing.
std::pair<Service, std::function<Error()>> auditBatch(const Service& s, bool skip);

// ---- Outcomes and their commit.
// Takes sweep.lock once, never waiting; ErrSweepRunning when it is held elsewhere.
Result<fs::Release> lockSweep(const Service& s);
struct Claim {
  ledger::Item item;
  bool claimed = false;
};
Result<Claim> claim(const Service& s, int64_t id);
Error commit(const Service& s, const Outcome& out);
void commitOutcome(const Service& s, ledger::State& state, const Outcome& out);
Duration backoff(int64_t attempts);
// The item's position in the state (-1 for an object never registered), or ErrLifespanChanged.
Result<int> burialRevision(const Service& s, const ledger::State& state, std::string_view reason,
                           const ledger::Item& item);
Outcome ledgerOutcome(const Error& err, Outcome out);
Outcome failedMove(const Error& err, Outcome out);
// Whether a watch-burial decision is pending for the item.
bool pendingWatchBurial(const ledger::State& state, const ledger::Item& item);
GraveResult recoveredBuryRef(const Service& s, const std::string& path, const std::string& abs,
                             const std::vector<ledger::Burial>& recovered, const Error& err);
std::pair<GraveResult, Error> finishBuryRef(const Service& s, const std::string& ref, bool quiet,
                                            const ledger::Item& item, const Outcome& out);

// ---- Inspection of a path before it is buried.
struct candidate {
  std::string path;  // cleaned long path
  bool isDir = false;
  bool searched = false;  // a folder inspected without force: the guard walked it
  fs::Identity identity;
};
// At most 4096 bytes of valid UTF-8.
Error ValidateMetadata(std::string_view name, std::string_view value);
// A path as messages that may be recorded show it: unchanged, or quoted with escapes when it is
// not valid UTF-8.
std::string shownPath(std::string_view path);
// The candidate, or the failure; an identity that changed between the two looks gives the
// candidate together with errRegistrationTargetChanged. A path that is not valid UTF-8 is
// refused before anything looks at it.
std::pair<std::optional<candidate>, Error> inspect(const Service& s, const std::string& path,
                                                   bool force);

// ---- Contained lifespans and the burial directory inventory.
Error checkChildLifespanState(const Service& s, const ledger::State& state,
                              const std::string& path, std::string_view reason,
                              const ledger::Item& item);
Error preflightContained(const Service& s, const ledger::State& state, const std::string& real,
                         Time cutoff, const ledger::Item& folder);
Result<std::shared_ptr<lifespanSnapshot>> preflightChildLifespans(const Service& s,
                                                                  const ledger::State& state,
                                                                  const std::string& path,
                                                                  std::string_view reason,
                                                                  const ledger::Item& item);
Error checkBurying(const Service& s, const ledger::Item& item);
Error checkBuried(const Service& s, ledger::State& state, const std::string& path,
                  const fs::Identity* identity, std::vector<resolvedGraveyardRoot>& roots);

// The entry budget that means no limit.
inline constexpr uint64_t kUnlimited = ~uint64_t{0};
Error walkBurialTree(const Service& s, const Context& ctx, const std::string& root,
                     fs::DirectoryChanges* watch, uint64_t budget,
                     const std::function<void(const fs::Identity&)>& visit,
                     const fs::Identity& rootID, bool* weak = nullptr);
Error eachBurialEntry(fs::OpenDirectory& dir,
                      const std::function<Error(const std::string& name)>& fn);
// Opens a change watch on the snapshot's real path and inventories the whole tree.
Error scanInventory(const Service& s, lifespanSnapshot& snapshot, const fs::Identity& root);
void prepareWideInventory(const Service& s, Outcome& out);
Result<std::vector<ledger::Item>> currentBurialChildren(const Service& s,
                                                        const ledger::State& state,
                                                        lifespanSnapshot& snapshot,
                                                        const ledger::Item& folder);
Result<std::vector<ledger::Item>> commitChildLifespans(const Service& s,
                                                       const ledger::State& state,
                                                       std::string_view reason, Outcome& out);
Error previewBurialChildren(const Service& s, const ledger::State& state, Outcome& out);

// ---- Sizes.
int64_t treeSize(const std::string& path);
// Sums the regular files below a directory, never following or counting links and reparse
// points; with `tolerant` unreadable entries are skipped.
Result<int64_t> measureDirSize(const std::string& path, bool tolerant);
std::function<Error(ledger::State&)> saveBurialSizes(const Service& s,
                                                     std::vector<ledger::Burial> burials);
Error sizeRecoveredBurials(const Service& s, std::vector<ledger::Burial>& burials);

// ---- Moving an object into its grave.
struct preparedBurial {
  Outcome out;
  ledger::Burial burial;
  std::string manifest;
  bool moved = false;
  bool retained = false;
  std::optional<fs::WatchSnapshot> watch;
  std::unique_ptr<fs::RestoreParent> sourceParent;
  std::shared_ptr<ownershipBatch> owner;
};
Outcome moveToGrave(const Service& s, std::string_view reason, Outcome out);
std::unique_ptr<preparedBurial> prepareBurial(const Service& s, std::string_view reason,
                                              Outcome out);
Error commitPreparedBurial(const Service& s, preparedBurial& p, std::string_view reason,
                           const std::shared_ptr<ownershipBatch>& batch);
Error movePrepared(const Service& s, ledger::State& state, preparedBurial& p,
                   std::string_view reason);
Error finishBurial(const Service& s, preparedBurial& p, Error err);
Outcome measureBurial(const Service& s, preparedBurial& p, const Error& err);
// Records a burial inside a ledger update; `inventory` is the verified grave inventory of a
// folder (absent for a file).
Error entomb(const Service& s, ledger::State& state, ledger::Burial& burial,
             const Inventory* inventory);
// Whether the burial is an automatic move (Git and the project's rules are asked first).
bool automaticMove(const Service& s, std::string_view reason, const ledger::Item& item);

// ---- Identity-mismatch retention.
std::string retainedMismatch(const Error& err);
Error retainMoveMismatch(preparedBurial& p, const Error& err);
Error writeMismatchManifest(const ledger::Burial& burial);
Error retainRestoreMismatch(const Service& s, const Error& err, const ledger::Burial& burial);

// ---- Settling one item.
Outcome settle(const Service& s, bool preview, std::string_view reason,
               std::vector<resolvedGraveyardRoot>& roots, const ledger::Item& item);
Outcome prepareSettlement(const Service& s, bool preview, std::string_view reason,
                          std::vector<resolvedGraveyardRoot>& roots,
                          const ledger::State* state, const ledger::Item& item);
Outcome recyclePrepared(const Service& s, std::string_view reason, Outcome out);
Outcome settlementGuardFailure(const Error& err, Outcome out);
struct Located {
  std::string path;
  bool moved = false;
  std::string action;
  std::string detail;
};
Located locate(const Service& s, const ledger::Item& item);
bool inRecycleBin(const std::string& path);

// ---- Batches of prepared burials.
struct BatchCommit {
  std::vector<Outcome> outcomes;
  Error err;
};
BatchCommit commitBurialBatch(const Service& s, std::vector<std::unique_ptr<preparedBurial>>& batch,
                              const std::shared_ptr<ownershipBatch>& owners,
                              std::string_view reason);
// Settles a due tracked item for its move, with the folder guard search for a folder buried
// without force (the inspection that runs it for named paths does not run for tracked items).
std::unique_ptr<preparedBurial> prepareTrackedItemBurial(const Service& s,
                                                         std::vector<resolvedGraveyardRoot>& roots,
                                                         const ledger::State& state,
                                                         const ledger::Item& item,
                                                         std::string_view reason);
BatchCommit sweepBurials(const Service& s, std::vector<resolvedGraveyardRoot>& roots,
                         const std::set<int64_t>& skip, const ledger::State& snapshot);

// The service itself when it already runs in a burial operation, else a copy in a new one.
Result<Service> withBurialOperation(const Service& s);

// ---- Burying paths.
Result<fs::Release> waitSweep(const Service& s);
Service::BuryResults bury(const Service& s, const std::vector<std::string>& paths, bool force,
                          const std::string& note, const std::string& source);
Error buryBatches(const Service& s, const std::vector<std::string>& paths,
                  std::vector<GraveResult>& results, bool force, const std::string& note,
                  const std::string& source, recovery& report);
std::vector<GraveResult> limitBuryRecovery(std::vector<GraveResult> results,
                                           std::size_t requested, int64_t lines);

// ---- Seams of the subsystems that come later; each gives the neutral answer for plain files
// and folders and refuses what it cannot check yet.

// Folder watches.
void dropWatchBurial(ledger::State& state, int64_t item_id);
Result<fs::Release> holdWatchForMove(const Service& s, ledger::State& state,
                                     const std::string& path, std::string_view reason,
                                     const ledger::Item& item);
Error prepareWatchVerification(const Service& s, ledger::State& state, preparedBurial& p,
                               std::string_view reason);
Error checkWatchOriginalDownload(const preparedBurial& p);
bool verifyWatchMovement(const Service& s, ledger::State& state, preparedBurial& p);
Error checkWatchBurialReview(const Service& s, ledger::State& state,
                             const ledger::Proposal& proposal);
Outcome proposeWatchBurial(const Service& s, bool preview, Outcome out);
Error checkWatchedFolders(const Service& s, const ledger::State& state, const std::string& path,
                          const fs::Identity* identity, bool is_dir);
Error checkWatchScope(const Service& s, const ledger::State& state, const std::string& path,
                      std::string_view reason, const ledger::Item& item);
// The graveyard size limit.
Error applyBuryQuota(const Service& s, std::vector<GraveResult>& results);
void dropQuotaProposal(ledger::State& state, int64_t item_id, const fs::Identity* identity);
std::pair<bool, Outcome> checkBurialQuota(const Service& s, bool preview, std::string_view reason,
                                          Outcome out);
bool awaitingQuotaDecision(const ledger::State& state, int64_t limit, const ledger::Item& item);
// The purge of graves: all of them, or those due, or those named.
struct PurgeRun {
  std::vector<GraveResult> results;
  Error err;
};
PurgeRun purgeSelected(const Service& s, bool all, bool preview, bool dueOnly,
                       const std::vector<std::string>& refs);
// The graveyard size limit after a sweep (a preview only projects it).
std::pair<std::vector<Outcome>, Error> applySweepQuota(const Service& s,
                                                       std::vector<Outcome> outcomes,
                                                       bool preview);
// Registration.
Error pruneAutomaticExemptions(const Service& s);
void spareAutomaticObject(const Service& s, ledger::State& state, const fs::Identity& identity,
                          const std::string& path);
void forgetAutoReceipt(const Service& s, ledger::State& state, const ledger::Item& item);
// Folder watches: an exemption in the watch `watchID` and, with an identity, in every watch
// whose folder is the object's parent or a folder above it.
void spareWatchObject(const Service& s, ledger::State& state, int64_t watchID,
                      const fs::Identity* identity, const std::string& path,
                      std::string_view reason);
// External resources: each sweep takes the items of its kinds out of the snapshot.
std::pair<std::vector<Outcome>, Error> sweepContainers(const Service& s, ledger::State& snapshot,
                                                       bool preview);
std::pair<std::vector<Outcome>, Error> sweepDockerVolumes(const Service& s,
                                                          ledger::State& snapshot, bool preview,
                                                          const std::set<int64_t>& skip);
std::pair<std::vector<Outcome>, Error> sweepExternal(const Service& s, ledger::State& snapshot,
                                                     bool preview);
Outcome stopContainer(const Service& s, bool preview, std::string_view reason,
                      const ledger::Item& item);
Outcome settleDockerVolume(const Service& s, bool preview, std::string_view reason,
                           const ledger::Item& item);
Outcome stopExternal(const Service& s, bool preview, std::string_view reason,
                     const ledger::Item& item);
// The provider's check before an external item's lifespan changes.
Error checkExternalMutation(const Service& s, const ledger::State& state, const ledger::Item& item);
// Registration.
Result<bool> AutomaticExempt(const Service& s, const ledger::State& state,
                             const std::string& path, const fs::Identity& identity);
// Automatic re-checks and Git ownership.
std::shared_ptr<ownershipBatch> prepareBatchOwners(const Service& s,
                                                   const std::vector<ledger::Item>& items,
                                                   const std::set<int64_t>& skip);
void prefetchOwners(const std::shared_ptr<ownershipBatch>& batch, const Context& ctx,
                    const std::vector<preparedBurial*>& pending);
void markOwnerDone(const std::shared_ptr<ownershipBatch>& batch, int64_t id);
struct Verdict {
  std::string action;
  std::string detail;
  Time checkedAt{};
};
Result<Verdict> finalGitForMove(const Service& s, const std::string& real,
                                const std::shared_ptr<ownershipBatch>& batch,
                                const ledger::Item& item);
struct RulesRecheck {
  std::string real;
  std::string action;
  std::string detail;
};
RulesRecheck recheckAutomaticRules(const Service& s, const std::string& path,
                                   const ledger::Item& item);
std::pair<std::string, std::string> recheckAutomatic(const Service& s, const std::string& path,
                                                     const ledger::Item& item);
// Resurrection and the graveyard view.
Result<std::string> LocateKnown(const Service& s, const std::string& hint,
                                const fs::Identity& identity);
struct CapturedParents {
  std::string path;
  jsonio::List<ledger::BurialParent> parents;
};
Result<CapturedParents> captureParents(const Service& s, const std::string& path);
std::string pendingRestoreHint(const ledger::Burial& burial);

}  // namespace yeld::lifecycle
