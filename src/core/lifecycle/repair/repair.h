// Graves that cannot settle by themselves: their diagnosis for a person (with the hard-link
// analysis of a grave whose purge is stuck), the two repairs the diagnosis may offer (the forced
// purge of a grave whose hard links all stay inside the graveyard, the resurrection of a burial
// whose purge was interrupted), and extending graves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/lifecycle/model/service.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

// One pending grave explained, with the repairs allowed.
struct GraveDiagnostic {
  int64_t ID = 0;
  std::string Path;
  std::string Grave;
  std::string Manifest;
  bool IsDir = false;
  int64_t Size = 0;
  std::string Status;
  std::string Kind;  // empty, pending, purging_stuck, other, internal_hardlink, external_hardlink
  std::string Error;
  int64_t HardlinkFiles = 0;
  int64_t ExternalLinks = 0;
  std::vector<std::string> ExternalSamples;
  std::vector<int64_t> PeerBurialIDs;
  std::vector<std::string> PeerPaths;
  bool CanForcePurge = false;
  bool CanResurrect = false;
};

// One diagnosis per pending grave, in the pending view's order. Reads only: no lock, no write,
// no owner marker. Fails only when the ledger cannot be read; the pending view's own error
// comes beside the list.
struct Diagnoses {
  std::vector<GraveDiagnostic> graves;
  ::yeld::Error err;
};
Diagnoses DiagnosePendingGraves(const Service& s);
// The same over a state the caller has read already: its burials when they are loaded, otherwise
// the graveyard snapshot it references, read alone (store.json is not read again).
Diagnoses DiagnosePendingGraves(const Service& s, const ledger::State& state);

// Deletes a grave whose hard-linked files have every other name inside verified graves of the
// same volume. Refusals go into the result's Error; the call's error reports the ledger, the
// locks, the audit log or the file system underneath.
std::pair<GraveResult, ::yeld::Error> PurgeInternalHardlinkedBurial(const Service& s, int64_t id);
// Resurrects a burial whose purge intent is stuck, when its grave still holds the object.
std::pair<GraveResult, ::yeld::Error> ResurrectStuckBurial(const Service& s, int64_t id);

// The longest a grave may be kept from now.
inline constexpr Duration kMaxGraveExtension = std::chrono::hours(24 * 3650);
// Moves each referenced grave's purge time to the later of its purge time and now, plus `by`,
// at most kMaxGraveExtension from now, and clears its retry state: one result per reference.
Service::BuryResults ExtendGraves(const Service& s, const std::vector<std::string>& refs,
                                  Duration by);

}  // namespace yeld::lifecycle
