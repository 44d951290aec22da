// The steps of the kind "docker-volume" that the service carries.
#pragma once

#include <set>
#include <string_view>

#include "core/extres/extres.h"
#include "core/lifecycle/model/service.h"

namespace yeld::lifecycle::volumes {

// "docker volume lifespan changed during archival"
extern const Error ErrVolumeLifespanChanged;

// The provider of the kind "docker-volume", or null.
const extres::Provider* provider(const Service& s);

std::pair<std::vector<Outcome>, Error> sweepDockerVolumes(const Service& s, ledger::State& snapshot,
                                                          bool preview, const std::set<int64_t>& skip);
Outcome settleDockerVolume(const Service& s, bool preview, std::string_view reason,
                           const ledger::Item& item);
Error resurrectDockerVolume(const Service& s, GraveResult& r, const ledger::Burial& burial);
Error purgeDockerVolume(const Service& s, GraveResult& r, bool dryRun);

}  // namespace yeld::lifecycle::volumes
