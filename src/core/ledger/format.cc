#include "core/ledger/format.h"
#include "core/ledger/decisions_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/fs/parallel.h"
#include "core/ledger/datadir.h"
#include "core/ledger/internal.h"
#include "core/ledger/spare_text.h"

namespace yeld::ledger {

namespace {

// Just the version of a ledger, read when the full decoding fails.
struct versionProbe {
  int64_t Version = 0;
};

}  // namespace

}  // namespace yeld::ledger

namespace yeld::jsonio {
template <>
struct Schema<ledger::versionProbe> {
  static constexpr auto fields = std::tuple{Field("version", &ledger::versionProbe::Version)};
};
}  // namespace yeld::jsonio

namespace yeld::ledger {

namespace {

// A snapshot's burials are read by a packing of their own, lighter than the ledger's: it must
// take the very keys the ledger's takes, in its order and by its rules for leaving them out.
template <class A, class B, size_t... I>
constexpr bool sameKeys(const A& a, const B& b, std::index_sequence<I...>) {
  return ((std::get<I>(a).key == std::get<I>(b).key &&
           std::get<I>(a).flags == std::get<I>(b).flags) &&
          ...);
}
template <class A, class B>
constexpr bool sameKeys(const A& a, const B& b) {
  constexpr size_t n = std::tuple_size_v<A>;
  return n == std::tuple_size_v<B> && sameKeys(a, b, std::make_index_sequence<n>());
}
static_assert(sameKeys(jsonio::ledger_fields::kSnapshotPacking,
                       jsonio::ledger_fields::kBurialPacking),
              "a snapshot's packing no longer reads the keys of the ledger's burial packing");
static_assert(sameKeys(jsonio::Schema<snapshotIdentity>::fields,
                       jsonio::Schema<ledgerIdentity>::fields),
              "a snapshot's packed identity no longer reads the keys of the ledger's");

}  // namespace

std::string newerStoreError::Message() const {
  return fmt::format("store was written by a newer Velmoria (version {})", Version);
}

namespace {

Error Newer(int64_t version) { return Error::Typed(newerStoreError{version}); }

// Builds the shared tables while burials are packed; positions follow first appearance.
class Packer {
 public:
  Packer(ledgerState& out, int64_t version) : out_(out), version_(version) {}

  Result<ledgerBurial> Pack(const Burial& b) {
    ledgerBurial lb;
    static_cast<Burial&>(lb) = b;
    lb.Parents.SetNull();
    lb.Operation.reset();
    lb.Identity.reset();
    lb.GraveID.reset();
    lb.Project.clear();
    lb.Session.clear();

    if (!b.Parents.IsNull()) {
      auto ref = Intern(parent_texts_, out_.ParentChains, b.Parents);
      if (!ref) return Fail(ref.error());
      lb.ParentRef = *ref;
    }
    if (b.Operation) {
      if (version_ >= 16) {
        auto ref = Intern(operation_texts_, out_.Operations, std::optional(*b.Operation));
        if (!ref) return Fail(ref.error());
        lb.OperationRef = *ref;
      } else {
        auto text = jsonio::Marshal(*b.Operation);
        if (!text) return Fail(text.error());
        lb.InlineOperation.bytes = std::move(*text);
      }
    }
    if (b.Identity) lb.PackedIdentity = PackIdentity(*b.Identity);
    if (b.GraveID) lb.PackedGraveID = PackIdentity(*b.GraveID);
    if (version_ >= 16) {
      if (!b.Project.empty() || !b.Session.empty()) {
        auto key = std::pair(b.Project, b.Session);
        auto [it, added] = origins_.try_emplace(key, static_cast<int64_t>(out_.Origins.size()));
        if (added) out_.Origins.push_back(ledgerOrigin{b.Project, b.Session});
        lb.OriginRef = it->second;
      }
    } else {
      if (!b.Project.empty()) jsonio::AppendString(lb.InlineProject.bytes, b.Project);
      if (!b.Session.empty()) jsonio::AppendString(lb.InlineSession.bytes, b.Session);
    }
    return lb;
  }

 private:
  template <class V>
  Result<int64_t> Intern(std::map<std::string, int64_t>& texts, std::vector<V>& table,
                         const V& value) {
    auto text = jsonio::Marshal(value);
    if (!text) return Fail(text.error());
    auto [it, added] = texts.try_emplace(std::move(*text), static_cast<int64_t>(table.size()));
    if (added) table.push_back(value);
    return it->second;
  }

  ledgerIdentity PackIdentity(const fs::Identity& id) {
    ledgerIdentity out;
    out.FileID = id.FileID;
    if (version_ >= 16) {
      auto key = std::pair(id.Volume, id.Serial);
      auto [it, added] = volumes_.try_emplace(key, static_cast<int64_t>(out_.Volumes.size()));
      if (added) out_.Volumes.push_back(ledgerVolume{id.Volume, id.Serial});
      out.VolumeRef = it->second;
    } else {
      jsonio::AppendString(out.Volume.bytes, id.Volume);
      out.Serial.bytes = fmt::format("{}", id.Serial);
    }
    return out;
  }

  ledgerState& out_;
  int64_t version_;
  std::map<std::string, int64_t> parent_texts_;
  std::map<std::string, int64_t> operation_texts_;
  std::map<std::pair<std::string, uint64_t>, int64_t> volumes_;
  std::map<std::pair<std::string, std::string>, int64_t> origins_;
};

template <class T>
const T* Entry(const std::vector<std::optional<T>>& table, int64_t ref) {
  if (ref < 0 || ref >= static_cast<int64_t>(table.size()) || !table[ref]) return nullptr;
  return &*table[ref];
}

// A snapshot's packing, which holds no inline values, is read by the version 16 rules.
template <class Packing>
constexpr bool kInlineValues =
    !std::is_same_v<Packing, snapshotPacking> && !std::is_same_v<Packing, snapshotIdentity>;

// Unpacks packed, moving its file ID out of it.
template <class PackedIdentity>
Result<fs::Identity> UnpackIdentity(int64_t version, PackedIdentity& packed,
                                    const ledgerState& tables) {
  fs::Identity id;
  id.FileID = std::move(packed.FileID);
  if constexpr (kInlineValues<PackedIdentity>) {
    if (version < 16) {
      if (packed.VolumeRef) return Fail(Error("legacy identity has a volumeRef"));
      if (!packed.Volume.empty()) {
        if (Error err = jsonio::Unmarshal(packed.Volume.bytes, id.Volume)) return Fail(err);
      }
      if (!packed.Serial.empty()) {
        if (Error err = jsonio::Unmarshal(packed.Serial.bytes, id.Serial)) return Fail(err);
      }
      return id;
    }
  }
  if (!packed.Volume.empty() || !packed.Serial.empty() || !packed.VolumeRef) {
    return Fail(
        Errorf("v{} identity requires a volumeRef without inline volume or serial", version));
  }
  const ledgerVolume* volume = Entry(tables.Volumes, *packed.VolumeRef);
  if (!volume) return Fail(Errorf("identity has invalid volumeRef {}", *packed.VolumeRef));
  id.Volume = volume->Volume;
  id.Serial = volume->Serial;
  return id;
}

// Completes b, which holds a packed burial's own fields, from its packing lb; its parents from
// `chains`, where given, a list of the same chains as the tables'.
template <class Packing>
Error UnpackBurialInto(int64_t version, Packing& lb, const ledgerState& tables, Burial& b,
                       const std::vector<ParentChain>* chains = nullptr) {
  const int64_t id = b.ID;
  if constexpr (!kInlineValues<Packing>) version = std::max<int64_t>(version, 16);

  if (lb.PackedIdentity) {
    auto identity = UnpackIdentity(version, *lb.PackedIdentity, tables);
    if (!identity) return identity.error();
    b.Identity = std::move(*identity);
  }
  if (lb.PackedGraveID) {
    auto grave = UnpackIdentity(version, *lb.PackedGraveID, tables);
    if (!grave) return grave.error();
    b.GraveID = std::move(*grave);
  }

  if (version <= 15) {
    if constexpr (kInlineValues<Packing>) {
      if (lb.OriginRef) return Errorf("legacy burial #{} has an originRef", id);
      if (!lb.InlineProject.empty()) {
        if (Error err = jsonio::Unmarshal(lb.InlineProject.bytes, b.Project)) return err;
      }
      if (!lb.InlineSession.empty()) {
        if (Error err = jsonio::Unmarshal(lb.InlineSession.bytes, b.Session)) return err;
      }
    }
  } else {
    if (!lb.InlineProject.empty() || !lb.InlineSession.empty()) {
      return Errorf("v{} burial #{} has inline origin", version, id);
    }
    if (lb.OriginRef) {
      const ledgerOrigin* origin = Entry(tables.Origins, *lb.OriginRef);
      if (!origin) return Errorf("burial #{} has invalid originRef {}", id, *lb.OriginRef);
      b.Project = origin->Project;
      b.Session = origin->Session;
    }
  }

  if (version <= 15) {
    if constexpr (kInlineValues<Packing>) {
      if (lb.OperationRef) return Errorf("legacy burial #{} has an operationRef", id);
      if (!lb.InlineOperation.empty()) {
        if (Error err = jsonio::Unmarshal(lb.InlineOperation.bytes, b.Operation)) return err;
      }
    }
  } else {
    if (!lb.InlineOperation.empty()) {
      return Errorf("v{} burial #{} has inline operation", version, id);
    }
    if (lb.OperationRef) {
      const BurialOperation* op = Entry(tables.Operations, *lb.OperationRef);
      if (!op) {
        return Errorf("burial #{} has invalid operationRef {}", id, *lb.OperationRef);
      }
      b.Operation = *op;
    }
  }

  if (version <= 14) {
    if constexpr (kInlineValues<Packing>) {
      if (lb.ParentRef) return Errorf("legacy burial #{} has a parentRef", id);
      if (!lb.InlineParents.empty()) {
        if (Error err = jsonio::Unmarshal(lb.InlineParents.bytes, b.Parents)) return err;
      }
    }
  } else {
    if (!lb.InlineParents.empty()) {
      return Errorf("v{} burial #{} has inline parents", version, id);
    }
    if (lb.ParentRef) {
      const std::vector<ParentChain>& from = chains ? *chains : tables.ParentChains;
      const int64_t ref = *lb.ParentRef;
      if (ref < 0 || ref >= static_cast<int64_t>(from.size()) || from[ref].IsNull()) {
        return Errorf("burial #{} has invalid parentRef {}", id, ref);
      }
      b.Parents = from[ref];
    }
  }
  return Error();
}

Result<Burial> UnpackBurial(int64_t version, ledgerBurial& lb, const ledgerState& tables) {
  Burial b = std::move(static_cast<Burial&>(lb));
  if (Error err = UnpackBurialInto(version, lb, tables, b)) return Fail(err);
  return b;
}

}  // namespace

Result<ledgerState> packLedger(const State& state) {
  ledgerState out;
  static_cast<State&>(out) = state;
  out.Burials.clear();
  out.RestoreCleanups.clear();
  Packer packer(out, state.Version);
  out.PackedBurials.reserve(state.Burials.size());
  for (const Burial& b : state.Burials) {
    auto lb = packer.Pack(b);
    if (!lb) return Fail(lb.error());
    out.PackedBurials.push_back(std::move(*lb));
  }
  for (const RestoreCleanup& c : state.RestoreCleanups) {
    auto lb = packer.Pack(c.Burial);
    if (!lb) return Fail(lb.error());
    ledgerCleanup lc;
    static_cast<RestoreCleanup&>(lc) = c;
    lc.Burial = Burial{};
    lc.PackedBurial = std::move(*lb);
    out.PackedCleanups.push_back(std::move(lc));
  }
  return out;
}

namespace {

// The parts a list of n burials is unpacked in: one for a short list.
size_t unpackedParts(size_t n) {
  constexpr size_t kUnpackedPerPart = 1024;
  return std::max<size_t>(1, std::min(decodeThreads().parts, n / kUnpackedPerPart));
}

// unpack(k) for k = 0 ... n - 1 in `parts` parts on the decoding threads (one part on this one);
// the error of the first k that fails, as on one thread.
Error eachUnpacked(size_t n, size_t parts, const std::function<Error(size_t)>& unpack) {
  if (parts <= 1) {
    for (size_t k = 0; k < n; ++k) {
      if (Error err = unpack(k)) return err;
    }
    return Error();
  }
  std::vector<Error> errs(parts);
  decodeThreads().run(parts, [&](size_t part) {
    for (size_t k = n * part / parts; k < n * (part + 1) / parts; ++k) {
      if (Error err = unpack(k)) {
        errs[part] = err;
        return;
      }
    }
  });
  for (Error& err : errs) {
    if (err) return err;
  }
  return Error();
}

// Burials are large: each is moved once, into its place. A long list is unpacked in parts on the
// decoding threads, each part into places made for it beforehand; the error is that of the first
// burial that fails, as on one thread.
Error unpackBurials(ledgerState& packed, std::vector<Burial>& out) {
  std::vector<ledgerBurial>& in = packed.PackedBurials;
  const size_t n = in.size();
  // Room for a batch of burials to be appended without moving every record of a large list.
  out.reserve(n + 256);
  const jsonio::Parallel& parallel = decodeThreads();
  const size_t parts = unpackedParts(n);
  if (parts == 1) {
    for (ledgerBurial& lb : in) {
      Burial& b = out.emplace_back(std::move(static_cast<Burial&>(lb)));
      if (Error err = UnpackBurialInto(packed.Version, lb, packed, b)) return err;
    }
    return Error();
  }
  const size_t faulting = std::min(parts, parallel.PrefaultParts());
  parallel.run(faulting, [&](size_t part) {
    const size_t first = n * part / faulting;
    parallel.prefault(out.data() + first, (n * (part + 1) / faulting - first) * sizeof(Burial));
  });
  out.resize(n);
  return eachUnpacked(n, parts, [&](size_t k) {
    out[k] = std::move(static_cast<Burial&>(in[k]));
    return UnpackBurialInto(packed.Version, in[k], packed, out[k]);
  });
}

}  // namespace

Result<State> unpackLedger(const ledgerState& packed) { return unpackLedger(ledgerState(packed)); }

Result<State> unpackLedger(ledgerState&& packed) {
  std::vector<Burial> burials;
  if (Error err = unpackBurials(packed, burials)) return Fail(err);
  auto cleanups = unpackLedgerCleanups(packed.PackedCleanups, packed);
  if (!cleanups) return Fail(cleanups.error());
  State out = std::move(static_cast<State&>(packed));
  out.Burials = std::move(burials);
  out.RestoreCleanups = std::move(*cleanups);
  return out;
}

snapshotPacking snapshotPackingOf(burialPacking&& packing) {
  auto identity = [](std::optional<ledgerIdentity>& packed) -> std::optional<snapshotIdentity> {
    if (!packed) return std::nullopt;
    return snapshotIdentity{{!packed->Volume.empty()}, {!packed->Serial.empty()},
                            std::move(packed->FileID), packed->VolumeRef};
  };
  return snapshotPacking{
      .InlineParents = {!packing.InlineParents.empty()},
      .ParentRef = packing.ParentRef,
      .InlineOperation = {!packing.InlineOperation.empty()},
      .OperationRef = packing.OperationRef,
      .PackedIdentity = identity(packing.PackedIdentity),
      .PackedGraveID = identity(packing.PackedGraveID),
      .InlineProject = {!packing.InlineProject.empty()},
      .InlineSession = {!packing.InlineSession.empty()},
      .OriginRef = packing.OriginRef,
  };
}

Error unpackSplitBurials(std::vector<Burial>& burials, std::vector<snapshotPacking>& packing,
                         const ledgerState& tables) {
  const size_t n = burials.size();
  return eachUnpacked(n, unpackedParts(n), [&](size_t k) {
    return UnpackBurialInto(tables.Version, packing[k], tables, burials[k]);
  });
}

Error unpackSnapshotBurial(snapshotPacking& packing, const ledgerState& tables,
                           const std::vector<ParentChain>& chains, Burial& burial) {
  return UnpackBurialInto(tables.Version, packing, tables, burial, &chains);
}

Result<std::vector<RestoreCleanup>> unpackLedgerCleanups(std::vector<ledgerCleanup>& packed,
                                                         const ledgerState& tables) {
  std::vector<RestoreCleanup> cleanups;
  cleanups.reserve(packed.size());
  for (ledgerCleanup& lc : packed) {
    auto b = UnpackBurial(tables.Version, lc.PackedBurial, tables);
    if (!b) return Fail(b.error());
    RestoreCleanup c = std::move(static_cast<RestoreCleanup&>(lc));
    c.Burial = std::move(*b);
    cleanups.push_back(std::move(c));
  }
  return cleanups;
}

Result<std::string> marshalLedger(const State& state) {
  auto packed = packLedger(state);
  if (!packed) return Fail(packed.error());
  return jsonio::MarshalExact(*packed);
}

writtenChunks writeInChunks(size_t n, size_t chunk, size_t threaded,
                            const std::function<void(jsonio::Writer&, size_t)>& element) {
  writtenChunks out;
  writeInChunksInto(out, n, chunk, threaded, element, {});
  return out;
}

void writeInChunksInto(writtenChunks& out, size_t n, size_t chunk, size_t threaded,
                       const std::function<void(jsonio::Writer&, size_t)>& element,
                       const std::function<void(size_t)>& written) {
  constexpr size_t kThreads = 8;
  constexpr size_t kRoomPerElement = 1024;
  const size_t chunks = fs::PartsOf(n, chunk);
  out.texts.resize(chunks);
  out.errors.resize(chunks);
  fs::EachPart(n, chunk, chunks >= threaded ? kThreads : 1, [&](size_t c, size_t begin,
                                                                size_t end) {
    jsonio::Writer w(jsonio::WriteOptions{.exact = true});
    // Room for more than a record's text usually takes: the pages a chunk does not fill are
    // never touched, and a chunk that fits is not copied as it grows.
    if (chunks > 1) w.Reserve((end - begin) * kRoomPerElement);
    w.BeginArray();
    for (size_t i = begin; i < end; ++i) element(w, i);
    w.EndArray();
    out.errors[c] = w.error();
    // The chunk's own brackets stay: the join leaves them out.
    out.texts[c] = w.Take();
    if (written && !out.errors[c]) written(c);
  });
}

void appendChunkElements(std::string& out, const std::vector<std::string>& texts,
                         size_t room_after) {
  constexpr size_t kThreads = 4;
  constexpr size_t kThreadedBytes = size_t{1} << 20;
  std::vector<size_t> at(texts.size());
  size_t total = out.size();
  for (size_t c = 0; c < texts.size(); ++c) {
    at[c] = total;
    total += texts[c].size() - 2 + (c + 1 < texts.size() ? 1 : 0);
  }
  const size_t copied = total - out.size();
  out.reserve(total + room_after);
  out.resize_and_overwrite(total, [&](char* p, size_t n) {
    fs::EachBounded(texts.size(), copied >= kThreadedBytes ? kThreads : 1, [&](size_t c) {
      const std::string& t = texts[c];
      char* to = p + at[c];
      const size_t size = t.size() - 2;
      if (copied >= kThreadedBytes) prefaultForWriting(to, size + 1);
      std::memcpy(to, t.data() + 1, size);
      if (c + 1 < texts.size()) to[size] = ',';
    });
    return n;
  });
}

// Grows the calling thread's heap at once by room for the records a share of a large ledger
// becomes. A helper thread's heap otherwise grows a page at a time as the records are made, each
// step a system call that also holds up the page faults of every other thread; the room, freed
// again at once, stays with the heap (the program's heap settings keep it from being trimmed) and
// is only backed by memory as the records fill it.
void reserveHeap() {
  constexpr size_t kRoom = size_t{16} << 20;
  void* volatile room = std::malloc(kRoom);
  std::free(room);
}

// A large ledger's items and burials are decoded on a few threads, each its share of the records.
const jsonio::Parallel& decodeThreads() {
  static const jsonio::Parallel parallel{
      .run =
          [](size_t n, const std::function<void(size_t)>& work) {
            fs::EachBounded(n, n, [&](size_t part) {
              reserveHeap();
              work(part);
            });
          },
      .prefault = prefaultForWriting,
      .reserved = adviseHugePages,
      .parts = 8,
      .prefault_parts = 4,
      .min_bytes = size_t{1} << 20,
  };
  return parallel;
}

// A store.json or snapshot from kLongLedgerFrom on is decoded on more threads, where the machine
// has them: its long array's decode is most of what reading it costs, and at 100k items (29 MB)
// twelve threads take 39.5 ms of a JSON listing's 42 on eight. Below it the threads past eight
// gained nothing measurable (30k items, 8.7 MB).
const jsonio::Parallel& decodeThreadsFor(size_t bytes) {
  if (bytes < kLongLedgerFrom) return decodeThreads();
  static const jsonio::Parallel parallel = [] {
    jsonio::Parallel wide = decodeThreads();
    const unsigned cores = std::thread::hardware_concurrency();
    wide.parts = std::clamp<size_t>(cores > 3 ? cores - 3 : 0, wide.parts, 12);
    return wide;
  }();
  return parallel;
}

Result<State> unmarshalLedger(std::string_view data) {
  ledgerState packed;
  // A null would decode as an empty ledger over nothing; a ledger is always an object.
  const size_t first = data.find_first_not_of(" \t\n\r");
  const bool object = first != std::string_view::npos && data[first] == '{';
  const jsonio::Parallel& parallel = decodeThreadsFor(data.size());
  if (!object || !jsonio::StreamInto(data, packed, {.parallel = &parallel})) {
    // The text does not decode in one pass: the full parser's way, for its verdict and error.
    auto parsed = jsonio::Parse(data);
    if (!parsed) return Fail(parsed.error());
    if (parsed->type() != jsonio::Type::kObject) {
      return Fail(Errorf("a ledger is a JSON object, not {}", jsonio::TypeName(parsed->type())));
    }
    packed = ledgerState();
    if (Error err = jsonio::Decode(*parsed, packed)) {
      versionProbe probe;
      if (!jsonio::Unmarshal(data, probe) && probe.Version > CurrentVersion) {
        return Fail(Newer(probe.Version));
      }
      return Fail(err);
    }
  }
  if (packed.Version > CurrentVersion) return Fail(Newer(packed.Version));
  return unpackLedger(std::move(packed));
}

namespace {

// ---- The texts of the items a write made, kept for the next one.
//
// A command rewrites store.json a few times (a reservation, a commit, the delivery of its audit
// events), each time with nearly every item as it was. Each item's text is kept beside its image:
// every value the text is made from, laid out byte for byte. An item whose image is that of the
// item kept under its ID has that item's text, and only the others are encoded. The image holds
// what the item's field table writes, which these checks hold it to; an item with a part kept out
// of line (a container, a volume, an outside credential, watch timing) has none, and its text is
// always made anew.
struct imagedField {
  std::string_view key;
  unsigned flags;
};
constexpr std::array<imagedField, 21> kImagedItem{{
    {"kind", jsonio::kOmitEmpty},      {"container", jsonio::kOmitEmpty},
    {"volume", jsonio::kOmitEmpty},    {"id", jsonio::kAlways},
    {"rev", jsonio::kAlways},          {"external", jsonio::kOmitEmpty},
    {"path", jsonio::kAlways},         {"isDir", jsonio::kAlways},
    {"identity", jsonio::kOmitEmpty},  {"createdAt", jsonio::kAlways},
    {"expiresAt", jsonio::kAlways},    {"force", jsonio::kOmitEmpty},
    {"note", jsonio::kOmitEmpty},      {"source", jsonio::kOmitEmpty},
    {"project", jsonio::kOmitEmpty},   {"session", jsonio::kOmitEmpty},
    {"watchId", jsonio::kOmitEmpty},   {"watch", jsonio::kOmitEmpty},
    {"attempts", jsonio::kOmitEmpty},  {"nextAttempt", jsonio::kOmitZero},
    {"lastError", jsonio::kOmitEmpty},
}};
constexpr std::array<imagedField, 3> kImagedIdentity{{
    {"volume", jsonio::kAlways},
    {"serial", jsonio::kAlways},
    {"fileId", jsonio::kAlways},
}};
template <class T, size_t N, size_t... I>
constexpr bool imagedAsTable(const std::array<imagedField, N>& imaged, std::index_sequence<I...>) {
  constexpr const auto& fields = jsonio::Schema<T>::fields;
  return std::tuple_size_v<std::remove_cvref_t<decltype(fields)>> == N &&
         ((std::get<I>(fields).key == imaged[I].key &&
           std::get<I>(fields).flags == imaged[I].flags) &&
          ...);
}
static_assert(imagedAsTable<Item>(kImagedItem, std::make_index_sequence<21>()),
              "an item's image no longer holds what the item's field table writes");
static_assert(imagedAsTable<fs::Identity>(kImagedIdentity, std::make_index_sequence<3>()),
              "an item's image no longer holds what the identity's field table writes");
static_assert(std::is_same_v<decltype(Item::Kind), std::string> &&
              std::is_same_v<decltype(Item::ID), int64_t> &&
              std::is_same_v<decltype(Item::Rev), int64_t> &&
              std::is_same_v<decltype(Item::Path), std::string> &&
              std::is_same_v<decltype(Item::IsDir), bool> &&
              std::is_same_v<decltype(Item::Identity), std::optional<fs::Identity>> &&
              std::is_same_v<decltype(Item::CreatedAt), Time> &&
              std::is_same_v<decltype(Item::ExpiresAt), Time> &&
              std::is_same_v<decltype(Item::Force), bool> &&
              std::is_same_v<decltype(Item::Note), std::string> &&
              std::is_same_v<decltype(Item::Source), std::string> &&
              std::is_same_v<decltype(Item::Project), std::string> &&
              std::is_same_v<decltype(Item::Session), std::string> &&
              std::is_same_v<decltype(Item::WatchID), int64_t> &&
              std::is_same_v<decltype(Item::Attempts), int64_t> &&
              std::is_same_v<decltype(Item::NextAttempt), Time> &&
              std::is_same_v<decltype(Item::LastError), std::string> &&
              std::is_same_v<decltype(fs::Identity::Volume), std::string> &&
              std::is_same_v<decltype(fs::Identity::Serial), uint64_t> &&
              std::is_same_v<decltype(fs::Identity::FileID), std::string>,
              "an item's image no longer holds the types its values have");

// Appends item's image: its numbers in a fixed layout, then each text after its length. False,
// with nothing appended, for an item with a part kept out of line.
bool appendImage(std::string& out, const Item& item) {
  if (item.Container || item.Volume || item.External || item.Watch) return false;
  const fs::Identity* identity = item.Identity ? &*item.Identity : nullptr;
  const std::string_view texts[] = {
      item.Kind,    item.Path,    identity ? std::string_view(identity->Volume) : "",
      identity ? std::string_view(identity->FileID) : "",
      item.Note,    item.Source,  item.Project, item.Session, item.LastError,
  };
  uint64_t numbers[9 + std::size(texts)] = {
      (item.IsDir ? 1u : 0u) | (item.Force ? 2u : 0u) | (identity ? 4u : 0u),
      static_cast<uint64_t>(item.ID),
      static_cast<uint64_t>(item.Rev),
      static_cast<uint64_t>(item.CreatedAt.time_since_epoch().count()),
      static_cast<uint64_t>(item.ExpiresAt.time_since_epoch().count()),
      static_cast<uint64_t>(item.WatchID),
      static_cast<uint64_t>(item.Attempts),
      static_cast<uint64_t>(item.NextAttempt.time_since_epoch().count()),
      identity ? identity->Serial : 0,
  };
  for (size_t k = 0; k < std::size(texts); ++k) numbers[9 + k] = texts[k].size();
  out.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
  for (const std::string_view text : texts) out.append(text);
  return true;
}

// Where a text or an image stands: in which piece, from where, how long.
struct span {
  uint32_t piece = 0;
  size_t at = 0;
  size_t size = 0;
};
constexpr size_t kNoImage = SIZE_MAX;

// The texts and images one part of a write made.
struct itemPiece {
  std::string texts;
  std::string images;
};

struct keptItem {
  int64_t id = 0;
  span text;
  span image;  // size kNoImage where the item has none
};

// The items of the last write, in its order, with the pieces that hold their texts and images.
struct keptItems {
  std::mutex mu;
  std::vector<keptItem> items;
  std::vector<std::shared_ptr<const itemPiece>> pieces;
  // The bytes of the pieces and of what the items still use of them: pieces long out of use are
  // let go, and their living parts copied together, as a long-running process writes on.
  size_t held = 0;
  size_t used = 0;
};

keptItems& lastWritten() {
  // Never destroyed: an exiting process does not free what it kept.
  static keptItems* kept = new keptItems;
  return *kept;
}

std::string_view textOf(const std::vector<std::shared_ptr<const itemPiece>>& pieces,
                        const span& at, bool image) {
  const itemPiece& piece = *pieces[at.piece];
  return std::string_view(image ? piece.images : piece.texts).substr(at.at, at.size);
}

// Each item's text in its order, the texts kept of the last write where an item's image is the
// one kept under its ID, the others encoded in parts side by side; and the first failure.
struct itemTexts {
  std::vector<std::shared_ptr<const itemPiece>> pieces;  // the kept ones first, then the new
  std::vector<keptItem> items;
  Error err;
};

// A raised *stop ends the parts not begun yet, and the whole answer then fails.
itemTexts writeItems(const jsonio::List<Item>& items, const keptItems* kept,
                     const std::atomic<bool>* stop = nullptr) {
  constexpr size_t kChunk = 1024;
  constexpr size_t kThreads = 8;
  constexpr size_t kRoomPerText = 1024;
  constexpr size_t kRoomPerImage = 512;
  const size_t n = items.size();
  itemTexts out;
  const size_t first_new = kept ? kept->pieces.size() : 0;
  if (kept) out.pieces = kept->pieces;
  // The kept item of each ID, found where the last write had it, give or take the shift that
  // items added or taken out before it make.
  std::vector<const keptItem*> before(n, nullptr);
  if (kept && !kept->items.empty()) {
    const std::vector<keptItem>& was = kept->items;
    std::unordered_map<int64_t, size_t> where;
    ptrdiff_t shift = 0;
    for (size_t i = 0; i < n; ++i) {
      const int64_t id = items[i].ID;
      const ptrdiff_t guess = static_cast<ptrdiff_t>(i) + shift;
      if (guess >= 0 && guess < static_cast<ptrdiff_t>(was.size()) && was[guess].id == id) {
        before[i] = &was[guess];
        continue;
      }
      if (where.empty()) {
        where.reserve(was.size());
        for (size_t k = 0; k < was.size(); ++k) where.try_emplace(was[k].id, k);
      }
      auto it = where.find(id);
      if (it == where.end()) continue;
      before[i] = &was[it->second];
      shift = static_cast<ptrdiff_t>(it->second) - static_cast<ptrdiff_t>(i);
    }
  }
  out.items.resize(n);
  const size_t parts = fs::PartsOf(n, kChunk);
  std::vector<std::shared_ptr<itemPiece>> made(parts);
  std::vector<Error> errors(parts);
  fs::EachPart(n, kChunk, parts >= 2 ? kThreads : 1, [&](size_t part, size_t begin, size_t end) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      errors[part] = Error("encoding the items was given up");
      return;
    }
    auto piece = std::make_shared<itemPiece>();
    jsonio::Writer w(jsonio::WriteOptions{.exact = true});
    // Room for more than an item's text and image usually take, for the items that the last
    // write did not hold: a part that fits is not copied as it grows. The text of a kept item
    // is taken as it stands, so no room is made for it: room made and left unused still costs
    // the pages at its edges, each a huge page on a heap that asks for them.
    if (parts > 1) {
      size_t fresh = 0;
      for (size_t i = begin; i < end; ++i) {
        if (!before[i] || before[i]->image.size == kNoImage) ++fresh;
      }
      if (fresh > 0) {
        w.Reserve(fresh * kRoomPerText);
        piece->images.reserve(fresh * kRoomPerImage);
      }
    }
    const auto index = static_cast<uint32_t>(first_new + part);
    w.BeginArray();
    for (size_t i = begin; i < end; ++i) {
      keptItem& item = out.items[i];
      item.id = items[i].ID;
      const size_t image_at = piece->images.size();
      if (!appendImage(piece->images, items[i])) {
        item.image = span{index, 0, kNoImage};
      } else {
        item.image = span{index, image_at, piece->images.size() - image_at};
        const keptItem* was = before[i];
        if (was && was->image.size != kNoImage &&
            textOf(kept->pieces, was->image, true) ==
                std::string_view(piece->images).substr(image_at)) {
          // The image kept stands in for the new one.
          piece->images.resize(image_at);
          item.image = was->image;
          item.text = was->text;
          continue;
        }
      }
      // An element after the first the writer holds begins with its comma.
      const size_t text_at = w.str().size() + (w.str().size() > 1 ? 1 : 0);
      jsonio::WriteValue(w, items[i]);
      item.text = span{index, text_at, w.str().size() - text_at};
    }
    w.EndArray();
    errors[part] = w.error();
    piece->texts = w.Take();
    made[part] = std::move(piece);
  });
  for (Error& err : errors) {
    if (err) {
      out.err = std::move(err);
      return out;
    }
  }
  for (auto& piece : made) out.pieces.push_back(std::move(piece));
  return out;
}

// Keeps the texts of the items just written for the next write: the pieces they use, and where
// the pieces are mostly out of use, the texts and images the items use copied into one.
void keepWritten(keptItems& kept, itemTexts&& written) {
  std::vector<size_t> used(written.pieces.size(), 0);
  size_t total_used = 0;
  for (const keptItem& item : written.items) {
    used[item.text.piece] += item.text.size;
    total_used += item.text.size;
    if (item.image.size != kNoImage) {
      used[item.image.piece] += item.image.size;
      total_used += item.image.size;
    }
  }
  std::vector<uint32_t> renumbered(written.pieces.size(), UINT32_MAX);
  std::vector<std::shared_ptr<const itemPiece>> pieces;
  size_t held = 0;
  for (size_t k = 0; k < written.pieces.size(); ++k) {
    if (used[k] == 0) continue;
    renumbered[k] = static_cast<uint32_t>(pieces.size());
    held += written.pieces[k]->texts.size() + written.pieces[k]->images.size();
    pieces.push_back(written.pieces[k]);
  }
  constexpr size_t kSlack = size_t{1} << 20;
  if (held > 2 * total_used + kSlack) {
    auto one = std::make_shared<itemPiece>();
    one->texts.reserve(total_used);
    for (keptItem& item : written.items) {
      const std::string_view text = textOf(written.pieces, item.text, false);
      item.text = span{0, one->texts.size(), text.size()};
      one->texts.append(text);
      if (item.image.size == kNoImage) continue;
      const std::string_view image = textOf(written.pieces, item.image, true);
      item.image = span{0, one->images.size(), image.size()};
      one->images.append(image);
    }
    held = one->texts.size() + one->images.size();
    pieces.assign(1, std::move(one));
  } else {
    for (keptItem& item : written.items) {
      item.text.piece = renumbered[item.text.piece];
      item.image.piece = renumbered[item.image.piece];
    }
  }
  kept.items = std::move(written.items);
  kept.pieces = std::move(pieces);
  kept.held = held;
  kept.used = total_used;
}

}  // namespace

void prepareItemTexts(const jsonio::List<Item>& items, const std::atomic<bool>& stop) {
  if (items.IsNull() || items.empty()) return;
  keptItems& kept = lastWritten();
  std::lock_guard lock(kept.mu);
  itemTexts made = writeItems(items, &kept, &stop);
  if (!made.err) keepWritten(kept, std::move(made));
}

namespace {

struct spareText {
  std::mutex mu;
  std::string text;
};

spareText& theSpareText() {
  static spareText* spare = new spareText;
  return *spare;
}

// Below this a text's pages are few, and holding them would only add to the peak.
constexpr size_t kSpareTextBytes = size_t{1} << 20;

}  // namespace

void keepSpareText(std::string&& text) {
  if (text.capacity() < kSpareTextBytes) return;
  std::string dropped;
  {
    spareText& spare = theSpareText();
    std::lock_guard lock(spare.mu);
    if (text.capacity() <= spare.text.capacity()) return;
    dropped = std::move(spare.text);
    spare.text = std::move(text);
  }
}

std::string takeSpareText(size_t size) {
  if (size < kSpareTextBytes) return std::string();
  std::string taken;
  {
    spareText& spare = theSpareText();
    std::lock_guard lock(spare.mu);
    taken = std::move(spare.text);
    spare.text = std::string();
  }
  if (taken.capacity() < size) return std::string();
  taken.clear();
  return taken;
}

void prepareSpareText(size_t size) {
  if (size < kSpareTextBytes) return;
  const size_t room = size + size / 64 + 1;
  {
    spareText& spare = theSpareText();
    std::lock_guard lock(spare.mu);
    if (spare.text.capacity() >= room) return;
  }
  std::string text;
  text.reserve(room);
  // Its pages faulted in by a few threads side by side, as a large text's copy does.
  constexpr size_t kParts = 4;
  char* const p = text.data();
  fs::EachBounded(kParts, kParts, [&](size_t part) {
    const size_t at = room * part / kParts;
    prefaultForWriting(p + at, room * (part + 1) / kParts - at);
  });
  keepSpareText(std::move(text));
}

Result<hotText> marshalHotText(const State& state) {
  // The plain form without burials and restore cleanups, which it would leave out as empty.
  jsonio::Writer w(jsonio::WriteOptions{.exact = true});
  hotText out;
  w.BeginObject();
  jsonio::WriteFieldList(w, state, jsonio::ledger_fields::kHotBeforeItems);
  w.Key("items");
  if (state.Items.IsNull()) {
    w.Null();
    jsonio::WriteFieldList(w, state, jsonio::ledger_fields::kHotTail);
    w.EndObject();
    if (w.error()) return Fail(w.error());
    out.bytes = w.Take();
    out.bytes.push_back('\n');
    return out;
  }
  if (w.error()) return Fail(w.error());
  // A large ledger's items are written in parts side by side, each item that the last write
  // wrote as it is now taken from that write's text, and the text put together once.
  keptItems& kept = lastWritten();
  std::unique_lock lock(kept.mu, std::try_to_lock);
  itemTexts items = writeItems(state.Items, lock ? &kept : nullptr);
  if (items.err) return Fail(items.err);
  // What follows the items, as the members of an object of its own.
  jsonio::Writer tail(jsonio::WriteOptions{.exact = true});
  tail.BeginObject();
  jsonio::WriteFieldList(tail, state, jsonio::ledger_fields::kHotTail);
  tail.EndObject();
  if (tail.error()) return Fail(tail.error());
  const std::string tail_text = tail.Take();

  out.bytes = w.Take();
  out.bytes.push_back('[');
  const size_t n = items.items.size();
  out.items.resize(n);
  size_t end = out.bytes.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) ++end;
    out.items[i] = {end, end + items.items[i].text.size};
    end += items.items[i].text.size;
  }
  const size_t copied = end - out.bytes.size();
  const size_t total = end + 1 + tail_text.size() + 1;
  if (std::string spare = takeSpareText(total); spare.capacity() >= total) {
    spare.append(out.bytes);
    out.bytes.swap(spare);
  } else {
    // Room for a text a little longer (a few more pending events, an item more), so that the
    // next text can take this one's memory once it is let go of.
    out.bytes.reserve(total + total / 64);
  }
  // A long text is copied by a few threads, each into its own stretch of the room made for all,
  // so that its pages are first touched side by side.
  constexpr size_t kCopyThreads = 4;
  constexpr size_t kThreadedBytes = size_t{1} << 20;
  constexpr size_t kCopiedPerPart = 1024;
  const bool threaded = copied >= kThreadedBytes;
  out.bytes.resize_and_overwrite(end, [&](char* p, size_t size) {
    fs::EachPart(n, kCopiedPerPart, threaded ? kCopyThreads : 1,
                 [&](size_t, size_t begin, size_t stop) {
      if (begin == stop) return;
      char* const from = p + out.items[begin].first - (begin > 0 ? 1 : 0);
      if (threaded) prefaultForWriting(from, p + out.items[stop - 1].second - from);
      for (size_t i = begin; i < stop; ++i) {
        const auto [at, until] = out.items[i];
        if (i > 0) p[at - 1] = ',';
        const std::string_view text = textOf(items.pieces, items.items[i].text, false);
        std::memcpy(p + at, text.data(), until - at);
      }
    });
    return size;
  });
  if (lock) keepWritten(kept, std::move(items));
  out.bytes.push_back(']');
  // The tail's members after a comma, or its closing brace alone.
  if (tail_text.size() > 2) out.bytes.push_back(',');
  out.bytes.append(tail_text, 1, std::string::npos);
  out.bytes.push_back('\n');
  return out;
}

namespace {

// Moves the text of the one item that order moves, when it moves only one and keeps the others
// in their order (as an added or touched item is moved to its place by expiry): that item's text
// is set aside and the texts it passes are shifted over by its length, in place, instead of the
// whole text being copied into a new one. False, with the text unchanged, for any other order.
bool moveOneItem(hotText& text, const std::vector<size_t>& order) {
  const size_t n = order.size();
  const auto& spans = text.items;
  if (n == 0 || spans.size() != n) return false;
  size_t first = 0;
  while (first < n && order[first] == first) ++first;
  if (first == n) return true;
  size_t last = n - 1;
  while (order[last] == last) --last;
  // Items stand one comma apart.
  auto adjacent = [&](size_t k) { return spans[k + 1].first == spans[k].second + 1; };
  char* const p = text.bytes.data();
  const size_t begin = spans[first].first;
  const size_t end = spans[last].second;
  if (order[first] == last) {
    // The last item of the window comes to its front.
    for (size_t k = first + 1; k <= last; ++k) {
      if (order[k] != k - 1) return false;
    }
    if (!adjacent(last - 1)) return false;
    const std::string moved(p + spans[last].first, end - spans[last].first);
    const size_t passed = spans[last - 1].second - begin;
    std::memmove(p + begin + moved.size() + 1, p + begin, passed);
    std::memcpy(p + begin, moved.data(), moved.size());
    p[begin + moved.size()] = ',';
    return true;
  }
  if (order[last] == first) {
    // The first item of the window goes to its end.
    for (size_t k = first; k < last; ++k) {
      if (order[k] != k + 1) return false;
    }
    if (!adjacent(first)) return false;
    const std::string moved(p + begin, spans[first].second - begin);
    const size_t passed = end - spans[first + 1].first;
    std::memmove(p + begin, p + spans[first + 1].first, passed);
    p[begin + passed] = ',';
    std::memcpy(p + begin + passed + 1, moved.data(), moved.size());
    return true;
  }
  return false;
}

}  // namespace

std::string reorderedHot(hotText&& text, const std::vector<size_t>& order) {
  if (moveOneItem(text, order)) return std::move(text.bytes);
  return reorderedHot(std::as_const(text), order);
}

std::string reorderedHot(const hotText& text, const std::vector<size_t>& order) {
  if (text.items.empty()) return text.bytes;
  const size_t first = text.items.front().first;
  const size_t last = text.items.back().second;
  std::string out;
  out.reserve(text.bytes.size());
  out.append(text.bytes, 0, first);
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0) out.push_back(',');
    const auto [begin, end] = text.items[order[k]];
    out.append(text.bytes, begin, end - begin);
  }
  out.append(text.bytes, last, std::string::npos);
  return out;
}

Result<std::string> marshalHot(const State& state) {
  auto text = marshalHotText(state);
  if (!text) return Fail(text.error());
  return std::move(text->bytes);
}

Result<std::string> State::MarshalJSON() const {
  State copy = *this;
  if (copy.Version <= 16) {
    copy.Graveyard.reset();
    copy.PreviousGraveyard.reset();
    copy.GraveyardIndex.reset();
  }
  if (copy.Version >= 15) return marshalLedger(copy);
  plainState plain;
  static_cast<State&>(plain) = std::move(copy);
  return jsonio::MarshalExact(plain);
}

Error State::UnmarshalJSON(std::string_view data) {
  auto state = unmarshalLedger(data);
  if (!state) return state.error();
  *this = std::move(*state);
  return Error();
}

}  // namespace yeld::ledger
