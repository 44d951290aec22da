// Resources of the other provider kinds (Podman and nerdctl containers) as tracked items: the
// journal of their intents, the stop at expiry and its settlement, resurrection and purge. The
// steps are those of Docker containers; what differs is that the engine record is the item's
// credential, verification goes through the kind's provider, and the provider's errors carry
// the contract's sentinels.
#include <set>

#include <fmt/format.h>

#include "core/ledger/audit.h"
#include "core/ledger/decisions_schema.h"
#include "core/ledger/store.h"
#include "core/ledger/validate.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/extres/containers.h"
#include "core/lifecycle/extres/internal.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "errors/context.h"
#include "jsonio/timefmt.h"

namespace yeld::lifecycle::external {

using namespace std::chrono_literals;
using containers::kLost;
using containers::kOperationPending;
using containers::kPurged;
using internal::joinErr;
using internal::kBuried;
using internal::kRefused;
using internal::kResurrected;
using internal::kRetry;
using internal::kSkipped;
using internal::queueAudit;
using ledger::ExternalIntent;

namespace {

const extres::ContractErrors& contract() { return extres::Sentinels(); }

// Null when the service carries no steps or has no provider of this kind; callers must handle
// that, usually as "unavailable". The pointer is borrowed from the service's steps and is not
// owned here.
const extres::Provider* provider(const Service& s, std::string_view kind) {
  return s.External ? s.External->resources.Get(kind).get() : nullptr;
}

// One number serves for an item and its grave, because burialOf copies the ID. An intent with
// neither gives 0.
int64_t subjectID(const ExternalIntent& in) {
  if (in.Item) return in.Item->ID;
  if (in.Burial) return in.Burial->ID;
  return 0;
}

const ledger::extres::Credential* credential(const ExternalIntent& in) {
  if (in.Item) return in.Item->External ? &*in.Item->External : nullptr;
  return in.Burial && in.Burial->External ? &*in.Burial->External : nullptr;
}

// The provider's own matcher decides when it has one. Otherwise the keys must be equal and not
// empty: two credentials without a key do not count as the same resource.
bool sameCredential(const extres::Provider* p, const ledger::extres::Credential& a,
                    const ledger::extres::Credential& b) {
  if (a.Kind != b.Kind) return false;
  if (p) {
    if (const auto* m = dynamic_cast<const extres::IdentityMatcher*>(p)) return m->SameIdentity(a, b);
  }
  return !a.Key.empty() && a.Key == b.Key;
}

// True only if the stored item is the one the caller read. An item journaled at revision 3 and
// extended to revision 4 in the meantime gives false, though the container is the same.
bool sameItem(const Service& s, const ledger::State& state, const ledger::Item& item) {
  const int index = state.Index(item.ID);
  if (index < 0) return false;
  const ledger::Item& stored = state.Items[index];
  return stored.Rev == item.Rev && stored.Kind == item.Kind && stored.External && item.External &&
         sameCredential(provider(s, item.Kind), *stored.External, *item.External);
}

// Stricter than sameCredential: the payload must match byte for byte and the burial and purge
// times must be unchanged, so a decision made on an old copy of the grave is refused.
Error checkBurial(const ledger::State& state, const ledger::Burial& given) {
  const int b = state.BurialIndex(given.ID);
  if (b < 0 || !given.External) return contract().IdentityChanged;
  const ledger::Burial& stored = state.Burials[b];
  if (stored.Kind != given.Kind || !stored.External || stored.External->Key != given.External->Key ||
      stored.External->Payload.bytes != given.External->Payload.bytes ||
      stored.BuriedAt != given.BuriedAt || stored.PurgeAt != given.PurgeAt ||
      !(stored.PurgeIntent == given.PurgeIntent)) {
    return contract().IdentityChanged;
  }
  return Error();
}

// The result points into the state's list and is valid until that list changes. Null means that
// nothing is pending for this subject.
ExternalIntent* journaled(ledger::State& state, int64_t id) {
  for (ExternalIntent& i : state.ExternalIntents) {
    if (subjectID(i) == id) return &i;
  }
  return nullptr;
}

// Compares the whole record in its JSON form, so a change of any written field by another process
// is noticed. Callers must therefore pass the intent exactly as they last committed it; a missing
// intent and one that cannot be marshalled are refused as well.
Error checkIntent(const ledger::State& state, const ExternalIntent& in) {
  for (const ExternalIntent& i : state.ExternalIntents) {
    if (subjectID(i) != subjectID(in)) continue;
    auto a = jsonio::Marshal(i);
    auto b = jsonio::Marshal(in);
    return a && b && *a == *b ? Error() : fs::ErrUnsafeToRecycle;
  }
  return fs::ErrUnsafeToRecycle;
}

// Goes by token and not by subject, so it removes this very operation and no later one for the
// same container.
void removeIntent(ledger::State& state, const std::string& t) {
  std::erase_if(state.ExternalIntents, [&](const ExternalIntent& i) { return i.Token == t; });
}

// Without a stated policy, or without a provider at all, the stricter answer holds: retention must
// have elapsed.
bool requireElapsed(const extres::Provider* p) {
  const auto* policy = dynamic_cast<const extres::RetentionPolicy*>(p);
  return policy ? policy->RequireElapsedRetention() : true;
}

// Opens an operation: gives the intent its token and time, then journals it in one update that
// also checks the item or grave it was made from. Nothing may be sent to the engine before this
// has succeeded.
Error beginIntent(const Service& s, ExternalIntent& in, bool mustBeDue) {
  auto t = containers::newToken();
  if (!t) return t.error();
  // Set on the caller's copy too, because checkIntent later compares that copy with the stored
  // one.
  in.Token = *t;
  in.At = now(s);
  const Time at = in.At;
  return s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    // One open intent per subject. journaled() returns the first match, so a second one would stay
    // out of reach.
    if (journaled(state, subjectID(in))) return Error(std::string(kOperationPending));
    // One place is kept back for the audit line that settling will queue. Were the limit 100, 98
    // pending lines would let an operation begin and 99 would not.
    if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit - 1) {
      return ledger::ErrAuditBacklogFull;
    }
    if (in.Item) {
      if (!sameItem(s, state, *in.Item)) return fs::ErrUnsafeToRecycle;
      // sameItem has just found the item, so the index is valid here.
      if (mustBeDue && !state.Items[state.Index(in.Item->ID)].Due(at)) return fs::ErrUnsafeToRecycle;
    }
    if (in.Burial) {
      if (Error err = checkBurial(state, *in.Burial)) return err;
      // Checked once more inside the update, for removals only. A purge time equal to now counts
      // as elapsed.
      if (in.Operation == "rm" && requireElapsed(provider(s, in.Kind)) && in.Burial->PurgeAt > at) {
        return Error("container retention has not elapsed");
      }
    }
    state.ExternalIntents.push_back(in);
    return Error();
  });
}

// Replaces the journaled intent if it is still the one the caller holds. `in` moves on only after
// the commit, so on failure it still matches the ledger and can be checked again.
Error updateIntent(const Service& s, ExternalIntent& in,
                   const std::function<void(ExternalIntent&)>& change) {
  ExternalIntent next = in;
  change(next);
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
    *journaled(state, subjectID(in)) = next;
    return Error();
  });
  if (!err) in = std::move(next);
  return err;
}

// Records an action whose outcome the engine left open. The diagnostic then keeps later runs from
// treating the operation as settled by itself. An empty result means that nothing needed recording
// or that it was recorded, not that the action worked.
Error actionError(const Service& s, ExternalIntent& in, const Error& err) {
  if (!Is(err, contract().ActionAmbiguous)) return Error();
  ExternalIntent next = in;
  next.Diagnostic = err.Message();
  const auto* cred = credential(in);
  const std::string path = cred && !cred->Display.empty() ? cred->Display : in.Kind;
  Error updated = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
    *journaled(state, subjectID(in)) = next;
    queueAudit(state, now(s), "container-ambiguous", subjectID(in), path, next.Diagnostic);
    return Error();
  });
  if (!updated) in = std::move(next);
  return updated;
}

// Turns verdicts into errors, so callers can branch on the error alone. Present and Reclaimed pass
// without one; callers that must tell them apart read the verdict. The observation is returned
// beside an error too.
std::pair<extres::Observation, Error> verify(const Service& s, const ExternalIntent& in) {
  extres::Observation none;
  const extres::Provider* p = provider(s, in.Kind);
  if (!p) {
    none.Verdict = extres::Verdict::Unavailable;
    return {none, contract().Unavailable};
  }
  const auto* cred = credential(in);
  // A credential that fails the ledger's own check is reported as a changed identity without
  // asking the engine.
  if (!cred || !ledger::ValidExternalCredential(in.Kind, *cred)) {
    none.Verdict = extres::Verdict::Identity;
    return {none, contract().IdentityChanged};
  }
  auto [o, err] = p->Verify(storeContext(s), *cred);
  if (err) return {o, err};
  switch (o.Verdict) {
    case extres::Verdict::NotFound: return {o, contract().NotFound};
    case extres::Verdict::Identity: return {o, contract().IdentityChanged};
    case extres::Verdict::Busy:
      // The provider's explanation is used when there is one; the sentinel stands in for an empty
      // detail.
      return {o, o.Detail.empty() ? fs::ErrUnsafeToRecycle : Error(o.Detail)};
    case extres::Verdict::Unavailable: return {o, contract().Unavailable};
    default: return {o, Error()};
  }
}

// ---- The stop.

Error lose(const Service& s, Outcome& out, const ExternalIntent& in) {
  const int64_t id = subjectID(in);
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
    // The item may already be gone, for instance spared meanwhile; the loss is recorded all the
    // same. If it is there, only the resource has to match and not the revision, since a longer
    // lifespan cannot bring back a removed container.
    if (int i = state.Index(id); i >= 0) {
      const ledger::Item& item = state.Items[i];
      if (!item.External ||
          !sameCredential(provider(s, in.Kind), *item.External, *in.Item->External)) {
        return contract().IdentityChanged;
      }
      state.Items.erase(state.Items.begin() + i);
    }
    removeIntent(state, in.Token);
    ++state.Stats.ContainersLost;
    queueAudit(state, now(s), std::string(kLost), id, in.Item->Path,
               in.Kind + " removed externally on original engine");
    return Error();
  });
  if (err) return err;
  // Set after the commit, so a failed update does not report a loss that the ledger does not hold.
  out.Action = std::string(kLost);
  out.Detail = "container removed externally";
  return Error();
}

// Ends a stop that was overtaken by a change to its item: the intent goes and the item, if still
// tracked, stays as it is. `restarted` only selects the wording for the audit line and the
// outcome.
Error finishResume(const Service& s, Outcome& out, bool restarted, const ExternalIntent& in) {
  const std::string detail = restarted
                                 ? "container running after concurrent lifespan change or spare"
                                 : "latest lifespan decision preserved; initial stopped state "
                                   "retained";
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
    removeIntent(state, in.Token);
    queueAudit(state, now(s), "container-resumed", subjectID(in), in.Item->Path, detail);
    return Error();
  });
  if (err) return err;
  out.Action = std::string(kSkipped);
  out.Detail = detail;
  return Error();
}

// Handles a container still seen running after its stop was sent. The stop may yet take effect, so
// the intent is kept for a grace period before the item may be stopped again.
Error observeRunningStop(const Service& s, Outcome& out, ExternalIntent& in) {
  out.Detail = "container stop result unknown; awaiting engine completion";
  // Without knowledge of the send and the initial state there is no basis for timing the stop, and
  // a negative timeout keeps the intent waiting however long it takes.
  if (in.Phase != "sent" || !in.WasRunning || (in.StopTimeout && *in.StopTimeout < 0)) {
    return Error();
  }
  // The first sighting only starts the clock. Seen at 12:00:00 with a wait of 15 seconds, the
  // intent survives a look at 12:00:10 and is dropped by one at 12:00:15.
  if (!in.RunningSince) {
    const Time at = now(s);
    return updateIntent(s, in, [&](ExternalIntent& next) { next.RunningSince = at; });
  }
  const Duration grace = in.StopWait > Duration::zero() ? in.StopWait : Duration(15s);
  if (now(s) - *in.RunningSince < grace) return Error();
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
    // Only the intent goes. The item stays tracked with its lifespan, so a later sweep can begin a
    // new stop.
    removeIntent(state, in.Token);
    queueAudit(state, now(s), "container-stop-retry", subjectID(in), in.Item->Path,
               "container observed running across stop grace period plus transport margin; "
               "original lifespan may retry");
    return Error();
  });
  if (err) return err;
  out.Detail = "container still running after stop grace period; retry original lifespan";
  return Error();
}

// Starts a container again that was stopped although its item had changed. The journal says so
// first: if the process dies during the start, resume() finds StoppedByUs and either tries again
// or confirms that it runs.
Error restart(const Service& s, Outcome& out, ExternalIntent& in) {
  if (Error err = updateIntent(s, in, [](ExternalIntent& next) {
        next.Phase = "confirmed";
        next.StoppedByUs = true;
      })) {
    return err;
  }
  const extres::Provider* p = provider(s, in.Kind);
  Error action = p ? p->Resurrect(storeContext(s), *credential(in), {}, {}) : contract().Unavailable;
  // Returns only if the journal could not be written. An engine error stays in `action` and is
  // dealt with below.
  if (Error err = actionError(s, in, action)) return err;
  bool running = false;
  // A start that reported success counts once the engine shows the container active.
  if (!action) {
    auto [o, err] = verify(s, in);
    action = err;
    running = o.Active;
  }
  if (Is(action, contract().NotFound)) return lose(s, out, in);
  if (!action && running) return finishResume(s, out, true, in);
  // The intent stays open, so the next sweep comes back to this restart.
  out.Detail = "lifespan changed; container restart pending";
  if (action) out.Detail += ": " + action.Message();
  return Error();
}

Error resume(const Service& s, Outcome& out, ExternalIntent& in) {
  auto [o, err] = verify(s, in);
  // Comes before the diagnostic: once the container is gone, an unclear earlier action no longer
  // matters.
  if (Is(err, contract().NotFound)) return lose(s, out, in);
  if (err) {
    out.Detail = err.Message();
    return Error();
  }
  if (!in.Diagnostic.empty()) {
    out.Detail = in.Diagnostic;
    return Error();
  }
  // The stop was not sent, so there is nothing to undo.
  if (in.Phase == "prepared") return finishResume(s, out, false, in);
  // Tests whether the value is known, not whether it is true. Without it, starting the container
  // could be wrong just as leaving it stopped could be.
  if (!in.WasRunning) {
    out.Detail =
        "legacy stop lacks initial running state; verify the original container before manual "
        "recovery";
    return Error();
  }
  // A sent stop may still be under way. Closing the intent now could leave the container stopped a
  // moment later with nobody to restart it.
  if (o.Active && (in.Phase == "sent" || in.Phase.empty()) && !in.StoppedByUs) {
    return observeRunningStop(s, out, in);
  }
  // Running before and stopped now gives true and leads to a restart. Stopped before and stopped
  // now gives false, and the container is left alone. StoppedByUs with an active container means
  // that the restart already worked and needs only to be confirmed.
  const bool again = in.StoppedByUs || (*in.WasRunning && !o.Active);
  if (again && !o.Active) return restart(s, out, in);
  return finishResume(s, out, again, in);
}

// The grave keeps the item's number, so "#12" means the same container before and after. Its
// credential comes from the intent, which may hold a newer one than the ledger's item.
ledger::Burial burialOf(const Service& s, const ExternalIntent& in) {
  const ledger::Item& item = *in.Item;
  ledger::Burial b;
  b.Kind = item.Kind;
  b.External = item.External;
  b.ID = item.ID;
  b.Path = item.Path;
  b.Note = item.Note;
  b.Source = item.Source;
  b.Project = item.Project;
  b.Session = item.Session;
  b.BuriedAt = now(s);
  // Retention counts from this burial, not from the expiry: with 24 hours, a grave made at 10:00
  // can be purged at 10:00 the next day.
  b.PurgeAt = b.BuriedAt + retention(s);
  b.Reason = in.Reason == internal::kReasonBury ? std::string(internal::kReasonBury)
                                                : std::string(internal::kReasonExpired);
  return b;
}

// Decides the end of a stop inside one update. A changed item turns the intent into a resume, a
// container still running drops the intent for a retry, and otherwise the item becomes a grave.
// What follows outside the update depends on which of these was committed.
Error commitStop(const Service& s, Outcome& out, ExternalIntent& in, bool running) {
  std::optional<ExternalIntent> resumed;
  bool stillRunning = false;
  ledger::Burial made;
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    // Cleared on entry, so that the flags describe this run of the update and nothing left from
    // before.
    resumed.reset();
    stillRunning = false;
    if (Error e = checkIntent(state, in)) return e;
    if (!sameItem(s, state, *in.Item)) {
      ExternalIntent next = in;
      next.Operation = "resume";
      // A stop that went out and left the container stopped has to be undone, but only if it was
      // running before. With WasRunning false, StoppedByUs is false and resume() does not start
      // it.
      if (!running && in.Phase != "prepared") {
        next.Phase = "confirmed";
        next.StoppedByUs = in.WasRunning && *in.WasRunning;
      } else {
        next.StoppedByUs = false;
      }
      *journaled(state, subjectID(in)) = next;
      resumed = std::move(next);
      return Error();
    }
    if (running) {
      removeIntent(state, in.Token);
      stillRunning = true;
      return Error();
    }
    made = burialOf(s, in);
    // Item, grave, counter, intent and audit line change in the same update, so the container is
    // not left in both lists or in neither.
    state.Items.erase(state.Items.begin() + state.Index(made.ID));
    state.Burials.push_back(made);
    ++state.Stats.Buried;
    removeIntent(state, in.Token);
    queueAudit(state, now(s), std::string(kBuried), made.ID, made.Path,
               in.Kind + " stop confirmed; writable layer retained");
    return Error();
  });
  if (err) {
    // The engine may have stopped the container already, so the outcome asks for recovery and the
    // journal keeps the intent for the next sweep.
    out.Action = std::string(kRetry);
    out.Burial.reset();
    out.Detail = "container stop needs ledger recovery: " + err.Message();
    return err;
  }
  // The caller's intent must become the stored one before resume() runs, because its updates
  // compare the two.
  if (resumed) {
    in = *resumed;
    return resume(s, out, in);
  }
  if (stillRunning) {
    // The action remains the retry that the callers set beforehand.
    out.Detail = "container is still running; retry original lifespan";
    return Error();
  }
  out.Action = std::string(kBuried);
  out.Burial = made;
  out.Detail.clear();
  return Error();
}

// Settles a stop from what the engine shows now, both right after sending and when a sweep finds
// an old intent. Trouble with the engine is put in out.Detail and not returned, so one unreachable
// container does not end a whole sweep; returned errors come from the ledger.
Error settleStop(const Service& s, Outcome& out, ExternalIntent& in) {
  if (!in.Diagnostic.empty()) {
    out.Detail = in.Diagnostic;
    return Error();
  }
  auto [o, err] = verify(s, in);
  if (Is(err, contract().NotFound)) return lose(s, out, in);
  if (err) {
    out.Detail = err.Message();
    return Error();
  }
  // Running after "sent" may just be a slow stop, so it is watched. In the phases "prepared" and
  // "confirmed" a running container is final enough to commit.
  if (o.Active && (in.Phase == "sent" || in.Phase.empty())) return observeRunningStop(s, out, in);
  return commitStop(s, out, in, o.Active);
}

// The stop goes out with the evidence journaled just before it; gives the engine's error and
// the journal's.
std::pair<Error, Error> sendStop(const Service& s, ExternalIntent& in, bool mustBeDue) {
  Error journal;
  bool skipped = false;
  extres::MutateHooks hooks;
  hooks.BeforeSend = [&](std::string_view, std::string_view evidence) -> Error {
    extres::StopEvidence e;
    if (!evidence.empty()) {
      auto decoded = extres::DecodeStopEvidence(evidence);
      // Kept in `journal` as well as returned, so that the caller of sendStop learns of it
      // whatever the provider does with the error.
      if (!decoded) return journal = decoded.error();
      e = std::move(*decoded);
    }
    ExternalIntent next = in;
    next.Phase = "sent";
    next.WasRunning = e.Running;
    next.StopTimeout = e.StopTimeout;
    next.StopWait = e.StopWait;
    // A sighting from an earlier attempt would cut the new grace period short.
    next.RunningSince.reset();
    // The fresher credential goes into the intent's copy, from which the grave is later made; the
    // tracked item is not rewritten.
    if (e.Updated && ledger::ValidExternalCredential(in.Kind, *e.Updated)) {
      next.Item->External = *e.Updated;
    }
    const Time at = now(s);
    journal = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
      skipped = false;
      if (Error err = checkIntent(state, in)) return err;
      // The item is checked a second time because it may have been extended or spared since
      // beginIntent. For a burial on request being due plays no part, so only the identity and
      // revision count.
      if (!sameItem(s, state, *in.Item) ||
          (mustBeDue && !state.Items[state.Index(in.Item->ID)].Due(at))) {
        removeIntent(state, in.Token);
        skipped = true;
        return Error();
      }
      *journaled(state, subjectID(in)) = next;
      return Error();
    });
    if (journal) return journal;
    // The item changed or is no longer due: its intent is gone and nothing may be sent.
    if (skipped) return fs::ErrUnsafeToRecycle;
    in = next;
    return Error();
  };
  const extres::Provider* p = provider(s, in.Kind);
  Error action = p ? p->Bury(storeContext(s), *credential(in), hooks).second : contract().Unavailable;
  if (skipped) return {fs::ErrUnsafeToRecycle, Error()};
  // The hook has already written "sent", but the provider reports that nothing went out. Going
  // back to "prepared" spares the next sweep from waiting for a stop that was not made.
  if (Is(action, contract().ActionNotSent) && in.Phase == "sent") {
    journal = joinErr(journal, updateIntent(s, in, [](ExternalIntent& n) { n.Phase = "prepared"; }));
  } else if (!action) {
    // Any other error leaves the phase at "sent", which means that the result is unknown.
    journal = joinErr(journal, updateIntent(s, in, [](ExternalIntent& n) { n.Phase = "confirmed"; }));
  }
  return {action, journal};
}

}  // namespace

// Runs one stop from start to end: journal the intent, verify, send with evidence, settle. The
// outcome starts as a retry, so each path that gives up half-way leaves the item to a later sweep.
Outcome stopExternal(const Service& s, bool preview, std::string_view reason,
                     const ledger::Item& item) {
  Outcome out;
  out.Item = item;
  out.Path = item.Path;
  out.Action = std::string(kRetry);
  const extres::Provider* p = provider(s, item.Kind);
  const auto* policy = dynamic_cast<const extres::RetentionPolicy*>(p);
  // In recycle mode a provider with a retention policy must have excluded itself from that mode,
  // or the stop is refused before anything is journaled.
  if (recycleMode(s) && policy && !policy->ExcludeFromRecycleMode()) {
    out.Action = std::string(kRefused);
    out.Detail = fs::ErrUnsupported.Message();
    return out;
  }
  ExternalIntent in;
  in.Kind = item.Kind;
  in.Operation = "stop";
  in.Reason = reason == internal::kReasonBury ? std::string(internal::kReasonBury)
                                              : std::string(internal::kReasonExpired);
  in.Phase = "prepared";
  in.Item = item;
  // A preview asks the engine but writes nothing; the intent exists only in memory so that
  // verify() can be used.
  if (preview) {
    auto [o, err] = verify(s, in);
    if (err) {
      out.Detail = err.Message();
    } else {
      out.Action = std::string(kBuried);
    }
    return out;
  }
  const bool mustBeDue = reason != internal::kReasonBury;
  // Held from the intent to its settlement. The sweep settles open intents under the same lock, so
  // it does not pick up this one in the middle of its stop.
  out.err = s.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
    if (Error err = beginIntent(s, in, mustBeDue)) {
      // The item changed or is no longer due since the caller read it. That is a normal race and
      // not a failure.
      if (Is(err, fs::ErrUnsafeToRecycle)) {
        out.Action = std::string(kSkipped);
        return Error();
      }
      return err;
    }
    auto [o, err] = verify(s, in);
    if (!err) {
      auto [action, journal] = sendStop(s, in, mustBeDue);
      if (journal) return journal;
      // The phase matters: the same error after "sent" does not prove that the container was left
      // alone, so it must not be reported as skipped.
      if (Is(action, fs::ErrUnsafeToRecycle) && in.Phase == "prepared") {
        out.Action = std::string(kSkipped);
        return Error();
      }
      err = action;
    }
    if (err) {
      out.Detail = err.Message();
      if (Error rec = actionError(s, in, err)) return rec;
      // After a failed send the result is unknown, and the intent waits for a later sweep. An
      // unsent stop goes on to settleStop, which drops the intent if the container turns out to be
      // still running.
      if (in.Phase == "sent") return Error();
    }
    return settleStop(s, out, in);
  });
  return out;
}

// Works in two passes: first it settles the intents left open by earlier runs, then it stops the
// items that are due. On success `snapshot` comes back with the items of other kinds only, ready
// for the caller's own steps.
std::pair<std::vector<Outcome>, Error> sweepExternal(const Service& s, ledger::State& snapshot,
                                                     bool preview) {
  const auto ours = [](const ledger::Item& item) {
    return !item.Kind.empty() && item.Kind != "container" && item.Kind != "docker-volume";
  };
  std::vector<Outcome> outcomes;
  // An item settled in the first pass is not stopped again in the second, even if it is still due.
  std::set<int64_t> handled;
  const auto commitRetry = [&](const Outcome& out) {
    return s.Store.UpdateHot([&](ledger::State& state) -> Error {
      // While an intent is open the next sweep has to settle it first, so the retry is not written
      // to the item yet.
      for (const ExternalIntent& i : state.ExternalIntents) {
        if (subjectID(i) == out.Item.ID) return Error();
      }
      internal::commitOutcome(s, state, out);
      return Error();
    });
  };
  if (!preview) {
    Error err = s.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
      // The loop runs over a copy, because each settlement changes the stored list of intents.
      auto read = s.Store.ReadSnapshot();
      if (!read) return read.error();
      for (const ExternalIntent& open : read->ExternalIntents) {
        // Intents on graves, starts and removals, are left to the next resurrection or purge.
        if (!open.Item) continue;
        ExternalIntent in = open;
        handled.insert(in.Item->ID);
        Outcome out;
        out.Item = *in.Item;
        out.Path = in.Item->Path;
        out.Action = std::string(kRetry);
        Error step = in.Operation == "resume" ? resume(s, out, in) : settleStop(s, out, in);
        // Added before the error is looked at, so the caller also sees the step that failed.
        outcomes.push_back(out);
        if (step) return step;
        if (out.Action == kRetry) {
          if (Error e = commitRetry(out)) return e;
        }
      }
      return Error();
    });
    if (err) return {std::move(outcomes), err};
    // The first pass may have buried or dropped items, so the snapshot given by the caller is out
    // of date.
    auto fresh = s.Store.Read();
    if (!fresh) return {std::move(outcomes), fresh.error()};
    snapshot = std::move(*fresh);
  }
  jsonio::List<ledger::Item> others;
  for (const ledger::Item& item : snapshot.Items) {
    if (!ours(item)) {
      others.push_back(item);
      continue;
    }
    // An item of these kinds that is skipped here still leaves the snapshot, since it was not
    // added to `others`.
    if (handled.contains(item.ID) || !item.Due(now(s))) continue;
    Outcome out = stopExternal(s, preview, internal::kReasonExpired, item);
    outcomes.push_back(out);
    if (out.err) return {std::move(outcomes), out.err};
    if (!preview && out.Action == kRetry) {
      if (Error err = commitRetry(out)) return {std::move(outcomes), err};
    }
  }
  snapshot.Items = std::move(others);
  return {std::move(outcomes), Error()};
}

// ---- Graves.

namespace {

// Puts a failure into the result of one grave. The functions below then return no error, which
// lets the caller go on with other graves; their returned errors concern the ledger or its
// journal.
void fail(GraveResult& r, const Error& err) {
  r.Err = err;
  r.Error = err.Message();
}

// Closes a grave, counts how it ended and queues the audit line. A resurrected container gets no
// new item: it runs on untracked until someone registers it again.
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

// Tells three cases apart: an error if the ledger cannot be read, an empty optional if nothing is
// open for this grave, and otherwise a copy of the intent.
Result<std::optional<ExternalIntent>> pending(const Service& s, int64_t burialID) {
  auto state = s.Store.ReadSnapshot();
  if (!state) return Fail(state.error());
  for (const ExternalIntent& i : state->ExternalIntents) {
    if (subjectID(i) == burialID) return std::optional<ExternalIntent>(i);
  }
  return std::optional<ExternalIntent>();
}

// Applies only to a removal that recorded IDs, and only if the provider can check them; otherwise
// there is no evidence to hold against it.
Error checkRemovalEvidence(const Service& s, const ExternalIntent& in) {
  if (in.Operation != "rm" || in.RemovalIDs.empty()) return Error();
  const extres::Provider* p = provider(s, in.Kind);
  if (!p) return contract().Unavailable;
  const auto* verifier = dynamic_cast<const extres::RemovalVerifier*>(p);
  if (!verifier) return Error();
  const auto* cred = credential(in);
  if (!cred) return contract().IdentityChanged;
  return verifier->CheckRemoval(storeContext(s), *cred, in.RemovalIDs);
}

// Concludes from the engine's present state and not from what was asked. A container that is
// running is resurrected, even if the open intent was a removal. Used both right after an action
// and for an intent left by an earlier process.
Error settleGrave(const Service& s, GraveResult& r, ExternalIntent in) {
  if (!in.Diagnostic.empty()) {
    fail(r, Error(in.Diagnostic));
    return Error();
  }
  // Must come before verify(): a missing container alone would read as a finished removal, even if
  // another container vanished with it.
  if (Error err = checkRemovalEvidence(s, in)) {
    fail(r, err);
    return actionError(s, in, err);
  }
  auto [o, err] = verify(s, in);
  std::string action, detail, unsettled;
  if (Is(err, contract().NotFound)) {
    // The same absence has two meanings: after a removal the container was purged, after a start
    // it was lost.
    action = in.Operation == "rm" ? kPurged : kLost;
    detail = in.Kind + (in.Operation == "rm" ? " rm confirmed; volumes and images retained"
                                             : " removed externally on original engine");
  } else if (err) {
    fail(r, err);
    return Error();
  } else if (o.Active) {
    action = kResurrected;
    detail = "container running; resurrection confirmed";
  } else if (in.Operation == "rm" && o.Verdict == extres::Verdict::Reclaimed) {
    action = kResurrected;
    detail = "container restarted since burial; kept stopped";
  } else {
    // No action means that the grave stays and only the intent goes, so the user can simply ask
    // again. The result still carries this text as its error.
    unsettled = "container remains stopped; operation cleared for retry";
  }
  const Time at = now(s);
  Error committed = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
    // The grave must also be the one the intent was made from, or finishGrave would close it on
    // old grounds.
    if (Error e = checkBurial(state, *in.Burial)) return e;
    removeIntent(state, in.Token);
    if (!action.empty()) finishGrave(state, action, at, detail, *in.Burial);
    return Error();
  });
  if (committed) return committed;
  if (action.empty()) {
    fail(r, Error(unsettled));
    return Error();
  }
  r.Action = action;
  // An earlier step may have stored an error, such as "not found" from the engine, which the
  // settled outcome now replaces.
  r.Err = Error();
  r.Error.clear();
  if (action == kResurrected) r.Path = in.Burial->Path;
  return Error();
}

// True when the purge must not go on.
std::pair<bool, Error> reconcile(const Service& s, GraveResult& r, bool dryRun,
                                 const ledger::Burial& burial) {
  // Serves only to call verify() and is not journaled.
  ExternalIntent in;
  in.Kind = burial.Kind;
  in.Operation = "rm";
  in.Burial = burial;
  auto [o, err] = verify(s, in);
  std::string action;
  if (Is(err, contract().NotFound)) {
    // If a purge had already begun, the absence is its result; otherwise somebody else removed the
    // container.
    action = burial.PurgeIntent ? kPurged : kLost;
  } else if (err) {
    fail(r, err);
    return {true, Error()};
  } else if (o.Verdict == extres::Verdict::Reclaimed || o.Active) {
    action = kResurrected;
  }
  if (action.empty()) return {false, Error()};
  if (dryRun) {
    r.Action = action;
    return {true, Error()};
  }
  const Time at = now(s);
  Error committed = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkBurial(state, burial)) return e;
    // A grave without a purge intent must find room for its audit line; one whose purge is under
    // way is let through.
    if (!burial.PurgeIntent && ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
      return ledger::ErrAuditBacklogFull;
    }
    finishGrave(state, action, at, burial.Kind.str() + " actual state reconciled", burial);
    return Error();
  });
  if (!committed) {
    r.Action = action;
    if (action == kResurrected) r.Path = burial.Path;
  }
  // True even if the commit failed: the container is gone or running, so there is nothing left to
  // purge.
  return {true, committed};
}

}  // namespace

Error resurrectExternal(const Service& s, GraveResult& r, const ledger::Burial& burial) {
  auto open = pending(s, burial.ID);
  if (!open) return open.error();
  // An open intent is settled instead of starting anew, so a start that had already reached the
  // engine is not sent twice.
  if (*open) return settleGrave(s, r, **open);
  if (burial.PurgeIntent) {
    fail(r, Errorf("#{}: purge is in progress; retry yeld purge {}", burial.ID, burial.ID));
    return Error();
  }
  ExternalIntent in;
  in.Kind = burial.Kind;
  in.Operation = "start";
  in.Burial = burial;
  if (Error err = beginIntent(s, in, false)) return err;
  auto [o, err] = verify(s, in);
  // A container that already runs is not started again; settleGrave closes its grave as
  // resurrected.
  if (!err && !o.Active) {
    const extres::Provider* p = provider(s, in.Kind);
    err = p ? p->Resurrect(storeContext(s), *credential(in), {}, {}) : contract().Unavailable;
  }
  if (err) {
    fail(r, err);
    if (Error rec = actionError(s, in, err)) return rec;
    // "Not found" goes on to settleGrave, which records the loss and closes the grave. After any
    // other error the intent stays, and the next attempt settles it.
    if (!Is(err, contract().NotFound)) return Error();
  }
  return settleGrave(s, r, in);
}

// Settles an open intent if there is one. Otherwise it compares the grave with the engine, checks
// the retention, journals the removal and sends it, and lets settleGrave judge the result.
Error purgeExternal(const Service& s, GraveResult& r, bool dryRun) {
  const ledger::Burial burial = *r.Burial;
  auto open = pending(s, burial.ID);
  if (!open) return open.error();
  if (*open) {
    // Settling writes to the ledger, so a dry run can only report that an operation is pending.
    if (dryRun) {
      fail(r, Error(std::string(kOperationPending)));
      return Error();
    }
    return settleGrave(s, r, **open);
  }
  // Comes before the retention check on purpose: a container removed by hand one hour into a
  // retention of 24 has its grave closed as lost now and not a day later.
  if (auto [handled, err] = reconcile(s, r, dryRun, burial); handled) return err;
  const extres::Provider* p = provider(s, burial.Kind);
  if (requireElapsed(p) && burial.PurgeAt > now(s)) {
    fail(r, Errorf("#{}: container retention has not elapsed", burial.ID));
    return Error();
  }
  if (dryRun) {
    r.Action = std::string(kPurged);
    return Error();
  }
  ExternalIntent in;
  in.Kind = burial.Kind;
  in.Operation = "rm";
  in.Burial = burial;
  if (Error err = beginIntent(s, in, false)) return err;
  auto [o, err] = verify(s, in);
  // Only a stopped container that is still the buried one is removed. One that is active or was
  // restarted since skips this and is closed as resurrected by settleGrave.
  if (!err && !o.Active && o.Verdict == extres::Verdict::Present) {
    if (!p) {
      err = contract().Unavailable;
    } else {
      Error journal;
      extres::MutateHooks hooks;
      hooks.BeforeSend = [&](std::string_view, std::string_view evidence) -> Error {
        extres::RemovalEvidence e;
        if (!evidence.empty()) {
          auto decoded = extres::DecodeRemovalEvidence(evidence);
          if (!decoded) return decoded.error();
          e = std::move(*decoded);
        }
        // The IDs are committed before the removal goes out, so a process killed afterwards leaves
        // the evidence that checkRemovalEvidence needs. A failed write is returned to the
        // provider.
        journal = updateIntent(s, in, [&](ExternalIntent& next) { next.RemovalIDs = e.IDs; });
        return journal;
      };
      err = p->Purge(storeContext(s), *credential(in), {}, hooks);
      // Not a failure of the purge: the container came back to life, and settleGrave decides from
      // its current state.
      if (Is(err, contract().Restarted)) err = Error();
    }
  }
  if (err) {
    fail(r, err);
    if (Error rec = actionError(s, in, err)) return rec;
    if (!Is(err, contract().NotFound)) return Error();
  }
  return settleGrave(s, r, in);
}

// Without a provider for the kind, the ledger's own check of the credential decides instead.
Error checkExternalMutation(const Service& s, const ledger::State&, const ledger::Item& item) {
  const extres::Provider* p = provider(s, item.Kind);
  if (!item.External) return contract().IdentityChanged;
  if (p) return p->Validate(*item.External);
  return ledger::ValidExternalCredential(item.Kind, *item.External) ? Error()
                                                                    : contract().IdentityChanged;
}

// ---- Registration.

}  // namespace yeld::lifecycle::external

namespace yeld::lifecycle {

using external::contract;
using external::provider;
using external::sameCredential;

std::pair<std::optional<ledger::Item>, Error> AddExternal(const Service& caller,
                                                          std::string_view kind,
                                                          const std::string& ref,
                                                          const AddOptions& o) {
  // The engine is asked before the ledger is touched; RegisterExternal then works from the
  // credential observed here.
  const extres::Provider* p = provider(caller, kind);
  if (!p) return {std::nullopt, contract().Unavailable};
  auto cred = p->Inspect(storeContext(caller), ref);
  if (!cred) return {std::nullopt, cred.error()};
  return RegisterExternal(caller, kind, *cred, o);
}

// Checks what needs no ledger first, then does everything else in one update: graves, existing
// item, new item, audit line. An item returned together with an error means that it was committed
// and only its audit failed.
std::pair<std::optional<ledger::Item>, Error> RegisterExternal(const Service& caller,
                                                               std::string_view kind,
                                                               const extres::Credential& observed,
                                                               const AddOptions& o) {
  const extres::Provider* p = provider(caller, kind);
  if (!p) return {std::nullopt, contract().Unavailable};
  extres::Credential cred = observed;
  if (cred.Kind.empty()) cred.Kind = std::string(kind);
  // An empty kind was filled in above; a different one is refused, as is a credential the provider
  // does not validate.
  if (cred.Kind != kind || p->Validate(cred)) return {std::nullopt, contract().IdentityChanged};
  for (auto [name, value] : {std::pair<std::string_view, const std::string&>{"note", o.Note},
                             {"session", o.Session},
                             {"source", o.Source}}) {
    if (Error err = internal::ValidateMetadata(name, value)) return {std::nullopt, err};
  }
  const Time at = now(caller);
  // Expiring right now is refused, exactly 3650 days ahead is accepted.
  if (o.ExpiresAt <= at || o.ExpiresAt > at + std::chrono::days(3650)) {
    return {std::nullopt,
            Error("container lifespan must be positive and within the maximum lifespan")};
  }
  auto [tracked, notify] = trackChanges(caller);
  auto [s, flush] = internal::auditBatch(tracked, false);
  std::optional<ledger::Item> result;
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    result.reset();
    if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
      return ledger::ErrAuditBacklogFull;
    }
    // A buried container must be resurrected and not registered again, or it would be an item and
    // a grave at once.
    for (const ledger::Burial& b : state.Burials) {
      if (b.Kind == kind && b.External && sameCredential(p, *b.External, cred)) {
        return Errorf("container is buried as #{}; yeld resurrect {}", b.ID, b.ID);
      }
    }
    int index = -1;
    for (std::size_t i = 0; i < state.Items.size(); ++i) {
      const ledger::Item& item = state.Items[i];
      // Looks for the key alone; the full identity is compared next. A different resource under a
      // known key is thus refused and does not overwrite the tracked item.
      if (item.Kind == kind && item.External && item.External->Key == cred.Key) {
        index = static_cast<int>(i);
        break;
      }
    }
    if (index >= 0 && !sameCredential(p, *state.Items[index].External, cred)) {
      return contract().IdentityChanged;
    }
    if (index >= 0 && o.OnlyNew) {
      // The stored item is returned untouched, without a new revision or audit line.
      result = state.Items[index];
      return Error();
    }
    ledger::Item item;
    item.Kind = std::string(kind);
    item.External = cred;
    item.Path = cred.Display;
    item.ExpiresAt = o.ExpiresAt;
    item.Note = o.Note;
    item.Source = o.Source.empty() ? "cli" : o.Source;
    item.Project = o.Project;
    item.Session = o.Session;
    if (index >= 0) {
      const ledger::Item& old = state.Items[index];
      item.ID = old.ID;
      item.CreatedAt = old.CreatedAt;
      // The raised revision is what makes a stop already under way notice the change: sameItem
      // fails and the stop is resumed or skipped instead of ending in a grave.
      item.Rev = old.Rev + 1;
      state.Items[index] = item;
    } else {
      auto next = state.TakeID();
      if (!next) return next.error();
      item.ID = *next;
      item.CreatedAt = at;
      item.Rev = 1;
      state.Items.push_back(item);
      // Receipts are written for new items only; renewing a tracked one adds none.
      if (!o.AutoClass.empty()) {
        state.AddAutoReceipts({ledger::AutoReceipt{.ID = item.ID, .Class = o.AutoClass,
                                                   .Project = o.Project, .Session = o.Session,
                                                   .At = at}});
      }
    }
    // The time is cut to whole seconds for the audit text, so 12:00:05.7 reads 12:00:05; the item
    // keeps the exact value.
    internal::queueAudit(
        state, at, "added", item.ID, item.Path,
        "container expires " +
            jsonio::FormatTime(std::chrono::floor<std::chrono::seconds>(o.ExpiresAt)));
    result = item;
    return Error();
  });
  // Flushed after the update, so a failure here concerns the audit and leaves the committed item
  // in place.
  err = internal::joinErr(err, flush());
  notify();
  // Only errors that kept the item out of the ledger hide it from the caller.
  if (err && !internal::onlyAudit(err)) return {std::nullopt, err};
  return {result, err};
}

}  // namespace yeld::lifecycle
