// The deferred observations: writes a hook could not decide at once wait in the ledger's queue
// until a later hook, the `hook finish` of the session or the daemon replays them through the
// registration engine. Finishing a session replays the queue first, so that everything it wrote
// is decided, then registers or proposes its leftovers.
#pragma once

#include <string>

#include "errors/error.h"
#include "registration/engine.h"

namespace yeld::hook {

// Decides every waiting observation in order and completes, retries or drops it; run inside the
// queue's replay guard. Stops at an ended context.
Error replayObservations(registration::Engine& engine);
// The replay under the guard: nothing when nothing waits or another process replays.
Error ReplayObservations(registration::Engine& engine);

// Replays the queue (a failure becomes the audit event "observation replay warning"), then
// returns the session's leftovers as notices.
registration::Notices FinishFiles(registration::Engine& engine, const std::string& project,
                                  const std::string& session);
// FinishFiles inside the project's Git work tree; nothing outside one.
registration::Notices Finish(registration::Engine& engine, const std::string& project,
                             const std::string& session);

}  // namespace yeld::hook
