// Committing prepared burials in batches: each prefix of a batch is one hold of graveyard.lock
// and one ledger update that moves members in order, ending after 100 ms, after a moved folder,
// or before a member that needs work outside the lock first. Slow work (inventories, ownership
// queries, measuring, removing empty graves, delivering audit events) runs between prefixes.
#include <chrono>

#include "core/fs/parallel.h"
#include "core/ledger/audit.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/graves/grave_cleanup.h"
#include "errors/scope_exit.h"

namespace yeld::lifecycle::internal {

namespace {

constexpr auto kPrefixTime = std::chrono::milliseconds(100);
// Compared with the number of pending audit events in two places: above it a prefix ends, and
// above it commitBurialBatch delivers the events before starting the next prefix. 967 still
// passes, 968 does not.
constexpr std::size_t kFlushAbove = 967;
// Limits the guard's check of a single folder, so that one large tree cannot hold up the
// preparation of a burial for longer.
constexpr auto kDirectoryGuardTime = std::chrono::seconds(30);

using Batch = std::vector<std::unique_ptr<preparedBurial>>;

// These two errors are requests, not failures: the member needs work that must be done outside the
// lock. The prefix ends before it, and it leads the next one.
bool isSentinel(const Error& err) {
  return Is(err, errOwnerSnapshotRefresh) || Is(err, errInspectOutsideLock);
}

// A file whose move reads no other item than its own: its record's removal can wait for the
// prefix's end. Folders read the items inside them, and moves under a folder policy its records.
bool plainFile(const Service& s, const preparedBurial& m) {
  const ledger::Item& item = m.out.Item;
  return !item.IsDir && !m.burial.IsDir && item.Kind.empty() && item.Source != "watch" &&
         !m.watch && !s.op.approvedWatch;
}

struct PrefixMove {
  // Counts the leading members that were dealt with, including one that failed; the next prefix
  // starts after them.
  std::size_t consumed = 0;
  // Ends the whole batch but lets the moves already made be committed, whereas err is returned
  // from the ledger update as its failure.
  Error stop;
  Error err;
  // The prefix moved its first member, a folder, and changed nothing of the state.
  bool untouched = false;
};

PrefixMove moveBurialPrefix(const Service& s, ledger::State& state, Batch& members,
                            const std::shared_ptr<ownershipBatch>& owners,
                            std::string_view reason, bool started, const Context& caller) {
  PrefixMove r;
  const auto begun = std::chrono::steady_clock::now();
  // The members' records are found in one pass over the state's items, and the items buried are
  // taken out of the list together; anything that reads the list itself sees it settled first.
  burialRecords records(state, members.size());
  {
    std::vector<int64_t> ids;
    std::vector<fs::Identity> identities;
    for (const auto& m : members) {
      ids.push_back(m->out.Item.ID);
      if (m->out.Item.Identity) identities.push_back(*m->out.Item.Identity);
    }
    records.expect(ids, identities);
  }
  // Runs on each way out, the early error return included, so the state is not handed back with
  // buried items still in its list. Declared after records, it runs before records is destroyed.
  ScopeExit settled([&records] { records.settle(); });
  for (std::size_t i = 0; i < members.size(); ++i) {
    preparedBurial& m = *members[i];
    if (!plainFile(s, m)) records.settle();
    // Only a requested burial heeds the caller's cancellation, and not before the very first
    // member of the batch; started tells that an earlier prefix already produced outcomes.
    if (reason == kReasonBury && (i > 0 || started)) {
      if (Error err = caller.Err()) {
        r.stop = err;
        break;
      }
    }
    // The i > 0 test lets even a slow prefix attempt one member, so the time limit alone cannot
    // keep the batch from advancing.
    if (i > 0 && std::chrono::steady_clock::now() - begun >= kPrefixTime) break;
    // A long prefix ends before the backlog fills, so that it is delivered before the rest moves.
    if (i > 0 && state.PendingAudit.size() > kFlushAbove) break;
    // Unlike the two limits above, this one also holds for the first member: with a full backlog
    // nothing more is moved.
    if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
      r.stop = ledger::ErrAuditBacklogFull;
      break;
    }
    // An action that is already set was decided during preparation. Such a member is not moved,
    // but it is still consumed and goes through the recording below.
    if (m.out.Action.empty()) {
      Error err = movePrepared(s, state, m, reason, &records);
      if (isSentinel(err)) break;
      if (err) {
        // The failing member is counted, so that its outcome is reported along with those before
        // it.
        r.consumed = i + 1;
        r.err = err;
        return r;
      }
    }
    r.consumed = i + 1;
    if (owners) markOwnerDone(owners, m.out.Item.ID);
    if (m.moved) {
      // A folder's burial is recorded once its grave is published: a prefix that moved only a
      // folder (outside any watch, which keeps its own records) read the state and left it.
      r.untouched = i == 0 && m.burial.IsDir && !m.watch && m.out.Item.Source != "watch" &&
                    m.out.Item.Kind.empty() && !s.op.approvedWatch;
      if (m.burial.IsDir) break;
      // A moved file skips the recording below, which is for members that stayed where they were.
      continue;
    }
    if (reason == kReasonExpired) {
      // commitOutcome works on the state itself, so the removals held back so far must be applied
      // to it first.
      records.settle();
      commitOutcome(s, state, m.out);
    }
    if (m.out.Action != kQuotaExceeded) {
      queueAudit(state, now(s), m.out.Action, m.out.Item.ID, m.out.Path, m.out.Detail);
    }
  }
  return r;
}

Error finishBurialBatch(const Service& s, Batch& members, std::size_t consumed,
                        const Error& updated) {
  if (!updated || onlyAudit(updated)) {
    // Folders are left out here, since their burial is recorded only once the grave is published.
    for (std::size_t i = 0; i < consumed; ++i) {
      preparedBurial& m = *members[i];
      if (m.moved && !m.burial.IsDir) {
        m.out.Action = std::string(kBuried);
        m.out.Burial = m.burial;
      }
    }
  }
  // The manifests of the moved files are removed together: the ledger holds their burials now.
  std::vector<std::optional<Error>> removed(consumed);
  // If the update failed, the ledger does not hold the burials, and the manifests must stay.
  if (!updated || onlyAudit(updated)) {
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < consumed; ++i) {
      const preparedBurial& m = *members[i];
      if (m.moved && !m.burial.IsDir && !m.retained) files.push_back(i);
    }
    // Each worker writes only the slot of its own member, so the vector needs no lock. With
    // members file, refused, file the list is {0, 2}, and k = 1 fills removed[2].
    fs::EachBounded(files.size(), kFlushThreads, [&](std::size_t k) {
      removed[files[k]] = removeFile(members[files[k]]->manifest);
    });
  }
  Error current = updated;
  for (std::size_t i = 0; i < consumed; ++i) {
    preparedBurial& m = *members[i];
    // Receives the error so far, and what it returns replaces that error. The pointer is null when
    // no removal was tried above; otherwise it points to the result of the removal, which may be
    // an empty error.
    Error finished = finishBurial(s, m, current, removed[i] ? &*removed[i] : nullptr);
    // After a failed update each member still passes through finishBurial, but its outcome is
    // rewritten to the ledger failure and the first error is kept.
    if (current && !onlyAudit(current)) {
      m.out = ledgerOutcome(current, m.out);
      continue;
    }
    // A real failure ends the loop at once, so the members after it are not finished.
    if (finished && !onlyAudit(finished)) return finished;
    current = finished;
  }
  return current;
}

struct Prefix {
  std::size_t consumed = 0;
  // Audit events left in the state when the prefix ended; read inside the update, where the state
  // is at hand.
  std::size_t pending = 0;
  Error stop;
  Error err;
};

Prefix commitBurialPrefix(const Service& s, Batch& members,
                          const std::shared_ptr<ownershipBatch>& owners, std::string_view reason,
                          const Context& caller, bool started) {
  Prefix r;
  // The lock covers the moves, the ledger update and the finishing steps, so no other holder of it
  // sees files moved but not yet finished.
  r.err = s.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
    PrefixMove moved;
    bool untouched = false;
    Error updated = ledger::UpdateGraveyardUnlessUntouched(
        s.Store,
        [&](ledger::State& state) -> Error {
          moved = moveBurialPrefix(s, state, members, owners, reason, started, caller);
          r.pending = state.PendingAudit.size();
          untouched = moved.untouched;
          return moved.err;
        },
        &untouched);
    r.consumed = moved.consumed;
    r.stop = moved.stop;
    if (!updated || onlyAudit(updated)) {
      // The step runs once per moved member, and only when the update went through.
      for (std::size_t i = 0; i < r.consumed; ++i) {
        if (members[i]->moved) updated = joinErr(updated, afterStep(s, "committed"));
      }
    }
    return finishBurialBatch(s, members, r.consumed, updated);
  });
  return r;
}

// Works on two parallel lists: members[i] belongs to outcomes[first + i]. If earlier prefixes gave
// two outcomes, first is 2 and member 0 is measured into outcomes[2].
void measureBurialBatch(Batch& members, std::size_t consumed, std::vector<Outcome>& outcomes,
                        std::size_t first) {
  for (std::size_t i = 0; i < consumed; ++i) {
    Outcome& out = outcomes[first + i];
    if (!out.Burial) continue;
    // A file was measured when it was recorded.
    if (!out.Burial->IsDir) {
      out.Size = out.Burial->Size;
      continue;
    }
    const auto& walked = members[i]->graveBytes;
    // Walking the grave again is avoided when its total is already known.
    out.Burial->Size = walked ? *walked : treeSize(out.Burial->Grave);
    out.Size = out.Burial->Size;
    // The outcome is a copy, so the measured size has to be written back to the member as well.
    members[i]->out.Burial = out.Burial;
  }
}

// Returns the stop reason joined with any cleanup errors, so the reason is not lost. Members with
// no manifest path are passed over.
Error discardUnmovedBatch(const Service& s, Batch& members, Error stop) {
  for (auto& m : members) {
    if (m->manifest.empty()) continue;
    stop = joinErr(stop, discardEmptyGrave(s, m->manifest, m->burial));
  }
  return stop;
}

}  // namespace

BatchCommit commitBurialBatch(const Service& caller, Batch& batch,
                              const std::shared_ptr<ownershipBatch>& owners,
                              std::string_view reason) {
  // Closes the lifespans on each way out. Consumed members were already closed in the loop, so
  // close() has to bear a second call.
  ScopeExit closer([&batch] {
    for (auto& m : batch) {
      if (m && m->out.lifespans) m->out.lifespans->close();
    }
  });
  // Taken before cancellation is stripped below. A requested burial then runs its steps
  // uninterrupted, and the caller's cancellation is noticed only between members.
  const Context callerCtx = storeContext(caller);
  Service s = reason == kReasonBury ? withoutCancel(caller) : caller;
  if (owners) {
    for (auto& m : batch) m->owner = owners;
  }
  BatchCommit r;
  // Plain pointers stay valid although the owning pointers move between lists, as the members
  // themselves stay in place.
  std::vector<preparedBurial*> members;
  for (auto& m : batch) members.push_back(m.get());
  flushGraveFolders(s, members);
  Batch remaining;
  for (auto& m : batch) remaining.push_back(std::move(m));
  batch.clear();
  // Members are moved back into `batch` as they are consumed, so the closer sees them all.
  while (!remaining.empty()) {
    // Only the front member is prepared: it is the one that would otherwise stop the coming prefix
    // before anything moved.
    prepareWideInventory(s, remaining.front()->out);
    if (owners) {
      std::vector<preparedBurial*> pending;
      for (auto& m : remaining) pending.push_back(m.get());
      prefetchOwners(owners, storeContext(s), pending);
    }
    Prefix prefix = commitBurialPrefix(s, remaining, owners, reason, callerCtx, !r.outcomes.empty());
    const std::size_t first = r.outcomes.size();
    for (std::size_t i = 0; i < prefix.consumed; ++i) {
      if (remaining[i]->out.lifespans) remaining[i]->out.lifespans->close();
      r.outcomes.push_back(remaining[i]->out);
    }
    // An expiry sweep measures even after a failure, because it saves the sizes of buried folders
    // on its error paths too.
    if (reason == kReasonExpired || !prefix.err || onlyAudit(prefix.err)) {
      measureBurialBatch(remaining, prefix.consumed, r.outcomes, first);
    }
    for (std::size_t i = 0; i < prefix.consumed; ++i) batch.push_back(std::move(remaining[i]));
    remaining.erase(remaining.begin(), remaining.begin() + static_cast<long>(prefix.consumed));
    if (prefix.err && !onlyAudit(prefix.err)) {
      r.err = joinErr(r.err, prefix.err);
      break;
    }
    r.err = joinErr(r.err, prefix.err);
    // What was moved stays buried; the graves prepared for members not reached are discarded, and
    // those members get no outcome.
    if (prefix.stop) {
      r.err = joinErr(r.err, discardUnmovedBatch(s, remaining, prefix.stop));
      break;
    }
    // Delivered here, after the prefix has let go of graveyard.lock.
    if (prefix.pending > kFlushAbove) {
      if (Error err = s.Store.FlushAudit()) {
        r.err = joinErr(r.err, err);
        break;
      }
    }
  }
  // After this, batch holds all members again in their first order, consumed ones ahead.
  for (auto& m : remaining) batch.push_back(std::move(m));
  return r;
}

// The returned pointer is set even when there is nothing to move: a refusal or error found in
// preparation comes back as a member whose outcome is already filled.
std::unique_ptr<preparedBurial> prepareTrackedItemBurial(const Service& s,
                                                         std::vector<resolvedGraveyardRoot>& roots,
                                                         const ledger::State& state,
                                                         const ledger::Item& item,
                                                         std::string_view reason) {
  Outcome out = prepareSettlement(s, false, reason, roots, &state, item);
  // Only folders that are not forced are checked, and only while no decision or error has settled
  // the item.
  if (out.Action.empty() && !out.err && item.IsDir && !item.Force) {
    auto [ctx, cancel] = Context::WithTimeout(storeContext(s), kDirectoryGuardTime);
    Error err = s.Guard.CheckContext(ctx, out.Path, false);
    cancel();
    if (err) {
      auto m = std::make_unique<preparedBurial>();
      m->out = settlementGuardFailure(err, out);
      return m;
    }
    out.searched = true;
  }
  if (!out.Action.empty() || out.err) {
    auto m = std::make_unique<preparedBurial>();
    m->out = std::move(out);
    return m;
  }
  return prepareBurial(s, reason, std::move(out));
}

namespace {

// Files already have their size in the ledger, so only buried folders without a kind are saved.
// With none of them the ledger is not touched and err passes through.
Error saveSweepBurialSizes(const Service& s, const std::vector<Outcome>& outcomes, Error err) {
  std::vector<ledger::Burial> burials;
  for (const auto& out : outcomes) {
    if (out.Action == kBuried && out.Burial && out.Burial->Kind.empty() && out.Burial->IsDir) {
      burials.push_back(*out.Burial);
    }
  }
  if (burials.empty()) return err;
  return joinErr(err, s.Store.UpdateGraveyard(saveBurialSizes(s, std::move(burials))));
}

// Called twice per item, first on the sweep's snapshot and again on the newest state, since a
// commit in between can change the answer.
bool passOver(const Service& s, const ledger::State& state, const ledger::Item& item,
              const std::set<int64_t>& skip) {
  return !item.Kind.empty() || skip.count(item.ID) || !item.Due(now(s)) ||
         pendingWatchBurial(state, item) ||
         awaitingQuotaDecision(state, s.options.GraveyardMaxBytes, item);
}

}  // namespace

BatchCommit sweepBurials(const Service& s, std::vector<resolvedGraveyardRoot>& roots,
                         const std::set<int64_t>& skip, const ledger::State& snapshot) {
  std::vector<ledger::Item> automatic;
  for (const auto& item : snapshot.Items) {
    if (item.Automatic() && !passOver(s, snapshot, item, skip)) automatic.push_back(item);
  }
  auto owners = prepareBatchOwners(s, automatic, skip);
  BatchCommit r;
  ledger::State current = snapshot;
  // Set after each commit, so the state is read again only if another candidate follows; members
  // of one batch are prepared from the same state.
  bool reread = false;
  Batch batch;
  auto commitBatch = [&]() -> bool {
    BatchCommit c = commitBurialBatch(s, batch, owners, kReasonExpired);
    for (auto& out : c.outcomes) r.outcomes.push_back(std::move(out));
    batch.clear();
    if (c.err) {
      r.err = c.err;
      return false;
    }
    reread = true;
    return true;
  };
  // Walks the first snapshot, so items registered during the sweep wait for the next one.
  for (const auto& first : snapshot.Items) {
    if (passOver(s, snapshot, first, skip)) continue;
    if (reread) {
      auto fresh = s.Store.Read();
      if (!fresh) {
        r.err = fresh.error();
        return {r.outcomes, saveSweepBurialSizes(s, r.outcomes, r.err)};
      }
      current = std::move(*fresh);
      reread = false;
    }
    // Looked up by ID, because earlier burials shift positions or remove the item altogether.
    int index = current.Index(first.ID);
    if (index < 0 || passOver(s, current, current.Items[index], skip)) continue;
    batch.push_back(prepareTrackedItemBurial(s, roots, current, current.Items[index], kReasonExpired));
    // An error in preparation ends the sweep. The members of the open batch are reported as
    // prepared, without being committed.
    if (batch.back()->out.err) {
      r.err = batch.back()->out.err;
      for (auto& m : batch) r.outcomes.push_back(m->out);
      return {r.outcomes, saveSweepBurialSizes(s, r.outcomes, r.err)};
    }
    if (batch.size() == static_cast<std::size_t>(kBatchSize) && !commitBatch()) {
      return {r.outcomes, saveSweepBurialSizes(s, r.outcomes, r.err)};
    }
  }
  // Commits the last, partly filled batch; its failure needs no check here, as r.err is passed on
  // below.
  if (!batch.empty()) commitBatch();
  return {r.outcomes, saveSweepBurialSizes(s, r.outcomes, r.err)};
}

}  // namespace yeld::lifecycle::internal
