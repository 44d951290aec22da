// The expiry sweep: containers, Docker volumes and the other providers' resources first, then
// files and folders, which in graveyard mode are buried in batches of 32 and otherwise settled
// one by one. A started sweep is never cut short by its caller.
#include "core/lifecycle/tracking/sweep.h"

#include "core/ledger/audit.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/tracking/internal.h"
#include "errors/context.h"

namespace yeld::lifecycle {

using namespace internal;

// Settles due files and folders one at a time, in the order the snapshot lists them, and appends
// to the outcomes handed in. `kept` carries audit-log failures gathered so far; they never stop
// the loop and come back with the result. Any other error ends the walk at once, with the outcomes
// reached by then.
Outcomes internal::sweepItems(const Service& s, bool preview, std::vector<resolvedGraveyardRoot>& roots,
                    const std::set<int64_t>& skip, std::vector<Outcome> outcomes,
                    const ledger::State& snapshot, Error kept) {
  for (const auto& item : snapshot.Items) {
    // Only items without a Kind belong to this walk. `skip` holds the IDs the caller passed in
    // plus those recovery reported as blocked.
    if (!item.Kind.empty() || skip.count(item.ID) || !item.Due(now(s))) continue;
    if (pendingWatchBurial(snapshot, item) ||
        awaitingQuotaDecision(snapshot, s.options.GraveyardMaxBytes, item)) {
      continue;
    }
    // A preview settles the snapshot's item directly: it claims nothing, commits nothing and
    // records no event.
    if (preview) {
      outcomes.push_back(settle(s, true, kReasonExpired, roots, item));
      if (Error err = outcomes.back().err) return {std::move(outcomes), err};
      continue;
    }
    // The snapshot may be out of date by the time an item's turn comes, so the item is claimed
    // first and settled from the claimed copy. One that cannot be claimed is passed over without
    // an outcome.
    auto claimed = claim(s, item.ID);
    if (!claimed) return {std::move(outcomes), claimed.error()};
    if (!claimed->claimed) continue;
    Outcome out = settle(s, false, kReasonExpired, roots, claimed->item);
    // Stored before the commit, so that the caller still learns what was done to the file when the
    // commit fails.
    outcomes.push_back(out);
    Error committed = commit(s, out);
    if (committed && !onlyAudit(committed)) return {std::move(outcomes), committed};
    kept = joinErr(kept, committed);
    // Burials and quota refusals get no event here; a "retry", for instance, is recorded with the
    // claimed item's ID.
    if (out.Action != kBuried && out.Action != kQuotaExceeded) {
      kept = joinErr(kept, s.Store.RecordCommitted({ledger::Event{
                               now(s), out.Action, claimed->item.ID, out.Path, out.Detail}}));
    }
  }
  return {std::move(outcomes), kept};
}

namespace {

void append(std::vector<Outcome>& to, std::vector<Outcome> more) {
  for (auto& out : more) to.push_back(std::move(out));
}

// Runs the stages in order. A real sweep must hold the sweep lock on entry; a preview enters
// without it and skips the pruning and the recovery.
Outcomes sweepLocked(const Service& s, bool preview, std::set<int64_t> skip) {
  Outcomes r;
  if (!preview) {
    if (Error err = pruneAutomaticExemptions(s)) return {{}, err};
  }
  recovery report;
  Error kept;
  if (!preview) {
    RecoveryResult recovered = recoverManifests(s, {}, commit);
    r.outcomes = recovered.report.outcomes;
    if (recovered.err && !onlyAudit(recovered.err)) return {std::move(r.outcomes), recovered.err};
    kept = recovered.err;
    report = std::move(recovered.report);
    // Adding the blocked IDs here keeps the volume, batch and single-item stages below away from
    // them.
    skip.insert(report.blocked.begin(), report.blocked.end());
  }
  // Read only after recovery, so that the snapshot shared by the later stages cannot predate what
  // recovery committed.
  auto read = s.Store.Read();
  if (!read) return {std::move(r.outcomes), joinErr(kept, read.error())};
  ledger::State snapshot = std::move(*read);

  auto [containers, containerErr] = sweepContainers(s, snapshot, preview);
  append(r.outcomes, std::move(containers));
  if (containerErr) return {std::move(r.outcomes), containerErr};
  auto [volumes, volumeErr] = sweepDockerVolumes(s, snapshot, preview, skip);
  append(r.outcomes, std::move(volumes));
  if (volumeErr && !onlyAudit(volumeErr)) return {std::move(r.outcomes), volumeErr};
  kept = joinErr(kept, volumeErr);
  auto [others, otherErr] = sweepExternal(s, snapshot, preview);
  append(r.outcomes, std::move(others));
  if (otherErr) return {std::move(r.outcomes), otherErr};

  std::vector<resolvedGraveyardRoot> roots = resolveMissingGraveyardRoots(
      s, std::move(report.roots), graveyardRoots(s, {}, snapshot));

  // Batches are for real sweeps in graveyard mode. Recycle mode, and a preview in either mode,
  // goes through sweepItems instead.
  if (!recycleMode(s) && !preview) {
    BatchCommit buried = sweepBurials(s, roots, skip, snapshot);
    append(r.outcomes, std::move(buried.outcomes));
    if (buried.err && !onlyAudit(buried.err)) {
      return {std::move(r.outcomes), joinErr(kept, buried.err)};
    }
    auto [limited, limitErr] = applySweepQuota(s, std::move(r.outcomes), false);
    return {std::move(limited), joinErr(joinErr(kept, buried.err), limitErr)};
  }
  // `kept` goes in here and returns inside walked.err, which is why it is not joined again below.
  Outcomes walked = sweepItems(s, preview, roots, skip, std::move(r.outcomes), snapshot, kept);
  if (walked.err && !onlyAudit(walked.err)) return walked;
  auto [limited, limitErr] = applySweepQuota(s, std::move(walked.outcomes), preview);
  return {std::move(limited), joinErr(walked.err, limitErr)};
}

}  // namespace

Outcomes internal::sweep(const Service& caller, bool preview, std::set<int64_t> skip) {
  auto [s, flush] = auditBatch(withoutCancel(caller), preview);
  // A new set for each sweep, shared by pointer with copies of `s`, so nothing confirmed in an
  // earlier sweep carries over.
  s.op.confirmedOwners = std::make_shared<std::set<std::string>>();
  Outcomes r;
  if (preview) {
    r = sweepLocked(s, preview, std::move(skip));
  } else if (auto lock = lockSweep(s); !lock) {
    r.err = lock.error();
  } else {
    r = sweepLocked(s, preview, std::move(skip));
    (*lock)();
  }
  // The flush comes after the lock is released, and also runs when the lock was refused.
  r.err = joinErr(r.err, flush());
  return r;
}

Outcomes Sweep(const Service& s, bool preview) {
  if (preview) return sweep(s, true, {});
  // The callback is notified once the sweep has returned and let go of its lock, even if it ended
  // in an error.
  auto [tracked, notify] = trackChanges(s);
  Outcomes r = sweep(tracked, false, {});
  notify();
  return r;
}

}  // namespace yeld::lifecycle
