// Restore cleanups: the receipt a committed (or explicitly abandoned) resurrection leaves in the
// ledger until its grave folder and manifest are gone, so that a crash between the commit and
// the clean-up never loses track of the grave. The graveyard scan lists each receipt not yet
// represented by a manifest as a pending grave; settling re-confirms it; the clean-up retires
// it. Callers hold graveyard.lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/records.h"
#include "core/ledger/state.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

// Appends a pending grave for every receipt whose burial ID no entry of the list has yet.
// (Declared with the pending graves: appendCleanupReceipts.)

// The pending grave of one receipt: "restore-committed" or "restore-abandoned" when it checks
// out, else "unverifiable" with "cannot verify cleanup receipt: " and the reason.
PendingGrave inspectCleanup(const Service& s, const ledger::RestoreCleanup& cleanup,
                            const ledger::State& state);
// The receipt's grave lies in this ledger's graveyard root, or that root is verifiably gone.
Error checkCleanupRoot(const Service& s, const std::string& root, const std::string& grave,
                       const ledger::Burial& burial);
// Re-confirms the receipt the pending grave links, or writes one anew, of `kind` with the
// restored path; a "resurrected" one applies the restored object's exemptions again.
Error retainCleanup(const Service& s, std::string_view kind, const std::string& restored,
                    const PendingGrave& pending);
// Removes every receipt of the burial's ID in one ledger update.
Error retireCleanup(const Service& s, const ledger::Burial& burial);
// The same for several burials in one ledger update; nothing to do for none.
Error retireCleanups(const Service& s, const std::vector<const ledger::Burial*>& burials);

// Exempts a restored object, and every child recorded in its burial, from the folder policies
// that buried them (reason "restored").
void spareRestoredWatch(const Service& s, ledger::State& state, const std::string& restored,
                        const ledger::Burial& burial);

}  // namespace yeld::lifecycle::internal
