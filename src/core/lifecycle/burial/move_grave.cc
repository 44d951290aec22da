// Moving one object into its grave, in an order that leaves something recovery can settle at
// every point: the grave directory and its manifest are made outside every lock (a batch's
// manifests put in place together, their folder flushed once, before the first move); one ledger
// update under graveyard.lock checks the item again, moves the object by handle and, for a file,
// records the burial; a folder's burial is recorded by a second update with its grave's
// inventory; the manifest is removed once the ledger holds the burial; the size comes last.
//
// Steps told to afterBurialStep: "grave" (directory made), "manifest" (manifest written),
// "moved" (object in its grave, ledger not yet saved), "committed" (first update saved),
// "published" (a folder's burial recorded), "manifest-removed".
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/fileio/fileio.h"
#include "core/fs/parallel.h"
#include "core/ledger/audit.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/graves/grave_cleanup.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/recovery.h"
#include "errors/scope_exit.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

constexpr auto kGuardUnderLock = std::chrono::milliseconds(100);
constexpr auto kGitFreshness = std::chrono::milliseconds(10);
// Manifests written before any of them is flushed: each holds two handles until then.
constexpr std::size_t kManifestGroup = 64;

Time systemNow() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Error rewriteManifest(const preparedBurial& p, int64_t version) {
  return writeGraveManifest(p.manifest, makeManifest(version, p.burial));
}

Error validateBurialChildren(const Service& s, const ledger::State& state, preparedBurial& p,
                             std::string_view reason) {
  auto children = commitChildLifespans(s, state, reason, p.out);
  if (!children) return children.error();
  bool listed = !p.burial.Contains.empty() || !p.burial.Children.empty();
  p.burial.Contains.clear();
  p.burial.Children.clear();
  for (const auto& child : *children) {
    p.burial.Children.push_back(ledger::BuriedChild{child.WatchID, child.ID, child.Identity});
    p.burial.Contains.push_back(child.ID);
  }
  if (listed || !children->empty()) return rewriteManifest(p, kManifestBurial);
  return Error();
}

Result<std::string> validatePrepared(const Service& s, ledger::State& state, preparedBurial& p,
                                     std::string_view reason, burialRecords* records) {
  if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
    return Fail(ledger::ErrAuditBacklogFull);
  }
  if (auto rev = burialRevision(s, state, reason, p.out.Item, records); !rev) {
    p.out = ledgerOutcome(rev.error(), p.out);
    if (p.out.err) return Fail(p.out.err);
    return std::string();
  }
  if (s.op.approvedWatch) {
    if (Error err = checkWatchBurialReview(s, state, *s.op.approvedWatch)) {
      p.out = failedMove(err, p.out);
      if (Is(err, ErrProposalChanged)) p.out.Action = std::string(kSkipped);
      return std::string();
    }
  }
  const bool buried =
      records ? records->burialExists(p.out.Item.ID) : state.BurialIndex(p.out.Item.ID) >= 0;
  if (buried || state.ProposalIndex(p.out.Item.ID) >= 0) {
    return Fail(Errorf("#{} is already in use", p.out.Item.ID));
  }
  if (Error err = validateBurialChildren(s, state, p, reason)) {
    if (Is(err, errInspectOutsideLock)) return Fail(err);
    p.out = failedMove(err, p.out);
    return std::string();
  }
  Context outer = storeContext(s);
  auto [limited, cancel] = Context::WithTimeout(outer, kGuardUnderLock);
  // The walk under the folder's watch met every name the repository search would and no
  // repository among them; the watch, checked again right before the move, sees any name made
  // since. Only the location rules remain.
  const lifespanSnapshot* walked = p.out.lifespans.get();
  const bool walkedClean =
      p.out.searched && walked && walked->changes && walked->inventory && !walked->git;
  Error guarded = s.Guard.CheckContext(limited, p.out.Path, p.out.Item.Force || walkedClean);
  cancel();
  if (guarded && p.out.searched && Is(guarded, ErrDeadlineExceeded) && !outer.Done()) {
    // The repository search already ran outside the lock; only the location rules remain.
    guarded = s.Guard.CheckContext(outer, p.out.Path, true);
  }
  if (guarded) {
    p.out = failedMove(guarded, p.out);
    return std::string();
  }
  if (automaticMove(s, reason, p.out.Item)) {
    RulesRecheck recheck = recheckAutomaticRules(s, p.out.Path, p.out.Item);
    if (!recheck.action.empty()) {
      p.out.Action = recheck.action;
      p.out.Detail = recheck.detail;
    }
    return recheck.real;
  }
  return std::string();
}

Error finishPreparedMove(const Service& s, ledger::State& state, preparedBurial& p,
                         std::string_view reason, const std::string& real,
                         burialRecords* records) {
  std::optional<Time> answered;
  if (automaticMove(s, reason, p.out.Item)) {
    auto verdict = finalGitForMove(s, real, p.owner, p.out.Item);
    if (!verdict) return verdict.error();
    if (!verdict->action.empty()) {
      p.out.Action = verdict->action;
      p.out.Detail = verdict->detail;
      return Error();
    }
    if (!IsZero(verdict->checkedAt)) answered = verdict->checkedAt;
  }
  if (p.out.lifespans && p.out.lifespans->changes) {
    if (Error err = p.out.lifespans->changes->Check()) {
      p.out = failedMove(err, p.out);
      return Error();
    }
    if (answered && systemNow() - *answered > kGitFreshness) {
      p.out.Action = std::string(kRetry);
      p.out.Detail = "final Git verification expired during directory change check";
      return Error();
    }
  }
  // The folders recorded when the object was inspected are the only way to it: one swapped for
  // a link since then would lead the move to an object outside the path that was checked.
  std::vector<fs::InspectedParent> parents;
  parents.reserve(p.burial.Parents.size());
  for (const auto& parent : p.burial.Parents) {
    parents.push_back(fs::InspectedParent{parent.Path, parent.Identity, parent.Reparse});
  }
  if (Error err =
          s.FS->MovePinnedFrom(p.out.Path, *p.out.Item.Identity, parents, p.burial.Grave)) {
    p.out = failedMove(err, p.out);
    return retainMoveMismatch(p, err);
  }
  if (!verifyWatchMovement(s, state, p)) return Error();
  p.moved = true;
  p.out.Grave = p.burial.Grave;
  p.out.GraveID = p.burial.GraveID;
  if (Error err = afterStep(s, "moved")) return err;
  if (p.burial.IsDir) return Error();
  // A file's size is one look, so it is recorded with the burial rather than by an update of
  // its own, as a folder's measured tree is.
  p.burial.Size = treeSize(p.burial.Grave);
  return entomb(s, state, p.burial, nullptr, records);
}

}  // namespace

bool automaticMove(const Service& s, std::string_view reason, const ledger::Item& item) {
  return (reason == kReasonExpired && item.Automatic()) || s.op.approvedWatch != nullptr;
}

std::unique_ptr<preparedBurial> prepareBurial(const Service& s, std::string_view reason,
                                              Outcome out) {
  auto p = std::make_unique<preparedBurial>();
  p->out = std::move(out);
  const Time at = now(s);
  auto long_path = s.FS->LongPath(p->out.Path);
  if (!long_path) {
    p->out = failedMove(long_path.error(), p->out);
    return p;
  }
  p->out.Path = long_path->Path;
  auto parents = captureParents(s, p->out.Path);
  if (!parents) {
    p->out = failedMove(parents.error(), p->out);
    return p;
  }
  p->out.Path = parents->path;
  auto grave = prepareGrave(s, p->out.Path, p->out.Item.ID, at);
  if (!grave) {
    p->out = failedMove(grave.error(), p->out);
    return p;
  }
  const ledger::Item& item = p->out.Item;
  ledger::Burial& b = p->burial;
  b.ID = item.ID;
  b.Path = p->out.Path;
  b.Grave = grave->object;
  b.GraveID = grave->graveID;
  b.Parents = parents->parents;
  b.LongNames = long_path->Verified;
  b.IsDir = item.IsDir;
  b.Identity = item.Identity;
  b.BuriedAt = at;
  // A permanent-delete decision's grave is due at once; its manifest still needs a purge time
  // after the burial time to be valid, so it gets the smallest retention there is.
  b.PurgeAt = item.Source == "quota-decision" ? at + Duration(1) : at + retention(s);
  b.Reason = std::string(reason);
  b.Note = item.Note;
  b.Source = item.Source;
  b.Project = item.Project;
  b.Session = item.Session;
  b.WatchID = item.WatchID;
  if (reason == kReasonBury && s.op.burialOperation) b.Operation = *s.op.burialOperation;
  p->manifest = manifestPath(b);
  p->writeWatchManifest = [pp = p.get()](const fs::WatchSnapshot& check,
                                         const std::string& watch_error) {
    burialManifest m = makeManifest(kManifestWatchCheck, pp->burial);
    m.WatchCheck = check;
    m.WatchError = watch_error;
    return writeGraveManifest(pp->manifest, m);
  };
  Error written = afterStep(s, "grave");
  if (!written) {
    // Written and put in place, with the other members' manifests, by flushGraveFolders; only
    // the bytes are kept until then, so a large batch holds no open files.
    auto bytes = encodeGraveManifest(makeManifest(kManifestBurial, b));
    if (bytes) {
      p->unflushed = true;
      p->manifestBytes = std::move(*bytes);
    } else {
      written = bytes.error();
    }
  }
  if (written) {
    (void)removeFile(p->manifest + ".tmp");
    Error discarded = discardEmptyGrave(s, p->manifest, b);
    p->out = failedMove(joinErr(written, discarded), p->out);
    p->manifest.clear();
    return p;
  }
  return p;
}

std::vector<Error> replaceTogether(
    const std::vector<std::pair<std::string, std::string_view>>& files) {
  std::vector<Error> errors(files.size());
  for (std::size_t first = 0; first < files.size(); first += kManifestGroup) {
    const std::size_t count = std::min(kManifestGroup, files.size() - first);
    std::vector<std::optional<fileio::PendingReplacement>> pending(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto begun = fileio::BeginReplacement(files[first + i].first, files[first + i].second);
      if (begun) {
        pending[i] = std::move(*begun);
      } else {
        errors[first + i] = begun.error();
      }
    }
    fs::EachBounded(count, kFlushThreads, [&](std::size_t i) {
      if (pending[i]) errors[first + i] = pending[i]->Flush();
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (pending[i] && !errors[first + i]) errors[first + i] = pending[i]->Finish();
      pending[i].reset();
    }
  }
  return errors;
}

std::vector<Error> syncFoldersOf(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, Error>> folders;
  std::vector<Error> errors;
  errors.reserve(paths.size());
  for (const std::string& path : paths) {
    const std::string folder = pathutil::Dir(path);
    auto known = std::find_if(folders.begin(), folders.end(),
                              [&](const auto& f) { return f.first == folder; });
    if (known == folders.end()) {
      folders.emplace_back(folder, fileio::SyncFolder(folder));
      known = std::prev(folders.end());
    }
    errors.push_back(known->second);
  }
  return errors;
}

void flushGraveFolders(const Service& s, const std::vector<preparedBurial*>& members) {
  auto discard = [&](preparedBurial& p, const Error& err) {
    (void)removeFile(p.manifest + ".tmp");
    Error discarded = discardEmptyGrave(s, p.manifest, p.burial);
    p.out = failedMove(joinErr(err, discarded), p.out);
    p.manifest.clear();
  };
  // The manifests are written and flushed together, then put in place; each folder is flushed
  // once at the end.
  std::vector<preparedBurial*> unflushed;
  for (preparedBurial* p : members) {
    if (p->unflushed) unflushed.push_back(p);
  }
  std::vector<std::pair<std::string, std::string_view>> files;
  files.reserve(unflushed.size());
  for (preparedBurial* p : unflushed) files.emplace_back(p->manifest, p->manifestBytes);
  const std::vector<Error> errors = replaceTogether(files);
  std::vector<preparedBurial*> placed;
  for (std::size_t i = 0; i < unflushed.size(); ++i) {
    preparedBurial* p = unflushed[i];
    p->unflushed = false;
    p->manifestBytes.clear();
    Error err = manifestWriteError(p->manifest, errors[i]);
    if (!err) err = afterStep(s, "manifest");
    if (err) {
      discard(*p, err);
      continue;
    }
    placed.push_back(p);
  }
  std::vector<std::string> manifests;
  manifests.reserve(placed.size());
  for (preparedBurial* p : placed) manifests.push_back(p->manifest);
  const std::vector<Error> synced = syncFoldersOf(manifests);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (synced[i]) discard(*placed[i], synced[i]);
  }
}

Error movePrepared(const Service& s, ledger::State& state, preparedBurial& p,
                   std::string_view reason, burialRecords* records) {
  // Recovery finds a grave by its manifest, so both names must last before anything moves in.
  if (p.unflushed) return Errorf("#{}: the grave's manifest is not flushed yet", p.out.Item.ID);
  auto real = validatePrepared(s, state, p, reason, records);
  if (!real) return real.error();
  if (!p.out.Action.empty()) return Error();
  auto hold = holdWatchForMove(s, state, p.out.Path, reason, p.out.Item);
  if (!hold) {
    p.out = failedMove(hold.error(), p.out);
    return Error();
  }
  ScopeExit closer([&p, &release = *hold] {
    if (p.sourceParent) {
      (void)p.sourceParent->Close();
      p.sourceParent.reset();
    }
    if (release) release();
  });
  if (Error err = prepareWatchVerification(s, state, p, reason)) {
    p.out = failedMove(err, p.out);
    return Error();
  }
  if (p.out.Item.Source == "watch" && (reason == kReasonExpired || s.op.approvedWatch)) {
    if (Error err = checkWatchOriginalDownload(s, p)) {
      p.out = failedMove(err, p.out);
      return Error();
    }
  }
  return finishPreparedMove(s, state, p, reason, *real, records);
}

Error finishBurial(const Service& s, preparedBurial& p, Error err, const Error* removed) {
  if (p.moved && p.burial.IsDir && (!err || onlyAudit(err))) {
    Publication pub = publishBurial(s, p.burial, p.out.lifespans.get());
    if (p.out.lifespans) p.out.lifespans->close();
    p.graveBytes = pub.bytes;
    if (pub.warning) {
      p.out.Action = std::string(kRecoveryPending);
      p.out.Detail = fmt::format("retained at {} for verification: {}", p.burial.Grave,
                                 pub.warning.Message());
      return err;
    }
    err = joinErr(err, pub.err);
    if (!pub.err || onlyAudit(pub.err)) err = joinErr(err, afterStep(s, "published"));
  }
  if (p.retained) return err;
  if (p.moved) {
    if (err && !onlyAudit(err)) {
      p.out = ledgerOutcome(err, p.out);
      return err;
    }
    p.out.Action = std::string(kBuried);
    p.out.Burial = p.burial;
    if (Error gone = removed ? *removed : removeFile(p.manifest)) return joinErr(err, gone);
    return joinErr(err, afterStep(s, "manifest-removed"));
  }
  if (!p.manifest.empty()) return joinErr(err, discardEmptyGrave(s, p.manifest, p.burial));
  return err;
}

Error commitPreparedBurial(const Service& s, preparedBurial& p, std::string_view reason,
                           const std::shared_ptr<ownershipBatch>& batch) {
  std::shared_ptr<lifespanSnapshot> entered = p.out.lifespans;
  ScopeExit closer([&entered] {
    if (entered) entered->close();
  });
  flushGraveFolders(s, {&p});
  if (!p.out.Action.empty()) return Error();
  for (;;) {
    prepareWideInventory(s, p.out);
    if (!p.out.Action.empty()) break;
    if (batch) {
      std::vector<preparedBurial*> pending{&p};
      prefetchOwners(batch, storeContext(s), pending);
      p.owner = batch;
    }
    Error sentinel;
    Error result = s.Store.WithLock(ledger::kGraveyardLock, true, [&]() -> Error {
      Error updated = s.Store.UpdateGraveyard(
          [&](ledger::State& state) { return movePrepared(s, state, p, reason); });
      if (Is(updated, errOwnerSnapshotRefresh) || Is(updated, errInspectOutsideLock)) {
        sentinel = updated;
        return Error();
      }
      if (p.moved && (!updated || onlyAudit(updated))) {
        updated = joinErr(updated, afterStep(s, "committed"));
      }
      return finishBurial(s, p, updated);
    });
    if (!sentinel) return result;
  }
  return s.Store.WithLock(ledger::kGraveyardLock, true,
                          [&]() -> Error { return finishBurial(s, p, Error()); });
}

Outcome measureBurial(const Service& s, preparedBurial& p, const Error& err) {
  if (!p.burial.IsDir) {
    p.out.Size = p.burial.Size;
    p.out.Burial = p.burial;
    return ledgerOutcome(err, p.out);
  }
  ledger::Burial measured = p.burial;
  measured.Size = p.graveBytes ? *p.graveBytes : treeSize(measured.Grave);
  Error saved = s.Store.UpdateGraveyard(saveBurialSizes(s, {measured}));
  if (!saved || onlyAudit(saved)) {
    p.out.Size = measured.Size;
    p.out.Burial = measured;
    return ledgerOutcome(joinErr(err, saved), p.out);
  }
  return ledgerOutcome(saved, p.out);
}

Outcome moveToGrave(const Service& s, std::string_view reason, Outcome out) {
  auto p = prepareBurial(s, reason, std::move(out));
  if (!p->out.Action.empty() || p->out.err) return p->out;
  std::shared_ptr<ownershipBatch> batch;
  if (automaticMove(s, reason, p->out.Item)) {
    ledger::Item item = p->out.Item;
    item.Path = p->out.Path;
    batch = prepareBatchOwners(s, {item}, {});
  }
  Error err = commitPreparedBurial(s, *p, reason, batch);
  if ((err && !onlyAudit(err)) || !p->moved || p->out.Action == kRecoveryPending) {
    return ledgerOutcome(err, p->out);
  }
  return measureBurial(s, *p, err);
}

}  // namespace yeld::lifecycle::internal
