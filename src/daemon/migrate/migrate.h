// The daemon's one-time migration that turns automatic registration off by default: the
// proposal mode of an existing config.toml becomes "off" (a format-keeping edit with a backup
// that itself expires), and automatic items under dependency and build folders are spared.
#pragma once

#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "procrun/env.h"

namespace yeld::daemon {

// Sets [proposals] mode = "off" in an existing config.toml that says otherwise, gives the
// backups it made a 30-day lifespan and records a "settings" audit event.
Error SwitchAutoOff(const lifecycle::Service& service, const procrun::Env& env);
// Stops tracking the automatic items that lie under a regenerable folder of their project.
Error SpareDependencies(const lifecycle::Service& service);

}  // namespace yeld::daemon
