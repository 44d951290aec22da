// The daemon's start of the folder-watch task, over the resident's change watcher.
#pragma once

#include <functional>

#include "core/lifecycle/model/service.h"
#include "daemon/log.h"

namespace yeld::daemon {

// Starts the task on a thread of its own; the callback stops it and waits until it has ended.
// Its errors are logged as "watch: ..."; a task that could not start leaves one such line and
// the tick's reconciliation in its place.
std::function<void()> StartFolderWatch(const lifecycle::Service& service, Log& log);

}  // namespace yeld::daemon
