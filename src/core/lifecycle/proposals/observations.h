// Observations of paths an agent wrote: the object's identity at the moment of the hook, pinned
// with a unique token, and the check that the object now at the path is still that one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/ledger/observation.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {

// One observation per path that could be identified, in path order, and the joined error of the
// paths that failed. Vanished and unsafe objects are skipped silently.
std::pair<std::vector<ledger::Observation>, Error> CaptureObservations(
    const Service& s, const std::vector<std::string>& paths, const std::string& session);

// No error when the object at the observed path is still the observed one (or there is no
// observation). A vanished object on a present volume gives the not-found error itself; every
// refusal of a changed object wraps fs::ErrUnsafeToRecycle.
Error CheckObservation(const Service& s, const ledger::Observation* observation);

}  // namespace yeld::lifecycle
