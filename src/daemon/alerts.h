// What the daemon's desktop notifications read beside the ledger, over its service.
#pragma once

#include "core/lifecycle/model/service.h"
#include "notify/notify.h"

namespace yeld::daemon {

// The notification sources of the service's data directory: its lock-free ledger snapshot, the
// graves awaiting recovery (their diagnosis) and the folders whose labels could not be written.
// The service must outlive the result.
notify::Sources NotificationSources(const lifecycle::Service& service);

}  // namespace yeld::daemon
