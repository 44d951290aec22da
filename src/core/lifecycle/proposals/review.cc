// Reviewed decisions: a claim or rejection goes ahead only while the proposal still has the
// fingerprint of what the user was shown.
#include <algorithm>
#include <optional>
#include <tuple>

#include "core/ledger/decisions_schema.h"
#include "core/lifecycle/proposals/proposals.h"
#include "hashing/sha256.h"
#include "jsonio/codec.h"

namespace yeld::lifecycle {

namespace {

// What a user reviews of a proposal; its keys are the field names themselves.
struct reviewedContent {
  // The stored proposal's Notified and CreatedAt are not taken over here, so telling another
  // session about a proposal does not change its fingerprint.
  int64_t ID = 0;
  int64_t WatchID = 0;
  std::string Kind;
  std::string Project;
  std::string Session;
  // Proposing the same file again raises this counter, so a refresh changes the fingerprint even
  // when path and size stay as they were.
  uint64_t CandidateSeq = 0;
  jsonio::List<ledger::Candidate> Candidates;
  std::optional<ledger::WatchReview> WatchReview;
  std::optional<ledger::WatchBurialReview> WatchBurial;
  std::optional<ledger::QuotaBurialReview> QuotaReview;
};

}  // namespace
}  // namespace yeld::lifecycle

namespace yeld::jsonio {
template <>
struct Schema<lifecycle::reviewedContent> {
  using T = lifecycle::reviewedContent;
  // Key names, their order and the absence of kOmitEmpty are all part of the hashed text: an
  // absent review is written as null, not skipped. Changing one of these gives every proposal
  // another fingerprint, and the ones already handed out stop matching.
  static constexpr auto fields = std::tuple{
      Field("ID", &T::ID),
      Field("WatchID", &T::WatchID),
      Field("Kind", &T::Kind),
      Field("Project", &T::Project),
      Field("Session", &T::Session),
      Field("CandidateSeq", &T::CandidateSeq),
      Field("Candidates", &T::Candidates),
      Field("WatchReview", &T::WatchReview),
      Field("WatchBurial", &T::WatchBurial),
      Field("QuotaReview", &T::QuotaReview),
  };
};
}  // namespace yeld::jsonio

namespace yeld::lifecycle {

// Copies the reviewed fields, sorts the copied candidates, encodes the copy as JSON and returns
// its SHA-256 in hex. The caller's proposal and its candidate order stay untouched.
std::string ProposalFingerprint(const ledger::Proposal& proposal) {
  reviewedContent content;
  content.ID = proposal.ID;
  content.WatchID = proposal.WatchID;
  content.Kind = proposal.Kind;
  content.Project = proposal.Project;
  content.Session = proposal.Session;
  content.CandidateSeq = proposal.CandidateSeq;
  content.Candidates = proposal.Candidates;
  // Equal paths are ordered by their revision and then their encoding, so the same stored
  // proposal always gives the same order.
  std::stable_sort(content.Candidates.begin(), content.Candidates.end(),
                   [](const ledger::Candidate& a, const ledger::Candidate& b) {
                     // With "/w/b" at revision 2 and "/w/a" at revision 1, "/w/a" comes first
                     // because the path decides. The costly encoding is compared only when path
                     // and revision are both equal.
                     if (a.Path != b.Path) return a.Path < b.Path;
                     if (a.Rev != b.Rev) return a.Rev < b.Rev;
                     return jsonio::Marshal(a).value_or("") < jsonio::Marshal(b).value_or("");
                   });
  content.WatchReview = proposal.WatchReview;
  content.WatchBurial = proposal.WatchBurial;
  content.QuotaReview = proposal.QuotaReview;
  auto encoded = jsonio::Marshal(content);
  // The ledger's own records always encode; a failure would make every check fail safely.
  return hashing::Sha256Hex(encoded ? *encoded : std::string());
}

// The comparison is handed to claimProposal as a callback, so the fingerprint is computed from the
// very proposal being claimed and not from a copy fetched beforehand.
Result<ProposalClaim> ClaimProposalReviewed(const Service& s, std::string_view ref,
                                            const std::string& fingerprint) {
  return claimProposal(
      s, ref,
      [&](const ledger::Proposal& claimed) -> Error {
        // A caller that sends no fingerprint gets the same error as one with an outdated
        // fingerprint, and the empty case is decided before anything is hashed.
        if (fingerprint.empty() || fingerprint != ProposalFingerprint(claimed)) {
          return ErrProposalChanged;
        }
        return Error();
      },
      true);
}

// References and fingerprints belong together by position. A malformed call sets err and returns
// no results, whereas a mismatch for one reference is reported through the callback for that
// reference.
ProposalResults RejectReviewed(const Service& s, const std::vector<std::string>& refs,
                               const std::vector<std::string>& fingerprints) {
  ProposalResults out;
  // Equal lengths are what keep the index fingerprints[position] in range below, so this check has
  // to come first. Two empty lists pass it and go on to reject.
  if (refs.size() != fingerprints.size() ||
      std::any_of(fingerprints.begin(), fingerprints.end(),
                  [](const std::string& f) { return f.empty(); })) {
    out.err = ErrProposalChanged;
    return out;
  }
  return reject(s, refs, [&](const ledger::Proposal& found, std::size_t position) -> Error {
    if (ProposalFingerprint(found) != fingerprints[position]) return ErrProposalChanged;
    return Error();
  });
}

// Checks in two steps: the snapshot stored in the proposal must equal the policy's present fields,
// and a proposal rebuilt from the policy must match the stored one. Session, Notified and
// CandidateSeq are not compared, so they may differ.
Error checkWatchReview(const ledger::Proposal& proposal, const ledger::WatchPolicy& policy) {
  if (!proposal.WatchReview) return ErrProposalChanged;
  ledger::WatchReview current;
  current.ID = policy.ID;
  current.Rev = policy.Rev;
  current.Path = policy.Path;
  current.Project = policy.Project;
  current.Identity = policy.Identity;
  current.Lifespan = policy.Lifespan;
  current.Age = policy.Age;
  current.IgnoreExts = policy.IgnoreExts;
  current.OnlyExts = policy.OnlyExts;
  current.MinSizeBytes = policy.MinSizeBytes;
  current.MaxSizeBytes = policy.MaxSizeBytes;
  if (!proposal.WatchReview->Equal(current)) return ErrProposalChanged;
  // Rebuilding finds changes the snapshot cannot show, such as a candidate whose Rule was altered
  // while the policy stayed the same.
  const ledger::Proposal fresh = ledger::WatchProposal(proposal.ID, policy);
  if (fresh.Kind != proposal.Kind || fresh.WatchID != proposal.WatchID ||
      fresh.Project != proposal.Project || fresh.Candidates.size() != proposal.Candidates.size()) {
    return ErrProposalChanged;
  }
  // The sizes were found equal above, so the index is valid in both lists. Candidates are compared
  // by position, which means that a different order counts as a change here, unlike in the
  // fingerprint.
  for (std::size_t i = 0; i < fresh.Candidates.size(); ++i) {
    if (!(fresh.Candidates[i] == proposal.Candidates[i])) return ErrProposalChanged;
  }
  return Error();
}

}  // namespace yeld::lifecycle
