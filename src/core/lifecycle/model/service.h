// The lifecycle service: the one record through which every program acts on tracked items,
// burials and graves. It has no constructor: the application fills one record per process and
// every operation works on a shallow copy of it, never writing the record it was called on.
// Whatever belongs to one operation (its context, burial operation, change flag, audit batch,
// per-path check, pinned identity) lives in the copy the operation makes and drops.
//
// Lock order of every operation: sweep.lock, graveyard.lock, store.lock (then the audit log's).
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
#include <tuple>
#include <utility>
#include <vector>

#include "core/extres/extres.h"
#include "core/fs/fs.h"
#include "core/guard/guard.h"
#include "core/ledger/decisions.h"
#include "core/ledger/records.h"
#include "core/ledger/state.h"
#include "core/ledger/store.h"
#include "errors/context.h"
#include "errors/error.h"
#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

namespace internal {
class volumeRoots;
}  // namespace internal

// ---- Shared error values of the component; compared by identity through wrapping.
extern const Error ErrSweepRunning;        // "another sweep is running, try again"
extern const Error ErrProposalChanged;     // "提议已变化，请重新查看"
extern const Error ErrProposalBusy;        // "another proposal decision is in progress"
extern const Error ErrLifespanChanged;     // "lifespan changed before burial; left in place"
extern const Error ErrRuleNowProtects;     // "a rule now protects it (or something inside it)"
extern const Error errInspectOutsideLock;  // the folder must be inventoried outside the lock
extern const Error errOwnerSnapshotRefresh;
extern const Error errUnidentifiableEntries;
extern const Error errWatchObservationUnchanged;
extern const Error errVolumeLifespanChanged;
// Wraps fs::ErrUnsafeToRecycle, so a test for either matches it. Built on first use: a global
// of another library may not be initialised yet when this one's globals are.
const Error& errRegistrationTargetChanged();

// The file IDs (32 hexadecimal digits) of every entry of a walked tree. A walk inserts one per
// entry and the checks after it look them up: IDs in the usual spelling are kept as 128-bit
// numbers, sorted at the first look-up after an insert; any other spelling is kept as it is.
class Inventory {
 public:
  void insert(std::string_view file_id);
  std::size_t count(std::string_view file_id) const;
  bool contains(std::string_view file_id) const { return count(file_id) > 0; }
  // Puts the keys in the order count() searches, as its first call would: afterwards count()
  // changes nothing, so several threads may ask at once.
  void settle() const;
  // Every tracked file of a long-used ledger may be looked up at once (tens of thousands at a
  // folder's burial): such look-ups go in parts of this many, on up to this many threads.
  static constexpr std::size_t kLookupsPerPart = 2048;
  static constexpr std::size_t kLookupThreads = 4;

 private:
  struct Key {
    uint64_t high = 0;
    uint64_t low = 0;
    auto operator<=>(const Key&) const = default;
  };
  static std::optional<Key> keyOf(std::string_view file_id);

  mutable std::vector<Key> keys_;
  mutable bool sorted_ = true;
  std::set<std::string, std::less<>> other_;
};

// What is known about one folder to be buried, or about a moved folder's grave: made before the
// burial, used by the inventory and the move, closed when the burial ends. One thread uses it.
struct lifespanSnapshot {
  std::string real;    // the folder's real path
  Time expires{};      // the expiry its burial stands for
  bool wide = false;   // the bounded walk under the lock gave up
  bool weak = false;   // an entry had no persistent identity
  bool git = false;    // the unbounded walk met a name the repository search looks for
  std::optional<Inventory> inventory;  // absent until the unbounded walk ran
  // The bytes of the regular files the unbounded walk met, where it could read them all.
  std::optional<int64_t> bytes;
  std::unique_ptr<fs::DirectoryChanges> changes;  // opened just before the unbounded walk

  // Closes the change watch, if any, and drops it with the inventory.
  void close();
};

// ---- Git ownership of paths (filled by automatic registration).
struct Ownership {
  std::string Root;
  bool Tracked = false;
  Error Err;
  Time CheckedAt{};
  // Whether the Git state the answer rests on is unchanged, when that check began, an error.
  std::function<std::tuple<bool, Time, Error>(const Context&)> Current;
  // Whether the path's work tree is still Root.
  std::function<std::pair<bool, Error>(const Context&)> CurrentRoot;
};
using OwnerBatchFunc =
    std::function<std::vector<Ownership>(const Context&, const std::vector<std::string>&)>;
struct OwnerAnswer {
  std::string Root;
  bool Tracked = false;
  Error Err;
};

// ---- Records of the graveyard size limit, carried by the results.
struct QuotaOverflow {
  int64_t ProposalID = 0;
  std::string Path;
  int64_t ItemBytes = 0;
  int64_t MaxBytes = 0;
};

struct QuotaEvictionItem {
  int64_t ID = 0;
  std::string Path;
  int64_t Size = 0;
  Time BuriedAt{};
};

struct GraveResult;

struct QuotaEviction {
  int64_t MaxBytes = 0;
  int64_t BeforeBytes = 0;
  int64_t AfterBytes = 0;
  int64_t FreedBytes = 0;
  int64_t PurgedCount = 0;
  int64_t FailedCount = 0;
  std::vector<QuotaEvictionItem> Items;
  std::vector<GraveResult> Results;
  std::string graveyardHash;  // not serialised
};

// ---- Per-reference and per-item results.

// The result of registration and lifespan changes (named apart from yeld::Result).
struct ItemResult {
  std::string Ref;
  std::string Action;
  std::optional<ledger::Item> Item;
  std::string Error;
  ::yeld::Error Err;  // not serialised
};

// The result of burying, resurrecting, purging and extending graves.
struct GraveResult {
  ::yeld::Error Err;  // not serialised
  std::string Ref;
  std::string Action;
  std::optional<ledger::Burial> Burial;
  std::string Path;
  std::string Grave;
  std::string Detail;
  std::string Error;
  std::string Warning;
  int64_t RecoveryCount = 0;
  int64_t RecoveryOmitted = 0;
  std::optional<lifecycle::QuotaOverflow> QuotaOverflow;
  std::optional<lifecycle::QuotaEviction> QuotaEviction;

  int64_t BurialSize() const { return Burial ? Burial->Size : 0; }
};

// The result of settling one item.
struct Outcome {
  ledger::Item Item;
  std::string Action;
  std::string Path;
  std::string Grave;
  std::optional<fs::Identity> GraveID;
  int64_t Size = 0;
  std::string Detail;
  std::optional<ledger::Burial> Burial;
  std::optional<lifecycle::QuotaOverflow> QuotaOverflow;
  std::optional<lifecycle::QuotaEviction> QuotaEviction;
  // Internal, never serialised.
  ::yeld::Error err;          // stops the caller (a per-item failure is an action instead)
  std::string retryCommand;   // what a user runs to finish an interrupted grave move
  bool searched = false;      // the guard has already walked the directory
  std::shared_ptr<lifespanSnapshot> lifespans;
};

// The per-item outcomes of a sweep or of a vanished-item pass, with the run's error. Outcomes
// gathered before a failure come with it; errors made only of audit-log failures never stop a
// run and are returned joined.
struct Outcomes {
  std::vector<Outcome> outcomes;
  Error err;
};

// ---- The service.

struct Service;

// The graveyard size limit's steps, which the quota library above the engine supplies
// (GraveyardQuota). The engine, the sweep and the purge run call them through the service's
// record; without them nothing is measured against the limit and nothing is evicted.
struct QuotaSteps {
  // Before an object moves: true when the size check took the item over (it must not move).
  std::function<std::pair<bool, Outcome>(const Service&, bool preview, std::string_view reason,
                                         Outcome out)>
      checkBurial;
  // After a burial of paths or tracked items; may attach the eviction to a result.
  std::function<::yeld::Error(const Service&, std::vector<GraveResult>& results)> afterBury;
  // After a sweep (a preview only projects the eviction).
  std::function<std::pair<std::vector<Outcome>, ::yeld::Error>(
      const Service&, std::vector<Outcome> outcomes, bool preview)>
      afterSweep;
  // At the end of a purge run of due graves, under its graveyard.lock: the results of the
  // eviction to list after the run's own (`soFar`), and its error.
  std::function<std::pair<std::vector<GraveResult>, ::yeld::Error>(
      const Service&, bool dryRun, const std::vector<GraveResult>& soFar)>
      afterPurge;
};

// The steps of containers and other external resources, which their library above the engine
// supplies (ContainerSteps). Without them such items stay tracked and untouched, and their
// graves are neither resurrected nor purged.
struct ExternalSteps {
  // Settles the journal's unfinished stops, stops the due containers, then takes every
  // container item out of the snapshot.
  std::function<std::pair<std::vector<Outcome>, ::yeld::Error>(const Service&, ledger::State&,
                                                               bool preview)>
      sweepContainers;
  std::function<Outcome(const Service&, bool preview, std::string_view reason,
                        const ledger::Item&)>
      stopContainer;
  std::function<::yeld::Error(const Service&, GraveResult&, const ledger::Burial&)>
      resurrectContainer;
  std::function<::yeld::Error(const Service&, GraveResult&, bool dryRun)> purgeContainer;
  // Before a container item's lifespan changes.
  std::function<::yeld::Error(const Service&, const ledger::State&, const ledger::Item&)>
      checkMutation;
  // The provider of the kind "container"; null when none.
  std::shared_ptr<const extres::Provider> containers;
  // Docker volumes (VolumeSteps adds them): the sweep's step, the burial of one item, the
  // resurrection and the purge of one grave, and the provider of the kind "docker-volume".
  std::function<std::pair<std::vector<Outcome>, ::yeld::Error>(
      const Service&, ledger::State&, bool preview, const std::set<int64_t>& skip)>
      sweepDockerVolumes;
  std::function<Outcome(const Service&, bool preview, std::string_view reason,
                        const ledger::Item&)>
      settleDockerVolume;
  std::function<::yeld::Error(const Service&, GraveResult&, const ledger::Burial&)>
      resurrectDockerVolume;
  std::function<::yeld::Error(const Service&, GraveResult&, bool dryRun)> purgeDockerVolume;
  std::shared_ptr<const extres::Provider> volumes;

  // The same steps for the resources of the other provider kinds, and their providers.
  std::function<std::pair<std::vector<Outcome>, ::yeld::Error>(const Service&, ledger::State&,
                                                               bool preview)>
      sweepExternal;
  std::function<Outcome(const Service&, bool preview, std::string_view reason,
                        const ledger::Item&)>
      stopExternal;
  std::function<::yeld::Error(const Service&, GraveResult&, const ledger::Burial&)>
      resurrectExternal;
  std::function<::yeld::Error(const Service&, GraveResult&, bool dryRun)> purgeExternal;
  std::function<::yeld::Error(const Service&, const ledger::State&, const ledger::Item&)>
      checkExternalMutation;
  extres::Registry resources;
};

struct Service {
  // ---- Options: the settings taken from the configuration, set once when the program opens
  // the service (OptionsFrom) and read by every operation.
  struct Options {
    std::string Mode;               // "graveyard" or "recycle"
    Duration Retention{};           // how long a grave is kept (retention() gives the default)
    int64_t GraveyardMaxBytes = 0;  // the graveyard size limit; 0 for none
    Duration WatchStableWindow{};   // how long a watched folder's child must stay unchanged
    bool WatchFileProposals = false;  // files in watched folders are proposed, not buried
    bool SessionSummary = false;
    bool SessionCleanup = false;
    std::string ProposalMode;       // empty reads as "off" (Proposals())
  };
  Options options;

  // ---- Collaborators: what the service acts through, handed in by the program that opens it
  // (the store, the guard, the file system, the clock and the callbacks of the libraries above
  // the engine), with the waits and limits a test may shorten.
  ledger::Store Store;
  guard::Guard Guard;
  fs::FS* FS = nullptr;
  std::function<Time()> Now;
  std::function<void(const Service&)> AfterChange;
  // How long a burial waits for a running sweep to end before it gives up.
  std::chrono::milliseconds SweepWait = std::chrono::seconds(10);
  // How long the walk of a folder being buried may take under the store lock before the folder
  // is inventoried outside it.
  std::chrono::milliseconds LockedInventoryTime = std::chrono::milliseconds(50);
  // The last "(resurrected N)" name a resurrection tries before it leaves the object buried.
  int LastResurrectName = 1000;
  std::shared_ptr<const QuotaSteps> Quota;
  std::shared_ptr<const ExternalSteps> External;
  std::function<OwnerAnswer(const std::string& path)> Owner;
  OwnerBatchFunc OwnerBatch;
  std::function<OwnerBatchFunc(const Context&, const std::vector<std::string>&,
                               std::map<std::string, std::string>&)>
      PrepareOwners;
  std::function<::yeld::Error(const std::string& project, const std::string& path, bool dir)>
      Recheck;
  // Automatic registration's exemptions and receipts. The library that keeps them sits above
  // the engine, so the engine reaches them through these; unset, an exemption recorded for the
  // object's identity holds and is never pruned.
  struct Automatic {
    std::function<::yeld::Error(const Service&)> prune;
    std::function<void(const Service&, ledger::State&, const fs::Identity*, const std::string&)>
        spare;
    std::function<void(const Service&, ledger::State&, const ledger::Item&)> forget;
    std::function<::yeld::Result<bool>(const Service&, const ledger::State&, const std::string&,
                                       const fs::Identity&)>
        exempt;
  };
  Automatic automatic;
  // Steps a test can stop or fail an operation at; nothing in the system sets them.
  struct Hooks {
    // Told the name of each step of a grave move or a resurrection as it completes; an error it
    // returns fails the operation there.
    std::function<::yeld::Error(std::string_view step)> afterBurialStep;
  };
  Hooks hooks;

  // ---- The operation: what lives for one operation only, set on the copy the operation makes,
  // never on the application's record.
  struct Operation {
    // Keyed graveyard roots whose owner marker was confirmed during the operation.
    std::shared_ptr<std::set<std::string>> confirmedOwners;
    // Owner markers are only read, never written.
    bool readOnlyOwners = false;
    // The deletion batch every burial of the operation carries (BeginBurial).
    std::shared_ptr<const ledger::BurialOperation> burialOperation;
    // The watch-burial proposal whose approval the operation carries out.
    std::shared_ptr<const ledger::Proposal> approvedWatch;
    // The identity the one path being buried must still have.
    std::optional<fs::Identity> expectedIdentity;
    // The caller's check of each path before it is buried (BuryDeletionChecked).
    std::function<std::pair<bool, ::yeld::Error>(const std::string& path)> deletionCheck;
    // The volume roots already resolved (withVolumeRoots); null resolves every path anew.
    std::shared_ptr<internal::volumeRoots> volumes;
  };
  Operation op;

  // A copy whose store's lock waits follow the context.
  Service WithContext(const Context& ctx) const;
  // The proposal mode, "off" when unset.
  std::string Proposals() const;

  // A copy carrying a new burial operation (deletion batch). Writes nothing.
  ::yeld::Result<Service> BeginBurial(const std::string& session,
                                      const std::string& project) const;
  struct LastBurial {
    std::vector<std::string> refs;          // burial IDs of the latest batch, ascending
    std::vector<GraveResult> resurrected;   // members whose resurrection is committed
  };
  ::yeld::Result<LastBurial> LastBurialRefs(const std::string& session,
                                            const std::string& project) const;

  // Buries paths now, whatever their lifespan: one result per path (then recovery receipts).
  struct BuryResults {
    std::vector<GraveResult> results;
    ::yeld::Error err;
  };
  BuryResults Bury(const std::vector<std::string>& paths, bool force,
                   const std::string& note) const;
  BuryResults BuryDeletion(const std::vector<std::string>& paths, bool force,
                           const std::string& note) const;
  BuryResults BuryDeletionChecked(
      const std::vector<std::string>& paths, bool force, const std::string& note,
      std::function<std::pair<bool, ::yeld::Error>(const std::string& path)> check) const;

  // Brings buried objects back by reference (a burial ID, with or without "#", or a path): one
  // result per reference, in order. The error is empty when every reference was handled, even
  // if some failed; otherwise it is the failure that ended the batch (the references after it
  // read "not executed"), joined with audit-log failures.
  BuryResults Resurrect(const std::vector<std::string>& refs) const;

  struct Summary;
  ::yeld::Result<Summary> Summarize() const;
};

// The ledger condensed for the statistics output.
struct Service::Summary {
  int64_t Tracked = 0;
  std::optional<Time> NextDue;
  int64_t Graves = 0;
  int64_t GraveBytes = 0;
  int64_t GraveQuotaBytes = 0;
  int64_t GraveMaxBytes = 0;
  int64_t QuotaPendingCount = 0;
  std::optional<Time> NextPurge;
  ledger::Stats Lifetime;
};
using Summary = Service::Summary;

// ---- Small operations every part of the component uses.

// The current time: Now when set, else the system clock.
Time now(const Service& s);
Duration retention(const Service& s);          // 7 days when not positive
Duration watchStableWindow(const Service& s);  // 600 seconds when not positive
bool recycleMode(const Service& s);            // Mode is exactly "recycle"
// Calls AfterChange unless it is unset or the store's context has ended.
void notifyChange(const Service& s);
// A copy whose store raises a change flag, and the finishing function that notifies the change
// when the flag was raised. The copy resolves volume roots once (withVolumeRoots).
std::pair<Service, std::function<void()>> trackChanges(const Service& s);
// A copy that remembers the volume roots it resolves for the rest of the operation (kept when
// already set).
Service withVolumeRoots(const Service& s);
// The volume root of a path (pathutil::VolumeRoot), through the operation's memory if any.
std::string volumeRootOf(const Service& s, std::string_view path);
// A copy whose store context keeps the caller's values but can no longer be cancelled.
Service withoutCancel(const Service& s);
// The store's context, or the background context.
Context storeContext(const Service& s);

// Runs the step callback, if any.
::yeld::Error afterStep(const Service& s, std::string_view step);

}  // namespace yeld::lifecycle
