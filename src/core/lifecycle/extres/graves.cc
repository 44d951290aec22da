// Container graves: resurrection starts the stopped container, purge removes it after its
// retention, and the intent either left behind is settled from what the engine shows.
#include <fmt/format.h>

#include "core/ledger/audit.h"
#include "core/lifecycle/extres/internal.h"

namespace yeld::lifecycle::containers {

using internal::kResurrected;
using ledger::docker::Identity;

// Confirms that the stored burial is still the one the caller read earlier. Identity, StartedAt,
// both times and the purge intent must all match, so a grave changed in the meantime gives
// ErrIdentityChanged instead of being closed on old facts.
Error checkBurial(const ledger::State& state, const ledger::Burial& given) {
  const int b = state.BurialIndex(given.ID);
  if (b < 0 || !given.Container) return docker::ErrIdentityChanged;
  const ledger::Burial& stored = state.Burials[b];
  if (stored.Kind != "container" || !stored.Container ||
      !docker::Same(*stored.Container, *given.Container) ||
      stored.Container->StartedAt != given.Container->StartedAt ||
      stored.BuriedAt != given.BuriedAt || stored.PurgeAt != given.PurgeAt ||
      !(stored.PurgeIntent == given.PurgeIntent)) {
    return docker::ErrIdentityChanged;
  }
  return Error();
}

// Erases the grave, bumps one counter and queues the audit entry. Actions other than lost or
// resurrected count as purged. The burial argument must not refer to an element of state.Burials,
// because it is read again after the erase.
void finishGrave(ledger::State& state, std::string_view action, Time at, std::string detail,
                 const ledger::Burial& burial) {
  if (int b = state.BurialIndex(burial.ID); b >= 0) state.Burials.erase(state.Burials.begin() + b);
  if (action == kLost) {
    ++state.Stats.ContainersLost;
  } else if (action == kResurrected) {
    ++state.Stats.Resurrected;
  } else {
    ++state.Stats.Purged;
  }
  queueAudit(state, at, std::string(action), burial.ID, burial.Path, std::move(detail));
}

std::optional<ContainerIntent> pendingGrave(const ledger::State& state, int64_t burialID) {
  for (const ContainerIntent& i : state.ContainerIntents) {
    if (subjectID(i) == burialID) return i;
  }
  return std::nullopt;
}

namespace {

Result<std::optional<ContainerIntent>> pending(const Service& s, int64_t burialID) {
  auto state = s.Store.ReadSnapshot();
  if (!state) return Fail(state.error());
  return pendingGrave(*state, burialID);
}

void fail(GraveResult& r, const Error& err) {
  r.Err = err;
  r.Error = err.Message();
}

// Compares the removal IDs saved on an "rm" intent with what the engine lists now. An intent
// without such IDs passes, while a provider that cannot list IDs counts as unavailable because the
// comparison cannot be made.
Error checkRemovalEvidence(const Service& s, const ContainerIntent& in) {
  if (in.Operation != "rm" || in.RemovalIDs.empty()) return Error();
  const auto* lister = dynamic_cast<const extres::IDsLister*>(provider(s));
  if (!lister) return docker::ErrDockerUnavailable;
  auto now_ids = lister->ListIDs(storeContext(s), docker::EncodeContainerCredential(*pinned(in)));
  if (!now_ids) return now_ids.error();
  return docker::CheckRemoval(in.RemovalIDs, *now_ids, pinned(in)->ID);
}

// A non-empty action closes the grave under that name. An empty one keeps the grave, and unsettled
// carries the message for the user.
struct verdict {
  std::string action;
  std::string detail;
  std::string unsettled;
};

// Turns the engine's present state into an outcome for the intent. A missing container means
// purged after "rm" but lost after "start"; other lookup errors decide nothing and go back to the
// caller.
Result<verdict> inspectSettled(const Service& s, const ContainerIntent& in) {
  auto [o, live, err] = verifyContainer(s, in);
  if (Is(err, docker::ErrContainerNotFound)) {
    if (in.Operation == "rm") return verdict{std::string(kPurged), "docker rm confirmed; volumes retained", ""};
    return verdict{std::string(kLost), "container removed externally on original Docker daemon", ""};
  }
  if (err) return Fail(err);
  if (live.Running) {
    return verdict{std::string(kResurrected), "container running; resurrection confirmed", ""};
  }
  const std::string cleared = "container remains stopped; operation cleared for retry";
  // For a start intent, a stopped container ends here, before the restart checks, so it keeps its
  // grave and resurrection can be tried again.
  if (in.Operation == "start") return verdict{"", "", cleared};
  if (o.Verdict == extres::Verdict::Reclaimed) {
    return verdict{std::string(kResurrected), "container restarted since burial; kept stopped", ""};
  }
  auto [reclaimed, unverified] = docker::Reclaimed(live, *pinned(in));
  if (unverified) return verdict{"", "", unverified.Message()};
  if (reclaimed) {
    return verdict{std::string(kResurrected), "container restarted since burial; kept stopped", ""};
  }
  return verdict{"", "", cleared};
}

}  // namespace

// Closes an open intent from engine evidence rather than from the result of the earlier command.
// Problems with this grave go into r, while store failures and whatever actionError gives back are
// returned.
Error settleGrave(const Service& s, GraveResult& r, ContainerIntent in) {
  if (Error err = bindContainer(s, in)) {
    fail(r, err);
    return Error();
  }
  if (!in.Diagnostic.empty()) {
    fail(r, Error(in.Diagnostic));
    return Error();
  }
  if (Error err = checkRemovalEvidence(s, in)) {
    fail(r, err);
    return actionError(s, in, err);
  }
  auto v = inspectSettled(s, in);
  if (!v) {
    fail(r, v.error());
    return Error();
  }
  const Time at = now(s);
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    // The engine was inspected outside this update, so the intent and burial are checked again
    // before state is touched. The intent is removed even when the grave stays, which is what lets
    // a later call begin a new one.
    if (Error e = checkIntent(state, in)) return e;
    if (Error e = checkBurial(state, *in.Burial)) return e;
    removeIntent(state, in.Token);
    if (!v->action.empty()) finishGrave(state, v->action, at, v->detail, *in.Burial);
    return Error();
  });
  if (err) return err;
  if (v->action.empty()) {
    r.Err = Error(v->unsettled);
    r.Error = v->unsettled;
    return Error();
  }
  r.Action = v->action;
  // Clears an error the caller may have recorded before settling, for example when the container
  // was not found but the grave could still be closed.
  r.Err = Error();
  r.Error.clear();
  if (v->action == kResurrected) r.Path = in.Burial->Path;
  return Error();
}

Error resurrectContainer(const Service& s, GraveResult& r, const ledger::Burial& burial) {
  auto open = pending(s, burial.ID);
  if (!open) return open.error();
  // An intent left open is settled first and no start is sent in this call. If the container is
  // still stopped, r reports that the operation was cleared, and the next call can start it.
  if (*open) return settleGrave(s, r, **open);
  if (burial.PurgeIntent) {
    fail(r, Errorf("#{}: purge is in progress; retry yeld purge {}", burial.ID, burial.ID));
    return Error();
  }
  ContainerIntent in;
  in.Operation = "start";
  in.Burial = burial;
  if (Error err = bindContainer(s, in)) {
    fail(r, err);
    return Error();
  }
  if (Error err = beginIntent(s, in, false)) return err;
  auto [o, live, err] = verifyContainer(s, in);
  // A container that is already running needs no start; settleGrave then records it as
  // resurrected.
  if (!err && !live.Running) {
    const extres::Provider* p = provider(s);
    err = p ? p->Resurrect(storeContext(s), docker::EncodeContainerCredential(*pinned(in)), {}, {})
            : docker::ErrDockerUnavailable;
  }
  if (err) {
    fail(r, err);
    if (Error rec = actionError(s, in, err)) return rec;
    // Not found is itself an answer, so it goes on to settleGrave, which can close the grave as
    // lost. Other errors stop here.
    if (!Is(err, docker::ErrContainerNotFound)) return Error();
  }
  return settleGrave(s, r, in);
}

namespace {

// Retention is enforced unless the provider implements RetentionPolicy and waives it; a missing
// provider also yields true.
bool requireElapsed(const Service& s) {
  const auto* policy = dynamic_cast<const extres::RetentionPolicy*>(provider(s));
  return policy ? policy->RequireElapsedRetention() : true;
}

// What the engine shows instead of a stopped, untouched container: "", "purged", "lost" or
// "resurrected".
Result<std::string> purgeAction(const Service& s, bool dryRun, const ledger::Burial& burial) {
  ContainerIntent in;
  in.Operation = "rm";
  in.Burial = burial;
  if (!dryRun) {
    if (Error err = bindContainer(s, in)) return Fail(err);
  }
  auto [o, live, err] = verifyContainer(s, in);
  if (Is(err, docker::ErrContainerNotFound)) {
    // A missing container counts as purged only if the burial already carried a purge intent;
    // otherwise something else removed it and it is lost.
    return std::string(burial.PurgeIntent ? kPurged : kLost);
  }
  if (err) return Fail(err);
  if (o.Verdict == extres::Verdict::Reclaimed) return std::string(kResurrected);
  auto [reclaimed, unverified] = docker::Reclaimed(live, *pinned(in));
  if (unverified) return Fail(unverified);
  return reclaimed ? std::string(kResurrected) : std::string();
}

// True when the purge must not go on.
std::pair<bool, Error> reconcile(const Service& s, GraveResult& r, bool dryRun,
                                 const ledger::Burial& burial) {
  auto action = purgeAction(s, dryRun, burial);
  if (!action) {
    fail(r, action.error());
    return {true, Error()};
  }
  if (action->empty()) return {false, Error()};
  if (dryRun) {
    r.Action = *action;
    return {true, Error()};
  }
  const Time at = now(s);
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkBurial(state, burial)) return e;
    // A full audit backlog refuses the change, since finishGrave queues one more entry. A burial
    // with a purge intent is exempt, so a purge already under way can still be closed.
    if (!burial.PurgeIntent && ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
      return ledger::ErrAuditBacklogFull;
    }
    finishGrave(state, *action, at, "container actual state reconciled", burial);
    return Error();
  });
  if (!err) {
    r.Action = *action;
    if (*action == kResurrected) r.Path = burial.Path;
  }
  return {true, err};
}

// Returns true when the purge is already answered, whether by settling, reconciling, a refusal or
// a dry run. Only {false, no error} lets purgeContainer go on to remove the container.
std::pair<bool, Error> preflight(const Service& s, GraveResult& r, bool dryRun,
                                 const ledger::Burial& burial) {
  auto open = pending(s, burial.ID);
  if (!open) return {true, open.error()};
  if (*open) {
    // Settling writes to the store, so a dry run only reports the pending operation.
    if (dryRun) {
      fail(r, Error(std::string(kOperationPending)));
      return {true, Error()};
    }
    return {true, settleGrave(s, r, **open)};
  }
  if (auto [handled, err] = reconcile(s, r, dryRun, burial); handled) return {true, err};
  // The boundary is inclusive: with PurgeAt at 100, a purge at 99 is refused and one at 100 goes
  // ahead.
  if (requireElapsed(s) && burial.PurgeAt > now(s)) {
    fail(r, Errorf("#{}: container retention has not elapsed", burial.ID));
    return {true, Error()};
  }
  if (dryRun) {
    r.Action = std::string(kPurged);
    return {true, Error()};
  }
  return {false, Error()};
}

}  // namespace

Error purgeContainer(const Service& s, GraveResult& r, bool dryRun) {
  const ledger::Burial burial = *r.Burial;
  if (auto [handled, err] = preflight(s, r, dryRun, burial); handled) return err;
  ContainerIntent in;
  in.Operation = "rm";
  in.Burial = burial;
  if (Error err = bindContainer(s, in)) {
    fail(r, err);
    return Error();
  }
  // The intent is stored before the engine is asked to remove anything, so an interrupted purge
  // leaves a record that preflight finds and settles on the next call.
  if (Error err = beginIntent(s, in, false)) return err;
  auto [o, live, err] = verifyContainer(s, in);
  // The container is verified again after the intent is stored. If it is running by now, removal
  // is skipped and settleGrave records a resurrection.
  if (!err && !live.Running) {
    const extres::Provider* p = provider(s);
    if (!p) {
      err = docker::ErrDockerUnavailable;
    } else {
      Error journal;
      extres::MutateHooks hooks;
      // Saves the decoded removal IDs on the intent for checkRemovalEvidence to compare later. A
      // decoding or saving failure is handed back to the provider.
      hooks.BeforeSend = [&](std::string_view, std::string_view evidence) -> Error {
        auto e = extres::DecodeRemovalEvidence(evidence);
        if (!e) return e.error();
        journal = updateIntent(s, in, [&](ContainerIntent& next) { next.RemovalIDs = e->IDs; });
        return journal;
      };
      err = p->Purge(storeContext(s), docker::EncodeContainerCredential(*pinned(in)), {}, hooks);
      // A restart is an outcome rather than a failure, so the error is dropped and settleGrave
      // decides from the container's state.
      if (Is(err, docker::ErrRestarted)) err = Error();
    }
  }
  if (err) {
    fail(r, err);
    if (Error rec = actionError(s, in, err)) return rec;
    // Not found continues to settleGrave, where an "rm" intent with a missing container can close
    // as purged.
    if (!Is(err, docker::ErrContainerNotFound)) return Error();
  }
  return settleGrave(s, r, in);
}

}  // namespace yeld::lifecycle::containers
