// The client side of the resident daemon's pipe: each call opens one connection, checks that the
// server runs as the current user, sends one request, reads one reply and closes.
#pragma once

#include <string>
#include <vector>

#include "core/ledger/observation.h"
#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::daemonipc {

// "velmoria resident IPC unavailable": the daemon is out of reach (nothing serves the pipe, or
// what serves it runs as another user). Callers then do the work themselves.
extern const Error ErrUnavailable;

// Whether no daemon serves the data directory, for certain, from one look that makes no error:
// on Linux its socket is missing. A socket that is there may be a dead daemon's, which only a dial
// tells; on Windows the answer is always false.
bool Absent(const std::string& home);

struct SubmitResult {
  bool quiet = false;  // the daemon says the hook need add no context
};

// Hands the observations to the daemon, within the context's deadline (250 ms when it has none).
// Any failure once connected means the daemon was reached but did not take them.
yeld::Result<SubmitResult> Submit(const Context& ctx, const std::string& home,
                                  const std::vector<ledger::Observation>& observations);

// The daemon's rendered listing, within the context's deadline (2 s when it has none).
yeld::Result<std::string> List(const Context& ctx, const std::string& home,
                               const std::string& language, bool json, Duration stable_window);

}  // namespace yeld::daemonipc
