// The two repairs of stuck graves: the forced purge of a grave whose hard links all stay inside
// the graveyard, and the resurrection of a burial whose purge was interrupted. Both hold
// graveyard.lock from the ledger read to the end.
#include <fmt/format.h>

#include "core/ledger/audit.h"
#include "core/lifecycle/graves/grave_cleanup.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/purge/steps.h"
#include "core/lifecycle/repair/internal.h"
#include "core/lifecycle/resurrect/resurrect.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;

namespace internal {

namespace {

inline constexpr std::string_view kBasisHardlinkRecovery = "explicit internal-hardlink recovery";

// Null means this file system cannot inspect hard links, and both callers refuse on it.
fs::HardlinkInspector* inspectorOf(const Service& s) {
  return dynamic_cast<fs::HardlinkInspector*>(s.FS);
}

// The error is built before text is moved from. A refusal travels in r, while the function's own
// Error is kept for failures such as an unreadable ledger.
void refuse(GraveResult& r, std::string text) {
  r.Err = Error(text);
  r.Error = std::move(text);
}

// Gathers the file IDs of everything under the grave, then searches the ledger for an active item
// with one of them. A match means the grave holds a file that is still in use under another name.
// GraveID must be set, which purgeInternalHardlinkedLocked checks before calling.
Error verifyNoActiveItemsInHardlinkedGrave(const Service& s, const ledger::Burial& burial) {
  fs::HardlinkInspector* inspector = inspectorOf(s);
  if (!inspector) return fs::ErrUnsafeToRecycle;
  std::set<std::string> ids;
  int64_t counter = 0;
  if (Error err = collectGraveFileIDs(*inspector, *s.FS, burial.Grave, burial.GraveID->Serial,
                                      ids, counter)) {
    return err;
  }
  const uint64_t serial = burial.GraveID->Serial;
  return s.Store.ViewItems([&](const std::vector<ledger::Item>& items) -> Error {
    for (const ledger::Item& item : items) {
      if (!item.Kind.empty()) continue;
      // Without an identity the item could be any file in the grave, so it blocks the purge
      // instead of being skipped.
      if (!item.Identity) {
        return Errorf("cannot exclude active item #{} without an identity", item.ID);
      }
      // File IDs are unique only within one volume, so ID 7 on another serial is a different file.
      if (item.Identity->Serial == serial && ids.contains(item.Identity->FileID)) {
        return Errorf("grave contains protected active item #{}", item.ID);
      }
    }
    return Error();
  });
}

// The caller holds graveyard.lock. Every check that can refuse comes before beginPurge.
Error purgeInternalHardlinkedLocked(const Service& s, int64_t id, GraveResult& r) {
  auto read = s.Store.Read();
  if (!read) return read.error();
  const ledger::State& state = *read;
  const int index = state.BurialIndex(id);
  if (index < 0) {
    refuse(r, fmt::format("grave #{} not found", id));
    return Error();
  }
  r.Burial = state.Burials[index];
  // A reference into r, not a second copy: a change made through it also reaches commitPurge,
  // which is given only r.
  ledger::Burial& burial = *r.Burial;
  // The later checks dereference GraveID and Identity, so a record lacking either is turned away
  // here.
  if (!burial.Kind.empty() || !burial.IdentityMismatch.empty() || !burial.GraveID ||
      !burial.Identity) {
    refuse(r, fmt::format("#{}: burial cannot use internal-hardlink recovery", id));
    return Error();
  }
  if (Error err = requirePurgeAuditSpace(s, false, burial)) return err;
  const verifiedDirs dirs = verifiedBurialDirs(s, state);
  // One list serves both the check and purgeVerified, so both judge by the same folders.
  const std::vector<std::string> allowed = allowedGraveDirsForVolume(dirs, burial);
  if (auto verified = verifyGraveAllowHardlinks(s, allowed, burial); !verified) {
    refuse(r, "refusing to purge: " + verified.error().Message());
    return Error();
  }
  if (Error err = verifyNoActiveItemsInHardlinkedGrave(s, burial)) {
    refuse(r, fmt::format("protected grave #{}: {}", id, err.Message()));
    return Error();
  }
  const hardlinkAnalysis a = analyzeBurialHardlinks(s, dirs, burial);
  // A count of zero external links proves nothing if the analysis failed or was incomplete, so
  // each of the three conditions refuses on its own.
  if (a.err || a.incomplete || a.externalLinks > 0) {
    refuse(r, formatExternalHardlinkRefusal(id, a));
    return Error();
  }
  if (Error err = cleanRecordedManifest(s, burial, state)) {
    refuse(r, err.Message());
    return Error();
  }
  if (Error err = beginPurge(s, burial, std::string(kBasisHardlinkRecovery))) return err;
  // The purge has already begun, so a failure is also handed to retryPurge and stored in the
  // graveyard. The Error returned is that of the update; the purge's own failure is in r.
  if (Error err = purgeVerified(s, burial, nullptr, allowed)) {
    refuse(r, fmt::format("#{}: {}", id, err.Message()));
    return s.Store.UpdateGraveyard(retryPurge(s, burial, r.Error));
  }
  r.Action = std::string(kPurged);
  r.Detail = "internal-hardlink recovery";
  return commitPurge(s, r);
}

// Without a purge intent this is an ordinary resurrection. With one, a resurrection already on
// record is tried first, and only a verified grave goes on to restoreBurial.
Error resurrectStuckLocked(const Service& s, int64_t id, GraveResult& r) {
  auto read = s.Store.Read();
  if (!read) return read.error();
  const ledger::State& state = *read;
  const int index = state.BurialIndex(id);
  if (index < 0) {
    refuse(r, fmt::format("grave #{} not found", id));
    return Error();
  }
  const ledger::Burial burial = state.Burials[index];
  r.Burial = burial;
  if (!burial.PurgeIntent) return resurrectBurial(s, r, burial, state);
  if (!burial.Kind.empty()) {
    refuse(r, fmt::format("#{}: external burial cannot clear purge intent", id));
    return Error();
  }
  auto [handled, err] = recoverRecordedResurrection(s, r, burial, state);
  // Once handled, the outcome is final even when err is empty, so restoreBurial does not run on
  // top of it.
  if (handled || err) return err;
  // This is the strict check; the hard-link allowance of the purge does not apply here.
  if (VerifiedGrave verified = verifyGrave(s, burial); verified.err) {
    refuse(r, verified.err.Message());
    return Error();
  }
  if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
    return ledger::ErrAuditBacklogFull;
  }
  return restoreBurial(s, r, burial, state);
}

}  // namespace

// Accepts what verifyGrave accepts, plus one case: a single file whose names all resolve inside
// the allowed folders. When a precondition of that case fails, the error of verifyGrave is
// returned, so the caller still learns why the strict check refused.
Result<std::string> verifyGraveAllowHardlinks(const Service& s,
                                              const std::vector<std::string>& allowed,
                                              const ledger::Burial& burial) {
  if (!burial.IdentityMismatch.empty()) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle, "#{}: identity mismatch; never purge: {}",
                      burial.ID, burial.IdentityMismatch));
  }
  VerifiedGrave checked = verifyGrave(s, burial);
  if (!checked.err) return checked.dir;
  if (burial.IsDir || !Is(checked.err, fs::ErrUnsafeToRecycle) || allowed.empty()) {
    return Fail(checked.err);
  }
  fs::HardlinkInspector* inspector = inspectorOf(s);
  if (!inspector || !burial.GraveID || !burial.Identity) return Fail(checked.err);
  auto dir = graveDir(s, burial);
  if (!dir) return Fail(checked.err);
  auto dirID = s.FS->Identify(*dir);
  if (!dirID || !(*dirID == *burial.GraveID)) return Fail(checked.err);
  auto entries = graves::listDirectory(*s.FS, *dir, *burial.GraveID);
  // A second entry would be something the burial record does not describe.
  if (!entries || entries->size() != 1) return Fail(checked.err);
  auto sameName = s.FS->SameName((*entries)[0], pathutil::Base(burial.Grave));
  if (!sameName || !*sameName) return Fail(checked.err);
  auto object = inspector->InspectHardlinks(burial.Grave);
  // With fewer than two links, extra names cannot explain the refusal, so the first error stands.
  if (!object || (object->Mode & (fs::ModeDir | fs::ModeSymlink | fs::ModeIrregular)) ||
      !(object->Identity == *burial.Identity) || object->Links < 2) {
    return Fail(checked.err);
  }
  if (!s.FS->RealPath(burial.Grave)) return Fail(checked.err);
  graveLinkIndex index;
  index.graveDirs = allowed;
  auto names = hardlinkNamesOf(s, *inspector, burial.Grave, *object, index);
  // Every link must be accounted for. With 3 links, 2 names plus 1 unnamed outside pass on to the
  // clearer refusal below, while 1 name plus 1 unnamed leave a link unexplained and stop here.
  if (!names || names->incomplete ||
      static_cast<int64_t>(names->names.size()) + names->unnamedOutside < object->Links) {
    return Fail(checked.err);
  }
  if (names->unnamedOutside > 0) {
    return Fail(Wrapf(fs::ErrUnsafeToRecycle,
                      "hard link exists outside graveyard ({} of {} names not found in the "
                      "graveyard)",
                      names->unnamedOutside, object->Links));
  }
  // Names are compared by real path, so one that runs through a link is judged by where it leads.
  // A name that cannot be resolved counts as outside.
  for (const std::string& name : names->names) {
    auto real = s.FS->RealPath(name);
    bool inside = false;
    if (real) {
      const std::string cleaned = pathutil::Clean(*real);
      for (const std::string& a : allowed) inside = inside || pathWithinDir(s, cleaned, a);
    }
    if (!inside) {
      return Fail(Wrapf(fs::ErrUnsafeToRecycle, "hard link exists outside graveyard ({})", name));
    }
  }
  return *dir;
}

Error collectGraveFileIDs(fs::HardlinkInspector& inspector, fs::FS& fs, const std::string& path,
                          uint64_t serial, std::set<std::string>& ids, int64_t& counter) {
  // The counter is shared by the whole recursion, so the limit covers the tree and not one folder.
  // Exactly kHardlinkScanLimit objects, the grave itself included, still pass.
  if (++counter > kHardlinkScanLimit) {
    return Wrapf(fs::ErrUnsafeToRecycle, "directory exceeds hard-link recovery scan limit");
  }
  auto seen = inspector.InspectHardlinks(path);
  if (!seen) return seen.error();
  // The set stores file IDs without their serial, so an object from another volume must end the
  // walk.
  if (seen->Identity.Serial != serial) return fs::ErrUnsafeToRecycle;
  ids.insert(seen->Identity.FileID);
  if (seen->Mode & fs::ModeIrregular) return fs::ErrUnsafeToRecycle;
  // A link to a directory is recorded but not entered, which keeps the walk inside the grave.
  if ((seen->Mode & fs::ModeDir) && !(seen->Mode & fs::ModeSymlink)) {
    auto names = graves::listDirectory(fs, path);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      if (Error err =
              collectGraveFileIDs(inspector, fs, pathutil::Join({path, name}), serial, ids, counter)) {
        return err;
      }
    }
  }
  return Error();
}

}  // namespace internal

std::pair<GraveResult, Error> PurgeInternalHardlinkedBurial(const Service& caller, int64_t id) {
  auto [s, flush] = auditBatch(withoutCancel(caller), false);
  GraveResult r;
  r.Ref = fmt::format("#{}", id);
  Error err = s.Store.WithLock(ledger::kGraveyardLock, true, [&, &s = s] {
    return purgeInternalHardlinkedLocked(s, id, r);
  });
  // The flush runs after the lock call has returned, and also when the purge failed; joinErr keeps
  // both errors.
  return {std::move(r), joinErr(err, flush())};
}

std::pair<GraveResult, Error> ResurrectStuckBurial(const Service& caller, int64_t id) {
  auto [tracked, notify] = trackChanges(caller);
  auto [s, flush] = auditBatch(tracked, false);
  GraveResult r;
  r.Ref = fmt::format("#{}", id);
  Error err = s.Store.WithLock(ledger::kGraveyardLock, true, [&, &s = s] {
    return resurrectStuckLocked(s, id, r);
  });
  err = joinErr(err, flush());
  // Runs last, after the audit flush and outside the lock, whether or not the resurrection
  // succeeded.
  notify();
  return {std::move(r), err};
}

}  // namespace yeld::lifecycle
