// The children of watched folders: each top-level child of an approved watched folder becomes
// a tracked item of source "watch" (or has its timing refreshed), and an approved watch-burial
// proposal buries its folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/ledger/decisions.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {

// Registers or refreshes the child at `path` of the policy as the caller read it. A child that
// is a download in progress is passed over with success; refusals are guard::RefusedError.
Error RegisterWatchChild(const Service& s, const ledger::WatchPolicy& policy,
                         const std::string& path);
// The same for several children at once, decided in one ledger update: one result per path,
// in order.
std::vector<Error> RegisterWatchChildren(const Service& s, const ledger::WatchPolicy& policy,
                                         const std::vector<std::string>& paths);

// Buries the folder of an approved watch-burial proposal exactly as it was reviewed; a folder
// that changed since gives ErrProposalChanged.
std::pair<Outcome, Error> ApproveWatchBurial(const Service& s, const ledger::Proposal& proposal);

}  // namespace yeld::lifecycle
