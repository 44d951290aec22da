#include "core/lifecycle/resurrect/resurrect.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/fs/parallel.h"

#include "core/guard/guard.h"
#include "core/ledger/audit.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/grave_cleanup.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/model/guard_later.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/references.h"
#include "core/lifecycle/resurrect/restore_parents.h"
#include "core/lifecycle/resurrect/resurrect_lookup.h"
#include "core/lifecycle/seams/seams.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/context.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;

using graves::fsOf;

namespace {

constexpr std::string_view kNotExecutedError = "not executed: an earlier operation failed";

constexpr std::size_t kFirstBatch = 32;
constexpr std::size_t kLargestBatch = 256;
// Members whose intents are written together, and whose pinned folders are open at once.
constexpr std::size_t kStagedAtMost = 64;

// The text without its last character; returns that character's length in name units.
std::size_t dropLastCharacter(std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    --end;
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) break;
  }
  const std::size_t dropped = nameLengthUnits(std::string_view(text).substr(end));
  text.resize(end);
  return dropped;
}

Error numbered(int64_t id, const Error& cause) {
  return Error(fmt::format("#{}: {}", id, cause.Message()), {cause});
}

void fail(GraveResult& r, const Error& err) {
  r.Err = err;
  r.Error = err.Message();
}

Error unavailableKind(GraveResult& r, const ledger::Burial& burial) {
  fail(r, Errorf("#{}: {} burials cannot be resurrected by this version; it stays in the graveyard",
                 burial.ID, burial.Kind));
  return Error();
}

}  // namespace

// Graves of kinds without steps of their own are left exactly as they are.
Error internal::resurrectDockerVolume(const Service& s, GraveResult& r, const ledger::Burial& burial) {
  if (s.External && s.External->resurrectDockerVolume) {
    return s.External->resurrectDockerVolume(s, r, burial);
  }
  return unavailableKind(r, burial);
}
Error internal::resurrectContainer(const Service& s, GraveResult& r, const ledger::Burial& burial) {
  if (s.External && s.External->resurrectContainer) {
    return s.External->resurrectContainer(s, r, burial);
  }
  return unavailableKind(r, burial);
}
Error internal::resurrectExternal(const Service& s, GraveResult& r, const ledger::Burial& burial) {
  if (s.External && s.External->resurrectExternal) {
    return s.External->resurrectExternal(s, r, burial);
  }
  return unavailableKind(r, burial);
}

std::string internal::resurrectName(const std::string& path, int n) {
  if (n <= 0) return path;
  const std::string suffix = n == 1 ? " (resurrected)" : fmt::format(" (resurrected {})", n);
  const std::string base = pathutil::Base(path);
  std::string stem = base;
  std::string ext;
  if (std::size_t dot = base.rfind('.'); dot != std::string::npos) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  if (nameLengthUnits(suffix) + nameLengthUnits(ext) >= 255) {
    stem = base;
    ext.clear();
  }
  std::size_t length = nameLengthUnits(stem) + nameLengthUnits(suffix) + nameLengthUnits(ext);
  while (!stem.empty() && length > 255) length -= dropLastCharacter(stem);
  return pathutil::Join({pathutil::Dir(path), stem + suffix + ext});
}

std::string internal::resurrectionDetail(const std::string& buried, const std::string& restored,
                               bool unavailable) {
  std::string detail;
  if (!pathcheck::SamePath(restored, buried)) detail = "restored from " + buried;
  if (unavailable) detail += " actual restored path unavailable; expected path used";
  std::size_t first = detail.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return detail.substr(first, detail.find_last_not_of(' ') - first + 1);
}

Error internal::checkResurrectionTarget(const Service& s, const std::string& planned,
                              fs::RestoreParent& parent) {
  const std::string actual = pathutil::Join({parent.Path(), pathutil::Base(planned)});
  for (const std::string& path : {planned, actual}) {
    std::string reason = s.Guard.ProtectedReason(path);
    if (!reason.empty()) return guard::Refuse(path, reason);
  }
  return Error();
}

namespace {

// The move back under `planned`, whose intent is in place; false when that name is taken and
// the next one may be tried.
bool moveBack(const Service& s, fs::RestoreParent& parent, const ledger::Burial& burial,
              const std::string& planned, bool last, Renamed& r) {
  if (Error err = afterStep(s, "restore-intent")) {
    r.err = err;
    return true;
  }
  if (Error err = recheckRestoreParent(s, parent, burial)) {
    r.err = err;
    return true;
  }
  auto moved = fsOf(s).MovePinnedInto(burial.Grave, *burial.Identity, parent,
                                      pathutil::Base(planned));
  if (moved) {
    r.path = moved->empty() ? planned : *moved;
    r.unavailable = moved->empty();
    // Once moved, the object must be committed: the step is only told.
    (void)afterStep(s, "restore-moved");
    return true;
  }
  if (Is(moved.error(), fs::ErrAlreadyExists) && !last) return false;
  r.err = numbered(burial.ID, moved.error());
  return true;
}

}  // namespace

Renamed internal::renameResurrection(const Service& s, fs::RestoreParent& parent,
                                     const ledger::Burial& burial, int first) {
  Renamed r;
  if (!burial.Identity) {
    r.err = Errorf("#{}: the burial record lacks its object's identity", burial.ID);
    return r;
  }
  for (int n = first; n <= s.LastResurrectName; ++n) {
    const std::string planned = resurrectName(burial.Path, n);
    const std::string name = pathutil::Base(planned);
    if (Error err = checkResurrectionTarget(s, planned, parent)) {
      r.err = err;
      return r;
    }
    if (Error err = writeRestoreIntent(parent, name, burial)) {
      r.err = err;
      return r;
    }
    if (moveBack(s, parent, burial, planned, n >= s.LastResurrectName, r)) return r;
  }
  return r;
}

std::pair<bool, Error> internal::recoverRecordedResurrection(const Service& s, GraveResult& r,
                                                   const ledger::Burial& burial,
                                                   const ledger::State& state) {
  const std::string manifest = manifestPath(burial);
  if (!fsOf(s).Inspect(manifest)) return {false, Error()};
  PendingGrave pending = inspectManifest(s, graveyardRoot(s, burial.Path), manifest, state);
  if (!pending.restore) return {false, Error()};
  if (pending.Status == kPendingUnverifiable) {
    r.Error = pending.Error;
    r.Err = Error(pending.Error);
    return {true, Error()};
  }
  Service detached = withoutCancel(s);
  if (pending.Status == kPendingResurrected) {
    r.Action = std::string(kResurrected);
    r.Burial = burial;
    r.Path = pending.Path;
  }
  RestoreRecovery settled = recoverRestoreIntent(detached, pending);
  if (settled.warning) r.Warning = settled.warning.Message();
  if (settled.settled) {
    r.Action = std::string(kResurrected);
    r.Burial = pending.Burial;
    if (!settled.path.empty()) r.Path = settled.path;
  } else if (settled.warning) {
    r.Action = std::string(kBlocked);
    r.Error = r.Warning;
    r.Err = settled.warning;
  }
  return {settled.settled || settled.warning, settled.err};
}

Error internal::finishRestore(GraveResult& r, const ledger::Burial& burial,
                              const CommitResult& committed) {
  if (burial.PurgeIntent && burial.IsDir) r.Warning = std::string(kInterruptedPurge);
  if (committed.warning) {
    r.Warning += std::string(r.Warning.empty() ? "" : "; ") + committed.warning.Message();
  }
  if (committed.err && !ledger::OnlyAuditErrors(committed.err)) fail(r, committed.err);
  return committed.err;
}

namespace {

// What follows the move back of a burial's object: its commit, or its place among those that
// wait.
Error movedBack(const Service& d, GraveResult& r, const ledger::Burial& burial,
                restoreParentChain& chain, const Renamed& renamed, deferredCommits* deferred) {
  r.Action = std::string(kResurrected);
  r.Burial = burial;
  r.Path = renamed.path;
  std::string detail = resurrectionDetail(burial.Path, renamed.path, renamed.unavailable);
  // Only the repair of a stuck purge brings back a burial under a purge intent: a folder's
  // purge may already have deleted part of its tree.
  const bool interrupted = burial.PurgeIntent && burial.IsDir;
  if (interrupted) detail += std::string(detail.empty() ? "" : "; ") + std::string(kInterruptedPurge);
  const ledger::RestoreIntent intent{chain.current()->Identity(), pathutil::Base(renamed.path)};
  if (deferred) {
    (void)chain.Close();
    deferred->moved.push_back(MovedResurrection{renamed.path, detail, intent, burial});
    return Error();
  }
  CommitResult committed = commitResurrection(d, renamed.path, detail, intent, burial);
  (void)chain.Close();
  return finishRestore(r, burial, committed);
}

// The object stays in its grave; the error ends the batch.
Error notMoved(const Service& d, GraveResult& r, const ledger::Burial& burial,
               restoreParentChain& chain, const Error& cause) {
  fail(r, cause);
  Error retained = retainRestoreMismatch(d, cause, burial);
  if (Error rb = chain.Rollback()) r.Warning = rb.Message();
  return retained;
}

}  // namespace

Error internal::restoreBurial(const Service& s, GraveResult& r, const ledger::Burial& burial,
                    const ledger::State& state, deferredCommits* deferred) {
  Service d = withoutCancel(s);
  if (Error err = cleanRecordedManifest(d, burial, state)) {
    fail(r, err);
    return Error();
  }
  PreparedParent prepared = prepareRestoreParent(d, burial.Path, burial);
  if (prepared.err) {
    if (prepared.chain) {
      if (Error rb = prepared.chain->Rollback()) r.Warning = rb.Message();
    }
    fail(r, restorePreparationError(pathutil::Dir(burial.Path), prepared.err));
    return Error();
  }
  restoreParentChain& chain = *prepared.chain;
  if (Error err = afterStep(d, "restore-parent")) {
    fail(r, err);
    if (Error rb = chain.Rollback()) r.Warning = rb.Message();
    return Error();
  }
  if (deferred && chain.size() == 1 && burial.Identity) {
    // Into a folder that was there already: the intent waits to be written with the batch's.
    stagedRestore staged;
    staged.result = &r;
    staged.burial = burial;
    const std::string planned = resurrectName(burial.Path, 0);
    staged.name = pathutil::Base(planned);
    Error refused = checkResurrectionTarget(d, planned, *chain.current());
    if (!refused) {
      auto bytes = encodeRestoreIntent(*chain.current(), staged.name, burial);
      if (bytes) {
        staged.bytes = std::move(*bytes);
      } else {
        refused = bytes.error();
      }
    }
    if (!refused) {
      staged.chain = std::move(prepared.chain);
      deferred->staged.push_back(std::move(staged));
      return Error();
    }
    // The one-at-a-time way below meets the same refusal and reports it.
  }
  // Moves keep the order of their references: the members staged before this one go first.
  if (deferred && !deferred->staged.empty()) deferred->flush();
  Renamed renamed = renameResurrection(d, *chain.current(), burial);
  if (renamed.err) return notMoved(d, r, burial, chain, renamed.err);
  return movedBack(d, r, burial, chain, renamed, deferred);
}

Error internal::restorePendingDirectory(const Service& s, GraveResult& r, const PendingGrave& grave,
                              const ledger::State& state) {
  Service d = withoutCancel(s);
  const ledger::Burial& burial = *grave.Burial;
  auto retainedText = [&](const Error& cause) {
    return fmt::format(
        "directory retained at {}; cannot restore to {}: {}. Resolve the conflict at the "
        "original path and retry yeld resurrect {}",
        burial.Grave, burial.Path, cause.Message(), burial.ID);
  };
  Error cause;
  if (int index = state.Index(burial.ID); index >= 0) {
    const auto& item = state.Items[index];
    if (!item.Identity || !burial.Identity || !(*item.Identity == *burial.Identity)) {
      cause = fs::ErrUnsafeToRecycle;
    }
  }
  if (!cause) cause = verifyGrave(d, burial).err;
  PreparedParent prepared;
  if (!cause) {
    prepared = prepareRestoreParent(d, burial.Path, burial);
    cause = prepared.err;
  }
  if (cause) {
    if (prepared.chain) {
      if (Error rb = prepared.chain->Rollback()) r.Warning = rb.Message();
    }
    r.Error = retainedText(cause);
    r.Err = Error(r.Error, {cause});
    return Error();
  }
  restoreParentChain& chain = *prepared.chain;
  Error failure = checkResurrectionTarget(d, burial.Path, *chain.current());
  if (!failure) failure = recheckRestoreParent(d, *chain.current(), burial);
  std::string moved;
  if (!failure) {
    auto into = fsOf(d).MovePinnedInto(burial.Grave, *burial.Identity, *chain.current(),
                                       pathutil::Base(burial.Path));
    if (into) {
      moved = into->empty() ? burial.Path : *into;
    } else {
      failure = into.error();
    }
  }
  if (failure) {
    if (Error rb = chain.Rollback()) r.Warning = rb.Message();
    r.Error = retainedText(failure);
    r.Err = Error(r.Error, {failure});
    return retainRestoreMismatch(d, failure, burial);
  }
  r.Action = std::string(kResurrected);
  r.Path = moved;
  if (Error err = discardEmptyGrave(d, grave.Manifest, burial)) r.Warning = err.Message();
  (void)chain.Close();
  return Error();
}

Error internal::resurrectBurial(const Service& s, GraveResult& r, const ledger::Burial& burial,
                      const ledger::State& state, deferredCommits* deferred) {
  if (burial.Kind == "docker-volume") return resurrectDockerVolume(s, r, burial);
  if (burial.Kind == "container") return resurrectContainer(s, r, burial);
  if (!burial.Kind.empty()) return resurrectExternal(s, r, burial);
  if (burial.PurgeIntent) {
    fail(r, Errorf("#{}: purge is in progress; retry yeld purge {}", burial.ID, burial.ID));
    return Error();
  }
  // A manifest left at the grave is settled with ledger updates of its own: the commits that
  // wait go first, in the order of their references.
  if (deferred && !deferred->empty() && fsOf(s).Inspect(manifestPath(burial))) {
    deferred->flush();
  }
  auto [handled, err] = recoverRecordedResurrection(s, r, burial, state);
  if (handled || err) return err;
  VerifiedGrave verified = verifyGrave(s, burial);
  if (verified.err) {
    if (Is(verified.err, fs::ErrNotFound)) {
      fail(r, Error(fmt::format("#{}: its grave {} is empty (removed outside Velmoria)",
                                burial.ID, burial.Grave),
                    {verified.err}));
    } else {
      fail(r, verified.err);
    }
    return Error();
  }
  if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
    return ledger::ErrAuditBacklogFull;
  }
  if (Error cancelled = s.Store.Context().Err()) return cancelled;
  return restoreBurial(s, r, burial, state, deferred);
}

namespace {

// Resurrections of consecutive references under one hold of graveyard.lock: the ledger is read
// once for them, the restore intents of the objects that come back the common way are written
// together and their folder flushed once before the first of them moves, and those objects are
// committed together, at most `size` at a time. A reference whose lookup could depend on a
// resurrection still waiting (it names such a burial, a leftover grave, or nothing) is looked up
// again once those are committed.
class resurrectBatch {
 public:
  resurrectBatch(const Service& s, std::vector<GraveResult>& results, std::size_t size,
                 GuardLater* guard)
      : s_(s), results_(results), size_(size), guard_(guard) {
    deferred_.flush = [this] { Flush(); };
  }
  ~resurrectBatch() { giveBack(); }
  resurrectBatch(const resurrectBatch&) = delete;
  resurrectBatch& operator=(const resurrectBatch&) = delete;

  // One reference; the error ends the command.
  Error Resurrect(std::size_t i, const std::string& ref) {
    GraveResult& r = results_[i];
    r = GraveResult{};
    r.Ref = ref;
    if (Error err = read(ref)) return err;
    FoundResurrection found = findResurrection(s_, ref, state_, &lookup_);
    if (waits() && (found.err || (found.burial && waiting(found.burial->ID)) || found.grave)) {
      Flush();
      if (Error err = read(ref)) return err;
      found = findResurrection(s_, ref, state_, &lookup_);
    }
    if (found.burial) r.Burial = found.burial;
    if (found.err) {
      fail(r, found.err);
      return Error();
    }
    if (found.grave) {
      stale_ = true;
      if (found.grave->Status == kPendingPending) {
        stepping_ = true;
        Error err = restorePendingDirectory(s_, r, *found.grave, state_);
        stepping_ = false;
        return err;
      }
      RestoreRecovery settled = recoverRestoreIntent(s_, *found.grave);
      if (settled.settled) {
        r.Action = std::string(kResurrected);
        r.Burial = found.grave->Burial;
        r.Path = settled.path;
      }
      if (settled.warning) r.Warning = settled.warning.Message();
      return settled.err;
    }
    int index = state_.BurialIndex(found.burial->ID);
    if (index < 0) {
      fail(r, missingBurial(ref));
      return Error();
    }
    // What waits may be done during the step (a Flush empties both lists), so the sizes
    // compared afterwards are those left by the last Flush.
    stagedBefore_ = deferred_.staged.size();
    movedBefore_ = deferred_.moved.size();
    stepping_ = true;
    Error err = resurrectBurial(s_, r, state_.Burials[static_cast<std::size_t>(index)], state_,
                                &deferred_);
    stepping_ = false;
    if (deferred_.staged.size() > stagedBefore_) {
      stagedOwners_.push_back(i);
      // Each staged member holds its pinned folder open.
      if (deferred_.staged.size() >= kStagedAtMost) place();
    } else if (deferred_.moved.size() > movedBefore_) {
      owners_.push_back(i);
    } else {
      // Whatever else happened may have changed the ledger.
      stale_ = true;
    }
    return err;
  }

  bool Full() const { return owners_.size() + stagedOwners_.size() >= size_; }

  // Moves back what is staged, then commits what waits; each reference's error joins Flushed().
  void Flush() {
    place();
    stagedBefore_ = movedBefore_ = 0;
    if (owners_.empty()) return;
    giveBack();
    const std::vector<CommitResult> committed =
        commitResurrections(withoutCancel(s_), deferred_.moved);
    for (std::size_t k = 0; k < owners_.size(); ++k) {
      Error err = finishRestore(results_[owners_[k]], deferred_.moved[k].burial, committed[k]);
      flushed_.emplace_back(owners_[k], std::move(err));
    }
    deferred_.moved.clear();
    owners_.clear();
    stale_ = true;
  }

  // The errors of the commits made since the last call, in the order of their references.
  std::vector<std::pair<std::size_t, Error>> Flushed() { return std::exchange(flushed_, {}); }

 private:
  // The ledger, read for `ref` and the references after it. A path's lookup scans the graveyard
  // roots: the data directory's own root is listed meanwhile, under the same hold of
  // graveyard.lock. A guard still to be made is made meanwhile too, and takes its place in the
  // service before anything else happens.
  Error read(const std::string& ref) {
    if (!stale_) return Error();
    auto id = ledger::BurialReferenceID(ref);
    const bool scans = id && !*id;
    const bool guards = guard_ && guard_->Pending();
    Result<ledger::State> state = Fail(Error("not read"));
    std::optional<listedRoot> home;
    std::optional<guard::Guard> made;
    const std::size_t tasks = 1 + (scans ? 1 : 0) + (guards ? 1 : 0);
    fs::EachBounded(tasks, tasks, [&](std::size_t task) {
      if (task == 0) {
        state = s_.Store.ReadLent();
      } else if (task == 1 && scans) {
        home = listHomeRoot(s_);
      } else {
        made.emplace(guard_->Make());
      }
    });
    if (guards) guard_->Install(std::move(*made));
    if (!state) return state.error();
    state_ = std::move(*state);
    lookup_ = resurrectionLookup{};
    lookup_.home = std::move(home);
    stale_ = false;
    return Error();
  }

  // Hands the reading back to the ledger before an update, which then need not decode the
  // snapshot again; a copy of it while a step still looks at it (a step may flush what waits).
  void giveBack() {
    if (stale_) return;
    if (stepping_) {
      s_.Store.GiveBack(ledger::State(state_));
      return;
    }
    s_.Store.GiveBack(std::move(state_));
    state_ = ledger::State{};
    lookup_ = resurrectionLookup{};
    stale_ = true;
  }

  bool waits() const { return !owners_.empty() || !stagedOwners_.empty(); }

  bool waiting(int64_t id) const {
    return std::any_of(deferred_.moved.begin(), deferred_.moved.end(),
                       [&](const MovedResurrection& m) { return m.burial.ID == id; }) ||
           std::any_of(deferred_.staged.begin(), deferred_.staged.end(),
                       [&](const stagedRestore& m) { return m.burial.ID == id; });
  }

  // Every staged intent is written (in groups, flushed together from a few threads) and put in
  // place, then each graveyard folder holding them is flushed once: all are durable before the
  // first move.
  static void writeIntents(std::vector<stagedRestore>& staged) {
    std::vector<std::pair<std::string, std::string_view>> files;
    files.reserve(staged.size());
    for (const stagedRestore& m : staged) files.emplace_back(manifestPath(m.burial), m.bytes);
    const std::vector<Error> written = replaceTogether(files);
    std::vector<std::string> placed;
    std::vector<stagedRestore*> members;
    for (std::size_t k = 0; k < staged.size(); ++k) {
      staged[k].bytes = std::string();
      staged[k].written = written[k];
      if (written[k]) continue;
      placed.push_back(std::move(files[k].first));
      members.push_back(&staged[k]);
    }
    const std::vector<Error> synced = syncFoldersOf(placed);
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (synced[k]) members[k]->written = synced[k];
    }
  }

  // The staged members, in order: each moves back under its planned name (a name taken since
  // tries the next ones, one intent at a time) and waits for the commit. An error that ends the
  // batch leaves the members after it where they were: their intents go, nothing was moved.
  void place() {
    if (deferred_.staged.empty()) return;
    std::vector<stagedRestore> staged = std::exchange(deferred_.staged, {});
    const std::vector<std::size_t> owners = std::exchange(stagedOwners_, {});
    const Service d = withoutCancel(s_);
    writeIntents(staged);
    bool stopped = false;
    for (std::size_t k = 0; k < staged.size(); ++k) {
      stagedRestore& m = staged[k];
      GraveResult& r = *m.result;
      restoreParentChain& chain = *m.chain;
      if (stopped) {
        if (!m.written) (void)graves::removePath(manifestPath(m.burial));
        (void)chain.Close();
        GraveResult untouched;
        untouched.Ref = r.Ref;
        untouched.Action = std::string(kNotExecuted);
        untouched.Error = kNotExecutedError;
        r = std::move(untouched);
        continue;
      }
      Renamed renamed;
      if (m.written) {
        renamed.err = m.written;
      } else {
        const std::string planned = resurrectName(m.burial.Path, 0);
        if (!moveBack(d, *chain.current(), m.burial, planned, d.LastResurrectName <= 0,
                      renamed)) {
          renamed = renameResurrection(d, *chain.current(), m.burial, 1);
        }
      }
      if (renamed.err) {
        stale_ = true;
        if (Error err = notMoved(d, r, m.burial, chain, renamed.err)) {
          flushed_.emplace_back(owners[k], std::move(err));
          stopped = true;
        }
        continue;
      }
      (void)movedBack(d, r, m.burial, chain, renamed, &deferred_);
      owners_.push_back(owners[k]);
    }
  }

  const Service& s_;
  std::vector<GraveResult>& results_;
  const std::size_t size_;
  GuardLater* const guard_;
  ledger::State state_;
  bool stale_ = true;
  // A step is running on state_.
  bool stepping_ = false;
  resurrectionLookup lookup_;
  deferredCommits deferred_;
  std::size_t stagedBefore_ = 0;
  std::size_t movedBefore_ = 0;
  std::vector<std::size_t> stagedOwners_;
  std::vector<std::size_t> owners_;
  std::vector<std::pair<std::size_t, Error>> flushed_;
};

// The references resurrected in order, in batches; `guard`, where given, makes the service's
// guard during the first reading.
Service::BuryResults resurrectAll(const Service& self, const std::vector<std::string>& refs,
                                  const std::function<guard::Guard()>* guard) {
  auto [tracked, notify] = trackChanges(self);
  auto [batched, flush] = auditBatch(tracked, false);
  std::optional<GuardLater> ahead;
  if (guard) ahead.emplace(*guard, &batched.Guard);
  Service::BuryResults out;
  for (const auto& ref : refs) {
    GraveResult r;
    r.Ref = ref;
    r.Action = std::string(kNotExecuted);
    r.Error = kNotExecutedError;
    out.results.push_back(std::move(r));
  }
  std::vector<Error> errs;
  // Whether the command goes on after reference i's error.
  auto goesOn = [&](std::size_t i, const Error& err) {
    if (!err) return true;
    errs.push_back(err);
    if (ledger::OnlyAuditErrors(err)) return true;
    out.results[i].Error = err.Message();
    if (!out.results[i].Err) out.results[i].Err = err;
    return false;
  };
  bool recovered = false;
  bool stopped = false;
  std::size_t next = 0;
  // The first batch is small, so that a short command holds graveyard.lock briefly; a long one
  // shares its flushes and commits among ever more members.
  std::size_t size = kFirstBatch;
  while (next < refs.size() && !stopped) {
    std::optional<std::size_t> unknown;
    const std::size_t batchSize = std::exchange(size, std::min(size * 2, kLargestBatch));
    Error locked = batched.Store.WithLock(ledger::kGraveyardLock, true, [&] {
      resurrectBatch batch(batched, out.results, batchSize, ahead ? &*ahead : nullptr);
      auto settle = [&] {
        for (auto& [i, err] : batch.Flushed()) {
          if (!goesOn(i, err)) stopped = true;
        }
      };
      while (next < refs.size() && !stopped) {
        const std::size_t i = next++;
        Error err = batch.Resurrect(i, refs[i]);
        settle();
        if (!err && !recovered && As<ReferenceError>(out.results[i].Err) != nullptr) {
          unknown = i;
          break;
        }
        if (!goesOn(i, err)) stopped = true;
        if (batch.Full()) break;
      }
      batch.Flush();
      settle();
      return Error();
    });
    if (locked) {
      // The lock was not granted: nothing of this batch ran.
      goesOn(next, locked);
      break;
    }
    if (!unknown || stopped) continue;
    // A burial killed before it committed leaves graves known only by their manifests; the
    // recovery that every burial and sweep runs first records them. Run it once here too, when
    // no burial or sweep (which would recover for itself) holds sweep.lock, and look again.
    recovered = true;
    if (auto sweep = lockSweep(batched)) {
      RecoveryResult settled = recoverManifests(batched, {}, commit);
      (*sweep)();
      if (settled.err) errs.push_back(settled.err);
      if (!settled.err || ledger::OnlyAuditErrors(settled.err)) next = *unknown;
    }
  }
  errs.push_back(flush());
  out.err = Join(std::move(errs));
  notify();
  return out;
}

}  // namespace

Service::BuryResults Service::Resurrect(const std::vector<std::string>& refs) const {
  return resurrectAll(*this, refs, nullptr);
}

Service::BuryResults ResurrectGuardedLater(const Service& s, const std::vector<std::string>& refs,
                                           const std::function<guard::Guard()>& guard) {
  return resurrectAll(s, refs, &guard);
}

}  // namespace yeld::lifecycle
