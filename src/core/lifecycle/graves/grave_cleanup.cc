/*
 * Clears up after burials in two ways. An unused grave loses its manifest and then its directory,
 * once the directory is proven to be the burial's own and empty. A recorded burial keeps its
 * manifest until it has been inspected and the burial confirmed in the ledger, so a failure on the
 * way leaves the manifest for the next try.
 */
#include "core/lifecycle/graves/grave_cleanup.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/graves/recovery.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;

Error discardEmptyGrave(const Service& s, const std::string& manifest,
                        const ledger::Burial& burial) {
  fs::FS& fs = fsOf(s);
  const std::string dir = pathutil::Dir(burial.Grave);
  auto id = fs.Identify(dir);
  if (!id) return id.error();
  // A burial without a GraveID is refused too, since nothing then proves whose directory this is.
  if (!burial.GraveID || !(*id == *burial.GraveID)) {
    return Wrap(fs::ErrUnsafeToRecycle, "grave directory changed");
  }
  auto names = graves::listDirectory(fs, dir, *id);
  if (!names) return names.error();
  if (!names->empty()) return Wrap(fs::ErrUnsafeToRecycle, "grave is no longer empty");
  // A manifest already gone counts as removed, so a call that stopped between the two removals can
  // be repeated.
  if (Error err = graves::removePath(manifest); err && !Is(err, fs::ErrNotFound)) return err;
  // Removing a directory never removes anything inside it: one that filled up meanwhile stays.
  return graves::removePath(dir);
}

Confirmation confirmRecordedBurial(const Service& s, const ledger::Burial& burial) {
  Confirmation c;
  c.burial = burial;
  auto snapshot = graveInventory(s, burial);
  if (!snapshot) {
    c.check = snapshot.error();
    c.ledger = snapshot.error();
    return c;
  }
  Error updateErr = s.Store.Confirm([&](ledger::State& state) {
    int index = state.BurialIndex(burial.ID);
    // The same ID is not enough: the whole record must match. The refusal leaves `check` empty and
    // comes out in `ledger`.
    if (index < 0 || !sameBurial(state.Burials[index], burial)) {
      return Errorf("burial #{} changed before confirmation; retry", burial.ID);
    }
    auto inventory = verified(*snapshot, state, burial.ID);
    if (!inventory) {
      c.check = inventory.error();
      return c.check;
    }
    ledger::Burial& recorded = state.Burials[index];
    c.check = reconcileChildren(state, recorded, *inventory);
    c.burial = recorded;
    return c.check;
  });
  // Closed only after the update, whose callback still reads the inventory.
  if (*snapshot) (*snapshot)->close();
  if (c.check) {
    c.ledger = updateErr;
    return c;
  }
  // An error that is only the audit's does not end the work: the event is still written and both
  // errors are joined.
  if (updateErr && !onlyAudit(updateErr)) {
    c.ledger = updateErr;
    return c;
  }
  Error audit = s.Store.RecordCommitted({ledger::Event{now(s), "buried", burial.ID, burial.Path,
                        "confirmed after an unconfirmed commit"}});
  c.ledger = Join({updateErr, audit});
  return c;
}

Error cleanRecordedManifest(const Service& s, const ledger::Burial& burial,
                            const ledger::State& state) {
  const std::string manifest = manifestPath(burial);
  std::error_code ec;
  (void)std::filesystem::symlink_status(
      std::filesystem::path(std::u8string(manifest.begin(), manifest.end())), ec);
  if (ec == std::errc::no_such_file_or_directory) return Error();
  if (ec) return Errorf("stat {}: {}", manifest, ec.message());

  PendingGrave pending = inspectManifest(s, graveyardRoot(s, burial.Path), manifest, state);
  // Tested before the status, so an intent gets its own message.
  if (pending.restore) {
    return Errorf("pending resurrection intent; yeld reap or yeld resurrect {} retries it",
                  burial.ID);
  }
  if (pending.Status != kPendingRecorded || !pending.Burial ||
      !sameBurial(*pending.Burial, burial)) {
    return Errorf("cannot clean burial manifest {}: {}", manifest, pending.Error);
  }
  // A failed audit event also lands in `ledger`, so it too keeps the manifest and the next call
  // confirms again.
  Confirmation c = confirmRecordedBurial(s, burial);
  if (c.check) return c.check;
  if (c.ledger) return c.ledger;
  return graves::removePath(manifest);
}

}  // namespace yeld::lifecycle::internal
