#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/fs/fs.h"
#include "core/fs/helper_thread.h"
#include "core/fs/kept_helpers.h"
#include "core/fs/parallel.h"
#include "core/ledger/decisions_schema.h"
#include "core/ledger/internal.h"
#include "core/ledger/keys.h"
#include "core/ledger/snapshot_text.h"
#include "core/ledger/mapped.h"
#include "core/ledger/records_schema.h"
#include "core/ledger/shown.h"
#include "core/ledger/validate.h"
#include "hashing/sha256.h"

namespace yeld::jsonio {
// The array of packed burials, read as a splitBurials exactly as a list of ledgerBurial.
template <>
struct Codec<ledger::splitBurials> {
  static constexpr std::string_view kName = "array";
  // Room for a batch of burials to be appended without moving every record of a large list.
  static constexpr size_t kRoom = 256;
  static bool Empty(const ledger::splitBurials& v) { return v.own.empty(); }
  static Error Read(Decoder& d, const Value& j, ledger::splitBurials& v) {
    std::vector<ledger::ledgerBurial> whole;
    if (Error err = Codec<std::vector<ledger::ledgerBurial>>::Read(d, j, whole)) return err;
    v.own.clear();
    v.packing.clear();
    v.own.reserve(whole.size() + kRoom);
    v.packing.reserve(whole.size() + kRoom);
    for (ledger::ledgerBurial& lb : whole) {
      v.own.push_back(std::move(static_cast<ledger::Burial&>(lb)));
      v.packing.push_back(
          ledger::snapshotPackingOf(std::move(static_cast<ledger::burialPacking&>(lb))));
    }
    return Error();
  }
  static bool Stream(Reader& r, ledger::splitBurials& v) {
    return StreamSplitArray<ledger_fields::kBurialOwn, ledger_fields::kSnapshotPacking>(
        r, v.own, v.packing, kRoom);
  }
};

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

// A long snapshot's burials, each completed from its packing as soon as it is read, while it is
// still in cache, by the tables that follow the burials in the text: those are read first, from
// where the scan of the burials finds their array's end. Where the tables cannot be read so, the
// burials are read with their packings, as a graveyardSnapshot reads them.
struct aheadBurials {
  // The whole text being read, where the tables are looked for.
  std::string_view text;
  splitBurials split;
  // Whether each burial of `split` is whole already (and `split.packing` empty).
  bool unpacked = false;
  // The tables the burials were completed by.
  ledgerState tables;
  // The first burial that could not be completed, and why.
  size_t failedAt = SIZE_MAX;
  Error failed;
};

// The shared tables, as the members that follow the burials give them.
struct snapshotTables {
  std::vector<ParentChain> ParentChains;
  std::vector<std::optional<BurialOperation>> Operations;
  std::vector<std::optional<ledgerVolume>> Volumes;
  std::vector<std::optional<ledgerOrigin>> Origins;
};

// A graveyardSnapshot read with its burials completed as they are read.
struct aheadSnapshot {
  std::string Owner;
  int64_t Version = 0;
  std::string DataID;
  std::string Generation;
  aheadBurials Burials;
  std::vector<ledgerCleanup> RestoreCleanups;
  std::vector<ParentChain> ParentChains;
  std::vector<std::optional<BurialOperation>> Operations;
  std::vector<std::optional<ledgerVolume>> Volumes;
  std::vector<std::optional<ledgerOrigin>> Origins;
};

bool streamBurialsAhead(jsonio::Reader& r, aheadBurials& v);

}  // namespace

}  // namespace yeld::ledger

namespace yeld::jsonio {

template <>
struct Codec<ledger::aheadBurials> {
  static constexpr std::string_view kName = "array";
  static bool Empty(const ledger::aheadBurials& v) { return v.split.own.empty(); }
  static bool Stream(Reader& r, ledger::aheadBurials& v) { return ledger::streamBurialsAhead(r, v); }
};

template <>
struct Schema<ledger::snapshotTables> {
  using T = ledger::snapshotTables;
  static constexpr auto fields = std::tuple{
      Field("parentChains", &T::ParentChains, kOmitEmpty),
      Field("operations", &T::Operations, kOmitEmpty),
      Field("volumes", &T::Volumes, kOmitEmpty),
      Field("origins", &T::Origins, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::aheadSnapshot> {
  using T = ledger::aheadSnapshot;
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

constinit const Error::Sentinel kErrSnapshotMismatch(
    "graveyard snapshot hash or reference mismatch");
const Error errSnapshotMismatch(kErrSnapshotMismatch);
constinit const Error::Sentinel kErrSnapshotOwner(
    "graveyard snapshot version, data owner or generation mismatch");
const Error errSnapshotOwner(kErrSnapshotOwner);

bool generationChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

bool wellFormedGeneration(std::string_view g) {
  return g.size() == 26 && std::all_of(g.begin(), g.end(), generationChar);
}

}  // namespace

Digest sha256(std::string_view bytes) {
  hashing::Sha256 h;
  h.Update(bytes);
  return h.Finish();
}

std::string hexDigest(const Digest& digest) { return hashing::HexDigest(digest); }

std::string sha256Hex(std::string_view bytes) { return hexDigest(sha256(bytes)); }

namespace {

// A state holding only a snapshot's version, data ID and cold lists, its burials already whole
// and its restore cleanups unpacked by `tables`.
Result<State> coldState(int64_t version, std::string data_id, std::vector<Burial>&& burials,
                        std::vector<ledgerCleanup>& cleanups, const ledgerState& tables) {
  auto unpacked = unpackLedgerCleanups(cleanups, tables);
  if (!unpacked) return Fail(unpacked.error());
  State out;
  out.Version = version;
  out.DataID = std::move(data_id);
  out.Burials = std::move(burials);
  out.RestoreCleanups = std::move(*unpacked);
  return out;
}

}  // namespace

Result<State> graveyardSnapshot::state() const& { return graveyardSnapshot(*this).state(); }

Result<State> graveyardSnapshot::state() && {
  ledgerState tables;
  tables.Version = kPackingVersion;
  tables.ParentChains = std::move(ParentChains);
  tables.Operations = std::move(Operations);
  tables.Volumes = std::move(Volumes);
  tables.Origins = std::move(Origins);
  if (Burials.packing.size() != Burials.own.size()) {
    return Fail(Error("graveyard snapshot burials are not whole"));
  }
  if (Error err = unpackSplitBurials(Burials.own, Burials.packing, tables)) return Fail(err);
  // Nothing refers to the packings once the burials are whole. Freeing a long list of them walks
  // all of it, cold, on one thread (3 ms at 100k burials): a helper does it while the checks go on.
  fs::ReleaseLater(std::move(Burials.packing));
  return coldState(Version, std::move(DataID), std::move(Burials.own), RestoreCleanups, tables);
}

GraveyardReference referenceFor(const std::string& generation, std::string_view bytes) {
  return GraveyardReference{generation, "graveyard." + generation + ".json", sha256Hex(bytes)};
}

namespace {

// Where one burial's shared values stand in the tables that follow the burials.
struct burialRefs {
  int64_t parent = -1;
  int64_t operation = -1;
  int64_t identity = -1;
  int64_t grave = -1;
  int64_t origin = -1;
};

// Writes burials packed by the version 16 rules straight into the snapshot's text, collecting the
// shared tables (positions in order of first appearance) that follow them. Each burial is given
// its places first, in the order of the text, and then written apart from every other: the
// writing of many burials is shared among a few threads.
class snapshotEncoder {
 public:
  burialRefs Intern(const ledger::Burial& b) {
    burialRefs r;
    if (!b.Parents.IsNull()) r.parent = Parent(b.Parents);
    if (b.Operation) r.operation = Intern(operation_refs_, operations_, *b.Operation);
    if (b.Identity) r.identity = Volume(*b.Identity);
    if (b.GraveID) r.grave = Volume(*b.GraveID);
    if (!b.Project.empty() || !b.Session.empty()) r.origin = Origin(b);
    return r;
  }

  // Where the entries of an encoder that interned a later run of burials on its own stand in
  // this one once it takes them in after all of its own: what this encoder would have given
  // those burials had it interned them itself.
  struct partRefs {
    std::vector<int64_t> parents;
    std::vector<int64_t> operations;
    std::vector<int64_t> volumes;
    std::vector<int64_t> origins;
  };

  partRefs Absorb(const snapshotEncoder& part) {
    partRefs m;
    m.parents.reserve(part.parents_.size());
    for (const ParentChain* chain : part.parents_) m.parents.push_back(Parent(*chain));
    m.operations.reserve(part.operations_.size());
    for (const BurialOperation* op : part.operations_) {
      m.operations.push_back(Intern(operation_refs_, operations_, *op));
    }
    m.volumes.reserve(part.volumes_.size());
    for (const fs::Identity* id : part.volumes_) m.volumes.push_back(Volume(*id));
    m.origins.reserve(part.origins_.size());
    for (const ledger::Burial* b : part.origins_) m.origins.push_back(Origin(*b));
    return m;
  }

  static void Remap(burialRefs& r, const partRefs& m) {
    if (r.parent >= 0) r.parent = m.parents[static_cast<size_t>(r.parent)];
    if (r.operation >= 0) r.operation = m.operations[static_cast<size_t>(r.operation)];
    if (r.identity >= 0) r.identity = m.volumes[static_cast<size_t>(r.identity)];
    if (r.grave >= 0) r.grave = m.volumes[static_cast<size_t>(r.grave)];
    if (r.origin >= 0) r.origin = m.origins[static_cast<size_t>(r.origin)];
  }

  // Touches nothing of the encoder: any thread may write any burial.
  static void Write(jsonio::Writer& w, const ledger::Burial& b, const burialRefs& r) {
    w.BeginObject();
    jsonio::WriteFieldList(w, b, jsonio::ledger_fields::kBurialOwn);
    if (!b.Parents.IsNull()) Ref(w, "parentRef", r.parent);
    if (b.Operation) Ref(w, "operationRef", r.operation);
    if (b.Identity) Identity(w, "identity", *b.Identity, r.identity);
    if (b.GraveID) Identity(w, "graveId", *b.GraveID, r.grave);
    if (!b.Project.empty() || !b.Session.empty()) Ref(w, "originRef", r.origin);
    w.EndObject();
  }

  void Tables(jsonio::Writer& w_) const {
    if (!parents_.empty()) {
      w_.Key("parentChains");
      w_.BeginArray();
      for (const auto* chain : parents_) jsonio::WriteValue(w_, *chain);
      w_.EndArray();
    }
    if (!operations_.empty()) {
      w_.Key("operations");
      w_.BeginArray();
      for (const auto* op : operations_) jsonio::WriteValue(w_, *op);
      w_.EndArray();
    }
    if (!volumes_.empty()) {
      w_.Key("volumes");
      w_.BeginArray();
      for (const fs::Identity* id : volumes_) {
        w_.BeginObject();
        w_.Key("volume");
        w_.String(id->Volume);
        w_.Key("serial");
        w_.Uint(id->Serial);
        w_.EndObject();
      }
      w_.EndArray();
    }
    if (!origins_.empty()) {
      w_.Key("origins");
      w_.BeginArray();
      for (const ledger::Burial* b : origins_) {
        w_.BeginObject();
        if (!b->Project.empty()) {
          w_.Key("project");
          w_.String(b->Project);
        }
        if (!b->Session.empty()) {
          w_.Key("session");
          w_.String(b->Session);
        }
        w_.EndObject();
      }
      w_.EndArray();
    }
  }

 private:
  static void Ref(jsonio::Writer& w, std::string_view key, int64_t ref) {
    w.Key(key);
    w.Int(ref);
  }

  static void Identity(jsonio::Writer& w, std::string_view key, const fs::Identity& id,
                       int64_t ref) {
    w.Key(key);
    w.BeginObject();
    w.Key("fileId");
    w.String(id.FileID);
    Ref(w, "volumeRef", ref);
    w.EndObject();
  }

  int64_t Origin(const ledger::Burial& b) {
    auto [it, added] = origin_refs_.try_emplace(
        std::pair(std::string_view(b.Project), std::string_view(b.Session)),
        static_cast<int64_t>(origins_.size()));
    if (added) origins_.push_back(&b);
    return it->second;
  }

  int64_t Volume(const fs::Identity& id) {
    // Nearly every identity lies on the volume of the one before it.
    if (!last_volume_ || last_volume_->Serial != id.Serial || last_volume_->Volume != id.Volume) {
      auto [it, added] = volume_refs_.try_emplace(
          std::pair(std::string_view(id.Volume), id.Serial), static_cast<int64_t>(volumes_.size()));
      if (added) volumes_.push_back(&id);
      last_volume_ = &id;
      last_volume_ref_ = it->second;
    }
    return last_volume_ref_;
  }

  // A chain shared with an earlier burial has that burial's entry; any other is told apart by
  // its text.
  int64_t Parent(const ParentChain& chain) {
    const std::vector<BurialParent>* shared = chain.shared();
    if (!shared) return Intern(parent_refs_, parents_, chain);
    if (shared == last_chain_) return last_chain_ref_;
    auto [it, added] = chain_refs_.try_emplace(shared, 0);
    if (added) it->second = Intern(parent_refs_, parents_, chain);
    last_chain_ = shared;
    last_chain_ref_ = it->second;
    return it->second;
  }

  // Values are told apart by their plain JSON text, as the packed form always has.
  template <class V>
  int64_t Intern(std::unordered_map<std::string, int64_t>& refs, std::vector<const V*>& table,
                 const V& value) {
    key_ = jsonio::Writer();
    jsonio::WriteValue(key_, value);
    auto [it, added] = refs.try_emplace(key_.Take(), static_cast<int64_t>(table.size()));
    if (added) table.push_back(&value);
    return it->second;
  }

  jsonio::Writer key_;
  std::unordered_map<std::string, int64_t> parent_refs_;
  std::unordered_map<std::string, int64_t> operation_refs_;
  std::map<std::pair<std::string_view, uint64_t>, int64_t> volume_refs_;
  std::map<std::pair<std::string_view, std::string_view>, int64_t> origin_refs_;
  std::unordered_map<const std::vector<BurialParent>*, int64_t> chain_refs_;
  const std::vector<BurialParent>* last_chain_ = nullptr;
  int64_t last_chain_ref_ = 0;
  std::vector<const ParentChain*> parents_;
  std::vector<const BurialOperation*> operations_;
  std::vector<const fs::Identity*> volumes_;
  std::vector<const ledger::Burial*> origins_;
  const fs::Identity* last_volume_ = nullptr;
  int64_t last_volume_ref_ = 0;
};

// The burials' array as the writer would write it, its elements written in chunks by a few
// threads. The chunks are small, so that every thread has a share until the end: with chunks of
// a thousand burials, ten thousand made two rounds of eight threads, the second of two chunks,
// and the commit waited a chunk's time longer than an even share takes.
constexpr size_t kBurialChunk = 128;

// `written`, where given, is told each chunk written, as writeInChunksInto tells it.
void writeBurials(writtenChunks& out, const std::vector<Burial>& burials,
                  const std::vector<burialRefs>& refs,
                  const std::function<void(size_t)>& written = {}) {
  writeInChunksInto(out, burials.size(), kBurialChunk, 4, [&](jsonio::Writer& w, size_t i) {
    snapshotEncoder::Write(w, burials[i], refs[i]);
  }, written);
}

}  // namespace

namespace {

// The snapshot's first members, up to and without the burials.
Result<std::string> snapshotHead(const std::string& generation, const State& state) {
  jsonio::Writer head(jsonio::WriteOptions{.exact = true});
  head.BeginObject();
  head.Key("owner");
  head.String(kSnapshotOwner);
  head.Key("version");
  head.Int(CurrentVersion);
  head.Key("dataId");
  head.String(state.DataID);
  head.Key("generation");
  head.String(generation);
  if (head.error()) return Fail(head.error());
  return head.Take();
}

// The burials' references into the tables, interned as the tables are built: the burials in
// their order, then the restore cleanups' burials.
struct internedLists {
  std::vector<burialRefs> burials;
  std::vector<burialRefs> cleanups;
};

// A long list of burials is interned in parts of this many by a few threads, each part by an
// encoder of its own, which the first part's then takes in, part after part. An entry stands
// where it first appears in the part that first has it, and so where interning the whole list
// in order would have put it.
constexpr size_t kInternPart = 4096;
constexpr size_t kInternThreads = 8;

internedLists internLists(snapshotEncoder& enc, const State& state) {
  internedLists refs;
  const size_t n = state.Burials.size();
  const size_t parts = fs::PartsOf(n, kInternPart);
  if (parts < 2) {
    refs.burials.reserve(n);
    for (const Burial& b : state.Burials) refs.burials.push_back(enc.Intern(b));
  } else {
    refs.burials.resize(n);
    std::vector<snapshotEncoder> own(parts - 1);
    fs::EachPart(n, kInternPart, kInternThreads, [&](size_t part, size_t begin, size_t end) {
      snapshotEncoder& e = part == 0 ? enc : own[part - 1];
      for (size_t i = begin; i < end; ++i) refs.burials[i] = e.Intern(state.Burials[i]);
    });
    std::vector<snapshotEncoder::partRefs> moved;
    moved.reserve(own.size());
    for (const snapshotEncoder& e : own) moved.push_back(enc.Absorb(e));
    fs::EachPart(n - kInternPart, kInternPart, kInternThreads,
                 [&](size_t part, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        snapshotEncoder::Remap(refs.burials[kInternPart + i], moved[part]);
      }
    });
  }
  refs.cleanups.reserve(state.RestoreCleanups.size());
  for (const RestoreCleanup& c : state.RestoreCleanups) {
    refs.cleanups.push_back(enc.Intern(c.Burial));
  }
  return refs;
}

// What follows the burials: the restore cleanups and the tables, as the members of an object of
// its own.
Result<std::string> snapshotTail(const State& state, const snapshotEncoder& enc,
                                 const std::vector<burialRefs>& cleanup_refs) {
  jsonio::Writer tail(jsonio::WriteOptions{.exact = true});
  tail.BeginObject();
  if (!state.RestoreCleanups.empty()) {
    tail.Key("restoreCleanups");
    tail.BeginArray();
    for (size_t i = 0; i < state.RestoreCleanups.size(); ++i) {
      const RestoreCleanup& c = state.RestoreCleanups[i];
      tail.BeginObject();
      jsonio::WriteFieldList(tail, c, jsonio::ledger_fields::kCleanupOwn);
      tail.Key("burial");
      snapshotEncoder::Write(tail, c.Burial, cleanup_refs[i]);
      tail.EndObject();
    }
    tail.EndArray();
  }
  enc.Tables(tail);
  tail.EndObject();
  if (tail.error()) return Fail(tail.error());
  return tail.Take();
}

// Ends a text that holds a snapshot's head and burials with the tail's members.
void appendTail(std::string& out, const std::string& tail) {
  if (tail.size() > 2) out.push_back(',');
  out.append(tail, 1, std::string::npos);
}

}  // namespace

Result<std::string> marshalGraveyard(const std::string& generation, const State& state) {
  return marshalGraveyard(generation, state, nullptr);
}

Result<std::string> marshalGraveyard(const std::string& generation, const State& state,
                                     size_t* burials_end) {
  auto out = snapshotHead(generation, state);
  if (!out) return out;
  snapshotEncoder enc;
  const internedLists refs = internLists(enc, state);
  writtenChunks burials;
  writeBurials(burials, state.Burials, refs.burials);
  for (const Error& err : burials.errors) {
    if (err) return Fail(err);
  }
  auto tail = snapshotTail(state, enc, refs.cleanups);
  if (!tail) return Fail(tail.error());
  if (!state.Burials.empty()) {
    *out += ",\"burials\":[";
    // Room for the closing bracket, the tail and the line feed that ends the file: a text of
    // tens of megabytes would otherwise be moved whole to append that one byte.
    appendChunkElements(*out, burials.texts, 1 + tail->size() + 1);
    out->push_back(']');
  }
  if (burials_end) *burials_end = out->size();
  appendTail(*out, *tail);
  return out;
}

// The hash of a snapshot's file, made on a helper from the parts of its text as they are written:
// the head, each chunk of the burials once it and every chunk before it are, then what follows
// the burials and the line feed that ends the file.
struct snapshotHashing {
  std::mutex mu;
  std::condition_variable ready;
  std::string head;
  // The burials' chunks, as writeBurials writes them: the helper reads one only once it is given.
  writtenChunks burials;
  std::vector<char> written;
  std::string after;
  // The writing ended short of a chunk, or no one waits for the hash any more.
  bool stopped = false;
  std::optional<Digest> digest;
  fs::HelperThread thread;

  ~snapshotHashing() {
    stop();
    if (thread.joinable()) thread.join();
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    ready.notify_all();
  }

  void give(size_t c) {
    {
      std::lock_guard lock(mu);
      written[c] = 1;
    }
    ready.notify_all();
  }

  void run() {
    hashing::Sha256 hash;
    hash.Update(head);
    const size_t n = written.size();
    if (n > 0) {
      hash.Update(",\"burials\":[");
      for (size_t c = 0; c < n; ++c) {
        {
          std::unique_lock lock(mu);
          ready.wait(lock, [&] { return written[c] != 0 || stopped; });
          if (stopped) return;
        }
        const std::string& t = burials.texts[c];
        hash.Update(std::string_view(t).substr(1, t.size() - 2));
        if (c + 1 < n) hash.Update(",");
      }
      hash.Update("]");
    }
    hash.Update(after);
    hash.Update("\n");
    digest = hash.Finish();
  }
};

std::optional<Digest> waitForHash(snapshotHashing& h) {
  if (h.thread.joinable()) h.thread.join();
  // The chunks served the hash alone by now; freeing tens of thousands of them is left to a helper.
  fs::ReleaseLater(std::move(h.burials.texts));
  return h.digest;
}

Result<std::shared_ptr<snapshotHashing>> graveyardParts(const std::string& generation,
                                                        const State& state) {
  auto head = snapshotHead(generation, state);
  if (!head) return Fail(head.error());
  snapshotEncoder enc;
  const internedLists refs = internLists(enc, state);
  // Everything that follows the burials is known once the lists are interned: the hash takes in
  // the burials' chunks as they come, and the rest at once.
  auto tail = snapshotTail(state, enc, refs.cleanups);
  if (!tail) return Fail(tail.error());
  auto h = std::make_shared<snapshotHashing>();
  h->head = std::move(*head);
  appendTail(h->after, *tail);
  const size_t n = fs::PartsOf(state.Burials.size(), kBurialChunk);
  h->written.assign(n, 0);
  bool beside = false;
  if (n > 1) {
    try {
      h->thread = fs::HelperThread([hash = h.get()] { hash->run(); });
      beside = true;
    } catch (const std::system_error&) {
      // Hashed here once the text is written.
    }
  }
  // A chunk that fails, or anything else that ends the writing short, leaves the helper waiting
  // for a chunk that never comes: the parts, let go of, stop it.
  writeBurials(h->burials, state.Burials, refs.burials, [&](size_t c) { h->give(c); });
  for (const Error& err : h->burials.errors) {
    if (err) return Fail(err);
  }
  if (!beside) h->run();
  return h;
}

std::string joinParts(const snapshotHashing& parts, std::string room, size_t* burials_end) {
  std::string& out = room;
  out.clear();
  out += parts.head;
  if (!parts.burials.texts.empty()) {
    out += ",\"burials\":[";
    // Room for the closing bracket, the tail and the line feed that ends the file.
    appendChunkElements(out, parts.burials.texts, 1 + parts.after.size() + 1);
    out.push_back(']');
  }
  if (burials_end) *burials_end = out.size();
  out += parts.after;
  return room;
}

bool partsMakeButGeneration(const snapshotHashing& parts, std::string_view generation,
                            std::string_view text, std::string_view text_generation) {
  // The head ends with the generation and its closing quote.
  const std::string_view head = parts.head;
  if (generation.size() != text_generation.size() || head.size() < generation.size() + 1 ||
      text.size() < head.size()) {
    return false;
  }
  const size_t named_at = head.size() - 1 - generation.size();
  if (head.substr(named_at, generation.size()) != generation ||
      text.substr(0, named_at) != head.substr(0, named_at) ||
      text.substr(named_at, generation.size()) != text_generation) {
    return false;
  }
  size_t at = named_at + generation.size();
  auto next = [&](std::string_view piece) {
    if (text.substr(std::min(at, text.size()), piece.size()) != piece) return false;
    at += piece.size();
    return true;
  };
  if (!next(head.substr(at))) return false;
  const std::vector<std::string>& chunks = parts.burials.texts;
  const size_t n = chunks.size();
  if (n > 0) {
    if (!next(",\"burials\":[")) return false;
    // Where each chunk's elements stand in the text: a long text's chunks are compared side by
    // side.
    std::vector<size_t> starts(n);
    for (size_t c = 0; c < n; ++c) {
      starts[c] = at;
      at += chunks[c].size() - 2 + (c + 1 < n ? 1 : 0);
    }
    if (at > text.size()) return false;
    std::atomic<bool> same{true};
    constexpr size_t kPerThread = 16;
    fs::EachPart(n, kPerThread, n >= 2 * kPerThread ? 4 : 1,
                 [&](size_t, size_t begin, size_t end) {
      for (size_t c = begin; c < end && same.load(std::memory_order_relaxed); ++c) {
        const std::string_view t = chunks[c];
        const size_t size = t.size() - 2;
        if (text.substr(starts[c], size) != t.substr(1, size) ||
            (c + 1 < n && text[starts[c] + size] != ',')) {
          same = false;
        }
      }
    });
    if (!same || !next("]")) return false;
  }
  return next(parts.after) && at == text.size();
}

Result<std::string> graveyardTextAfterBurials(const State& state) {
  // The tables are built as for the whole text: the burials, encoded as before, refer to the
  // same entries, and the cleanups' entries follow theirs.
  snapshotEncoder enc;
  const internedLists refs = internLists(enc, state);
  auto tail = snapshotTail(state, enc, refs.cleanups);
  if (!tail) return Fail(tail.error());
  std::string out;
  appendTail(out, *tail);
  return out;
}

Result<std::string> marshalGraveyardAfterBurials(std::string_view previous, size_t burials_end,
                                                 const State& state) {
  if (burials_end == 0 || burials_end > previous.size()) {
    return Fail(Error("graveyard snapshot text has no burials end"));
  }
  auto after = graveyardTextAfterBurials(state);
  if (!after) return after;
  std::string out;
  out.reserve(burials_end + after->size() + 1);
  out.append(previous.substr(0, burials_end));
  out += *after;
  return out;
}

Result<State> decodeGraveyard(std::string_view bytes, const State& hot) {
  return decodeGraveyard(bytes, sha256(bytes), hot);
}

namespace {

bool referenceMatches(const Digest& digest, const State& hot) {
  return hot.Graveyard && wellFormedGraveyardReference(*hot.Graveyard) &&
         hexDigest(digest) == hot.Graveyard->Hash;
}

// The ahead reading takes the very members a graveyardSnapshot reads, in its order.
template <class A, class B, size_t... I>
constexpr bool sameMembers(const A& a, const B& b, std::index_sequence<I...>) {
  return ((std::get<I>(a).key == std::get<I>(b).key &&
           std::get<I>(a).flags == std::get<I>(b).flags) &&
          ...);
}
constexpr auto& kSnapshotMembers = jsonio::Schema<graveyardSnapshot>::fields;
constexpr auto& kAheadMembers = jsonio::Schema<aheadSnapshot>::fields;
static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(kSnapshotMembers)>> ==
                      std::tuple_size_v<std::remove_cvref_t<decltype(kAheadMembers)>> &&
                  sameMembers(kSnapshotMembers, kAheadMembers, std::make_index_sequence<10>()),
              "the ahead reading of a snapshot no longer reads a snapshot's members");

// The tables that follow a snapshot's burials, whose array closes at `close`: read as the rest
// of the snapshot's members, where they are all that stands there (with the restore cleanups,
// which are not read here); nullopt where anything else does or they do not read.
std::optional<ledgerState> tablesAfter(std::string_view text, size_t close) {
  if (close >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  const size_t at = rest.find_first_not_of(" \t\n\r");
  if (at == std::string_view::npos || (rest[at] != ',' && rest[at] != '}')) return std::nullopt;
  // The members after the comma, or the closing brace alone, as an object of their own.
  std::string members = "{";
  members.append(rest.substr(rest[at] == ',' ? at + 1 : at));
  snapshotTables read;
  if (!jsonio::StreamInto(members, read)) return std::nullopt;
  ledgerState tables;
  tables.Version = kPackingVersion;
  tables.ParentChains = std::move(read.ParentChains);
  tables.Operations = std::move(read.Operations);
  tables.Volumes = std::move(read.Volumes);
  tables.Origins = std::move(read.Origins);
  return tables;
}

// The parent chains as one decoding thread gives them to its burials. A burial holds its chain
// by a count that every holder of the chain shares: one chain given to many burials by several
// threads at once had that count's line of memory passed from thread to thread at every burial.
// A thread that has given a chain to a good many burials makes its own copy and gives that from
// then on: equal chains, each still shared by the many burials that hold it.
class threadChains {
 public:
  explicit threadChains(const std::vector<ParentChain>& table)
      : chains_(table), given_(table.size(), 0) {}

  const std::vector<ParentChain>& chains() const { return chains_; }

  // Counts the burial about to be given the chain at `ref`, where it names one.
  void Giving(const std::optional<int64_t>& ref) {
    if (!ref || *ref < 0 || *ref >= static_cast<int64_t>(chains_.size())) return;
    const auto k = static_cast<size_t>(*ref);
    if (++given_[k] != kOwnAfter || chains_[k].empty()) return;
    chains_[k] = ParentChain(std::vector<BurialParent>(chains_[k].list()));
  }

 private:
  static constexpr uint32_t kOwnAfter = 64;
  std::vector<ParentChain> chains_;
  std::vector<uint32_t> given_;
};

// Reads the burials' array in parts on the reader's threads, as StreamSplitArray reads a long
// one, each burial completed as it is read where the tables that follow could be read first.
bool streamBurialsAhead(jsonio::Reader& r, aheadBurials& v) {
  v.unpacked = false;
  v.tables = ledgerState();
  v.failedAt = SIZE_MAX;
  v.failed = Error();
  using split = jsonio::Codec<splitBurials>;
  const jsonio::Parallel* parallel = r.parallel();
  if (!parallel || parallel->parts < 2 || r.Peek() != '[' || r.Left() < parallel->min_bytes) {
    return split::Stream(r, v.split);
  }
  std::vector<size_t> starts;
  size_t close = 0;
  const bool scanned = r.ScanElements(&starts, &close);
  const size_t n = starts.size();
  const size_t parts = parallel->parts;
  if (!scanned || n < 2 * parts || close - starts[0] < parallel->min_bytes) {
    return split::Stream(r, v.split);
  }
  auto tables = tablesAfter(v.text, close);
  const bool unpacking = tables.has_value();
  if (tables) v.tables = std::move(*tables);

  std::vector<Burial> own;
  std::vector<snapshotPacking> packing;
  own.reserve(n + split::kRoom);
  if (!unpacking) packing.reserve(n + split::kRoom);
  if (parallel->reserved) {
    parallel->reserved(own.data(), own.capacity() * sizeof(Burial));
    if (!unpacking) parallel->reserved(packing.data(), packing.capacity() * sizeof(snapshotPacking));
  }
  constexpr size_t kBlocksPerPart = 8;
  const size_t blocks = std::min(n, parts * kBlocksPerPart);
  std::mutex mu;
  size_t next = 0;      // the block taken next, under mu
  size_t made = 0;      // the records made so far, under mu
  bool failed = false;  // under mu
  parallel->run(parts, [&](size_t) {
    snapshotPacking read;
    threadChains chains(unpacking ? v.tables.ParentChains : std::vector<ParentChain>());
    for (;;) {
      size_t block = 0;
      {
        std::lock_guard lock(mu);
        if (failed || next == blocks) return;
        block = next++;
      }
      const size_t first = n * block / blocks;
      const size_t last = n * (block + 1) / blocks;
      if (parallel->prefault) {
        parallel->prefault(own.data() + first, (last - first) * sizeof(Burial));
        if (!unpacking) {
          parallel->prefault(packing.data() + first, (last - first) * sizeof(snapshotPacking));
        }
      }
      {
        // The records are made in order: the one that takes a later block first also makes the
        // records of the blocks before it.
        std::lock_guard lock(mu);
        if (made < last) {
          own.resize(last);
          if (!unpacking) packing.resize(last);
          made = last;
        }
      }
      // A block ends at the comma before the next block's first element, or at the bracket.
      const size_t end = last < n ? starts[last] - 1 : close;
      bool ok = false;
      jsonio::Reader pr = r.Part(starts[first], end, &ok);
      bool completing = unpacking;
      for (size_t k = first; ok && k < last; ++k) {
        if (k > first && !pr.Separator()) ok = false;
        if (!ok) break;
        Burial& b = own.data()[k];
        if (!unpacking) {
          ok = jsonio::StreamSplitObject<jsonio::ledger_fields::kBurialOwn,
                                         jsonio::ledger_fields::kSnapshotPacking>(
              pr, b, packing.data()[k]);
          continue;
        }
        read = snapshotPacking();
        ok = jsonio::StreamSplitObject<jsonio::ledger_fields::kBurialOwn,
                                       jsonio::ledger_fields::kSnapshotPacking>(pr, b, read);
        if (!ok || !completing) continue;
        chains.Giving(read.ParentRef);
        if (Error err = unpackSnapshotBurial(read, v.tables, chains.chains(), b)) {
          // The rest of the block is only read: the first failure is the one told.
          completing = false;
          std::lock_guard lock(mu);
          if (k < v.failedAt) {
            v.failedAt = k;
            v.failed = std::move(err);
          }
        }
      }
      if (!ok || !pr.AtEnd()) {
        std::lock_guard lock(mu);
        failed = true;
        return;
      }
    }
  });
  if (failed || made != n || !r.SkipArrayTo(close)) return false;
  v.split.own = std::move(own);
  v.split.packing = std::move(packing);
  v.unpacked = unpacking;
  return true;
}

// Whether the tables the burials were completed by are the ones the whole reading found.
bool tablesAsRead(const aheadSnapshot& snap) {
  const ledgerState& t = snap.Burials.tables;
  return t.ParentChains == snap.ParentChains && t.Operations == snap.Operations &&
         t.Volumes == snap.Volumes && t.Origins == snap.Origins;
}

// The state of a snapshot read ahead, as graveyardSnapshot::state() gives it.
Result<State> stateOf(aheadSnapshot&& snap) {
  if (!snap.Burials.unpacked) {
    graveyardSnapshot whole;
    whole.Version = snap.Version;
    whole.DataID = std::move(snap.DataID);
    whole.Burials = std::move(snap.Burials.split);
    whole.RestoreCleanups = std::move(snap.RestoreCleanups);
    whole.ParentChains = std::move(snap.ParentChains);
    whole.Operations = std::move(snap.Operations);
    whole.Volumes = std::move(snap.Volumes);
    whole.Origins = std::move(snap.Origins);
    return std::move(whole).state();
  }
  if (snap.Burials.failed) return Fail(snap.Burials.failed);
  return coldState(snap.Version, std::move(snap.DataID), std::move(snap.Burials.split.own),
                   snap.RestoreCleanups, snap.Burials.tables);
}

bool ownedBy(const std::string& owner, int64_t version, const std::string& data_id,
             const std::string& generation, const State& hot) {
  return owner == kSnapshotOwner && version == hot.Version && !data_id.empty() &&
         data_id == hot.DataID && generation == hot.Graveyard->Generation;
}

// What a snapshot says of its owner, checked against the store.json that names it.
struct snapshotOwner {
  std::string owner;
  int64_t version = 0;
  std::string dataID;
  std::string generation;
};

// The snapshot's cold lists, for bytes whose hash is checked apart; `owned` is asked whether the
// owner the text names is the one it should be, at the point where a wrong one fails the reading.
template <class Owned>
Result<State> decodeSnapshotTextOwnedBy(std::string_view bytes, const Owned& owned) {
  // A long snapshot's burials are shared among as many threads as a long store.json's items: at
  // 100k burials (45 MB) twelve parts read them in about as long as the hash beside them takes.
  const jsonio::Parallel& parallel = decodeThreadsFor(bytes.size());
  {
    aheadSnapshot ahead;
    ahead.Burials.text = bytes;
    if (jsonio::StreamInto(bytes, ahead, {.parallel = &parallel}) &&
        (!ahead.Burials.unpacked || tablesAsRead(ahead))) {
      if (!owned(snapshotOwner{ahead.Owner, ahead.Version, ahead.DataID, ahead.Generation})) {
        return Fail(errSnapshotOwner);
      }
      return stateOf(std::move(ahead));
    }
  }
  // A text that does not read in one pass, or whose tables were not where they were looked for:
  // the whole reading, for its verdict.
  graveyardSnapshot snap;
  if (Error err = jsonio::Unmarshal(bytes, snap, {.parallel = &parallel})) {
    return Fail(err);
  }
  if (!owned(snapshotOwner{snap.Owner, snap.Version, snap.DataID, snap.Generation})) {
    return Fail(errSnapshotOwner);
  }
  return std::move(snap).state();
}

Result<State> decodeSnapshotText(std::string_view bytes, const State& hot) {
  return decodeSnapshotTextOwnedBy(bytes, [&](const snapshotOwner& o) {
    return ownedBy(o.owner, o.version, o.dataID, o.generation, hot);
  });
}

// As decodeGraveyard, with the hash of a long text made while it is decoded: the hash is still
// checked first, so bytes that are not the referenced ones fail as they always have.
Result<State> hashAndDecodeGraveyard(std::string_view bytes, const State& hot, Digest& digest) {
  if (bytes.size() < (size_t{1} << 20) || !hot.Graveyard ||
      !wellFormedGraveyardReference(*hot.Graveyard)) {
    digest = sha256(bytes);
    return decodeGraveyard(bytes, digest, hot);
  }
  Result<State> decoded = Fail(errSnapshotMismatch);
  // The records are decoded on the calling thread, where they are used and freed, and the hash
  // is made beside.
  fs::HereAndBeside([&] { decoded = decodeSnapshotText(bytes, hot); },
                    [&] { digest = sha256(bytes); });
  if (!referenceMatches(digest, hot)) return Fail(errSnapshotMismatch);
  return decoded;
}

// The reference a store.json text names first, spelt as this program writes it; none for any other
// text. Only a guess: whatever it names is checked against the decoded store.json before use.
std::optional<GraveyardReference> leadingReference(std::string_view text) {
  constexpr std::string_view kHead = R"({"graveyard":{"generation":")";
  constexpr std::string_view kFile = R"(","file":")";
  constexpr std::string_view kHash = R"(","hash":")";
  constexpr size_t kGeneration = 26;
  constexpr size_t kDigest = 64;
  if (!text.starts_with(kHead)) return std::nullopt;
  GraveyardReference ref;
  size_t at = kHead.size();
  auto take = [&](size_t n) {
    std::string_view part = text.substr(std::min(at, text.size()), n);
    at += n;
    return part;
  };
  ref.Generation = std::string(take(kGeneration));
  if (take(kFile.size()) != kFile) return std::nullopt;
  ref.File = "graveyard.";
  ref.File.append(ref.Generation).append(".json");
  if (take(ref.File.size()) != ref.File || take(kHash.size()) != kHash) return std::nullopt;
  ref.Hash = std::string(take(kDigest));
  if (take(1) != "\"" || !wellFormedGraveyardReference(ref)) return std::nullopt;
  return ref;
}

}  // namespace

// A snapshot decoded and hashed on a helper while the store.json that names it is decoded.
struct earlyShown {
  GraveyardReference ref;
  std::optional<mappedText> text;
  Digest digest{};
  // The owner the snapshot names, as read.
  snapshotOwner named;
  Result<State> cold = Fail(errSnapshotMismatch);
  fs::HelperThread thread;

  ~earlyShown() {
    if (thread.joinable()) thread.join();
  }
};

std::shared_ptr<earlyShown> startEarlyShown(const Store& s, std::string_view store_text) {
  std::optional<GraveyardReference> ref = leadingReference(store_text);
  if (!ref) return nullptr;
  // Mapped here, under the caller's locks, as the reading it stands for maps it; only a long
  // text is worth a helper, as only a long one is hashed beside its decoding.
  std::optional<mappedText> text = mapHeld(s, ref->File);
  if (!text || text->Text().size() < (size_t{1} << 20)) return nullptr;
  auto ahead = std::make_shared<earlyShown>();
  ahead->ref = std::move(*ref);
  ahead->text = std::move(text);
  try {
    ahead->thread = fs::HelperThread([a = ahead.get()] {
      const std::string_view bytes = a->text->Text();
      try {
        fs::HereAndBeside(
            [&] {
              a->cold = decodeSnapshotTextOwnedBy(bytes, [&](const snapshotOwner& o) {
                a->named = o;
                return true;
              });
            },
            [&] { a->digest = sha256(bytes); });
      } catch (...) {
        // The reading proper meets whatever this met, where it would have.
        a->cold = Fail(errSnapshotMismatch);
      }
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return ahead;
}

namespace {

// The cold part decoded ahead, when it is the one a reading of `text` for `hot` would give: the
// snapshot hot names, decoded whole, its hash hot's and its owner hot's. Anything else is read
// again, for the reading's own verdict.
bool tookEarly(earlyShown& ahead, const State& hot, std::string_view text, Result<State>& cold,
               Digest& digest) {
  if (ahead.thread.joinable()) ahead.thread.join();
  if (!ahead.cold || !hot.Graveyard || !(ahead.ref == *hot.Graveyard) ||
      ahead.text->Text().size() != text.size() || !referenceMatches(ahead.digest, hot) ||
      !ownedBy(ahead.named.owner, ahead.named.version, ahead.named.dataID,
               ahead.named.generation, hot)) {
    return false;
  }
  cold = std::move(ahead.cold);
  digest = ahead.digest;
  return true;
}

}  // namespace

Result<State> decodeGraveyard(std::string_view bytes, const Digest& digest, const State& hot) {
  if (!referenceMatches(digest, hot)) return Fail(errSnapshotMismatch);
  return decodeSnapshotText(bytes, hot);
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

namespace {

// The safety index last built in this process for a snapshot, by the snapshot's hash, without
// its reservations (which depend on the hot part's intents): a snapshot that is read again, as a
// burial reads its ledger before each of its transactions, is not indexed again.
struct indexMemo {
  std::mutex mu;
  std::string hash;
  graveyardIndex index;
};

indexMemo& lastIndex() {
  static indexMemo* memo = new indexMemo;
  return *memo;
}

void rememberIndex(const std::string& hash, const graveyardIndex& index) {
  indexMemo& memo = lastIndex();
  std::lock_guard lock(memo.mu);
  memo.hash = hash;
  memo.index = index;
  memo.index.ReservedAudit = 0;
}

int64_t reservedOf(const std::vector<Burial>& burials, const State& state) {
  // The burials of a snapshot just decoded are large records out of cache: a long list's are
  // gone through in parts side by side (one thread took 10 ms at 100k burials).
  constexpr size_t kPart = 8192;
  constexpr size_t kThreads = 8;
  std::atomic<int64_t> reserved{0};
  fs::EachPart(burials.size(), kPart, kThreads, [&](size_t, size_t begin, size_t end) {
    int64_t own = 0;
    for (size_t i = begin; i < end; ++i) {
      if (burials[i].PurgeIntent && !coveredByIntent(state, burials[i].ID)) ++own;
    }
    reserved += own;
  });
  return reserved.load();
}

// The digest of all an index holds but its reservations: equal digests, equal indexes.
std::string indexDigest(const graveyardIndex& index) {
  // The numbers are hashed a few thousand at a time: hundreds of thousands of keys hashed eight
  // bytes a call took most of the time.
  hashing::Sha256 h;
  std::array<char, 8192> block;
  size_t used = 0;
  auto number = [&](uint64_t n) {
    if (used == block.size()) {
      h.Update(std::string_view(block.data(), used));
      used = 0;
    }
    for (int i = 0; i < 8; ++i) block[used++] = static_cast<char>((n >> (8 * i)) & 0xff);
  };
  auto flush = [&] {
    h.Update(std::string_view(block.data(), used));
    used = 0;
  };
  number(static_cast<uint64_t>(index.MaxID));
  number(index.Keys.size());
  for (const uint64_t key : index.Keys) number(key);
  number(index.Volumes.size());
  for (const std::string& v : index.Volumes) {
    number(v.size());
    flush();
    h.Update(v);
  }
  flush();
  return hexDigest(h.Finish());
}

// Whether the index is the one of the cold lists, with the state's intents. What was found of
// the snapshot with this hash, in this process or, by the index's digest, in an earlier one
// (which indexed it, or wrote it), answers without indexing the lists again; that one is asked
// only for a store `s`. *unkeyed, where given, tells that an earlier process's word was taken,
// and no key of the burials worked out.
bool indexMatches(const Store* s, const std::string& hash, const std::vector<Burial>& burials,
                  const std::vector<RestoreCleanup>& cleanups, const State& state,
                  const graveyardIndex& index, bool* unkeyed = nullptr) {
  {
    indexMemo& memo = lastIndex();
    std::lock_guard lock(memo.mu);
    if (memo.hash == hash) {
      return index.ReservedAudit == reservedOf(burials, state) &&
             index.MaxID == memo.index.MaxID && index.Keys == memo.index.Keys &&
             index.Volumes == memo.index.Volumes;
    }
  }
  const std::string digest = s ? indexDigest(index) : std::string();
  if (s && recallIndexDigest(*s, hash) == digest) {
    if (index.ReservedAudit != reservedOf(burials, state)) return false;
    rememberIndex(hash, index);
    if (unkeyed) *unkeyed = true;
    return true;
  }
  const graveyardIndex built = buildGraveyardIndex(burials, cleanups, state);
  rememberIndex(hash, built);
  if (built != index) return false;
  if (s) rememberIndexDigest(*s, hash, digest);
  return true;
}

}  // namespace

void rememberGraveyardIndex(const GraveyardReference& ref, const graveyardIndex& index) {
  rememberIndex(ref.Hash, index);
}

void rememberGraveyardIndexDigest(const Store& s, const GraveyardReference& ref,
                                  const graveyardIndex& index) {
  rememberIndexDigest(s, ref.Hash, indexDigest(index));
}

namespace {

// The cold part of the snapshot this process last read or wrote, so that a command that reads
// its ledger more than once (a burial reads it before each of its transactions) decodes the
// snapshot once. It serves only the snapshot that store.json names, and only while the file
// still holds exactly the bytes it was decoded from: they are read and compared every time,
// which costs far less than decoding them.
struct coldMemo {
  std::mutex mu;
  bool valid = false;
  // The decoded part is on loan to a state (kLend): everything else is kept for its return.
  bool lent = false;
  std::string home;
  GraveyardReference ref;
  int64_t version = 0;
  std::string dataID;
  coldPart cold;
};

coldMemo& lastCold() {
  static coldMemo* memo = new coldMemo;
  return *memo;
}

// A copy of a long list of burials, made in parts on a few threads: ten thousand of them took a
// tray refresh's thread 5 ms on one. A short list is copied here.
std::vector<Burial> copyOfBurials(const std::vector<Burial>& from) {
  constexpr size_t kPerPart = 1024;
  constexpr size_t kThreads = 4;
  if (from.size() < 2 * kPerPart) return from;
  std::vector<Burial> out(from.size());
  fs::EachPart(from.size(), kPerPart, kThreads, [&](size_t, size_t begin, size_t end) {
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(begin),
              from.begin() + static_cast<std::ptrdiff_t>(end),
              out.begin() + static_cast<std::ptrdiff_t>(begin));
  });
  return out;
}

// The remembered cold part of the snapshot the hot state names, while its file in `dir` still
// holds the text it was remembered with (compared where it lies, without a copy of the file):
// taken out of the memo (kTake), lent (kLend: its bytes stay for the return), or else copied.
// A part taken carries that text along, a copy only when `with_text` asks for it.
std::optional<coldPart> recallCold(const Store& s, const State& hot, const dataDir& dir,
                                   coldUse use, bool with_text) {
  coldMemo& memo = lastCold();
  std::lock_guard lock(memo.mu);
  if (!memo.valid || memo.home != s.Home || memo.ref != *hot.Graveyard ||
      memo.version != hot.Version || memo.dataID != hot.DataID) {
    return std::nullopt;
  }
  // A file that cannot be compared is read as any other, and that reading tells what is wrong.
  auto same = dir.Holds(hot.Graveyard->File, memo.cold.bytes);
  if (!same || !*same) return std::nullopt;
  if (use == coldUse::kLend) {
    memo.valid = false;
    memo.lent = true;
    coldPart lent;
    lent.burials = std::move(memo.cold.burials);
    lent.cleanups = std::move(memo.cold.cleanups);
    lent.original = memo.cold.original;
    if (with_text) lent.bytes = memo.cold.bytes;
    memo.cold.burials.clear();
    memo.cold.cleanups.clear();
    return lent;
  }
  if (use != coldUse::kTake) {
    coldPart copy;
    copy.burials = copyOfBurials(memo.cold.burials);
    copy.cleanups = memo.cold.cleanups;
    copy.original = memo.cold.original;
    copy.burialsEnd = memo.cold.burialsEnd;
    if (with_text) copy.bytes = memo.cold.bytes;
    return copy;
  }
  memo.valid = false;
  return std::move(memo.cold);
}

// Remembers cold as the part of the snapshot the state names: valid, or on loan to the state.
void keepCold(const Store& s, const State& state, coldPart cold, bool lent) {
  coldMemo& memo = lastCold();
  std::lock_guard lock(memo.mu);
  memo.valid = !lent;
  memo.lent = lent;
  memo.home = s.Home;
  memo.ref = *state.Graveyard;
  memo.version = state.Version;
  memo.dataID = state.DataID;
  memo.cold = std::move(cold);
}

// Keeps what the cold part just decoded for the state was decoded from, for its return.
void lendCold(const Store& s, const State& state, std::string bytes) {
  if (s.resident || !state.Graveyard || state.Version != CurrentVersion) return;
  keepCold(s, state, coldPart{{}, {}, state.graveyardOriginal, std::move(bytes)}, true);
}

}  // namespace

void rememberCold(const Store& s, const State& state, coldPart cold) {
  // The daemon keeps what it needs in its resident cache and runs for months: it holds no second
  // copy of a graveyard between its ticks.
  if (s.resident || !state.Graveyard || state.Version != CurrentVersion) return;
  keepCold(s, state, std::move(cold), false);
}

void forgetCold() {
  {
    coldMemo& memo = lastCold();
    std::lock_guard lock(memo.mu);
    memo.valid = false;
    memo.lent = false;
    memo.cold = coldPart{};
  }
  forgetHot();
}

void giveBackCold(const Store& s, State&& state) {
  if (s.resident || !state.graveyardLoaded || !state.Graveyard) return;
  coldMemo& memo = lastCold();
  std::lock_guard lock(memo.mu);
  if (!memo.lent || memo.home != s.Home || memo.ref != *state.Graveyard ||
      memo.version != state.Version || memo.dataID != state.DataID ||
      memo.cold.original != state.graveyardOriginal) {
    return;
  }
  memo.cold.burials = std::move(state.Burials);
  memo.cold.cleanups = std::move(state.RestoreCleanups);
  memo.lent = false;
  memo.valid = true;
}

Error loadGraveyard(const Store& s, State& state) {
  return loadGraveyard(s, state, nullptr, coldUse::kCopy);
}

Error loadGraveyard(const Store& s, State& state, std::string* kept) {
  return loadGraveyard(s, state, kept, coldUse::kCopy);
}

namespace {

// The check of the safety index against the cold lists, as far as a reading for `use` needs it.
bool coldMatches(const Store* s, const State& state, coldUse use,
                 const std::vector<Burial>& burials, const std::vector<RestoreCleanup>& cleanups,
                 bool* unkeyed = nullptr) {
  if (!state.GraveyardIndex) return false;
  if (use == coldUse::kShow) return shownIndexMatches(burials, cleanups, *state.GraveyardIndex);
  return indexMatches(s, state.Graveyard->Hash, burials, cleanups, state,
                      *state.GraveyardIndex, unkeyed);
}

// What a loading settles before any text of the snapshot is read: a state whose cold part needs
// no snapshot, or one whose snapshot the process remembers. Whether it is settled; if not, `dir`
// is the data directory, opened for the reading.
Result<bool> settledUnread(const Store& s, State& state, std::string* kept, coldUse use,
                           size_t* own_burials_end, std::optional<dataDir>& dir) {
  if (own_burials_end) *own_burials_end = 0;
  if (state.graveyardLoaded || state.Version < 17 || !state.Graveyard) {
    state.graveyardLoaded = true;
    if (state.graveyardOriginal == Digest{}) {
      auto fp = graveyardFingerprint(state);
      if (!fp) return Fail(fp.error());
      state.graveyardOriginal = *fp;
    }
    return true;
  }
  auto opened = dataDir::Open(s.Home);
  if (!opened) return Fail(Wrap(opened.error(), "read referenced graveyard snapshot"));
  dir = std::move(*opened);
  if (auto recalled = recallCold(s, state, *dir, use, kept != nullptr)) {
    if (!coldMatches(&s, state, use, recalled->burials, recalled->cleanups)) {
      return Fail(Error("graveyard safety index does not match committed snapshot"));
    }
    state.Burials = std::move(recalled->burials);
    state.RestoreCleanups = std::move(recalled->cleanups);
    state.graveyardOriginal = recalled->original;
    state.graveyardLoaded = true;
    if (kept) {
      *kept = std::move(recalled->bytes);
      if (own_burials_end) *own_burials_end = recalled->burialsEnd;
    }
    return true;
  }
  return false;
}

// The cold part decoded from `text`, the snapshot the state names, taken into the state once the
// safety index agrees with it: its identities normalised, and the state's original the hash of
// the text, or of the text the normalised part is written as. `held`, when given, holds the text
// and is let go as soon as the text is decoded.
Error takeSnapshot(const Store* s, State& state, std::string_view text, coldUse use,
                   std::optional<mappedText>* held, earlyShown* ahead = nullptr) {
  // One hash of the bytes both checks them against the reference and marks what was loaded.
  Digest digest{};
  Result<State> cold = Fail(errSnapshotMismatch);
  if (!ahead || !tookEarly(*ahead, state, text, cold, digest)) {
    cold = hashAndDecodeGraveyard(text, state, digest);
  }
  // Nothing decoded points into the text. A mapping is let go on a helper while the checks go
  // on: unmapping the pages the decoding read took 2 ms at 100k burials.
  if (held && *held) {
    fs::ReleaseWithKeptHelpers(
        [text = std::make_shared<mappedText>(std::move(**held))]() mutable { text.reset(); });
    held->reset();
  }
  if (ahead && ahead->text) {
    fs::ReleaseWithKeptHelpers(
        [text = std::make_shared<mappedText>(std::move(*ahead->text))]() mutable { text.reset(); });
    ahead->text.reset();
  }
  if (!cold) return Wrap(cold.error(), "invalid referenced graveyard snapshot");
  bool unkeyed = false;
  // A reading to show checks the index and normalises the identities in one walk of the cold
  // burials; the part it normalised is dropped with the rest when the index does not match.
  bool normalized = false;
  const bool shown = use == coldUse::kShow && state.GraveyardIndex;
  if (shown ? !shownIndexMatchesNormalizing(cold->Burials, cold->RestoreCleanups,
                                            *state.GraveyardIndex, &normalized)
            : !coldMatches(s, state, use, cold->Burials, cold->RestoreCleanups, &unkeyed)) {
    return Error("graveyard safety index does not match committed snapshot");
  }
  // The state takes the cold part only once nothing can fail.
  std::swap(state.Burials, cold->Burials);
  std::swap(state.RestoreCleanups, cold->RestoreCleanups);
  const Digest original = state.graveyardOriginal;
  state.graveyardOriginal = digest;
  if ((shown ? normalized : normalizeSnapshotIdentities(state)) || state.Version < CurrentVersion) {
    auto fp = graveyardFingerprint(state);
    if (!fp) {
      std::swap(state.Burials, cold->Burials);
      std::swap(state.RestoreCleanups, cold->RestoreCleanups);
      state.graveyardOriginal = original;
      return fp.error();
    }
    state.graveyardOriginal = *fp;
  }
  state.graveyardLoaded = true;
  // The commit of the update that follows such a reading indexes the burials: their keys are
  // worked out meanwhile.
  if (unkeyed && (use == coldUse::kLend || use == coldUse::kTake)) {
    keyGraveyardAhead(state.Burials, state.RestoreCleanups);
  }
  return Error();
}

}  // namespace

Result<std::optional<mappedText>> openShownGraveyard(const Store& s, State& state) {
  std::optional<dataDir> dir;
  auto settled = settledUnread(s, state, nullptr, coldUse::kShow, nullptr, dir);
  if (!settled) return Fail(settled.error());
  if (*settled) return std::optional<mappedText>();
  // A reading to show keeps nothing of the text: it reads the snapshot in place where it can,
  // without reading its pages in first. The threads that scan the burials in parts and the one
  // that hashes them fault in what each reads, side by side; populating the mapping had this
  // thread read all of it, under the locks, before any of them began (5 ms at 100k burials).
  // Where the file cannot be held so, mapData gives its text, its refusal or its error.
  if (std::optional<mappedText> held = mapHeld(s, state.Graveyard->File)) return held;
  auto text = mapData(s, state.Graveyard->File);
  if (!text) return Fail(Wrap(text.error(), "read referenced graveyard snapshot"));
  return std::optional<mappedText>(std::move(*text));
}

Error decodeShownGraveyard(State& state, mappedText text, earlyShown* ahead) {
  std::optional<mappedText> held(std::move(text));
  const std::string_view bytes = held->Text();
  return takeSnapshot(nullptr, state, bytes, coldUse::kShow, &held, ahead);
}

Error loadGraveyard(const Store& s, State& state, std::string* kept, coldUse use,
                    size_t* own_burials_end) {
  if (use == coldUse::kShow && !kept) {
    auto shown = openShownGraveyard(s, state);
    if (!shown) return shown.error();
    if (!*shown) return Error();
    return decodeShownGraveyard(state, std::move(**shown));
  }
  // The daemon keeps no decoded snapshot between its readings, so it has none to lend.
  if (use == coldUse::kLend && s.resident) use = coldUse::kCopy;
  std::optional<dataDir> dir;
  auto settled = settledUnread(s, state, kept, use, own_burials_end, dir);
  if (!settled) return settled.error();
  if (*settled) return Error();
  auto bytes = dir->Read(state.Graveyard->File);
  if (!bytes) return Wrap(bytes.error(), "read referenced graveyard snapshot");
  if (Error err = takeSnapshot(&s, state, *bytes, use, nullptr)) return err;
  if (use == coldUse::kRemember) {
    std::string text = kept ? *bytes : std::move(*bytes);
    rememberCold(s, state, coldPart{state.Burials, state.RestoreCleanups, state.graveyardOriginal,
                                    std::move(text)});
  } else if (use == coldUse::kLend) {
    lendCold(s, state, kept ? *bytes : std::move(*bytes));
  }
  if (kept) *kept = std::move(*bytes);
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

namespace {

std::optional<std::string> snapshotHead(const std::string& name, const std::string& data_id);

Result<stagedGraveyard> stageInto(dataDir dir, fileio::File file, const std::string& name,
                                  std::string_view bytes) {
  Error err = file.WriteAll(bytes);
  if (!err) err = file.Sync();
  if (err) {
    Error closed = file.Close();
    // What was written of it is of no use to anyone and, on a volume that filled up, holds the
    // blocks the next attempt needs.
    (void)dir.Remove(name + ".tmp");
    return Fail(closed ? Join({err, closed}) : err);
  }
  return stagedGraveyard{std::move(dir), std::move(file), name};
}

}  // namespace

Result<stagedGraveyard> stageGraveyard(const Store& s, const std::string& name,
                                       std::string_view bytes) {
  return stageGraveyardOver(s, name, bytes, {}, std::string());
}

Result<stagedGraveyard> stageGraveyardOver(const Store& s, const std::string& name,
                                           std::string_view bytes,
                                           const std::vector<std::string>& batch,
                                           const std::string& data_id) {
  auto dir = dataDir::Open(s.Home);
  if (!dir) return Fail(dir.error());
  // A failed write or flush names no file ("No space left on device"); the failure says which.
  auto named = [&](Result<stagedGraveyard> staged) -> Result<stagedGraveyard> {
    if (staged) return staged;
    return Fail(Wrapf(staged.error(), "write graveyard snapshot {}", s.PathOf(name)));
  };
  // A file of the batch that no one has open becomes the temporary file, written over where
  // it lies: its blocks stay the file's, so the commit neither gives back nor takes most of
  // them, where removing it later would give them all back and wait for the device to discard
  // them. It is one the collection would remove once the new snapshot is committed: of this
  // ledger by its first bytes, as the collection tells, and not the current or previous one.
  for (const std::string& old : batch) {
    const auto head = snapshotHead(old, data_id);
    if (!head) continue;
    auto taken = takeUnshared(*dir, old, name + ".tmp", *head, static_cast<int64_t>(bytes.size()));
    if (taken) return named(stageInto(std::move(*dir), std::move(*taken), name, bytes));
  }
  auto file = dir->Create(name + ".tmp", fileio::OpenMode::kCreateNew);
  if (!file) return Fail(file.error());
  return named(stageInto(std::move(*dir), std::move(*file), name, bytes));
}

Error publishStaged(stagedGraveyard& staged) {
  const std::string tmp = staged.name + ".tmp";
  Error err = staged.dir.Link(tmp, staged.name);
  if (!err) {
    // The file's new name and its folder's new entry are flushed side by side: both wait for
    // the same commit of the file system's journal, which one flush after the other pays twice.
    // Both are done before anything goes on; the file's failure is the one told first.
    Error file_synced, dir_synced;
    fs::EachBounded(2, 2, [&](size_t task) {
      if (task == 0) {
        file_synced = staged.file.Sync();
      } else {
        dir_synced = staged.dir.Sync();
      }
    });
    err = file_synced ? file_synced : dir_synced;
    if (err) err = Wrap(err, "confirm graveyard snapshot publication");
  }
  if (!err) err = staged.dir.Remove(tmp);
  Error closed = staged.file.Close();
  if (closed) err = err ? Join({err, closed}) : closed;
  return err;
}

void discardStaged(stagedGraveyard& staged) {
  (void)staged.file.Close();
  (void)staged.dir.Remove(staged.name + ".tmp");
}

Error publishGraveyard(const Store& s, const std::string& name, std::string_view bytes) {
  auto staged = stageGraveyard(s, name, bytes);
  if (!staged) return staged.error();
  return publishStaged(*staged);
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

Error confirmGraveyard(const Store& s, const std::optional<GraveyardReference>& ref) {
  if (!ref) return Error();
  auto dir = dataDir::Open(s.Home);
  if (!dir) return dir.error();
  return dir->SyncFile(ref->File);
}

bool graveyardSnapshotName(std::string_view name) {
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  if (!name.starts_with("graveyard.") || !name.ends_with(".json")) return false;
  name.remove_prefix(10);
  name.remove_suffix(5);
  return wellFormedGeneration(name);
}

std::vector<std::string> snapshotCollectionBatch(const Store& s, const State& state) {
  if (!state.Graveyard) return snapshotCollectionBatch(s, state.PreviousGraveyard, std::string(),
                                                       state.GraveyardGCCursor);
  return snapshotCollectionBatch(s, state.PreviousGraveyard, state.Graveyard->File,
                                 state.GraveyardGCCursor);
}

std::vector<std::string> snapshotCollectionBatch(const Store& s,
                                                 const std::optional<GraveyardReference>& previous,
                                                 const std::string& file,
                                                 const std::string& cursor) {
  // Only a save over a ledger that named a snapshot collects: one loaded from a store.json that
  // named none (a legacy, replaced or emptied one) knows nothing of the snapshots beside it.
  if (!previous) return {};
  auto dir = dataDir::Open(s.Home);
  if (!dir) return {};
  auto names = dir->List();
  if (!names) return {};
  std::vector<std::string> candidates;
  for (std::string& n : *names) {
    if (!graveyardSnapshotName(n)) continue;
    // The new snapshot, and its temporary file while it is being published.
    if (!file.empty() && (n == file || n == file + ".tmp")) continue;
    if (n == previous->File) continue;
    candidates.push_back(std::move(n));
  }
  std::sort(candidates.begin(), candidates.end());
  if (candidates.empty()) return {};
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

namespace {

// How this writer begins every snapshot of the ledger with this data ID that the file `name`
// holds: owner, current version, data ID and the generation its name gives; nullopt for a name
// that is no snapshot's.
std::optional<std::string> snapshotHead(const std::string& name, const std::string& data_id) {
  if (data_id.empty() || !graveyardSnapshotName(name)) return std::nullopt;
  std::string_view generation = name;
  generation.remove_prefix(10);
  generation = generation.substr(0, 26);
  std::string want = "{\"owner\":";
  jsonio::AppendString(want, kSnapshotOwner);
  want += ",\"version\":" + std::to_string(CurrentVersion) + ",\"dataId\":";
  jsonio::AppendString(want, data_id);
  want += ",\"generation\":";
  jsonio::AppendString(want, generation);
  return want;
}

// Whether the file `name` begins as this writer begins every snapshot of the ledger with this data
// ID. The rest is not read.
bool snapshotHeaderOwned(const dataDir& dir, const std::string& name, const std::string& data_id) {
  const auto want = snapshotHead(name, data_id);
  if (!want) return false;
  auto head = dir.Read(name, static_cast<int64_t>(want->size()));
  return head && *head == *want;
}

}  // namespace

void collectGraveyardSnapshots(const Store& s, const std::vector<std::string>& names,
                               const State& state) {
  if (names.empty()) return;
  auto dir = dataDir::Open(s.Home);
  if (!dir) return;
  for (const std::string& name : names) {
    if (snapshotHeaderOwned(*dir, name, state.DataID)) (void)dir->Remove(name);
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
