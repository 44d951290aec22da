// Burying items the ledger already tracks, now, before their lifespan runs out: one row per
// reference, in order. File-system items go into graves in batches of at most 32 that never hold
// two overlapping paths; containers, volumes and other resources, and every file-system item in
// recycle mode, one at a time. No Git-ownership check runs on this road.
#pragma once

#include <string>
#include <vector>

#include "core/lifecycle/model/service.h"

namespace yeld::lifecycle {

// The rows start as "not executed" with "not executed: an earlier operation failed"; a row the
// run never reached keeps that. Holds sweep.lock (waiting up to ten seconds) for the whole run.
Service::BuryResults BuryTracked(const Service& s, const std::vector<std::string>& refs);

}  // namespace yeld::lifecycle
