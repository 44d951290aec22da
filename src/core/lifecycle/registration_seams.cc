// What the burial engine asks of automatic registration's exemptions. Until they arrive, an
// exemption recorded for the object's identity is taken as holding, so nothing automatic
// happens to an object someone chose to keep.
#include "core/lifecycle/engine.h"

namespace yeld::lifecycle {

Result<bool> AutomaticExempt(const Service&, const ledger::State& state, const std::string&,
                             const fs::Identity& identity) {
  for (const auto& exemption : state.AutoExemptions) {
    if (exemption.Identity == identity) return true;
  }
  return false;
}

}  // namespace yeld::lifecycle
