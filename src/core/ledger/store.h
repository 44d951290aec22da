// Store: the handle on the ledger of one data directory, shared by the command-line program, the
// daemon and the window, which are kept apart only by the lock files below.
//
// Lock files of the data directory, outermost first (no lock is re-entrant; a function run under
// a lock must not take the same lock again through any store operation):
//   sweep.lock, proposals.lock   only ever tried (TryLockExclusive), never waited for
//   graveyard.lock               grave operations
//   audit-outbox.lock            delivery of the audit outbox
//   store.lock                   store.json and the snapshot it names; shared for reads
//   audit.lock                   taken while store.lock is held
//   grave-notice-paths.lock      only tried, while a save holds store.lock
// A lock file is created when missing and never deleted; holding the lock means holding a
// byte-range lock on its first byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fileio/fileio.h"
#include "core/ledger/observation.h"
#include "core/ledger/state.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::ledger {

inline constexpr std::string_view kSweepLock = "sweep.lock";
inline constexpr std::string_view kProposalsLock = "proposals.lock";
inline constexpr std::string_view kGraveyardLock = "graveyard.lock";
inline constexpr std::string_view kAuditOutboxLock = "audit-outbox.lock";
inline constexpr std::string_view kStoreLock = "store.lock";
inline constexpr std::string_view kAuditLock = "audit.lock";
inline constexpr std::string_view kGraveNoticeLock = "grave-notice-paths.lock";
inline constexpr std::string_view kObservationsLock = "observations.lock";
inline constexpr std::string_view kStoreFile = "store.json";
inline constexpr std::string_view kAuditFile = "audit.jsonl";
inline constexpr std::string_view kGraveNoticeFile = "grave-notice-paths.json";
inline constexpr std::string_view kOwnerFile = ".velmoria-data";
// The graveyard root of the data directory's own volume, where the lifecycle makes its graves.
inline constexpr std::string_view kGraveyardFolder = "graveyard";

// The daemon's cache of replayed state; only the daemon attaches one.
struct residentCache;
struct Store;

// A change of the ledger: edits the loaded state, or returns an error to refuse (then nothing is
// written). It runs while store.lock is held and must not call a store operation that takes
// store.lock again.
using Change = std::function<Error(State&)>;
// A change of the restore cleanups alone.
using CleanupsChange = std::function<Error(std::vector<RestoreCleanup>&)>;
// A guard made by GuardItems: runs an action under the shared store.lock once the items pass.
using ItemsGuard = std::function<Error(const std::function<Error()>& action)>;

// Figures of the committed graveyard.
struct GraveyardSummary {
  int64_t Count = 0;       // burials (restore cleanups are not counted)
  int64_t Bytes = 0;       // their recorded sizes
  int64_t LocalBytes = 0;  // sizes of files and folders that count against the size limit
  Time NextPurge{};        // the earliest purge time; zero when there are no burials

  friend bool operator==(const GraveyardSummary&, const GraveyardSummary&) = default;
};

struct SummaryRead {
  State state;
  GraveyardSummary summary;
};

// A small value that callers copy freely. Set Home and change the rest only through the With
// options, each of which returns a changed copy. Copies share what the pointer fields point to,
// so a flag raised through one copy is seen by whoever installed it. The lower-case fields are
// the ledger's own bookkeeping.
struct Store {
  std::shared_ptr<residentCache> resident;
  bool rememberReplay = false;
  State* replayState = nullptr;
  // Raised whenever a write of store.json commits.
  bool* changed = nullptr;
  // The data directory.
  std::string Home;
  // The zero time means no deadline: lock waits then last as long as they take.
  Time lockDeadline{};
  yeld::Context ctx;
  bool* auditPending = nullptr;
  int64_t* auditLines = nullptr;
  // Told how long store.lock was held.
  std::function<void(Duration)> observeLock;

  Store WithContext(yeld::Context context) const;
  Store WithDeadline(Time deadline) const;
  Store WithChangeFlag(bool* flag) const;
  Store WithAuditCounter(int64_t* counter) const;
  Store WithLockObserver(std::function<void(Duration)> observer) const;
  // The store's context (one that never ends when none was set).
  yeld::Context Context() const { return ctx; }
  Time LockDeadline() const { return lockDeadline; }

  // Runs fn holding the lock file `name` of the data directory, shared or exclusive, creating
  // the data directory and the lock file when missing. While the store's context can end (it is
  // cancellable or a lock deadline is set) the lock is tried every 10 ms until the context ends;
  // otherwise the wait lasts until the lock is granted. A context that has ended before the lock
  // is tried, or by the time it is granted, gives the context's error unwrapped and fn does not
  // run. Failures read "create data directory: ..." and "lock <name>: ...". Otherwise fn's error.
  Error WithLock(std::string_view name, bool exclusive, const std::function<Error()>& fn) const;
  // Tries the lock file `name` of the data directory once, without waiting: acquired false when
  // it is held elsewhere. As WithLock, it creates what is missing and opens the lock file beneath
  // the data directory's handle, never through a link; it knows nothing of the context.
  Result<fileio::TryLock> TryLock(std::string_view name, bool exclusive = true) const;

  // The path of a file of the data directory.
  std::string PathOf(std::string_view name) const;

  // ---- Reading the whole ledger (hot and cold part), normalised.
  // Without a lock deadline: store.lock exclusive, and a ledger whose normalisation produced
  // audit events (merged items, policies returned to pending) is saved and the events recorded.
  // With a deadline: store.lock shared, never writes.
  Result<State> Read() const;
  // As Read, for a caller that only looks at the state and hands it back, unchanged, through
  // GiveBack once it is done: the next update then need not decode the snapshot again, and the
  // process keeps no second copy of it meanwhile.
  Result<State> ReadLent() const;
  void GiveBack(State&& state) const;
  // store.lock shared; never writes.
  Result<State> ReadSnapshot() const;
  // As ReadSnapshot, for a view that writes nothing: of the safety index it checks only what
  // such a view takes from it (the volumes and the largest ID), not the keys by which commands
  // that do not read the snapshot look burials up.
  Result<State> ReadGraveyardView() const;
  // The whole ledger without any lock, normalised, never written; for diagnostics.
  Result<State> Inspect() const;
  // Modification time of store.json; the zero time when it cannot be read.
  Time ModTime() const;
  // Brings the cold part referenced by a hot-only state into it (no lock of its own).
  Error LoadGraveyard(State& state) const;
  // The same, skipped when the safety index shows that the reference (an ID or a path) cannot
  // name a burial of the snapshot.
  Error LoadGraveyardForReference(State& state, std::string_view reference) const;

  // ---- Updating. Each runs one locked read-modify-write; a change that changes nothing writes
  // nothing (except that the first update creates store.json).
  // Changes that touch burials, restore cleanups, intents or references.
  Error UpdateGraveyard(const Change& change) const;
  Error Update(const Change& change) const { return UpdateGraveyard(change); }
  // An UpdateGraveyard whose change sees the restore cleanups alone: the burials' text of a
  // snapshot this process wrote is kept as it is.
  Error UpdateRestoreCleanups(const CleanupsChange& change) const;
  // Always writes, and first makes the referenced snapshot durable; used before irreversible
  // steps.
  Error Confirm(const Change& change) const;
  // Changes of the hot part only: store.json alone is rewritten. A change of graveyard evidence
  // is refused with "hot transaction changed graveyard evidence; use UpdateGraveyard".
  Error UpdateHot(const Change& change) const;
  // As UpdateHot, with `alongside` run on another thread while the changed state is encoded and
  // written, once the change has made it: for work that reads only what the change produced
  // beside the state (texts to record or print once it is committed).
  Error UpdateHot(const Change& change, const std::function<void()>& alongside) const;

  // ---- Reading the hot part (burials and restore cleanups empty for a current ledger).
  // store.lock shared; inside a replay batch, a copy of the batch's state.
  Result<State> ReadHot() const;
  // As ReadHot, for a caller whose update is expected to follow: the state handed back unchanged
  // through GiveBack is taken by the next load instead of decoding store.json again while the
  // file is still the bytes read (copying the records would cost more than decoding them).
  Result<State> ReadHotForUpdate() const;
  // Without a lock when store.json is current; else ReadHot.
  Result<State> ReadCommittedHot() const;
  // Without a lock: the proposals, the projects' settings and the registration receipts of a
  // current store.json, its items (and everything else) left out undecoded, for telling quickly
  // whether anything concerns a caller that reads the whole hot part only then. None when the file
  // is missing, is not a current ledger or does not decode: the caller then reads it in full.
  Result<std::optional<State>> ReadNotices() const;
  // Runs view on the items under the shared store.lock.
  Error ViewItems(const std::function<Error(const std::vector<Item>&)>& view) const;
  // A guard that re-runs check on the items whenever store.json changed since its last check.
  // One guard serves one caller at a time.
  ItemsGuard GuardItems(std::function<Error(const std::vector<Item>&)> check) const;

  // ---- Summaries, without the lock on their common path.
  Result<SummaryRead> ReadSummary() const;
  // The state of ReadSummary, from store.json alone when it is current and needs no
  // normalisation (the snapshot is then not read); otherwise ReadSummary's. Where text is set and
  // the state came from store.json alone, *text is given the bytes it was decoded from, for a
  // caller that frees them later or never.
  Result<State> ReadActive(std::string* text = nullptr) const;
  // The daemon's view: ReadSummary's state, with the light reading of the snapshot memoised.
  Result<State> ReadActiveView() const;

  // ---- Audit log.
  // Appends the events to audit.jsonl under audit.lock; inside a replay batch, queues them in
  // the batch's outbox instead (refusing past the budget with ErrAuditBacklogFull).
  Error Record(std::vector<Event> events) const;
  // As Record, with the store's context made uncancellable (the lock deadline still applies);
  // for events of a change already committed.
  Error RecordCommitted(std::vector<Event> events) const;
  // The lines of events as Record appends them, encoded ahead (as while the change they record
  // is written); the first event that cannot be encoded ends them, with its failure.
  struct AuditText {
    std::string lines;
    Error failed;
  };
  static AuditText EncodeAudit(const std::vector<Event>& events);
  // As RecordCommitted, the events' lines encoded already by EncodeAudit.
  Error RecordCommitted(std::vector<Event> events, const AuditText& encoded) const;
  // The last n decodable events of audit.jsonl, oldest first; on a read error, the events so
  // far with the error.
  std::pair<std::vector<Event>, Error> History(int n) const;
  // Delivers the ledger's pending audit events to the log and removes them from the ledger.
  Error FlushAudit() const;
  // Opens an audit batch: the returned store collects whether any saved ledger owed audit
  // events, and finish delivers them once. On a store already in a batch: the same store, a
  // finish that does nothing, and false.
  struct AuditBatch;
  AuditBatch BeginAuditBatch() const;

  // ---- Resident replay (the daemon).
  Store WithResidentReplay() const;
  bool ResidentReplay() const { return resident != nullptr; }
  // Runs batch as one replay batch of hot changes and commits them over an unchanged
  // store.json. The batch works on the ledger only through UpdateHot, ReadHot and Record of the
  // store it is given.
  Error ReplayBatch(const std::function<Error(const Store&)>& batch) const;
  // Whether store.json is still as the last replay commit left it and that commit left nothing
  // to tell the agent.
  bool NoticesQuiet() const;

  // ---- Migration backups and the data-directory owner.
  Error PruneMigrationBackups(Time now) const;

  // ---- Grave-notice index.
  bool MightHaveBurial(std::string_view path) const;
  void RefreshGraveNoticeIndex() const;

  // ---- Observation queue.
  std::string ObservationDir() const;
  Error DeferObservations(const std::vector<Observation>& observations) const;
  std::pair<std::vector<Observation>, Error> DeferredObservations() const;
  // Counts a failed attempt; returns whether the observation was quarantined.
  std::pair<bool, Error> RetryObservation(Observation observation, Time now,
                                          const Error& cause) const;
  Error AcknowledgeObservation(const Observation& observation) const;
  bool HasDeferredObservations() const;
  Error ProbeObservationStore() const;
  Error WithObservationReplay(const std::function<Error()>& fn) const;
  Error CompleteObservation(const Observation& observation, Time now,
                            std::string_view reason) const;
  Error AcceptObservations(const std::vector<Observation>& observations) const;
  std::pair<ObservationQueueStatus, Error> InspectObservations() const;
};

struct Store::AuditBatch {
  Store store;
  std::function<Error()> finish;
  bool opened = false;
};

class dataDir;

// Whether a path (made absolute and cleaned as burial lookups do), or else an identity, may name
// a burial of the committed snapshot; never no for a real match. Yes whenever the cold part is
// loaded or there is no safety index: the caller then looks at the burials themselves.
bool GraveyardMayMatch(const State& state, std::string_view path, const fs::Identity* identity);

// Whether the file `name` of the directory is a snapshot of the ledger in that directory.
bool OwnedLedgerFile(const dataDir& dir, const std::string& name);
// Succeeds only when the owner marker, the ledger and its referenced snapshot belong together
// and to this very directory.
Error VerifyDataOwner(const dataDir& dir);

// The byte-range lock files, under the ledger's names, for lock files of any path (a link in the
// lock file's place is refused, links on the way to it are followed); they know nothing of a
// store's context or deadline. The data directory's own lock files go through Store::WithLock
// and Store::TryLock.
Result<fileio::Release> LockFile(const std::string& path, bool exclusive);
Result<fileio::TryLock> TryLockExclusive(const std::string& path);

Result<fileio::Release> lockFileContext(const yeld::Context& ctx, const std::string& path,
                                        bool exclusive);
// The whole file, read in shared mode with short retries.
Result<std::string> readShared(const std::string& path);

// Creates the data directory and its parents when missing; on Linux the data directory itself
// is made owner-only (0700).
Error createDataDir(const std::string& home);

}  // namespace yeld::ledger
