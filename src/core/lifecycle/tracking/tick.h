// The daemon's lifecycle step: the expiry sweep, then the purge of graves whose retention has
// passed. Every audit event of one tick is delivered once, at its end.
#pragma once

#include <functional>
#include <vector>

#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {

struct TickResults {
  std::vector<Outcome> outcomes;     // the sweep's
  std::vector<GraveResult> purged;   // the purge's
  Error err;
};

// The purge a tick ends with. The purge library above this one supplies it (AutoPurge); the
// tick runs it on its own service copy, inside the tick's audit batch.
using TickPurge = std::function<Service::BuryResults(const Service&)>;

// The reconciliation of watched folders a tick starts with; the watch library above supplies it
// (watch::Reconcile). Its error is returned with the tick's and never stops the sweep.
using TickReconcile = std::function<Error(const Service&)>;

// Runs `reconcile` when one is given, then the sweep and, unless it failed with more than audit-log failures or another sweep was
// running (ErrSweepRunning, which the caller treats as no error), `purge` when one is given.
// When both fail, both errors are returned joined.
TickResults Tick(const Service& s, const TickPurge& purge, const TickReconcile& reconcile = {});

}  // namespace yeld::lifecycle
