// Proposals: decisions the system offers the user instead of acting on its own, and every
// decision on them.
//
// Producers add candidates with Propose / ProposeObserved (one hot ledger update; never the
// proposals lock). Deciders take proposals.lock once, never waiting (ErrProposalBusy), for the
// whole decision:
//   claim (ClaimProposal, ClaimProposalAuto, ClaimProposalReviewed) -> carry the approval out ->
//   ResolveProposal with the candidates that stay pending -> call the claim's release.
// Removals compare candidate keys and revisions, so a candidate proposed again while a decision
// runs (a higher revision) survives it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/decisions.h"
#include "core/ledger/observation.h"
#include "core/ledger/records.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

// ---- Kinds.
inline constexpr std::string_view kKindOnboard = "onboard";
inline constexpr std::string_view kKindLarge = "large";
inline constexpr std::string_view kKindContainer = "container";
inline constexpr std::string_view kKindLeftovers = "leftovers";
inline constexpr std::string_view kKindWatchPolicy = "watch-policy";
inline constexpr std::string_view kKindWatchBurial = "watch-burial";
inline constexpr std::string_view kKindGraveyardQuota = "graveyard-quota";

// "proposal_changed": the error code of a decision refused with ErrProposalChanged.
inline constexpr std::string_view kProposalChangedCode = "proposal_changed";

// The outcome of a decision on one proposal.
struct ProposalResult {
  std::string ErrorCode;
  std::string Ref;
  ledger::Proposal Proposal;
  std::vector<ItemResult> Results;
  std::vector<std::string> Remaining;
  std::optional<lifecycle::QuotaEviction> QuotaEviction;
  std::string Error;
};

// ---- Candidates as objects.
// "docker:<id>" (or "docker:<endpoint>/<daemon>/<id>") for a container, the credential's key
// for another external resource, else ProjectKey of the path.
std::string candidateKey(const ledger::Candidate& c);
// One text per object: equal for candidates that name the same object, so that sets and maps
// of candidates need no pairwise comparison.
std::string objectKey(const ledger::Candidate& c);
// File candidates: the same path; others: the same kind and key.
bool sameCandidate(const ledger::Candidate& a, const ledger::Candidate& b);
// Whether a container or external candidate is already a candidate of any proposal.
bool pendingContainer(const ledger::State& state, const ledger::Candidate& c);

// ---- Proposing (Part of the store; never takes proposals.lock).
struct Proposed {
  ledger::Proposal proposal;  // as it stands after the merge; empty when nothing was kept
  bool created = false;
  int64_t added = 0;
};
Result<Proposed> Propose(const Service& s, const std::string& kind, const std::string& project,
                         const std::string& session,
                         const std::vector<ledger::Candidate>& candidates);
// The same, checking the observation first (inside the update) and acting on it only once.
Result<Proposed> ProposeObserved(const Service& s, const std::string& kind,
                                 const std::string& project, const std::string& session,
                                 const std::vector<ledger::Candidate>& candidates,
                                 const ledger::Observation* observation);
// A request of ProposeEach: what one ProposeObserved call takes.
struct ProposalRequest {
  std::string kind, project, session;
  std::vector<ledger::Candidate> candidates;
  const ledger::Observation* observation = nullptr;
};
// ProposeObserved for each request in order, in one update of the store: each answer is what its
// own call would have given after the calls before it (a request's failure changes nothing),
// except that only the last answer about a proposal carries its candidates, as the whole batch
// left them; the earlier ones carry the proposal without them. The error is the update's own.
Result<std::vector<Result<Proposed>>> ProposeEach(const Service& s,
                                                  const std::vector<ProposalRequest>& requests);
// The merge rule on a proposal inside an update; returns the number of candidates appended.
int64_t mergeProposalCandidates(ledger::State& state, ledger::Proposal& proposal,
                                const std::vector<ledger::Candidate>& candidates);
// The position of the proposal that new candidates of kind/project/session extend, or -1.
int matchingProposalIndex(const ledger::State& state, std::string_view kind,
                          std::string_view project, std::string_view session);

// Flags, one per number: whether the session had already been told (yes for a missing
// proposal). Unmarked sessions are appended to the proposals' Notified lists.
Result<std::vector<bool>> MarkNotifiedBatch(const Service& s, const std::vector<int64_t>& ids,
                                            const std::string& session);
Result<bool> MarkNotified(const Service& s, int64_t id, const std::string& session);
// "approved", "declined" or empty.
Result<std::string> Consent(const Service& s, const std::string& project);
// The project's tracked items that expire before `deadline`, in ledger order: those whose
// project is `project`, and the files and folders without one that lie below it; temporary
// folders (mktemp) left out.
std::vector<ledger::Item> DueWithin(const ledger::State& state, std::string_view project,
                                    Time deadline);
// The same over the ledger's tracked items, before now + window.
Result<std::vector<ledger::Item>> DueWithin(const Service& s, const std::string& project,
                                            Duration window);
// The proposals with vanished file candidates dropped, and without proposals left empty.
std::vector<ledger::Proposal> ExistingProposals(fs::FS& fsys,
                                                std::vector<ledger::Proposal> proposals);

// ---- Decisions.
// Releases proposals.lock; call exactly once.
using ProposalRelease = std::function<void()>;
// ErrProposalBusy when another program holds proposals.lock.
Result<ProposalRelease> lockProposals(const Service& s);
// "12" or "#12"; else "<ref> is not a proposal number".
Result<int64_t> parseProposalRef(std::string_view ref);

struct ProposalClaim {
  ledger::Proposal proposal;  // the claimed copy
  ProposalRelease release;    // holds proposals.lock until called
};
using ProposalCheck = std::function<Error(const ledger::Proposal&)>;
Result<ProposalClaim> claimProposal(const Service& s, std::string_view ref,
                                    const ProposalCheck& check, bool explicit_claim);
Result<ProposalClaim> ClaimProposal(const Service& s, std::string_view ref);
Result<ProposalClaim> ClaimProposalAuto(const Service& s, std::string_view ref);
// Removes the claimed candidates that are not in `remaining` and still carry the revision the
// claim saw; the proposal goes when none is left. The caller holds the claim.
Error ResolveProposal(const Service& s, const ledger::Proposal& claimed,
                      const std::vector<ledger::Candidate>& remaining);

struct ProposalResults {
  std::vector<ProposalResult> results;
  Error err;
};
// The check of the proposal found for the reference at `position`.
using RejectCheck = std::function<Error(const ledger::Proposal&, std::size_t position)>;
ProposalResults reject(const Service& s, const std::vector<std::string>& refs,
                       const RejectCheck& check);
ProposalResults Reject(const Service& s, const std::vector<std::string>& refs);

// Inside an update: the effects of rejecting the proposal at `index` (it is removed).
void recordProposalRejection(const Service& s, ledger::State& state, int index,
                             ProposalResult& result);
void rememberRejectedLeftovers(ledger::State& state, Time at, const ledger::Proposal& rejected);
void removeLeftoverTwins(ledger::State& state, const std::vector<ledger::Candidate>& decided,
                         const ledger::Proposal& proposal);

inline constexpr std::string_view kPruneVanished = "candidate no longer exists or is Git-tracked";
inline constexpr std::string_view kPruneProjectDeleted = "project deleted";
Error pruneProposal(const Service& s, const std::vector<ledger::Candidate>& candidates,
                    std::string_view reason, const std::function<Error()>& check,
                    const ledger::Proposal& proposal);
Error PruneProposal(const Service& s, const ledger::Proposal& proposal,
                    const std::vector<ledger::Candidate>& candidates);
Error PruneDeletedProposal(const Service& s, const ledger::Proposal& proposal);
// Yes only on positive evidence that the folder was deleted from a volume that is present.
Result<bool> ProposalProjectDeleted(const Service& s, const std::string& project);
Error readableProposalDirectory(const Service& s, const std::string& folder);

// ---- Reviewed decisions.
// SHA-256 (64 lower-case hex digits) of what a user reviews of the proposal.
std::string ProposalFingerprint(const ledger::Proposal& proposal);
Result<ProposalClaim> ClaimProposalReviewed(const Service& s, std::string_view ref,
                                            const std::string& fingerprint);
ProposalResults RejectReviewed(const Service& s, const std::vector<std::string>& refs,
                               const std::vector<std::string>& fingerprints);
// Whether a watch-policy proposal still says what the policy would propose.
Error checkWatchReview(const ledger::Proposal& proposal, const ledger::WatchPolicy& policy);

}  // namespace yeld::lifecycle
