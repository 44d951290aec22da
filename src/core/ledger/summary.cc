/*
 * Gives the ledger's state with its burial count, sizes and next purge time without building full
 * graveyard records. store.json is decoded first; the snapshot it names is then read into reduced
 * records, matched by hash, owner and generation, and checked against the state's IDs and safety
 * index before it is summed. When a light check fails, the full graveyard loader is tried, then
 * Store::Read, so an error a caller sees comes from that last reading. A resident store also keeps
 * the last decoded snapshot for later reads.
 */
#include <fmt/format.h>

#include <set>

#include "core/ledger/internal.h"
#include "core/ledger/records_schema.h"

namespace yeld::ledger {

// A Ref is an index into a table of the same snapshot, not an ID; an absent one is valid.
struct graveyardSummaryBurial {
  std::string Grave;
  bool IsDir = false;
  Time BuriedAt{};
  std::string Reason;
  std::string Note;
  std::string Source;
  std::optional<ledgerIdentity> GraveID;
  bool LongNames = false;
  std::optional<int64_t> ParentRef;
  std::optional<int64_t> OperationRef;
  std::optional<int64_t> OriginRef;
  std::string Kind;
  int64_t ID = 0;
  std::string Path;
  std::optional<ledgerIdentity> Identity;
  int64_t Size = 0;
  Time PurgeAt{};
  std::vector<int64_t> Contains;
  std::optional<ledger::PurgeIntent> PurgeIntent;
};

struct graveyardSummaryCleanup {
  graveyardSummaryBurial Burial;
};

// The Raw tables stay undecoded: the light path asks only whether the entry a burial points at
// exists and is not null.
struct graveyardSummarySnapshot {
  std::string Owner;
  int64_t Version = 0;
  std::string DataID;
  std::string Generation;
  std::vector<graveyardSummaryBurial> Burials;
  std::vector<graveyardSummaryCleanup> RestoreCleanups;
  std::vector<std::optional<ledgerVolume>> Volumes;
  std::vector<jsonio::Raw> ParentChains;
  std::vector<jsonio::Raw> Operations;
  std::vector<jsonio::Raw> Origins;
};

}  // namespace yeld::ledger

namespace yeld::jsonio {
// The three specialisations must stand before the first Unmarshal of a snapshot, as a template
// cannot be specialised once it has been instantiated.
template <>
struct Schema<ledger::graveyardSummaryBurial> {
  using T = ledger::graveyardSummaryBurial;
  static constexpr auto fields = std::tuple{
      Field("grave", &T::Grave),
      Field("isDir", &T::IsDir),
      Field("buriedAt", &T::BuriedAt),
      Field("reason", &T::Reason),
      Field("note", &T::Note),
      Field("source", &T::Source),
      Field("graveId", &T::GraveID),
      Field("longNames", &T::LongNames),
      Field("parentRef", &T::ParentRef),
      Field("operationRef", &T::OperationRef),
      Field("originRef", &T::OriginRef),
      Field("kind", &T::Kind),
      Field("id", &T::ID),
      Field("path", &T::Path),
      Field("identity", &T::Identity),
      Field("size", &T::Size),
      Field("purgeAt", &T::PurgeAt),
      Field("contains", &T::Contains),
      Field("purgeIntent", &T::PurgeIntent),
  };
};
template <>
struct Schema<ledger::graveyardSummaryCleanup> {
  static constexpr auto fields =
      std::tuple{Field("burial", &ledger::graveyardSummaryCleanup::Burial)};
};
template <>
struct Schema<ledger::graveyardSummarySnapshot> {
  using T = ledger::graveyardSummarySnapshot;
  static constexpr auto fields = std::tuple{
      Field("owner", &T::Owner),
      Field("version", &T::Version),
      Field("dataId", &T::DataID),
      Field("generation", &T::Generation),
      Field("burials", &T::Burials),
      Field("restoreCleanups", &T::RestoreCleanups),
      Field("volumes", &T::Volumes),
      Field("parentChains", &T::ParentChains),
      Field("operations", &T::Operations),
      Field("origins", &T::Origins),
  };
};
}  // namespace yeld::jsonio

namespace yeld::ledger {

namespace {

using summaryFunc = std::function<Result<GraveyardSummary>(const State&)>;

struct committed {
  State state;
  GraveyardSummary summary;
};

constinit const Error::Sentinel kErrLightMismatch(
    "invalid referenced graveyard snapshot: graveyard snapshot hash or reference mismatch");
const Error errLightMismatch(kErrLightMismatch);

// Serves both reduced and full burials. `first` lets the first purge time stand without a
// comparison, as the starting NextPurge belongs to no burial: times 30, 10 and 20 give 30, then
// 10, and 10 stays. LocalBytes leaves out burials with a Kind or from a quota decision; Bytes
// includes them.
template <class B>
void addToSummary(GraveyardSummary& sum, const B& b, bool first) {
  ++sum.Count;
  sum.Bytes = SaturatingAdd(sum.Bytes, b.Size);
  if (b.Kind.empty() && b.Source != "quota-decision") sum.LocalBytes = SaturatingAdd(sum.LocalBytes, b.Size);
  if (first || b.PurgeAt < sum.NextPurge) sum.NextPurge = b.PurgeAt;
}

GraveyardSummary summaryFromState(const State& state) {
  GraveyardSummary sum;
  for (size_t i = 0; i < state.Burials.size(); ++i) addToSummary(sum, state.Burials[i], i == 0);
  return sum;
}

Result<graveyardSummarySnapshot> loadSummarySnapshot(const Store& s, const State& state) {
  const GraveyardReference& ref = *state.Graveyard;
  auto bytes = readData(s, ref.File);
  if (!bytes) return Fail(Wrap(bytes.error(), "read referenced graveyard snapshot"));
  // The hash is compared before decoding, so bytes other than those store.json committed to never
  // reach the decoder.
  if (sha256Hex(*bytes) != ref.Hash) return Fail(errLightMismatch);
  graveyardSummarySnapshot snap;
  if (Error err = jsonio::Unmarshal(*bytes, snap, jsonio::DecodeOptions{.strict = true})) {
    return Fail(Wrap(err, "invalid referenced graveyard snapshot"));
  }
  // An empty DataID is refused on its own, because two empty IDs would compare equal.
  if (snap.Owner != kSnapshotOwner || snap.Version != CurrentVersion || snap.DataID.empty() ||
      snap.DataID != state.DataID || snap.Generation != ref.Generation) {
    return Fail(Error(
        "invalid referenced graveyard snapshot: graveyard snapshot version, data owner or "
        "generation mismatch"));
  }
  auto check = [](const graveyardSummaryBurial& b, const std::optional<int64_t>& at,
                  const std::vector<jsonio::Raw>& table, std::string_view key) -> Error {
    if (!at) return Error();
    // The range is tested before the entry is read: with three entries, 0 to 2 are in range, while
    // -1 and 3 are refused without touching the table.
    if (*at < 0 || *at >= static_cast<int64_t>(table.size()) || table[*at].empty() ||
        table[*at].bytes == "null") {
      return Errorf("invalid referenced graveyard snapshot: burial #{} has invalid {} {}", b.ID,
                    key, *at);
    }
    return Error();
  };
  auto refs = [&](const graveyardSummaryBurial& b) -> Error {
    if (Error e = check(b, b.ParentRef, snap.ParentChains, "parentRef")) return e;
    if (Error e = check(b, b.OperationRef, snap.Operations, "operationRef")) return e;
    return check(b, b.OriginRef, snap.Origins, "originRef");
  };
  for (const auto& b : snap.Burials) {
    if (Error e = refs(b)) return Fail(e);
  }
  for (const auto& c : snap.RestoreCleanups) {
    if (Error e = refs(c.Burial)) return Fail(e);
  }
  return snap;
}

// Volume and serial come from the snapshot's volume table alone: an identity that also carries
// them inline is refused, as is a reference to a null slot.
Result<fs::Identity> resolveIdentity(const graveyardSummarySnapshot& snap,
                                     const ledgerIdentity& packed) {
  if (!packed.Volume.empty() || !packed.Serial.empty() || !packed.VolumeRef) {
    return Fail(Error("v18 identity requires a volumeRef without inline volume or serial"));
  }
  const int64_t ref = *packed.VolumeRef;
  if (ref < 0 || ref >= static_cast<int64_t>(snap.Volumes.size()) || !snap.Volumes[ref]) {
    return Fail(Errorf("identity has invalid volumeRef {}", ref));
  }
  return fs::Identity{snap.Volumes[ref]->Volume, snap.Volumes[ref]->Serial, packed.FileID};
}

// One set runs through all five lists, so an item #7 and a burial #7 are refused just as two items
// #7 are. Zero and negative IDs fail too.
Error validateSummaryIDs(const Store& s, const State& state,
                         const graveyardSummarySnapshot& snap) {
  std::set<int64_t> seen;
  auto take = [&](int64_t id) -> Error {
    if (id <= 0 || !seen.insert(id).second) {
      return Errorf("store {} is corrupt: invalid or duplicate id #{}", s.PathOf(kStoreFile), id);
    }
    return Error();
  };
  for (const Item& i : state.Items) {
    if (Error e = take(i.ID)) return e;
  }
  for (const Proposal& p : state.Proposals) {
    if (Error e = take(p.ID)) return e;
  }
  for (const WatchPolicy& w : state.Watches) {
    if (Error e = take(w.ID)) return e;
  }
  for (const auto& b : snap.Burials) {
    if (Error e = take(b.ID)) return e;
  }
  for (const auto& c : snap.RestoreCleanups) {
    if (Error e = take(c.Burial.ID)) return e;
  }
  return Error();
}

// Rebuilds the safety index from the snapshot and compares it with the one in store.json, which
// finds two files that disagree though each is well formed alone.
Error validateSummaryIndex(const State& state, const graveyardSummarySnapshot& snap) {
  graveyardIndex index;
  auto add = [&](const graveyardSummaryBurial& b, bool reserve) -> Error {
    if (b.GraveID) {
      auto grave = resolveIdentity(snap, *b.GraveID);
      if (!grave) return grave.error();
    }
    // The reduced record is not enough to check an object kind, so this error leads to the full
    // loader.
    if (!b.Kind.empty()) return Error("object kind requires full graveyard validation");
    Burial plain;
    plain.ID = b.ID;
    plain.Path = b.Path;
    plain.Contains = b.Contains;
    if (b.Identity) {
      auto id = resolveIdentity(snap, *b.Identity);
      if (!id) return id.error();
      plain.Identity = std::move(*id);
    }
    indexAdd(index, plain);
    // Must count as reservedAudit does when the index is written: burials only, hence `reserve` is
    // false for cleanups, and only purges that no intent covers.
    if (reserve && b.PurgeIntent && !coveredByIntent(state, b.ID)) ++index.ReservedAudit;
    return Error();
  };
  for (const auto& b : snap.Burials) {
    if (Error e = add(b, true)) return Wrap(e, "invalid referenced graveyard snapshot");
  }
  for (const auto& c : snap.RestoreCleanups) {
    if (Error e = add(c.Burial, false)) return Wrap(e, "invalid referenced graveyard snapshot");
  }
  // Has to follow the last add and precede the comparison, which is made on the compacted form.
  indexCompact(index);
  if (!state.GraveyardIndex || index != *state.GraveyardIndex) {
    return Error("graveyard safety index does not match committed snapshot");
  }
  return Error();
}

// Runs again even for a remembered snapshot, because both checks also depend on the state, which
// may have changed since.
Result<GraveyardSummary> summarize(const Store& s, const State& state,
                                   const graveyardSummarySnapshot& snap) {
  if (Error e = validateSummaryIDs(s, state, snap)) return Fail(e);
  if (Error e = validateSummaryIndex(state, snap)) return Fail(e);
  GraveyardSummary sum;
  for (size_t i = 0; i < snap.Burials.size(); ++i) addToSummary(sum, snap.Burials[i], i == 0);
  return sum;
}

// Gives nothing when neither the light nor the full loading can answer as things stand: an older
// version or pending normalisation events are left to Store::Read, which may save them. `fn` is
// called only with state.Graveyard set.
std::optional<committed> committedSummary(const Store& s, Result<loaded> hot,
                                          const summaryFunc& fn) {
  if (!hot || hot->state.Version != CurrentVersion || !hot->events.empty()) return std::nullopt;
  State& state = hot->state;
  if (!state.Graveyard) return committed{std::move(state), {}};
  if (auto sum = fn(state)) return committed{std::move(state), *sum};
  // The error of `fn` is dropped here, since the full loader may accept what the light path
  // refused.
  if (loadGraveyard(s, state)) return std::nullopt;
  // With the burials now loaded, their IDs are checked against the other records' and NextID is
  // raised above them.
  auto events = normalizeState(s, state);
  if (!events || !events->empty()) return std::nullopt;
  GraveyardSummary sum = summaryFromState(state);
  return committed{std::move(state), sum};
}

}  // namespace

std::optional<snapshotStamp> stampOf(const std::string& path) {
  auto facts = statPath(path);
  if (!facts) return std::nullopt;
  return snapshotStamp{facts->Size, facts->Modified, facts->FileKey};
}

// The result shares ownership, so a reader keeps its snapshot even if put replaces the remembered
// one meanwhile.
std::shared_ptr<const graveyardSummarySnapshot> snapshotMemo::get(
    const GraveyardReference& want, bool stamp_valid, const snapshotStamp& at) {
  std::lock_guard lock(mu);
  if (!stamp_valid || !ok || ref != want || stamp != at) return nullptr;
  return snap;
}

// Only one snapshot is remembered. All fields change under the lock, so get cannot pair a
// reference with another's snapshot.
void snapshotMemo::put(const GraveyardReference& at_ref, const snapshotStamp& at,
                       std::shared_ptr<const graveyardSummarySnapshot> reading) {
  std::lock_guard lock(mu);
  ref = at_ref;
  stamp = at;
  snap = std::move(reading);
  ok = true;
}

// The light attempt takes no store lock here: if a writer replaces the files in between, a missing
// snapshot or wrong hash fails it, and Read tries again under the lock.
Result<SummaryRead> Store::ReadSummary() const {
  const Store& s = *this;
  auto light = committedSummary(s, loadHot(s), [&](const State& state) {
    auto snap = loadSummarySnapshot(s, state);
    if (!snap) return Result<GraveyardSummary>(Fail(snap.error()));
    return summarize(s, state, *snap);
  });
  if (light) return SummaryRead{std::move(light->state), light->summary};
  auto full = Read();
  if (!full) return Fail(full.error());
  GraveyardSummary sum = summaryFromState(*full);
  return SummaryRead{std::move(*full), sum};
}

namespace {

Result<State> summaryState(const Store& s) {
  auto read = s.ReadSummary();
  if (!read) return Fail(read.error());
  return std::move(read->state);
}

}  // namespace

// `text` is set only when store.json alone answers; after the fallback it is as the caller left
// it. Asking for it selects loadHot, which can hand over the bytes.
Result<State> Store::ReadActive(std::string* text) const {
  // The items are all in store.json: a current one that needs no normalisation is the answer.
  std::string bytes;
  auto hot = text ? loadHot(*this, &bytes) : loadHotInPlace(*this);
  if (hot && hot->state.Version == CurrentVersion && hot->events.empty()) {
    if (text) *text = std::move(bytes);
    return std::move(hot->state);
  }
  return summaryState(*this);
}

Result<State> Store::ReadActiveView() const {
  if (resident) {
    const Store& s = *this;
    auto bytes = readData(s, kStoreFile);
    if (bytes) {
      auto memo = [&](const State& state) -> Result<GraveyardSummary> {
        // The stamp is taken before the file is read: if the file is replaced in between, the new
        // content is filed under the old stamp and the next lookup misses, rather than old content
        // passing for new.
        const auto stamp = stampOf(s.PathOf(state.Graveyard->File));
        auto hit = resident->snapshot.get(*state.Graveyard, stamp.has_value(),
                                          stamp.value_or(snapshotStamp{}));
        if (!hit) {
          auto snap = loadSummarySnapshot(s, state);
          if (!snap) return Fail(snap.error());
          hit = std::make_shared<const graveyardSummarySnapshot>(std::move(*snap));
          if (stamp) resident->snapshot.put(*state.Graveyard, *stamp, hit);
        }
        return summarize(s, state, *hit);
      };
      auto light = committedSummary(s, decodeHot(s, *bytes), memo);
      if (light) return std::move(light->state);
    }
  }
  return summaryState(*this);
}

}  // namespace yeld::ledger
