// The graveyard view: the ledger's burials, the graves that need attention and the
// resurrections found finished while reading. Reading is not purely passive: a resurrection
// interrupted after its ledger commit is completed under graveyard.lock, so that the object is
// shown restored rather than as a stale grave.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ledger/records.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {

struct GraveyardView {
  // The ledger's burials in ledger order, less those whose resurrection this read completed.
  std::vector<ledger::Burial> Burials;
  // Pending graves that need attention, in the order of the pending-grave list.
  std::vector<PendingGrave> Pending;
  // One result per resurrection completed during this read ("#<id>", burial, path, warning).
  std::vector<GraveResult> Restored;
  // Whether Burials are, in content and order, the list that the work beside the scan was given.
  bool BurialsAsGiven = false;
};

// The view is absent only when the lock or the ledger read failed; otherwise it comes with the
// errors of roots that could not be scanned and of resurrections that could not be finished.
struct GraveyardRead {
  std::optional<GraveyardView> view;
  Error err;
};
// `beside`, when given, is work on the burials as the ledger read them, run on another thread
// while the graves are scanned; it must not touch the service. When the view's burials turn out
// otherwise (a resurrection completed, or the ledger read again), its result is stale.
using BesideScan = std::function<void(const std::vector<ledger::Burial>& burials)>;
GraveyardRead ReadGraveyard(const Service& s, const BesideScan& beside = nullptr);

// Narrows the view in place to entries whose original path is `directory` or lies below it
// (an external resource by its project folder). On failure the view is unchanged.
Error FilterGraveyard(const Service& s, GraveyardView& view, const std::string& directory);

}  // namespace yeld::lifecycle
