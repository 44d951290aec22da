#include "core/lifecycle/burial/vanished.h"

#include <map>
#include <vector>

#include "core/lifecycle/burial/internal.h"
#include "errors/scope_exit.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

// Removes, in one update, every item of the batch that still has the revision that was read,
// then audits those. The dropped ones are moved to `settled` in batch order; an error of only
// audit-log failures leaves the removals committed.
Error dropVanished(const Service& s, std::vector<Outcome>& batch, std::vector<Outcome>& settled) {
  if (batch.empty()) return Error();
  std::map<int64_t, std::size_t> positions;
  for (std::size_t i = 0; i < batch.size(); ++i) positions.emplace(batch[i].Item.ID, i);
  std::vector<bool> dropped(batch.size(), false);
  Error err = s.Store.UpdateHot([&](ledger::State& state) {
    dropped.assign(batch.size(), false);
    // One pass over the items: removing them one by one would move the rest of the ledger for
    // each of them.
    std::erase_if(state.Items, [&](const ledger::Item& item) {
      auto it = positions.find(item.ID);
      if (it == positions.end() || dropped[it->second]) return false;
      if (item.Rev != batch[it->second].Item.Rev) return false;
      dropped[it->second] = true;
      return true;
    });
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (dropped[i]) dropWatchBurial(state, batch[i].Item.ID);
    }
    return Error();
  });
  if (err && !onlyAudit(err)) dropped.assign(batch.size(), false);
  std::vector<ledger::Event> events;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!dropped[i]) continue;
    const Outcome& out = batch[i];
    events.push_back(ledger::Event{now(s), out.Action, out.Item.ID, out.Item.Path, out.Detail});
    settled.push_back(std::move(batch[i]));
  }
  batch.clear();
  if (!events.empty()) err = joinErr(err, s.Store.RecordCommitted(std::move(events)));
  return err;
}

}  // namespace

Outcomes SettleVanished(const Service& s) {
  auto lock = lockSweep(s);
  if (!lock) return {{}, lock.error()};
  ScopeExit unlock([&release = *lock] { release(); });
  auto state = s.Store.ReadHot();
  if (!state) return {{}, state.error()};
  Outcomes r;
  const Context ctx = storeContext(s);
  // Each batch rewrites store.json once; batches double from the usual size so that a pass over
  // a ledger whose objects are all gone rewrites it a logarithmic number of times, while a few
  // vanished items are still committed soon after they are found.
  std::size_t limit = static_cast<std::size_t>(kBatchSize);
  std::vector<Outcome> batch;
  RecycleBinIndex bins;
  for (const auto& item : state->Items) {
    if (Error err = ctx.Err()) {
      r.err = joinErr(r.err, err);
      return r;
    }
    if (!item.Kind.empty() || !item.Identity || item.Due(now(s))) continue;
    if (pendingWatchBurial(*state, item)) continue;
    Located where = locate(s, item, &bins);
    if (where.action != kVanished) continue;
    Outcome out;
    out.Item = item;
    out.Action = std::string(kVanished);
    out.Path = item.Path;
    out.Detail = where.detail.empty() ? std::string(kDeletedOutside) : where.detail;
    batch.push_back(std::move(out));
    if (batch.size() < limit) continue;
    r.err = joinErr(r.err, dropVanished(s, batch, r.outcomes));
    limit *= 2;
  }
  r.err = joinErr(r.err, dropVanished(s, batch, r.outcomes));
  return r;
}

}  // namespace yeld::lifecycle
