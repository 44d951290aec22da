/*
 * Answers look-ups of ledger items by path and by identity through two hash tables that map a key
 * to positions in state_.Items. The first questions are answered by a pass over the items; the
 * next one builds the tables, and from then on refresh files what was appended since. A table hit
 * is only a candidate: pathRecords and findIdentity compare the item itself, and lookUpPath hands
 * the candidates to the ledger's FindPath. Call note after changing an item's path or identity,
 * and removed after taking items out, before asking again.
 */
#include "core/lifecycle/model/record_index.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

// Normalizes first, so that two spellings of one identity give one key. The newlines keep the
// fields apart: volume "a1" with serial 2 must not read like volume "a" with serial 12.
std::string identityKey(const fs::Identity& identity) {
  const fs::Identity n = identity.Normalized();
  char serial[24];
  const auto end = std::to_chars(serial, serial + sizeof serial, n.Serial).ptr;
  std::string key;
  key.reserve(n.Volume.size() + n.FileID.size() + 24);
  key.append(n.Volume).append(1, '\n').append(serial, end).append(1, '\n').append(n.FileID);
  return key;
}

std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

bool pathRecord(const ledger::Item& item) { return item.Kind.empty(); }

// A path that cannot be made absolute is hashed as it stands, so its item is still filed.
std::uint64_t recordKey(const std::string& path) {
  if (pathutil::IsAbs(path)) return hashOf(samePathKey(path));
  auto abs = pathutil::Abs(path);
  return hashOf(samePathKey(abs ? *abs : path));
}

}  // namespace

// Keeps a reference, not a copy: the state must outlive the index, and changes to it show in the
// next answer.
itemIndex::itemIndex(const ledger::State& state) : state_(state) {}

itemKeys itemIndex::keysWithIdentity(itemKeys keys, const fs::Identity& identity) {
  keys.identity = hashOf(identityKey(identity));
  keys.hasIdentity = true;
  return keys;
}

itemKeys itemIndex::keysOf(std::string_view path, const fs::Identity* identity) {
  itemKeys keys;
  keys.path = recordKey(std::string(path));
  return identity ? keysWithIdentity(keys, *identity) : keys;
}

// The mask works only while the slot count is a power of two, and the table must not be empty.
std::size_t itemIndex::table::home(std::uint64_t key) const {
  // The keys are hashes already; the multiplication spreads their low bits over the table.
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

// Linear probing, ended by the key or a free slot. It needs at least one free slot to stop on,
// which the half-full limit in push ensures.
std::size_t itemIndex::table::find(std::uint64_t key) const {
  std::size_t at = home(key);
  while (slots_[at].first >= 0 && slots_[at].key != key) at = (at + 1) & (slots_.size() - 1);
  return at;
}

// Slots are placed anew because home depends on the table size. The lists in more_ stay put, since
// each slot carries its list's number along.
void itemIndex::table::grow(std::size_t slots) {
  std::vector<slot> old = std::move(slots_);
  slots_.assign(slots, slot{});
  for (const slot& s : old) {
    if (s.first >= 0) slots_[find(s.key)] = s;
  }
}

// Takes a count of keys, not slots: 10 keys need 20 slots, rounded up to 32. It never shrinks the
// table.
void itemIndex::table::reserve(std::size_t keys) {
  // At most half full.
  std::size_t slots = 16;
  while (slots < 2 * keys) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

void itemIndex::table::clear() {
  slots_.clear();
  more_.clear();
  used_ = 0;
}

void itemIndex::table::push(std::uint64_t key, int position) {
  // Must come before find, which cannot probe an empty table, and before the reference to a slot
  // is taken, which growing would invalidate. With 16 slots the ninth key gives 18 > 16 and
  // doubles the table.
  if (2 * (used_ + 1) > slots_.size()) reserve(used_ + 1);
  slot& s = slots_[find(key)];
  if (s.first < 0) {
    s.key = key;
    s.first = position;
    ++used_;
    return;
  }
  // Only a repeat of the latest position is dropped: 5, 5 is kept as 5, but 5, 7, 5 stays whole,
  // and candidates removes such duplicates.
  const int last = s.more < 0 ? s.first : more_[static_cast<std::size_t>(s.more)].back();
  if (last == position) return;
  if (s.more < 0) {
    s.more = static_cast<int>(more_.size());
    more_.emplace_back();
  }
  more_[static_cast<std::size_t>(s.more)].push_back(position);
}

// Positions come out in the order they were filed, which need not be ascending once an older item
// has been noted again.
bool itemIndex::table::appendTo(std::uint64_t key, std::vector<int>& out) const {
  if (slots_.empty()) return false;
  const slot& s = slots_[find(key)];
  if (s.first < 0) return false;
  out.push_back(s.first);
  if (s.more >= 0) {
    const std::vector<int>& more = more_[static_cast<std::size_t>(s.more)];
    out.insert(out.end(), more.begin(), more.end());
  }
  return true;
}

// Foretells what scan will return without counting the question, so that callers can skip hashing
// keys a pass would not use. The two limits must agree: with 7 questions asked, both let the
// eighth be a pass.
bool itemIndex::scanning() const { return !built_ && questions_ < kScannedQuestions; }

bool itemIndex::scan() {
  if (built_) return false;
  if (++questions_ <= kScannedQuestions) return true;
  // Set before refresh, which does nothing while the index is unbuilt.
  built_ = true;
  refresh();
  return false;
}

void itemIndex::add(int position) {
  const ledger::Item& item = state_.Items[static_cast<std::size_t>(position)];
  if (!item.Path.empty()) byPath_.push(recordKey(item.Path), position);
  if (item.Identity) byIdentity_.push(hashOf(identityKey(*item.Identity)), position);
}

// The keys must belong to the item as it is now. An item with an identity but keys without one is
// filed by path only.
void itemIndex::file(int position, const itemKeys& keys) {
  const ledger::Item& item = state_.Items[static_cast<std::size_t>(position)];
  if (!item.Path.empty()) byPath_.push(keys.path, position);
  if (item.Identity && keys.hasIdentity) byIdentity_.push(keys.identity, position);
}

void itemIndex::refresh() {
  if (!built_) return;
  // Records are only appended while the index is in use; fewer means some were removed.
  if (state_.Items.size() < indexed_) {
    byPath_.clear();
    byIdentity_.clear();
    indexed_ = 0;
  }
  // Room for the records an operation has made room for, those it is about to add among them.
  if (indexed_ == 0) {
    byPath_.reserve(state_.Items.capacity());
    byIdentity_.reserve(state_.Items.capacity());
  }
  for (; indexed_ < state_.Items.size(); ++indexed_) add(static_cast<int>(indexed_));
}

// Zeroing indexed_ makes the next refresh file everything again, even when as many items were
// appended as removed and the size looks unchanged.
void itemIndex::removed() {
  byPath_.clear();
  byIdentity_.clear();
  indexed_ = 0;
}

// Before the index is built there is nothing to update, as building reads the items as they then
// are. With 10 items filed and 11 present, note(10) leaves the filing to refresh, while note(3)
// files item 3 a second time under its new keys.
void itemIndex::note(int position) {
  if (!built_) return;
  // A record the refresh files (a new one, or all of them once some were removed) is filed once.
  const bool filed = state_.Items.size() < indexed_ ||
                     (position >= 0 && static_cast<std::size_t>(position) >= indexed_);
  refresh();
  if (filed) return;
  if (position >= 0 && static_cast<std::size_t>(position) < state_.Items.size()) add(position);
}

void itemIndex::note(int position, const itemKeys& keys) {
  if (!built_) return;
  const std::size_t at = static_cast<std::size_t>(position);
  const std::size_t size = state_.Items.size();
  // A removal rebuilds the whole index, each record under its own keys.
  if (position < 0 || at >= size || size < indexed_) return note(position);
  if (at < indexed_) {
    refresh();
    file(position, keys);
    return;
  }
  // A new record: those before it are filed as they are, and it under the keys it came with.
  if (indexed_ == 0) return note(position);
  // With 10 filed, note(12) adds 10 and 11 under keys worked out here, files 12 under the given
  // ones, and refresh continues from 13.
  for (; indexed_ < at; ++indexed_) add(static_cast<int>(indexed_));
  file(position, keys);
  indexed_ = at + 1;
  refresh();
}

std::vector<int> itemIndex::candidates(std::uint64_t pathKey, const std::uint64_t* idKey) {
  refresh();
  std::vector<int> out;
  byPath_.appendTo(pathKey, out);
  if (idKey) byIdentity_.appendTo(*idKey, out);
  if (out.empty()) return out;
  std::sort(out.begin(), out.end());
  // One item can be found under both its path and its identity, or have been filed repeatedly.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::erase_if(out, [&](int i) { return static_cast<std::size_t>(i) >= state_.Items.size(); });
  return out;
}

// The path is hashed as given, while records are filed under absolute paths, so the path asked
// about must be absolute.
std::vector<int> itemIndex::pathRecords(std::string_view path, const fs::Identity* identity) {
  itemKeys keys;
  if (!scanning()) {
    keys.path = hashOf(samePathKey(path));
    if (identity) keys = keysWithIdentity(keys, *identity);
  }
  return pathRecords(path, identity, keys);
}

// With an identity given, keys.identity is used without a look at hasIdentity, so the keys must
// have been made with that identity.
std::vector<int> itemIndex::pathRecords(std::string_view path, const fs::Identity* identity,
                                        const itemKeys& keys) {
  if (scan()) {
    std::vector<int> out;
    for (std::size_t i = 0; i < state_.Items.size(); ++i) {
      const ledger::Item& item = state_.Items[i];
      if (!pathRecord(item)) continue;
      if (pathcheck::SamePath(item.Path, path) ||
          (identity && item.Identity && *item.Identity == *identity)) {
        out.push_back(static_cast<int>(i));
      }
    }
    return out;
  }
  std::vector<int> out;
  for (int i : candidates(keys.path, identity ? &keys.identity : nullptr)) {
    const ledger::Item& item = state_.Items[static_cast<std::size_t>(i)];
    if (!pathRecord(item)) continue;
    if (pathcheck::SamePath(item.Path, path) ||
        (identity && item.Identity && *item.Identity == *identity)) {
      out.push_back(i);
    }
  }
  return out;
}

int itemIndex::findIdentity(const fs::Identity& identity) {
  return findIdentity(identity, scanning() ? itemKeys() : keysWithIdentity({}, identity));
}

int itemIndex::findIdentity(const fs::Identity& identity, const itemKeys& keys) {
  if (scan()) return state_.FindIdentity(identity);
  refresh();
  std::vector<int> found;
  if (!byIdentity_.appendTo(keys.identity, found)) return -1;
  const std::string key = identityKey(identity);
  // Ascending order makes the lowest matching position the answer when several items share the
  // identity.
  std::sort(found.begin(), found.end());
  for (int i : found) {
    const ledger::Item& item = state_.Items[static_cast<std::size_t>(i)];
    if (item.Identity && identityKey(*item.Identity) == key) return i;
  }
  return -1;
}

Result<int> itemIndex::findPath(std::string_view reference) {
  return lookUpPath(reference, nullptr);
}

Result<int> itemIndex::findPath(std::string_view reference, const itemKeys& keys) {
  return lookUpPath(reference, &keys);
}

Result<int> itemIndex::lookUpPath(std::string_view reference, const itemKeys* keys) {
  const bool scanned = scan();
  // The ledger's own look-up over the few records that can match, positions kept.
  std::vector<int> positions;
  if (!scanned && keys) {
    positions = candidates(keys->path, nullptr);
  } else {
    auto abs = pathutil::Abs(reference);
    if (!abs) return -1;
    if (scanned) {
      // A record the look-up could match names the same location; one whose path is relative
      // is left to the look-up itself.
      for (std::size_t i = 0; i < state_.Items.size(); ++i) {
        const std::string& path = state_.Items[i].Path;
        if (!pathutil::IsAbs(path) || pathcheck::SamePath(path, *abs)) {
          positions.push_back(static_cast<int>(i));
        }
      }
    } else {
      positions = candidates(hashOf(samePathKey(*abs)), nullptr);
    }
  }
  // No record can match: the look-up over none of them answers so.
  if (positions.empty()) return -1;
  // FindPath answers with a position in the subset, which is mapped back: with positions 4 and 9,
  // an answer of 1 means item 9. Errors and negative answers pass through unchanged.
  ledger::State subset;
  for (int i : positions) subset.Items.push_back(state_.Items[static_cast<std::size_t>(i)]);
  auto found = subset.FindPath(reference);
  if (!found || *found < 0) return found;
  return positions[static_cast<std::size_t>(*found)];
}

}  // namespace yeld::lifecycle::internal
