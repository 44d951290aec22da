// Stopping expired containers, settling stops a killed process left behind, and restarting a
// container whose lifespan changed while its stop ran.
#include <set>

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
  const auto* policy = dynamic_cast<const extres::RetentionPolicy*>(provider(s));
  return policy ? policy->ExcludeFromRecycleMode() : true;
}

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
  out.Action = std::string(kLost);
  out.Detail = "container removed externally";
  return Error();
}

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
  if (in.Phase != "sent" || !in.WasRunning || (in.StopTimeout && *in.StopTimeout < 0)) {
    return Error();
  }
  if (!in.RunningSince) {
    const Time at = now(s);
    return updateIntent(s, in, [&](ContainerIntent& next) { next.RunningSince = at; });
  }
  Duration grace;
  const Identity* id = pinned(in);
  const int64_t base = in.StopTimeout ? *in.StopTimeout
                       : id && id->Target && id->Target->OSType == "linux" ? 10
                                                                           : 30;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 5;
  grace = base > kMax ? Duration::max() : Duration(std::chrono::seconds(base + 5));
  if (now(s) - *in.RunningSince < grace) return Error();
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
  if (!action) {
    auto [o, live, err] = verifyContainer(s, in);
    action = err;
    running = live.Running;
  }
  if (Is(action, docker::ErrContainerNotFound)) return loseContainer(s, out, in);
  if (!action && running) return finishResume(s, out, true, in);
  out.Detail = "lifespan changed; container restart pending";
  if (action) out.Detail += ": " + action.Message();
  return Error();
}

Error resumeContainer(const Service& s, Outcome& out, ContainerIntent& in) {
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
  if (!in.Diagnostic.empty()) {
    out.Detail = in.Diagnostic;
    return Error();
  }
  if (in.Phase == "prepared") return finishResume(s, out, false, in);
  if (!in.WasRunning) {
    out.Detail =
        "legacy stop lacks initial running state; verify the original container before manual "
        "recovery";
    return Error();
  }
  if (live.Running && (in.Phase == "sent" || in.Phase.empty()) && !in.StoppedByUs) {
    return observeRunningStop(s, out, in);
  }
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
  b.ID = item.ID;
  b.Path = item.Path;
  b.Note = item.Note;
  b.Source = item.Source;
  b.Project = item.Project;
  b.Session = item.Session;
  b.BuriedAt = now(s);
  b.PurgeAt = b.BuriedAt + retention(s);
  b.Reason = in.Reason == internal::kReasonBury ? std::string(internal::kReasonBury)
                                                : std::string(internal::kReasonExpired);
  return b;
}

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
    if (live.Running) {
      removeIntent(state, in.Token);
      stillRunning = true;
      return Error();
    }
    made = containerBurial(s, in);
    if (int i = state.Index(made.ID); i >= 0) state.Items.erase(state.Items.begin() + i);
    state.Burials.push_back(made);
    ++state.Stats.Buried;
    removeIntent(state, in.Token);
    queueAudit(state, now(s), std::string(kBuried), made.ID, made.Path,
               "docker stop confirmed; writable layer retained");
    return Error();
  });
  if (err) {
    out.Action = std::string(kRetry);
    out.Burial.reset();
    out.Detail = "container stop needs ledger recovery: " + err.Message();
    return err;
  }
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
  if (live.AutoRemove) {
    out.Detail = docker::ErrAutoRemove.Message();
    return Error();
  }
  if (live.Running && (in.Phase == "sent" || in.Phase.empty())) {
    return observeRunningStop(s, out, in);
  }
  return commitStop(s, out, in, live);
}

// The stop goes out with the evidence journaled just before it; gives the engine's error and
// the journal's.
std::pair<Error, Error> sendStop(const Service& s, ContainerIntent& in) {
  Error journal;
  extres::MutateHooks hooks;
  hooks.BeforeSend = [&](std::string_view, std::string_view evidence) -> Error {
    auto e = extres::DecodeStopEvidence(evidence);
    if (!e) return e.error();
    journal = updateIntent(s, in, [&](ContainerIntent& next) {
      next.Phase = "sent";
      if (!e->StartedAt.empty()) next.Item->Container->StartedAt = e->StartedAt;
      next.WasRunning = e->Running;
      next.StopTimeout = e->StopTimeout;
      next.RunningSince.reset();
    });
    return journal;
  };
  const extres::Provider* p = provider(s);
  Error action = p ? p->Bury(storeContext(s), docker::EncodeContainerCredential(*pinned(in)), hooks)
                         .second
                   : docker::ErrDockerUnavailable;
  if (Is(action, docker::ErrActionNotSent) && in.Phase == "sent") {
    journal = joinErr(journal, updateIntent(s, in, [](ContainerIntent& n) { n.Phase = "prepared"; }));
  } else if (!action) {
    journal = joinErr(journal, updateIntent(s, in, [](ContainerIntent& n) { n.Phase = "confirmed"; }));
  }
  return {action, journal};
}

}  // namespace

Outcome stopContainer(const Service& s, bool preview, std::string_view reason,
                      const ledger::Item& item) {
  Outcome out;
  out.Item = item;
  out.Path = item.Path;
  out.Action = std::string(kRetry);
  if (recycleMode(s) && !excludedFromRecycle(s)) {
    out.Action = std::string(kRefused);
    out.Detail = fs::ErrUnsupported.Message();
    return out;
  }
  ContainerIntent in;
  in.Operation = "stop";
  in.Reason = reason == internal::kReasonBury ? std::string(internal::kReasonBury)
                                              : std::string(internal::kReasonExpired);
  in.Phase = "prepared";
  in.Item = item;
  if (preview) {
    auto [o, live, err] = verifyContainer(s, in);
    if (!err && live.AutoRemove) err = docker::ErrAutoRemove;
    if (err) {
      out.Detail = err.Message();
    } else {
      out.Action = std::string(kBuried);
    }
    return out;
  }
  const bool mustBeDue = reason != internal::kReasonBury;
  out.err = s.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
    if (Error err = bindContainer(s, in)) {
      out.Detail = err.Message();
      return Error();
    }
    if (Error err = beginIntent(s, in, mustBeDue)) {
      if (Is(err, fs::ErrUnsafeToRecycle)) {
        out.Action = std::string(kSkipped);
        return Error();
      }
      return err;
    }
    auto [o, live, err] = verifyContainer(s, in);
    if (!err && live.AutoRemove) err = docker::ErrAutoRemove;
    if (!err) {
      auto [action, journal] = sendStop(s, in);
      if (journal) return journal;
      err = action;
    }
    if (err) {
      out.Detail = err.Message();
      if (Error rec = actionError(s, in, err)) return rec;
      if (in.Phase == "sent") return Error();
      // Nothing reached the engine: the stop is settled now.
    }
    return settleStop(s, out, in);
  });
  return out;
}

namespace {

Error commitRetry(const Service& s, const Outcome& out) {
  return s.Store.UpdateHot([&](ledger::State& state) -> Error {
    for (const ContainerIntent& i : state.ContainerIntents) {
      if (subjectID(i) == out.Item.ID) return Error();
    }
    internal::commitOutcome(s, state, out);
    return Error();
  });
}

}  // namespace

std::pair<std::vector<Outcome>, Error> sweepContainers(const Service& s, ledger::State& snapshot,
                                                       bool preview) {
  std::vector<Outcome> outcomes;
  std::set<int64_t> handled;
  if (!preview) {
    Error err = s.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
      auto read = s.Store.ReadSnapshot();
      if (!read) return read.error();
      for (const ContainerIntent& journaled : read->ContainerIntents) {
        if (!journaled.Item) continue;
        ContainerIntent in = journaled;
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
    auto fresh = s.Store.Read();
    if (!fresh) return {std::move(outcomes), fresh.error()};
    snapshot = std::move(*fresh);
  }
  jsonio::List<ledger::Item> others;
  for (const ledger::Item& item : snapshot.Items) {
    if (item.Kind != "container") {
      others.push_back(item);
      continue;
    }
    if (handled.contains(item.ID) || !item.Due(now(s))) continue;
    Outcome out = stopContainer(s, preview, internal::kReasonExpired, item);
    outcomes.push_back(out);
    if (out.err) return {std::move(outcomes), out.err};
    if (!preview && out.Action == kRetry) {
      if (Error err = commitRetry(s, out)) return {std::move(outcomes), err};
    }
  }
  snapshot.Items = std::move(others);
  return {std::move(outcomes), Error()};
}

Error checkMutation(const Service& s, const ledger::State&, const ledger::Item& item) {
  if (const extres::Provider* p = provider(s); p && item.Container) {
    return p->Validate(docker::EncodeContainerCredential(*item.Container));
  }
  if (item.Container && item.Container->Valid()) return Error();
  return docker::ErrIdentityChanged;
}

}  // namespace yeld::lifecycle::containers
