#include "core/lifecycle/burial/vanished.h"

#include "core/lifecycle/burial/internal.h"
#include "errors/scope_exit.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

// Removes the item when it still has the revision that was read. Whether the removal was
// committed (an error of only audit-log failures leaves it committed), and the error.
std::pair<bool, Error> dropVanished(const Service& s, const Outcome& out) {
  bool dropped = false;
  Error err = s.Store.UpdateHot([&](ledger::State& state) {
    dropped = false;
    int index = state.Index(out.Item.ID);
    if (index < 0 || state.Items[index].Rev != out.Item.Rev) return Error();
    commitOutcome(s, state, out);
    dropped = true;
    return Error();
  });
  if (err && !onlyAudit(err)) dropped = false;
  return {dropped, err};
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
  for (const auto& item : state->Items) {
    if (Error err = ctx.Err()) {
      r.err = joinErr(r.err, err);
      return r;
    }
    if (!item.Kind.empty() || !item.Identity || item.Due(now(s))) continue;
    if (pendingWatchBurial(*state, item)) continue;
    Located where = locate(s, item);
    if (where.action != kVanished) continue;
    Outcome out;
    out.Item = item;
    out.Action = std::string(kVanished);
    out.Path = item.Path;
    out.Detail = where.detail.empty() ? std::string(kDeletedOutside) : where.detail;
    auto [dropped, committed] = dropVanished(s, out);
    r.err = joinErr(r.err, committed);
    if (!dropped) continue;
    r.err = joinErr(r.err, s.Store.RecordCommitted(
                               {ledger::Event{now(s), out.Action, item.ID, item.Path, out.Detail}}));
    r.outcomes.push_back(std::move(out));
  }
  return r;
}

}  // namespace yeld::lifecycle
