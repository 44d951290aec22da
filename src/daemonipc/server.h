// The daemon's side of the resident pipe: one request and one reply per connection. Observation
// batches go through an admission queue that commits whatever arrived while the previous commit
// ran in one call, so bursts from several agents cost one append each time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/ledger/observation.h"
#include "daemonipc/frames.h"
#include "errors/error.h"

namespace yeld::daemonipc {

// The reply to every request the server does not take as it stands.
inline constexpr std::string_view kInvalidRequest = "invalid resident IPC request";
// The reply to a connection beyond the limit of those served at once.
inline constexpr std::string_view kBusy = "resident IPC busy";

inline constexpr std::size_t kMaxObservations = 128;

// Commits the observations of one or more requests; its error is the requests' reply.
using Handler = std::function<Error(const std::vector<ledger::Observation>&)>;
// Asked after a successful commit: whether the hook need tell the agent nothing.
using QuietTest = std::function<bool()>;
// The rendered listing for a list request.
using ListHandler = std::function<Result<std::string>(const ListRequest&)>;

struct ServeOptions {
  // Unset: list requests get the canned refusal.
  ListHandler list;
  // Connections served at once; those beyond get kBusy and are closed.
  std::size_t max_connections = 16;
  // For all reading and writing of one connection.
  std::chrono::milliseconds deadline{2000};
  std::size_t max_request = kMaxRequest;
};

// Serves the data directory's pipe until the returned callback is called; the callback closes
// the listener, waits for every connection in progress and returns the close error.
Result<std::function<Error()>> Serve(const std::string& home, Handler handler, QuietTest quiet,
                                     ServeOptions options = {});

}  // namespace yeld::daemonipc
