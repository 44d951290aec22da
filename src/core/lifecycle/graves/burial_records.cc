#include "core/lifecycle/graves/burial_records.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace yeld::lifecycle::internal {

namespace {

// Equal identities have the same serial and file ID (only their volumes' spelling may differ),
// so these two alone choose the bucket.
std::uint64_t identityKey(const fs::Identity& identity) {
  const std::uint64_t id = std::hash<std::string_view>{}(identity.FileID);
  return id ^ (identity.Serial + 0x9e3779b97f4a7c15ULL + (id << 6) + (id >> 2));
}

}  // namespace

burialRecords::burialRecords(ledger::State& state) : state_(state) { file(); }

void burialRecords::file() {
  byID_.clear();
  byIdentity_.clear();
  burials_.clear();
  byID_.reserve(state_.Items.size());
  byIdentity_.reserve(state_.Items.size());
  for (std::size_t i = 0; i < state_.Items.size(); ++i) {
    const ledger::Item& it = state_.Items[i];
    byID_.emplace(it.ID, static_cast<int>(i));
    if (it.Identity) byIdentity_.emplace(identityKey(*it.Identity), static_cast<int>(i));
  }
  burials_.reserve(state_.Burials.size());
  for (const ledger::Burial& b : state_.Burials) burials_.insert(b.ID);
  filedItems_ = state_.Items.size();
  filedBurials_ = state_.Burials.size();
}

void burialRecords::fresh() {
  if (state_.Items.size() != filedItems_ || state_.Burials.size() < filedBurials_) file();
  // Burials are only added while a run goes on; those added past `buried` are filed here.
  for (std::size_t i = filedBurials_; i < state_.Burials.size(); ++i) {
    burials_.insert(state_.Burials[i].ID);
  }
  filedBurials_ = state_.Burials.size();
}

int burialRecords::item(int64_t id) {
  fresh();
  if (gone_.count(id)) return -1;
  auto found = byID_.find(id);
  if (found == byID_.end()) return -1;
  if (state_.Items[found->second].ID == id) return found->second;
  // The index disagrees with the list: the list is the record.
  file();
  return state_.Index(id);
}

bool burialRecords::holdsIdentity(const fs::Identity& identity) {
  fresh();
  auto [first, last] = byIdentity_.equal_range(identityKey(identity));
  for (auto it = first; it != last; ++it) {
    const ledger::Item& record = state_.Items[it->second];
    if (record.Identity && *record.Identity == identity && !gone_.count(record.ID)) return true;
  }
  return false;
}

bool burialRecords::burialExists(int64_t id) {
  fresh();
  return burials_.count(id) > 0;
}

void burialRecords::buried(const ledger::Burial& burial) {
  fresh();
  burials_.insert(burial.ID);
  gone_.insert(burial.ID);
  for (const auto& child : burial.Children) gone_.insert(child.ID);
}

void burialRecords::settle() {
  if (gone_.empty()) return;
  std::erase_if(state_.Items, [&](const ledger::Item& it) { return gone_.count(it.ID) > 0; });
  gone_.clear();
  file();
}

}  // namespace yeld::lifecycle::internal
