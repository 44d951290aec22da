/*
 * Keeps the ledger's cleanup receipts, which stand for resurrected or abandoned graves that are
 * still to be cleared. retainCleanup writes a receipt, appendCleanupReceipts lists those that no
 * pending grave covers yet, and retireCleanups erases them. A receipt becomes a pending grave
 * through inspectCleanup, which gives it a usable status only when its ID, paths, identities and
 * grave on disk pass checkCleanup. Whatever fails stays in the list as unverifiable, with the
 * reason.
 */
#include "core/lifecycle/graves/restore_cleanup.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/lifecycle/graves/internal.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/seams/seams.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;

namespace {

// Either identity will do for finding the volume, since a receipt is accepted only if both lie on
// the grave's volume. The pointer leads into `burial` and lives no longer than it does.
const fs::Identity* volumeIdentity(const ledger::Burial& burial) {
  if (burial.GraveID) return &*burial.GraveID;
  if (burial.Identity) return &*burial.Identity;
  return nullptr;
}

bool hexFileID(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Why the receipt does not describe a grave of this ledger; empty when it does.
std::string checkCleanup(const Service& s, const ledger::RestoreCleanup& cleanup,
                         const ledger::State& state) {
  const ledger::Burial& b = cleanup.Burial;
  const int64_t id = b.ID;
  // The ID must have been handed out, yet belong to no burial, item or proposal now. With NextID
  // 8, ID 7 can pass and 8 cannot.
  if (id < 1 || id >= state.NextID || state.BurialIndex(id) >= 0 || state.Index(id) >= 0 ||
      state.ProposalIndex(id) >= 0) {
    return "cleanup ID is not an allocated, committed burial";
  }
  if (cleanup.Kind != "resurrected" && cleanup.Kind != "abandoned") return "unknown cleanup kind";

  auto root = pathutil::Abs(graveyardRoot(s, b.Path));
  auto grave = pathutil::Abs(b.Grave);
  if (!root || !grave) {
    return Join({root ? Error() : root.error(), grave ? Error() : grave.error()}).Message();
  }
  const std::string graveFolder = pathutil::Dir(*grave);
  auto sameLeaf = fsOf(s).SameName(pathutil::Base(*grave), pathutil::Base(b.Path));
  // The expected layout is root, then a folder starting with the ID and a dash, then the object's
  // own name. The dash keeps burial 7 from matching a folder such as 71-x. A burial path that is
  // the graveyard or lies in it is refused, as is a name comparison that failed.
  if (!pathutil::IsAbs(b.Path) || !pathutil::IsAbs(b.Grave) ||
      !pathcheck::SamePath(pathutil::Dir(graveFolder), *root) ||
      !pathutil::Base(graveFolder).starts_with(fmt::format("{}-", id)) || !sameLeaf ||
      !*sameLeaf || pathcheck::SamePath(b.Path, *root) || pathcheck::IsInside(b.Path, *root)) {
    return "cleanup paths do not name this ledger's grave";
  }
  // A pass of its own, because the next loop dereferences both identities.
  for (const auto* identity : {&b.Identity, &b.GraveID}) {
    if (!*identity) return "cleanup lacks object identity";
  }
  for (const auto* identity : {&b.Identity, &b.GraveID}) {
    const fs::Identity& i = **identity;
    auto volume = pathutil::Abs(i.Volume);
    if (!hexFileID(i.FileID) || !volume ||
        !pathcheck::SamePath(pathutil::VolumeRoot(*volume), pathutil::VolumeRoot(*grave))) {
      return "invalid cleanup identity";
    }
  }
  if (cleanup.Restore && !validRestoreIntent(&*cleanup.Restore, b)) {
    return "invalid destination identity or name";
  }
  if (Error err = checkCleanupRoot(s, *root, *grave, b)) return err.Message();
  if (Error err = checkCommittedGrave(s, b)) return err.Message();
  return "";
}

}  // namespace

PendingGrave inspectCleanup(const Service& s, const ledger::RestoreCleanup& cleanup,
                            const ledger::State& state) {
  PendingGrave pg;
  // The manifest lies beside the grave's folder: root/7-x/a.txt gives root/7-x.json.
  pg.Manifest = pathutil::Dir(cleanup.Burial.Grave) + ".json";
  pg.Burial = cleanup.Burial;
  pg.verified = true;  // the ledger's own record
  pg.id = cleanup.Burial.ID;
  pg.restore = cleanup.Restore;
  pg.cleanup = cleanup;
  // Set before the check, so the early return below cannot hand out a status that permits
  // clearing.
  pg.Status = kPendingUnverifiable;
  std::string reason = checkCleanup(s, cleanup, state);
  if (!reason.empty()) {
    pg.Error = "cannot verify cleanup receipt: " + reason;
    return pg;
  }
  // checkCleanup has refused other kinds, so what is not "abandoned" here is "resurrected".
  pg.Status = cleanup.Kind == "abandoned" ? kPendingRestoreAbandoned : kPendingRestoreCommitted;
  pg.Path = cleanup.Path;
  return pg;
}

void appendCleanupReceipts(const Service& s, std::vector<PendingGrave>& list,
                           const ledger::State& state) {
  for (const auto& cleanup : state.RestoreCleanups) {
    const int64_t id = cleanup.Burial.ID;
    // A grave already listed from its manifest takes precedence. The list grows in this loop, so a
    // second receipt with the same ID is skipped too.
    if (std::any_of(list.begin(), list.end(),
                    [&](const PendingGrave& pg) { return pg.Number() == id; })) {
      continue;
    }
    PendingGrave pg = inspectCleanup(s, cleanup, state);
    if (!cleanup.Burial.Grave.empty()) {
      // A receipt stands for a grave whose manifest is gone; one still there was not scanned as
      // this burial's, so neither can be trusted.
      auto look = fsOf(s).Inspect(pg.Manifest);
      if (look) {
        pg.Status = kPendingUnverifiable;
        pg.Error = "cleanup manifest has not been verified: the manifest still exists";
      } else if (!missingOnOnlineVolume(s, pg.Manifest, look.error(),
                                        volumeIdentity(cleanup.Burial))) {
        pg.Status = kPendingUnverifiable;
        pg.Error = "cleanup manifest has not been verified: " + look.error().Message();
      }
    }
    list.push_back(std::move(pg));
  }
}

// Compares the directories that the root and the grave's path really lead to, so a link that takes
// the grave elsewhere is refused. A root missing from an online volume passes; another failure to
// resolve it is returned.
Error checkCleanupRoot(const Service& s, const std::string& root, const std::string& grave,
                       const ledger::Burial& burial) {
  fs::FS& fs = fsOf(s);
  auto real = fs.RealPath(root);
  if (!real) {
    if (missingOnOnlineVolume(s, root, real.error(), volumeIdentity(burial))) return Error();
    return real.error();
  }
  auto graveRoot = fs.RealPath(pathutil::Dir(pathutil::Dir(grave)));
  if (!graveRoot) return graveRoot.error();
  auto same = sameDirectory(s, *real, *graveRoot);
  if (!same) return same.error();
  if (!*same) return Error("cleanup grave escapes this ledger's graveyard root");
  return Error();
}

// Changes `state` in place, so it belongs inside a ledger update. Children without a watch or an
// identity are passed over, as there is nothing to match them by.
void spareRestoredWatch(const Service& s, ledger::State& state, const std::string& restored,
                        const ledger::Burial& burial) {
  for (const auto& child : burial.Children) {
    if (child.WatchID <= 0 || !child.Identity) continue;
    spareWatchObject(s, state, child.WatchID, &*child.Identity, restored, "restored");
  }
}

// Needs pending.Burial to be set. A pending grave that came from a receipt gets no second one:
// only the watches are spared again, under Confirm. Otherwise the sparing and the new receipt go
// into one update, so neither is stored without the other.
Error retainCleanup(const Service& s, std::string_view kind, const std::string& restored,
                    const PendingGrave& pending) {
  const ledger::Burial& burial = *pending.Burial;
  const bool resurrected = kind == "resurrected";
  auto spare = [&](ledger::State& state, bool automatic) {
    if (!resurrected) return;
    spareRestoredWatch(s, state, restored, burial);
    spareWatchObject(s, state, burial.WatchID, burial.Identity ? &*burial.Identity : nullptr,
                     restored, "restored");
    // Done only along with the first receipt, not when an existing one is taken up again.
    if (automatic && burial.Identity) spareAutomaticObject(s, state, *burial.Identity, restored);
  };
  if (pending.cleanup) {
    return s.Store.Confirm([&](ledger::State& state) {
      spare(state, false);
      return Error();
    });
  }
  ledger::RestoreCleanup record{std::string(kind), burial, restored, pending.restore, now(s)};
  return s.Store.UpdateGraveyard([&](ledger::State& state) {
    spare(state, true);
    // The first record of the ID is replaced in place; any further one goes.
    bool replaced = false;
    std::erase_if(state.RestoreCleanups, [&](ledger::RestoreCleanup& c) {
      if (c.Burial.ID != burial.ID) return false;
      if (replaced) return true;
      c = record;
      replaced = true;
      return false;
    });
    // Reached when no receipt had this ID. Had there been two, the first would now hold the new
    // record and the second be gone, so one remains either way.
    if (!replaced) state.RestoreCleanups.push_back(record);
    return Error();
  });
}

Error retireCleanup(const Service& s, const ledger::Burial& burial) {
  return retireCleanups(s, {&burial});
}

Error retireCleanups(const Service& s, const std::vector<const ledger::Burial*>& burials) {
  // Returns before the store is touched, so an empty list costs no ledger update.
  if (burials.empty()) return Error();
  std::unordered_set<int64_t> ids;
  // Only the IDs are used, and the pointers must not be null. An ID without a receipt matches
  // nothing, so retiring a burial twice changes nothing more.
  for (const ledger::Burial* b : burials) ids.insert(b->ID);
  return s.Store.UpdateRestoreCleanups([&](std::vector<ledger::RestoreCleanup>& cleanups) {
    std::erase_if(cleanups,
                  [&](const ledger::RestoreCleanup& c) { return ids.count(c.Burial.ID) > 0; });
    return Error();
  });
}

}  // namespace yeld::lifecycle::internal
