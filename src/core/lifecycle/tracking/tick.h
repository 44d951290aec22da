// The daemon's lifecycle step: the expiry sweep, then the purge of graves whose retention has
// passed. Every audit event of one tick is delivered once, at its end.
#pragma once

#include <vector>

#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {

struct TickResults {
  std::vector<Outcome> outcomes;     // the sweep's
  std::vector<GraveResult> purged;   // the purge's
  Error err;
};

// Runs the sweep and, unless it failed with more than audit-log failures or another sweep was
// running (ErrSweepRunning, which the caller treats as no error), the purge of due graves. When
// both fail, both errors are returned joined.
TickResults Tick(const Service& s);

}  // namespace yeld::lifecycle
