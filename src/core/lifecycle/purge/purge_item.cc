// The purge of one grave: observe it on disk, decide (refuse, lost, empty, delete), and carry
// the verdict out behind a purge intent; the record then leaves the ledger with its statistics
// and audit event.
#include <fmt/format.h>

#include "core/ledger/audit.h"
#include "core/lifecycle/graves/grave_cleanup.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/purge/internal.h"
#include "core/lifecycle/seams/seams.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;

namespace {

// Prefers the grave's own identity and falls back to the buried object's; null when the record has
// neither. The pointer leads into `burial` and must not outlive it.
const fs::Identity* volumeOf(const ledger::Burial& burial) {
  if (burial.GraveID) return &*burial.GraveID;
  if (burial.Identity) return &*burial.Identity;
  return nullptr;
}

// Whether the object at `path` is gone from a volume that is present.
bool goneFromOnlineVolume(const Service& s, const std::string& path,
                          const ledger::Burial& burial) {
  auto seen = fsOf(s).Inspect(path);
  return !seen && missingOnOnlineVolume(s, path, seen.error(), volumeOf(burial));
}

}  // namespace

ledger::Event purgeEvent(Time at, const std::string& action, const ledger::Burial& burial,
                         const std::string& detail) {
  return ledger::Event{at, action, burial.ID, burial.Path,
                       detail.empty() ? burial.Grave : detail + ": " + burial.Grave};
}

Error requirePurgeAuditSpace(const Service& s, bool dryRun, const ledger::Burial& burial) {
  // A burial under an intent already owes its audit event.
  if (dryRun || burial.PurgeIntent) return Error();
  auto state = s.Store.ReadSnapshot();
  if (!state) return state.error();
  // A backlog of exactly the limit already refuses. purgeBurial asks before it looks at the grave,
  // so this refusal comes before anything on disk is touched.
  if (ledger::PendingAuditCount(&*state) >= ledger::kAuditBacklogLimit) {
    return ledger::ErrAuditBacklogFull;
  }
  return Error();
}

// Gathers facts without judging them, and stops once the grave's folder cannot be resolved or is
// missing. The later fields then keep their initial values, so decidePurge has to test the fields
// in the same order.
PurgeObservation observePurge(const Service& s, bool selected, const ledger::Burial& burial) {
  PurgeObservation seen;
  auto dir = graveDir(s, burial);
  if (!dir) {
    seen.resolveErr = dir.error();
    return seen;
  }
  seen.dir = *dir;
  auto look = fsOf(s).Inspect(seen.dir);
  seen.graveMissing = !look && missingOnOnlineVolume(s, seen.dir, look.error(), volumeOf(burial));
  if (seen.graveMissing) return seen;
  seen.verifyErr = verifyGrave(s, burial, look ? &look->Identity : nullptr).err;
  // decidePurge repeats this condition. If the two drift apart, a manifest that was not looked for
  // would count as still present, and the empty grave would be refused with the reap message.
  if (Is(seen.verifyErr, ErrGraveEmpty) && (selected || burial.PurgeIntent)) {
    seen.manifestMissing = goneFromOnlineVolume(s, seen.dir + ".json", burial);
  }
  return seen;
}

// Works from its arguments alone, and the order of the tests is part of the rule: an identity
// mismatch refuses even a missing grave, and a missing grave is settled before verifyErr is read.
// A refusal carries its reason in d.message.
PurgeDecision decidePurge(bool selected, const PurgeObservation& seen,
                          const ledger::Burial& burial) {
  PurgeDecision d;
  d.dir = seen.dir;
  if (!burial.IdentityMismatch.empty()) {
    d.message = burial.IdentityMismatch;
    return d;
  }
  // An offline volume fails here too: its graves are kept, never taken for lost.
  if (seen.resolveErr && !Is(seen.resolveErr, fs::ErrNotFound)) {
    d.message = "refusing to purge: " + seen.resolveErr.Message();
    return d;
  }
  if (seen.resolveErr || seen.graveMissing) {
    d.verdict = PurgeVerdict::kLost;
    return d;
  }
  if (seen.verifyErr) {
    // An empty grave can go on only when it was selected or is already under an intent; a purge by
    // retention without an intent refuses it.
    if (!Is(seen.verifyErr, ErrGraveEmpty) || !(selected || burial.PurgeIntent)) {
      d.message = "refusing to purge: " + seen.verifyErr.Message();
    } else if (seen.manifestMissing) {
      d.verdict = PurgeVerdict::kEmpty;
    } else {
      d.message = "empty grave has pending recovery evidence; run yeld reap first";
    }
    return d;
  }
  d.verdict = PurgeVerdict::kDelete;
  return d;
}

// The record's removal, the statistics and the audit event go into one graveyard update; split up,
// a process dying in between could leave a purge removed but not counted.
Error commitPurge(const Service& s, GraveResult& r) {
  const Time at = now(s);
  return s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    ledger::Burial burial = *r.Burial;
    int index = state.BurialIndex(burial.ID);
    if (index >= 0) {
      // The ledger's current record wins over the earlier copy in `r`, and is copied out before
      // the erase because the size and the event still need it.
      burial = state.Burials[index];
      state.Burials.erase(state.Burials.begin() + index);
    }
    if (r.Action == kPurged) {
      ++state.Stats.Purged;
      state.Stats.PurgedBytes = ledger::SaturatingAdd(state.Stats.PurgedBytes, burial.Size);
    }
    const ledger::Event e = purgeEvent(at, r.Action, burial, r.Detail);
    queueAudit(state, e.Time, e.Action, e.ID, e.Path, e.Detail);
    return Error();
  });
}

// Trouble with this one grave is noted in `r` and returns no error; a failed intent or step hook
// is returned instead. executePurge therefore checks both.
Error deletePurgeBurial(const Service& s, GraveResult& r, const std::string& basis,
                        const ledger::State& state) {
  ledger::Burial& burial = *r.Burial;
  if (Error err = cleanRecordedManifest(s, burial, state)) {
    failPurge(r, err);
    return Error();
  }
  // The intent has to come before the first deletion: if the process dies later, the next run
  // finds PurgeIntent and can finish, or report a missing grave as purged instead of lost.
  if (Error err = beginPurge(s, burial, basis)) return err;
  if (Error err = afterStep(s, "purge-intent")) return err;
  if (Error err = purgeVerified(s, burial)) {
    // The intent stays: the next purge of this grave goes on under the same stage name.
    failPurge(r, Error(fmt::format("#{}: {}", burial.ID, err.Message()), {err}));
    return Error();
  }
  r.Action = std::string(kPurged);
  return afterStep(s, "purge-deleted");
}

Error executePurge(const Service& s, GraveResult& r, const PurgeDecision& d,
                   const std::string& basis, const ledger::State& state, bool dryRun) {
  const ledger::Burial& burial = *r.Burial;
  switch (d.verdict) {
    case PurgeVerdict::kRefuse:
      failPurge(r, Error(d.message));
      return Error();
    case PurgeVerdict::kLost:
      r.Action = std::string(kLost);
      break;
    case PurgeVerdict::kEmpty:
      if (!dryRun) {
        if (Error err = discardEmptyGrave(s, d.dir + ".json", burial)) {
          failPurge(r, err);
          return Error();
        }
      }
      r.Action = std::string(kLost);
      break;
    case PurgeVerdict::kDelete:
      // Runs before beginPurge, and in a dry run too, so a protected grave is refused without a
      // new intent being written.
      if (Error err = purgeProtection(s, burial, state)) {
        failPurge(r, Error(fmt::format("protected grave #{}: {}", burial.ID, err.Message()),
                           {err}));
        return Error();
      }
      if (dryRun) {
        r.Action = std::string(kPurged);
        return Error();
      }
      if (Error err = deletePurgeBurial(s, r, basis, state)) return err;
      // The deletion failed and is noted in `r`; leaving before commitPurge keeps the record in
      // the ledger for the next try.
      if (!r.Error.empty()) return Error();
      break;
  }
  // A grave found gone while a recorded purge was under way was purged.
  if (r.Action == kLost && r.Burial->PurgeIntent) r.Action = std::string(kPurged);
  if (dryRun) return Error();
  if (r.Action == kLost) {
    if (Error err = cleanRecordedManifest(s, *r.Burial, state)) {
      r.Action.clear();
      failPurge(r, err);
      return Error();
    }
  }
  return commitPurge(s, r);
}

// Settles what needs no deletion of a buried object: refused, lost or empty. For kDelete it
// returns an empty Action and, unless the manifest cleanup fails, no error, which leaves the
// deletion to the caller. It does not commit, and it has no dry run: an empty grave is discarded
// for real.
GraveResult inspectRequestedPurge(const Service& s, bool selected, const ledger::Burial& burial,
                                  const ledger::State& state) {
  GraveResult r;
  r.Ref = fmt::format("#{}", burial.ID);
  r.Burial = burial;
  const PurgeDecision d = decidePurge(selected, observePurge(s, selected, burial), burial);
  switch (d.verdict) {
    case PurgeVerdict::kRefuse:
      failPurge(r, Error(d.message));
      return r;
    case PurgeVerdict::kEmpty:
      if (Error err = discardEmptyGrave(s, d.dir + ".json", burial)) {
        failPurge(r, err);
        return r;
      }
      r.Action = std::string(kLost);
      break;
    case PurgeVerdict::kLost:
      r.Action = std::string(kLost);
      break;
    case PurgeVerdict::kDelete:
      break;
  }
  if (r.Action == kLost && burial.PurgeIntent) r.Action = std::string(kPurged);
  if (Error err = cleanRecordedManifest(s, burial, state)) {
    r.Action.clear();
    failPurge(r, err);
  }
  return r;
}

// Burials with a Kind leave before the audit check and the look at the disk. The two named kinds
// have to be tested first, since the general test after them would match them as well.
Error purgeBurial(const Service& s, GraveResult& r, bool selected, bool all, bool dryRun,
                  const ledger::State& state) {
  const ledger::Burial& burial = *r.Burial;
  if (burial.Kind == "docker-volume") return purgeDockerVolume(s, r, dryRun);
  if (burial.Kind == "container") return purgeContainer(s, r, dryRun);
  if (!burial.Kind.empty()) return purgeExternal(s, r, dryRun);
  if (Error err = requirePurgeAuditSpace(s, dryRun, burial)) return err;
  const PurgeObservation seen = observePurge(s, selected, burial);
  const PurgeDecision decision = decidePurge(selected, seen, burial);
  // A selection wins over `all`: with both true the basis is kBasisSelection, with neither it is
  // kBasisRetention.
  const std::string_view basis = selected ? kBasisSelection : all ? kBasisAll : kBasisRetention;
  return executePurge(s, r, decision, std::string(basis), state, dryRun);
}

}  // namespace yeld::lifecycle::internal
