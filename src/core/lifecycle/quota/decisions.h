// The four decisions on a "graveyard-quota" proposal: approve (bury the object once it fits),
// purge (delete it for good through a temporary grave that never counts), extend (a further
// lifespan, registering an untracked object) and reject (the rejection of proposals calls the
// seam rejectQuotaProposal inside its update). Approve, purge and extend first check that the
// proposal, the item and the object are still exactly what the user reviewed.
#pragma once

#include <string>
#include <utility>

#include "core/ledger/decisions.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/proposals/proposals.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

// The claimed proposal, under the caller's claim of proposals.lock. An outcome whose action is
// neither "buried" nor "recycled" is a failure whose message is its detail.
std::pair<Outcome, Error> ApproveQuotaProposal(const Service& s, const ledger::Proposal& claimed);
// Takes proposals.lock itself; refusals go into the result's Error (and ErrorCode).
std::pair<ProposalResult, Error> PurgeQuotaProposal(const Service& s, const std::string& ref,
                                                    const std::string& fingerprint);
std::pair<ProposalResult, Error> ExtendQuotaProposal(const Service& s, const std::string& ref,
                                                     const std::string& fingerprint,
                                                     Duration lifespan);

}  // namespace yeld::lifecycle
