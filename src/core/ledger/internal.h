// The ledger's own steps, shared by its files: loading and saving, graveyard snapshots, the
// safety index, migration and ownership, hot updates and the caches of the daemon.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/datadir.h"
#include "core/ledger/format.h"
#include "core/ledger/store.h"
#include "jsonio/writer.h"

namespace yeld::ledger {

inline constexpr std::string_view kSnapshotOwner = "velmoria-graveyard-v1";
inline constexpr std::string_view kDataOwner = "velmoria-data-v1";

using Digest = std::array<uint8_t, 32>;
Digest sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
std::string hexDigest(const Digest& digest);

// ---- Loading and saving.

// A state with the audit events its normalisation produced.
struct loaded {
  State state;
  std::vector<Event> events;
};

// Store::WithLock, with the data directory's handle the lock was taken beneath given to fn.
Error withLockIn(const Store& s, std::string_view name, bool exclusive,
                 const std::function<Error(const dataDir&)>& fn);

// The hot file: an empty current ledger when store.json does not exist.
Result<loaded> loadHot(const Store& s);
// The same, keeping the bytes of store.json (left empty when there is none).
Result<loaded> loadHot(const Store& s, std::string* bytes);
// loadHot's reading, from store.json's text read in place where the system allows it (mapped.h)
// rather than a copy of it, for a reader that keeps nothing of the text.
Result<loaded> loadHotInPlace(const Store& s);
Result<loaded> decodeHot(const Store& s, std::string_view bytes);
// Drops the hot part a lending load kept for the update after it.
void forgetHot();
// After a commit that wrote `bytes` to store.json for the state: remembers those bytes, so that
// the state, handed over through keepWrittenHot once the commit is done with it, serves the next
// load of the same bytes in place of decoding them again.
void noteWrittenHot(const Store& s, const State& state, std::string bytes);
// Takes the hot part of a state whose bytes noteWrittenHot just remembered; false, leaving the
// state alone, when there is none.
bool keepWrittenHot(const Store& s, State& state);
// The same for an update that wrote nothing: the state as loaded from `bytes`, store.json's own.
void keepReadHot(const Store& s, std::string bytes, State state);
// Marks the state whose bytes noteWrittenHot just remembered as handed to the update's caller,
// who gives it back through takeBackWrittenHot; 0 when nothing awaits it. `checked`: the state is
// the one its update loaded (checked and normalised then) with only IDs taken, which leaves it
// as checking and normalising it would: given back, the next load of its bytes takes it as it is.
uint64_t handWrittenHot(const Store& s, bool checked = false);
void takeBackWrittenHot(const Store& s, uint64_t ticket, State&& state);
// Lends the state a reading decoded from `bytes`, store.json's own, as a lending load does: handed
// back unchanged, it is taken by the next update while the file is still those bytes.
void keepDecodedHot(const Store& s, std::string bytes, const State& state);
// Calls look with the state this process last wrote to store.json, kept for the next load, when
// `bytes` are what it wrote; false, without calling it, otherwise. The memo stays for that load.
bool lookAtWrittenHot(const Store& s, std::string_view bytes,
                      const std::function<void(const State&)>& look);
// Hot and cold part.
Result<loaded> load(const Store& s);
// How a load uses the process's remembered cold part of the snapshot it names: a copy of it
// (kCopy), a copy that also remembers what it had to decode (kRemember), or the remembered part
// itself, which is then no longer remembered (kTake: for a transaction, which remembers what it
// commits). kShow copies, for a reading that writes nothing, and checks of the safety index only
// what such a reading uses (shownIndexMatches). kLend is kRemember without the copy: the state
// holds the only decoded part until giveBackCold hands it back.
enum class coldUse { kCopy, kRemember, kTake, kShow, kLend };
Result<loaded> load(const Store& s, coldUse use);
Result<loaded> loadMigrated(const Store& s);
Result<loaded> loadMigrated(const Store& s, coldUse use);
Result<std::vector<Event>> normalizeState(const Store& s, State& state);
Error save(const Store& s, State& state);
Error saveHot(const Store& s, State& state, bool wrote_snapshot);
// Writes store.json's bytes for the state, and after a new snapshot the grave-notice index, then
// collects the batch of old snapshots.
Error writeHot(const Store& s, State& state, const std::string& bytes, bool wrote_snapshot,
               const std::vector<std::string>& batch);
bool storeExists(const Store& s);
// Orders the items by expiry, keeping the order of equal ones, as every save writes them.
void sortItems(State& state);
// The positions of the items in that order; empty when they are in it already.
std::vector<size_t> expiryOrder(const State& state);
// Puts item order[k] in place k.
void reorderItems(State& state, const std::vector<size_t>& order);
// A file of the data directory, read through its handle without following links.
Result<std::string> readData(const Store& s, std::string_view name);

// ---- Graveyard snapshots.

struct graveyardSnapshot {
  std::string Owner;
  int64_t Version = 0;
  std::string DataID;
  std::string Generation;
  splitBurials Burials;
  std::vector<ledgerCleanup> RestoreCleanups;
  std::vector<ParentChain> ParentChains;
  std::vector<std::optional<BurialOperation>> Operations;
  std::vector<std::optional<ledgerVolume>> Volumes;
  std::vector<std::optional<ledgerOrigin>> Origins;

  // A state holding only the snapshot's version, data ID and cold lists.
  Result<State> state() const&;
  Result<State> state() &&;
};

// The threads that share the decoding of a large ledger's or snapshot's long arrays.
const jsonio::Parallel& decodeThreads();
// The threads for decoding a text of this many bytes: decodeThreads, with more parts where the
// machine has the processors for a text of kLongLedgerFrom bytes or more.
inline constexpr size_t kLongLedgerFrom = size_t{16} << 20;
const jsonio::Parallel& decodeThreadsFor(size_t bytes);
// Grows the calling thread's heap at once by room for the records it is about to build from a
// large ledger, as each of decodeThreads' parts does.
void reserveHeap();

// The elements 0 ... n-1 of a long array written in chunks of `chunk`, side by side on up to 8
// threads once there are `threaded` chunks or more: each chunk's text as an array of its own, and
// each chunk's first failure. `element(w, i)` writes element i into its chunk's writer.
struct writtenChunks {
  std::vector<std::string> texts;
  std::vector<Error> errors;
};
writtenChunks writeInChunks(size_t n, size_t chunk, size_t threaded,
                            const std::function<void(jsonio::Writer&, size_t)>& element);
// The same into `out`, its lists sized before any chunk is written; `written`, where given, is
// told the number of each chunk written without a failure once its text stands in out.texts, on
// the thread that wrote it.
void writeInChunksInto(writtenChunks& out, size_t n, size_t chunk, size_t threaded,
                       const std::function<void(jsonio::Writer&, size_t)>& element,
                       const std::function<void(size_t)>& written);
// Appends the chunks' elements to `out`, without the chunks' brackets and with a comma between
// chunks, leaving room for `room_after` more bytes. A long text is copied by a few threads, each
// into its own stretch of the room made for all, so that its pages are first touched side by side.
void appendChunkElements(std::string& out, const std::vector<std::string>& texts,
                         size_t room_after);

GraveyardReference referenceFor(const std::string& generation, std::string_view bytes);
Result<std::string> marshalGraveyard(const std::string& generation, const State& state);
// As above, also telling where the burials' array ends in the text: what precedes that offset is
// the head and the burials alone.
Result<std::string> marshalGraveyard(const std::string& generation, const State& state,
                                     size_t* burials_end);
// marshalGraveyard's text in its parts (its head, its burials' chunks and what follows them),
// with the SHA-256 of the text followed by the line feed that ends its file made on a helper from
// the parts as they are written: waitForHash gives it (nothing when the hashing was stopped), and
// the hashing stops when the parts go. joinParts makes the text of them, in the memory of `room`
// where that has room enough (with burials_end as marshalGraveyard's), and partsMakeButGeneration
// tells whether they make `text`, a text that names `text_generation` where they name
// `generation`.
struct snapshotHashing;
Result<std::shared_ptr<snapshotHashing>> graveyardParts(const std::string& generation,
                                                        const State& state);
std::optional<Digest> waitForHash(snapshotHashing& hashing);
std::string joinParts(const snapshotHashing& parts, std::string room, size_t* burials_end);
bool partsMakeButGeneration(const snapshotHashing& parts, std::string_view generation,
                            std::string_view text, std::string_view text_generation);
// The text marshalGraveyard gives the state, made from `previous`, its text of a state with the
// same generation, data ID and burials, whose burials end at `burials_end`: only the restore
// cleanups and the tables are encoded anew.
Result<std::string> marshalGraveyardAfterBurials(std::string_view previous, size_t burials_end,
                                                 const State& state);
Result<State> decodeGraveyard(std::string_view bytes, const State& hot);
// As above, for bytes whose SHA-256 the caller has already made.
Result<State> decodeGraveyard(std::string_view bytes, const Digest& digest, const State& hot);
Error loadGraveyard(const Store& s, State& state);
// As loadGraveyard, also handing back the snapshot's bytes when it read them.
Error loadGraveyard(const Store& s, State& state, std::string* bytes);

// A snapshot's cold lists as loading leaves them, with the fingerprint loading gives them and
// the snapshot's own bytes.
struct coldPart {
  std::vector<Burial> burials;
  std::vector<RestoreCleanup> cleanups;
  Digest original{};
  std::string bytes;
  // Where the burials' array ends in `bytes` when this process encoded them from these lists
  // (marshalGraveyard's `burials_end`); 0 when they were read.
  size_t burialsEnd = 0;
};
// As above; a cold part taken from what the process remembers tells, in `own_burials_end`, where
// its burials end in the bytes it hands back when the process encoded them itself (else 0).
Error loadGraveyard(const Store& s, State& state, std::string* bytes, coldUse use,
                    size_t* own_burials_end = nullptr);
// Remembers the cold part of the snapshot the state names, whose file holds cold.bytes; a ledger
// of an older version, or one the daemon's resident store handles, is not remembered.
void rememberCold(const Store& s, const State& state, coldPart cold);
// Drops what is remembered, the hot part a lending load kept included, so that the next load
// decodes as a new process would.
void forgetCold();
// Forgets the keys the safety index was last built from, for tests.
void forgetKeys();
// Remembers again the cold part of a state loaded with kLend and not changed since, unless
// something else was remembered or forgotten meanwhile.
void giveBackCold(const Store& s, State&& state);
bool normalizeSnapshotIdentities(State& state);
Error writeGraveyard(const Store& s, State& state, bool migrating);
Error verifyMigratedGraveyard(const GraveyardReference& ref, std::string_view bytes,
                              const State& state);
// A new snapshot is published in two steps: its bytes are written to "<name>.tmp" and flushed
// (staged), then the file takes its name, durably, and the temporary name goes. A staged file
// that is not to be published is discarded. publishGraveyard takes both steps.
struct stagedGraveyard {
  dataDir dir;
  fileio::File file;
  std::string name;
};
Result<stagedGraveyard> stageGraveyard(const Store& s, const std::string& name,
                                       std::string_view bytes);
Error publishStaged(stagedGraveyard& staged);
void discardStaged(stagedGraveyard& staged);
Error publishGraveyard(const Store& s, const std::string& name, std::string_view bytes);
// Makes the referenced snapshot durable; nothing to do without one.
Error confirmGraveyard(const Store& s, const std::optional<GraveyardReference>& ref);
Result<Digest> graveyardFingerprint(const State& state);
std::optional<GraveyardReference> copyGraveyardReference(
    const std::optional<GraveyardReference>& ref);
std::vector<std::string> snapshotCollectionBatch(const Store& s, const State& state);
void collectGraveyardSnapshots(const Store& s, const std::vector<std::string>& names,
                               const State& state);
bool ownedGraveyardSnapshot(const dataDir& dir, const std::string& name,
                            const std::string& data_id);
bool graveyardSnapshotName(std::string_view name);

// ---- Safety index.

uint64_t graveyardKey(std::string_view text);
uint64_t graveyardIDKey(int64_t id);
uint64_t graveyardPathKey(std::string_view path);
uint64_t graveyardIdentityKey(const fs::Identity& identity);
void indexAdd(graveyardIndex& index, const Burial& burial);
// Sorts 64-bit keys ascending; for random keys such as hashes, by their digits.
void radixSort(std::vector<uint64_t>& keys);
void indexCompact(graveyardIndex& index);
// Whether a container or external intent of the state has the burial's ID as its subject.
bool coveredByIntent(const State& state, int64_t burial_id);
graveyardIndex buildGraveyardIndex(const State& state);
// Tells the loading of the snapshot ref names that index is its own (reservations aside).
void rememberGraveyardIndex(const GraveyardReference& ref, const graveyardIndex& index);
// The index of these cold lists, with the intents of the state.
graveyardIndex buildGraveyardIndex(const std::vector<Burial>& burials,
                                   const std::vector<RestoreCleanup>& cleanups,
                                   const State& intents);
// Whether the index has the volumes and the largest ID of these cold lists: all that a reading
// which writes nothing takes from it (its keys serve only those who do not load the lists).
bool shownIndexMatches(const std::vector<Burial>& burials,
                       const std::vector<RestoreCleanup>& cleanups, const graveyardIndex& index);

// ---- Migration and owner.

Error prepareLedgerMigration(const Store& s, State& state);
Error prepareDataOwner(const Store& s, State& state);

// What the name of a migration backup, "store.v<version>-<sha-256 in lower-case hex>.json.bak",
// tells; nothing for any other name.
struct migrationBackupName {
  int64_t version = 0;
  std::string hash;
};
std::optional<migrationBackupName> parseMigrationBackupName(std::string_view name);

// ---- Hot updates.

// Empty cold lists whose storage is watched across a change: any append, replacement, clearing
// to another list or reallocation shows.
struct coldSentinels {
  const Burial* burials = nullptr;
  const RestoreCleanup* cleanups = nullptr;

  static coldSentinels Install(State& state);
  bool Intact(const State& state) const;
};

Result<std::string> hotBoundary(const State& state);
Result<std::string> hotImage(const State& state);
Error checkHotMutation(const std::string& before, const std::optional<coldSentinels>& sentinels,
                       const State& after);
extern const Error errHotEvidence;

// ---- Audit.

Result<std::string> auditLine(const Event& event);

// ---- Grave-notice index.

// The grave-notice index of the state's burials, and its writing: from that text, when it was
// made beforehand (and is then moved from), or else made here.
Result<std::string> graveNoticeText(const State& state);
void writeGraveNoticeIndex(const Store& s, const State& state,
                           Result<std::string>* text = nullptr);

// ---- The daemon's caches.

struct snapshotStamp {
  int64_t size = 0;
  Time mod{};
  std::string file;  // the file's identity: a rewrite within the clock's granularity shows

  friend bool operator==(const snapshotStamp&, const snapshotStamp&) = default;
};

struct graveyardSummaryBurial;
struct graveyardSummarySnapshot;

struct snapshotMemo {
  std::mutex mu;
  GraveyardReference ref;
  snapshotStamp stamp;
  std::shared_ptr<const graveyardSummarySnapshot> snap;
  bool ok = false;

  std::shared_ptr<const graveyardSummarySnapshot> get(const GraveyardReference& ref,
                                                      bool stamp_valid,
                                                      const snapshotStamp& stamp);
  void put(const GraveyardReference& ref, const snapshotStamp& stamp,
           std::shared_ptr<const graveyardSummarySnapshot> snap);
};

struct quietMark {
  bool ok = false;
  int64_t size = 0;
  Time mod{};
  std::string file;
};

struct residentCache {
  std::mutex mu;
  std::string wire;
  State state;
  quietMark quiet;
  snapshotMemo snapshot;

  void put(const std::string& store_path, const std::string& bytes, const State& state);
  // Empties the cache; returns its state and whether the bytes equal the cached ones.
  std::pair<State, bool> take(const std::string* bytes);
};

std::optional<snapshotStamp> stampOf(const std::string& path);

}  // namespace yeld::ledger
