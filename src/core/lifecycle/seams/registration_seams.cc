// What the burial engine asks of automatic registration's exemptions. Until they arrive, an
// exemption recorded for the object's identity is taken as holding, so nothing automatic
// happens to an object someone chose to keep.
#include "core/lifecycle/seams/seams.h"

namespace yeld::lifecycle::internal {

Result<bool> AutomaticExempt(const Service&, const ledger::State& state, const std::string&,
                             const fs::Identity& identity) {
  for (const auto& exemption : state.AutoExemptions) {
    if (exemption.Identity == identity) return true;
  }
  return false;
}

}  // namespace yeld::lifecycle::internal

namespace yeld::lifecycle::internal {

// Exemptions are refreshed by automatic registration; until then they are all kept.
Error pruneAutomaticExemptions(const Service&) { return Error(); }

void spareAutomaticObject(const Service& s, ledger::State& state, const fs::Identity& identity,
                          const std::string&) {
  for (auto& exemption : state.AutoExemptions) {
    if (exemption.Identity == identity) {
      exemption.KeptAt = now(s);
      return;
    }
  }
  ledger::AutoExemption exemption;
  exemption.Identity = identity;
  exemption.KeptAt = now(s);
  state.AutoExemptions.push_back(std::move(exemption));
}

void forgetAutoReceipt(const Service&, ledger::State& state, const ledger::Item& item) {
  std::erase_if(state.AutoReceipts,
                [&](const ledger::AutoReceipt& receipt) { return receipt.ID == item.ID; });
}

}  // namespace yeld::lifecycle::internal
