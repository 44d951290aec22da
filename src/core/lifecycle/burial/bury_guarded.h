// Burying named paths with a service opened without its guard.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/guard/guard.h"
#include "core/lifecycle/model/service.h"

namespace yeld::lifecycle {

// As Service::Bury, for a service opened without its guard: `guard` makes the guard beside the
// first reading of the ledger (recovery, under sweep.lock), before any path is looked at, and
// every check of every batch runs against it. A burial that stops before that reading never
// makes it.
Service::BuryResults BuryGuardedLater(const Service& s, const std::vector<std::string>& paths,
                                      bool force, const std::string& note,
                                      const std::function<guard::Guard()>& guard);

}  // namespace yeld::lifecycle
