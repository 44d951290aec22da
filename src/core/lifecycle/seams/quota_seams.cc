// What the burial engine asks of the graveyard size limit. Until the limit is enforced nothing
// is evicted and no object is measured against it.
#include "core/lifecycle/seams/seams.h"

namespace yeld::lifecycle::internal {

Error applyBuryQuota(const Service&, std::vector<GraveResult>&) { return Error(); }

void dropQuotaProposal(ledger::State& state, int64_t item_id, const fs::Identity* identity) {
  std::erase_if(state.Proposals, [&](const ledger::Proposal& p) {
    if (p.Kind != "graveyard-quota" || !p.QuotaReview) return false;
    if (item_id > 0 && p.QuotaReview->ItemID == item_id) return true;
    return p.QuotaReview->ItemID == 0 && identity && p.QuotaReview->Identity == *identity;
  });
}

// Until the limit is enforced the object is not spared: rejecting only removes the proposal, and
// the object keeps its lifespan.
void rejectQuotaProposal(const Service&, ledger::State&, Time, const ledger::Proposal&) {}

std::pair<bool, Outcome> checkBurialQuota(const Service&, bool, std::string_view, Outcome out) {
  return {false, std::move(out)};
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

}  // namespace yeld::lifecycle::internal

namespace yeld::lifecycle::internal {

std::pair<std::vector<Outcome>, Error> applySweepQuota(const Service&,
                                                       std::vector<Outcome> outcomes, bool) {
  return {std::move(outcomes), Error()};
}

}  // namespace yeld::lifecycle::internal
