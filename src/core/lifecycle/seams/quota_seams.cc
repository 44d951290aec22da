// What the burial engine and the sweep ask of the graveyard size limit. The steps themselves
// live in the quota library above the engine and reach it through the service's record; a
// service without them enforces no limit.
#include "core/lifecycle/seams/seams.h"

namespace yeld::lifecycle::internal {

Error applyBuryQuota(const Service& s, std::vector<GraveResult>& results) {
  if (s.options.GraveyardMaxBytes <= 0 || !s.Quota || !s.Quota->afterBury) return Error();
  return s.Quota->afterBury(s, results);
}

void dropQuotaProposal(ledger::State& state, int64_t item_id, const fs::Identity* identity) {
  std::erase_if(state.Proposals, [&](const ledger::Proposal& p) {
    if (p.Kind != "graveyard-quota" || !p.QuotaReview) return false;
    if (item_id > 0 && p.QuotaReview->ItemID == item_id) return true;
    return identity && p.QuotaReview->Identity == *identity;
  });
}

// Leaves the object where it is; a tracked item stops being tracked, and folder policies and
// automatic registration keep away from it. The rejection removes the proposal itself.
void rejectQuotaProposal(const Service& s, ledger::State& state, Time at,
                         const ledger::Proposal& proposal) {
  if (!proposal.QuotaReview) return;
  const ledger::QuotaBurialReview& review = *proposal.QuotaReview;
  const std::string path = proposal.Candidates.empty() ? "" : proposal.Candidates[0].Path;
  int64_t eventID = proposal.ID;
  if (review.ItemID > 0) {
    dropWatchBurial(state, review.ItemID);
    const int index = state.Index(review.ItemID);
    if (index >= 0 && (!state.Items[index].Identity ||
                       *state.Items[index].Identity == review.Identity)) {
      const ledger::Item item = state.Items[index];
      eventID = item.ID;
      const fs::Identity* identity = item.Identity ? &*item.Identity : nullptr;
      spareWatchObject(s, state, item.WatchID, identity, item.Path, "spared");
      if (identity) spareAutomaticObject(s, state, *identity, item.Path);
      forgetAutoReceipt(s, state, item);
      state.Items.erase(state.Items.begin() + index);
    }
  }
  queueAudit(state, at, "canceled", eventID, path,
             "graveyard_quota_decision_rejected: kept in place and stopped tracking");
}

std::pair<bool, Outcome> checkBurialQuota(const Service& s, bool preview, std::string_view reason,
                                          Outcome out) {
  if (s.options.GraveyardMaxBytes <= 0 || !s.Quota || !s.Quota->checkBurial) {
    return {false, std::move(out)};
  }
  return s.Quota->checkBurial(s, preview, reason, std::move(out));
}

bool awaitingQuotaDecision(const ledger::State& state, int64_t limit, const ledger::Item& item) {
  if (limit <= 0 || !item.Identity) return false;
  for (const auto& p : state.Proposals) {
    if (p.Kind != "graveyard-quota" || !p.QuotaReview) continue;
    const auto& review = *p.QuotaReview;
    if (review.ItemBytes > limit && review.Identity == *item.Identity &&
        (review.ItemID == 0 || (review.ItemID == item.ID && review.ItemRev == item.Rev))) {
      return true;
    }
  }
  return false;
}

std::pair<std::vector<Outcome>, Error> applySweepQuota(const Service& s,
                                                       std::vector<Outcome> outcomes,
                                                       bool preview) {
  if (s.options.GraveyardMaxBytes <= 0 || !s.Quota || !s.Quota->afterSweep) {
    return {std::move(outcomes), Error()};
  }
  return s.Quota->afterSweep(s, std::move(outcomes), preview);
}

}  // namespace yeld::lifecycle::internal
