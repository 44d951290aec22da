// The ledger's JSON layouts in every version it has had.
//
// Versions 14 and lower keep burials inside store.json as plain records. Version 15 packs them:
// parent chains go into a shared table referred to by position. Version 16 also shares the
// operations, the (volume, serial) pairs of identities and the (project, session) origins.
// Versions 17 and 18 keep only the hot part in store.json and the packed burials (version 16
// rules) in the graveyard snapshot it references. Every save writes version 18.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ledger/state.h"
#include "jsonio/codec.h"

namespace yeld::ledger {

// The record of a ledger written by a newer version; recognise it with As<newerStoreError>.
struct newerStoreError {
  int64_t Version = 0;
  std::string Message() const;
};

// The plain twin of State: every field of State written as it is (burials inline).
struct plainState : State {};

// The packed identity of a burial's object or grave.
struct ledgerIdentity {
  jsonio::Raw Volume;  // inline volume root (versions up to 15)
  jsonio::Raw Serial;  // inline serial (versions up to 15)
  std::string FileID;
  std::optional<int64_t> VolumeRef;  // position in `volumes` (version 16 and later)
};

struct ledgerVolume {
  std::string Volume;
  uint64_t Serial = 0;

  friend bool operator==(const ledgerVolume&, const ledgerVolume&) = default;
};

struct ledgerOrigin {
  std::string Project;
  std::string Session;

  friend bool operator==(const ledgerOrigin&, const ledgerOrigin&) = default;
};

// How a burial's parents, operation, identities and origin are packed.
struct burialPacking {
  jsonio::Raw InlineParents;  // version 14 and lower
  std::optional<int64_t> ParentRef;
  jsonio::Raw InlineOperation;  // version 15 and lower
  std::optional<int64_t> OperationRef;
  std::optional<ledgerIdentity> PackedIdentity;
  std::optional<ledgerIdentity> PackedGraveID;
  jsonio::Raw InlineProject;  // version 15 and lower
  jsonio::Raw InlineSession;  // version 15 and lower
  std::optional<int64_t> OriginRef;
};

// A burial with its parents, operation, identities and origin packed. The base's Parents,
// Operation, Identity, GraveID, Project and Session are not part of this form.
struct ledgerBurial : Burial, burialPacking {};

// Whether a member was given, whatever its value (any JSON value reads). A snapshot packs by the
// version 16 rules, which refuse the inline members of the older layouts: of those, only whether
// one was given is kept.
struct givenMember {
  bool given = false;

  bool empty() const { return !given; }
};

// A packed identity as a snapshot's burial holds it.
struct snapshotIdentity {
  givenMember Volume;
  givenMember Serial;
  std::string FileID;
  std::optional<int64_t> VolumeRef;
};

// A burial's packing as a snapshot holds it, read as burialPacking reads but a fraction of its
// size: a long graveyard's packings are all made at once, beside its burials.
struct snapshotPacking {
  givenMember InlineParents;
  std::optional<int64_t> ParentRef;
  givenMember InlineOperation;
  std::optional<int64_t> OperationRef;
  std::optional<snapshotIdentity> PackedIdentity;
  std::optional<snapshotIdentity> PackedGraveID;
  givenMember InlineProject;
  givenMember InlineSession;
  std::optional<int64_t> OriginRef;
};
snapshotPacking snapshotPackingOf(burialPacking&& packing);

// A list of packed burials read as two lists side by side: each burial's own fields, and their
// packing, so that the burials are read straight into their places.
struct splitBurials {
  std::vector<Burial> own;
  std::vector<snapshotPacking> packing;
};

// A restore cleanup with its burial packed.
struct ledgerCleanup : RestoreCleanup {
  ledgerBurial PackedBurial;
};

// The packed form of a whole ledger: the hot fields of State, then the packed cold lists and
// the shared tables. Entries of the tables may be null in a file; such entries name nothing.
struct ledgerState : State {
  std::vector<ledgerBurial> PackedBurials;
  std::vector<ledgerCleanup> PackedCleanups;
  std::vector<ParentChain> ParentChains;
  std::vector<std::optional<BurialOperation>> Operations;
  std::vector<std::optional<ledgerVolume>> Volumes;
  std::vector<std::optional<ledgerOrigin>> Origins;
};

// The packed ledger at the state's own version rules, compact, without a final line feed. Used
// to compare a ledger before and after a change.
Result<std::string> marshalLedger(const State& state);
// Reads a ledger of any accepted version (store.json or a whole ledger). A version above the
// current one fails with newerStoreError, even when the rest does not decode.
Result<State> unmarshalLedger(std::string_view data);

// The conversions of the two cold lists into the packed form and back, shared with the
// graveyard snapshots. The packed state's own Burials and RestoreCleanups are left empty.
Result<ledgerState> packLedger(const State& state);
Result<State> unpackLedger(const ledgerState& packed);
Result<State> unpackLedger(ledgerState&& packed);
// The same for burials read split, completed in their places from their packing, and for
// restore cleanups, both by the tables and version rules of `tables`.
Error unpackSplitBurials(std::vector<Burial>& burials, std::vector<snapshotPacking>& packing,
                         const ledgerState& tables);
// One burial read split, completed from its packing as unpackSplitBurials completes each, its
// parents taken from `chains`: a list of the same chains as tables.ParentChains.
Error unpackSnapshotBurial(snapshotPacking& packing, const ledgerState& tables,
                           const std::vector<ParentChain>& chains, Burial& burial);
Result<std::vector<RestoreCleanup>> unpackLedgerCleanups(std::vector<ledgerCleanup>& packed,
                                                         const ledgerState& tables);

// The bytes of store.json for a state: the hot fields written plainly, without burials and
// restore cleanups, compact, with one final line feed.
Result<std::string> marshalHot(const State& state);

// The same bytes with where the text of each item stands in them, so that the bytes of the state
// with its items in another order can be put together without encoding it again.
struct hotText {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> items;  // [begin, end) of each item's object
};
Result<hotText> marshalHotText(const State& state);
// Encodes `items` as the next write of store.json encodes them, keeping each one's text for that
// write to take where the item is then as it is now; nothing is written. A caller with other
// work before its update does this on another thread meanwhile. A raised `stop` gives it up,
// keeping nothing new.
void prepareItemTexts(const jsonio::List<Item>& items, const std::atomic<bool>& stop);
// The bytes of text's state with item order[k] in place k.
std::string reorderedHot(const hotText& text, const std::vector<size_t>& order);
// The same, reusing text's own bytes, in place, where the order moves one item alone.
std::string reorderedHot(hotText&& text, const std::vector<size_t>& order);

}  // namespace yeld::ledger

namespace yeld::jsonio {

template <>
struct Schema<ledger::ledgerIdentity> {
  using T = ledger::ledgerIdentity;
  static constexpr auto fields = std::tuple{
      Field("volume", &T::Volume, kOmitEmpty),
      Field("serial", &T::Serial, kOmitEmpty),
      Field("fileId", &T::FileID),
      Field("volumeRef", &T::VolumeRef, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::ledgerVolume> {
  using T = ledger::ledgerVolume;
  static constexpr auto fields = std::tuple{
      Field("volume", &T::Volume),
      Field("serial", &T::Serial),
  };
};

template <>
struct Schema<ledger::ledgerOrigin> {
  using T = ledger::ledgerOrigin;
  static constexpr auto fields = std::tuple{
      Field("project", &T::Project, kOmitEmpty),
      Field("session", &T::Session, kOmitEmpty),
  };
};

// The fields a packed burial writes of the burial itself, then those of its packing.
namespace ledger_fields {
using B = ledger::Burial;
inline constexpr auto kBurialOwn = std::tuple{
      Field("kind", &B::Kind, kOmitEmpty),
      Field("container", &B::Container, kOmitEmpty),
      Field("volume", &B::Volume, kOmitEmpty),
      Field("external", &B::External, kOmitEmpty),
      Field("volumeArchiveDigest", &B::VolumeArchiveDigest, kOmitEmpty),
      Field("volumeHolderId", &B::VolumeHolderID, kOmitEmpty),
      Field("volumeEventStarted", &B::VolumeEventStarted, kOmitZero),
      Field("id", &B::ID),
      Field("path", &B::Path),
      Field("grave", &B::Grave),
      Field("longNames", &B::LongNames, kOmitEmpty),
      Field("isDir", &B::IsDir),
      Field("size", &B::Size),
      Field("buriedAt", &B::BuriedAt),
      Field("purgeAt", &B::PurgeAt),
      Field("reason", &B::Reason),
      Field("note", &B::Note, kOmitEmpty),
      Field("source", &B::Source, kOmitEmpty),
      Field("watchId", &B::WatchID, kOmitEmpty),
      Field("contains", &B::Contains, kOmitEmpty),
      Field("children", &B::Children, kOmitEmpty),
      Field("purgeAttempts", &B::PurgeAttempts, kOmitEmpty),
      Field("nextPurgeAttempt", &B::NextPurgeAttempt, kOmitZero),
      Field("lastPurgeError", &B::LastPurgeError, kOmitEmpty),
      Field("purgeIntent", &B::PurgeIntent, kOmitEmpty),
      Field("identityMismatch", &B::IdentityMismatch, kOmitEmpty),
};
}  // namespace ledger_fields

namespace ledger_fields {
using P = ledger::burialPacking;
inline constexpr auto kBurialPacking = std::tuple{
    Field("parents", &P::InlineParents, kOmitEmpty),
    Field("parentRef", &P::ParentRef, kOmitEmpty),
    Field("operation", &P::InlineOperation, kOmitEmpty),
    Field("operationRef", &P::OperationRef, kOmitEmpty),
    Field("identity", &P::PackedIdentity, kOmitEmpty),
    Field("graveId", &P::PackedGraveID, kOmitEmpty),
    Field("project", &P::InlineProject, kOmitEmpty),
    Field("session", &P::InlineSession, kOmitEmpty),
    Field("originRef", &P::OriginRef, kOmitEmpty),
};
}  // namespace ledger_fields

template <>
struct Codec<ledger::givenMember> {
  static constexpr std::string_view kName = "JSON";
  static bool Empty(const ledger::givenMember& v) { return v.empty(); }
  // Only ever read: snapshots are written from the burials themselves.
  static void Write(Writer& w, const ledger::givenMember&) { w.Null(); }
  static Error Read(Decoder&, const Value&, ledger::givenMember& v) {
    v.given = true;
    return Error();
  }
  static bool Stream(Reader& r, ledger::givenMember& v) {
    std::string_view raw;
    if (!r.Skip(&raw)) return false;
    v.given = true;
    return true;
  }
};

template <>
struct Schema<ledger::snapshotIdentity> {
  using T = ledger::snapshotIdentity;
  static constexpr auto fields = std::tuple{
      Field("volume", &T::Volume, kOmitEmpty),
      Field("serial", &T::Serial, kOmitEmpty),
      Field("fileId", &T::FileID),
      Field("volumeRef", &T::VolumeRef, kOmitEmpty),
  };
};

// The same keys as kBurialPacking, in the same order.
namespace ledger_fields {
using SP = ledger::snapshotPacking;
inline constexpr auto kSnapshotPacking = std::tuple{
    Field("parents", &SP::InlineParents, kOmitEmpty),
    Field("parentRef", &SP::ParentRef, kOmitEmpty),
    Field("operation", &SP::InlineOperation, kOmitEmpty),
    Field("operationRef", &SP::OperationRef, kOmitEmpty),
    Field("identity", &SP::PackedIdentity, kOmitEmpty),
    Field("graveId", &SP::PackedGraveID, kOmitEmpty),
    Field("project", &SP::InlineProject, kOmitEmpty),
    Field("session", &SP::InlineSession, kOmitEmpty),
    Field("originRef", &SP::OriginRef, kOmitEmpty),
};
}  // namespace ledger_fields

template <>
struct Schema<ledger::ledgerBurial> {
  static constexpr auto fields =
      std::tuple_cat(ledger_fields::kBurialOwn, ledger_fields::kBurialPacking);
};

namespace ledger_fields {
using C = ledger::RestoreCleanup;
inline constexpr auto kCleanupOwn = std::tuple{
    Field("kind", &C::Kind),
    Field("path", &C::Path, kOmitEmpty),
    Field("resurrect", &C::Restore, kOmitEmpty),
    Field("committedAt", &C::CommittedAt),
};
}  // namespace ledger_fields

template <>
struct Schema<ledger::ledgerCleanup> {
  using T = ledger::ledgerCleanup;
  static constexpr auto fields =
      std::tuple_cat(ledger_fields::kCleanupOwn, std::tuple{Field("burial", &T::PackedBurial)});
};

// The hot fields of State in their order; `burials` and `restoreCleanups` sit between `items`
// and `proposals` in the plain form and after `stats` in the packed one.
namespace ledger_fields {
using S = ledger::State;
inline constexpr auto kHotBeforeItems = std::tuple{
    Field("graveyard", &S::Graveyard, kOmitEmpty),
    Field("previousGraveyard", &S::PreviousGraveyard, kOmitEmpty),
    Field("graveyardIndex", &S::GraveyardIndex, kOmitEmpty),
    Field("graveyardGCCursor", &S::GraveyardGCCursor, kOmitEmpty),
    Field("dataId", &S::DataID, kOmitEmpty),
    Field("containerIntents", &S::ContainerIntents, kOmitEmpty),
    Field("externalIntents", &S::ExternalIntents, kOmitEmpty),
    Field("pendingAudit", &S::PendingAudit, kOmitEmpty),
    Field("version", &S::Version),
    Field("nextId", &S::NextID),
};
inline constexpr auto kHotHead =
    std::tuple_cat(kHotBeforeItems, std::tuple{Field("items", &S::Items)});
inline constexpr auto kHotTail = std::tuple{
    Field("proposals", &S::Proposals, kOmitEmpty),
    Field("watches", &S::Watches, kOmitEmpty),
    Field("watchExemptions", &S::WatchExemptions, kOmitEmpty),
    Field("autoExemptions", &S::AutoExemptions, kOmitEmpty),
    Field("observationReceipts", &S::ObservationReceipts, kOmitEmpty),
    Field("projects", &S::Projects, kOmitEmpty),
    Field("leftoverRejections", &S::LeftoverRejections, kOmitEmpty),
    Field("autoReceipts", &S::AutoReceipts, kOmitEmpty),
    Field("stats", &S::Stats),
};
}  // namespace ledger_fields

template <>
struct Schema<ledger::plainState> {
  using S = ledger::State;
  static constexpr auto fields =
      std::tuple_cat(ledger_fields::kHotHead,
                     std::tuple{
                         Field("burials", &S::Burials, kOmitEmpty),
                         Field("restoreCleanups", &S::RestoreCleanups, kOmitEmpty),
                     },
                     ledger_fields::kHotTail);
};

template <>
struct Schema<ledger::ledgerState> {
  using T = ledger::ledgerState;
  static constexpr auto fields =
      std::tuple_cat(ledger_fields::kHotHead, ledger_fields::kHotTail,
                     std::tuple{
                         Field("burials", &T::PackedBurials, kOmitEmpty),
                         Field("restoreCleanups", &T::PackedCleanups, kOmitEmpty),
                         Field("parentChains", &T::ParentChains, kOmitEmpty),
                         Field("operations", &T::Operations, kOmitEmpty),
                         Field("volumes", &T::Volumes, kOmitEmpty),
                         Field("origins", &T::Origins, kOmitEmpty),
                     });
};

}  // namespace yeld::jsonio
