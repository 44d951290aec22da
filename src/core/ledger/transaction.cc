#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/fs/fs.h"
#include "core/fs/helper_thread.h"
#include "core/fs/kept_helpers.h"
#include "core/fs/parallel.h"
#include "core/ledger/handed.h"
#include "core/ledger/internal.h"
#include "core/ledger/snapshot_text.h"
#include "core/ledger/spare_text.h"
#include "core/ledger/mapped.h"
#include "core/ledger/records_schema.h"
#include "core/ledger/shown.h"
#include "core/ledger/validate.h"
#include "core/ledger/watchfilter.h"
#include "errors/scope_exit.h"

namespace yeld::ledger {

namespace {

// RFC 3339 with whole seconds, as the merge event names the merged expiry.
std::string secondsText(Time t) {
  std::string text = jsonio::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
  return text;
}

bool automaticSource(std::string_view source) {
  return source == "rule" || source == "session" || source == "proposal";
}

void mergeDuplicateItem(Item& kept_slot, const Item& later, Time now, std::vector<Event>& events) {
  const Item& keep = kept_slot.ID <= later.ID ? kept_slot : later;
  const Item& drop = kept_slot.ID <= later.ID ? later : kept_slot;
  Item merged = keep;
  merged.ExpiresAt = std::max(keep.ExpiresAt, drop.ExpiresAt);
  if (automaticSource(keep.Source) && !automaticSource(drop.Source)) merged.Source = drop.Source;
  events.push_back(Event{now, "merged", merged.ID, merged.Path,
                         fmt::format("merged duplicate identity #{} into #{}; expires {}",
                                     drop.ID, merged.ID, secondsText(merged.ExpiresAt))});
  kept_slot = std::move(merged);
}

std::string identityKey(const fs::Identity& id) {
  std::string key;
  key.reserve(id.Volume.size() + id.FileID.size() + 22);
  key.append(id.Volume).append(1, '\n');
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id.Serial);
  (void)ec;
  key.append(digits, end).append(1, '\n').append(id.FileID);
  return key;
}

// A large ledger's items are gone through in parts of this many on up to kItemThreads threads:
// the items are large and read from memory, so the more threads wait on it side by side the
// sooner a pass is done. Parts small enough that 10k items fill five threads, not two.
constexpr size_t kItemPart = 2048;
constexpr size_t kItemThreads = 8;

// The hashes of the items' identities, each part of the items' filed by their top bits: equal
// hashes share those, so the hashes of each group can be sorted on their own, the groups side by
// side.
struct identityHashes {
  static constexpr unsigned kGroupBits = 4;
  static constexpr size_t kGroups = size_t{1} << kGroupBits;
  using groups = std::array<std::vector<uint64_t>, kGroups>;
  std::vector<groups> parts;

  // Room in out for the hashes of a part of n items.
  static void prepare(groups& out, size_t n) {
    for (auto& group : out) group.reserve(n / kGroups * 2);
  }
  static void add(groups& out, const fs::Identity& id) {
    const std::hash<std::string_view> hash;
    uint64_t h = hash(id.FileID);
    h = (h ^ hash(id.Volume)) * 0x9E3779B97F4A7C15ull;
    h ^= id.Serial;
    out[h >> (64 - kGroupBits)].push_back(h);
  }
};

// Whether two items have the same identity: a sort of hashes, with the exact check only when two
// hashes meet. The hashes are those of known, made as the items' volumes were put in their normal
// form, or else made here.
bool sharedItemIdentity(const State& state, const identityHashes* known) {
  const auto& items = state.Items;
  constexpr size_t kGroups = identityHashes::kGroups;
  identityHashes made;
  if (!known) {
    made.parts.resize(fs::PartsOf(items.size(), kItemPart));
    fs::EachPart(items.size(), kItemPart, kItemThreads, [&](size_t part, size_t first, size_t last) {
      auto& out = made.parts[part];
      identityHashes::prepare(out, last - first);
      for (size_t i = first; i < last; ++i) {
        if (items[i].Identity) identityHashes::add(out, *items[i].Identity);
      }
    });
    known = &made;
  }
  const auto& part_hashes = known->parts;
  const size_t parts = part_hashes.size();
  std::array<char, kGroups> repeated{};
  fs::EachBounded(kGroups, parts >= 2 ? kItemThreads : 1, [&](size_t g) {
    std::vector<uint64_t> hashes;
    size_t n = 0;
    for (const auto& part : part_hashes) n += part[g].size();
    hashes.reserve(n);
    for (const auto& part : part_hashes) {
      hashes.insert(hashes.end(), part[g].begin(), part[g].end());
    }
    radixSort(hashes);
    repeated[g] = std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end();
  });
  if (std::find(repeated.begin(), repeated.end(), 1) == repeated.end()) return false;
  std::unordered_set<std::string> seen;
  for (const Item& item : state.Items) {
    if (item.Identity && !seen.insert(identityKey(*item.Identity)).second) return true;
  }
  return false;
}

std::vector<Event> mergeItemIdentities(State& state, Time now,
                                       const identityHashes* hashes = nullptr) {
  std::vector<Event> events;
  // Nearly always nothing to merge: then the items stay where they are.
  if (!sharedItemIdentity(state, hashes)) return events;
  std::map<std::string, size_t> first;
  jsonio::List<Item> kept;
  kept.SetPresent(!state.Items.IsNull());
  kept.reserve(state.Items.size());
  for (Item& item : state.Items) {
    if (!item.Identity) {
      kept.push_back(std::move(item));
      continue;
    }
    const fs::Identity& id = *item.Identity;
    std::string key = identityKey(id);
    auto [it, added] = first.try_emplace(std::move(key), kept.size());
    if (added) {
      kept.push_back(std::move(item));
    } else {
      mergeDuplicateItem(kept[it->second], item, now, events);
    }
  }
  state.Items = std::move(kept);
  return events;
}

Error firstBadID(const Store& s, const State& state);

// With hashes, the items' identity hashes are filed there as their volumes are normalised, for
// mergeItemIdentities: one pass over the items does for both.
Error normalizeIDs(const Store& s, State& state, identityHashes* hashes = nullptr) {
  // Only the volume has a canonical form: the file ID is not copied for each record.
  // Records name few volumes, mostly the one of the record before: each distinct one is
  // normalised once.
  struct volumes {
    std::string raw, normal;
    bool known = false;
    void norm(std::optional<fs::Identity>& id) {
      if (!id) return;
      if (!known || id->Volume != raw) {
        raw = id->Volume;
        normal = fs::NormalizedVolume(raw);
        known = true;
      }
      if (id->Volume != normal) id->Volume = normal;
    }
  };
  auto& items = state.Items;
  std::vector<int64_t> ids(items.size());
  ids.reserve(items.size() + state.Burials.size() + state.Proposals.size() +
              state.Watches.size());
  // One pass over the items, which are many and large: a large ledger's in parts on a few threads.
  if (hashes) hashes->parts.assign(fs::PartsOf(items.size(), kItemPart), {});
  fs::EachPart(items.size(), kItemPart, kItemThreads, [&](size_t part, size_t first, size_t last) {
    volumes known;
    identityHashes::groups* out = hashes ? &hashes->parts[part] : nullptr;
    if (out) identityHashes::prepare(*out, last - first);
    for (size_t i = first; i < last; ++i) {
      known.norm(items[i].Identity);
      ids[i] = items[i].ID;
      if (out && items[i].Identity) identityHashes::add(*out, *items[i].Identity);
    }
  });
  // The burials of a long graveyard the same way, their IDs after the items'.
  auto& burials = state.Burials;
  ids.resize(items.size() + burials.size());
  fs::EachPart(burials.size(), kItemPart, kItemThreads, [&](size_t, size_t first, size_t last) {
    volumes known;
    for (size_t i = first; i < last; ++i) {
      known.norm(burials[i].Identity);
      known.norm(burials[i].GraveID);
      ids[items.size() + i] = burials[i].ID;
    }
  });
  for (WatchPolicy& w : state.Watches) w.Identity = w.Identity.Normalized();
  for (Proposal& p : state.Proposals) {
    for (const Candidate& c : p.Candidates) p.CandidateSeq = std::max(p.CandidateSeq, c.Rev);
  }
  for (const Proposal& p : state.Proposals) ids.push_back(p.ID);
  for (const WatchPolicy& w : state.Watches) ids.push_back(w.ID);
  int64_t smallest = 0, largest = 0;
  if (!ids.empty()) {
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    smallest = *lo;
    largest = *hi;
  }
  // One sequence hands out the IDs, so they lie close together: a bitmap of their range finds a
  // repeat in one pass, and a sort is left for IDs spread wider than 32 numbers apiece.
  bool distinct = true;
  const auto span = static_cast<uint64_t>(largest) - static_cast<uint64_t>(smallest);
  if (smallest > 0 && span / 32 < ids.size()) {
    std::vector<uint64_t> seen(span / 64 + 1);
    for (const int64_t id : ids) {
      const uint64_t bit = static_cast<uint64_t>(id - smallest);
      const uint64_t mask = uint64_t{1} << (bit % 64);
      if (seen[bit / 64] & mask) {
        distinct = false;
        break;
      }
      seen[bit / 64] |= mask;
    }
  } else {
    std::sort(ids.begin(), ids.end());
    distinct = std::adjacent_find(ids.begin(), ids.end()) == ids.end();
  }
  if (!distinct || (!ids.empty() && smallest <= 0)) {
    if (Error err = firstBadID(s, state)) return err;
  }
  // Past the last ID NextID stays above kLastID, where TakeID gives none, rather than wrap.
  auto after = [](int64_t id) { return id > kLastID ? id : id + 1; };
  state.NextID = std::max({state.NextID, after(largest), int64_t{1}});
  if (state.GraveyardIndex) {
    state.NextID = std::max(state.NextID, after(state.GraveyardIndex->MaxID));
  }
  return Error();
}

// The first invalid or repeated ID in the order the records stand, as the error names it.
Error firstBadID(const Store& s, const State& state) {
  std::set<int64_t> seen;
  auto take = [&](int64_t id) -> Error {
    if (id <= 0 || !seen.insert(id).second) {
      return Errorf("store {} is corrupt: invalid or duplicate id #{}", s.PathOf(kStoreFile), id);
    }
    return Error();
  };
  for (const Item& i : state.Items) {
    if (Error err = take(i.ID)) return err;
  }
  for (const Burial& b : state.Burials) {
    if (Error err = take(b.ID)) return err;
  }
  for (const Proposal& p : state.Proposals) {
    if (Error err = take(p.ID)) return err;
  }
  for (const WatchPolicy& w : state.Watches) {
    if (Error err = take(w.ID)) return err;
  }
  return Error();
}

// Whether the data directory shows a ledger of version 17 or later: a graveyard snapshot, or a
// grave in the data directory's own graveyard. A store.json without a version there is not an old
// release's ledger but one that was emptied or replaced. The one exception is a migration of
// these very bytes that was interrupted after its backup: its own snapshot may be there. An old
// release's ledger that records burials inline (`recordsGraves`) accounts for the graves beside
// it itself; only a snapshot, which no such release wrote, shows a newer ledger there.
Result<bool> graveyardEvidence(const Store& s, std::string_view bytes, bool recordsGraves) {
  auto dir = dataDir::Open(s.Home);
  if (!dir) return Fail(dir.error());
  auto backup = dir->Stat(fmt::format("store.v0-{}.json.bak", sha256Hex(bytes)));
  if (backup && backup->Regular) return false;
  auto names = dir->List();
  if (!names) return Fail(names.error());
  for (const std::string& n : *names) {
    if (graveyardSnapshotName(n)) return true;
  }
  if (recordsGraves) return false;
  auto graves = dir->List(std::string(kGraveyardFolder));
  if (graves) return !graves->empty();
  if (Is(graves.error(), fs::ErrNotFound)) return false;
  // Something stands there that cannot be listed as a folder: not a sign of an empty one.
  return true;
}

State emptyLedger() {
  State state;
  state.Version = CurrentVersion;
  state.NextID = 1;
  return state;
}

}  // namespace

// Sorts 64-bit keys by their digits, eleven bits at a time: for random keys such as hashes, where
// a comparison sort mispredicts every other branch, and few enough that the counts stay in cache.
void radixSort(std::vector<uint64_t>& keys) {
  constexpr unsigned kBits = 11;
  constexpr unsigned kPasses = 6;  // an even number: the keys end where they began
  constexpr size_t kBuckets = size_t{1} << kBits;
  if (keys.size() < 4096) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::vector<std::array<size_t, kBuckets>> counts(kPasses);
  for (const uint64_t k : keys) {
    for (unsigned p = 0; p < kPasses; ++p) ++counts[p][(k >> (p * kBits)) & (kBuckets - 1)];
  }
  std::vector<uint64_t> other(keys.size());
  std::vector<uint64_t>* from = &keys;
  std::vector<uint64_t>* to = &other;
  for (unsigned p = 0; p < kPasses; ++p) {
    size_t at = 0;
    for (size_t& c : counts[p]) {
      const size_t n = c;
      c = at;
      at += n;
    }
    for (const uint64_t k : *from) (*to)[counts[p][(k >> (p * kBits)) & (kBuckets - 1)]++] = k;
    std::swap(from, to);
  }
}

Result<std::string> readData(const Store& s, std::string_view name) {
  auto dir = dataDir::Open(s.Home);
  if (!dir) return Fail(dir.error());
  return dir->Read(std::string(name));
}

bool storeExists(const Store& s) { return statPath(s.PathOf(kStoreFile)).has_value(); }

std::vector<size_t> expiryOrder(const State& state) {
  const auto& items = state.Items;
  const size_t n = items.size();
  const size_t sorted = static_cast<size_t>(
      std::is_sorted_until(items.begin(), items.end(),
                           [](const Item& a, const Item& b) { return a.ExpiresAt < b.ExpiresAt; }) -
      items.begin());
  if (sorted == n) return {};
  // The passes below read only the expiries, kept together rather than a record apart.
  std::vector<Time> at(n);
  for (size_t i = 0; i < n; ++i) at[i] = items[i].ExpiresAt;
  // A saved ledger is in order but for the few records a change appended or touched. Those are
  // set aside either as records due before one that precedes them (appended, or touched to an
  // earlier expiry) or as records due after one that follows them (touched to a later one),
  // whichever sets fewer aside; what is left is in order. Only the few are sorted, then merged
  // back by expiry and position, which is the order a stable sort of the whole gives. The
  // second pass reads the whole ledger, so it runs only when the first sets many aside.
  size_t early_count = 0;
  Time high = at[sorted - 1];
  for (size_t i = sorted; i < n; ++i) {
    if (at[i] < high) {
      ++early_count;
    } else {
      high = at[i];
    }
  }
  std::vector<uint8_t> late(n, 0);
  size_t late_count = n;
  if (early_count > 16) {
    late_count = 0;
    Time low = at[n - 1];
    for (size_t i = n - 1; i-- > 0;) {
      if (low < at[i]) {
        late[i] = 1;
        ++late_count;
      } else {
        low = at[i];
      }
    }
  }
  std::vector<size_t> rest;
  if (early_count < late_count) {
    rest.reserve(early_count);
    high = at[sorted - 1];
    for (size_t i = 0; i < n; ++i) {
      late[i] = 0;
      if (i < sorted) continue;
      if (at[i] < high) {
        late[i] = 1;
        rest.push_back(i);
      } else {
        high = at[i];
      }
    }
  } else {
    rest.reserve(late_count);
    for (size_t i = 0; i < n; ++i) {
      if (late[i]) rest.push_back(i);
    }
  }
  auto before = [&](size_t a, size_t b) {
    return at[a] < at[b] ||
           (!(at[b] < at[a]) && a < b);
  };
  std::sort(rest.begin(), rest.end(), before);
  std::vector<size_t> order;
  order.reserve(n);
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (late[i]) continue;
    while (next < rest.size() && before(rest[next], i)) order.push_back(rest[next++]);
    order.push_back(i);
  }
  while (next < rest.size()) order.push_back(rest[next++]);
  return order;
}

void reorderItems(State& state, const std::vector<size_t>& order) {
  // Items are large: the records already in their place stay there, and each of the others is
  // moved once, cycle by cycle of the permutation, through one spare record per cycle.
  auto& items = state.Items;
  std::vector<bool> placed(order.size());
  for (size_t start = 0; start < order.size(); ++start) {
    if (placed[start] || order[start] == start) continue;
    Item spare = std::move(items[start]);
    size_t at = start;
    for (;;) {
      placed[at] = true;
      const size_t from = order[at];
      if (from == start) {
        items[at] = std::move(spare);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
}

void sortItems(State& state) { reorderItems(state, expiryOrder(state)); }

Result<std::vector<Event>> normalizeState(const Store& s, State& state) {
  if (Error err = validateContainerState(state)) {
    return Fail(Wrap(err, "store has invalid object kind"));
  }
  identityHashes hashes;
  if (Error err = normalizeIDs(s, state, &hashes)) return Fail(err);
  const Time now = SystemClock().Now();
  std::vector<Event> events = mergeItemIdentities(state, now, &hashes);
  std::vector<Event> consent = migrateWatchConsent(state, now);
  events.insert(events.end(), consent.begin(), consent.end());
  return events;
}

namespace {

// What a state whose hot part loadHot gave (normalised, as every reading of it is) needs once its
// cold part is loaded: the burials' IDs checked against every other record's and the next ID put
// above them. The hot records' own merges and migrations gave their answer when they were read,
// and a state without cold records has nothing more to check.
Result<std::vector<Event>> normalizeWithCold(const Store& s, State& state) {
  if (state.Burials.empty() && state.RestoreCleanups.empty()) return std::vector<Event>{};
  if (Error err = validateContainerState(state)) {
    return Fail(Wrap(err, "store has invalid object kind"));
  }
  if (Error err = normalizeIDs(s, state)) return Fail(err);
  return std::vector<Event>{};
}

}  // namespace

Result<loaded> decodeHot(const Store& s, std::string_view bytes) {
  auto state = unmarshalLedger(bytes);
  if (!state) {
    if (As<newerStoreError>(state.error())) return Fail(state.error());
    return Fail(Wrapf(state.error(), "store {} is corrupt", s.PathOf(kStoreFile)));
  }
  if (state->Version == 0) {
    auto evidence =
        graveyardEvidence(s, bytes, !state->Burials.empty() || !state->RestoreCleanups.empty());
    if (!evidence) return Fail(Wrap(evidence.error(), "read store"));
    if (*evidence) {
      return Fail(Errorf(
          "store {} is corrupt: it has no version, but the data directory holds graveyard "
          "snapshots or graves",
          s.PathOf(kStoreFile)));
    }
  }
  if (Error err = validateHotLedger(*state)) return Fail(err);
  auto events = normalizeState(s, *state);
  if (!events) return Fail(events.error());
  if (state->Version < 17) {
    state->graveyardLoaded = true;
    auto fp = graveyardFingerprint(*state);
    if (!fp) return Fail(fp.error());
    state->graveyardOriginal = *fp;
  }
  return loaded{std::move(*state), std::move(*events)};
}

namespace {

// The hot part a reading that lends its cold part decoded (a burial's or a resurrection's first
// reading), kept for the update that follows it: that update reads the same store.json unless
// something was written between, and then takes the decoded state instead of decoding the bytes
// again. It serves only the same bytes of the same data directory, and only once. A decoding that
// produced events depended on the clock and is not kept. The reading keeps only the bytes
// (`lent`); the state comes back, without a copy, when the reader hands it back (giveBackHot).
//
// The same memo serves the update after a commit of store.json: the state the commit wrote is
// kept with the bytes written (`written`), and is checked and normalised again when recalled, as
// a decoding of those bytes would be. Between the write and the hand-over only the bytes are
// kept (`awaiting`).
struct hotMemo {
  std::mutex mu;
  bool valid = false;
  bool written = false;
  bool awaiting = false;
  bool lent = false;
  // The written state stands as checked and normalised as the state its update loaded: its
  // change only took IDs. Told when the state is handed out, and kept when it is given back.
  bool checked = false;
  // The state of the awaited write was handed to the update's caller, under this ticket.
  uint64_t handed = 0;
  uint64_t tickets = 0;
  std::string home;
  std::string bytes;
  State state;
  // What the lent state held when it was read: a state handed back otherwise is not taken.
  size_t items = 0;
  int64_t nextID = 0;
  size_t pending = 0;

  void clear() {
    valid = false;
    written = false;
    awaiting = false;
    lent = false;
    checked = false;
    handed = 0;
    keepSpareText(std::move(bytes));
    bytes = std::string();
    state = State();
  }
};

hotMemo& lastHot() {
  static hotMemo* memo = new hotMemo;
  return *memo;
}

void keepHot(const Store& s, std::string bytes, const loaded& l) {
  if (s.resident || !l.events.empty() || l.state.Version != CurrentVersion) return;
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  memo.clear();
  memo.lent = true;
  memo.home = s.Home;
  memo.bytes = std::move(bytes);
  memo.items = l.state.Items.size();
  memo.nextID = l.state.NextID;
  memo.pending = l.state.PendingAudit.size();
}

// What a decoding of store.json alone gives of a state: no cold lists, nothing loaded from the
// snapshot.
void dropColdPart(State& state) {
  state.Burials = std::vector<Burial>();
  state.RestoreCleanups = std::vector<RestoreCleanup>();
  state.graveyardLoaded = false;
  state.graveyardOriginal = {};
}

std::optional<loaded> recallHot(const Store& s, std::string_view bytes) {
  State state;
  {
    hotMemo& memo = lastHot();
    std::lock_guard lock(memo.mu);
    // A load ends the wait of a write for its state, and of a lending read for the state it lent:
    // only the update right after them takes it.
    memo.awaiting = false;
    memo.lent = false;
    memo.handed = 0;
    if (!memo.valid) {
      memo.clear();
      return std::nullopt;
    }
    const bool same = memo.home == s.Home && memo.bytes == bytes;
    const bool written = memo.written && !memo.checked;
    state = std::move(memo.state);
    memo.clear();
    if (!same) return std::nullopt;
    if (!written) return loaded{std::move(state), {}};
  }
  // A written state is taken only as its decoding would stand: valid, and normalised without an
  // event.
  if (validateHotLedger(state)) return std::nullopt;
  auto events = normalizeState(s, state);
  if (!events || !events->empty()) return std::nullopt;
  return loaded{std::move(state), {}};
}

// recallHot of what store.json holds, when it holds exactly the bytes remembered: it is compared
// with them a part at a time rather than read whole, and the remembered bytes then stand for the
// reading (in *kept, where given). Nothing where the file cannot be compared or holds anything
// else: the memo is then left for the whole reading, which tells what the file holds.
std::optional<loaded> recallHeldHot(const Store& s, std::string* kept) {
  State state;
  {
    hotMemo& memo = lastHot();
    std::lock_guard lock(memo.mu);
    if (!memo.valid || memo.home != s.Home || memo.bytes.empty()) return std::nullopt;
    auto dir = dataDir::Open(s.Home);
    if (!dir) return std::nullopt;
    auto holds = dir->Holds(std::string(kStoreFile), memo.bytes);
    if (!holds || !*holds) return std::nullopt;
    memo.awaiting = false;
    memo.lent = false;
    memo.handed = 0;
    const bool written = memo.written && !memo.checked;
    state = std::move(memo.state);
    if (kept) *kept = std::move(memo.bytes);
    memo.clear();
    if (!written) return loaded{std::move(state), {}};
  }
  if (validateHotLedger(state)) return std::nullopt;
  auto events = normalizeState(s, state);
  if (!events || !events->empty()) return std::nullopt;
  return loaded{std::move(state), {}};
}

// Takes back the hot part of a state a lending read gave out, when nothing was loaded or
// written since.
void giveBackHot(const Store& s, State&& state) {
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  if (!memo.lent || memo.home != s.Home) return;
  memo.lent = false;
  if (state.Version != CurrentVersion || state.Items.size() != memo.items ||
      state.NextID != memo.nextID || state.PendingAudit.size() != memo.pending) {
    memo.clear();
    return;
  }
  dropColdPart(state);
  memo.state = std::move(state);
  memo.valid = true;
  memo.written = false;
}

}  // namespace

void forgetHot() {
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  memo.clear();
}

void keepDecodedHot(const Store& s, std::string bytes, const State& state) {
  if (s.resident || bytes.empty() || state.Version != CurrentVersion) return;
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  memo.clear();
  memo.lent = true;
  memo.home = s.Home;
  memo.bytes = std::move(bytes);
  memo.items = state.Items.size();
  memo.nextID = state.NextID;
  memo.pending = state.PendingAudit.size();
}

bool lookAtWrittenHot(const Store& s, std::string_view bytes,
                      const std::function<void(const State&)>& look) {
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  if (!memo.valid || !memo.written || memo.home != s.Home || memo.bytes != bytes) return false;
  look(memo.state);
  return true;
}

void noteWrittenHot(const Store& s, const State& state, std::string bytes) {
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  memo.clear();
  // The daemon keeps its own cache. (The writer refuses text it cannot record exactly, so the
  // bytes decode to the very records written.)
  if (s.resident || state.Version != CurrentVersion || state.DataID.empty()) return;
  memo.awaiting = true;
  memo.home = s.Home;
  memo.bytes = std::move(bytes);
}

uint64_t handWrittenHot(const Store& s, bool checked) {
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  if (!memo.awaiting || memo.home != s.Home) return 0;
  memo.handed = ++memo.tickets;
  memo.checked = checked;
  return memo.handed;
}

void takeBackWrittenHot(const Store& s, uint64_t ticket, State&& state) {
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  if (ticket == 0 || memo.handed != ticket || !memo.awaiting || memo.home != s.Home) return;
  memo.handed = 0;
  memo.awaiting = false;
  dropColdPart(state);
  memo.state = std::move(state);
  memo.written = true;
  memo.valid = true;
}

void keepReadHot(const Store& s, std::string bytes, State state) {
  if (bytes.empty()) return;
  noteWrittenHot(s, state, std::move(bytes));
  keepWrittenHot(s, state);
}

// keepReadHot for the state as it was loaded from `bytes`, checked and normalised then: the next
// load of the same bytes takes it as a lending read's state is taken, without checking and
// normalising it again.
void keepLoadedHot(const Store& s, std::string bytes, State state) {
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  memo.clear();
  if (s.resident || bytes.empty() || state.Version != CurrentVersion) return;
  memo.home = s.Home;
  memo.bytes = std::move(bytes);
  dropColdPart(state);
  memo.state = std::move(state);
  memo.written = false;
  memo.valid = true;
}

bool keepWrittenHot(const Store& s, State& state) {
  hotMemo& memo = lastHot();
  std::lock_guard lock(memo.mu);
  if (!memo.awaiting || memo.handed != 0 || memo.home != s.Home) return false;
  memo.awaiting = false;
  dropColdPart(state);
  memo.state = std::move(state);
  memo.written = true;
  memo.valid = true;
  return true;
}

Result<loaded> loadHot(const Store& s) { return loadHot(s, nullptr); }

Result<loaded> loadHot(const Store& s, std::string* kept) {
  if (auto recalled = recallHeldHot(s, kept)) return std::move(*recalled);
  auto bytes = readData(s, kStoreFile);
  if (!bytes) {
    if (Is(bytes.error(), fs::ErrNotFound)) return loaded{emptyLedger(), {}};
    return Fail(Wrap(bytes.error(), "read store"));
  }
  if (auto recalled = recallHot(s, *bytes)) {
    if (kept) *kept = std::move(*bytes);
    return std::move(*recalled);
  }
  auto l = decodeHot(s, *bytes);
  if (l && kept) *kept = std::move(*bytes);
  return l;
}

namespace {

// loadHotInPlace, with `mapped` given the text once it is mapped, before it is decoded.
Result<loaded> loadHotInPlaceSeen(const Store& s,
                                  const std::function<void(std::string_view)>& mapped);

}  // namespace

Result<loaded> loadHotInPlace(const Store& s) { return loadHotInPlaceSeen(s, nullptr); }

namespace {

Result<loaded> loadHotInPlaceSeen(const Store& s,
                                  const std::function<void(std::string_view)>& mapped) {
  // Mapped without reading its pages in first: the threads that scan a large text in parts fault
  // in each their own, side by side, where populating the mapping had this thread read all of it
  // (1-2 ms at 100k items) before the scan began. Where the file cannot be held so, mapData gives
  // its text, its refusal or its error.
  std::optional<mappedText> held = mapHeld(s, kStoreFile);
  Result<mappedText> text = held ? Result<mappedText>(std::move(*held)) : mapData(s, kStoreFile);
  if (!text) {
    if (Is(text.error(), fs::ErrNotFound)) return loaded{emptyLedger(), {}};
    return Fail(Wrap(text.error(), "read store"));
  }
  if (mapped) mapped(text->Text());
  if (auto recalled = recallHot(s, text->Text())) return std::move(*recalled);
  auto l = decodeHot(s, text->Text());
  // Letting go of the mapping is left to a helper while the caller goes on with what it read:
  // unmapping a large text whose pages the reading threads faulted in takes 1.5-2 ms at 100k
  // items.
  fs::ReleaseWithKeptHelpers(
      [held = std::make_shared<mappedText>(std::move(*text))]() mutable { held.reset(); });
  return l;
}

}  // namespace

Result<loaded> load(const Store& s) { return load(s, coldUse::kCopy); }

namespace {

// A loaded state with its cold part: the burials' IDs checked against the rest, its events added.
Error withCold(const Store& s, loaded& l) {
  auto events = normalizeWithCold(s, l.state);
  if (!events) return events.error();
  l.events.insert(l.events.end(), events->begin(), events->end());
  return Error();
}

// load's reading; with `shown`, a reading to show stops once the snapshot is mapped, and leaves
// its decoding and the cold part's checks to the caller.
Result<loaded> loadUpTo(const Store& s, coldUse use, std::optional<mappedText>* shown,
                        std::shared_ptr<earlyShown>* early = nullptr) {
  std::string bytes;
  // A read to show keeps nothing of store.json's text: it decodes it where it is mapped, as
  // `yeld list` does, rather than from a copy (6 MB of fresh pages at 100k burials). Where the
  // caller takes it, the snapshot the text names is decoded meanwhile, on a helper.
  auto hot = use != coldUse::kShow ? loadHot(s, use == coldUse::kLend ? &bytes : nullptr)
             : early ? loadHotInPlaceSeen(
                           s, [&](std::string_view text) { *early = startEarlyShown(s, text); })
                     : loadHotInPlace(s);
  if (!hot) return hot;
  if (use == coldUse::kLend && !bytes.empty()) keepHot(s, std::move(bytes), *hot);
  // A read to show: what decoding store.json freed goes back before the snapshot, the largest
  // text, is read and decoded on fresh pages (unless it is being decoded already).
  if (use == coldUse::kShow && !(early && *early)) releaseFreedMemory();
  if (shown) {
    // Only mapped here: the caller decodes it and adds the cold part's checks.
    auto text = openShownGraveyard(s, hot->state);
    if (!text) return Fail(text.error());
    *shown = std::move(*text);
    return hot;
  }
  if (Error err = loadGraveyard(s, hot->state, nullptr, use)) return Fail(err);
  if (Error err = withCold(s, *hot)) return Fail(err);
  return hot;
}

}  // namespace

Result<loaded> load(const Store& s, coldUse use) { return loadUpTo(s, use, nullptr); }

namespace {

Error recordNormalization(const Store& s, std::vector<Event> events) {
  if (events.empty()) return Error();
  return s.RecordCommitted(std::move(events));
}

}  // namespace

Result<loaded> loadMigrated(const Store& s) { return loadMigrated(s, coldUse::kRemember); }

Result<loaded> loadMigrated(const Store& s, coldUse use) {
  auto l = load(s, use);
  if (!l || l->events.empty()) return l;
  if (s.ctx.Done()) return Fail(s.ctx.Err());
  if (Error err = save(s, l->state)) return Fail(err);
  if (Error err = recordNormalization(s, l->events)) return Fail(err);
  return l;
}

Error save(const Store& s, State& state) {
  const int64_t loaded_version = state.Version;
  if (Error err = prepareLedgerMigration(s, state)) return err;
  if (Error err = prepareDataOwner(s, state)) return err;
  if (state.DataID.empty()) state.DataID = randomName();
  if (s.auditPending && !state.PendingAudit.empty()) *s.auditPending = true;
  state.Version = CurrentVersion;
  sortItems(state);
  auto fp = graveyardFingerprint(state);
  if (!fp) return fp.error();
  const bool changed = !state.Graveyard || *fp != state.graveyardOriginal;
  bool wrote = false;
  if (changed || loaded_version < CurrentVersion) {
    if (Error err = writeGraveyard(s, state, loaded_version < CurrentVersion)) return err;
    wrote = true;
  } else {
    state.GraveyardIndex = buildGraveyardIndex(state);
  }
  return saveHot(s, state, wrote);
}

Error saveHot(const Store& s, State& state, bool wrote_snapshot) {
  std::vector<std::string> batch;
  if (wrote_snapshot) {
    batch = snapshotCollectionBatch(s, state);
    if (!batch.empty()) state.GraveyardGCCursor = batch.back();
  }
  auto bytes = marshalHot(state);
  if (!bytes) return bytes.error();
  return writeHot(s, state, *bytes, wrote_snapshot, batch);
}

namespace {

// store.json's new text written to its temporary file and flushed, ahead of its rename: what is
// left of its durable write is the rename over store.json and the folder's flush.
struct stagedStore {
  dataDir dir;
  fileio::File file;
};

const std::string& storeTemporaryName() {
  static const std::string name = std::string(kStoreFile) + ".tmp";
  return name;
}

// The steps of fileio::WriteDurably before its rename. Nothing is staged where one fails: the
// write after the snapshot's publication is then made whole, and fails, if it does, as it would
// have without this.
std::optional<stagedStore> stageStore(const Store& s, std::string_view bytes) {
  auto dir = dataDir::Open(s.Home);
  if (!dir) return std::nullopt;
  auto file = dir->Create(storeTemporaryName(), fileio::OpenMode::kCreateTruncate);
  if (!file) return std::nullopt;
  if (file->WriteAll(bytes) || file->Sync()) {
    (void)file->Close();
    (void)dir->Remove(storeTemporaryName());
    return std::nullopt;
  }
  return stagedStore{std::move(*dir), std::move(*file)};
}

// A staged store.json that is not to take its name goes, so that a commit that fails before it
// leaves the files as they were.
void discardStagedStore(std::optional<stagedStore>& staged) {
  if (!staged) return;
  (void)staged->file.Close();
  (void)staged->dir.Remove(storeTemporaryName());
  staged.reset();
}

// writeHot, where store.json's text may be staged already and the grave-notice index's text
// made (either may be absent: each is then made here).
Error writeHotStaged(const Store& s, State& state, const std::string& bytes, bool wrote_snapshot,
                     const std::vector<std::string>& batch, std::optional<stagedStore>* staged,
                     Result<std::string>* made_notice) {
  const std::string path = s.PathOf(kStoreFile);
  // The text of the grave-notice index, written once store.json names the new snapshot, is made
  // while store.json is written and flushed.
  Result<std::string> notice = Fail(Error("not made"));
  const bool notice_made = made_notice && *made_notice;
  if (notice_made) notice = std::move(*made_notice);
  Error err;
  fs::EachBounded(wrote_snapshot && !notice_made ? 2 : 1, 2, [&](size_t task) {
    if (task == 0) {
      // The text it replaces is freed once the new one is durable, away from this thread.
      replacedFile replaced = replacedFile::Hold(path);
      if (staged && *staged) {
        err = fileio::ReplaceDurably((*staged)->dir.Folder(), storeTemporaryName(),
                                     std::string(kStoreFile), std::move((*staged)->file));
        staged->reset();
      } else {
        err = fileio::WriteDurably(path, bytes);
      }
      std::move(replaced).LetGoLater();
    } else {
      notice = graveNoticeText(state);
    }
  });
  if (!err && s.rememberReplay && s.resident && !wrote_snapshot && !state.graveyardLoaded) {
    s.resident->put(path, bytes, state);
  }
  if (!err || fileio::IsCommitUnconfirmed(err)) {
    if (s.changed) *s.changed = true;
    // The grave-notice index and the old snapshots are other files, each written or removed only
    // once store.json names the new snapshot: the one is written while the others go.
    const bool collect = !err && wrote_snapshot && !batch.empty();
    if (wrote_snapshot) {
      fs::EachBounded(collect ? 2 : 1, 2, [&](size_t task) {
        if (task == 0) {
          writeGraveNoticeIndex(s, state, &notice);
        } else {
          collectGraveyardSnapshots(s, batch, state);
        }
      });
    }
  }
  return err;
}

}  // namespace

Error writeHot(const Store& s, State& state, const std::string& bytes, bool wrote_snapshot,
               const std::vector<std::string>& batch) {
  return writeHotStaged(s, state, bytes, wrote_snapshot, batch, nullptr, nullptr);
}

namespace {

// The audit reservations of the safety index: the burials under a purge that no intent covers.
int64_t reservedAudit(const State& state) {
  int64_t reserved = 0;
  for (const Burial& b : state.Burials) {
    if (b.PurgeIntent && !coveredByIntent(state, b.ID)) ++reserved;
  }
  return reserved;
}

// Puts `ref` in the place of `stand_in` in the hot text of a state that named the stand-in as its
// snapshot, where the two are written alike but for their hashes: the text is then the one the
// state naming `ref` has. False, with the text as it was, for a text that does not begin so.
bool nameSnapshotInHotText(std::string& text, const GraveyardReference& stand_in,
                           const GraveyardReference& ref) {
  constexpr std::string_view kHead = "{\"graveyard\":";
  auto was = jsonio::Marshal(stand_in);
  auto now = jsonio::Marshal(ref);
  if (!was || !now || was->size() != now->size() || !text.starts_with(kHead) ||
      text.compare(kHead.size(), was->size(), *was) != 0) {
    return false;
  }
  text.replace(kHead.size(), now->size(), *now);
  return true;
}

// A new snapshot's text made naming its own generation, with the SHA-256 of its file's bytes
// being made.
struct namedSnapshot {
  std::string generation;
  std::shared_ptr<snapshotHashing> hashing;
  // The safety index of the cold part the text holds, made beside it.
  std::optional<graveyardIndex> index;
};

// Commits a changed ledger of the current version that names its snapshot, as save does: a new
// snapshot only when the cold part changed, whose text `snapshot` then becomes. That text names
// the committed generation, which is replaced by a new one, unless `named` tells that it names
// its new one already and makes its file's hash. Every text is encoded before anything is
// written, so that a change the files cannot hold exactly leaves them as they were.
Error commitCurrent(const Store& s, State& state, const graveyardIndex& loaded_index,
                    bool cold_changed, std::string& snapshot, bool confirm,
                    const namedSnapshot* named = nullptr) {
  if (s.auditPending && !state.PendingAudit.empty()) *s.auditPending = true;
  sortItems(state);
  const std::optional<GraveyardReference> committed = state.Graveyard;
  std::vector<std::string> batch;
  // A new snapshot staged and not published, as when the hot part cannot be encoded, goes.
  std::optional<stagedGraveyard> staged;
  Result<std::string> hot = Fail(Error("not encoded"));
  // store.json's text, staged while the snapshot's bytes are flushed, and the grave-notice
  // index's text.
  std::optional<stagedStore> store_staged;
  Result<std::string> notice = Fail(Error("not made"));
  ScopeExit unpublished([&] {
    if (staged) discardStaged(*staged);
    discardStagedStore(store_staged);
  });
  if (cold_changed) {
    const std::string generation = named ? named->generation : randomName();
    if (!named) {
      // The text names its generation once, near its start, in a field of fixed length.
      const std::string old_field = "\"generation\":\"" + committed->Generation + "\"";
      const size_t at = snapshot.find(old_field);
      if (at == std::string::npos || generation.size() != committed->Generation.size()) {
        return Error("graveyard snapshot text lacks its generation");
      }
      snapshot.replace(at + 14, generation.size(), generation);
    }
    snapshot.push_back('\n');
    const std::string file = "graveyard." + generation + ".json";
    // The old snapshots the collection takes once store.json names the new one are known
    // before it is written, so that one of them can be written over.
    batch = snapshotCollectionBatch(s, committed, file, state.GraveyardGCCursor);
    // The text's bytes go to their temporary file, and are flushed, while the hot part that
    // names them is made: the new text's hash, the index of the cold part it holds, and then
    // the hot text, which goes to store.json's temporary file and is flushed in turn. The
    // snapshot takes its name only once every text is encoded (and a confirmation has held),
    // and store.json its own only once the snapshot's is durable; the state serves nothing
    // else if the staging fails.
    Result<stagedGraveyard> written = Fail(Error("not staged"));
    fs::EachBounded(2, 2, [&](size_t task) {
      if (task == 0) {
        written = stageGraveyardOver(s, file, snapshot, batch, state.DataID);
        return;
      }
      // The hash of tens of megabytes is made beside the index of as many burials and the hot
      // text. That text names the new snapshot by its hash, at its very start and in a field of
      // fixed length: it is made naming a stand-in of that length, whose place the hash takes.
      Digest digest{};
      const GraveyardReference stand_in{generation, file, hexDigest(Digest{})};
      fs::EachBounded(2, 2, [&](size_t part) {
        if (part == 0) {
          std::optional<Digest> made;
          if (named && named->hashing) made = waitForHash(*named->hashing);
          digest = made ? *made : sha256(snapshot);
          return;
        }
        state.GraveyardIndex =
            named && named->index ? std::move(*named->index) : buildGraveyardIndex(state);
        state.PreviousGraveyard = state.Graveyard;
        state.Graveyard = stand_in;
        if (!batch.empty()) state.GraveyardGCCursor = batch.back();
        hot = marshalHot(state);
      });
      state.graveyardOriginal = digest;
      state.Graveyard->Hash = hexDigest(state.graveyardOriginal);
      if (hot && !nameSnapshotInHotText(*hot, stand_in, *state.Graveyard)) hot = marshalHot(state);
      rememberGraveyardIndex(*state.Graveyard, *state.GraveyardIndex);
      if (!hot) return;
      fs::EachBounded(2, 2, [&](size_t part) {
        if (part == 0) {
          store_staged = stageStore(s, *hot);
        } else {
          rememberGraveyardIndexDigest(s, *state.Graveyard, *state.GraveyardIndex);
          notice = graveNoticeText(state);
        }
      });
    });
    if (!written) return written.error();
    staged.emplace(std::move(*written));
  } else {
    // The index was checked against the unchanged cold part when it was loaded; only its
    // reservations depend on more than that.
    state.GraveyardIndex = loaded_index;
    state.GraveyardIndex->ReservedAudit = reservedAudit(state);
    hot = marshalHot(state);
  }
  if (!hot) return hot.error();
  if (confirm) {
    if (Error err = confirmGraveyard(s, committed)) return err;
  }
  if (staged) {
    Error published = publishStaged(*staged);
    staged.reset();
    if (published) return published;
  }
  Error written = writeHotStaged(s, state, *hot, cold_changed, batch, &store_staged, &notice);
  if (!written) noteWrittenHot(s, state, std::move(*hot));
  return written;
}

// What `look` makes of the state's hot part alone: its burials and restore cleanups are set
// aside meanwhile, without a copy.
template <class Look>
auto withoutColdLists(State& state, const Look& look) {
  std::vector<Burial> burials = std::move(state.Burials);
  std::vector<RestoreCleanup> cleanups = std::move(state.RestoreCleanups);
  state.Burials = std::vector<Burial>();
  state.RestoreCleanups = std::vector<RestoreCleanup>();
  auto result = look(static_cast<const State&>(state));
  state.Burials = std::move(burials);
  state.RestoreCleanups = std::move(cleanups);
  return result;
}

// What tells whether an update changed the hot part it loaded, without a copy of its records:
// each item's ID and revision, the count of pending audit events and the next ID, which tell
// most changes apart; where they cannot, the records are decoded again from the bytes read.
class loadedHot {
 public:
  loadedHot(const State& state, const std::string& stored) : stored_(stored) {
    revisions_.reserve(state.Items.size());
    for (const Item& item : state.Items) revisions_.emplace_back(item.ID, item.Rev);
    pending_ = state.PendingAudit.size();
    next_id_ = state.NextID;
  }

  // Whether the records may be those loaded: false is certain, true needs the records.
  bool mayBeSame(const State& state) const {
    if (stored_.empty() || state.Items.size() != revisions_.size() ||
        state.PendingAudit.size() != pending_ || state.NextID != next_id_) {
      return false;
    }
    for (std::size_t i = 0; i < revisions_.size(); ++i) {
      const Item& item = state.Items[i];
      if (item.ID != revisions_[i].first || item.Rev != revisions_[i].second) return false;
    }
    return true;
  }

  // The hot part as loaded, decoded again from its bytes and marked as loaded with the cold part
  // of `state`.
  Result<State> again(const Store& s, const State& state) const {
    auto l = decodeHot(s, stored_);
    if (!l) return Fail(l.error());
    l->state.graveyardLoaded = state.graveyardLoaded;
    l->state.graveyardOriginal = state.graveyardOriginal;
    return std::move(l->state);
  }

 private:
  const std::string& stored_;
  std::vector<std::pair<int64_t, int64_t>> revisions_;
  std::size_t pending_ = 0;
  int64_t next_id_ = 0;
};

// Whether the hot part of the state is written as that of `loaded` (a copy without the cold
// lists) is: the same records are, and other records may still be written alike.
Result<bool> hotUnchanged(State& state, const State& loaded) {
  if (withoutColdLists(state, [&](const State& hot) { return hot == loaded; })) return true;
  auto before = hotImage(loaded);
  if (!before) return Fail(before.error());
  auto after = hotImage(state);
  if (!after) return Fail(after.error());
  return *after == *before;
}

// Whether loading leaves the burials' volumes as they are.
bool burialVolumesNormal(const std::vector<Burial>& burials) {
  const std::string* last = nullptr;
  auto normal = [&](const std::optional<fs::Identity>& id) {
    if (!id || (last && *last == id->Volume)) return true;
    if (fs::NormalizedVolume(id->Volume) != id->Volume) return false;
    last = &id->Volume;
    return true;
  };
  return std::all_of(burials.begin(), burials.end(), [&](const Burial& b) {
    return normal(b.Identity) && normal(b.GraveID);
  });
}

// One update: `burials_kept` says that the change leaves the burials alone, so that a snapshot
// text this process encoded can keep their part; `untouched`, when the change raises it, that the
// change left the whole state as loaded.
Error transact(const Store& s, const Change& change, bool confirm, bool burials_kept,
               const bool* untouched = nullptr) {
  return s.WithLock(kStoreLock, true, [&]() -> Error {
    std::string stored;
    // What was read is let go of as the new text is written, and its memory serves the next
    // write's text.
    ScopeExit spare_stored([&] { keepSpareText(std::move(stored)); });
    Result<loaded> l = loadHot(s, &stored);
    if (!l) return l.error();
    std::string snapshot_bytes;
    size_t own_end = 0;
    if (Error err = loadGraveyard(s, l->state, &snapshot_bytes, coldUse::kTake, &own_end)) {
      return err;
    }
    auto events = normalizeWithCold(s, l->state);
    if (!events) return events.error();
    l->events.insert(l->events.end(), events->begin(), events->end());
    State& state = l->state;
    const int64_t loaded_version = state.Version;
    const bool current = loaded_version == CurrentVersion && !state.DataID.empty() &&
                         state.Graveyard && state.GraveyardIndex;
    // The ledger as loaded: the hot part as a copy of its records (its text is made only if an
    // update may have left it as it was and the records differ), and the cold part as its text,
    // which is the snapshot's own unless loading normalised it; a ledger of another kind as its
    // whole text.
    std::optional<loadedHot> hot_loaded;
    std::string hot_before, cold_before;
    // Whether cold_before is the snapshot's text as it stands on disk, but for its last newline.
    bool cold_as_read = false;
    if (current) {
      hot_loaded.emplace(state, stored);
      if (hexDigest(state.graveyardOriginal) == state.Graveyard->Hash &&
          snapshot_bytes.ends_with('\n')) {
        snapshot_bytes.pop_back();
        cold_before = std::move(snapshot_bytes);
        cold_as_read = true;
      } else {
        auto cold = marshalGraveyard(state.Graveyard->Generation, state);
        if (!cold) return cold.error();
        cold_before = std::move(*cold);
        own_end = 0;
      }
    } else {
      auto whole = marshalLedger(state);
      if (!whole) return whole.error();
      hot_before = std::move(*whole);
    }
    snapshot_bytes = std::string();
    auto graveyard = copyGraveyardReference(state.Graveyard);
    auto previous = copyGraveyardReference(state.PreviousGraveyard);
    const Digest original = state.graveyardOriginal;
    const std::string cursor = state.GraveyardGCCursor;
    const std::optional<graveyardIndex> index = current ? state.GraveyardIndex : std::nullopt;

    if (Error err = change(state)) return err;

    state.Graveyard = graveyard;
    state.PreviousGraveyard = previous;
    state.graveyardOriginal = original;
    state.GraveyardGCCursor = cursor;
    state.graveyardLoaded = true;
    if (current && state.Version == CurrentVersion && !state.DataID.empty()) {
      // What the process remembers of the snapshot store.json names once this returns: where
      // its burials end in its text when it is this process's encoding of them, as the next
      // load will see them.
      auto remember = [&](std::string text, size_t end) {
        if (end > 0 && !burialVolumesNormal(state.Burials)) end = 0;
        rememberCold(s, state,
                     coldPart{std::move(state.Burials), std::move(state.RestoreCleanups),
                              state.graveyardOriginal, std::move(text), end});
      };
      if (untouched && *untouched && !confirm && l->events.empty() && storeExists(s) &&
          hot_loaded->mayBeSame(state)) {
        // The state is the one loaded from these bytes: both files stay as they are.
        if (cold_as_read) {
          cold_before.push_back('\n');
          remember(std::move(cold_before), own_end);
        }
        keepLoadedHot(s, std::move(stored), std::move(state));
        return Error();
      }
      // Burials the change left alone keep their text, when this process encoded it: the text
      // read is the one that has them, and only what follows them is made, compared with what
      // followed them, and, if it differs, put in its place.
      size_t burials_end = 0;
      const bool keep = burials_kept && own_end > 0;
      std::optional<namedSnapshot> named;
      Result<std::string> cold = std::string();
      bool cold_changed = false;
      if (keep) {
        if (own_end > cold_before.size()) {
          return Error("graveyard snapshot text has no burials end");
        }
        auto after = graveyardTextAfterBurials(state);
        if (!after) return after.error();
        burials_end = own_end;
        cold_changed = std::string_view(cold_before).substr(own_end) != *after;
        if (cold_changed) {
          // Nothing reads the text as loaded once it has changed. Room for the line feed that
          // ends the file.
          cold_before.resize(own_end);
          cold_before.reserve(own_end + after->size() + 1);
          cold_before += *after;
          cold = std::move(cold_before);
          cold_before = std::string();
        }
      } else {
        // The text is made naming the generation a new snapshot would have, and hashed as it is
        // made: it is the snapshot's text as loaded, but for that name, unless the cold part
        // changed.
        named.emplace();
        named->generation = randomName();
        // The safety index of the cold part is made beside its text, as only a change of the
        // cold part needs it.
        Result<std::shared_ptr<snapshotHashing>> parts = Fail(Error("not encoded"));
        fs::HereAndBeside([&] { parts = graveyardParts(named->generation, state); },
                          [&] { named->index = buildGraveyardIndex(state); });
        if (!parts) return parts.error();
        named->hashing = *parts;
        cold_changed = !partsMakeButGeneration(**parts, named->generation, cold_before,
                                               state.Graveyard->Generation);
        if (cold_changed) {
          // Nothing reads the text as loaded once it has changed: the new one is made in its
          // memory, whose pages this process has touched already, rather than in fresh ones.
          cold = joinParts(**parts, std::move(cold_before), &burials_end);
          cold_before = std::string();
        }
      }
      if (!cold_changed) {
        if (cold_as_read) cold_before.push_back('\n');
        *cold = std::string();
      }
      if (!confirm && !cold_changed && l->events.empty() && storeExists(s) &&
          hot_loaded->mayBeSame(state)) {
        // Nearly always the bytes read are this program's own text of the records: the state's
        // text then tells. Otherwise the records are compared with those read.
        auto image = hotImage(state);
        if (!image) return image.error();
        const bool as_stored = image->size() + 1 == stored.size() && stored.starts_with(*image);
        *image = std::string();
        std::optional<State> before;
        if (!as_stored) {
          auto again = hot_loaded->again(s, state);
          if (!again) return again.error();
          before.emplace(std::move(*again));
        }
        auto unchanged = as_stored ? Result<bool>(true) : hotUnchanged(state, *before);
        if (!unchanged) return unchanged.error();
        if (*unchanged) {
          if (cold_as_read) remember(std::move(cold_before), own_end);
          keepReadHot(s, std::move(stored), before ? std::move(*before) : std::move(state));
          return Error();
        }
      }
      if (s.ctx.Done()) return s.ctx.Err();
      if (Error err = commitCurrent(s, state, *index, cold_changed, *cold, confirm,
                                    named ? &*named : nullptr)) {
        return err;
      }
      if (cold_changed) {
        remember(std::move(*cold), burials_end);
      } else if (cold_as_read) {
        remember(std::move(cold_before), own_end);
      }
      keepWrittenHot(s, state);
      return recordNormalization(s, std::move(l->events));
    }
    // A new, legacy or migrating ledger, or a change of its version or owner.
    auto after = marshalLedger(state);
    if (!after) return after.error();
    if (!confirm && loaded_version == CurrentVersion && l->events.empty() &&
        hot_before == *after && storeExists(s)) {
      return Error();
    }
    if (s.ctx.Done()) return s.ctx.Err();
    if (confirm) {
      if (Error err = confirmGraveyard(s, state.Graveyard)) return err;
    }
    if (Error err = save(s, state)) return err;
    return recordNormalization(s, std::move(l->events));
  });
}

}  // namespace

Error Store::UpdateGraveyard(const Change& change) const {
  return transact(*this, change, false, false);
}

Error UpdateGraveyardUnlessUntouched(const Store& store, const Change& change,
                                     const bool* untouched) {
  return transact(store, change, false, false, untouched);
}

Error Store::UpdateRestoreCleanups(const CleanupsChange& change) const {
  return transact(
      *this, [&](State& state) { return change(state.RestoreCleanups); }, false, true);
}

Error Store::Confirm(const Change& change) const { return transact(*this, change, true, false); }

Result<State> Store::Read() const {
  Result<loaded> l = Fail(Error("unread"));
  const bool shared = !IsZero(lockDeadline);
  Error err = WithLock(kStoreLock, !shared, [&]() -> Error {
    l = shared ? load(*this) : loadMigrated(*this);
    return l ? Error() : l.error();
  });
  if (err) return Fail(err);
  return std::move(l->state);
}

Result<State> Store::ReadLent() const {
  Result<loaded> l = Fail(Error("unread"));
  const bool shared = !IsZero(lockDeadline);
  Error err = WithLock(kStoreLock, !shared, [&]() -> Error {
    l = shared ? load(*this) : loadMigrated(*this, coldUse::kLend);
    return l ? Error() : l.error();
  });
  if (err) return Fail(err);
  return std::move(l->state);
}

ItemTextsAhead::ItemTextsAhead(const Store& store) {
  // The daemon keeps no lent state.
  if (store.resident) return;
  try {
    thread_ = fs::HelperThread([this, home = store.Home] {
      hotMemo& memo = lastHot();
      std::lock_guard lock(memo.mu);
      // Only a state handed back and not taken yet; its update waits here for the texts.
      if (!memo.valid || memo.written || memo.home != home) return;
      prepareItemTexts(memo.state.Items, stop_);
    });
    started_ = true;
  } catch (const std::system_error&) {
    // The update encodes every item itself.
  }
}

ItemTextsAhead::ItemTextsAhead(const Store& store, const State& lent) {
  if (store.resident) return;
  // The next write's text is about as long as the text this reading lent: its memory is made
  // beside the encoding, so that the write does not wait for fresh pages.
  size_t lent_bytes = 0;
  {
    hotMemo& memo = lastHot();
    std::lock_guard lock(memo.mu);
    if (memo.lent && memo.home == store.Home) lent_bytes = memo.bytes.size();
  }
  try {
    thread_ = fs::HelperThread([this, &lent, lent_bytes] {
      fs::HereAndBeside([&] { prepareItemTexts(lent.Items, stop_); },
                        [&] {
                          if (!stop_) prepareSpareText(lent_bytes);
                        });
    });
    started_ = true;
  } catch (const std::system_error&) {
    // The update encodes every item itself.
  }
}

ItemTextsAhead::~ItemTextsAhead() {
  stop_ = true;
  Finish();
}

void ItemTextsAhead::Finish() {
  if (thread_.joinable()) thread_.join();
}

void KeepUpdated(const Store& store, UpdatedState&& after) {
  takeBackWrittenHot(store, after.ticket, std::move(after.state));
  after = UpdatedState();
}

void Store::GiveBack(State&& state) const {
  giveBackCold(*this, std::move(state));
  giveBackHot(*this, std::move(state));
}

namespace {

// The ledger read under store.lock shared, writing nothing.
Result<State> readShared(const Store& s, coldUse use) {
  Result<loaded> l = Fail(Error("unread"));
  Error err = s.WithLock(kStoreLock, false, [&]() -> Error {
    l = load(s, use);
    return l ? Error() : l.error();
  });
  if (err) return Fail(err);
  return std::move(l->state);
}

}  // namespace

Result<State> Store::ReadSnapshot() const { return readShared(*this, coldUse::kCopy); }

Result<State> Store::ReadGraveyardView() const {
  auto state = readShared(*this, coldUse::kShow);
  // The snapshot's text and the packing it was read through are freed by now: their pages go
  // back before the view is built from the burials, which writes no ledger that could use them.
  releaseFreedMemory();
  return state;
}

Result<State> ReadGraveyardViewUnlocking(const Store& s, const std::function<void()>& unlocked,
                                         const std::function<void()>& taken) {
  // Joined before anything of this frame or the caller's goes: declared first.
  fs::HelperThread besideTaken;
  bool takenLater = false;
  Result<loaded> l = Fail(Error("unread"));
  std::optional<mappedText> text;
  // The snapshot's decoding starts while store.json is decoded, and ends, at the latest, when
  // this returns.
  std::shared_ptr<earlyShown> early;
  Error err = s.WithLock(kGraveyardLock, true, [&]() -> Error {
    return s.WithLock(kStoreLock, false, [&]() -> Error {
      if (taken) {
        try {
          besideTaken = fs::HelperThread(taken);
        } catch (const std::system_error&) {
          takenLater = true;  // run once the locks are let go, on this thread
        }
      }
      l = loadUpTo(s, coldUse::kShow, &text, &early);
      return l ? Error() : l.error();
    });
  });
  if (takenLater) taken();
  if (err) return Fail(err);
  // The rest reads no file: the caller's work runs beside it, the decoding on this thread, where
  // its records are used and freed (unless no helper started and this thread does both).
  Error decoded;
  auto decode = [&] {
    if (text) decoded = decodeShownGraveyard(l->state, std::move(*text), early.get());
    text.reset();
    if (!decoded) decoded = withCold(s, *l);
    // What the decoding freed is not given back to the system here: the view makes its table
    // and its listing in it, the peak was reached while decoding, and trimming took milliseconds.
  };
  if (!unlocked) {
    decode();
  } else {
    fs::HereAndBeside(decode, unlocked);
  }
  if (decoded) return Fail(decoded);
  return std::move(l->state);
}

Time Store::ModTime() const {
  auto facts = statPath(PathOf(kStoreFile));
  return facts ? facts->Modified : Time{};
}

Error Store::LoadGraveyard(State& state) const { return loadGraveyard(*this, state); }

ItemsGuard Store::GuardItems(std::function<Error(const std::vector<Item>&)> check) const {
  auto remembered = std::make_shared<std::optional<fileFacts>>();
  Store s = *this;
  return [s, remembered, check = std::move(check)](const std::function<Error()>& action) {
    return withLockIn(s, kStoreLock, false, [&](const dataDir& dir) -> Error {
      auto facts = dir.Stat(std::string(kStoreFile));
      if (!facts) return facts.error();
      if (!*remembered || **remembered != *facts) {
        auto l = loadHot(s);
        if (!l) return l.error();
        if (Error err = check(l->state.Items)) return err;
        *remembered = *facts;
      }
      return action();
    });
  };
}

}  // namespace yeld::ledger
