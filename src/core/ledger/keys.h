#pragma once

#include <vector>

#include "core/ledger/records.h"

namespace yeld::ledger {

// Has a kept helper work out the safety keys of a long graveyard's burials, for the commit that
// follows a reading which took the stored index without indexing the burials. Whoever indexes
// meanwhile waits for the helper rather than working the keys out again; every key it leaves is
// used only while the burial still has the path and identity it was worked out from. Nothing is
// done for a short graveyard, or where keys are kept already. The lists are only read, before
// this returns.
void keyGraveyardAhead(const std::vector<Burial>& burials,
                       const std::vector<RestoreCleanup>& cleanups);

}  // namespace yeld::ledger
