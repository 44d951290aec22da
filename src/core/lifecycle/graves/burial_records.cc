#include "core/lifecycle/graves/burial_records.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>

#include "core/fs/parallel.h"

namespace yeld::lifecycle::internal {

namespace {

// Equal identities have the same serial and file ID (only their volumes' spelling may differ),
// so these two alone choose the slot.
std::uint64_t identityKey(const fs::Identity& identity) {
  const std::uint64_t id = std::hash<std::string_view>{}(identity.FileID);
  return id ^ (identity.Serial + 0x9e3779b97f4a7c15ULL + (id << 6) + (id >> 2));
}

std::uint64_t idKey(int64_t id) { return static_cast<std::uint64_t>(id); }

// The keys of a long list are made in parts on a few threads: each key reads an item, and an
// identity's key its file ID too, from memory, and threads side by side overlap those waits.
constexpr std::size_t kKeyPart = 4096;
constexpr std::size_t kKeyThreads = 4;

// Spreads a key over the slots: IDs are consecutive numbers, whose low bits alone would crowd.
std::size_t slotOf(std::uint64_t key, std::size_t mask) {
  key ^= key >> 31;
  key *= 0xbf58476d1ce4e5b9ULL;
  key ^= key >> 29;
  return static_cast<std::size_t>(key) & mask;
}

}  // namespace

void burialRecords::positions::file(const std::vector<std::uint64_t>& keys,
                                    const std::vector<char>& filed_here) {
  // At least twice as many slots as keys, so that a probe soon meets an empty one.
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, keys.size() * 2));
  slots.assign(size, {0, -1});
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!filed_here[i]) continue;
    std::size_t at = slotOf(keys[i], mask);
    while (slots[at].second >= 0) at = (at + 1) & mask;
    slots[at] = {keys[i], static_cast<int>(i)};
  }
  filed = true;
}

burialRecords::burialRecords(ledger::State& state, std::size_t members)
    : state_(state), filedItems_(state.Items.size()), filedBurials_(state.Burials.size()) {
  if (members > static_cast<std::size_t>(kScansBeforeFiling)) {
    idScans_ = kScansBeforeFiling;
    identityScans_ = kScansBeforeFiling;
  }
}

void burialRecords::fileIDs() {
  const auto& items = state_.Items;
  std::vector<std::uint64_t> keys(items.size());
  fs::EachPart(items.size(), kKeyPart, kKeyThreads, [&](std::size_t, std::size_t first,
                                                        std::size_t last) {
    for (std::size_t i = first; i < last; ++i) keys[i] = idKey(items[i].ID);
  });
  byID_.file(keys, std::vector<char>(items.size(), 1));
}

void burialRecords::fileIdentities() {
  // Only items with an identity are filed.
  const auto& items = state_.Items;
  std::vector<std::uint64_t> keys(items.size());
  std::vector<char> has(items.size());
  fs::EachPart(items.size(), kKeyPart, kKeyThreads, [&](std::size_t, std::size_t first,
                                                        std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      if (!items[i].Identity) continue;
      keys[i] = identityKey(*items[i].Identity);
      has[i] = 1;
    }
  });
  byIdentity_.file(keys, has);
}

void burialRecords::fileBurials() {
  burials_.clear();
  burials_.reserve(state_.Burials.size());
  for (const ledger::Burial& b : state_.Burials) burials_.insert(b.ID);
  burialsFiled_ = true;
}

void burialRecords::fresh() {
  if (state_.Items.size() != filedItems_) {
    byID_.filed = false;
    byIdentity_.filed = false;
    filedItems_ = state_.Items.size();
  }
  if (state_.Burials.size() < filedBurials_) burialsFiled_ = false;
  // Burials are only added while a run goes on; those added past `buried` are filed here.
  if (burialsFiled_) {
    for (std::size_t i = filedBurials_; i < state_.Burials.size(); ++i) {
      burials_.insert(state_.Burials[i].ID);
    }
  }
  filedBurials_ = state_.Burials.size();
}

int burialRecords::item(int64_t id) {
  fresh();
  if (gone_.count(id)) return -1;
  if (!byID_.filed && idScans_ < kScansBeforeFiling) {
    ++idScans_;
    return state_.Index(id);
  }
  if (!byID_.filed) fileIDs();
  const std::size_t mask = byID_.slots.size() - 1;
  for (std::size_t at = slotOf(idKey(id), mask); byID_.slots[at].second >= 0;
       at = (at + 1) & mask) {
    if (byID_.slots[at].first != idKey(id)) continue;
    const int found = byID_.slots[at].second;
    if (state_.Items[found].ID == id) return found;
    // The index disagrees with the list: the list is the record.
    byID_.filed = false;
    byIdentity_.filed = false;
    return state_.Index(id);
  }
  return -1;
}

bool burialRecords::holdsIdentity(const fs::Identity& identity) {
  fresh();
  if (!byIdentity_.filed && identityScans_ < kScansBeforeFiling) {
    ++identityScans_;
    return std::any_of(state_.Items.begin(), state_.Items.end(), [&](const ledger::Item& it) {
      return it.Identity && *it.Identity == identity && !gone_.count(it.ID);
    });
  }
  if (!byIdentity_.filed) fileIdentities();
  const std::uint64_t key = identityKey(identity);
  const std::size_t mask = byIdentity_.slots.size() - 1;
  for (std::size_t at = slotOf(key, mask); byIdentity_.slots[at].second >= 0;
       at = (at + 1) & mask) {
    if (byIdentity_.slots[at].first != key) continue;
    const ledger::Item& record = state_.Items[byIdentity_.slots[at].second];
    if (!record.Identity || identityKey(*record.Identity) != key) {
      // The list moved behind the index: the list is the record.
      byID_.filed = false;
      byIdentity_.filed = false;
      return std::any_of(state_.Items.begin(), state_.Items.end(), [&](const ledger::Item& it) {
        return it.Identity && *it.Identity == identity && !gone_.count(it.ID);
      });
    }
    if (*record.Identity == identity && !gone_.count(record.ID)) return true;
  }
  return false;
}

bool burialRecords::burialExists(int64_t id) {
  fresh();
  if (!burialsFiled_) fileBurials();
  return burials_.count(id) > 0;
}

void burialRecords::buried(const ledger::Burial& burial) {
  fresh();
  if (!burialsFiled_) fileBurials();
  burials_.insert(burial.ID);
  gone_.insert(burial.ID);
  for (const auto& child : burial.Children) gone_.insert(child.ID);
}

void burialRecords::settle() {
  if (gone_.empty()) return;
  std::erase_if(state_.Items, [&](const ledger::Item& it) { return gone_.count(it.ID) > 0; });
  gone_.clear();
  // The positions moved: the indexes are filed again when next asked.
  byID_.filed = false;
  byIdentity_.filed = false;
  filedItems_ = state_.Items.size();
}

}  // namespace yeld::lifecycle::internal
