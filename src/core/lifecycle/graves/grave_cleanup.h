// Removing what a grave no longer needs, each only after proving that nothing can be lost:
// discarding a grave that never received its object, removing the leftover manifest of a burial
// the ledger already holds, and confirming such a recorded burial again so that a commit whose
// durability was not confirmed becomes certain. Callers serialise them (sweep.lock around a
// burial's preparation, graveyard.lock around recovery, resurrection and purge).
#pragma once

#include <string>

#include "core/ledger/state.h"
#include "errors/error.h"

namespace yeld::lifecycle {
struct Service;
}  // namespace yeld::lifecycle

namespace yeld::lifecycle::internal {

// Removes the manifest (a missing one is fine) and then the grave directory, once the directory
// still has the burial's GraveID ("grave directory changed: ...") and is empty ("grave is no
// longer empty: ..."); both refusals wrap fs::ErrUnsafeToRecycle.
Error discardEmptyGrave(const Service& s, const std::string& manifest,
                        const ledger::Burial& burial);

// Removes the manifest beside a burial the ledger holds, after inspecting it and confirming the
// burial. A missing manifest is nothing to do; a resurrection intent is never removed here.
Error cleanRecordedManifest(const Service& s, const ledger::Burial& burial,
                            const ledger::State& state);

struct Confirmation {
  ledger::Burial burial;  // the ledger's burial after reconciliation
  Error check;            // the inventory or reconciliation error
  Error ledger;           // the ledger update's error, joined with the audit error
};

// Confirms a recorded burial: its grave inventory (for a folder) is checked again in a
// confirming ledger update that saves the ledger even when nothing changed; then the "buried"
// audit event "confirmed after an unconfirmed commit" is written.
Confirmation confirmRecordedBurial(const Service& s, const ledger::Burial& burial);

}  // namespace yeld::lifecycle::internal
