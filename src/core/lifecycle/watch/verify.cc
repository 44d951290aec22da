// The verified move of a watched child: observed before the move (the observation goes into the
// grave manifest), its source folder pinned and checked for download sidecars, observed again in
// the grave, and moved back to where it was when anything changed.
#include <fmt/format.h>

#include "core/lifecycle/watch/internal.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal::watches {

// Opens the folder the object came from and keeps the handle in `p`, where the sidecar check and
// the rollback use it. The first entry of Parents must be the direct parent.
Error pinWatchSource(const Service& s, preparedBurial& p) {
  if (p.burial.Parents.empty()) return Error("original download parent is unknown");
  auto pinned = s.FS->OpenRestoreParent(pathutil::Dir(p.burial.Path));
  if (!pinned) return pinned.error();
  p.sourceParent = std::move(*pinned);
  // The identity of the pinned handle itself: a second look by path could meet another folder
  // swapped in after the pin.
  if (!sameObject(p.sourceParent->Identity(), p.burial.Parents.front().Identity)) {
    return Error("original download parent changed");
  }
  return Error();
}

Error prepareWatchVerification(const Service& s, ledger::State& state, preparedBurial& p,
                               std::string_view reason) {
  // Leaves p.watch unset, which makes verifyWatchMovement accept the move without looking.
  if (!watchMove(s, reason, p.out.Item)) return Error();
  if (Error err = pinWatchSource(s, p)) return err;
  int index = state.Index(p.out.Item.ID);
  if (index < 0 || !state.Items[index].Watch) return ErrLifespanChanged;
  // A file is held to the snapshot stored with its item; a folder is observed afresh below, as a
  // whole tree.
  fs::WatchSnapshot check = state.Items[index].Watch->Snapshot;
  if (p.out.Item.IsDir) {
    if (!p.out.Item.Identity) return Wrap(fs::ErrUnsafeToRecycle, "watched child has no identity");
    auto tree = observeObjectTree(s, p.out.Path, *p.out.Item.Identity, true, true, true);
    if (!tree) return tree.error();
    // Only the snapshot is kept; the observation must not stay open into the move.
    tree->release();
    check = tree->snapshot;
  }
  p.watch = check;
  if (!p.writeWatchManifest) return Error("grave manifest writer is missing");
  // Written before the move with an empty message; a failed rollback writes it again with the
  // diagnostic.
  return p.writeWatchManifest(check, "");
}

// Lists the pinned folder by path and identity together, so pinWatchSource must have succeeded
// first.
Error checkWatchOriginalDownload(const Service& s, const preparedBurial& p) {
  if (!p.sourceParent) return Error("original download parent is not pinned");
  auto names = fs::ListFolder(*s.FS, p.sourceParent->Path(), p.sourceParent->Identity());
  if (!names) return names.error();
  return watchSidecar(p.burial.Path, *names);
}

Error rollbackWatchDirectory(const Service& s, const preparedBurial& p) {
  if (!p.burial.Identity) return Wrap(fs::ErrUnsafeToRecycle, "buried object has no identity");
  // The grave must still hold exactly the buried object before anything moves back.
  auto held = s.FS->Identify(p.burial.Grave);
  if (!held) return held.error();
  if (!sameObject(*held, *p.burial.Identity)) {
    return Wrap(fs::ErrUnsafeToRecycle, "grave no longer holds the buried object");
  }
  auto grave_dir = pathutil::Dir(p.burial.Grave);
  auto entries = listFolder(s, grave_dir);
  if (!entries) return entries.error();
  // For a grave path ending in g1/a.bin, the folder g1 must list exactly one entry, a.bin.
  if (entries->size() != 1 || (*entries)[0] != pathutil::Base(p.burial.Grave)) {
    return Wrap(fs::ErrUnsafeToRecycle, "grave holds more than the buried object");
  }
  if (!p.sourceParent) return Error("original download parent is not pinned");
  auto moved = s.FS->MovePinnedInto(p.burial.Grave, *p.burial.Identity, *p.sourceParent,
                                    pathutil::Base(p.burial.Path));
  if (!moved) return moved.error();
  return Error();
}

// True means the move stands. False means the object was moved back or, if that failed, retained
// in the grave; either way the outcome becomes a retry.
bool verifyWatchMovement(const Service& s, ledger::State& state, preparedBurial& p) {
  if (!p.watch) return true;
  // The source folder is checked first: a sidecar there undoes the move even if the object itself
  // is unchanged.
  Error failure = checkWatchOriginalDownload(s, p);
  if (!failure) {
    if (!p.burial.Identity) {
      failure = Wrap(fs::ErrUnsafeToRecycle, "buried object has no identity");
    } else {
      auto seen =
          observeObjectTree(s, p.burial.Grave, *p.burial.Identity, p.burial.IsDir, true, true);
      if (!seen) {
        failure = seen.error();
      } else {
        seen->release();
        if (sameWatchSnapshot(seen->snapshot, *p.watch)) return true;
        failure = Error("object changed after final observation");
      }
    }
  }
  std::string message = failure.Message();
  if (Error rollback = rollbackWatchDirectory(s, p)) {
    // The content is still in the grave, so both paths go into the message and the message into
    // the manifest. A failure to save it is appended rather than replacing the first cause.
    p.retained = true;
    message += fmt::format(
        "; manual attention required: rollback to {} failed: {}; content retained at {}; see "
        "yeld doctor",
        p.burial.Path, rollback.Message(), p.burial.Grave);
    if (!p.writeWatchManifest) {
      message += "; save rollback diagnostic: grave manifest writer is missing";
    } else if (Error saved = p.writeWatchManifest(*p.watch, message)) {
      message += "; save rollback diagnostic: " + saved.Message();
    }
  } else {
    message += "; returned to original location; retry after stability";
  }
  p.out.Action = std::string(kRetry);
  p.out.Detail = message;
  // Cleared even when the content stayed in the grave; its location is then given in the message.
  p.out.Grave.clear();
  p.out.GraveID.reset();
  // Takes the item as the ledger now has it, or keeps the old copy if the ledger no longer lists
  // it.
  if (int index = state.Index(p.out.Item.ID); index >= 0) p.out.Item = state.Items[index];
  return false;
}

}  // namespace yeld::lifecycle::internal::watches
