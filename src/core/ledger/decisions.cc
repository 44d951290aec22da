/*
 * Compares folder policies and their filters, turns a policy into a proposal, and looks after the
 * state's IDs and automatic receipts. ProposeWatch takes an ID from the state, has WatchProposal
 * copy the policy, then stamps and appends the result. The receipt methods join receipts to items
 * through a lookup built for each call, since its positions hold only while the item list stays
 * unchanged.
 */
#include "core/ledger/decisions.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/ledger/state.h"

namespace yeld::ledger {

// A "watch" item counts even without a project; the other three sources need one, so a "rule" item
// with an empty Project gives false.
bool Item::Automatic() const {
  if (Source == "watch") return true;
  return !Project.empty() && (Source == "rule" || Source == "session" || Source == "proposal");
}

bool Item::Due(Time now) const { return ExpiresAt <= now && NextAttempt <= now; }

// Lists the fields by hand, so a field added to WatchReview must be added here too, or a change in
// it goes unseen.
bool WatchReview::Equal(const WatchReview& o) const {
  return ID == o.ID && Rev == o.Rev && Path == o.Path && Project == o.Project &&
         Identity.Volume == o.Identity.Volume && Identity.Serial == o.Identity.Serial &&
         Identity.FileID == o.Identity.FileID && Lifespan == o.Lifespan && Age == o.Age &&
         IgnoreExts == o.IgnoreExts && OnlyExts == o.OnlyExts && MinSizeBytes == o.MinSizeBytes &&
         MaxSizeBytes == o.MaxSizeBytes;
}

int64_t Proposal::Size() const {
  int64_t total = 0;
  for (const Candidate& c : Candidates) total += c.Size;
  return total;
}

bool WatchFilters::Empty() const {
  return IgnoreExts.empty() && OnlyExts.empty() && MinSizeBytes == 0 && MaxSizeBytes == 0;
}

bool WatchFilters::Equal(const WatchFilters& o) const {
  return IgnoreExts == o.IgnoreExts && OnlyExts == o.OnlyExts && MinSizeBytes == o.MinSizeBytes &&
         MaxSizeBytes == o.MaxSizeBytes;
}

// The values are positional and must keep the order of WatchFilters' fields: swapped lists or
// swapped bounds would still compile.
WatchFilters WatchPolicy::Filters() const {
  return WatchFilters{IgnoreExts, OnlyExts, MinSizeBytes, MaxSizeBytes};
}

void WatchPolicy::ApplyFilters(const WatchFilters& f) {
  IgnoreExts = f.IgnoreExts;
  OnlyExts = f.OnlyExts;
  MinSizeBytes = f.MinSizeBytes;
  MaxSizeBytes = f.MaxSizeBytes;
}

bool WatchPolicy::HasFilters() const {
  return !IgnoreExts.empty() || !OnlyExts.empty() || HasSizeFilter();
}

bool WatchPolicy::HasSizeFilter() const { return MinSizeBytes > 0 || MaxSizeBytes > 0; }

namespace {

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

// Ignored extensions tmp and log with a minimum of 1024 give "ignore-ext=tmp,log; min-size=1024B".
// Without filters the text is empty, and WatchProposal then adds no separator.
std::string watchFilterRuleSummary(const WatchPolicy& policy) {
  std::vector<std::string> parts;
  if (!policy.IgnoreExts.empty()) parts.push_back("ignore-ext=" + JoinComma(policy.IgnoreExts));
  if (!policy.OnlyExts.empty()) parts.push_back("only-ext=" + JoinComma(policy.OnlyExts));
  if (policy.MinSizeBytes > 0) parts.push_back(fmt::format("min-size={}B", policy.MinSizeBytes));
  if (policy.MaxSizeBytes > 0) parts.push_back(fmt::format("max-size={}B", policy.MaxSizeBytes));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// The proposal's Project is the policy's path, while the policy's own Project goes into the
// review. The candidate's Kind stays empty, so IsFile() holds for it.
Proposal WatchProposal(int64_t id, const WatchPolicy& policy) {
  Proposal p;
  p.Kind = "watch-policy";
  p.ID = id;
  p.WatchID = policy.ID;
  p.Project = policy.Path;
  p.WatchReview = ledger::WatchReview{
      .ID = policy.ID,
      .Rev = policy.Rev,
      .Path = policy.Path,
      .Project = policy.Project,
      .Identity = policy.Identity,
      .Lifespan = policy.Lifespan,
      .Age = policy.Age,
      .IgnoreExts = policy.IgnoreExts,
      .OnlyExts = policy.OnlyExts,
      .MinSizeBytes = policy.MinSizeBytes,
      .MaxSizeBytes = policy.MaxSizeBytes,
  };
  std::string rule = "folder policy, age=" + policy.Age;
  if (policy.Age == "modified") rule += "; modified dates may expire immediately";
  if (std::string summary = watchFilterRuleSummary(policy); !summary.empty()) {
    rule += "; " + summary;
  }
  Candidate c;
  c.Path = policy.Path;
  c.Lifespan = policy.Lifespan;
  c.Rev = static_cast<uint64_t>(policy.Rev);
  c.Rule = std::move(rule);
  p.Candidates.push_back(std::move(c));
  return p;
}

int State::ProposalIndex(int64_t id) const {
  for (size_t i = 0; i < Proposals.size(); ++i) {
    if (Proposals[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Where the item of each receipt stands, told in one pass over the items, which may be a hundred
// thousand against a thousand receipts, rather than one pass per receipt.
class receiptItems {
 public:
  // Sorts the receipts' IDs and drops duplicates so that place() can use a binary search. Receipts
  // 7, 3, 7 against items 3, 9 give ids_ {3, 7} and at_ {0, -1}.
  receiptItems(const std::vector<Item>& items, const std::vector<ledger::AutoReceipt>& receipts) {
    ids_.reserve(receipts.size());
    for (const ledger::AutoReceipt& r : receipts) ids_.push_back(r.ID);
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    at_.assign(ids_.size(), -1);
    if (ids_.empty()) return;
    for (size_t i = 0; i < items.size(); ++i) {
      const size_t k = place(items[i].ID);
      // place() gives the first ID not below the one sought, which may be past the end or a
      // different ID, hence both checks. Testing at_[k] < 0 keeps the first of several items
      // sharing an ID.
      if (k < ids_.size() && ids_[k] == items[i].ID && at_[k] < 0) at_[k] = static_cast<int>(i);
    }
  }

  // The index of the item of the receipt with this ID, or -1 where there is none.
  int of(int64_t id) const {
    const size_t k = place(id);
    return k < ids_.size() && ids_[k] == id ? at_[k] : -1;
  }

 private:
  size_t place(int64_t id) const {
    return static_cast<size_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
  }

  std::vector<int64_t> ids_;
  std::vector<int> at_;
};

}  // namespace

// Receipts without an item are dropped before the limit is applied, so they take up none of the
// 1000 places.
void State::AddAutoReceipts(const std::vector<ledger::AutoReceipt>& receipts) {
  AutoReceipts.insert(AutoReceipts.end(), receipts.begin(), receipts.end());
  const receiptItems items(Items, AutoReceipts);
  std::erase_if(AutoReceipts, [&](const ledger::AutoReceipt& r) { return items.of(r.ID) < 0; });
  constexpr size_t kMaxReceipts = 1000;
  if (AutoReceipts.size() > kMaxReceipts) {
    // New receipts are appended, so the front holds the earliest added: of 1003, the first 3 go.
    AutoReceipts.erase(AutoReceipts.begin(), AutoReceipts.end() - kMaxReceipts);
  }
}

// Walks the receipts from the last added to the first, skipping those whose item has gone since.
// The types need their ledger:: prefix because State's methods of the same names hide them.
std::vector<ledger::AutoHandled> State::AutoHandled() const {
  std::vector<ledger::AutoHandled> out;
  const receiptItems items(Items, AutoReceipts);
  for (auto it = AutoReceipts.rbegin(); it != AutoReceipts.rend(); ++it) {
    const int index = items.of(it->ID);
    if (index < 0) continue;
    out.push_back(ledger::AutoHandled{Items[static_cast<size_t>(index)], it->Class, it->At});
  }
  return out;
}

// Where several receipts share the ID, the earliest added is returned. Whether the item still
// exists is not checked.
std::optional<ledger::AutoReceipt> State::AutoReceipt(int64_t item_id) const {
  for (const auto& r : AutoReceipts) {
    if (r.ID == item_id) return r;
  }
  return std::nullopt;
}

constinit const Error::Sentinel kErrIDsExhausted("ledger IDs are used up");
const Error ErrIDsExhausted(kErrIDsExhausted);

// A NextID below 1 counts as 1, so 0 gives ID 1 and leaves 2. kLastID itself is still handed out;
// later calls fail and leave NextID as it is.
Result<int64_t> State::TakeID() {
  const int64_t id = std::max<int64_t>(NextID, 1);
  if (id > kLastID) return Fail(ErrIDsExhausted);
  NextID = id + 1;
  return id;
}

// The ID is taken first, so a failure leaves Proposals untouched. A policy that already has a
// proposal gets another one.
Error ProposeWatch(State& state, Time now, const WatchPolicy& policy) {
  auto id = state.TakeID();
  if (!id) return id.error();
  Proposal p = WatchProposal(*id, policy);
  p.CreatedAt = now;
  state.Proposals.push_back(std::move(p));
  return Error();
}

}  // namespace yeld::ledger
