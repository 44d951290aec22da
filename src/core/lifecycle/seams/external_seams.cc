// What the burial engine asks of the external resources (containers, Docker volumes and the
// other providers' resources). Containers go to the steps the service carries (Service::External);
// the other kinds, and containers of a service without those steps, stay tracked and untouched:
// burying one by reference is refused and their graves are never purged, so nothing is stopped
// or removed that could not be brought back.
#include <fmt/format.h>

#include "core/lifecycle/seams/seams.h"

namespace yeld::lifecycle::internal {

namespace {

// Tells whether the item belongs to one of the groups switched on by the flags. An item without a
// kind belongs to none, and a kind not named here falls under others, so a new provider needs no
// change.
bool ofKinds(const ledger::Item& item, bool containers, bool volumes, bool others) {
  if (item.Kind.empty()) return false;
  if (item.Kind == "container") return containers;
  if (item.Kind == "docker-volume") return volumes;
  return others;
}

// Erases the chosen groups from the caller's snapshot, so that later steps working on it do not
// meet these items. Nothing is written to the store here.
void takeOut(ledger::State& snapshot, bool containers, bool volumes, bool others) {
  std::erase_if(snapshot.Items, [&](const ledger::Item& item) {
    return ofKinds(item, containers, volumes, others);
  });
}

// The answer for an item addressed directly: a refusal that names its kind, with the item and path
// filled in so the caller can report it.
Outcome unavailable(const ledger::Item& item) {
  Outcome out;
  out.Item = item;
  out.Path = item.Path;
  out.Action = std::string(kRefused);
  out.Detail = fmt::format("{} items cannot be buried by this version; left in place", item.Kind);
  return out;
}

}  // namespace

std::pair<std::vector<Outcome>, Error> sweepContainers(const Service& s, ledger::State& snapshot,
                                                       bool preview) {
  // Both the set of steps and the single step may be absent, so each is checked; a service can
  // carry some steps and fall back for the rest.
  if (s.External && s.External->sweepContainers) {
    return s.External->sweepContainers(s, snapshot, preview);
  }
  takeOut(snapshot, true, false, false);
  // No outcomes and no error: a sweep passes over these items silently, while a request for one
  // item gets a refusal.
  return {};
}

std::pair<std::vector<Outcome>, Error> sweepDockerVolumes(const Service& s, ledger::State& snapshot,
                                                          bool preview,
                                                          const std::set<int64_t>& skip) {
  if (s.External && s.External->sweepDockerVolumes) {
    return s.External->sweepDockerVolumes(s, snapshot, preview, skip);
  }
  // Takes out all Docker volumes, whatever skip holds; the set matters only to the service's own
  // step.
  takeOut(snapshot, false, true, false);
  return {};
}

std::pair<std::vector<Outcome>, Error> sweepExternal(const Service& s, ledger::State& snapshot,
                                                     bool preview) {
  if (s.External && s.External->sweepExternal) return s.External->sweepExternal(s, snapshot, preview);
  // If all three sweeps fall back, only items without a kind remain in the snapshot.
  takeOut(snapshot, false, false, true);
  return {};
}

Outcome stopContainer(const Service& s, bool preview, std::string_view reason,
                      const ledger::Item& item) {
  if (s.External && s.External->stopContainer) {
    return s.External->stopContainer(s, preview, reason, item);
  }
  // The refusal is the same with or without preview, since nothing would be done in either case.
  return unavailable(item);
}

Outcome settleDockerVolume(const Service& s, bool preview, std::string_view reason,
                           const ledger::Item& item) {
  if (s.External && s.External->settleDockerVolume) {
    return s.External->settleDockerVolume(s, preview, reason, item);
  }
  return unavailable(item);
}

Outcome stopExternal(const Service& s, bool preview, std::string_view reason,
                     const ledger::Item& item) {
  if (s.External && s.External->stopExternal) {
    return s.External->stopExternal(s, preview, reason, item);
  }
  return unavailable(item);
}

namespace {

// Their graves stay exactly as they are: nothing is removed that this version cannot verify.
Error purgeUnavailable(GraveResult& r) {
  // A result without a burial is reported as #0 with an empty kind instead of being dereferenced.
  const int64_t id = r.Burial ? r.Burial->ID : 0;
  const std::string kind = r.Burial ? r.Burial->Kind : "";
  r.Err = Errorf("#{}: {} burials cannot be purged by this version; it stays in the graveyard",
                 id, kind);
  r.Error = r.Err.Message();
  // The refusal travels in the result, as Err and as its text in Error, while the call itself
  // succeeds. A caller that looks only at the returned error will not notice that the grave was
  // kept.
  return Error();
}

}  // namespace

Error purgeContainer(const Service& s, GraveResult& r, bool dryRun) {
  if (s.External && s.External->purgeContainer) return s.External->purgeContainer(s, r, dryRun);
  // dryRun plays no part here, so a trial run reports the same refusal as a real one.
  return purgeUnavailable(r);
}
Error purgeDockerVolume(const Service& s, GraveResult& r, bool dryRun) {
  if (s.External && s.External->purgeDockerVolume) return s.External->purgeDockerVolume(s, r, dryRun);
  return purgeUnavailable(r);
}
Error purgeExternal(const Service& s, GraveResult& r, bool dryRun) {
  if (s.External && s.External->purgeExternal) return s.External->purgeExternal(s, r, dryRun);
  return purgeUnavailable(r);
}

// Asks the matching step whether the item may be changed: containers go to checkMutation, the
// other providers' kinds to checkExternalMutation.
Error checkExternalMutation(const Service& s, const ledger::State& state,
                            const ledger::Item& item) {
  if (item.Kind == "container" && s.External && s.External->checkMutation) {
    return s.External->checkMutation(s, state, item);
  }
  if (!item.Kind.empty() && item.Kind != "container" && item.Kind != "docker-volume" &&
      s.External && s.External->checkExternalMutation) {
    return s.External->checkExternalMutation(s, state, item);
  }
  // Reached by items without a kind, by Docker volumes, and by any kind whose step is absent; no
  // objection is raised for them here.
  return Error();
}

}  // namespace yeld::lifecycle::internal
