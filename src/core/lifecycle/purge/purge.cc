// Purge runs: which graves a run takes, one by one or in batches, graves held back by pending
// manifests, the retry bookkeeping of graves that could not be purged, and the receipts.
#include "core/lifecycle/purge/purge.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/ledger/audit.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/purge/internal.h"
#include "timeutil/time.h"

namespace yeld::lifecycle {

using namespace internal;

namespace internal {

namespace {

// The receipt for work the run never reached. A null `burial` leaves Burial unset, as for a
// reference that has no result to show.
GraveResult notExecuted(std::string ref, const ledger::Burial* burial) {
  GraveResult r;
  r.Ref = std::move(ref);
  r.Action = std::string(kNotExecuted);
  if (burial) r.Burial = *burial;
  r.Error = std::string(kNotExecutedText);
  return r;
}

std::string hashRef(int64_t id) { return fmt::format("#{}", id); }

// Step 2 of resolving references: a burial ID that names no burial may be a grave still
// waiting for its burial to be verified.
Error unresolved(const Service& s, const std::string& ref, const ledger::State& state) {
  Error err = missingBurial(ref);
  // A reference that yields no burial ID cannot match a pending grave by number, so it keeps the
  // plain missing-burial error and the manifests are not scanned.
  auto id = ledger::BurialReferenceID(ref);
  if (!id || !*id) return err;
  PendingList scan = scanManifests(s, {}, state);
  for (const PendingGrave& p : scan.graves) {
    if (p.Number() == **id && p.Status == kPendingPending) {
      return Errorf("grave #{} is pending verification and cannot be purged", **id);
    }
  }
  return err;
}

// Sorts each reference into one of two outcomes that referencedReceipts relies on: a resolved one
// enters `selected` and `refIDs`, a failed one leaves a result without a Burial, found again by
// its text. A failure does not stop the references after it. "7" and "#7" for the same burial put
// one ID into `selected`, so the grave is purged once, yet both keep their own entry in `refIDs`.
void resolvePurgeRefs(const Service& s, purgeRun& run, ledger::State& state) {
  for (const std::string& ref : *run.refs) {
    auto index = findBurial(s, state, ref);
    Error err;
    if (!index) {
      // findBurial has three outcomes: an error, a negative index when nothing matches, or a
      // position in state.Burials. The first two set `err`, so the index used below is valid.
      err = index.error();
    } else if (*index < 0) {
      err = unresolved(s, ref, state);
    }
    if (err) {
      GraveResult r;
      r.Ref = ref;
      failPurge(r, err);
      run.results.push_back(std::move(r));
      continue;
    }
    const int64_t id = state.Burials[*index].ID;
    run.selected.insert(id);
    run.refIDs[ref] = id;
  }
}

// The confirmed run touches nothing its preview did not list.
bool notPreviewed(const purgeRun& run, const ledger::Burial& burial) {
  // A null `only` sets no limit, while an empty set holds back every grave.
  return run.only && !run.only->contains(burial.ID);
}

GraveResult skippedUnpreviewed(const ledger::Burial& burial) {
  GraveResult r;
  r.Ref = hashRef(burial.ID);
  r.Action = std::string(kSkipped);
  r.Burial = burial;
  r.Detail = std::string(kNotPreviewed);
  return r;
}

// Whether a pending grave holds an unfinished resurrection of the burial.
bool restorePending(const std::vector<PendingGrave>& pending, const ledger::Burial& burial) {
  return std::any_of(pending.begin(), pending.end(), [&](const PendingGrave& p) {
    return p.restore && p.Burial && p.Burial->ID == burial.ID;
  });
}

// Handles one grave on its own and adds at most one result. The checks run in a fixed order:
// preview limit, unfinished restore of a named burial, block, then purgeBurial. A returned error
// stops the run; a refusal that was recorded for retry stays in its result and lets the run go on.
Error purgeRequestedBurial(const Service& s, purgeRun& run, const std::vector<PendingGrave>& pending,
                           const std::string& block, const ledger::State& state,
                           const ledger::Burial& burial) {
  if (notPreviewed(run, burial)) {
    run.results.push_back(skippedUnpreviewed(burial));
    return Error();
  }
  const bool selected = run.selected.contains(burial.ID);
  // Only a burial named by reference goes through purgeRestoreIntent; in a run by retention or
  // over all graves, it carries on to the block and to purgeBurial.
  if (selected) {
    for (const PendingGrave& p : pending) {
      if (!p.restore || !p.Burial || p.Burial->ID != burial.ID) continue;
      GraveResult r;
      Error err = purgeRestoreIntent(s, run.dryRun, burial, p, r);
      if (err && !onlyAudit(err)) {
        r.Error = err.Message();
        r.Err = err;
      }
      run.results.push_back(std::move(r));
      // An audit-only error means the change itself stands, so it becomes a warning of the run
      // instead of ending it.
      if (onlyAudit(err)) {
        run.auditWarnings = joinErr(run.auditWarnings, err);
        return Error();
      }
      return err;
    }
  }
  if (!block.empty()) {
    // `err` is set only when the retry could not be written to the ledger; the block itself is
    // reported in `r` and the run continues.
    auto [r, err] = blockedPurge(s, block, run.dryRun, burial);
    run.results.push_back(std::move(r));
    return err;
  }
  GraveResult r;
  r.Ref = hashRef(burial.ID);
  r.Burial = burial;
  Error err = purgeBurial(s, r, selected, run.all, run.dryRun, state);
  if (err && !onlyAudit(err)) {
    r.Error = err.Message();
    // An error that purgeBurial already attached is kept, as it may be more specific than the one
    // returned.
    if (!r.Err) r.Err = err;
    run.results.push_back(std::move(r));
    return err;
  }
  if (err) run.auditWarnings = joinErr(run.auditWarnings, err);
  // A refusal left in r.Error is booked for a later try here; without one this does nothing.
  Error retry = retryPurgeResult(s, r, run.dryRun);
  // A result with no action, no error and no failed retry has nothing to tell and is dropped.
  if (!r.Action.empty() || !r.Error.empty() || retry) run.results.push_back(std::move(r));
  return retry;
}

// The receipts of a run with references: one per reference, in the order given.
std::vector<GraveResult> referencedReceipts(const purgeRun& run) {
  // Both maps point into run.results, which must not change while they are in use. emplace keeps
  // the first entry, so if a burial or a failed reference has several results, the earliest is the
  // one reported.
  std::unordered_map<int64_t, const GraveResult*> byBurial;
  std::unordered_map<std::string, const GraveResult*> byRef;
  for (const GraveResult& r : run.results) {
    if (r.Burial) {
      byBurial.emplace(r.Burial->ID, &r);
    } else {
      byRef.emplace(r.Ref, &r);
    }
  }
  std::vector<GraveResult> out;
  for (const std::string& ref : *run.refs) {
    const GraveResult* found = nullptr;
    // A resolved reference is looked up by burial ID, a failed one by its text. With "7" and "#7"
    // both resolved to 7, each gets a copy of the same result, and Ref is then set to the text the
    // caller gave.
    if (auto id = run.refIDs.find(ref); id != run.refIDs.end()) {
      if (auto r = byBurial.find(id->second); r != byBurial.end()) found = r->second;
    } else if (auto r = byRef.find(ref); r != byRef.end()) {
      found = r->second;
    }
    // No result means the run ended before this reference, for instance because the ledger could
    // not be read, or that the grave's result was dropped as empty.
    GraveResult receipt = found ? *found : notExecuted("", nullptr);
    receipt.Ref = ref;
    out.push_back(std::move(receipt));
  }
  return out;
}

std::vector<GraveResult> receipts(purgeRun& run, const Error& err) {
  if (run.refs) return referencedReceipts(run);
  // Only a stopped run needs filling up. If it took graves 3, 5 and 8 and ended with an error at
  // 5, then 3 and 5 have results and 8 is added as not executed. A run that failed before choosing
  // its graves has an empty `taken` and adds nothing.
  if (err) {
    std::set<int64_t> handled;
    for (const GraveResult& r : run.results) {
      if (r.Burial) handled.insert(r.Burial->ID);
    }
    for (const ledger::Burial& b : run.taken) {
      if (!handled.contains(b.ID)) run.results.push_back(notExecuted(std::to_string(b.ID), &b));
    }
  }
  // Hands the results over, so run.results must not be read after this call.
  return std::move(run.results);
}

}  // namespace

// A grave with a purge intent is due whatever its PurgeAt, so that an interrupted deletion is
// finished. A PurgeAt equal to `now` counts as reached. Runs that are not automatic ignore the
// retry time.
bool purgeDue(const ledger::Burial& burial, Time now, bool automatic) {
  if (!burial.PurgeIntent && burial.PurgeAt > now) return false;
  return !automatic || burial.NextPurgeAttempt <= now;
}

void recordPurgeRetry(ledger::Burial& burial, const std::string& message, Time now) {
  // The same failure already scheduled is not pushed further out.
  if (burial.NextPurgeAttempt > now && burial.LastPurgeError == message) return;
  // The count goes up before the delay is taken from it: a burial with 2 attempts becomes 3 and
  // waits backoff(3). A different message counts as a new attempt even while a retry is still
  // scheduled.
  ++burial.PurgeAttempts;
  burial.NextPurgeAttempt = now + backoff(burial.PurgeAttempts);
  burial.LastPurgeError = message;
}

// Builds the ledger change but does not run it. The change holds `copy` by reference, so the
// caller's record must outlive it. The time is fixed here, before the ledger is updated.
ledger::Change retryPurge(const Service& s, ledger::Burial& copy, std::string message) {
  const Time at = now(s);
  return [&copy, at, message = std::move(message)](ledger::State& state) -> Error {
    int index = state.BurialIndex(copy.ID);
    // A burial that has left the ledger has no retry to book, and that is not an error.
    if (index < 0) return Error();
    recordPurgeRetry(state.Burials[index], message, at);
    // Copies the ledger's record back, so the caller's result shows the new attempt count and
    // retry time.
    copy = state.Burials[index];
    return Error();
  };
}

Error retryPurgeResult(const Service& s, GraveResult& r, bool dryRun) {
  if (r.Error.empty() || !r.Burial) return Error();
  if (dryRun) {
    // A preview writes no retry; it only marks the grave as blocked.
    r.Action = std::string(kBlocked);
    return Error();
  }
  Error err = s.Store.UpdateGraveyard(retryPurge(s, *r.Burial, r.Error));
  // The ledger error follows the refusal on a new line, so the reason the grave was refused is not
  // lost.
  if (err) r.Error += "\n" + err.Message();
  return err;
}

// Reports a grave that is held back and books its retry. `burial` is taken by value because the
// retry overwrites it with the ledger's record. The second part of the pair is set only when that
// ledger write fails.
std::pair<GraveResult, Error> blockedPurge(const Service& s, const std::string& reason,
                                           bool dryRun, ledger::Burial burial) {
  GraveResult r;
  r.Action = std::string(kBlocked);
  if (!dryRun) {
    if (Error err = s.Store.UpdateGraveyard(retryPurge(s, burial, reason))) {
      r.Ref = std::to_string(burial.ID);
      r.Burial = burial;
      r.Error = reason + "\n" + err.Message();
      r.Err = err;
      return {std::move(r), err};
    }
  }
  std::string detail = reason;
  // After a real run this is the time just booked; in a preview it is whatever an earlier run
  // left, and with none the reason stands alone.
  if (!IsZero(burial.NextPurgeAttempt)) {
    detail += "; next retry " + LocalRFC3339(burial.NextPurgeAttempt);
  }
  r.Ref = hashRef(burial.ID);
  r.Burial = std::move(burial);
  r.Error = detail;
  r.Err = Error(detail);
  return {std::move(r), Error()};
}

std::map<int64_t, std::string> blockedPurges(const Service& s,
                                             const std::vector<PendingGrave>& pending,
                                             const ledger::State& state) {
  std::map<int64_t, std::string> blocks;
  for (const PendingGrave& p : pending) {
    // Pending graves in any other state do not block a purge.
    if (p.Status != kPendingUnverifiable && p.Status != kPendingIdentityMismatch) continue;
    // One manifest can block several burials. If two manifests name the same burial, the reason of
    // the later one wins.
    for (int64_t id : manifestIDs(s, state, p)) blocks[id] = p.Error;
  }
  return blocks;
}

// Chooses the graves from one reading of the ledger and purges them. purgeSelected calls it with
// graveyard.lock held. `state` is not refreshed by the updates made along the way.
Error purgeLocked(const Service& s, purgeRun& run) {
  auto read = s.Store.Read();
  if (!read) return read.error();
  ledger::State& state = *read;
  if (run.refs) resolvePurgeRefs(s, run, state);

  const Time at = now(s);
  std::set<int64_t> resuming;
  // Burials with an unfinished container or external intent join a retention run even before they
  // are due, and even when an automatic run would still wait for their retry time. With references
  // or `all` the choice is already fixed.
  if (!run.refs && !run.all) {
    for (const auto& i : state.ContainerIntents) {
      resuming.insert(i.Item ? i.Item->ID : i.Burial ? i.Burial->ID : 0);
    }
    for (const auto& i : state.ExternalIntents) {
      resuming.insert(i.Item ? i.Item->ID : i.Burial ? i.Burial->ID : 0);
    }
  }
  for (const ledger::Burial& b : state.Burials) {
    bool take = run.refs  ? run.selected.contains(b.ID)
                : run.all ? true
                          : purgeDue(b, at, run.automatic) || resuming.contains(b.ID);
    if (take) run.taken.push_back(b);
  }
  // Returning success here skips the manifest scan but still lets purgeQuotaLocked run afterwards.
  if (run.taken.empty()) return Error();

  PendingList scan = scanManifests(s, {}, state);
  const std::map<int64_t, std::string> blocks = blockedPurges(s, scan.graves, state);
  auto blockOf = [&](int64_t id) {
    auto b = blocks.find(id);
    return b == blocks.end() ? std::string() : b->second;
  };

  if (!run.automatic || run.dryRun) {
    // A real run records its plain file and folder graves in batches, as the automatic run
    // does: two ledger writes per grave would make a run over many graves grow with their
    // square. A preview writes nothing and looks at each grave on its own.
    purgeBatchMode mode;
    mode.inspect = [&](const ledger::Burial& b) {
      return inspectRequestedPurge(s, run.selected.contains(b.ID), b, state);
    };
    mode.basis = [&](const ledger::Burial& b) {
      // Being named outranks the other bases; retention is left for runs with neither references
      // nor `all`.
      return std::string(run.selected.contains(b.ID) ? kBasisSelection
                         : run.all                   ? kBasisAll
                                                     : kBasisRetention);
    };
    // Every grave batched here is a plain file or folder grave without a block.
    mode.plain = [](const ledger::Burial&) { return true; };
    // A failed grave keeps the action its own look gave it instead of being turned into "blocked"
    // at the commit. `large` lets a prefix grow from kBatchSize up to kLargestPurgePrefix, as far
    // as the owed audit events leave room.
    mode.failuresBlocked = false;
    mode.large = true;
    std::vector<ledger::Burial> plain;
    auto flush = [&]() -> Error {
      if (plain.empty()) return Error();
      PurgeResults batch = purgeBatches(s, std::exchange(plain, {}), mode, state);
      // The results are kept before the error is checked, so that receipts sees these graves as
      // handled if the run stops here.
      for (auto& r : batch.results) run.results.push_back(std::move(r));
      if (batch.err && !onlyAudit(batch.err)) return batch.err;
      run.auditWarnings = joinErr(run.auditWarnings, batch.err);
      return Error();
    };
    for (const ledger::Burial& b : run.taken) {
      const std::string block = blockOf(b.ID);
      // Batched are file graves without a block, inside the preview, and without an unfinished
      // restore if they were named. The rest need the separate handling of purgeRequestedBurial.
      if (!run.dryRun && b.IsFile() && block.empty() && !notPreviewed(run, b) &&
          !(run.selected.contains(b.ID) && restorePending(scan.graves, b))) {
        plain.push_back(b);
        continue;
      }
      // The graves gathered so far go first, which keeps the order of `taken`: with files 1 and 2,
      // a non-file grave 3 and file 4, the run purges 1 and 2 together, then 3, then 4 in the last
      // flush.
      if (Error err = flush()) return err;
      if (Error err = purgeRequestedBurial(s, run, scan.graves, block, state, b)) return err;
    }
    return flush();
  }

  std::vector<ledger::Burial> files;
  for (const ledger::Burial& b : run.taken) {
    if (b.IsFile()) {
      files.push_back(b);
      continue;
    }
    // The automatic run handles its non-file graves first and leaves the files for the batches
    // below, where `blocks` is applied. AutoPurge names no burials, so the pending list left empty
    // here would not be consulted.
    if (Error err = purgeRequestedBurial(s, run, {}, "", state, b)) return err;
  }
  PurgeResults batches = purgeExpiredBatches(s, std::move(files), blocks, state);
  for (auto& r : batches.results) run.results.push_back(std::move(r));
  return batches.err;
}

Error purgeQuotaLocked(const Service& s, purgeRun& run) {
  // A limit of zero or less means no limit. Runs with references or `all` do not evict further
  // graves.
  if (run.refs || run.all || s.options.GraveyardMaxBytes <= 0 || !s.Quota || !s.Quota->afterPurge) {
    return Error();
  }
  auto [evicted, err] = s.Quota->afterPurge(s, run.dryRun, run.results);
  for (auto& r : evicted) run.results.push_back(std::move(r));
  if (err && !onlyAudit(err)) return err;
  run.auditWarnings = joinErr(run.auditWarnings, err);
  return Error();
}

PurgeResults purgeSelected(const Service& caller, bool all, bool dryRun, bool automatic,
                           const std::vector<std::string>* refs,
                           const std::set<int64_t>* only) {
  // Once started, a run is not cancelled: it ends each grave in a state the next run resumes.
  Service base = withoutCancel(caller);
  // The set is shared through the pointer, so owners confirmed in one step are known to the later
  // ones; a set the caller brought is kept.
  if (!base.op.confirmedOwners) base.op.confirmedOwners = std::make_shared<std::set<std::string>>();
  auto [tracked, notify] = trackChanges(base);
  auto [s, flush] = auditBatch(tracked, dryRun);
  purgeRun run;
  run.all = all;
  run.dryRun = dryRun;
  run.automatic = automatic;
  if (refs) run.refs = *refs;
  run.only = only;
  // The eviction runs only if the purge ended without an error, and under the same hold of the
  // lock.
  Error err = s.Store.WithLock(ledger::kGraveyardLock, true, [&] {
    // Every grave of the run is looked at twice (before its intent and before its deletion):
    // their roots are resolved, and their owners confirmed, once for the whole run.
    graveRootsScope roots;
    if (Error failed = purgeLocked(s, run)) return failed;
    return purgeQuotaLocked(s, run);
  });
  PurgeResults out;
  out.results = receipts(run, err);
  // flush() is called here, after WithLock has returned, because the audit events must be
  // delivered outside graveyard.lock.
  out.err = Join({err, run.auditWarnings, flush()});
  notify();
  return out;
}

}  // namespace internal

PurgeResults Purge(const Service& s, bool all, bool dryRun, const std::set<int64_t>* previewed) {
  return purgeSelected(s, all, dryRun, false, nullptr, previewed);
}

PurgeResults PurgeRefs(const Service& s, const std::vector<std::string>& refs, bool dryRun,
                       const std::set<int64_t>* previewed) {
  // The pointer is set even for an empty list, so such a call purges nothing and returns no
  // receipts instead of falling back to the graves that are due.
  return purgeSelected(s, false, dryRun, false, &refs, previewed);
}

PurgeResults AutoPurge(const Service& s) {
  return purgeSelected(s, false, false, true, nullptr, nullptr);
}

}  // namespace yeld::lifecycle
