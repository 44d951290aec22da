// The size check before a move: an object larger than the whole limit stays where it is and
// becomes (or refreshes) a "graveyard-quota" proposal; no grave is evicted on its account.
#include "core/ledger/audit.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/quota/internal.h"
#include "core/lifecycle/seams/seams.h"
#include "errors/context.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

// The first value tells the caller whether the outcome is final: true means the object is not to
// be moved, either because it is too large or because measuring or recording failed. False lets
// the burial go on, with the measured size in the outcome if it was taken.
std::pair<bool, Outcome> checkQuota(const Service& s, bool preview, std::string_view reason,
                                    Outcome out) {
  const int64_t limit = s.options.GraveyardMaxBytes;
  // These exits come before any measuring, so a limit of 0 or less costs no walk through a folder.
  if (limit <= 0 || out.Item.IsExternal()) return {false, std::move(out)};
  // Files go to the Recycle Bin, which the limit does not govern; folders still go to graves.
  if (recycleMode(s) && !out.Item.IsDir) return {false, std::move(out)};
  auto measured = measureLocalSize(out.Path);
  if (!measured) return {true, failedMove(measured.error(), std::move(out))};
  out.Size = *measured;
  // An object exactly as large as the limit fits: 1024 bytes pass a limit of 1024, and 1025 do
  // not.
  if (*measured <= limit) return {false, std::move(out)};
  out.Action = std::string(kQuotaExceeded);
  out.Detail = quotaOverflowDetail(out.Path, *measured, limit);
  // The proposal number stays 0 until the ledger has given one, so a preview returns with 0.
  out.QuotaOverflow = QuotaOverflow{0, out.Path, *measured, limit};
  if (preview) return {true, std::move(out)};
  auto proposal = recordQuotaOverflow(s, out.Path, *measured, reason, out.Item);
  if (!proposal) return {true, ledgerOutcome(proposal.error(), std::move(out))};
  out.QuotaOverflow->ProposalID = *proposal;
  return {true, std::move(out)};
}

// The proposal, the dropped watch burial and the audit event are made in one ledger update. The
// backlog and revision checks come before the first change to the state.
Result<int64_t> recordQuotaOverflow(const Service& s, const std::string& path, int64_t bytes,
                                    std::string_view reason, const ledger::Item& item) {
  std::string proposalPath = pathutil::Clean(path);
  // The long form of the path is preferred for the record; if it cannot be had, the cleaned
  // original is used.
  if (auto longPath = s.FS->LongPath(path)) proposalPath = pathutil::Clean(longPath->Path);
  const Time at = now(s);
  int64_t id = 0;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
      return ledger::ErrAuditBacklogFull;
    }
    // An expired item is checked against the state being updated, since the caller's copy of the
    // item was read earlier.
    if (reason == kReasonExpired) {
      if (auto rev = burialRevision(s, state, reason, item); !rev) return rev.error();
    }
    dropWatchBurial(state, item.ID);
    auto upserted = upsertQuotaProposal(s, state, proposalPath, bytes, reason, item);
    if (!upserted) return upserted.error();
    id = *upserted;
    // The event carries the item's number while the ledger still tracks it, and otherwise the
    // proposal's number, as for a plain path whose item number is 0.
    const int64_t eventID = item.ID > 0 && state.Index(item.ID) >= 0 ? item.ID : id;
    queueAudit(state, at, std::string(kQuotaExceeded), eventID, proposalPath,
               quotaAuditDetail(bytes, s.options.GraveyardMaxBytes, id));
    return Error();
  });
  if (err) return Fail(err);
  return id;
}

// Looks for an open proposal on the same object and rewrites it in place, which keeps its number
// and creation time; only without a match is a new one added.
Result<int64_t> upsertQuotaProposal(const Service& s, ledger::State& state,
                                    const std::string& path, int64_t bytes,
                                    std::string_view reason, const ledger::Item& item) {
  const bool tracked = item.ID > 0 && state.Index(item.ID) >= 0;
  ledger::QuotaBurialReview review;
  review.ItemID = tracked ? item.ID : 0;
  review.ItemRev = tracked ? item.Rev : 0;
  if (item.Identity) review.Identity = *item.Identity;
  review.ItemBytes = bytes;
  review.MaxBytes = s.options.GraveyardMaxBytes;
  review.Reason = std::string(reason);
  review.IsDir = item.IsDir;

  ledger::Candidate candidate;
  candidate.Path = path;
  candidate.Lifespan = "quota";
  candidate.Reason = std::string(kQuotaReason);
  candidate.Rule = quotaProposalRule(bytes, s.options.GraveyardMaxBytes);
  candidate.Size = bytes;

  const ledger::Proposal* watch = s.op.approvedWatch.get();
  for (ledger::Proposal& p : state.Proposals) {
    if (p.Kind != kQuotaProposalKind || !p.QuotaReview) continue;
    // The test for a number above 0 keeps untracked objects apart: they all have ItemID 0 and can
    // match by identity alone.
    const bool same = (review.ItemID > 0 && review.ItemID == p.QuotaReview->ItemID) ||
                      (item.Identity && *item.Identity == p.QuotaReview->Identity);
    if (!same) continue;
    // Each refresh raises the sequence and stamps it on the candidate, so the first refresh turns
    // revision 1 into 2 and a decision can be told from one on the older candidate.
    ++p.CandidateSeq;
    candidate.Rev = p.CandidateSeq;
    p.Project = item.Project;
    p.QuotaReview = review;
    p.Candidates = {candidate};
    // Without an approved watch burial in this operation, the watch fields already on the proposal
    // stay as they are.
    if (watch && watch->WatchBurial) {
      p.WatchID = watch->WatchID;
      p.WatchBurial = watch->WatchBurial;
    }
    return p.ID;
  }
  // A number is taken only once no match is found, so a refresh uses none up.
  auto id = state.TakeID();
  if (!id) return Fail(id.error());
  ledger::Proposal p;
  p.ID = *id;
  p.Kind = std::string(kQuotaProposalKind);
  p.Project = item.Project;
  p.CreatedAt = now(s);
  p.CandidateSeq = 1;
  candidate.Rev = 1;
  p.Candidates = {candidate};
  if (watch && watch->WatchBurial) {
    p.WatchID = watch->WatchID;
    p.WatchBurial = watch->WatchBurial;
  }
  p.QuotaReview = review;
  state.Proposals.push_back(std::move(p));
  return *id;
}

}  // namespace yeld::lifecycle::internal
