// Reconciliation of watched folders: every entry directly inside each approved watched folder is
// offered to the folder-watch registration, which registers it, refreshes it or passes over it.
// Run by `watch` after it sets a policy, by `sweep` and by the tick.
#pragma once

#include "core/ledger/decisions.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::watch {

// Reconciles every policy in force; the errors of the folders joined.
Error Reconcile(const lifecycle::Service& s);
// Reconciles one folder policy.
Error reconcileFolder(const lifecycle::Service& s, const ledger::WatchPolicy& policy);

}  // namespace yeld::watch
