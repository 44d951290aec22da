// The burial engine's steps that the libraries above it call: the sweep lock, claiming a due item,
// settling it and committing the outcome, the inspection of a path, the check that an object is
// not buried already, batches of prepared burials and the durable writes they share. Each step
// says in a REQUIRES line which of the data directory's locks its caller must hold (sweep.lock,
// graveyard.lock, store.lock; the last two are taken together by Store::UpdateGraveyard, store.lock
// alone by Store::Update). Everything else of the engine stays in internal.h, for its own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/lifecycle/graves/burial_records.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {
struct RecycleBinIndex;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::internal {

// ---- The sweep lock.
// REQUIRES: nothing; takes sweep.lock and hands it back as the release.
// Takes sweep.lock once, never waiting; ErrSweepRunning when it is held elsewhere.
Result<fs::Release> lockSweep(const Service& s);
// REQUIRES: sweep.lock not held by this process; waits for it and hands it back.
Result<fs::Release> waitSweep(const Service& s);
// REQUIRES: nothing; takes sweep.lock (waitSweep), then graveyard.lock and store.lock per batch.
Service::BuryResults bury(const Service& s, const std::vector<std::string>& paths, bool force,
                          const std::string& note, const std::string& source);

// ---- Claiming a due item, settling it and committing the outcome.
struct Claim {
  ledger::Item item;
  bool claimed = false;
};
// REQUIRES: sweep.lock (a claim holds only while this caller runs the sweep).
Result<Claim> claim(const Service& s, int64_t id);
// REQUIRES: sweep.lock; takes store.lock for its own ledger update.
Error commit(const Service& s, const Outcome& out);
// REQUIRES: store.lock: called inside a ledger update on its state.
void commitOutcome(const Service& s, ledger::State& state, const Outcome& out);
// REQUIRES: store.lock: called inside a ledger update on its state.
// The item's position in the state (-1 for an object never registered), or ErrLifespanChanged.
// `records`, when given, is the index of this state that a run of burials looks records up in.
Result<int> burialRevision(const Service& s, const ledger::State& state, std::string_view reason,
                           const ledger::Item& item, burialRecords* records = nullptr);
// REQUIRES: nothing.
Outcome ledgerOutcome(const Error& err, Outcome out);
// REQUIRES: nothing.
Outcome failedMove(const Error& err, Outcome out);
// REQUIRES: nothing; reads the state handed in.
// Whether a watch-burial decision is pending for the item.
bool pendingWatchBurial(const ledger::State& state, const ledger::Item& item);
// REQUIRES: sweep.lock, and the item claimed (claim) unless preview.
Outcome settle(const Service& s, bool preview, std::string_view reason,
               std::vector<resolvedGraveyardRoot>& roots, const ledger::Item& item);
// REQUIRES: sweep.lock, right before the item settles.
std::pair<std::string, std::string> recheckAutomatic(const Service& s, const std::string& path,
                                                     const ledger::Item& item);
// REQUIRES: nothing; reads the ledger for the grave the outcome names.
std::pair<GraveResult, Error> finishBuryRef(const Service& s, const std::string& ref, bool quiet,
                                            const ledger::Item& item, const Outcome& out);
struct Located {
  std::string path;
  bool moved = false;
  std::string action;
  std::string detail;
};
// REQUIRES: nothing; looks on disk only.
// A pass over many items hands its Recycle Bin index, so that each bin is read once.
Located locate(const Service& s, const ledger::Item& item, RecycleBinIndex* bins = nullptr);

// ---- Inspection of a path before it is buried or tracked.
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
// REQUIRES: nothing.
// At most 4096 bytes of valid UTF-8.
Error ValidateMetadata(std::string_view name, std::string_view value);
// REQUIRES: nothing.
// Refuses a path that is not UTF-8, which the ledger could not record exactly.
Error recordablePath(std::string_view path);
// REQUIRES: nothing; what it saw is checked again under graveyard.lock (checkBuried) before it is recorded.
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
// REQUIRES: nothing.
Result<firstLook> lookFirst(const Service& s, const std::string& path);
// With the path's absolute spelling (pathutil::UnderWorkingDir) looked up in its place, and the
// path as given checked and named.
Result<firstLook> lookFirst(const Service& s, const std::string& path, const std::string& spelt);
// REQUIRES: nothing.
std::pair<std::optional<candidate>, Error> inspectLooked(const Service& s, const firstLook& look,
                                                         bool force,
                                                         const Result<std::string>* real);

// ---- Whether an object is buried already.
// REQUIRES: nothing; lists the graveyard folder of the item's volume.
Error checkBurying(const Service& s, const ledger::Item& item);
// What checkBuried looks up of a path on disk: the identity now there (with an identity to
// compare) and, where it is the one compared, its real location. A command that checks many
// paths under one lock looks them up together first.
struct buriedLook {
  std::optional<Result<fs::Identity>> there;
  std::optional<Result<std::string>> real;
};
// REQUIRES: graveyard.lock, the lock checkBuried then runs under.
buriedLook lookBuried(const Service& s, const std::string& path, const fs::Identity* identity);
// REQUIRES: graveyard.lock, the lock checkBuried then runs under.
// lookBuried of each (path, identity), none where the path is null: the paths with an identity
// in runs through `each`, which runs work(0) ... work(n - 1) and may share them out to threads,
// each run's folders resolved once; then the real locations of the others together.
std::vector<std::optional<buriedLook>> lookBuriedAll(
    const Service& s, const std::vector<std::pair<const std::string*, const fs::Identity*>>& paths,
    const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& each);
// REQUIRES: graveyard.lock and store.lock: called inside Store::UpdateGraveyard.
// Refuses a path whose object is buried already (or on its way back); `look`, when given, is
// the look at the path already taken under the same lock for this identity.
Error checkBuried(const Service& s, ledger::State& state, const std::string& path,
                  const fs::Identity* identity, std::vector<resolvedGraveyardRoot>& roots,
                  const buriedLook* look = nullptr);

// ---- Batches of prepared burials.
struct BatchCommit {
  std::vector<Outcome> outcomes;
  Error err;
};
// REQUIRES: sweep.lock; takes graveyard.lock and store.lock for the commits.
BatchCommit commitBurialBatch(const Service& s, std::vector<std::unique_ptr<preparedBurial>>& batch,
                              const std::shared_ptr<ownershipBatch>& owners,
                              std::string_view reason);
// REQUIRES: sweep.lock, and the item claimed.
// Settles a due tracked item for its move, with the folder guard search for a folder buried
// without force (the inspection that runs it for named paths does not run for tracked items).
std::unique_ptr<preparedBurial> prepareTrackedItemBurial(const Service& s,
                                                         std::vector<resolvedGraveyardRoot>& roots,
                                                         const ledger::State& state,
                                                         const ledger::Item& item,
                                                         std::string_view reason);
// REQUIRES: sweep.lock; takes graveyard.lock and store.lock for the commits.
BatchCommit sweepBurials(const Service& s, std::vector<resolvedGraveyardRoot>& roots,
                         const std::set<int64_t>& skip, const ledger::State& snapshot);

// REQUIRES: nothing.
// The service itself when it already runs in a burial operation, else a copy in a new one.
Result<Service> withBurialOperation(const Service& s);

// ---- Files written and flushed together, and mismatches kept.
// Threads sharing a batch's independent flushes and removals, whose waits the disk can then
// serve together.
inline constexpr std::size_t kFlushThreads = 32;
// REQUIRES: nothing; the caller holds whatever lock guards the files.
// Writes each file (path, bytes) in place of what its path holds, durably but for its folder: up
// to 64 files are written, flushed together from up to kFlushThreads threads, then renamed into
// place, so that no rename touches a folder between the flushes. The error of each, in order.
std::vector<Error> replaceTogether(
    const std::vector<std::pair<std::string, std::string_view>>& files);
// REQUIRES: nothing; the caller holds whatever lock guards the folders.
// Flushes the folder of each path once, however many of the paths it holds; the error of each
// path's folder, in order.
std::vector<Error> syncFoldersOf(const std::vector<std::string>& paths);
// REQUIRES: graveyard.lock not held; takes it and store.lock for its own update.
Error retainRestoreMismatch(const Service& s, const Error& err, const ledger::Burial& burial);

}  // namespace yeld::lifecycle::internal
