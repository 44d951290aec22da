// The expiry sweep: what buries due items on time. At most one real sweep runs per data
// directory (sweep.lock, tried once); a preview takes no lock and changes nothing.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/ledger/state.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {


// Settles every due item: containers, Docker volumes and other resources first, then files and
// folders (in graveyard mode in batches of 32). With `preview` each due item is settled as a
// preview: no lock, no recovery, nothing written. A real sweep while another holds sweep.lock
// fails at once with ErrSweepRunning and no outcomes. The change callback runs when the ledger
// changed.
Outcomes Sweep(const Service& s, bool preview);

// ---- Steps, shared with the tick.

// The sweep with a skip set of item IDs that it must not settle.
Outcomes sweep(const Service& s, bool preview, std::set<int64_t> skip);

// Settles the due files and folders of the snapshot one by one (a preview, or recycle mode),
// appending to `outcomes`; returns them with `kept` joined with the audit-only errors met, or
// with the error that stopped the walk.
Outcomes sweepItems(const Service& s, bool preview, std::vector<resolvedGraveyardRoot>& roots,
                    const std::set<int64_t>& skip, std::vector<Outcome> outcomes,
                    const ledger::State& snapshot, Error kept);

}  // namespace yeld::lifecycle
