#include <algorithm>
#include <cstring>

#include "core/fs/fs.h"
#include "core/ledger/decisions_schema.h"
#include "core/ledger/internal.h"
#include "core/ledger/validate.h"
#include "userdirs/sha256.h"

namespace yeld::jsonio {
template <>
struct Schema<ledger::graveyardSnapshot> {
  using T = ledger::graveyardSnapshot;
  static constexpr auto fields = std::tuple{
      Field("owner", &T::Owner),
      Field("version", &T::Version),
      Field("dataId", &T::DataID),
      Field("generation", &T::Generation),
      Field("burials", &T::Burials, kOmitEmpty),
      Field("restoreCleanups", &T::RestoreCleanups, kOmitEmpty),
      Field("parentChains", &T::ParentChains, kOmitEmpty),
      Field("operations", &T::Operations, kOmitEmpty),
      Field("volumes", &T::Volumes, kOmitEmpty),
      Field("origins", &T::Origins, kOmitEmpty),
  };
};
}  // namespace yeld::jsonio

namespace yeld::ledger {

namespace {

// Snapshots pack their burials by the version 16 rules whatever the ledger's version.
constexpr int64_t kPackingVersion = 16;

const Error errSnapshotMismatch("graveyard snapshot hash or reference mismatch");
const Error errSnapshotOwner("graveyard snapshot version, data owner or generation mismatch");

bool generationChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

bool wellFormedGeneration(std::string_view g) {
  return g.size() == 26 && std::all_of(g.begin(), g.end(), generationChar);
}

}  // namespace

Digest sha256(std::string_view bytes) {
  userdirs::Sha256 h;
  h.Update(bytes);
  return h.Finish();
}

std::string hexDigest(const Digest& digest) { return userdirs::HexDigest(digest); }

std::string sha256Hex(std::string_view bytes) { return hexDigest(sha256(bytes)); }

Result<State> graveyardSnapshot::state() const& { return graveyardSnapshot(*this).state(); }

Result<State> graveyardSnapshot::state() && {
  ledgerState packed;
  packed.Version = kPackingVersion;
  packed.PackedBurials = std::move(Burials);
  packed.PackedCleanups = std::move(RestoreCleanups);
  packed.ParentChains = std::move(ParentChains);
  packed.Operations = std::move(Operations);
  packed.Volumes = std::move(Volumes);
  packed.Origins = std::move(Origins);
  auto unpacked = unpackLedger(std::move(packed));
  if (!unpacked) return unpacked;
  State out;
  out.Version = Version;
  out.DataID = DataID;
  out.Burials = std::move(unpacked->Burials);
  out.RestoreCleanups = std::move(unpacked->RestoreCleanups);
  return out;
}

GraveyardReference referenceFor(const std::string& generation, std::string_view bytes) {
  return GraveyardReference{generation, "graveyard." + generation + ".json", sha256Hex(bytes)};
}

Result<std::string> marshalGraveyard(const std::string& generation, const State& state) {
  State cold;
  cold.Version = kPackingVersion;
  cold.Burials = state.Burials;
  cold.RestoreCleanups = state.RestoreCleanups;
  auto packed = packLedger(cold);
  if (!packed) return Fail(packed.error());
  graveyardSnapshot snap;
  snap.Owner = std::string(kSnapshotOwner);
  snap.Version = CurrentVersion;
  snap.DataID = state.DataID;
  snap.Generation = generation;
  snap.Burials = std::move(packed->PackedBurials);
  snap.RestoreCleanups = std::move(packed->PackedCleanups);
  snap.ParentChains = std::move(packed->ParentChains);
  snap.Operations = std::move(packed->Operations);
  snap.Volumes = std::move(packed->Volumes);
  snap.Origins = std::move(packed->Origins);
  return jsonio::MarshalExact(snap);
}

Result<State> decodeGraveyard(std::string_view bytes, const State& hot) {
  if (!hot.Graveyard || !wellFormedGraveyardReference(*hot.Graveyard) ||
      sha256Hex(bytes) != hot.Graveyard->Hash) {
    return Fail(errSnapshotMismatch);
  }
  graveyardSnapshot snap;
  if (Error err = jsonio::Unmarshal(bytes, snap)) return Fail(err);
  if (snap.Owner != kSnapshotOwner || snap.Version != hot.Version || snap.DataID.empty() ||
      snap.DataID != hot.DataID || snap.Generation != hot.Graveyard->Generation) {
    return Fail(errSnapshotOwner);
  }
  return std::move(snap).state();
}

bool normalizeSnapshotIdentities(State& state) {
  bool changed = false;
  auto norm = [&](std::optional<fs::Identity>& id) {
    if (!id) return;
    fs::Identity n = id->Normalized();
    if (n.Volume != id->Volume) {
      id = std::move(n);
      changed = true;
    }
  };
  for (Burial& b : state.Burials) {
    norm(b.Identity);
    norm(b.GraveID);
  }
  return changed;
}

Result<Digest> graveyardFingerprint(const State& state) {
  const std::string generation = state.Graveyard ? state.Graveyard->Generation : std::string();
  auto bytes = marshalGraveyard(generation, state);
  if (!bytes) return Fail(bytes.error());
  bytes->push_back('\n');
  return sha256(*bytes);
}

std::optional<GraveyardReference> copyGraveyardReference(
    const std::optional<GraveyardReference>& ref) {
  if (!ref) return std::nullopt;
  return GraveyardReference(*ref);
}

Error loadGraveyard(const Store& s, State& state) {
  if (state.graveyardLoaded || state.Version < 17 || !state.Graveyard) {
    state.graveyardLoaded = true;
    if (state.graveyardOriginal == Digest{}) {
      auto fp = graveyardFingerprint(state);
      if (!fp) return fp.error();
      state.graveyardOriginal = *fp;
    }
    return Error();
  }
  auto dir = dataDir::Open(s.Home);
  if (!dir) return Wrap(dir.error(), "read referenced graveyard snapshot");
  auto bytes = dir->Read(state.Graveyard->File);
  if (!bytes) return Wrap(bytes.error(), "read referenced graveyard snapshot");
  auto cold = decodeGraveyard(*bytes, state);
  if (!cold) return Wrap(cold.error(), "invalid referenced graveyard snapshot");

  State copy = state;
  copy.Burials = std::move(cold->Burials);
  copy.RestoreCleanups = std::move(cold->RestoreCleanups);
  if (!copy.GraveyardIndex || buildGraveyardIndex(copy) != *copy.GraveyardIndex) {
    return Error("graveyard safety index does not match committed snapshot");
  }
  copy.graveyardOriginal = sha256(*bytes);
  if (normalizeSnapshotIdentities(copy) || copy.Version < CurrentVersion) {
    auto fp = graveyardFingerprint(copy);
    if (!fp) return fp.error();
    copy.graveyardOriginal = *fp;
  }
  copy.graveyardLoaded = true;
  state = std::move(copy);
  return Error();
}

Error verifyMigratedGraveyard(const GraveyardReference& ref, std::string_view bytes,
                              const State& state) {
  State hot = state;
  hot.Graveyard = ref;
  auto decoded = decodeGraveyard(bytes, hot);
  if (!decoded) return decoded.error();
  hot.Burials = std::move(decoded->Burials);
  hot.RestoreCleanups = std::move(decoded->RestoreCleanups);
  auto again = marshalGraveyard(ref.Generation, hot);
  std::string_view want = bytes;
  if (want.ends_with('\n')) want.remove_suffix(1);
  if (!again || *again != want) return Error("graveyard snapshot changed recovery evidence");
  return Error();
}

Error publishGraveyard(const Store& s, const std::string& name, std::string_view bytes) {
  auto dir = dataDir::Open(s.Home);
  if (!dir) return dir.error();
  const std::string tmp = name + ".tmp";
  auto file = dir->Create(tmp, fileio::OpenMode::kCreateNew);
  if (!file) return file.error();
  Error err = file->WriteAll(bytes);
  if (!err) err = file->Sync();
  if (!err) err = dir->Link(tmp, name);
  if (!err) {
    err = file->Sync();
    if (!err) err = dir->Sync();
    if (err) err = Wrap(err, "confirm graveyard snapshot publication");
  }
  if (!err) err = dir->Remove(tmp);
  Error closed = file->Close();
  if (closed) err = err ? Join({err, closed}) : closed;
  return err;
}

Error writeGraveyard(const Store& s, State& state, bool migrating) {
  const std::string generation = randomName();
  auto bytes = marshalGraveyard(generation, state);
  if (!bytes) return bytes.error();
  bytes->push_back('\n');
  GraveyardReference ref = referenceFor(generation, *bytes);
  if (migrating) {
    if (Error err = verifyMigratedGraveyard(ref, *bytes, state)) return err;
  }
  if (Error err = publishGraveyard(s, ref.File, *bytes)) return err;
  state.PreviousGraveyard = copyGraveyardReference(state.Graveyard);
  state.Graveyard = ref;
  state.GraveyardIndex = buildGraveyardIndex(state);
  state.graveyardOriginal = sha256(*bytes);
  return Error();
}

Error confirmGraveyard(const Store& s, const State& state) {
  if (!state.Graveyard) return Error();
  auto dir = dataDir::Open(s.Home);
  if (!dir) return dir.error();
  auto file = dir->Create(state.Graveyard->File, fileio::OpenMode::kExisting);
  if (!file) return file.error();
  Error synced = file->Sync();
  Error closed = file->Close();
  if (synced && closed) return Join({synced, closed});
  return synced ? synced : closed;
}

bool graveyardSnapshotName(std::string_view name) {
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  if (!name.starts_with("graveyard.") || !name.ends_with(".json")) return false;
  name.remove_prefix(10);
  name.remove_suffix(5);
  return wellFormedGeneration(name);
}

std::vector<std::string> snapshotCollectionBatch(const Store& s, const State& state) {
  // Only a save over a ledger that named a snapshot collects: one loaded from a store.json that
  // named none (a legacy, replaced or emptied one) knows nothing of the snapshots beside it.
  if (!state.PreviousGraveyard) return {};
  auto dir = dataDir::Open(s.Home);
  if (!dir) return {};
  auto names = dir->List();
  if (!names) return {};
  std::vector<std::string> candidates;
  for (std::string& n : *names) {
    if (!graveyardSnapshotName(n)) continue;
    if (state.Graveyard && n == state.Graveyard->File) continue;
    if (state.PreviousGraveyard && n == state.PreviousGraveyard->File) continue;
    candidates.push_back(std::move(n));
  }
  std::sort(candidates.begin(), candidates.end());
  if (candidates.empty()) return {};
  const std::string& cursor = state.GraveyardGCCursor;
  auto it = std::lower_bound(candidates.begin(), candidates.end(), cursor);
  size_t start = static_cast<size_t>(it - candidates.begin());
  if (it != candidates.end() && *it == cursor) ++start;
  std::vector<std::string> batch;
  const size_t take = std::min<size_t>(2, candidates.size());
  for (size_t i = 0; i < take; ++i) batch.push_back(candidates[(start + i) % candidates.size()]);
  return batch;
}

bool ownedGraveyardSnapshot(const dataDir& dir, const std::string& name,
                            const std::string& data_id) {
  if (data_id.empty() || !graveyardSnapshotName(name)) return false;
  auto facts = dir.Stat(name);
  if (!facts || !facts->Regular) return false;
  auto bytes = dir.Read(name);
  if (!bytes) return false;
  graveyardSnapshot snap;
  if (jsonio::Unmarshal(*bytes, snap)) return false;
  if (snap.Owner != kSnapshotOwner || snap.Version != CurrentVersion) return false;
  if (snap.DataID != data_id || !wellFormedGeneration(snap.Generation)) return false;
  const std::string own = "graveyard." + snap.Generation + ".json";
  if (name != own && name != own + ".tmp") return false;
  return snap.state().has_value();
}

void collectGraveyardSnapshots(const Store& s, const std::vector<std::string>& names,
                               const State& state) {
  if (names.empty()) return;
  auto dir = dataDir::Open(s.Home);
  if (!dir) return;
  for (const std::string& name : names) {
    if (ownedGraveyardSnapshot(*dir, name, state.DataID)) (void)dir->Remove(name);
  }
}

bool OwnedLedgerFile(const dataDir& dir, const std::string& name) {
  auto bytes = dir.Read(std::string(kStoreFile));
  if (!bytes) return false;
  auto state = unmarshalLedger(*bytes);
  if (!state) return false;
  return ownedGraveyardSnapshot(dir, name, state->DataID);
}

}  // namespace yeld::ledger
