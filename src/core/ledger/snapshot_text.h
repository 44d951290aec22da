// What an update of the graveyard makes of a snapshot's text that it keeps in part.
#pragma once

#include <string>

#include "core/ledger/internal.h"

namespace yeld::ledger {

// What follows the burials' array in marshalGraveyard's text of the state (the restore cleanups,
// the tables, the closing brace), for a text that already holds this writer's text of the
// state's burials: marshalGraveyardAfterBurials is that text up to their end, then this.
Result<std::string> graveyardTextAfterBurials(const State& state);

}  // namespace yeld::ledger
