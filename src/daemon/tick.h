// One round of the daemon's work: everything that must happen on time without a user present.
// The resident runs it when something is due or 300 seconds have passed; `yeldd --once` runs it
// once. Subsystems that are not part of the daemon (automatic registration, folder watches,
// notifications) are reached through the seams of TickOptions; an unset seam does nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "timeutil/time.h"

namespace yeld::daemon {

inline constexpr std::string_view kMigrationMarker = "migrated-1.3-auto-off";
inline constexpr std::string_view kIntegrationBackups = "integration-backups";

struct TickOptions {
  const procrun::Env* env = nullptr;  // the process environment when null
  // Replays the deferred observations through automatic registration, under the queue's lock
  // (the seam runs inside WithObservationReplay).
  std::function<Error(const lifecycle::Service&)> replay_observations;
  // Brings automatic registration's proposals up to date; a failure bound to one project is a
  // ProposalProjectError.
  std::function<Error(const lifecycle::Service&)> refresh_proposals;
  // Reconciles the approved watched folders.
  std::function<Error(const lifecycle::Service&)> reconcile;
  // The desktop notifications after a round.
  std::function<void(const lifecycle::Service&, const config::Config&)> notify;
  // The one-time migration that turns automatic registration off and spares the automatic items
  // under dependency and build folders. It runs only when both are set: until then no marker is
  // written, so the migration still runs once they arrive.
  std::function<Error(const lifecycle::Service&)> switch_auto_off;
  std::function<Error(const lifecycle::Service&)> spare_dependencies;
};

struct TickResult {
  std::vector<lifecycle::Outcome> outcomes;
  std::vector<lifecycle::GraveResult> graves;
  Error err;
};

TickResult Tick(const lifecycle::Service& service, const TickOptions& options);
// The replay of deferred observations alone, with the configuration read afresh.
Error ReplayObservations(const lifecycle::Service& service, const TickOptions& options);
// The graveyard size limit of the current config.toml (0: none); the service's own when the
// file cannot be read.
int64_t currentGraveyardMaxBytes(const lifecycle::Service& service, const procrun::Env& env);
Error migrateAutoOff(const lifecycle::Service& service, const TickOptions& options);
// Deletes the integration backups last modified 30 days or more before now.
Error PruneBackups(const std::string& data_dir, Time now);
// Whether the Explorer labels must be synchronised again for the resolved language.
bool explorerStale(const std::string& data_dir, const std::string& language);

}  // namespace yeld::daemon
