// Extending graves: the purge time moves later, never beyond ten years from now, and the purge
// retry state starts afresh. A grave under a purge, with a lost identity or with a container or
// resource operation pending is refused on its own; the others are extended in one update.
#include <fmt/format.h>

#include <map>

#include "core/ledger/audit.h"
#include "core/lifecycle/graves/grave_cleanup.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/repair/internal.h"
#include "core/lifecycle/tracking/extend.h"

namespace yeld::lifecycle {

using namespace internal;

namespace internal {

namespace {

// Moves the purge times of the referenced graves. A first pass turns references into burial IDs
// and cleans recorded manifests, keeping its errors by ID; the update then checks each burial
// against those errors and its own record before writing the new time. Targets and results match
// the references by position. ExtendGraves holds the graveyard lock over both passes and records
// the events after it is released.
bool intentBelongs(const std::optional<ledger::Item>& item,
                   const std::optional<ledger::Burial>& burial, int64_t id) {
  if (item) return item->ID == id;
  return burial && burial->ID == id;
}

}  // namespace

// A reference that cannot be resolved still yields a target carrying its error, because
// applyExtendGraves pairs targets with results by index.
std::pair<std::vector<extendTarget>, std::map<int64_t, Error>> prepareExtendGraves(
    const Service& s, const std::vector<std::string>& refs, ledger::State& state) {
  std::vector<extendTarget> targets;
  std::map<int64_t, Error> manifestErrs;
  std::set<int64_t> seen;
  for (const std::string& ref : refs) {
    extendTarget t;
    t.ref = ref;
    auto index = findBurial(s, state, ref);
    if (!index) {
      t.err = index.error();
    } else if (*index < 0) {
      t.err = missingBurial(ref);
    } else {
      const ledger::Burial& b = state.Burials[*index];
      t.id = b.ID;
      // A burial named twice is cleaned once but stays in the list twice, so it is extended twice.
      // Burials under a purge or with an identity mismatch keep their manifest untouched, as
      // canExtendBurial refuses them anyway.
      if (seen.insert(b.ID).second && b.Kind.empty() && !b.PurgeIntent &&
          b.IdentityMismatch.empty()) {
        if (Error err = cleanRecordedManifest(s, b, state)) manifestErrs[b.ID] = err;
      }
    }
    targets.push_back(std::move(t));
  }
  return {std::move(targets), std::move(manifestErrs)};
}

// An empty Error means allowed. The first reason that applies is the one reported, with a manifest
// error coming last.
Error canExtendBurial(const ledger::State& state, const ledger::Burial& b,
                      const std::map<int64_t, Error>& manifestErrs) {
  if (b.PurgeIntent) return Errorf("#{}: purge is in progress; cannot extend", b.ID);
  if (!b.IdentityMismatch.empty()) {
    return Errorf("#{}: identity mismatch; cannot extend: {}", b.ID, b.IdentityMismatch);
  }
  static constexpr std::string_view kPending = "container operation pending; run yeld reap";
  if (b.Kind == "container") {
    for (const auto& i : state.ContainerIntents) {
      if (intentBelongs(i.Item, i.Burial, b.ID)) return Error(std::string(kPending));
    }
  }
  // Containers pass through this check as well as the one above, since their Kind is not empty
  // either.
  if (!b.Kind.empty()) {
    for (const auto& i : state.ExternalIntents) {
      if (intentBelongs(i.Item, i.Burial, b.ID)) return Error(std::string(kPending));
    }
  }
  if (auto e = manifestErrs.find(b.ID); e != manifestErrs.end()) return e->second;
  return Error();
}

// A purge time two days past, extended by 48 hours, becomes now plus 48 hours. One 3000 days ahead
// has 650 days left to the cap, so 1000 more days give now plus 3650 days.
void extendBurialPurgeAt(ledger::Burial& b, Time at, Duration by) {
  const Time base = b.PurgeAt < at ? at : b.PurgeAt;
  const Time cap = at + kMaxGraveExtension;
  // Compared as a remaining span, so a duration near the type's limit cannot overflow.
  b.PurgeAt = by >= cap - base ? cap : base + by;
  b.PurgeAttempts = 0;
  b.NextPurgeAttempt = Time{};
  b.LastPurgeError.clear();
}

std::vector<ledger::Event> applyExtendGraves(ledger::State& state,
                                             const std::vector<extendTarget>& targets, Time at,
                                             Duration by,
                                             const std::map<int64_t, Error>& manifestErrs,
                                             std::vector<GraveResult>& results) {
  std::vector<ledger::Event> events;
  for (size_t i = 0; i < targets.size(); ++i) {
    const extendTarget& t = targets[i];
    GraveResult& r = results[i];
    // Starting from a blank result leaves nothing behind from an earlier pass over the same
    // results.
    r = GraveResult{};
    r.Ref = t.ref;
    auto refuse = [&r](const Error& err) {
      r.Err = err;
      r.Error = err.Message();
    };
    if (t.err) {
      refuse(t.err);
      continue;
    }
    // Looked up again by ID because the update works on its own state, where an index from the
    // preparing pass need not hold.
    const int index = state.BurialIndex(t.id);
    if (index < 0) {
      refuse(missingBurial(t.ref));
      continue;
    }
    ledger::Burial& b = state.Burials[index];
    if (Error err = canExtendBurial(state, b, manifestErrs)) {
      refuse(err);
      continue;
    }
    extendBurialPurgeAt(b, at, by);
    r.Action = "extended";
    // Set after the extension, so the result shows the new purge time.
    r.Burial = b;
    r.Path = b.Path;
    events.push_back(ledger::Event{at, "extended", b.ID, b.Path, "expires " + LocalRFC3339(b.PurgeAt)});
  }
  return events;
}

}  // namespace internal

Service::BuryResults ExtendGraves(const Service& caller, const std::vector<std::string>& refs,
                                  Duration by) {
  Service::BuryResults out;
  if (by <= Duration::zero()) {
    out.err = Error("duration must be positive");
    return out;
  }
  auto [s, notify] = trackChanges(caller);
  // Taken once, so all graves and events of the call share the same instant.
  const Time at = now(s);
  std::vector<GraveResult> results(refs.size());
  std::vector<ledger::Event> events;
  Error readAudit;
  Error locked = s.Store.WithLock(ledger::kGraveyardLock, true, [&, &s = s]() -> Error {
    auto state = s.Store.Read();
    if (!state) {
      if (!onlyAudit(state.error())) return state.error();
      // The read saved the ledger but could not record its events: read what it saved.
      readAudit = state.error();
      state = s.Store.ReadSnapshot();
      if (!state) return state.error();
    }
    auto [targets, manifestErrs] = prepareExtendGraves(s, refs, *state);
    return s.Store.UpdateGraveyard([&](ledger::State& st) -> Error {
      events = applyExtendGraves(st, targets, at, by, manifestErrs, results);
      return Error();
    });
  });
  // An error that concerns only the audit log does not void the extension: the results are still
  // returned, with that error joined to the others.
  if (locked && !onlyAudit(locked)) {
    notify();
    out.err = lifespanCommitError(locked);
    return out;
  }
  Error recorded;
  // With no grave extended there is nothing to record.
  if (!events.empty()) recorded = s.Store.RecordCommitted(std::move(events));
  notify();
  out.results = std::move(results);
  out.err = Join({readAudit, locked, recorded});
  return out;
}

}  // namespace yeld::lifecycle
