/*
 * Turns paths into observations and later tells whether a path still leads to the observed object.
 * Capture takes the identity found at each path and ties it to a session, a token and a time. The
 * check identifies the path again and compares, keeping three outcomes apart: the object is gone,
 * its volume is not the observed one, or another object took its place.
 */
#include "core/lifecycle/proposals/observations.h"

#include <fmt/format.h>

#include "core/ledger/datadir.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

std::pair<std::vector<ledger::Observation>, Error> CaptureObservations(
    const Service& s, const std::vector<std::string>& paths, const std::string& session) {
  std::vector<ledger::Observation> observations;
  std::vector<Error> failures;
  for (const auto& path : paths) {
    auto abs = pathutil::Abs(path);
    if (!abs) {
      failures.push_back(abs.error());
      continue;
    }
    // Cleaning makes different spellings agree: a path with a trailing separator is stored like
    // the one without it.
    const std::string cleaned = pathutil::Clean(*abs);
    auto identity = s.FS->Identify(cleaned);
    if (!identity) {
      if (Is(identity.error(), fs::ErrNotFound) || Is(identity.error(), fs::ErrUnsafeToRecycle)) {
        continue;
      }
      failures.push_back(Wrap(identity.error(), fmt::format("capture {}", cleaned)));
      continue;
    }
    ledger::Observation o;
    o.Path = cleaned;
    o.Session = session;
    // The token is drawn per entry, so a path listed twice gives two observations that can be told
    // apart.
    o.Token = ledger::randomName();
    o.Identity = *identity;
    o.ObservedAt = now(s);
    observations.push_back(std::move(o));
  }
  return {std::move(observations), failures.empty() ? Error() : Join(std::move(failures))};
}

Error CheckObservation(const Service& s, const ledger::Observation* observation) {
  if (!observation) return Error();
  if (!observation->Identity) {
    return Wrap(fs::ErrUnsafeToRecycle, "observation lacks an identity");
  }
  const fs::Identity& observed = *observation->Identity;
  auto abs = pathutil::Abs(observation->Path);
  if (!abs) return abs.error();
  auto current = s.FS->Identify(*abs);
  if (!current) {
    if (!Is(current.error(), fs::ErrNotFound)) return current.error();
    // Not found is believed only once the volume is known to be there; otherwise an unplugged
    // drive would pass for a deletion.
    if (!internal::missingOnOnlineVolume(s, *abs, current.error(), &observed)) {
      return Errorf("observed volume unavailable or changed for {}: {}", *abs,
                    current.error().Message());
    }
    return current.error();
  }
  // The serial is compared before the whole identity, because an object on another volume says
  // nothing about whether the observed one was replaced.
  if (current->Serial != observed.Serial) {
    return Errorf("observed volume changed for {}; original volume may be offline",
                  observation->Path);
  }
  if (!(*current == observed)) {
    return Wrap(fs::ErrUnsafeToRecycle,
                fmt::format("observed object at {} changed; replacement left untouched",
                            observation->Path));
  }
  return Error();
}

}  // namespace yeld::lifecycle
