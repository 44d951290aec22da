// What each normalised event does between decoding and encoding: the session snapshot and start
// context, the hand-over of written files, proposals and receipts told after a tool call, the
// start of the leftover analysis and the cleanup question when the agent stops.
#include <chrono>
#include <map>
#include <optional>

#include "core/ledger/datadir.h"
#include "core/ledger/wellformed.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/proposals/exemptions.h"
#include "core/lifecycle/proposals/proposals.h"
#include "daemonipc/client.h"
#include "errors/quote.h"
#include "hook/context.h"
#include "hook/discovery.h"
#include "hook/gravenotices.h"
#include "hook/log.h"
#include "hook/pipeline.h"
#include "hook/replay.h"
#include "registration/engine.h"
#include "hook/sessions.h"
#include "pathutil/pathutil.h"
#include "project/project.h"
#include "rules/ruleset.h"

namespace yeld::hook {

namespace {

using lifecycle::Service;

constexpr auto kLedgerWait = std::chrono::seconds(1);
// Bounds the hand-over to the resident, since the host waits for the hook meanwhile.
constexpr auto kResidentWait = std::chrono::milliseconds(250);
// How far past the present session start looks for items about to expire.
constexpr auto kDueSoon = std::chrono::hours(24);

// The root is filled in only when found is true. Both keep their defaults when a lookup failed
// after a tool's use, so that case reads like a folder outside any project.
struct Project {
  std::string root;
  bool found = false;
};

// Prefers the service's own clock, so times written and compared here follow it when one is set.
Time serviceNow(const Service& s) { return s.Now ? s.Now() : SystemClock().Now(); }

// The tools keep a pointer to the environment, which therefore has to outlive them.
project::Tools toolsOf(const Engine& engine) {
  project::Tools tools;
  tools.env = &EnvOf(engine);
  return tools;
}

// The registration engine of this event, over its service; its caches live for the event.
registration::Engine registrationOf(const Engine& engine) {
  registration::Engine e = registration::Engine::For(*engine.Service);
  e.Tools = toolsOf(engine);
  e.Trust.Path = engine.TrustStore;
  e.Trust.env = &EnvOf(engine);
  return e;
}

// The readHot callback refers to the service and must not outlive it; the tracked callback carries
// its own copy of the tools.
cleanupSources sourcesOf(const Engine& engine) {
  const Service& s = *engine.Service;
  cleanupSources sources;
  sources.readHot = [&s] { return s.Store.ReadHot(); };
  sources.tracked = [tools = toolsOf(engine)](const std::string& root,
                                              const std::vector<std::string>& paths) {
    project::Project p;
    p.Root = root;
    p.Tools = tools;
    return p.TrackedBatch(paths);
  };
  return sources;
}

// ---- Observations.

void replayPending(const Engine& engine) {
  const ledger::Store& store = engine.Service->Store;
  // The probe returns an error when the store cannot be used now; the deferred observations then
  // stay where they are for a later event. A replay that fails is logged and does not stop the
  // current event.
  if (engine.Unguarded || !store.HasDeferredObservations() || store.ProbeObservationStore()) return;
  registration::Engine reg = registrationOf(engine);
  if (Error err = ReplayObservations(reg)) {
    Logf(engine.Home, "observation replay: {}", err.Message());
  }
}

// Observations of the written paths, pinned to the objects now at them. Paths that are gone or
// cannot be handled safely are passed over.
std::pair<std::vector<ledger::Observation>, Error> captureObservations(
    const Engine& engine, const Project& project, const std::vector<std::string>& paths,
    const Event& event) {
  const Service& s = *engine.Service;
  std::vector<ledger::Observation> observations;
  std::vector<Error> errs;
  std::map<std::string, std::string> roots;  // folder -> work tree root ("" when none)
  // The event's own folder was looked up already, with that answer ("" also when it failed).
  roots.emplace(event.Cwd, project.root);
  // One time is taken for the whole batch, so files written by one tool call share it.
  const Time now = serviceNow(s);
  for (const std::string& written : paths) {
    auto abs = pathutil::Abs(written);
    if (!abs) {
      errs.push_back(abs.error());
      continue;
    }
    // Without a file system there is no identity to pin, so nothing is observed and no error is
    // raised for it.
    if (s.FS == nullptr) break;
    auto identity = s.FS->Identify(*abs);
    if (!identity) {
      if (Is(identity.error(), fs::ErrNotFound) || Is(identity.error(), fs::ErrUnsafeToRecycle)) {
        continue;
      }
      errs.push_back(Wrapf(identity.error(), "capture {}", *abs));
      continue;
    }
    ledger::Observation o;
    o.Path = pathutil::Clean(*abs);
    o.Session = event.Session;
    o.Token = ledger::randomName();
    o.Identity = *identity;
    o.ObservedAt = now;
    o.Host = event.Host;
    o.Event = event.HostEvent.empty() ? event.Name : event.HostEvent;
    const std::string folder = pathutil::Dir(o.Path);
    // Each folder is looked up once per event. A failed lookup leaves the empty string in the map,
    // so ten files in such a folder still cost one attempt.
    auto [it, fresh] = roots.try_emplace(folder);
    if (fresh) {
      auto found = project::Find(folder, toolsOf(engine));
      if (found && found->found) it->second = found->Project.Root;
    }
    // A file belongs to the work tree around it, which may differ from the event's. With the event
    // in /w/p, a file in /w/other gets that folder's root if it has one, else the event's root.
    o.Project = it->second.empty() ? project.root : it->second;
    observations.push_back(std::move(o));
  }
  // Both parts can be filled: one path that fails does not lose the observations of the others.
  return {std::move(observations), Join(std::move(errs))};
}

// When handed is true the caller must not observe the files itself. When quiet is true as well, it
// also leaves out the look for something to tell.
struct handover {
  bool handed = false;
  bool quiet = false;
};

handover handedToResident(const Engine& engine, const std::vector<ledger::Observation>& observations) {
  // No daemon, mostly: its socket's absence says so at the cost of one look, where a dial would
  // make a socket, fail to connect and word an error only to drop it.
  if (daemonipc::Absent(engine.Home)) return {};
  auto [ctx, cancel] = Context::WithTimeout(Context(), kResidentWait);
  auto submitted = daemonipc::Submit(ctx, engine.Home, observations);
  cancel();
  if (submitted) return {true, submitted->quiet};
  // An unavailable resident leaves the work to the caller. After another failure, such as running
  // out of time, the observations are put in the deferred store. They count as handed over only if
  // that succeeds; otherwise the caller observes them itself.
  if (Is(submitted.error(), daemonipc::ErrUnavailable)) return {};
  return {!engine.Service->Store.DeferObservations(observations), false};
}

registration::Observed observeAvailable(const Engine& engine,
                                        const std::vector<ledger::Observation>& observations) {
  if (!observations.empty()) {
    // A store that cannot be used is reported as one retry decision per observation, in the same
    // order, because postToolContext pairs decisions with observations by index. With no
    // observations the probe is left out.
    if (Error busy = engine.Service->Store.ProbeObservationStore()) {
      registration::Observed out;
      for (const ledger::Observation& o : observations) {
        registration::Decision d;
        d.Path = o.Path;
        d.Action = registration::kRetry;
        d.Reason = busy.Message();
        out.decisions.push_back(std::move(d));
      }
      out.err = busy;
      return out;
    }
  }
  return registrationOf(engine).ObserveCaptured(observations);
}

// Whether the ledger may hold something to tell this session: a proposal it was not told of that
// concerns it, or a receipt not yet told.
bool mayTell(const ledger::State& state, const Project& project, const Event& event) {
  // These conditions have to stay in step with those of contextFrom. On false, observationContext
  // returns at once, so a proposal or receipt missed here would not be told by this event.
  const std::string key = project.found ? ledger::ProjectKey(project.root) : std::string();
  for (const ledger::Proposal& p : ExistingProposals(state.Proposals)) {
    const bool concerns =
        p.Session == event.Session || (project.found && ledger::ProjectKey(p.Project) == key);
    if (concerns &&
        std::find(p.Notified.begin(), p.Notified.end(), event.Session) == p.Notified.end()) {
      return true;
    }
  }
  // Outside a project the event's own folder stands in for the root.
  const std::string place = project.found ? project.root : event.Cwd;
  return std::any_of(state.AutoReceipts.begin(), state.AutoReceipts.end(),
                     [&](const ledger::AutoReceipt& r) {
                       return !r.Told && receiptConcerns(r, place, event.Session, project.found);
                     });
}

// The context of the notices, proposals and receipts in state that concern the event.
Prepared contextFrom(const Engine& engine, const Project& project,
                     std::vector<registration::Notice> notices, const Event& event,
                     const ledger::State& state) {
  const Service& s = *engine.Service;
  const std::string key = project.found ? ledger::ProjectKey(project.root) : std::string();
  auto notified = [&](const ledger::Proposal& p) {
    return std::find(p.Notified.begin(), p.Notified.end(), event.Session) != p.Notified.end();
  };
  for (const ledger::Proposal& p : ExistingProposals(state.Proposals)) {
    const bool concerns =
        p.Session == event.Session || (project.found && ledger::ProjectKey(p.Project) == key);
    if (!concerns || notified(p)) continue;
    // A proposal this event has just raised may be in the ledger already; without this check it
    // would be listed twice.
    if (std::any_of(notices.begin(), notices.end(),
                    [&](const registration::Notice& n) { return n.Proposal.ID == p.ID; })) {
      continue;
    }
    notices.push_back({p, false});
  }
  Prepared out;
  out.d.program = programFor(engine, event.Shell);
  for (const registration::Notice& n : notices) {
    // The loop above filtered the ledger's proposals only; the notices passed in are checked here.
    if (notified(n.Proposal)) continue;
    appendProposal(out.d, consentOf(state, n.Proposal.Project), n.Proposal);
  }
  const std::string place = project.found ? project.root : event.Cwd;
  // Receipts come after the proposals, and the state must hold the items they name, which is why
  // observationContext takes care over which read it passes on.
  appendReceipts(out.d, untoldReceipts(place, event.Session, project.found, state), place,
                 serviceNow(s));
  return out;
}

// `registered` holds the items this event registered, as committed.
Prepared observationContext(const Engine& engine, const Project& project,
                            std::vector<registration::Notice> notices, const Event& event,
                            const std::vector<ledger::Item>& registered = {}) {
  const Service& s = *engine.Service;
  // Most events have nothing to tell: that is seen without decoding the items, which only a
  // receipt to tell needs. The receipts of what this event registered name items it holds
  // already, so those too are told without decoding the rest.
  if (notices.empty()) {
    auto light = s.Store.ReadNotices();
    // A failed or empty light read is not an error here; the full read below decides.
    if (light && *light) {
      if (!mayTell(**light, project, event)) {
        Prepared out;
        out.d.program = programFor(engine, event.Shell);
        return out;
      }
      const std::string place = project.found ? project.root : event.Cwd;
      // Checks that each untold receipt concerning this event names an item just registered. If
      // the event registered item A and only A's receipt waits, the light state is enough. If an
      // earlier receipt for B waits too, B's item is not at hand and the full read is needed.
      const bool known = std::all_of(
          (*light)->AutoReceipts.begin(), (*light)->AutoReceipts.end(),
          [&](const ledger::AutoReceipt& r) {
            if (r.Told || !receiptConcerns(r, place, event.Session, project.found)) return true;
            return std::any_of(registered.begin(), registered.end(),
                               [&](const ledger::Item& item) { return item.ID == r.ID; });
          });
      // The light state is given just the registered items, so using it with another receipt
      // pending would leave that receipt without its item.
      if (known) {
        (*light)->Items.assign(registered.begin(), registered.end());
        return contextFrom(engine, project, std::move(notices), event, **light);
      }
    }
  }
  // Also the way for events that bring notices, since those skip the light read.
  auto state = s.Store.ReadCommittedHot();
  if (!state) return {{}, state.error()};
  return contextFrom(engine, project, std::move(notices), event, *state);
}

Prepared postToolContext(const Engine& engine, const HookRunner* runner, const Project& project,
                         const Event& event) {
  // For PostToolUse the resident is tried first and this process observes the files if that fails.
  // A Context event leaves the paths out, so it registers no new writes and goes on to the replay
  // and to what is waiting to be told.
  std::vector<std::string> paths;
  if (event.Name != "Context") {
    for (const std::string& p : event.Paths) {
      // With the directory /w/p, src/../a.ts becomes /w/p/a.ts; an absolute path is passed on as
      // it is.
      paths.push_back(pathutil::IsAbs(p) ? p : pathutil::Clean(pathutil::Join({event.Cwd, p})));
    }
  }
  auto [observations, capture_err] = captureObservations(engine, project, paths, event);
  // Done before the hand-over, because several branches below return early and the session's
  // record needs the writes in all of them. A failure costs the record alone and is logged.
  if (Error err = RecordWrites(engine.Home, observations)) {
    Logf(engine.Home, "record session writes: {}", err.Message());
  }
  if (event.Name == "PostToolUse" && !observations.empty()) {
    const handover h = handedToResident(engine, observations);
    if (h.handed) {
      // A capture error is still reported after a successful hand-over, since it concerns paths
      // that never became observations.
      if (capture_err || event.DeferContext || h.quiet) return {{}, capture_err};
      // The resident does the registering, so there are no notices of this event's own to pass;
      // what the ledger already holds can still be told.
      return observationContext(engine, project, {}, event);
    }
  }
  // Older deferred observations are replayed before the new ones are observed.
  replayPending(engine);
  registration::Observed observed = observeAvailable(engine, observations);
  if (observed.err) {
    std::vector<ledger::Observation> retry;
    // Picks out by index the observations that asked for a retry. The double bound guards against
    // a decision list shorter than the observations.
    for (std::size_t i = 0; i < observations.size() && i < observed.decisions.size(); ++i) {
      if (observed.decisions[i].Action == registration::kRetry) retry.push_back(observations[i]);
    }
    Error deferred = engine.Service->Store.DeferObservations(retry);
    // The background tick is started only when something asked for a retry, and after the attempt
    // to defer it.
    if (!retry.empty() && runner != nullptr && runner->RunTick) runner->RunTick();
    return {{}, Join({Join({observed.err, deferred}), capture_err})};
  }
  // The files that could be captured are registered by now, but the error takes the place of the
  // context. What was not told stays unmarked in the ledger.
  if (capture_err) return {{}, capture_err};
  // Returning nothing marks nothing as told, so the proposals and receipts remain for a later
  // event.
  if (event.DeferContext) return {};
  std::vector<ledger::Item> registered;
  // Copies the committed items, which lets observationContext tell their receipts without the full
  // read.
  for (const registration::Decision& d : observed.decisions) {
    if (d.Action == registration::kRegistered && d.Item) registered.push_back(*d.Item);
  }
  return observationContext(engine, project, std::move(observed.notices), event, registered);
}

// ---- Session start.

void earlierCleanups(const Engine& engine, const std::string& root, delivery& d) {
  for (const std::string& earlier : PendingCleanups(engine.Home, root)) {
    auto files = CleanupCandidates(engine.Home, root, earlier, sourcesOf(engine));
    if (!files) {
      Logf(engine.Home, "session cleanup for {}: {}", Quote(earlier), files.error().Message());
      continue;
    }
    // With no files left there is nothing to tell, so the session is marked at once instead of
    // coming up at the next start.
    if (files->empty()) {
      if (Error err = MarkCleanup(engine.Home, root, earlier, "told").second) {
        Logf(engine.Home, "session cleanup for {}: {}", Quote(earlier), err.Message());
      }
      continue;
    }
    // The acknowledgement is queued only if the notice was taken into the delivery. One that was
    // not taken stays pending, and acknowledgeTold writes the mark for the others.
    if (d.add(earlierCleanupNotice(*files, root))) d.cleanupAcks.push_back({root, earlier});
  }
}

Prepared sessionContext(const Engine& engine, const std::string& root, const std::string& session) {
  const Service& s = *engine.Service;
  const Time now = serviceNow(s);
  // Burials are summarised unless the mode is recycle. They decide the read too: the snapshot is
  // taken when the summary needs them, the hot state otherwise.
  const bool graves = s.options.SessionSummary && s.options.Mode != "recycle";
  auto state = graves ? s.Store.ReadSnapshot() : s.Store.ReadHot();
  if (!state) return {{}, state.error()};
  std::vector<ledger::Item> due;
  // At 10:00 on one day this asks for what falls due up to 10:00 on the next.
  if (s.options.SessionSummary) due = lifecycle::DueWithin(*state, root, now + kDueSoon);
  Prepared out;
  delivery& d = out.d;
  d.program = programFor(engine);
  rules::TrustStore trust;
  trust.Path = engine.TrustStore;
  trust.env = &EnvOf(engine);
  const rules::Loaded loaded = rules::Load(root, trust);
  // Broken project rules do not stop the session's start. The pause is logged, and told only if
  // its text fits the budget whole; a longer one is left out, not cut.
  if (loaded.err) {
    Logf(engine.Home, "project rules paused: {}", loaded.err.Message());
    std::string pause = rules::PauseDiagnostic(root, loaded.err, loaded.State);
    if (pause.size() <= kContextBudget) d.push(std::move(pause));
  }
  if (!due.empty()) d.push(expiringContext(due, root, s.options.Mode, now));
  if (graves) {
    std::string summary = graveSessionContext(state->Burials, root, session, now);
    if (!summary.empty()) d.add(std::move(summary));
  }
  s.Store.RefreshGraveNoticeIndex();
  const std::string key = ledger::ProjectKey(root);
  // The pointers refer into the state read above, so its proposal list must not change while they
  // are in use.
  std::vector<const ledger::Proposal*> ordered;
  for (const ledger::Proposal& p : state->Proposals) ordered.push_back(&p);
  auto told = [&](const ledger::Proposal* p) {
    return std::find(p->Notified.begin(), p->Notified.end(), session) != p->Notified.end();
  };
  // Puts proposals new to this session first and keeps the ledger's order within both groups: told
  // A, then new B and C become B, C, A. Those already told are repeated here, unlike after a tool
  // call.
  std::stable_partition(ordered.begin(), ordered.end(), [&](const ledger::Proposal* p) { return !told(p); });
  for (const ledger::Proposal* p : ordered) {
    // A container is matched by session as well, as its proposal may carry another project.
    const bool concerns = ledger::ProjectKey(p->Project) == key ||
                          (p->Kind == "container" && p->Session == session);
    if (!concerns) continue;
    // Proposals are checked one at a time, after the cheaper test of concern, so those of other
    // projects are not checked and the order above is kept.
    auto existing = ExistingProposals({*p});
    if (existing.empty()) continue;
    appendProposal(d, consentOf(*state, p->Project), existing.front());
  }
  appendReceipts(d, untoldReceipts(root, session, true, *state), root, now);
  if (s.options.SessionCleanup) earlierCleanups(engine, root, d);
  return out;
}

Prepared startSession(const Engine& engine, const HookRunner* runner, const Project& project,
                      const Event& event) {
  // Deferred observations are replayed before the snapshot is taken.
  replayPending(engine);
  if (runner != nullptr && runner->RunTick) runner->RunTick();
  if (!project.found) {
    // Outside a Git project only the time is kept, for the session's containers at its end.
    if (event.Cwd.empty()) return {};
    if (Error err = registrationOf(engine).SnapshotSession(event.Cwd, event.Session)) {
      return {{}, Wrap(err, "snapshot session in " + Quote(event.Cwd))};
    }
    return {};
  }
  // Comes before the test for deferred context: the snapshot is needed even when the host gets its
  // context later. If it fails, the start reports the error and gives no context.
  if (Error err = registrationOf(engine).Snapshot(project.root, event.Session)) {
    return {{}, Wrap(err, "snapshot project " + Quote(project.root))};
  }
  if (event.DeferContext) return {};
  return sessionContext(engine, project.root, event.Session);
}

// ---- Stop and session end.

Prepared stopCleanup(const Engine& engine, const std::string& root, const std::string& session) {
  // Any mark at all, be it pending, asked or told, ends this here, so a session is not asked again
  // once its mark is written.
  if (!CleanupState(engine.Home, root, session).empty()) return {};
  auto files = CleanupCandidates(engine.Home, root, session, sourcesOf(engine));
  if (!files) return {{}, files.error()};
  // No mark is written when there are no candidates, so a later Stop of the same session looks
  // again.
  if (files->empty()) return {};
  Prepared out;
  out.d.program = programFor(engine);
  out.d.push(cleanupQuestion(*files, root));
  out.d.continueAgent = true;
  // The marker is written once the question has reached the host: a failed write leaves the
  // question to a later Stop.
  out.d.askedCleanup = cleanupAck{root, session};
  return out;
}

Prepared finishSession(const Engine& engine, const HookRunner* runner, const Project& project,
                       const Event& event) {
  const bool end = event.Name == "SessionEnd";
  const bool can_start = runner != nullptr && runner->StartFinish;
  if (project.found) {
    // The background start gives no result to check. Without it a project's files are finished in
    // this process and an error goes back to the host; outside a project nothing is done in its
    // place.
    if (can_start) {
      runner->StartFinish(project.root, event.Session, end);
    } else {
      registration::Engine reg = registrationOf(engine);
      if (Error err = FinishFiles(reg, project.root, event.Session).err) {
        return {{}, Wrap(err, "finish project " + Quote(project.root))};
      }
    }
  } else if (can_start) {
    runner->StartFinish(event.Cwd, event.Session, end);
  }
  // Stop can come many times in a session, so the tick is kept for its end.
  if (end && runner != nullptr && runner->RunTick) runner->RunTick();
  // An event with StopActive set neither asks the question nor writes a mark.
  if (project.found && engine.Service->options.SessionCleanup && !event.StopActive) {
    if (event.Name == "Stop" && event.CanContinue) {
      return stopCleanup(engine, project.root, event.Session);
    }
    // A host that cannot continue the agent has no chance to ask now. The session is marked
    // pending, and the next start in this project can bring it up through earlierCleanups. An
    // existing mark is left alone, so asked or told does not fall back to pending.
    if (!event.CanContinue && CleanupState(engine.Home, project.root, event.Session).empty()) {
      if (Error err = MarkCleanup(engine.Home, project.root, event.Session, "pending").second) {
        Logf(engine.Home, "session cleanup: {}", err.Message());
      }
    }
  }
  return {};
}

}  // namespace

Prepared handleEvent(const Engine& engine, const HookRunner* runner, const Event& event) {
  // Both are needed before any work: the folder leads to the project, and the session is the key
  // for snapshots, marks and what was told.
  if (event.Cwd.empty() || event.Session.empty()) {
    return {{}, Error("payload lacks cwd or session id")};
  }
  // A workspace that is not a local folder.
  if (event.Cwd.find("://") != std::string::npos) return {};
  // With proposals off, what follows a tool's use registers nothing and ends by looking at the
  // ledger's notices; their read, the largest part of the event's work at many items, goes on
  // meanwhile.
  std::optional<ledger::NoticesAhead> ahead;
  if (engine.Service != nullptr && engine.Service->Proposals() == "off" &&
      (event.Name == "PostToolUse" || event.Name == "Context")) {
    // Held outside the branch so that it lives until the event is handled; started here, the read
    // can overlap the project discovery below.
    ahead.emplace(engine.Service->Store);
  }
  Project project;
  auto found = project::Find(event.Cwd, toolsOf(engine));
  if (found) {
    project.found = found->found;
    if (project.found) project.root = found->Project.Root;
  } else if (event.Name != "PostToolUse") {
    if (skipDiscoveryDenied(found.error())) {
      Logf(engine.Home, "skip: project discovery unavailable; event={} cwd={} reason={}",
           Quote(event.Name), Quote(event.Cwd), Quote(found.error().Message()));
      Prepared skipped;
      // An ordinary empty result would leave this flag off, so the skip is told apart from an
      // event with nothing to say.
      skipped.d.skipNotices = true;
      return skipped;
    }
    return {{}, Wrap(found.error(), "discover project from " + Quote(event.Cwd))};
  }
  if (engine.Service == nullptr) {
    // Only the background work the runner lends can run without the service.
    if (event.Name == "SessionStart" && runner != nullptr && runner->RunTick) runner->RunTick();
    if ((event.Name == "Stop" || event.Name == "SessionEnd") && runner != nullptr) {
      const bool end = event.Name == "SessionEnd";
      // The same choice of folder as in finishSession, but with no fallback in this process, since
      // finishing files there needs the service.
      if (runner->StartFinish) runner->StartFinish(project.found ? project.root : event.Cwd, event.Session, end);
      if (end && runner->RunTick) runner->RunTick();
    }
    return {};
  }
  if (event.Name == "SessionStart") return startSession(engine, runner, project, event);
  if (event.Name == "PostToolUse" || event.Name == "Context") {
    return postToolContext(engine, runner, project, event);
  }
  if (event.Name == "Stop" || event.Name == "SessionEnd") {
    return finishSession(engine, runner, project, event);
  }
  // Other event names pass through with an empty result and no error.
  return {};
}

// Marks exactly what the delivery lists as told, so it must run after the answer has reached the
// host; marking earlier would lose whatever failed to arrive. A failed mark is logged and the
// remaining ones are still tried, at the price that the unmarked text may be told again.
void acknowledgeTold(const Engine& engine, const delivery& d, const std::string& session) {
  if (!d.toldNotices.empty() && d.noticeEvent) {
    writeGraveSession(d.noticeHome, {}, d.toldNotices, *d.noticeEvent);
  }
  // From now on stopCleanup finds this mark and does not repeat the question.
  if (d.askedCleanup) {
    if (Error err = MarkCleanup(engine.Home, d.askedCleanup->root, d.askedCleanup->session, "asked").second) {
      Logf(engine.Home, "session cleanup: {}", err.Message());
    }
  }
  for (const cleanupAck& ack : d.cleanupAcks) {
    if (Error err = MarkCleanup(engine.Home, ack.root, ack.session, "told").second) {
      Logf(engine.Home, "cleanup acknowledgement: {}", err.Message());
    }
  }
  // The marks above are kept by home folder and need no service. Receipts and proposals are marked
  // through the service, so they end here without one.
  if (engine.Service == nullptr) return;
  if (Error err = lifecycle::MarkReceiptsTold(*engine.Service, d.toldReceipts)) {
    Logf(engine.Home, "receipt acknowledgement: {}", err.Message());
  }
  if (!d.toldProposals.empty()) {
    // Proposals are marked for this session alone, so another session they concern can still be
    // told of them.
    if (auto marked = lifecycle::MarkNotifiedBatch(*engine.Service, d.toldProposals, session);
        !marked) {
      Logf(engine.Home, "notification acknowledgement: {}", marked.error().Message());
    }
  }
}

}  // namespace yeld::hook
