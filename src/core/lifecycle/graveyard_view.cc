// Reading the graveyard view. Interrupted resurrections are finished by the restore intents,
// which arrive with resurrection; until then they are listed among the pending graves.
#include "core/lifecycle/graveyard_view.h"

#include "core/lifecycle/engine.h"

namespace yeld::lifecycle {

GraveyardRead ReadGraveyard(const Service& s) {
  auto [batched, flush] = auditBatch(s, false);
  GraveyardRead r;
  Error locked = batched.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
    auto state = batched.Store.ReadSnapshot();
    if (!state) return state.error();
    PendingList pending = pendingGraves(batched, *state);
    GraveyardView view;
    view.Burials = state->Burials;
    view.Pending = std::move(pending.graves);
    r.view = std::move(view);
    r.err = pending.err;
    return Error();
  });
  r.err = Join({locked, r.err, flush()});
  return r;
}

}  // namespace yeld::lifecycle
