// Docker named volumes as tracked items: registered by name with a lifespan, archived into the
// graveyard and removed from the engine when it runs out (or at once), restored from the archive
// by resurrection, and their archive purged after retention.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/extres/extres.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/tracking/register.h"

namespace yeld::lifecycle {

// `base` (the container steps, or none) with the steps of the kind "docker-volume" over the
// provider (null: the engine is unavailable to every step).
std::shared_ptr<const ExternalSteps> VolumeSteps(std::shared_ptr<const ExternalSteps> base,
                                                 std::shared_ptr<const extres::Provider> provider);

// Registers volumes by name: one result per name, in order. The error is the whole call's (no
// provider, an expiry not in the future, a ledger failure).
std::pair<std::vector<ItemResult>, Error> AddDockerVolume(const Service& s,
                                                          const std::vector<std::string>& names,
                                                          const AddOptions& options);
// Buries volumes by name now: one result per name, in order.
std::pair<std::vector<GraveResult>, Error> BuryDockerVolumes(const Service& s,
                                                             const std::vector<std::string>& names,
                                                             const std::string& note);

}  // namespace yeld::lifecycle
