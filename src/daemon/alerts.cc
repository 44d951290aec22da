#include "daemon/alerts.h"

#include "core/lifecycle/repair/repair.h"
#include "gui/conflicts.h"

namespace yeld::daemon {

notify::Sources NotificationSources(const lifecycle::Service& service) {
  notify::Sources sources;
  sources.data_dir = service.Store.Home;
  sources.snapshot = [&service] { return service.Store.Inspect(); };
  // The graves are judged against the state the caller read, so that a refresh reads the ledger once.
  sources.pending_graves = [&service](const ledger::State& state) {
    lifecycle::Diagnoses diagnosed = lifecycle::DiagnosePendingGraves(service, state);
    std::vector<notify::GraveDiagnosis> graves;
    graves.reserve(diagnosed.graves.size());
    for (const auto& g : diagnosed.graves) graves.push_back(notify::GraveDiagnosis{g.ID, g.Kind});
    return std::pair{std::move(graves), diagnosed.err};
  };
  // The folders whose labels could not be written, diagnosed as the window diagnoses them.
  sources.explorer_conflicts = [home = service.Store.Home] {
    std::vector<std::string> dirs;
    auto conflicts = gui::LabelConflicts(home);
    if (!conflicts) return std::pair{std::move(dirs), conflicts.error()};
    dirs.reserve(conflicts->size());
    for (const gui::LabelConflict& c : *conflicts) dirs.push_back(c.record.path);
    return std::pair{std::move(dirs), Error()};
  };
  return sources;
}

}  // namespace yeld::daemon
