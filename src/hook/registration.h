// What event handling asks of automatic session registration: deciding written paths, taking
// session snapshots, replaying the observation queue and finishing a session's files. The
// hook command fills it from the registration engine over its lifecycle service; a member left
// empty means the engine does not offer that step, and the event goes on without it.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ledger/decisions.h"
#include "core/ledger/observation.h"
#include "errors/error.h"

namespace yeld::hook {

// The engine's answer for one path: "registered", "proposed", "skipped", "retry", ...
struct Decision {
  std::string Path;
  std::string Action;
  std::string Reason;
};

// A proposal the agent should be told about, as stored after the observation.
struct Notice {
  ledger::Proposal Proposal;
  bool Created = false;
};

struct Registration {
  // Decides the captured write observations: one decision per observation, in order.
  std::function<std::tuple<std::vector<Decision>, std::vector<Notice>, Error>(
      const std::vector<ledger::Observation>&)>
      ObserveCaptured;
  // The session snapshot at a session start inside a Git project.
  std::function<Error(const std::string& project, const std::string& session)> Snapshot;
  // The start of a session outside any project.
  std::function<Error(const std::string& cwd, const std::string& session)> SnapshotSession;
  // Replays the observation queue; run under the queue's replay guard.
  std::function<Error()> Replay;
  // Replays the queue, then registers or proposes the session's leftovers in the project.
  std::function<std::pair<std::vector<Notice>, Error>(const std::string& project,
                                                      const std::string& session)>
      FinishFiles;
};

}  // namespace yeld::hook
