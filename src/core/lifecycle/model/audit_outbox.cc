// Audit batches: the changes whose audit record must not be lost queue their events in the
// ledger's outbox in the same update; one flush at the end of the operation delivers them.
#include "core/lifecycle/model/model.h"

namespace yeld::lifecycle::internal {

void queueAudit(ledger::State& state, Time at, std::string action, int64_t id, std::string path,
                std::string detail) {
  state.PendingAudit.push_back(
      ledger::Event{at, std::move(action), id, std::move(path), std::move(detail)});
}

std::pair<Service, std::function<Error()>> auditBatch(const Service& s, bool skip) {
  auto nothing = [] { return Error(); };
  if (skip) return {s, nothing};
  ledger::Store::AuditBatch batch = s.Store.BeginAuditBatch();
  if (!batch.opened) return {s, nothing};
  Service copy = s;
  copy.Store = batch.store;
  return {copy, batch.finish};
}

}  // namespace yeld::lifecycle::internal
