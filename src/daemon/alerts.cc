#include "daemon/alerts.h"

#include "core/lifecycle/repair/repair.h"

namespace yeld::daemon {

notify::Sources NotificationSources(const lifecycle::Service& service) {
  notify::Sources sources;
  sources.data_dir = service.Store.Home;
  sources.snapshot = [&service] { return service.Store.Inspect(); };
  sources.pending_graves = [&service](const ledger::State&) {
    lifecycle::Diagnoses diagnosed = lifecycle::DiagnosePendingGraves(service);
    std::vector<notify::GraveDiagnosis> graves;
    graves.reserve(diagnosed.graves.size());
    for (const auto& g : diagnosed.graves) graves.push_back(notify::GraveDiagnosis{g.ID, g.Kind});
    return std::pair{std::move(graves), diagnosed.err};
  };
  return sources;
}

}  // namespace yeld::daemon
