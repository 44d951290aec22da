#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/fs/kept_helpers.h"
#include "core/fs/parallel.h"
#include "core/ledger/internal.h"
#include "core/ledger/keys.h"
#include "core/ledger/records_schema.h"
#include "core/ledger/shown.h"
#include "errors/quote.h"
#include "errors/scope_exit.h"
#include "pathutil/pathutil.h"
#include "unicode/fold.h"

namespace yeld::ledger {

namespace {

// Every code point with a case lies below U+20000.
constexpr char32_t kCaseLimit = 0x20000;

// The smallest code point that simple case folding makes equal to each code point with a case,
// so that a, A, k, K and the Kelvin sign key alike (as A, A, K, K, K).
const std::vector<char32_t>& smallestFoldTable() {
  static const std::vector<char32_t>* table = [] {
    auto* t = new std::vector<char32_t>(kCaseLimit);
    std::vector<char32_t> least(kCaseLimit + 1, 0xFFFFFFFF);
    for (char32_t c = 0; c < kCaseLimit; ++c) {
      const char32_t f = unicode::FoldRune(c);
      if (f < kCaseLimit) least[f] = std::min(least[f], c);
    }
    for (char32_t c = 0; c < kCaseLimit; ++c) {
      const char32_t f = unicode::FoldRune(c);
      (*t)[c] = f < kCaseLimit ? std::min(least[f], c) : c;
    }
    return t;
  }();
  return *table;
}

// The same for the code points below U+0080 alone, which nearly every path is made of. Every
// other code point lies above them, so the least of those that fold alike is among them: the
// whole table need not be made for a path without any.
const std::array<char, 0x80>& smallestASCIIFoldTable() {
  static const std::array<char, 0x80> table = [] {
    std::array<char32_t, 0x80> folded{};
    for (char32_t c = 0; c < 0x80; ++c) folded[c] = unicode::FoldRune(c);
    std::array<char, 0x80> t{};
    for (char32_t c = 0; c < 0x80; ++c) {
      char32_t least = c;
      for (char32_t d = 0; d < c; ++d) {
        if (folded[d] == folded[c]) {
          least = d;
          break;
        }
      }
      t[c] = static_cast<char>(least);
    }
    return t;
  }();
  return table;
}

void appendSmallestFold(std::string& out, std::string_view text) {
  const auto& ascii = smallestASCIIFoldTable();
  // The run of ASCII that nearly every path is throughout goes in with one resize.
  size_t run = 0;
  while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
  const size_t at = out.size();
  out.resize(at + run);
  for (size_t i = 0; i < run; ++i) out[at + i] = ascii[static_cast<unsigned char>(text[i])];
  const std::vector<char32_t>* table = nullptr;
  for (size_t i = run; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(ascii[c]);
      ++i;
      continue;
    }
    if (!table) table = &smallestFoldTable();
    size_t n = 0;
    char32_t r = DecodeRune(text, i, &n);
    if (r == 0xFFFD && n == 1) {
      out.push_back(text[i]);
    } else {
      AppendRune(out, r < kCaseLimit ? (*table)[r] : r);
    }
    i += n;
  }
}

}  // namespace

uint64_t graveyardKey(std::string_view text) {
  const Digest d = sha256(text);
  uint64_t key = 0;
  for (int i = 7; i >= 0; --i) key = (key << 8) | d[static_cast<size_t>(i)];
  return key;
}

uint64_t graveyardIDKey(int64_t id) {
  char text[32] = "id:";
  auto [end, ec] = std::to_chars(text + 3, text + sizeof text, id);
  (void)ec;
  return graveyardKey(std::string_view(text, static_cast<size_t>(end - text)));
}

uint64_t graveyardPathKey(std::string_view path) {
  const std::string clean = pathutil::Clean(path);
  std::string text = "path:";
  text.reserve(text.size() + clean.size());
  appendSmallestFold(text, clean);
  return graveyardKey(text);
}

uint64_t graveyardIdentityKey(const fs::Identity& identity) {
  // The identity's JSON text, as the record's writer gives it, its volume in canonical form
  // (which alone normalising changes).
  std::string text = "identity:{\"volume\":";
  jsonio::AppendString(text, fs::NormalizedVolume(identity.Volume));
  text += ",\"serial\":";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, identity.Serial);
  (void)ec;
  text.append(digits, end);
  text += ",\"fileId\":";
  jsonio::AppendString(text, identity.FileID);
  text += '}';
  return graveyardKey(text);
}

namespace {

// The keys this process has computed, by what they were computed from: each save indexes every
// burial again, and nearly all of them are the ones indexed when the ledger was loaded. A burial
// is looked up by its ID, and its keys serve again only while its path and identity are the ones
// they were computed from.
struct burialKeys {
  std::string path;
  bool identity = false;
  std::string volume;
  uint64_t serial = 0;
  std::string fileID;
  uint64_t id = 0;
  uint64_t pathKey = 0;
  uint64_t identityKey = 0;
  bool filled = false;    // the keys above were computed
  uint64_t claimed = 0;   // the last indexing that gave this entry to one of its burials
};

struct keysAhead;

struct keyMemo {
  std::mutex mu;
  // Keys to be worked out ahead and put here, not put here yet (see keyGraveyardAhead).
  std::shared_ptr<keysAhead> ahead;
  std::unordered_map<int64_t, uint64_t> ids;
  std::unordered_map<int64_t, burialKeys> burials;

  uint64_t ID(int64_t id) {
    auto [it, added] = ids.try_emplace(id, 0);
    if (added) it->second = graveyardIDKey(id);
    return it->second;
  }
  uint64_t indexings = 0;

  const burialKeys& Of(const Burial& b) {
    burialKeys& k = burials[b.ID];
    Refresh(k, b);
    return k;
  }
  // Makes k, an entry not filled yet, hold the keys of a burial with this ID, path and identity.
  static void Fill(burialKeys& k, int64_t id, std::string path,
                   std::optional<fs::Identity> identity) {
    k.id = graveyardIDKey(id);
    k.pathKey = graveyardPathKey(path);
    k.path = std::move(path);
    k.filled = true;
    k.identity = identity.has_value();
    if (identity) {
      k.identityKey = graveyardIdentityKey(*identity);
      k.volume = std::move(identity->Volume);
      k.serial = identity->Serial;
      k.fileID = std::move(identity->FileID);
    }
  }
  // Makes k, the entry of b's ID, hold the keys of b.
  static void Refresh(burialKeys& k, const Burial& b) {
    if (!k.filled) {
      Fill(k, b.ID, b.Path, b.Identity);
      return;
    }
    if (k.path != b.Path) {
      k.path = b.Path;
      k.pathKey = graveyardPathKey(b.Path);
    }
    const fs::Identity* id = b.Identity ? &*b.Identity : nullptr;
    if (!id) {
      k.identity = false;
    } else if (!k.identity || k.serial != id->Serial || k.fileID != id->FileID ||
               k.volume != id->Volume) {
      k.identity = true;
      k.volume = id->Volume;
      k.serial = id->Serial;
      k.fileID = id->FileID;
      k.identityKey = graveyardIdentityKey(*id);
    }
  }
  // Bounded: a daemon that runs for months sees many ledgers.
  void Trim() {
    constexpr size_t kLimit = size_t{1} << 20;
    if (ids.size() > kLimit) ids.clear();
    if (burials.size() > kLimit) burials.clear();
  }
};

keyMemo& keys() {
  static keyMemo* memo = new keyMemo;
  return *memo;
}

// The keys of a large graveyard are worked out in chunks on a few threads; a memo with nothing in
// it is filled from those of a graveyard this large by a helper.
constexpr size_t kKeyChunk = 1024;
constexpr size_t kKeyThreads = 8;
constexpr size_t kFreshOnAHelper = 4096;

// The keys of a graveyard's burials, to be worked out once from copies of what they are made of,
// by whichever comes first: the kept helper they were handed to, or whoever needs the memo
// first. Whoever comes while another works them out waits for it, which waits on no one.
struct keysAhead {
  struct keyed {
    int64_t id = 0;
    std::string path;
    std::optional<fs::Identity> identity;
  };
  // What the keys are made of, a part of kKeyChunk burials after another, in the order of the
  // lists; each part made by the thread that copied it.
  std::vector<std::vector<keyed>> from;

  std::mutex mu;
  std::condition_variable done;
  enum { kWaiting, kWorking, kDone } stage = kWaiting;

  // Works the keys out, unless someone began before; then waits until they are in the memo.
  void Settle() {
    {
      std::unique_lock lock(mu);
      if (stage != kWaiting) {
        done.wait(lock, [&] { return stage == kDone; });
        return;
      }
      stage = kWorking;
    }
    keyMemo& memo = keys();
    ScopeExit finished([&] {
      {
        std::lock_guard lock(memo.mu);
        if (memo.ahead.get() == this) memo.ahead.reset();
      }
      {
        std::lock_guard lock(mu);
        stage = kDone;
      }
      done.notify_all();
    });
    size_t count = 0;
    for (const auto& part : from) count += part.size();
    std::vector<std::vector<burialKeys>> computed(from.size());
    fs::EachBounded(from.size(), kKeyThreads, [&](size_t p) {
      std::vector<keyed>& part = from[p];
      computed[p].resize(part.size());
      for (size_t i = 0; i < part.size(); ++i) {
        keyMemo::Fill(computed[p][i], part[i].id, std::move(part[i].path),
                      std::move(part[i].identity));
      }
    });
    std::lock_guard filling(memo.mu);
    memo.burials.reserve(std::max(memo.burials.size(), count));
    for (size_t p = 0; p < from.size(); ++p) {
      for (size_t i = 0; i < from[p].size(); ++i) {
        memo.burials.try_emplace(from[p][i].id, std::move(computed[p][i]));
      }
    }
  }
};

// The memo locked, with the keys worked out ahead in it.
std::unique_lock<std::mutex> settledKeys(keyMemo& memo) {
  std::unique_lock lock(memo.mu);
  while (memo.ahead) {
    const std::shared_ptr<keysAhead> ahead = memo.ahead;
    lock.unlock();
    ahead->Settle();
    lock.lock();
  }
  return lock;
}

}  // namespace

void forgetKeys() {
  keyMemo& memo = keys();
  std::unique_lock lock = settledKeys(memo);
  memo.ids.clear();
  memo.burials.clear();
}

namespace {

// The volume text of the burial indexed last, and what it gave: nearly every burial lies on the
// volume of the one before it, whose volume then need not be put in canonical form again.
struct lastVolume {
  bool identity = false;
  std::string given;
  std::string normalized;
};

// Keys that are not computed: what is left is the index's volumes and largest ID.
struct noKeys {};

// Puts the volumes of a run of burials' identities in canonical form, the only part of an
// identity that has one, without copying the rest. Burials name few volumes, mostly the one of
// the burial before: each run of one is normalised once. `changed` tells whether any was not.
struct volumeNormalizer {
  std::string given, normalized;
  bool known = false, changed = false;

  void operator()(std::optional<fs::Identity>& id) {
    if (!id) return;
    if (!known || id->Volume != given) {
      given = id->Volume;
      normalized = fs::NormalizedVolume(given);
      known = true;
    }
    if (id->Volume != normalized) {
      id->Volume = normalized;
      changed = true;
    }
  }
};

template <class Keys>
void addBurial(graveyardIndex& index, const Burial& burial, Keys& keys, lastVolume& last) {
  constexpr bool keyed = !std::is_same_v<Keys, noKeys>;
  index.MaxID = std::max(index.MaxID, burial.ID);
  if constexpr (keyed) {
    const burialKeys& own = keys.Of(burial);
    index.Keys.push_back(own.id);
    index.Keys.push_back(own.pathKey);
    if (own.identity) index.Keys.push_back(own.identityKey);
  }
  // The volume pinned with the burial's identity: the path's volume root would depend on the
  // mounts of the moment, and a stored index that no longer matched would make the ledger
  // unreadable.
  if (burial.Kind.empty()) {
    if (burial.Identity) {
      if (!last.identity || last.given != burial.Identity->Volume) {
        last.normalized = fs::NormalizedVolume(burial.Identity->Volume);
        last.given = burial.Identity->Volume;
        last.identity = true;
        index.Volumes.push_back(last.normalized);
      }
    } else {
      last.identity = false;
      index.Volumes.push_back(pathutil::VolumeRoot(burial.Path));
    }
  }
  for (int64_t id : burial.Contains) {
    index.MaxID = std::max(index.MaxID, id);
    if constexpr (keyed) index.Keys.push_back(keys.ID(id));
  }
}

// The keys computed afresh.
struct directKeys {
  burialKeys computed;

  uint64_t ID(int64_t id) { return graveyardIDKey(id); }
  const burialKeys& Of(const Burial& b) {
    computed.id = graveyardIDKey(b.ID);
    computed.pathKey = graveyardPathKey(b.Path);
    computed.identity = b.Identity.has_value();
    if (b.Identity) computed.identityKey = graveyardIdentityKey(*b.Identity);
    return computed;
  }
};

}  // namespace

void indexAdd(graveyardIndex& index, const Burial& burial) {
  directKeys direct;
  lastVolume last;
  addBurial(index, burial, direct, last);
}

void indexCompact(graveyardIndex& index) {
  radixSort(index.Keys);
  index.Keys.erase(std::unique(index.Keys.begin(), index.Keys.end()), index.Keys.end());
  std::sort(index.Volumes.begin(), index.Volumes.end());
  index.Volumes.erase(std::unique(index.Volumes.begin(), index.Volumes.end()),
                      index.Volumes.end());
}

bool coveredByIntent(const State& state, int64_t burial_id) {
  auto subject = [](const auto& intent) -> int64_t {
    if (intent.Item) return intent.Item->ID;
    if (intent.Burial) return intent.Burial->ID;
    return 0;
  };
  for (const ContainerIntent& i : state.ContainerIntents) {
    if (subject(i) == burial_id) return true;
  }
  for (const ExternalIntent& i : state.ExternalIntents) {
    if (subject(i) == burial_id) return true;
  }
  return false;
}

graveyardIndex buildGraveyardIndex(const State& state) {
  return buildGraveyardIndex(state.Burials, state.RestoreCleanups, state);
}

namespace {

// The keys of the burials of one indexing, in the order they are indexed, worked out before they
// are gathered: on a large graveyard by a few threads, each entry by one of them. A burial whose
// ID an earlier burial of the same lists has is keyed when it is gathered.
struct preparedKeys {
  keyMemo& memo;
  std::vector<burialKeys*> slots;
  size_t next = 0;

  preparedKeys(keyMemo& m, const std::vector<const Burial*>& all) : memo(m) {
    const uint64_t indexing = ++memo.indexings;
    slots.reserve(all.size());
    for (const Burial* b : all) {
      burialKeys& k = memo.burials[b->ID];
      slots.push_back(k.claimed == indexing ? nullptr : &k);
      k.claimed = indexing;
    }
    fs::EachPart(all.size(), kKeyChunk, all.size() >= 4 * kKeyChunk ? kKeyThreads : 1,
                 [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        if (slots[i]) keyMemo::Refresh(*slots[i], *all[i]);
      }
    });
  }
  uint64_t ID(int64_t id) { return memo.ID(id); }
  const burialKeys& Of(const Burial& b) {
    burialKeys* k = slots[next++];
    return k ? *k : memo.Of(b);
  }
};

// The keys of every burial of one indexing, computed afresh in its order on a few threads, for a
// process that has indexed nothing yet.
struct freshKeys {
  std::vector<burialKeys> computed;
  size_t next = 0;

  explicit freshKeys(const std::vector<const Burial*>& all) : computed(all.size()) {
    fs::EachPart(all.size(), kKeyChunk, all.size() >= 4 * kKeyChunk ? kKeyThreads : 1,
                 [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) keyMemo::Refresh(computed[i], *all[i]);
    });
  }
  uint64_t ID(int64_t id) { return graveyardIDKey(id); }
  const burialKeys& Of(const Burial&) { return computed[next++]; }
};

template <class Keys>
void addAll(graveyardIndex& index, const std::vector<Burial>& burials,
            const std::vector<RestoreCleanup>& cleanups, const State& intents, Keys& keys) {
  lastVolume last;
  for (const Burial& b : burials) {
    addBurial(index, b, keys, last);
    if (b.PurgeIntent && !coveredByIntent(intents, b.ID)) ++index.ReservedAudit;
  }
  for (const RestoreCleanup& c : cleanups) addBurial(index, c.Burial, keys, last);
}

}  // namespace

graveyardIndex buildGraveyardIndex(const std::vector<Burial>& burials,
                                   const std::vector<RestoreCleanup>& cleanups,
                                   const State& intents) {
  graveyardIndex index;
  index.Keys.reserve(burials.size() * 3 + cleanups.size() * 3);
  const size_t count = burials.size() + cleanups.size();
  std::vector<const Burial*> all;
  all.reserve(count);
  for (const Burial& b : burials) all.push_back(&b);
  for (const RestoreCleanup& c : cleanups) all.push_back(&c.Burial);
  keyMemo& memo = keys();
  std::unique_lock lock = settledKeys(memo);
  memo.Trim();
  if (memo.burials.empty() && count >= kFreshOnAHelper) {
    // The first indexing of a large graveyard, as a command's first reading checks its index:
    // the keys are computed straight into a list, and the memo that the command's own commits
    // then index from is filled from that list by a helper while the command goes on.
    lock.unlock();
    auto fresh = std::make_shared<freshKeys>(all);
    addAll(index, burials, cleanups, intents, *fresh);
    std::vector<int64_t> ids;
    ids.reserve(count);
    for (const Burial* b : all) ids.push_back(b->ID);
    fs::ReleaseWithKeptHelpers([fresh, ids = std::move(ids)] {
      reserveHeap();
      keyMemo& kept = keys();
      std::lock_guard filling(kept.mu);
      kept.burials.reserve(std::max(kept.burials.size(), ids.size()));
      for (size_t i = 0; i < ids.size(); ++i) {
        kept.burials.try_emplace(ids[i], std::move(fresh->computed[i]));
      }
    });
  } else {
    // Room for every burial at once, rather than a rehash each time the tables double.
    memo.burials.reserve(std::max(memo.burials.size(), count));
    preparedKeys prepared(memo, all);
    addAll(index, burials, cleanups, intents, prepared);
    lock.unlock();
  }
  indexCompact(index);
  return index;
}

void keyGraveyardAhead(const std::vector<Burial>& burials,
                       const std::vector<RestoreCleanup>& cleanups) {
  const size_t count = burials.size() + cleanups.size();
  if (count < kFreshOnAHelper) return;
  keyMemo& memo = keys();
  {
    std::lock_guard lock(memo.mu);
    if (memo.ahead || !memo.burials.empty()) return;
  }
  // What each key is made of, copied while the lists are this thread's alone: the command goes
  // on to change them while the keys are worked out. Each part is made whole by one of a few
  // threads, in memory of its own: the fresh pages of a list made on this thread, then filled,
  // were most of what the copy cost.
  auto ahead = std::make_shared<keysAhead>();
  ahead->from.resize(fs::PartsOf(count, kKeyChunk));
  fs::EachPart(count, kKeyChunk, kKeyThreads, [&](size_t part, size_t begin, size_t end) {
    std::vector<keysAhead::keyed>& out = ahead->from[part];
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      const Burial& b = i < burials.size() ? burials[i] : cleanups[i - burials.size()].Burial;
      out.push_back(keysAhead::keyed{b.ID, b.Path, b.Identity});
    }
  });
  {
    std::lock_guard lock(memo.mu);
    if (memo.ahead || !memo.burials.empty()) return;
    memo.ahead = ahead;
  }
  fs::ReleaseWithKeptHelpers([ahead] {
    // Keys that could not be worked out here are worked out where they are needed.
    try {
      ahead->Settle();
    } catch (...) {
    }
  });
}

namespace {

// The burials' indexes, made in parts, joined with the restore cleanups' burials: whether they
// make the index the ledger holds. What is compared, the largest ID and the sorted volumes, does
// not depend on the order the parts were made in.
bool shownPartsMatch(std::vector<graveyardIndex>& parts,
                     const std::vector<RestoreCleanup>& cleanups, const graveyardIndex& index) {
  graveyardIndex shown;
  for (graveyardIndex& part : parts) {
    shown.MaxID = std::max(shown.MaxID, part.MaxID);
    shown.Volumes.insert(shown.Volumes.end(), std::make_move_iterator(part.Volumes.begin()),
                         std::make_move_iterator(part.Volumes.end()));
  }
  noKeys none;
  lastVolume last;
  for (const RestoreCleanup& c : cleanups) addBurial(shown, c.Burial, none, last);
  indexCompact(shown);
  return shown.MaxID == index.MaxID && shown.Volumes == index.Volumes;
}

}  // namespace

bool shownIndexMatches(const std::vector<Burial>& burials,
                       const std::vector<RestoreCleanup>& cleanups, const graveyardIndex& index) {
  // What is compared, the largest ID and the sorted volumes, does not depend on the order the
  // burials are added in: a long list is added in parts side by side, and the parts joined.
  std::vector<graveyardIndex> parts(fs::PartsOf(burials.size(), kKeyChunk));
  fs::EachPart(burials.size(), kKeyChunk, burials.size() >= 4 * kKeyChunk ? kKeyThreads : 1,
               [&](size_t part, size_t begin, size_t end) {
    noKeys none;
    lastVolume last;
    for (size_t i = begin; i < end; ++i) addBurial(parts[part], burials[i], none, last);
  });
  return shownPartsMatch(parts, cleanups, index);
}

bool shownIndexMatchesNormalizing(std::vector<Burial>& burials,
                                  const std::vector<RestoreCleanup>& cleanups,
                                  const graveyardIndex& index, bool* normalized) {
  // One walk of the burials, which are cold after their decoding: each is added to its part's
  // index, as shownIndexMatches adds it, before its identities are normalised, as
  // normalizeSnapshotIdentities normalises them.
  std::vector<graveyardIndex> parts(fs::PartsOf(burials.size(), kKeyChunk));
  std::atomic<bool> changed{false};
  fs::EachPart(burials.size(), kKeyChunk, burials.size() >= 4 * kKeyChunk ? kKeyThreads : 1,
               [&](size_t part, size_t begin, size_t end) {
    noKeys none;
    lastVolume last;
    volumeNormalizer norm;
    for (size_t i = begin; i < end; ++i) {
      addBurial(parts[part], burials[i], none, last);
      norm(burials[i].Identity);
      norm(burials[i].GraveID);
    }
    if (norm.changed) changed.store(true);
  });
  *normalized = changed.load();
  return shownPartsMatch(parts, cleanups, index);
}

bool normalizeSnapshotIdentities(State& state) {
  // A long list in parts side by side.
  constexpr size_t kPart = 8192;
  constexpr size_t kThreads = 8;
  std::vector<Burial>& burials = state.Burials;
  std::atomic<bool> changed{false};
  fs::EachPart(burials.size(), kPart, kThreads, [&](size_t, size_t begin, size_t end) {
    volumeNormalizer norm;
    for (size_t i = begin; i < end; ++i) {
      norm(burials[i].Identity);
      norm(burials[i].GraveID);
    }
    if (norm.changed) changed.store(true);
  });
  return changed.load();
}

bool GraveyardMayMatch(const State& state, std::string_view path, const fs::Identity* identity) {
  if (state.graveyardLoaded || !state.GraveyardIndex) return true;
  const auto& keys = state.GraveyardIndex->Keys;
  // An empty graveyard: nothing to match, and no key worth making.
  if (keys.empty()) return false;
  // The burials were keyed by their absolute paths; a path that cannot be made absolute is
  // left to the full lookup, which reports why.
  auto abs = pathutil::Abs(path);
  if (!abs) return true;
  if (std::binary_search(keys.begin(), keys.end(), graveyardPathKey(*abs))) return true;
  if (!identity) return false;
  return std::binary_search(keys.begin(), keys.end(), graveyardIdentityKey(*identity));
}

Error Store::LoadGraveyardForReference(State& state, std::string_view reference) const {
  if (!state.graveyardLoaded && state.GraveyardIndex) {
    auto id = BurialReferenceID(reference);
    if (!id) return id.error();
    if (*id) {
      const auto& keys = state.GraveyardIndex->Keys;
      if (!std::binary_search(keys.begin(), keys.end(), graveyardIDKey(**id))) return Error();
    } else if (!GraveyardMayMatch(state, reference, nullptr)) {
      return Error();
    }
  }
  return loadGraveyard(*this, state);
}

}  // namespace yeld::ledger
