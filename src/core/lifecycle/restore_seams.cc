// The restore intents and restore cleanups arrive with resurrection, in files of their own; this
// file stands in for each of them only while that file is absent. Until then a manifest that
// carries a resurrection intent is never settled: it stays unverifiable, so recovery leaves the
// grave exactly as it is and reports it, and no cleanup receipts are listed.
#include "core/lifecycle/pending_graves.h"
#include "core/lifecycle/recovery.h"

namespace yeld::lifecycle {

#if !__has_include("core/lifecycle/restore_intents.h")
void inspectRestoreIntent(const Service&, PendingGrave& pending, const ledger::State&) {
  pending.Status = kPendingUnverifiable;
  pending.Error = "unfinished resurrection cannot be settled by this version; the grave is kept";
}

RestoreRecovery recoverRestoreIntent(const Service&, const PendingGrave& pending) {
  RestoreRecovery r;
  r.warning = Error(pending.Error.empty() ? "unfinished resurrection cannot be settled"
                                          : pending.Error);
  return r;
}
#endif

#if !__has_include("core/lifecycle/restore_cleanup.h")
void appendCleanupReceipts(const Service&, std::vector<PendingGrave>&, const ledger::State&) {}
#endif

}  // namespace yeld::lifecycle
