// The burial engine's internal operations, shared by the files of its library. A path or a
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
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/internal.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/seams/seams.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {
struct RecycleBinIndex;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::internal {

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
  // What the guard's walk met, the folder itself included; past the bound of the walk under the
  // locks, at least that bound plus one.
  int64_t entries = 0;
  fs::Identity identity;
  // A folder too large for the walk under the locks, inventoried under its watch in place of
  // the rest of the guard's search (inspect only; see guardFolder).
  std::shared_ptr<lifespanSnapshot> inventoried;
};
// At most 4096 bytes of valid UTF-8.
Error ValidateMetadata(std::string_view name, std::string_view value);
// Refuses a path that is not UTF-8, which the ledger could not record exactly.
Error recordablePath(std::string_view path);
// The candidate, or the failure; an identity that changed between the two looks gives the
// candidate together with errRegistrationTargetChanged. A path that is not valid UTF-8 is
// refused before anything looks at it.
std::pair<std::optional<candidate>, Error> inspect(const Service& s, const std::string& path,
                                                   bool force);
// inspect in two steps, for many paths at once: the first look at each path (its spelling, long
// form, identity and type), then, with the path's real location taken after that look where the
// guard resolves real locations (Guard::RealLocations), the guard and the second look.
struct firstLook {
  std::string path;  // cleaned long path
  fs::Inspection object;
};
Result<firstLook> lookFirst(const Service& s, const std::string& path);
// With the path's absolute spelling (pathutil::UnderWorkingDir) looked up in its place, and the
// path as given checked and named.
Result<firstLook> lookFirst(const Service& s, const std::string& path, const std::string& spelt);
std::pair<std::optional<candidate>, Error> inspectLooked(const Service& s, const firstLook& look,
                                                         bool force,
                                                         const Result<std::string>* real);

// ---- Contained lifespans and the burial directory inventory.
// The guard's check of a folder about to be buried, without force. A folder too large for the
// walk under the locks is searched by the whole inventory walk, under the folder's watch, in
// place of the rest of the guard's search, and that inventory is kept in *inventoried; where
// that walk fails or meets a name the search looks for, the guard's own search answers, with
// its own wording. Nothing is refused that the guard's search alone would not refuse.
Error guardFolder(const Service& s, const firstLook& look, const Result<std::string>* real,
                  int64_t* entries, std::shared_ptr<lifespanSnapshot>* inventoried);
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
// What checkBuried looks up of a path on disk: the identity now there (with an identity to
// compare) and, where it is the one compared, its real location. A command that checks many
// paths under one lock looks them up together first.
struct buriedLook {
  std::optional<Result<fs::Identity>> there;
  std::optional<Result<std::string>> real;
};
buriedLook lookBuried(const Service& s, const std::string& path, const fs::Identity* identity);
// lookBuried of each (path, identity), none where the path is null: the paths with an identity
// in runs through `each`, which runs work(0) ... work(n - 1) and may share them out to threads,
// each run's folders resolved once; then the real locations of the others together.
std::vector<std::optional<buriedLook>> lookBuriedAll(
    const Service& s, const std::vector<std::pair<const std::string*, const fs::Identity*>>& paths,
    const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& each);
// Refuses a path whose object is buried already (or on its way back); `look`, when given, is
// the look at the path already taken under the same lock for this identity.
Error checkBuried(const Service& s, ledger::State& state, const std::string& path,
                  const fs::Identity* identity, std::vector<resolvedGraveyardRoot>& roots,
                  const buriedLook* look = nullptr);

void prepareWideInventory(const Service& s, Outcome& out);
// Marks the folder's inventory as one for outside the lock when the repository search just met
// more entries (the folder itself among them) than the walk under the lock may look at: that
// walk would only give up. The inventory the inspection took, if any, moves into the folder's
// snapshot when it is of the same object at the same real location; it is dropped otherwise.
void expectWideInventory(Outcome& out, candidate& cand);
Result<std::vector<ledger::Item>> currentBurialChildren(const Service& s,
                                                        const ledger::State& state,
                                                        lifespanSnapshot& snapshot,
                                                        const ledger::Item& folder);
Result<std::vector<ledger::Item>> commitChildLifespans(const Service& s,
                                                       const ledger::State& state,
                                                       std::string_view reason, Outcome& out);
Error previewBurialChildren(const Service& s, const ledger::State& state, Outcome& out);

// ---- Moving an object into its grave.
Outcome moveToGrave(const Service& s, std::string_view reason, Outcome out);
std::unique_ptr<preparedBurial> prepareBurial(const Service& s, std::string_view reason,
                                              Outcome out);
Error commitPreparedBurial(const Service& s, preparedBurial& p, std::string_view reason,
                           const std::shared_ptr<ownershipBatch>& batch);
// Puts the members' written manifests in place, then flushes each graveyard folder that holds
// them once; a member whose manifest or folder failed is not moved (its grave is discarded).
void flushGraveFolders(const Service& s, const std::vector<preparedBurial*>& members);
// Refuses a member whose grave folder was not flushed.
Error movePrepared(const Service& s, ledger::State& state, preparedBurial& p,
                   std::string_view reason);
// `removed`, when given, is the result of removing the manifest of a moved file already.
Error finishBurial(const Service& s, preparedBurial& p, Error err,
                   const Error* removed = nullptr);
// Threads sharing a batch's independent flushes and removals, whose waits the disk can then
// serve together.
inline constexpr std::size_t kFlushThreads = 32;
// Writes each file (path, bytes) in place of what its path holds, durably but for its folder: up
// to 64 files are written, flushed together from up to kFlushThreads threads, then renamed into
// place, so that no rename touches a folder between the flushes. The error of each, in order.
std::vector<Error> replaceTogether(
    const std::vector<std::pair<std::string, std::string_view>>& files);
// Flushes the folder of each path once, however many of the paths it holds; the error of each
// path's folder, in order.
std::vector<Error> syncFoldersOf(const std::vector<std::string>& paths);
Outcome measureBurial(const Service& s, preparedBurial& p, const Error& err);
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
// A pass over many items hands its Recycle Bin index, so that each bin is read once.
Located locate(const Service& s, const ledger::Item& item, RecycleBinIndex* bins = nullptr);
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
// One named path of a burial, inspected, and its item once reserved.
struct burialRequest {
  std::size_t index = 0;  // the path's position among those named
  candidate cand;
  ledger::Item item;
};
// The checks of one named path before anything is reserved for it: the caller's deletion check,
// a root that recovery blocked, the inspection and the identity the caller expects. Without a
// candidate the result says why. `looked`, when given, is that inspection already taken.
std::pair<std::optional<candidate>, GraveResult> inspectBuryRequest(
    const Service& s, const std::string& path, bool force, const recovery& report,
    const std::pair<std::optional<candidate>, Error>* looked = nullptr);
// Reserves the tracked item of every request in one ledger update (the item already tracked for
// the object, else a new ID) and fills in what the burial records; `left`, when given, receives
// the state as the update left it.
Error reserveItems(const Service& s, std::vector<burialRequest>& requests, bool force,
                   const std::string& note, const std::string& source, ledger::State* left);
Result<fs::Release> waitSweep(const Service& s);
Service::BuryResults bury(const Service& s, const std::vector<std::string>& paths, bool force,
                          const std::string& note, const std::string& source);
Error buryBatches(const Service& s, const std::vector<std::string>& paths,
                  std::vector<GraveResult>& results, bool force, const std::string& note,
                  const std::string& source, recovery& report);
std::vector<GraveResult> limitBuryRecovery(std::vector<GraveResult> results,
                                           std::size_t requested, int64_t lines);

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
}  // namespace yeld::lifecycle::internal
