// The expiry sweep: what buries due items on time. At most one real sweep runs per data
// directory (sweep.lock, tried once); a preview takes no lock and changes nothing.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {


// Settles every due item: containers, Docker volumes and other resources first, then files and
// folders (in graveyard mode in batches of 32). With `preview` each due item is settled as a
// preview: no lock, no recovery, nothing written. A real sweep while another holds sweep.lock
// fails at once with ErrSweepRunning and no outcomes. The change callback runs when the ledger
// changed.
Outcomes Sweep(const Service& s, bool preview);

}  // namespace yeld::lifecycle
