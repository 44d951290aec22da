// Folder policies: a folder whose top-level children each get the policy's lifespan once the
// user has consented to it. The operations create, merge, approve, change and remove policies,
// clear the exclusions a removed nested policy left, and answer what the listings show.
// A policy is in force only while its consent is "approved" and ApprovedRev == Rev > 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ledger/decisions.h"
#include "core/ledger/stability.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

// A policy and the error beside it. After a committed change the error may hold only audit-log
// failures (ledger::OnlyAuditErrors); the policy is then in effect.
using WatchResult = std::pair<ledger::WatchPolicy, Error>;

// One child of a watched folder skipped as a download in progress.
struct WatchSkip {
  std::string Path;
  std::string Reason;
  std::string Manage;  // the command that registers it by hand
};

// Whether the policy is in force.
bool WatchApproved(const ledger::WatchPolicy& policy);

// Every policy of a fresh hot read, in ledger order.
std::pair<std::vector<ledger::WatchPolicy>, Error> Watches(const Service& s);

// Proposes a policy (pending, with a watch-policy proposal) or merges into the folder's policy.
WatchResult SetWatch(const Service& s, const std::string& path, const std::string& lifespan,
                     const std::string& age);
// As SetWatch, changing the filters the patch names.
WatchResult SetWatchWithFilterPatch(const Service& s, const std::string& path,
                                    const std::string& lifespan, const std::string& age,
                                    const ledger::WatchFilterPatch& patch);
// As SetWatchWithFilterPatch, replacing all four filters with these.
WatchResult SetWatchWithFilters(const Service& s, const std::string& path,
                                const std::string& lifespan, const std::string& age,
                                const ledger::WatchFilters& filters);
// Sets the policy approved at once with these filters (explicit consent).
WatchResult SetWatchApprovedWithFilters(const Service& s, const std::string& path,
                                        const std::string& lifespan, const std::string& age,
                                        const ledger::WatchFilters& filters);
// Changes the filters of the policy `id`: tighter ones keep an approval, wider ones ask again
// unless the user consented explicitly (which never approves a policy that was not approved).
WatchResult UpdateWatchFilters(const Service& s, int64_t id, const ledger::WatchFilters& filters);
WatchResult UpdateWatchFiltersApproved(const Service& s, int64_t id,
                                       const ledger::WatchFilters& filters);
// Changes lifespan, age basis and filters of the policy `id` together.
WatchResult UpdateWatchWithFilters(const Service& s, int64_t id, const std::string& lifespan,
                                   const std::string& age, const ledger::WatchFilters& filters,
                                   bool explicit_consent);
// Sets the policy approved at once (explicit consent).
WatchResult SetWatchApproved(const Service& s, const std::string& path,
                             const std::string& lifespan, const std::string& age);
// Changes lifespan and age basis of the policy `id`.
WatchResult UpdateWatch(const Service& s, int64_t id, const std::string& lifespan,
                        const std::string& age);
// Approves the watch-policy proposal exactly as the user reviewed it; the caller resolves the
// proposal afterwards.
Error ApproveWatch(const Service& s, const ledger::Proposal& reviewed);
// The effect of rejecting a watch-policy proposal on the state: its policy is declined.
void RejectWatchPolicy(ledger::State& state, const ledger::Proposal& proposal);

// Clears exclusion `exclusion` of policy `policy`; an approved policy stays approved.
Error ClearWatchExclusion(const Service& s, int64_t policy, int64_t exclusion);
// Removes the policy of a folder (by identity when it exists, else by path or alias).
Error RemoveWatch(const Service& s, const std::string& path);
// Removes the policy `id`, whether or not its folder exists.
Error RemoveWatchID(const Service& s, int64_t id);

// The watched folder's current cleaned path, refused when it is no longer the approved folder.
Result<std::string> WatchPath(const Service& s, const ledger::WatchPolicy& policy);
// The policy's exemptions for display: current paths where found, legacy reasons named.
std::vector<ledger::WatchExemption> WatchExemptionDetails(const Service& s,
                                                          const ledger::State& state,
                                                          int64_t policy);
// The entries of a folder skipped as downloads in progress, in listing order.
Result<std::vector<WatchSkip>> WatchDownloadSkips(const Service& s, const std::string& folder);
// How long a watched file must still stay quiet; absent when there is nothing to tell.
std::optional<ledger::Stability> WatchStatus(const Service& s, const ledger::Item& item,
                                              Time at);

// The effect of rejecting a watch-burial proposal: the folder is exempted with reason
// "rejected" and its item forgotten.
void RejectWatchBurial(ledger::State& state, Time at, const ledger::Proposal& proposal);

}  // namespace yeld::lifecycle
