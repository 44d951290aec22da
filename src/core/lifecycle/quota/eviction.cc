// Oldest-first eviction over the size limit: the counted graves are purged for good, oldest
// first, until the rest fits. Each grave is purged as one grave of an ordinary purge that was not
// explicitly selected, so its refusals apply and a refused grave is skipped for the next oldest.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/ledger/audit.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/purge/steps.h"
#include "core/lifecycle/quota/internal.h"

namespace yeld::lifecycle {

using namespace internal;

namespace internal {

namespace {

// Adds up the graves that count towards the limit and purges them from the oldest on until the
// rest fits. All paths meet in enforceGraveyardQuotaOnState, which works on a ledger state handed
// to it: a real run reads that state under graveyard.lock, while a preview first projects the
// burials or purges that have not happened. Refused graves are recorded and passed over, a hard
// error ends the run, and audit errors are collected and returned at the end. The totals travel
// back to the user attached to the last result or outcome.
std::string hashRef(int64_t id) { return fmt::format("#{}", id); }

// A lost grave counts like a purged one, because its bytes no longer weigh on the limit.
bool evicted(const GraveResult& r) { return r.Action == kPurged || r.Action == kLost; }

// The copy attached to a result: its items stay, its results go.
QuotaEviction summaryOf(const QuotaEviction& e) {
  // The summary is attached to a result that may itself be in Results, so keeping them would nest
  // the whole list inside its own last entry.
  QuotaEviction copy = e;
  copy.Results.clear();
  return copy;
}

bool touched(const QuotaEviction& e) { return e.PurgedCount > 0 || e.FailedCount > 0; }

// The state the eviction works on, read under graveyard.lock (a dry run reads without locks).
Result<ledger::State> readQuotaState(const Service& s, bool dryRun) {
  // Inspect serves the dry run, which holds no lock.
  return dryRun ? s.Store.Inspect() : s.Store.Read();
}

}  // namespace

quotaCandidates sortedQuotaCandidates(const std::vector<ledger::Burial>& burials) {
  quotaCandidates c;
  for (const ledger::Burial& b : burials) {
    // A grave with a purge intent is already on its way out. It is left out of both the list and
    // the total, so it neither gets purged twice nor causes others to be evicted.
    if (!countedBurial(b) || b.PurgeIntent) continue;
    c.total += effectiveBurialBytes(b);
    c.burials.push_back(b);
  }
  std::stable_sort(c.burials.begin(), c.burials.end(),
                   [](const ledger::Burial& a, const ledger::Burial& b) {
                     // Graves buried at the same moment go by ID, which keeps a preview and the
                     // real run in the same order.
                     if (a.BuriedAt != b.BuriedAt) return a.BuriedAt < b.BuriedAt;
                     return a.ID < b.ID;
                   });
  return c;
}

// Returns the result, a hard error and an audit error, in that order. The hard error ends the
// eviction and the audit error is only collected. A plain refusal leaves both empty and shows in
// the result's Error, so the caller moves on to the next grave.
std::tuple<GraveResult, Error, Error> evictOneQuotaBurial(const Service& s,
                                                          const std::string& blocked,
                                                          bool dryRun,
                                                          const ledger::Burial& burial,
                                                          const ledger::State& state) {
  GraveResult r;
  r.Ref = hashRef(burial.ID);
  r.Burial = burial;
  r.Detail = std::string(kQuotaFIFO);
  if (dryRun && burial.Grave.empty()) {
    // A grave a dry run only projects (from a sweep or a purge run) has nothing to look at.
    r.Action = std::string(kPurged);
    return {std::move(r), Error(), Error()};
  }
  if (!blocked.empty()) {
    auto [b, err] = blockedPurge(s, blocked, dryRun, burial);
    // The result comes from blockedPurge, so the reference and detail set above have to be put on
    // it again.
    b.Ref = hashRef(burial.ID);
    b.Detail = std::string(kQuotaFIFO);
    return {std::move(b), err, Error()};
  }
  // Checked before the grave is touched. Without room for the audit the purge is not begun, and
  // the hard error stops the whole eviction.
  if (Error err = requirePurgeAuditSpace(s, dryRun, burial)) {
    failPurge(r, err);
    return {std::move(r), err, Error()};
  }
  const PurgeDecision decision = decidePurge(false, observePurge(s, false, burial), burial);
  Error err = executePurge(s, r, decision, std::string(kQuotaFIFO), state, dryRun);
  // An error that concerns only the audit does not undo the purge, so it falls through to the
  // third slot. Any other error is hard, and it is written into the result if the purge gave no
  // reason of its own.
  if (err && !onlyAudit(err)) {
    if (r.Error.empty()) failPurge(r, err);
    return {std::move(r), err, Error()};
  }
  if (!r.Error.empty()) {
    // A failed purge without a hard error is handed on for its retry; only if that step fails as
    // well does the eviction stop here.
    if (Error retry = retryPurgeResult(s, r, dryRun)) return {std::move(r), retry, err};
  }
  return {std::move(r), Error(), err};
}

// The state is used as given and is not read again between graves, so a real run needs
// graveyard.lock held from the read until the end. A limit of zero or less means no limit, and a
// total equal to the limit already fits.
EvictionRun enforceGraveyardQuotaOnState(const Service& s, bool dryRun, int64_t limit,
                                         const ledger::State& state) {
  EvictionRun run;
  QuotaEviction& e = run.eviction;
  quotaCandidates candidates = sortedQuotaCandidates(state.Burials);
  e.MaxBytes = limit;
  e.BeforeBytes = e.AfterBytes = clampBytes(candidates.total);
  if (state.Graveyard) e.graveyardHash = state.Graveyard->Hash;
  if (limit <= 0 || candidates.total <= limit) return run;

  // The manifests are scanned only once something has to go. The map gives, by grave ID, the
  // reason why a grave is blocked.
  const PendingList scan = scanManifests(s, {}, state);
  const std::map<int64_t, std::string> blocks = blockedPurges(s, scan.graves, state);
  wideBytes current = candidates.total;
  Error collected;
  // What one grave's purge did to the eviction; true when the eviction must end.
  auto account = [&](GraveResult r, const ledger::Burial& b, const Error& hard) {
    const int64_t size = effectiveBurialBytes(b);
    r.Detail = std::string(kQuotaFIFO);
    // A failed grave keeps its bytes in current, which is what makes the loop reach for the next
    // oldest.
    if (!r.Error.empty() || hard) {
      ++e.FailedCount;
      // A grave whose purge began is finished by its purge intent; it no longer counts.
      if (r.Burial && r.Burial->PurgeIntent) current -= size;
      e.Results.push_back(std::move(r));
      return static_cast<bool>(hard);
    }
    // A result with neither an error nor a finished purge changes no count and is not reported.
    if (r.Action != kPurged && r.Action != kLost) return false;
    e.FreedBytes = ledger::SaturatingAdd(e.FreedBytes, size);
    ++e.PurgedCount;
    // The item is recorded besides the result because summaryOf keeps items and drops results.
    e.Items.push_back(QuotaEvictionItem{b.ID, b.Path, size, b.BuriedAt});
    current -= size;
    e.Results.push_back(std::move(r));
    return false;
  };
  // Ends the run early on a hard error, joined with the audit errors so far. Unlike the normal
  // end, it attaches no summary to the last result.
  auto finish = [&](Error hard) {
    e.AfterBytes = clampBytes(std::max<wideBytes>(current, 0));
    run.err = joinErr(hard, collected);
    return std::move(run);
  };

  // A real eviction purges plain graves in batches (one reservation and one commit for up to
  // 32), as the purge of due graves does: a ledger write per grave would make evicting many
  // graves grow with their square. Each round takes the oldest graves that would be enough if
  // all went; graves that fail make the next round take more.
  purgeBatchMode mode;
  mode.inspect = [&](const ledger::Burial& b) { return inspectRequestedPurge(s, false, b, state); };
  mode.basis = [](const ledger::Burial&) { return std::string(kQuotaFIFO); };
  mode.failuresBlocked = false;
  mode.detail = std::string(kQuotaFIFO);
  std::size_t next = 0;
  // With plain graves of 600, 500 and 400 bytes and a limit of 1000, current starts at 1500. The
  // first round plans only the 600, which would leave 900. If that purge fails, current stays at
  // 1500 and the next round takes the 500, leaving exactly 1000, which fits. Since next never
  // moves back, a failed grave is tried once per run.
  while (current > limit && next < candidates.burials.size()) {
    std::vector<ledger::Burial> batch;
    wideBytes planned = current;
    for (; next < candidates.burials.size() && planned > limit; ++next) {
      const ledger::Burial& b = candidates.burials[next];
      auto block = blocks.find(b.ID);
      // Dry runs, blocked graves and graves that are not plain files go one at a time through
      // evictOneQuotaBurial.
      const bool alone = dryRun || block != blocks.end() || !b.IsFile();
      // Older graves already gathered must go first. The break leaves next in place, so this grave
      // is looked at again in the next round, if it is still needed.
      if (alone && !batch.empty()) break;
      if (!alone) {
        batch.push_back(b);
        planned -= effectiveBurialBytes(b);
        continue;
      }
      auto [r, hard, audit] = evictOneQuotaBurial(
          s, block == blocks.end() ? std::string() : block->second, dryRun, b, state);
      collected = joinErr(collected, audit);
      const int64_t before = e.PurgedCount;
      if (account(std::move(r), b, hard)) return finish(hard);
      // The comparison with before keeps a failed grave from flushing again while the count rests
      // on a multiple.
      if (!dryRun && e.PurgedCount != before && e.PurgedCount % kEvictionFlushEvery == 0) {
        collected = joinErr(collected, s.Store.FlushAudit());
      }
      // The break skips the loop's own increment, so the grave just handled has to be stepped over
      // here.
      ++next;
      break;
    }
    if (batch.empty()) continue;
    // Built before the batch is moved away, because account needs each grave as the ledger had it.
    std::map<int64_t, ledger::Burial> byID;
    for (const auto& b : batch) byID.emplace(b.ID, b);
    const int64_t before = e.PurgedCount;
    PurgeResults purged = purgeBatches(s, std::move(batch), mode, state);
    for (GraveResult& r : purged.results) {
      auto b = r.Burial ? byID.find(r.Burial->ID) : byID.end();
      if (b == byID.end()) continue;
      // Counted here because account would silently drop such a result if it carried no error.
      if (r.Action == kNotExecuted) {
        ++e.FailedCount;
        r.Detail = std::string(kQuotaFIFO);
        e.Results.push_back(std::move(r));
        continue;
      }
      (void)account(std::move(r), b->second, Error());
    }
    // Checked after the loop, so that graves purged before the error are still counted.
    if (purged.err && !onlyAudit(purged.err)) return finish(purged.err);
    collected = joinErr(collected, purged.err);
    // A batch can jump over a multiple, so the quotients are compared. If the interval were 100,
    // going from 90 to 115 would change 0 to 1, while a test on the remainder would miss it.
    if (e.PurgedCount / kEvictionFlushEvery != before / kEvictionFlushEvery) {
      collected = joinErr(collected, s.Store.FlushAudit());
    }
  }
  e.AfterBytes = clampBytes(std::max<wideBytes>(current, 0));
  // purgeRunEviction hands on nothing but the results, so the totals have to ride on the last of
  // them.
  if (!e.Results.empty()) e.Results.back().QuotaEviction = summaryOf(e);
  run.err = collected;
  return run;
}

// Takes out the graves that a dry purge run says would go, so that the preview does not count them
// or evict them again.
ledger::State projectPurgedBurials(const std::vector<GraveResult>& results, ledger::State state) {
  std::set<int64_t> gone;
  for (const GraveResult& r : results) {
    if (r.Burial && evicted(r)) gone.insert(r.Burial->ID);
  }
  std::erase_if(state.Burials, [&](const ledger::Burial& b) { return gone.contains(b.ID); });
  return state;
}

// Adds the graves a previewed sweep would make. Their Grave stays empty, which is how
// evictOneQuotaBurial knows that there is nothing on disk to inspect. External items are left out.
ledger::State projectSweepBurials(const std::vector<Outcome>& outcomes, Time at,
                                  ledger::State state) {
  for (const Outcome& o : outcomes) {
    if (o.Action != kBuried || o.Item.IsExternal()) continue;
    ledger::Burial b;
    b.ID = o.Item.ID;
    b.Path = o.Path;
    b.IsDir = o.Item.IsDir;
    b.BuriedAt = at;
    // An outcome without a size is measured on disk; if that fails too, the grave keeps its
    // default size.
    if (o.Size >= 1) {
      b.Size = o.Size;
    } else if (auto measured = measureLocalSize(o.Path)) {
      b.Size = *measured;
    }
    state.Burials.push_back(std::move(b));
  }
  return state;
}

// Runs after the burials, and only if at least one succeeded. An eviction that neither purged nor
// failed anything leaves the results unchanged.
Error applyBuryEviction(const Service& s, std::vector<GraveResult>& results) {
  if (s.options.GraveyardMaxBytes <= 0) return Error();
  auto last = std::find_if(results.rbegin(), results.rend(),
                           [](const GraveResult& r) { return r.Action == kBuried; });
  if (last == results.rend()) return Error();
  EvictionRun run = EnforceGraveyardQuota(s, false);
  if (touched(run.eviction)) last->QuotaEviction = summaryOf(run.eviction);
  return run.err;
}

std::pair<std::vector<Outcome>, Error> applySweepEviction(const Service& s,
                                                          std::vector<Outcome> outcomes,
                                                          bool preview) {
  if (s.options.GraveyardMaxBytes <= 0) return {std::move(outcomes), Error()};
  EvictionRun run;
  if (preview) {
    // Nothing was really buried in a preview, so the ledger is completed with the projected graves
    // before the limit is applied.
    auto state = s.Store.Inspect();
    if (!state) return {std::move(outcomes), state.error()};
    ledger::State projected = projectSweepBurials(outcomes, now(s), std::move(*state));
    run = enforceGraveyardQuotaOnState(graves::readOnlyCopy(s), true, s.options.GraveyardMaxBytes,
                                       projected);
  } else {
    run = EnforceGraveyardQuota(s, false);
  }
  const QuotaEviction& e = run.eviction;
  if (!touched(e)) return {std::move(outcomes), run.err};
  auto last = std::find_if(outcomes.rbegin(), outcomes.rend(),
                           [](const Outcome& o) { return o.Action == kBuried; });
  // A buried outcome carries the summary if there is one. Otherwise the purged graves become
  // outcomes of their own, and failures show only in the summary's count.
  if (last != outcomes.rend()) {
    last->QuotaEviction = summaryOf(e);
  } else if (!e.Items.empty() || e.FailedCount == 0) {
    for (const QuotaEvictionItem& item : e.Items) {
      Outcome o;
      o.Item.ID = item.ID;
      o.Item.Path = item.Path;
      o.Path = item.Path;
      o.Size = item.Size;
      o.Action = std::string(kPurged);
      o.Detail = std::string(kQuotaFIFO);
      outcomes.push_back(std::move(o));
    }
    outcomes.back().QuotaEviction = summaryOf(e);
  } else {
    // Reached when graves failed and none was purged. Each failure added a result, so there is an
    // outcome to carry the summary.
    for (const GraveResult& r : e.Results) {
      Outcome o;
      if (r.Burial) {
        o.Item.ID = r.Burial->ID;
        o.Item.Path = r.Burial->Path;
        o.Path = r.Burial->Path;
      }
      o.Action = std::string(kBlocked);
      o.Detail = r.Error;
      outcomes.push_back(std::move(o));
    }
    outcomes.back().QuotaEviction = summaryOf(e);
  }
  return {std::move(outcomes), run.err};
}

// Takes no lock itself, so a real run relies on the caller holding graveyard.lock. It reads the
// ledger afresh because the purge before it has changed the graves, whereas a dry run has to
// project those changes.
std::pair<std::vector<GraveResult>, Error> purgeRunEviction(const Service& s, bool dryRun,
                                                            const std::vector<GraveResult>& soFar) {
  EvictionRun run;
  if (dryRun) {
    auto state = s.Store.Inspect();
    if (!state) return {{}, state.error()};
    run = enforceGraveyardQuotaOnState(graves::readOnlyCopy(s), true, s.options.GraveyardMaxBytes,
                                       projectPurgedBurials(soFar, std::move(*state)));
  } else {
    auto state = s.Store.Read();
    if (!state) return {{}, state.error()};
    run = enforceGraveyardQuotaOnState(s, false, s.options.GraveyardMaxBytes, *state);
  }
  return {std::move(run.eviction.Results), run.err};
}

}  // namespace internal

EvictionRun EnforceGraveyardQuota(const Service& caller, bool dryRun) {
  if (caller.options.GraveyardMaxBytes < 1) return {};
  Service base = caller;
  std::function<void()> notify = [] {};
  if (!dryRun) std::tie(base, notify) = trackChanges(caller);
  auto [s, flush] = auditBatch(base, dryRun);
  EvictionRun run;
  Error locked = s.Store.WithLock(ledger::kGraveyardLock, true, [&, &s = s]() -> Error {
    auto state = readQuotaState(s, dryRun);
    if (!state) return state.error();
    run = enforceGraveyardQuotaOnState(s, dryRun, s.options.GraveyardMaxBytes, *state);
    return Error();
  });
  // The braced list is evaluated from left to right, after WithLock has returned: the batched
  // audit is flushed outside the lock, and change notices go out last.
  run.err = Join({locked, run.err, flush()});
  notify();
  return run;
}

// The limit comes from the caller, not from the options, so a value can be tried before it is set.
EvictionRun PreviewGraveyardQuotaEviction(const Service& s, int64_t limit) {
  auto state = s.Store.Inspect();
  if (!state) return {QuotaEviction{}, state.error()};
  return enforceGraveyardQuotaOnState(graves::readOnlyCopy(s), true, limit, *state);
}

std::shared_ptr<const QuotaSteps> GraveyardQuota() {
  auto steps = std::make_shared<QuotaSteps>();
  steps->checkBurial = checkQuota;
  steps->afterBury = applyBuryEviction;
  steps->afterSweep = applySweepEviction;
  steps->afterPurge = purgeRunEviction;
  return steps;
}

}  // namespace yeld::lifecycle
