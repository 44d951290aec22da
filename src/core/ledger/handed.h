// Updates whose caller reads on in the state they left, and hands it back for the next update.
#pragma once

#include <cstdint>

#include "core/ledger/store.h"

namespace yeld::ledger {

// A state an update left, with what ties it to the bytes that update wrote or read.
struct UpdatedState {
  State state;
  uint64_t ticket = 0;
};

// As UpdateHot of the store, for a caller that goes on reading the state the update left (as
// committed, or as loaded when it wrote nothing) until its next update: the state is moved to
// *after, and handed back, unchanged, through KeepUpdated before that update, which then takes
// it in place of decoding store.json again. *after is set also when the update failed after its
// change.
Error UpdateHotKeeping(const Store& store, const Change& change, UpdatedState* after);
// Takes the state back when nothing was loaded or written since its update; else drops it.
void KeepUpdated(const Store& store, UpdatedState&& after);

}  // namespace yeld::ledger
