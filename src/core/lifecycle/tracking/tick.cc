/*
 * Runs one tick as reconcile, sweep and purge, all on the same service copy, so that their audit
 * events fall into one batch flushed at the end. The sweep's error decides whether the purge runs;
 * a reconcile error does not.
 */
#include "core/lifecycle/tracking/tick.h"

#include "core/ledger/audit.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/tracking/internal.h"
#include "core/lifecycle/tracking/sweep.h"
#include "errors/context.h"

namespace yeld::lifecycle {

using namespace internal;

TickResults Tick(const Service& caller, const TickPurge& purge, const TickReconcile& reconcile) {
  auto [s, flush] = auditBatch(caller, false);
  TickResults r;
  // Held back until after the purge decision, so that a failed reconcile cannot block the purge.
  Error reconciled = reconcile ? reconcile(s) : Error();
  Outcomes swept = Sweep(s, false);
  r.outcomes = std::move(swept.outcomes);
  r.err = swept.err;
  // An audit-log failure alone still lets the purge run, since the sweep itself went through.
  const bool runPurge = !Is(swept.err, ErrSweepRunning) &&
                        (!swept.err || As<ledger::AuditError>(swept.err) != nullptr);
  if (purge && runPurge) {
    Service::BuryResults purged = purge(s);
    r.purged = std::move(purged.results);
    // A failed purge never hides why the sweep failed.
    r.err = joinErr(r.err, purged.err);
  }
  r.err = joinErr(r.err, reconciled);
  r.err = joinErr(r.err, flush());
  return r;
}

}  // namespace yeld::lifecycle
