// What the burial engine asks of automatic registration's exemptions and receipts: the service's
// functions when the application handed them in; otherwise an exemption recorded for the
// object's identity is taken as holding, so nothing automatic happens to an object someone chose
// to keep.
#include "core/lifecycle/seams/seams.h"

namespace yeld::lifecycle::internal {

Result<bool> AutomaticExempt(const Service& s, const ledger::State& state,
                             const std::string& path, const fs::Identity& identity) {
  if (s.automatic.exempt) return s.automatic.exempt(s, state, path, identity);
  for (const auto& exemption : state.AutoExemptions) {
    if (exemption.Identity == identity) return true;
  }
  return false;
}

Error pruneAutomaticExemptions(const Service& s) {
  if (s.automatic.prune) return s.automatic.prune(s);
  return Error();
}

void spareAutomaticObject(const Service& s, ledger::State& state, const fs::Identity& identity,
                          const std::string& path) {
  if (s.automatic.spare) return s.automatic.spare(s, state, &identity, path);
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

void forgetAutoReceipt(const Service& s, ledger::State& state, const ledger::Item& item) {
  if (s.automatic.forget) return s.automatic.forget(s, state, item);
  std::erase_if(state.AutoReceipts,
                [&](const ledger::AutoReceipt& receipt) { return receipt.ID == item.ID; });
}

}  // namespace yeld::lifecycle::internal
