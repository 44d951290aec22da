// The purge: graves deleted for good once their retention has passed, or when the user names
// them. Before any byte of a grave goes, its burial record receives a durable purge intent (the
// stage name, the time, the basis); the object is then deleted entry by entry beneath the
// pinned grave folder, never under an object the ledger tracks as live, and last the record
// leaves the ledger with the statistics and a "purged" (or "lost") audit event. A purge that is
// interrupted is finished by the next one under the same stage name.
//
// Every run holds graveyard.lock for its whole length; store.lock is taken inside it for each
// ledger step (shared for the checks and for every single deletion step). The run's audit
// events are delivered once, after graveyard.lock is released.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/lifecycle/model/service.h"

namespace yeld::lifecycle {

// One GraveResult per grave handled (per reference for PurgeRefs), and the run's error: absent
// when every grave was handled, even if some were refused (their results carry the refusal);
// present when the run stopped, or when audit events could not be delivered
// (ledger::OnlyAuditErrors tells those apart; the change stands).
using PurgeResults = Service::BuryResults;

// The detail of a grave that a run limited to its preview left alone (action "skipped").
inline constexpr std::string_view kNotPreviewed = "not in the preview; nothing purged";

// The graves that are due (a purge intent, or the purge time reached); with `all`, every grave.
// A dry run changes nothing and says what would happen. With `previewed`, only those burials
// are purged: any other grave the run would take is left as it is, with the action "skipped".
PurgeResults Purge(const Service& s, bool all, bool dryRun,
                   const std::set<int64_t>* previewed = nullptr);

// The graves named by burial ID ("7" or "#7") or by the path they were buried from, whatever
// their retention: exactly one result per reference, in the order given, each with its Ref as
// given.
PurgeResults PurgeRefs(const Service& s, const std::vector<std::string>& refs, bool dryRun,
                       const std::set<int64_t>* previewed = nullptr);

// The automatic run that ends every tick (pass it to Tick): the due graves whose retry time has
// come, file and folder graves in batches of up to 32 with one reservation and one commit each.
PurgeResults AutoPurge(const Service& s);

}  // namespace yeld::lifecycle
