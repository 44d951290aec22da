// What the graveyard uses of the service, the ledger and the burial engine.
#include "core/ledger/audit.h"
#include "core/lifecycle/engine.h"
#include "core/lifecycle/graveyard_internal.h"

namespace yeld::lifecycle::graves {

Time nowOf(const Service& s) { return now(s); }
Duration backoffOf(int64_t attempts) { return backoff(attempts); }

// The flag is set on the copy alone, so the caller's service keeps its own setting.
Service readOnlyCopy(const Service& s) {
  Service copy = s;
  copy.readOnlyOwners = true;
  return copy;
}

void setGraveID(Outcome& out, const std::optional<fs::Identity>& id) { out.GraveID = id; }
void setBurial(Outcome& out, const ledger::Burial& burial) { out.Burial = burial; }

// A failed read gives an empty state along with its error. A successful one moves the state out
// and leaves the error empty, so callers test the state before using it.
LedgerRead readLedger(const Service& s) {
  auto state = s.Store.Read();
  if (!state) return {std::nullopt, state.error()};
  return {std::move(*state), Error()};
}

Result<ledger::State> inspectLedger(const Service& s) { return s.Store.Inspect(); }

Error updateGraveyard(const Service& s, const std::function<Error(ledger::State&)>& change) {
  return s.Store.UpdateGraveyard(change);
}

Error confirmLedger(const Service& s, const std::function<Error(ledger::State&)>& change) {
  return s.Store.Confirm(change);
}

Error recordAudit(const Service& s, std::vector<ledger::Event> events) {
  return s.Store.Record(std::move(events));
}

Error recordCommitted(const Service& s, std::vector<ledger::Event> events) {
  return s.Store.RecordCommitted(std::move(events));
}

bool onlyAuditErrors(const Error& err) { return ledger::OnlyAuditErrors(err); }

Error commitRetry(const Service& s, const Outcome& out) { return commit(s, out); }

// The pointer refers into the snapshot, so it must not outlive it or be kept across another scan,
// which replaces the inventory. It is null when no scan has filled one.
const Inventory* inventoryOf(const lifespanSnapshot& snapshot) {
  return snapshot.inventory ? &*snapshot.inventory : nullptr;
}

bool weakWalk(const lifespanSnapshot& snapshot) { return snapshot.weak; }

// A snapshot without a change watch has nothing to report and passes, so success here does not
// prove that the tree was walked.
Error checkSnapshot(const lifespanSnapshot& snapshot) {
  if (!snapshot.changes) return Error();
  return snapshot.changes->Check();
}

void closeSnapshot(lifespanSnapshot& snapshot) { snapshot.close(); }

// A walk that fails midway still leaves its partial inventory in the snapshot, so check the error
// before relying on inventoryOf.
Error scanGraveInventory(const Service& s, lifespanSnapshot& snapshot, const fs::Identity& root) {
  return scanInventory(s, snapshot, root);
}

Error entombBurial(const Service& s, ledger::State& state, ledger::Burial& burial,
                   const Inventory* inventory) {
  return entomb(s, state, burial, inventory);
}

Error sizeBurials(const Service& s, std::vector<ledger::Burial>& burials) {
  return sizeRecoveredBurials(s, burials);
}

}  // namespace yeld::lifecycle::graves
