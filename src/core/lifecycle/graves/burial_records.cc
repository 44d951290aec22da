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

void burialRecords::expect(const std::vector<int64_t>& ids,
                           const std::vector<fs::Identity>& identities) {
  expected_ = expected();
  expected_.ids = ids;
  expected_.identities = identities;
  expectedIDs_.clear();
  expectedIdentities_.clear();
  for (std::size_t k = 0; k < ids.size(); ++k) expectedIDs_.try_emplace(ids[k], k);
  for (std::size_t k = 0; k < identities.size(); ++k) {
    expectedIdentities_.emplace(identityKey(identities[k]), k);
  }
}

void burialRecords::findExpected() {
  const auto& items = state_.Items;
  const std::size_t parts = fs::PartsOf(items.size(), kKeyPart);
  // Each part's findings, joined in the parts' order.
  std::vector<std::vector<int>> idAt(parts);
  std::vector<std::vector<std::vector<int>>> identityAt(parts);
  fs::EachPart(items.size(), kKeyPart, kKeyThreads, [&](std::size_t part, std::size_t first,
                                                        std::size_t last) {
    std::vector<int>& ids = idAt[part];
    std::vector<std::vector<int>>& identities = identityAt[part];
    ids.assign(expected_.ids.size(), -1);
    identities.resize(expected_.identities.size());
    for (std::size_t i = first; i < last; ++i) {
      const ledger::Item& item = items[i];
      if (auto it = expectedIDs_.find(item.ID); it != expectedIDs_.end() && ids[it->second] < 0) {
        ids[it->second] = static_cast<int>(i);
      }
      if (!item.Identity || expectedIdentities_.empty()) continue;
      auto [from, to] = expectedIdentities_.equal_range(identityKey(*item.Identity));
      for (auto it = from; it != to; ++it) {
        if (*item.Identity == expected_.identities[it->second]) {
          identities[it->second].push_back(static_cast<int>(i));
        }
      }
    }
  });
  expected_.idAt.assign(expected_.ids.size(), -1);
  expected_.identityAt.assign(expected_.identities.size(), {});
  for (std::size_t part = 0; part < parts; ++part) {
    for (std::size_t k = 0; k < expected_.ids.size(); ++k) {
      if (expected_.idAt[k] < 0) expected_.idAt[k] = idAt[part][k];
    }
    for (std::size_t k = 0; k < expected_.identities.size(); ++k) {
      const std::vector<int>& at = identityAt[part][k];
      expected_.identityAt[k].insert(expected_.identityAt[k].end(), at.begin(), at.end());
    }
  }
  expected_.found = true;
}

const burialRecords::expected* burialRecords::expectedID(int64_t id, std::size_t* slot) {
  if (expected_.dropped) return nullptr;
  auto it = expectedIDs_.find(id);
  if (it == expectedIDs_.end()) return nullptr;
  if (!expected_.found) findExpected();
  *slot = it->second;
  return &expected_;
}

const burialRecords::expected* burialRecords::expectedIdentity(const fs::Identity& identity,
                                                               std::size_t* slot) {
  if (expected_.dropped) return nullptr;
  auto [from, to] = expectedIdentities_.equal_range(identityKey(identity));
  for (auto it = from; it != to; ++it) {
    if (!(expected_.identities[it->second] == identity)) continue;
    if (!expected_.found) findExpected();
    *slot = it->second;
    return &expected_;
  }
  return nullptr;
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
    expected_.found = false;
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
  std::size_t slot = 0;
  if (const expected* e = expectedID(id, &slot)) {
    const int found = e->idAt[slot];
    if (found < 0 || state_.Items[found].ID == id) return found;
    // The list moved behind the answers: the list is the record.
    expected_.dropped = true;
    byID_.filed = false;
    byIdentity_.filed = false;
    return state_.Index(id);
  }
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

int burialRecords::firstWithIdentity(const fs::Identity& identity) {
  fresh();
  // The first record in the list's order with the identity, not buried here; the list is the
  // record wherever the answers or the index disagree with it.
  auto scan = [&] {
    auto it = std::find_if(state_.Items.begin(), state_.Items.end(), [&](const ledger::Item& i) {
      return i.Identity && *i.Identity == identity && !gone_.count(i.ID);
    });
    return it == state_.Items.end() ? -1 : static_cast<int>(it - state_.Items.begin());
  };
  std::size_t slot = 0;
  if (const expected* e = expectedIdentity(identity, &slot)) {
    for (const int at : e->identityAt[slot]) {
      const ledger::Item& record = state_.Items[static_cast<std::size_t>(at)];
      if (!record.Identity || !(*record.Identity == identity)) {
        // The list moved behind the answers.
        expected_.dropped = true;
        byID_.filed = false;
        byIdentity_.filed = false;
        return scan();
      }
    }
    for (const int at : e->identityAt[slot]) {
      if (!gone_.count(state_.Items[static_cast<std::size_t>(at)].ID)) return at;
    }
    return -1;
  }
  if (!byIdentity_.filed && identityScans_ < kScansBeforeFiling) {
    ++identityScans_;
    return scan();
  }
  if (!byIdentity_.filed) fileIdentities();
  const std::uint64_t key = identityKey(identity);
  const std::size_t mask = byIdentity_.slots.size() - 1;
  // The slots hold the positions in the order they were probed: the least one is the first.
  int first = -1;
  for (std::size_t at = slotOf(key, mask); byIdentity_.slots[at].second >= 0;
       at = (at + 1) & mask) {
    if (byIdentity_.slots[at].first != key) continue;
    const int found = byIdentity_.slots[at].second;
    const ledger::Item& record = state_.Items[static_cast<std::size_t>(found)];
    if (!record.Identity || identityKey(*record.Identity) != key) {
      // The list moved behind the index.
      byID_.filed = false;
      byIdentity_.filed = false;
      return scan();
    }
    if (*record.Identity == identity && !gone_.count(record.ID) && (first < 0 || found < first)) {
      first = found;
    }
  }
  return first;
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
  // The positions moved: the indexes are filed again when next asked, and the expected answers
  // found again.
  byID_.filed = false;
  byIdentity_.filed = false;
  expected_.found = false;
  filedItems_ = state_.Items.size();
}

}  // namespace yeld::lifecycle::internal
