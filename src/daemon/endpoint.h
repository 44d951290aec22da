// The daemon's ends of the resident pipe: the server that hooks hand their observations to and
// that `yeld list` asks for the listing.
#pragma once

#include <functional>
#include <string>

#include "core/lifecycle/model/service.h"
#include "daemon/log.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/time.h"

namespace yeld::daemon {

// Starts the pipe server over the service's store: its stop callback, or none (no error) when
// YELD_TEST_NO_RESIDENT_IPC is "1" or the server could not start, which is logged; hooks then
// register the paths themselves.
Result<std::function<Error()>> ServeHookEndpoint(const lifecycle::Service& service, Log& log,
                                                 const procrun::Env& env);

// The listing the pipe hands out: the tracked items of the active view in one of the four
// languages, as a table or JSON rows.
Result<std::string> PrintList(const lifecycle::Service& service, const std::string& language,
                              bool json, Duration stable_window);

}  // namespace yeld::daemon
