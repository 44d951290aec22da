/*
 * Works off the ledger's queue of deferred observations and collects what a session leaves behind.
 * Each observation goes through applyObservation, which decides it with the engine and records the
 * completion; only then is it acknowledged. With a resident store this happens in batches that
 * commit as a whole, otherwise one observation at a time. The finish functions replay first, so
 * that the leftovers are computed from an up-to-date ledger.
 */
#include "hook/replay.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/store.h"
#include "core/lifecycle/proposals/observations.h"
#include "project/project.h"

namespace yeld::hook {

namespace {

// Both limits are inclusive: the twentieth recorded attempt or an age of exactly seven days is
// already too much.
constexpr int64_t kMaxAttempts = 20;
constexpr auto kMaxAge = std::chrono::hours(24 * 7);
// Observations decided in one ledger commit by the daemon.
constexpr std::size_t kBatchSize = 32;

// In a batch of the daemon: the observation needs another try, which the batch cannot count (it
// commits all or nothing); the batch is redone one by one and the try counted there.
struct decisionRetry {
  // The bare cause, which retryBatch takes out to count and report the try.
  Error err;
  std::string Message() const { return err.Message(); }
  std::vector<Error> Causes() const { return {err}; }
};

// A set err asks for another try. Otherwise the observation is done, with reason saying why
// nothing was registered, or empty when it was.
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
  if (Error err = lifecycle::CheckObservation(engine.Svc, &o)) {
    // A path that is gone or may not be recycled will not improve with another try, so it
    // completes with the message as its reason.
    if (Is(err, fs::ErrNotFound) || Is(err, fs::ErrUnsafeToRecycle)) return {err.Message(), Error()};
    return {"", err};
  }
  registration::Engine::Locations locations;
  registration::Options options;
  options.Session = o.Session;
  options.Observed = o;
  options.Written = true;
  registration::Observed observed = engine.observe({o.Path}, locations, options);
  // One path was passed in, so the first decision is the one for it. Any action other than
  // registered, proposed or skipped falls through to an error and thus another try.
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
  // Already completed, for instance when an earlier replay stopped before the acknowledgement.
  // Success lets the caller acknowledge it without deciding again.
  if (state->ObservationCompleted(&o)) return Error();
  completion c = observationDecision(engine, o);
  // Inside a batch a count would be lost with the uncommitted changes, so the error goes up to be
  // counted outside.
  if (c.err && store.ResidentReplay()) return Error::Typed(decisionRetry{c.err});
  if (c.err) {
    Error counted = store.RetryObservation(o, engine.now(), c.err).second;
    return Join({Wrapf(c.err, "observe {}", o.Path), counted});
  }
  // Deciding may have changed the ledger, so the first state is out of date.
  state = store.ReadHot();
  if (!state) return state.error();
  if (state->ObservationCompleted(&o)) return Error();
  return store.CompleteObservation(o, engine.now(), c.reason);
}

// Decides the batch in one optimistic replay of the ledger, then delivers the audit lines it
// queued and acknowledges its observations; nothing is acknowledged when either fails.
Error commitBatch(const registration::Engine& engine, std::span<const ledger::Observation> batch) {
  const ledger::Store& store = engine.Svc.Store;
  Error replayed = store.ReplayBatch([&](const ledger::Store& bound) -> Error {
    // A fresh copy for each run of the callback, bound to the batch's store. AfterChange is
    // cleared on the copy so that it does not fire for changes that are not committed yet.
    registration::Engine copy = engine;
    copy.Svc.Store = bound;
    copy.Svc.AfterChange = nullptr;
    for (const ledger::Observation& o : batch) {
      if (Error err = applyObservation(copy, o)) return err;
    }
    return Error();
  });
  if (replayed) return replayed;
  // Before the acknowledgements: if this fails, the observations stay queued and the next replay
  // finds them completed.
  if (Error flushed = store.FlushAudit()) return flushed;
  std::vector<Error> errs;
  for (const ledger::Observation& o : batch) errs.push_back(store.AcknowledgeObservation(o));
  return Join(std::move(errs));
}

// The batch one observation at a time, each try that needs another counted.
Error retryBatch(const registration::Engine& engine, std::span<const ledger::Observation> batch) {
  const ledger::Store& store = engine.Svc.Store;
  std::vector<Error> errs;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A batch of one, so a failure here undoes no other observation's work.
    Error err = commitBatch(engine, batch.subspan(i, 1));
    if (const decisionRetry* retry = As<decisionRetry>(err)) {
      // Copied because retry points into err.
      const Error cause = retry->err;
      Error counted = store.RetryObservation(batch[i], engine.now(), cause).second;
      errs.push_back(Join({Wrapf(cause, "observe {}", batch[i].Path), counted}));
    } else if (err) {
      errs.push_back(err);
    }
  }
  return Join(std::move(errs));
}

Error replayBatches(const registration::Engine& engine,
                    const std::vector<ledger::Observation>& waiting) {
  std::vector<Error> errs;
  const std::span<const ledger::Observation> all(waiting);
  for (std::size_t at = 0; at < all.size(); at += kBatchSize) {
    const auto batch = all.subspan(at, std::min(kBatchSize, all.size() - at));
    Error err = commitBatch(engine, batch);
    if (!err) continue;
    // With 40 waiting and number 35 (from 0) needing a retry, 0 to 31 commit together and 32 to 39
    // are redone singly. Any other error ends the loop and leaves the rest queued.
    if (As<decisionRetry>(err) != nullptr) {
      errs.push_back(retryBatch(engine, batch));
      continue;
    }
    errs.push_back(err);
    break;
  }
  return Join(std::move(errs));
}

}  // namespace

Error replayObservations(registration::Engine& engine) {
  const ledger::Store& store = engine.Svc.Store;
  auto [waiting, read_err] = store.DeferredObservations();
  // A read error is reported with the rest, but whatever was returned is still replayed.
  std::vector<Error> errs{read_err};
  if (store.ResidentReplay()) {
    errs.push_back(replayBatches(engine, waiting));
    return Join(std::move(errs));
  }
  for (const ledger::Observation& o : waiting) {
    if (Error done = store.Context().Err()) {
      errs.push_back(done);
      break;
    }
    Error err = applyObservation(engine, o);
    if (!err) err = store.AcknowledgeObservation(o);
    if (err) {
      errs.push_back(err);
      // Other errors concern one observation, and the loop goes on to the next.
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
  // Neither a failed replay nor a failure to record the warning keeps the leftovers from being
  // collected.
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
  registration::Notices out;
  if (found->found) out = FinishFiles(engine, found->Project.Root, session);
  // Containers are looked for at every finish, inside a Git project or not.
  registration::Notices containers =
      engine.ExternalLeftovers(found->found ? found->Project.Root : project, session);
  for (registration::Notice& n : containers.notices) out.notices.push_back(std::move(n));
  // The errors are joined and the notices kept, so a failure on one side does not hide what the
  // other found.
  out.err = Join({out.err, containers.err});
  return out;
}

}  // namespace yeld::hook
