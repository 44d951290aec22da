// Approving proposals: claim, carry out what the proposal's kind offers, resolve, release.
// What each kind's approval does is one entry of the approver table (approve.cc).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lifecycle/proposals/proposals.h"

namespace yeld::lifecycle {

// What an approver did with the candidates it was given.
struct Approval {
  std::vector<ItemResult> results;             // one per candidate carried out or skipped
  std::vector<ledger::Candidate> remaining;    // stay pending
  std::optional<lifecycle::QuotaEviction> quotaEviction;
  Error err;  // the approval failed as a whole: the proposal stays as it was
  // What the approver carried out already withdrew the proposal (a burial withdraws the
  // watch-burial proposals of its item); there is nothing left to resolve.
  bool resolved = false;
};
// Runs while the claim holds proposals.lock.
using Approver = Approval (*)(const Service& s, const ledger::Proposal& claimed,
                              const std::vector<ledger::Candidate>& chosen);
// The approver of a kind; null for a kind no approver knows.
Approver proposalApprover(std::string_view kind);

// Approves every candidate of each referenced proposal; one result per reference, in order.
// An unknown or stale reference is that reference's error and touches no other proposal.
ProposalResults Approve(const Service& s, const std::vector<std::string>& refs);

}  // namespace yeld::lifecycle
