#include "hook/replay.h"

#include <chrono>

#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "project/project.h"

namespace yeld::hook {

namespace {

constexpr int64_t kMaxAttempts = 20;
constexpr auto kMaxAge = std::chrono::hours(24 * 7);

// Whether the observed path still holds the observed object.
Error checkObservation(fs::FS& fs, const ledger::Observation& o) {
  if (!o.Identity) {
    return Error("observation lacks an identity: " + fs::ErrUnsafeToRecycle.Message(),
                 {fs::ErrUnsafeToRecycle});
  }
  auto now = fs.Identify(o.Path);
  if (!now) return now.error();
  const fs::Identity want = o.Identity->Normalized();
  const fs::Identity have = now->Normalized();
  if (want.Volume != have.Volume || want.Serial != have.Serial) {
    return Errorf("observed volume changed for {}; original volume may be offline", o.Path);
  }
  if (want.FileID != have.FileID) {
    return Error(fmt::format("observed object at {} changed; replacement left untouched: {}",
                             o.Path, fs::ErrUnsafeToRecycle.Message()),
                 {fs::ErrUnsafeToRecycle});
  }
  return Error();
}

struct completion {
  std::string reason;
  Error err;
};

completion observationDecision(registration::Engine& engine, const ledger::Observation& o) {
  if (o.Attempts >= kMaxAttempts) return {"", Error("observation exhausted twenty attempts")};
  if (engine.now() - o.ObservedAt >= kMaxAge) {
    return {"", Error("observation is at least seven days old")};
  }
  if (engine.Svc.FS == nullptr) return {"", Error("observation replay needs the file system")};
  if (Error err = checkObservation(*engine.Svc.FS, o)) {
    if (Is(err, fs::ErrNotFound) || Is(err, fs::ErrUnsafeToRecycle)) return {err.Message(), Error()};
    return {"", err};
  }
  registration::Engine::Locations locations;
  registration::Options options;
  options.Session = o.Session;
  options.Observed = o;
  options.Written = true;
  registration::Observed observed = engine.observe({o.Path}, locations, options);
  if (!observed.decisions.empty()) {
    const registration::Decision& d = observed.decisions.front();
    if (d.Action == registration::kRegistered || d.Action == registration::kProposed) {
      return {"", observed.err};
    }
    if (d.Action == registration::kSkipped) return {d.Reason, Error()};
  }
  return {"", Join({observed.err, Error("observation has no completed decision")})};
}

Error applyObservation(registration::Engine& engine, const ledger::Observation& o) {
  const ledger::Store& store = engine.Svc.Store;
  auto state = store.ReadHot();
  if (!state) return state.error();
  if (state->ObservationCompleted(&o)) return Error();
  completion c = observationDecision(engine, o);
  if (c.err) {
    Error counted = store.RetryObservation(o, engine.now(), c.err).second;
    return Join({Wrapf(c.err, "observe {}", o.Path), counted});
  }
  state = store.ReadHot();
  if (!state) return state.error();
  if (state->ObservationCompleted(&o)) return Error();
  return store.CompleteObservation(o, engine.now(), c.reason);
}

}  // namespace

Error replayObservations(registration::Engine& engine) {
  const ledger::Store& store = engine.Svc.Store;
  auto [waiting, read_err] = store.DeferredObservations();
  std::vector<Error> errs{read_err};
  for (const ledger::Observation& o : waiting) {
    if (Error done = store.Context().Err()) {
      errs.push_back(done);
      break;
    }
    Error err = applyObservation(engine, o);
    if (!err) err = store.AcknowledgeObservation(o);
    if (err) {
      errs.push_back(err);
      if (Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled)) break;
    }
  }
  return Join(std::move(errs));
}

Error ReplayObservations(registration::Engine& engine) {
  return engine.Svc.Store.WithObservationReplay([&] { return replayObservations(engine); });
}

registration::Notices FinishFiles(registration::Engine& engine, const std::string& project,
                                  const std::string& session) {
  if (Error err = ReplayObservations(engine)) {
    (void)engine.Svc.Store.Record(
        {ledger::Event{engine.now(), "observation replay warning", 0, project, err.Message()}});
  }
  return engine.Leftovers(project, session);
}

registration::Notices Finish(registration::Engine& engine, const std::string& project,
                             const std::string& session) {
  auto found = project::Find(project, engine.Tools);
  if (!found) return {{}, found.error()};
  if (!found->found) return {};
  return FinishFiles(engine, found->Project.Root, session);
}

}  // namespace yeld::hook
