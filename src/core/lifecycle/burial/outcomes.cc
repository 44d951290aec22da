// Outcomes and their commit: the sweep lock, claiming a due item, the revision check inside
// ledger updates, the outcome builders and the turning of an outcome into a path's result.
#include <fmt/format.h>

#include "core/guard/guard.h"
#include "core/ledger/audit.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/model/references.h"

namespace yeld::lifecycle::internal {

// The lock is tried once, not waited for: when another holder has it, the caller gets
// ErrSweepRunning. On success the caller owns the returned release and must run it to let the next
// sweep in.
Result<fs::Release> lockSweep(const Service& s) {
  if (Error err = ledger::createDataDir(s.Store.Home)) return Fail(err);
  auto lock = s.Store.TryLock(ledger::kSweepLock);
  if (!lock) return Fail(lock.error());
  if (!lock->acquired) return Fail(ErrSweepRunning);
  return fs::Release(lock->release);
}

// A proposal holds an item back only while its ID, revision, watch and identity all still match.
// One made for revision 4 stops counting once a retry has taken the item to revision 5.
bool pendingWatchBurial(const ledger::State& state, const ledger::Item& item) {
  if (item.Source != "watch" || !item.Identity) return false;
  for (const auto& p : state.Proposals) {
    if (p.Kind != "watch-burial" || !p.WatchBurial) continue;
    const auto& review = *p.WatchBurial;
    if (review.ItemID == item.ID && review.ItemRev == item.Rev && p.WatchID == item.WatchID &&
        review.Identity == *item.Identity) {
      return true;
    }
  }
  return false;
}

// An empty Claim without an error means there is nothing to do now: the item is gone, not due, or
// waiting for a decision. A claimed item is a copy, so its Rev is compared again by burialRevision
// before the move.
Result<Claim> claim(const Service& s, int64_t id) {
  auto state = s.Store.Read();
  if (!state) return Fail(state.error());
  const Time at = now(s);
  int index = state->Index(id);
  if (index < 0) return Claim{};
  const ledger::Item& item = state->Items[index];
  if (!item.Due(at) || pendingWatchBurial(*state, item) ||
      awaitingQuotaDecision(*state, s.options.GraveyardMaxBytes, item)) {
    return Claim{};
  }
  return Claim{item, true};
}

// An outcome applies only to the revision it was worked out from; if the item has changed or gone
// since, the ledger is left as it is.
void commitOutcome(const Service& s, ledger::State& state, const Outcome& out) {
  if (out.Action == kSkipped || out.Action == kProposed || out.Action == kQuotaExceeded) return;
  int index = state.Index(out.Item.ID);
  if (index < 0 || state.Items[index].Rev != out.Item.Rev) return;
  ledger::Item& item = state.Items[index];
  if (out.Action == kRetry) {
    item.Path = out.Path;
    item.Attempts++;
    item.LastError = out.Detail;
    // Attempts has already been raised, so the first failure waits backoff(1). The twelfth makes
    // it 12, above 11, and the item is not scheduled again.
    item.NextAttempt = now(s) + backoff(item.Attempts);
    if (item.Attempts > 11) item.NextAttempt = ledger::NeverRetry;
    // The new revision makes copies claimed earlier stale, so burialRevision refuses them.
    item.Rev++;
    return;
  }
  // What is left ends the item's lifespan. The reference is into the vector being changed, so its
  // ID has to be used before the erase.
  dropWatchBurial(state, item.ID);
  state.Items.erase(state.Items.begin() + index);
}

Error commit(const Service& s, const Outcome& out) {
  if (out.err) return out.err;
  if (out.Action == kBuried || out.Action == kRecoveryPending || out.Action == kSkipped ||
      out.Action == kProposed || out.Action == kQuotaExceeded) {
    return Error();
  }
  return s.Store.UpdateHot([&](ledger::State& state) {
    commitOutcome(s, state, out);
    return Error();
  });
}

// Returns the item's index in state.Items, or -1 for a new item (Rev 0), so the result must not be
// used as an index unchecked. With records, the same questions are answered by lookup instead of a
// scan. Expiry is tested again because the due time may have moved since the claim.
Result<int> burialRevision(const Service& s, const ledger::State& state, std::string_view reason,
                           const ledger::Item& item, burialRecords* records) {
  if (records) {
    if (item.Rev == 0) {
      if (records->item(item.ID) >= 0 || (item.Identity && records->holdsIdentity(*item.Identity))) {
        return Fail(ErrLifespanChanged);
      }
      return -1;
    }
    int index = records->item(item.ID);
    if (index < 0 || state.Items[index].Rev != item.Rev) return Fail(ErrLifespanChanged);
    if (reason == kReasonExpired && !state.Items[index].Due(now(s))) {
      return Fail(ErrLifespanChanged);
    }
    return index;
  }
  if (item.Rev == 0) {
    // A new item has no record yet: one of its ID or of its identity means the ledger changed
    // since the reservation. One pass over the records answers both.
    for (const ledger::Item& other : state.Items) {
      if (other.ID == item.ID ||
          (item.Identity && other.Identity && *other.Identity == *item.Identity)) {
        return Fail(ErrLifespanChanged);
      }
    }
    return -1;
  }
  int index = state.Index(item.ID);
  if (index < 0 || state.Items[index].Rev != item.Rev) return Fail(ErrLifespanChanged);
  if (reason == kReasonExpired && !state.Items[index].Due(now(s))) return Fail(ErrLifespanChanged);
  return index;
}

// A grave without a burial means the object moved but the ledger did not confirm it, hence
// recovery pending. Callers set Burial first when the record was saved, so an audit-only error
// then keeps the buried action.
Outcome ledgerOutcome(const Error& err, Outcome out) {
  out.err = err;
  if (err && !out.Grave.empty() && !out.Burial) {
    out.Action = std::string(kRecoveryPending);
    out.Detail = fmt::format(
        "ledger commit needs retry; release any file lock and rerun {}; object moved to {}: {}",
        out.retryCommand.empty() ? "yeld reap" : out.retryCommand, out.Grave, err.Message());
  }
  // A changed lifespan is a skip, not a failure. Clearing err lets validatePrepared return
  // normally, and movePrepared then stops because an action is set.
  if (Is(err, ErrLifespanChanged)) {
    out.Action = std::string(kSkipped);
    out.Detail = err.Message();
    out.err = Error();
  }
  return out;
}

// The action decides the item's fate in commitOutcome: a refusal removes it, a retry keeps it with
// a later attempt. Clearing the grave keeps ledgerOutcome from reporting a moved object;
// retainMoveMismatch sets it again when the content did stay there.
Outcome failedMove(const Error& err, Outcome out) {
  bool refused = Is(err, fs::ErrUnsafeToRecycle) || As<guard::RefusedError>(err) != nullptr;
  out.Action = std::string(refused ? kRefused : kRetry);
  out.Detail = err.Message();
  out.Grave.clear();
  out.GraveID.reset();
  return out;
}

// A path that is not found may have been put in its grave by recovery just before, so it is looked
// up among the recovered burials, held in a temporary state, and reported as buried on a match.
// Other errors pass through unchanged.
GraveResult recoveredBuryRef(const Service& s, const std::string& path, const std::string& abs,
                             const std::vector<ledger::Burial>& recovered, const Error& err) {
  GraveResult r;
  r.Ref = path;
  if (!Is(err, fs::ErrNotFound)) {
    r.Err = err;
    r.Error = err.Message();
    return r;
  }
  Error lookup;
  auto long_path = referencePath(s, abs);
  if (long_path) {
    ledger::State held;
    held.Burials = recovered;
    auto index = held.FindBurial(*long_path);
    if (index && *index >= 0) {
      r.Action = std::string(kBuried);
      r.Burial = held.Burials[*index];
      return r;
    }
    if (!index) lookup = index.error();
  } else {
    lookup = long_path.error();
  }
  r.Error = lookup ? lookup.Message() : err.Message();
  return r;
}

// An audit-only error does not fail the path: the result keeps its action, and the error travels
// in the second value for the caller to handle.
std::pair<GraveResult, Error> finishBuryRef(const Service& s, const std::string& ref, bool quiet,
                                            const ledger::Item& item, const Outcome& out) {
  GraveResult r;
  r.Ref = ref;
  r.Action = out.Action;
  r.Burial = out.Burial;
  r.QuotaOverflow = out.QuotaOverflow;
  if (out.Action == kQuotaExceeded) r.Detail = out.Detail;
  if (out.err && !onlyAudit(out.err)) {
    r.Error = out.err.Message();
    r.Err = out.err;
    if (!out.Grave.empty() && !out.Burial) {
      r.Action = std::string(kRecoveryPending);
      r.Grave = out.Grave;
      r.Detail = out.Detail;
    }
    return {r, out.err};
  }
  Error running = out.err;
  // Buried objects were recorded during the move, so only a recycled one still needs its item
  // removed here, before its event is recorded.
  if (out.Action == kRecycled) {
    Error committed = commit(s, out);
    if (committed && !onlyAudit(committed)) {
      r.Error = committed.Message();
      r.Err = committed;
      return {r, committed};
    }
    running = joinErr(running, committed);
  }
  if (out.Action != kBuried && out.Action != kRecycled) {
    r.Error = !out.Detail.empty() ? out.Detail : "object was not buried: " + out.Action;
  }
  if (out.Action != kBuried && out.Action != kQuotaExceeded && !quiet) {
    Error recorded = s.Store.RecordCommitted(
        {ledger::Event{now(s), out.Action, item.ID, item.Path, out.Detail}});
    running = joinErr(running, recorded);
  }
  return {r, running};
}

}  // namespace yeld::lifecycle::internal
