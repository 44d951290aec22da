// The graveyard view: the ledger's burials, the graves that need attention and the
// resurrections found finished while reading.
#pragma once

#include <vector>

#include "core/ledger/records.h"
#include "core/lifecycle/pending_graves.h"
#include "core/lifecycle/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {

struct GraveyardView {
  std::vector<ledger::Burial> Burials;
  std::vector<PendingGrave> Pending;
  std::vector<GraveResult> Restored;
};

// The view is absent only when the lock or the ledger read failed; otherwise it comes with the
// errors of roots that could not be scanned.
struct GraveyardRead {
  std::optional<GraveyardView> view;
  Error err;
};
GraveyardRead ReadGraveyard(const Service& s);

}  // namespace yeld::lifecycle
