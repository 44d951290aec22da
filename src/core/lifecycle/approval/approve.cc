/*
 * Carries out approved proposals. Approve claims one reference at a time, hands the claimed
 * proposal and a copy of its candidates to the approver that its kind selects, and copies the
 * returned Approval into that reference's result. Approvers answer through three channels: results
 * for the caller, remaining for what stays pending, and err for the approval as a whole. Unless
 * the approver failed with more than an audit error or marked the proposal resolved,
 * ResolveProposal then receives the remaining candidates while the claim is still held.
 */
#include "core/lifecycle/approval/approve.h"

#include <map>

#include <fmt/format.h>

#include "core/lifecycle/model/model.h"
#include "core/lifecycle/quota/decisions.h"
#include "core/lifecycle/tracking/register.h"
#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/watch.h"
#include "core/lifespan/lifespan.h"

namespace yeld::lifecycle {

namespace {

// All or nothing: an error returns every candidate as remaining, while success leaves the list
// empty, so the resolve step in Approve has nothing to keep pending.
Approval approveWatchPolicy(const Service& s, const ledger::Proposal& claimed,
                            const std::vector<ledger::Candidate>& chosen) {
  Approval out;
  out.err = ApproveWatch(s, claimed);
  if (out.err) out.remaining = chosen;
  return out;
}

Approval approveWatchBurial(const Service& s, const ledger::Proposal& claimed,
                            const std::vector<ledger::Candidate>& chosen) {
  Approval out;
  auto [outcome, err] = ApproveWatchBurial(s, claimed);
  // Copied ahead of the error check, so the caller gets the eviction details of a failed attempt
  // too.
  out.quotaEviction = outcome.QuotaEviction;
  // Any action but "buried" counts as a failure even when the call itself reported none; the
  // outcome's detail becomes the error.
  if (!err && outcome.Action != "buried") err = Error(outcome.Detail);
  out.err = err;
  if (err) {
    out.remaining = chosen;
    return out;
  }
  ItemResult result;
  result.Ref = outcome.Path;
  result.Action = outcome.Action;
  // An ID of 0 leaves result.Item unset, so a caller must test it before reading.
  if (outcome.Item.ID != 0) result.Item = outcome.Item;
  out.results.push_back(std::move(result));
  out.resolved = true;
  return out;
}

// The object that was too big for the limit is buried after all, evicting what it must.
Approval approveGraveyardQuota(const Service& s, const ledger::Proposal& claimed,
                               const std::vector<ledger::Candidate>& chosen) {
  Approval approval;
  auto [out, err] = ApproveQuotaProposal(s, claimed);
  approval.quotaEviction = out.QuotaEviction;
  if (err) {
    approval.err = err;
    approval.remaining = chosen;
    return approval;
  }
  // Both actions count as success here. Any other becomes an error that falls back to the action's
  // own name: action "kept" with an empty detail reports "kept".
  if (out.Action != "buried" && out.Action != "recycled") {
    approval.err = Error(out.Detail.empty() ? out.Action : out.Detail);
    approval.remaining = chosen;
    return approval;
  }
  ItemResult result;
  result.Ref = out.Path;
  result.Action = out.Action;
  if (out.Item.ID != 0) result.Item = out.Item;
  approval.results.push_back(std::move(result));
  // The burial withdrew the proposal with its object.
  approval.resolved = true;
  return approval;
}

// Gives each file candidate the lifespan it was proposed with, as a registration that only
// takes objects without a lifespan; external resources wait for their own lifecycle.
Approval approveCandidates(const Service& s, const ledger::Proposal& claimed,
                           const std::vector<ledger::Candidate>& chosen) {
  Approval out;
  // One Add call takes a single expiry, so candidates are grouped by it. The values are indexes
  // into chosen, which let results find their candidate again: lifespans 2d, 2d and 5d read at the
  // same clock time give the groups {0, 1} and {2}.
  std::map<Time, std::vector<std::size_t>> by_expiry;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const auto& c = chosen[i];
    ItemResult skipped;
    skipped.Ref = c.Path;
    skipped.Action = "skipped";
    // A candidate that is no file, or whose lifespan does not parse, is reported as skipped and
    // stays pending without holding up the others. Usable ones leave through the continue and get
    // their result from Add.
    if (!c.IsFile()) {
      skipped.Error = fmt::format("{} candidates cannot be approved by this version", c.Kind);
    } else if (auto lifespan = lifespan::ParseDuration(c.Lifespan); !lifespan) {
      skipped.Error = lifespan.error().Message();
    } else {
      by_expiry[now(s) + *lifespan].push_back(i);
      continue;
    }
    skipped.Err = Error(skipped.Error);
    out.results.push_back(std::move(skipped));
    out.remaining.push_back(c);
  }
  for (const auto& [expires, indexes] : by_expiry) {
    std::vector<std::string> paths;
    for (std::size_t i : indexes) paths.push_back(chosen[i].Path);
    AddOptions options;
    options.ExpiresAt = expires;
    options.OnlyNew = true;
    options.Source = "proposal";
    options.Project = claimed.Project;
    options.Session = claimed.Session;
    AddResults added = Add(s, paths, options);
    // No per-path results means the group failed as a whole. Groups already added keep their
    // results, and later expiries are not tried.
    if (added.results.empty()) {
      out.err = added.err;
      return out;
    }
    out.err = added.err;  // audit-log failures of a committed change
    // Result k belongs to indexes[k], and the double bound guards against lists of unequal length.
    // For the group {0, 2} with a failing second path, chosen[2] goes back to remaining. The error
    // is read before the result is moved away.
    for (std::size_t k = 0; k < added.results.size() && k < indexes.size(); ++k) {
      if (!added.results[k].Error.empty()) out.remaining.push_back(chosen[indexes[k]]);
      out.results.push_back(std::move(added.results[k]));
    }
  }
  return out;
}

}  // namespace

// The table is built on the first call and only read afterwards. A kind without an entry here
// makes Approve answer "unknown proposal kind".
Approver proposalApprover(std::string_view kind) {
  static const std::map<std::string_view, Approver> table = {
      {kKindOnboard, approveCandidates},
      {kKindLarge, approveCandidates},
      {kKindLeftovers, approveCandidates},
      {kKindContainer, approveCandidates},
      {kKindWatchPolicy, approveWatchPolicy},
      {kKindWatchBurial, approveWatchBurial},
      {kKindGraveyardQuota, approveGraveyardQuota},
  };
  auto found = table.find(kind);
  return found == table.end() ? nullptr : found->second;
}

ProposalResults Approve(const Service& s, const std::vector<std::string>& refs) {
  ProposalResults out;
  for (const auto& ref : refs) {
    ProposalResult result;
    result.Ref = ref;
    auto claim = ClaimProposal(s, ref);
    if (!claim) {
      // A busy lock stops the whole call: nothing after it could be decided either.
      if (Is(claim.error(), ErrProposalBusy)) {
        // Earlier references keep their results; this one and those after it get none, so results
        // can be shorter than refs.
        out.err = claim.error();
        return out;
      }
      result.Error = claim.error().Message();
      out.results.push_back(std::move(result));
      continue;
    }
    result.Proposal = claim->proposal;
    const std::vector<ledger::Candidate> chosen(claim->proposal.Candidates.begin(),
                                                claim->proposal.Candidates.end());
    Approver approver = proposalApprover(claim->proposal.Kind);
    // An unknown kind is given a failed Approval instead of an early exit, so it takes the same
    // path as other failures: error reported, proposal left unresolved, claim released.
    Approval approval = approver ? approver(s, claim->proposal, chosen)
                                 : Approval{{}, chosen, std::nullopt,
                                            Errorf("unknown proposal kind {}", claim->proposal.Kind),
                                            false};
    result.Results = std::move(approval.results);
    result.QuotaEviction = std::move(approval.quotaEviction);
    for (const auto& c : approval.remaining) result.Remaining.push_back(c.Path);
    // An audit-only error means the change itself was made, so the proposal is still resolved and
    // the error goes to out.err. Any other error goes into this reference's result and skips the
    // resolve.
    const bool committed = !approval.err || internal::onlyAudit(approval.err);
    if (!committed) {
      result.Error = approval.err.Message();
    } else if (!approval.resolved) {
      if (Error resolved = ResolveProposal(s, claim->proposal, approval.remaining)) {
        result.Error = resolved.Message();
      }
    }
    // Released before the next reference is claimed, because a claim made while proposals.lock is
    // held comes back busy and would end the call.
    claim->release();
    if (approval.err && committed) out.err = internal::joinErr(out.err, approval.err);
    out.results.push_back(std::move(result));
  }
  return out;
}

}  // namespace yeld::lifecycle
