// Burying tracked items by reference, now: the references are resolved against one reading of
// the ledger, file-system items are prepared outside every lock and committed in batches that
// never hold two overlapping paths, and the ledger is read again before a batch that follows a
// commit, so a folder's burial is seen by the items that lay inside it.
#include "core/lifecycle/tracking/bury_tracked.h"

#include <chrono>

#include <fmt/format.h>

#include "core/ledger/projectkey.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/tracking/extend.h"
#include "core/lifecycle/tracking/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/context.h"
#include "errors/scope_exit.h"

namespace yeld::lifecycle {

using namespace internal;

namespace {

constexpr auto kDirectoryGuardTime = std::chrono::seconds(30);

// `index` is the reference's position in the request and so the row it answers. `item` is a copy
// taken when the reference was resolved; a batched entry has it refreshed just before preparation.
struct trackedBurialEntry {
  std::size_t index = 0;
  std::string ref;
  ledger::Item item;
};

using Members = std::vector<std::unique_ptr<preparedBurial>>;

// What the steps of one run share. `stale` means a burial may have changed the ledger since
// `state` was read; flushTrackedBatch reads it again before preparing the next batch.
struct TrackedRun {
  const Service& s;
  std::vector<GraveResult>& rows;
  ledger::State state;
  recovery report;
  std::vector<resolvedGraveyardRoot> roots;
  bool stale = false;
};

GraveResult textRow(const std::string& ref, const std::string& action, const std::string& error) {
  GraveResult row;
  row.Ref = ref;
  row.Action = action;
  row.Error = error;
  return row;
}

// Three outcomes: an error when the reference can't be resolved, -1 when it names nothing tracked,
// otherwise a position in `state.Items` that holds only until the state is replaced. A reference
// that yields an ID is matched by ID alone and never falls through to find().
Result<int> lookupTrackedItem(const Service& s, const ledger::State& state,
                              const std::string& ref) {
  auto id = ledger::BurialReferenceID(ref);
  if (!id) return Fail(id.error());
  if (*id) {
    for (std::size_t i = 0; i < state.Items.size(); ++i) {
      if (state.Items[i].ID == **id) return static_cast<int>(i);
    }
    return -1;
  }
  auto found = find(s, state, ref);
  if (!found) return Fail(found.error());
  return found->index;
}

// The item to queue, or the row that answers the reference at once.
std::optional<ledger::Item> resolveTrackedRef(TrackedRun& run, const std::string& ref,
                                              const std::set<int64_t>& queued, GraveResult& row) {
  auto index = lookupTrackedItem(run.s, run.state, ref);
  if (!index) {
    row = textRow(ref, "", index.error().Message());
    return std::nullopt;
  }
  if (*index < 0) {
    row = textRow(ref, "", untrackedLifespanHint(run.s, run.state, ref).Message());
    return std::nullopt;
  }
  const ledger::Item& item = run.state.Items[*index];
  // Duplicates are judged by ID, not by spelling, so "#7" followed by the path of item 7 queues it
  // once and the second row says so.
  if (queued.count(item.ID)) {
    row = textRow(ref, "", fmt::format("#{} is already in this batch", item.ID));
    return std::nullopt;
  }
  if (run.report.blocked.count(item.ID)) {
    row = textRow(ref, std::string(kRetry), "unverifiable burial manifest; see yeld doctor");
    return std::nullopt;
  }
  // An empty Kind marks a file-system item. Only these are checked against the blocked graveyard
  // roots, looked up by the project key of the root their path leads to.
  if (item.Kind.empty()) {
    auto blocked =
        run.report.blockedRoots.find(ledger::ProjectKey(graveyardRoot(run.s, item.Path)));
    if (blocked != run.report.blockedRoots.end() && !blocked->second.empty()) {
      row = textRow(ref, std::string(kBlocked), blocked->second);
      return std::nullopt;
    }
  }
  return item;
}

// The recorded path stands in when the real one can't be resolved, so an item whose object has
// gone still takes part in the overlap test.
std::string realOrRecorded(const Service& s, const std::string& path) {
  auto real = s.FS->RealPath(path);
  return real ? *real : path;
}

// `batch` holds the real paths of the batch's members, each resolved once when it joined.
bool trackedBurialOverlap(const std::string& path, const std::vector<std::string>& batch) {
  for (const std::string& other : batch) {
    // Containment counts both ways: with "box" in the batch "box/inner.txt" overlaps, and with the
    // inner file there first the folder does.
    if (pathcheck::SamePath(path, other) || pathcheck::IsInside(path, other) ||
        pathcheck::IsInside(other, path)) {
      return true;
    }
  }
  return false;
}

struct PreparedBatch {
  std::vector<trackedBurialEntry> entries;
  Members members;
  Error err;
};

// Prepares members in order and stops at the first that fails. Those prepared before it are
// returned along with the error, so the caller can still commit them; entries after it keep their
// "not executed" row. `entries` and `members` grow together, so equal positions belong together.
PreparedBatch prepareTrackedBatch(TrackedRun& run, std::vector<trackedBurialEntry>& batch) {
  ParentChainScope chain;
  PreparedBatch r;
  for (auto& entry : batch) {
    // Looked up again by ID because the state may have been reread since the entry was queued:
    // positions may have shifted, or a folder's burial may have taken the item. That entry gets
    // its row and the batch goes on without it.
    int index = run.state.Index(entry.item.ID);
    if (index < 0) {
      run.rows[entry.index] =
          textRow(entry.ref, "", untrackedLifespanHint(run.s, run.state, entry.ref).Message());
      continue;
    }
    entry.item = run.state.Items[index];
    auto member = prepareTrackedItemBurial(run.s, run.roots, run.state, entry.item, kReasonBury);
    if (member->out.err) {
      auto [row, err] = finishBuryRef(run.s, entry.ref, true, entry.item, member->out);
      run.rows[entry.index] = std::move(row);
      r.err = err;
      return r;
    }
    r.entries.push_back(entry);
    r.members.push_back(std::move(member));
  }
  return r;
}

// Outcomes are matched to entries by position, so the two lists must keep the same order. A row is
// written for each outcome, failed ones included, but only outcomes that carry a burial have their
// sizes saved.
Error commitTrackedBatch(TrackedRun& run, PreparedBatch& prepared) {
  BatchCommit committed = commitBurialBatch(run.s, prepared.members, nullptr, kReasonBury);
  std::vector<ledger::Burial> burials;
  for (std::size_t i = 0; i < committed.outcomes.size() && i < prepared.entries.size(); ++i) {
    const trackedBurialEntry& entry = prepared.entries[i];
    const Outcome& out = committed.outcomes[i];
    run.rows[entry.index] = finishBuryRef(run.s, entry.ref, true, entry.item, out).first;
    if (out.Burial) burials.push_back(*out.Burial);
  }
  if (burials.empty()) return committed.err;
  // Goes through withoutCancel because the graves are already committed at this point; a cancelled
  // caller should not cost them their sizes.
  Error saved =
      withoutCancel(run.s).Store.UpdateGraveyard(saveBurialSizes(run.s, std::move(burials)));
  return joinErr(committed.err, saved);
}

Error flushTrackedBatch(TrackedRun& run, std::vector<trackedBurialEntry>& batch) {
  if (batch.empty()) return Error();
  if (run.stale) {
    auto fresh = run.s.Store.Read();
    if (!fresh) {
      // Only the first entry's row carries the read error; the others keep the text they started
      // with.
      run.rows[batch.front().index].Error = fresh.error().Message();
      return fresh.error();
    }
    run.state = std::move(*fresh);
    run.stale = false;
  }
  PreparedBatch prepared = prepareTrackedBatch(run, batch);
  // Nothing was prepared, so nothing is committed and the state just read stays usable.
  if (prepared.members.empty()) return prepared.err;
  // Set before the commit, not after its success, since a commit that reports an error may still
  // have buried some members.
  run.stale = true;
  Error committed = commitTrackedBatch(run, prepared);
  return joinErr(committed, prepared.err);
}

// Buries one entry outside the batches: a resource chosen by its Kind, or a file-system item in
// recycle mode. Any Kind other than "container" and "docker-volume" goes to stopExternal.
Error burySingleTracked(TrackedRun& run, const trackedBurialEntry& entry) {
  const ledger::Item& item = entry.item;
  if (!item.Kind.empty()) {
    Outcome out;
    if (item.Kind == "container") {
      out = stopContainer(run.s, false, kReasonBury, item);
    } else if (item.Kind == "docker-volume") {
      out = settleDockerVolume(run.s, false, kReasonBury, item);
    } else {
      out = stopExternal(run.s, false, kReasonBury, item);
    }
    auto [row, err] = finishBuryRef(run.s, entry.ref, true, item, out);
    run.rows[entry.index] = std::move(row);
    return err;
  }
  // The same uncancelled service settles the item and writes its row, so a cancellation in between
  // can't separate the two.
  Service settling = withoutCancel(run.s);
  Outcome out = settle(settling, false, kReasonBury, run.roots, item);
  auto [row, err] = finishBuryRef(settling, entry.ref, false, item, out);
  run.rows[entry.index] = std::move(row);
  return err;
}

// Walks the queue in reference order and gathers neighbouring file-system items into a batch. An
// error that concerns only the audit log is kept and the run goes on; any other ends it, leaving
// later rows as "not executed".
Error executeTrackedBurials(TrackedRun& run, std::vector<trackedBurialEntry>& queue) {
  const Context ctx = storeContext(run.s);
  std::vector<trackedBurialEntry> batch;
  std::vector<std::string> batchReal;
  Error kept;
  // Flushes the batch; true when the run must stop.
  auto flush = [&]() {
    Error err = flushTrackedBatch(run, batch);
    batch.clear();
    batchReal.clear();
    kept = joinErr(kept, err);
    return err && !onlyAudit(err);
  };
  for (auto& entry : queue) {
    // Cancellation is noticed between entries. The batch gathered so far is still flushed, while
    // this entry and those after it are left alone.
    if (Error done = ctx.Err()) {
      flush();
      return joinErr(kept, done);
    }
    if (entry.item.Kind.empty() && !recycleMode(run.s)) {
      std::string real = realOrRecorded(run.s, entry.item.Path);
      // With 33 separate files the last one finds 32 in the batch, flushes them and starts a
      // second batch of one. An overlapping path flushes early, so "box" is committed before
      // "box/inner.txt" is looked up again.
      if (batch.size() >= static_cast<std::size_t>(kBatchSize) ||
          trackedBurialOverlap(real, batchReal)) {
        if (flush()) return kept;
      }
      batch.push_back(entry);
      batchReal.push_back(std::move(real));
      continue;
    }
    // What was gathered earlier is buried first, which keeps the order of the references; an empty
    // batch costs nothing.
    if (flush()) return kept;
    Error err = burySingleTracked(run, entry);
    kept = joinErr(kept, err);
    if (err && !onlyAudit(err)) return kept;
    run.stale = true;
  }
  flush();
  return kept;
}

Error buryTrackedRefs(const Service& s, const std::vector<std::string>& refs,
                      std::vector<GraveResult>& rows) {
  // Each reference gets its row before any work, so `rows[i]` answers `refs[i]` from here on and
  // later steps overwrite by position. `rows` must come in empty for that to hold.
  for (const auto& ref : refs) {
    rows.push_back(textRow(ref, std::string(kNotExecuted), "not executed: an earlier operation failed"));
  }
  auto release = waitSweep(s);
  if (!release) {
    for (auto& row : rows) row.Error = "not executed: " + release.error().Message();
    return release.error();
  }
  Error err;
  auto run = [&]() -> Error {
    // Recovery comes before the ledger is read, so the state includes what it settled, and its
    // report supplies the items and roots that resolveTrackedRef blocks.
    RecoveryResult recovered = recoverManifests(s, {}, commit);
    if (recovered.err && !onlyAudit(recovered.err)) return recovered.err;
    auto state = s.Store.Read();
    if (!state) return state.error();
    TrackedRun tracked{s, rows, std::move(*state), std::move(recovered.report), {}, false};
    tracked.roots = resolveMissingGraveyardRoots(s, tracked.report.roots,
                                                 graveyardRoots(s, {}, tracked.state));
    std::vector<trackedBurialEntry> queue;
    std::set<int64_t> queued;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      GraveResult row;
      auto item = resolveTrackedRef(tracked, refs[i], queued, row);
      if (!item) {
        rows[i] = std::move(row);
        continue;
      }
      queued.insert(item->ID);
      queue.push_back(trackedBurialEntry{i, refs[i], *item});
    }
    return joinErr(recovered.err, executeTrackedBurials(tracked, queue));
  };
  {
    // Runs when the inner block ends: the quota is applied while the sweep lock is still held,
    // then the lock is released. The block must close before `return err`, or the quota's error
    // would be joined too late to reach the caller.
    ScopeExit closing([&] {
      if (!err || onlyAudit(err)) err = joinErr(err, applyBuryQuota(s, rows));
      (*release)();
    });
    err = run();
  }
  return err;
}

}  // namespace

Service::BuryResults BuryTracked(const Service& caller, const std::vector<std::string>& refs) {
  auto [tracked, notify] = trackChanges(caller);
  auto begun = withBurialOperation(tracked);
  if (!begun) {
    notify();
    return {{}, begun.error()};
  }
  Service op = *begun;
  auto [batched, flush] = auditBatch(op, false);
  batched.op.confirmedOwners = std::make_shared<std::set<std::string>>();
  Service::BuryResults r;
  r.err = buryTrackedRefs(batched, refs, r.results);
  // The audit batch is flushed after a failed run too, and its error is joined to the burial's
  // instead of replacing it.
  r.err = joinErr(r.err, flush());
  notify();
  return r;
}

}  // namespace yeld::lifecycle
