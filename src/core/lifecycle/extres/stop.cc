// Stopping expired containers, settling stops a killed process left behind, and restarting a
// container whose lifespan changed while its stop ran.
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/ledger/store.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/extres/internal.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "errors/context.h"

namespace yeld::lifecycle::containers {

using namespace std::chrono_literals;
using internal::kBuried;
using internal::kRefused;
using internal::kRetry;
using internal::kSkipped;
using ledger::docker::Identity;

namespace {

bool excludedFromRecycle(const Service& s) {
  // With no provider, or one that does not implement RetentionPolicy, the cast gives null and the
  // answer is true. Stops in recycle mode are thus refused only when a policy explicitly says
  // false.
  const auto* policy = dynamic_cast<const extres::RetentionPolicy*>(provider(s));
  return policy ? policy->ExcludeFromRecycleMode() : true;
}

// Closes a stop or resume whose container is gone from its engine. The item, if still listed, must
// have the same identity, and it goes together with the intent. No burial is made, as there is
// nothing left to resurrect. The intent must carry an item.
Error loseContainer(const Service& s, Outcome& out, const ContainerIntent& in) {
  const int64_t id = subjectID(in);
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
    if (int i = state.Index(id); i >= 0) {
      const ledger::Item& item = state.Items[i];
      if (!item.Container || !docker::Same(*item.Container, *pinned(in))) {
        return docker::ErrIdentityChanged;
      }
      state.Items.erase(state.Items.begin() + i);
    }
    removeIntent(state, in.Token);
    ++state.Stats.ContainersLost;
    queueAudit(state, now(s), std::string(kLost), id, in.Item->Path,
               "container removed externally on original Docker daemon");
    return Error();
  });
  if (err) return err;
  // The outcome changes after the ledger has accepted the loss; on an error it keeps what the
  // caller had set.
  out.Action = std::string(kLost);
  out.Detail = "container removed externally";
  return Error();
}

// Ends a resume by dropping the intent and leaving the item as it stands, so the newer lifespan
// decision remains in force.
Error finishResume(const Service& s, Outcome& out, bool restarted, const ContainerIntent& in) {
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

Error observeRunningStop(const Service& s, Outcome& out, ContainerIntent& in) {
  out.Detail = "container stop result unknown; awaiting engine completion";
  // Without a sent phase, a recorded running state and a finite stop timeout, no deadline can be
  // worked out. The intent then stays journaled and the outcome stays unknown.
  if (in.Phase != "sent" || !in.WasRunning || (in.StopTimeout && *in.StopTimeout < 0)) {
    return Error();
  }
  // The first sighting just notes the time; a later pass measures from it. The clock so starts
  // when the container was seen running, not when the stop was sent.
  if (!in.RunningSince) {
    const Time at = now(s);
    return updateIntent(s, in, [&](ContainerIntent& next) { next.RunningSince = at; });
  }
  Duration grace;
  const Identity* id = pinned(in);
  // The container's own stop timeout, or 10 seconds for Linux and 30 otherwise, plus a 5 second
  // margin: a timeout of 20 gives 25 seconds, an unset one on Linux 15.
  const int64_t base = in.StopTimeout ? *in.StopTimeout
                       : id && id->Target && id->Target->OSType == "linux" ? 10
                                                                           : 30;
  // Keeps base + 5 seconds within a 64-bit count of nanoseconds; larger timeouts are treated as
  // the longest possible duration instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 5;
  grace = base > kMax ? Duration::max() : Duration(std::chrono::seconds(base + 5));
  if (now(s) - *in.RunningSince < grace) return Error();
  // Past the grace period the stop is given up: the intent goes, the item stays with its lifespan,
  // and a later sweep can begin a fresh stop.
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (Error e = checkIntent(state, in)) return e;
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

Error restartContainer(const Service& s, Outcome& out, ContainerIntent& in) {
  // Journaled before the engine is asked to start the container. If the process dies in between,
  // resumeContainer finds StoppedByUs set and the container stopped, and comes back here.
  if (Error err = updateIntent(s, in, [](ContainerIntent& next) {
        next.Phase = "confirmed";
        next.StoppedByUs = true;
      })) {
    return err;
  }
  const extres::Provider* p = provider(s);
  Error action = p ? p->Resurrect(storeContext(s), docker::EncodeContainerCredential(*pinned(in)),
                                  {}, {})
                   : docker::ErrDockerUnavailable;
  if (Error err = actionError(s, in, action)) return err;
  bool running = false;
  // An accepted start is not taken as proof; the container is verified again and must be seen
  // running before the intent is closed.
  if (!action) {
    auto [o, live, err] = verifyContainer(s, in);
    action = err;
    running = live.Running;
  }
  if (Is(action, docker::ErrContainerNotFound)) return loseContainer(s, out, in);
  if (!action && running) return finishResume(s, out, true, in);
  // The intent remains in the journal, so the next sweep tries the restart again.
  out.Detail = "lifespan changed; container restart pending";
  if (action) out.Detail += ": " + action.Message();
  return Error();
}

Error resumeContainer(const Service& s, Outcome& out, ContainerIntent& in) {
  // Binding and verification problems become the outcome's detail and not an error, because a
  // returned error ends the whole sweep.
  if (Error err = bindContainer(s, in)) {
    out.Detail = err.Message();
    return Error();
  }
  auto [o, live, err] = verifyContainer(s, in);
  if (Is(err, docker::ErrContainerNotFound)) return loseContainer(s, out, in);
  if (err) {
    out.Detail = err.Message();
    return Error();
  }
  // Checked after verification, so a container that has vanished is still settled as lost, while
  // an ambiguous one is not restarted.
  if (!in.Diagnostic.empty()) {
    out.Detail = in.Diagnostic;
    return Error();
  }
  // A prepared phase means no stop went out, so there is nothing to undo.
  if (in.Phase == "prepared") return finishResume(s, out, false, in);
  if (!in.WasRunning) {
    out.Detail =
        "legacy stop lacks initial running state; verify the original container before manual "
        "recovery";
    return Error();
  }
  // The stop was sent and the container still runs, so the engine may yet carry it out. Closing
  // the resume now could leave the container stopped against the newer decision.
  if (live.Running && (in.Phase == "sent" || in.Phase.empty()) && !in.StoppedByUs) {
    return observeRunningStop(s, out, in);
  }
  // Restarts what this stop brought down: running before and stopped now gives a restart, stopped
  // before and still stopped gives none. If StoppedByUs is set and the container already runs, the
  // resume is closed as restarted.
  const bool restart = in.StoppedByUs || (*in.WasRunning && !live.Running);
  if (restart && !live.Running) return restartContainer(s, out, in);
  return finishResume(s, out, restart, in);
}

// The burial a committed stop makes.
ledger::Burial containerBurial(const Service& s, const ContainerIntent& in) {
  const ledger::Item& item = *in.Item;
  ledger::Burial b;
  b.Kind = "container";
  b.Container = *item.Container;
  // The burial keeps the item's ID, which lets the journal and later graveyard steps refer to the
  // same subject.
  b.ID = item.ID;
  b.Path = item.Path;
  b.Note = item.Note;
  b.Source = item.Source;
  b.Project = item.Project;
  b.Session = item.Session;
  b.BuriedAt = now(s);
  // From this time on, beginIntent accepts an "rm" for the burial.
  b.PurgeAt = b.BuriedAt + retention(s);
  b.Reason = in.Reason == internal::kReasonBury ? std::string(internal::kReasonBury)
                                                : std::string(internal::kReasonExpired);
  return b;
}

// Decides in one update between three results: the item changed meanwhile and the stop becomes a
// resume, the container still runs and the intent is dropped, or the item moves to the graveyard.
Error commitStop(const Service& s, Outcome& out, ContainerIntent& in, const docker::Container& live) {
  std::optional<ContainerIntent> resume;
  bool stillRunning = false;
  ledger::Burial made;
  Error err = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    resume.reset();
    stillRunning = false;
    if (Error e = checkIntent(state, in)) return e;
    if (!sameItem(state, *in.Item)) {
      ContainerIntent next = in;
      next.Operation = "resume";
      // If the stop took effect, StoppedByUs records whether the container had been running, which
      // is what makes resumeContainer start it again. If it still runs or the stop was not sent,
      // there is nothing to restart.
      if (!live.Running && in.Phase != "prepared") {
        next.Phase = "confirmed";
        next.StoppedByUs = in.WasRunning && *in.WasRunning;
      } else {
        next.StoppedByUs = false;
      }
      for (ContainerIntent& j : state.ContainerIntents) {
        if (j.Token == in.Token) j = next;
      }
      resume = std::move(next);
      return Error();
    }
    // settleStop has already diverted running containers with a sent or empty phase, so a prepared
    // or confirmed stop arrives here. Dropping the intent leaves the item free for another try.
    if (live.Running) {
      removeIntent(state, in.Token);
      stillRunning = true;
      return Error();
    }
    made = containerBurial(s, in);
    // Item out, burial in and intent removed belong to one update; split up, a kill between them
    // could leave the container in both lists or in neither.
    if (int i = state.Index(made.ID); i >= 0) state.Items.erase(state.Items.begin() + i);
    state.Burials.push_back(made);
    ++state.Stats.Buried;
    removeIntent(state, in.Token);
    queueAudit(state, now(s), std::string(kBuried), made.ID, made.Path,
               "docker stop confirmed; writable layer retained");
    return Error();
  });
  // The container may be stopped by now although the ledger does not say so. The failed update
  // leaves the intent journaled, and a later sweep settles it from there.
  if (err) {
    out.Action = std::string(kRetry);
    out.Burial.reset();
    out.Detail = "container stop needs ledger recovery: " + err.Message();
    return err;
  }
  // The resume runs after the update has closed, since it talks to the engine and makes ledger
  // updates of its own.
  if (resume) {
    in = *resume;
    return resumeContainer(s, out, in);
  }
  if (stillRunning) {
    out.Detail = "container is still running; retry original lifespan";
    return Error();
  }
  out.Action = std::string(kBuried);
  out.Burial = made;
  out.Detail.clear();
  return Error();
}

Error settleStop(const Service& s, Outcome& out, ContainerIntent& in) {
  if (Error err = bindContainer(s, in)) {
    out.Detail = err.Message();
    return Error();
  }
  // Unlike in resumeContainer, the diagnostic is checked before verification, so an ambiguous
  // container is neither judged lost nor buried.
  if (!in.Diagnostic.empty()) {
    out.Detail = in.Diagnostic;
    return Error();
  }
  auto [o, live, err] = verifyContainer(s, in);
  if (Is(err, docker::ErrContainerNotFound)) return loseContainer(s, out, in);
  if (err) {
    out.Detail = err.Message();
    return Error();
  }
  // Such a container is not buried: the engine deletes it once it stops, leaving nothing to
  // retain. The intent stays pending with this detail.
  if (live.AutoRemove) {
    out.Detail = docker::ErrAutoRemove.Message();
    return Error();
  }
  // An empty phase is treated like sent: the stop may have gone out, so a running container is
  // watched and not taken for an unsent stop.
  if (live.Running && (in.Phase == "sent" || in.Phase.empty())) {
    return observeRunningStop(s, out, in);
  }
  return commitStop(s, out, in, live);
}

// The stop goes out with the evidence journaled just before it; gives the engine's error and
// the journal's. Stops sent at once share `ledger` around their journal changes.
std::pair<Error, Error> sendStop(const Service& s, ContainerIntent& in, std::mutex* ledger) {
  std::unique_lock<std::mutex> held;
  // A null mutex means a single stop with no other threads, and nothing is locked.
  auto hold = [&] {
    if (ledger) held = std::unique_lock(*ledger);
  };
  Error journal;
  extres::MutateHooks hooks;
  // Runs just before the request leaves. Writing "sent" first means a kill after this point leaves
  // an intent that says the engine may have acted. Evidence that cannot be decoded returns an
  // error with the journal untouched.
  hooks.BeforeSend = [&](std::string_view, std::string_view evidence) -> Error {
    auto e = extres::DecodeStopEvidence(evidence);
    if (!e) return e.error();
    hold();
    journal = updateIntent(s, in, [&](ContainerIntent& next) {
      next.Phase = "sent";
      if (!e->StartedAt.empty()) next.Item->Container->StartedAt = e->StartedAt;
      next.WasRunning = e->Running;
      next.StopTimeout = e->StopTimeout;
      // A time noted for an earlier attempt must not count against the grace period of this one.
      next.RunningSince.reset();
    });
    // Released before the engine's wait, so that other stops of the wave can write their journal
    // changes while this one is pending.
    if (held) held.unlock();
    return journal;
  };
  const extres::Provider* p = provider(s);
  Error action = p ? p->Bury(storeContext(s), docker::EncodeContainerCredential(*pinned(in)), hooks)
                         .second
                   : docker::ErrDockerUnavailable;
  hold();
  // The hook had journaled "sent", but the provider reports that the request did not leave, so the
  // phase goes back to prepared. With another error after sending, the phase stays "sent", as the
  // result is unknown.
  if (Is(action, docker::ErrActionNotSent) && in.Phase == "sent") {
    journal = joinErr(journal, updateIntent(s, in, [](ContainerIntent& n) { n.Phase = "prepared"; }));
  } else if (!action) {
    journal = joinErr(journal, updateIntent(s, in, [](ContainerIntent& n) { n.Phase = "confirmed"; }));
  }
  return {action, journal};
}

// One item's stop between its three steps: begun (pinned, journaled, verified), sent, finished.
struct PendingStop {
  Outcome out;
  ContainerIntent in;
  Error failed;  // the verification's or the engine's error
  // Set when the stop is over before sending; sendPending and finishStop then leave it alone.
  bool ended = false;
  Error action, journal;
};

// Holding graveyard.lock. An error is the ledger's: the caller ends on it.
Error beginStop(const Service& s, PendingStop& p, bool mustBeDue) {
  // Binding comes before beginIntent so that the intent is journaled with its target already
  // pinned. A failure here leaves no intent behind.
  if (Error err = bindContainer(s, p.in)) {
    p.out.Detail = err.Message();
    p.ended = true;
    return Error();
  }
  if (Error err = beginIntent(s, p.in, mustBeDue)) {
    p.ended = true;
    // The item was changed or is not due any more, which is an ordinary skip and not a ledger
    // failure.
    if (Is(err, fs::ErrUnsafeToRecycle)) {
      p.out.Action = std::string(kSkipped);
      return Error();
    }
    return err;
  }
  auto [o, live, err] = verifyContainer(s, p.in);
  if (!err && live.AutoRemove) err = docker::ErrAutoRemove;
  // The intent is already journaled at this point, so the error is kept for finishStop, which
  // records it and settles the intent; returning it would end the caller's whole run.
  p.failed = err;
  return Error();
}

void sendPending(const Service& s, PendingStop& p, std::mutex* ledger) {
  if (p.ended || p.failed) return;
  std::tie(p.action, p.journal) = sendStop(s, p.in, ledger);
}

Error finishStop(const Service& s, PendingStop& p) {
  if (p.ended) return Error();
  // A journal failure goes first: the caller's copy may no longer match the ledger, so nothing
  // more is settled from it.
  if (p.journal) return p.journal;
  Error err = p.failed ? p.failed : p.action;
  if (err) {
    p.out.Detail = err.Message();
    if (Error rec = actionError(s, p.in, err)) return rec;
    // After an engine error with the phase still "sent", the stop may be under way; the intent is
    // left for a later sweep.
    if (p.in.Phase == "sent") return Error();
    // Nothing reached the engine: the stop is settled now.
  }
  return settleStop(s, p.out, p.in);
}

PendingStop pendingStop(std::string_view reason, const ledger::Item& item) {
  PendingStop p;
  p.out.Item = item;
  p.out.Path = item.Path;
  // Retry is the starting action, so a path that merely adds a detail reports an unfinished stop.
  // A reason other than bury is stored as expired.
  p.out.Action = std::string(kRetry);
  p.in.Operation = "stop";
  p.in.Reason = reason == internal::kReasonBury ? std::string(internal::kReasonBury)
                                                : std::string(internal::kReasonExpired);
  p.in.Phase = "prepared";
  p.in.Item = item;
  return p;
}

}  // namespace

Outcome stopContainer(const Service& s, bool preview, std::string_view reason,
                      const ledger::Item& item) {
  PendingStop p = pendingStop(reason, item);
  if (recycleMode(s) && !excludedFromRecycle(s)) {
    p.out.Action = std::string(kRefused);
    p.out.Detail = fs::ErrUnsupported.Message();
    return p.out;
  }
  // A preview verifies the container and reports what would happen, without an intent or the
  // graveyard lock.
  if (preview) {
    auto [o, live, err] = verifyContainer(s, p.in);
    if (!err && live.AutoRemove) err = docker::ErrAutoRemove;
    if (err) {
      p.out.Detail = err.Message();
    } else {
      p.out.Action = std::string(kBuried);
    }
    return p.out;
  }
  // A requested burial may take an item before its expiry; other reasons need it to be due when
  // the intent begins.
  const bool mustBeDue = reason != internal::kReasonBury;
  // The lock covers begin, send and finish, so the engine's wait is spent holding it. No mutex is
  // needed for one stop.
  p.out.err = s.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
    if (Error err = beginStop(s, p, mustBeDue)) return err;
    sendPending(s, p, nullptr);
    return finishStop(s, p);
  });
  return p.out;
}

namespace {

Error commitRetry(const Service& s, const Outcome& out) {
  return s.Store.UpdateHot([&](ledger::State& state) -> Error {
    for (const ContainerIntent& i : state.ContainerIntents) {
      // While an intent is still journaled, the sweep settles the item from that, so no retry is
      // recorded on it. The outcome is committed once the intent is gone.
      if (subjectID(i) == out.Item.ID) return Error();
    }
    internal::commitOutcome(s, state, out);
    return Error();
  });
}

// How many due containers a sweep stops at once. Each stop is mostly waiting on the engine
// (the container's own stop wait), so a few at a time cut a long sweep to a fraction while
// keeping the engine's load small.
constexpr std::size_t kStopsAtOnce = 8;

// Stops due items a few at a time: each wave is begun and finished one item after another
// holding graveyard.lock, with its stops sent at once in between, their journal changes taken
// one at a time. A wave ends before the next begins, so a kill leaves at most one wave's
// intents to settle, each in the phase the ledger holds.
std::pair<std::vector<Outcome>, Error> stopDue(const Service& s,
                                               const std::vector<const ledger::Item*>& due) {
  std::vector<Outcome> outcomes;
  const bool refused = recycleMode(s) && !excludedFromRecycle(s);
  // With 20 due items the waves hold 8, 8 and 4.
  for (std::size_t at = 0; at < due.size(); at += kStopsAtOnce) {
    std::vector<PendingStop> wave;
    for (std::size_t k = at; k < std::min(at + kStopsAtOnce, due.size()); ++k) {
      wave.push_back(pendingStop(internal::kReasonExpired, *due[k]));
    }
    if (refused) {
      for (PendingStop& p : wave) {
        p.out.Action = std::string(kRefused);
        p.out.Detail = fs::ErrUnsupported.Message();
        outcomes.push_back(std::move(p.out));
      }
      continue;
    }
    Error failed;
    Error locked = s.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
      for (std::size_t k = 0; k < wave.size(); ++k) {
        // The wave is cut behind the failed item, which keeps its error in the outcomes; the items
        // already begun have journaled intents and must still be sent and finished.
        if (Error err = beginStop(s, wave[k], true)) {
          // The items before it go on; the ones after it are not begun.
          wave[k].out.err = failed = err;
          wave[k].ended = true;
          wave.resize(k + 1);
          break;
        }
      }
      std::mutex ledger;
      std::vector<std::thread> sending;
      // The first stop runs on this thread and the rest on their own. The wave is not resized from
      // here on, so the references the threads hold stay valid.
      for (std::size_t k = 1; k < wave.size(); ++k) {
        sending.emplace_back([&, k] { sendPending(s, wave[k], &ledger); });
      }
      sendPending(s, wave[0], &ledger);
      // finishStop reads what the threads wrote into the wave, so they must have ended first.
      for (std::thread& t : sending) t.join();
      // Every stop sent is finished, even after another's ledger failure.
      for (PendingStop& p : wave) {
        if (Error err = finishStop(s, p)) {
          p.out.err = err;
          if (!failed) failed = err;
        }
      }
      // Failures of single stops travel in `failed`, which keeps `locked` for a failure of the
      // locking itself; that one is copied to the outcomes that have no error yet.
      return Error();
    });
    if (locked && !failed) failed = locked;
    for (PendingStop& p : wave) {
      if (locked && !p.out.err) p.out.err = locked;
      // Recorded after the graveyard lock is released, and skipped as soon as something has
      // failed.
      if (!p.out.err && p.out.Action == kRetry && !failed) failed = commitRetry(s, p.out);
      outcomes.push_back(std::move(p.out));
    }
    // Later waves are not begun after a failure, but the outcomes gathered so far are returned
    // with it.
    if (failed) return {std::move(outcomes), failed};
  }
  return {std::move(outcomes), Error()};
}

}  // namespace

std::pair<std::vector<Outcome>, Error> sweepContainers(const Service& caller,
                                                       ledger::State& snapshot, bool preview) {
  // One sweep asks the engine once for what all its stops share: the binding of each target,
  // the due containers' inspection and their namesake test (see docker::Session).
  auto session = std::make_shared<docker::Session>();
  std::vector<Identity> expected;
  for (const ledger::Item& item : snapshot.Items) {
    if (item.Kind == "container" && item.Container && item.Due(now(caller))) {
      expected.push_back(*item.Container);
    }
  }
  // The due containers are announced before the first engine call, so the session knows the whole
  // set when it is asked about one of them.
  session->Expect(expected);
  Service s = caller;
  s.Store = caller.Store.WithContext(docker::WithSession(caller.Store.Context(), session));
  std::vector<Outcome> outcomes;
  std::set<int64_t> handled;
  // Intents left in the journal are settled before new stops begin, since beginIntent refuses a
  // container that still has one.
  if (!preview) {
    Error err = s.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
      auto read = s.Store.ReadSnapshot();
      if (!read) return read.error();
      for (const ContainerIntent& journaled : read->ContainerIntents) {
        // Intents about a burial belong to the graveyard steps and are passed over.
        if (!journaled.Item) continue;
        ContainerIntent in = journaled;
        // Marked before the result is known: even if settling ends in a retry, this sweep does not
        // begin a second stop for the same item.
        handled.insert(in.Item->ID);
        Outcome out;
        out.Item = *in.Item;
        out.Path = in.Item->Path;
        out.Action = std::string(kRetry);
        Error step = in.Operation == "resume" ? resumeContainer(s, out, in) : settleStop(s, out, in);
        outcomes.push_back(out);
        if (step) return step;
        if (out.Action == kRetry) {
          if (Error e = commitRetry(s, out)) return e;
        }
      }
      return Error();
    });
    if (err) return {std::move(outcomes), err};
    // Settling may have removed or kept items, so the caller's snapshot is replaced before the due
    // ones are chosen.
    auto fresh = s.Store.Read();
    if (!fresh) return {std::move(outcomes), fresh.error()};
    snapshot = std::move(*fresh);
  }
  jsonio::List<ledger::Item> others;
  std::vector<const ledger::Item*> due;
  for (const ledger::Item& item : snapshot.Items) {
    if (item.Kind != "container") {
      others.push_back(item);
      continue;
    }
    if (handled.contains(item.ID) || !item.Due(now(s))) continue;
    if (!preview) {
      // Points into snapshot.Items, which must stay unchanged until stopDue has returned; the
      // assignment at the end comes after that.
      due.push_back(&item);
      continue;
    }
    Outcome out = stopContainer(s, preview, internal::kReasonExpired, item);
    outcomes.push_back(out);
    if (out.err) return {std::move(outcomes), out.err};
  }
  if (!due.empty()) {
    auto [stopped, err] = stopDue(s, due);
    outcomes.insert(outcomes.end(), std::make_move_iterator(stopped.begin()),
                    std::make_move_iterator(stopped.end()));
    if (err) return {std::move(outcomes), err};
  }
  // Leaves the items of other kinds for the caller's remaining steps. On an early error return the
  // containers are still in the snapshot.
  snapshot.Items = std::move(others);
  return {std::move(outcomes), Error()};
}

Error checkMutation(const Service& s, const ledger::State&, const ledger::Item& item) {
  // The provider judges the identity if there is one; without it, a container whose identity is
  // valid in itself passes. An item with no container fails.
  if (const extres::Provider* p = provider(s); p && item.Container) {
    return p->Validate(docker::EncodeContainerCredential(*item.Container));
  }
  if (item.Container && item.Container->Valid()) return Error();
  return docker::ErrIdentityChanged;
}

}  // namespace yeld::lifecycle::containers
