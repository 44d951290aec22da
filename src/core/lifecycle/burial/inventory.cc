// The burial directory inventory: which tracked items lie inside a folder about to be buried.
// The walk goes by handle, pinned to identities. Under the ledger's locks it is bounded (256
// entries, 50 ms); when the bound is reached the whole tree is inventoried outside the locks
// under a change watch, and the check under the lock only asks the watch. A folder the guard's
// search finds past that bound is inventoried at its inspection, and that walk finishes the
// search, so that a large folder is walked once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/fs/parallel.h"
#include "core/lifecycle/burial/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

constexpr uint64_t kLockedBudget = 256;

// Inventories taken at inspection wait, each with its change watch open, for their folder's
// burial: a command naming many large folders keeps only a few of them at a time.
constexpr int kHeldInventories = 4;
std::atomic<int> heldInventories{0};

// The watch of an inventory taken at inspection; its end gives its place back.
class heldWatch final : public fs::DirectoryChanges {
 public:
  explicit heldWatch(std::unique_ptr<fs::DirectoryChanges> watch) : watch_(std::move(watch)) {}
  ~heldWatch() override { heldInventories.fetch_sub(1); }
  Error Check() override { return watch_->Check(); }
  Error Close() override { return watch_->Close(); }
  Error WatchDirectory(fs::OpenDirectory& dir) override { return watch_->WatchDirectory(dir); }
  Error Moved(const std::string& path) override { return watch_->Moved(path); }

 private:
  std::unique_ptr<fs::DirectoryChanges> watch_;
};

// The whole folder inventoried under a watch, as scanInventory does, with the entries it met;
// null where the walk failed, met a repository name or more entries than the guard searches:
// the guard's own search then gives the verdict and its wording.
std::shared_ptr<lifespanSnapshot> inventoryForSearch(const Service& s, const std::string& path,
                                                     const fs::Identity& root) {
  if (heldInventories.fetch_add(1) >= kHeldInventories) {
    heldInventories.fetch_sub(1);
    return nullptr;
  }
  auto real = s.FS->RealPath(path);
  auto watch = real ? s.FS->NewDirectoryChanges(*real)
                    : Result<std::unique_ptr<fs::DirectoryChanges>>(Fail(real.error()));
  if (!watch) {
    heldInventories.fetch_sub(1);
    return nullptr;
  }
  auto snapshot = std::make_shared<lifespanSnapshot>();
  snapshot->real = *real;
  snapshot->changes = std::make_unique<heldWatch>(std::move(*watch));
  snapshot->inventory.emplace();
  Inventory& inventory = *snapshot->inventory;
  int64_t met = 1;
  walkTally tally;
  Error err = walkBurialTree(
      s, storeContext(s), snapshot->real, snapshot->changes.get(), kUnlimited,
      [&](const fs::Identity& id) {
        ++met;
        inventory.insert(id.FileID);
      },
      root, &tally);
  const int64_t limit = s.Guard.WalkLimit > 0 ? s.Guard.WalkLimit : guard::kDefaultWalkLimit;
  if (err || tally.git || met > limit) {
    snapshot->close();
    return nullptr;
  }
  snapshot->weak = tally.weak;
  snapshot->bytes = tally.bytes;
  return snapshot;
}

}  // namespace

Error guardFolder(const Service& s, const firstLook& look, const Result<std::string>* real,
                  int64_t* entries, std::shared_ptr<lifespanSnapshot>* inventoried) {
  const Context ctx = storeContext(s);
  const fs::Mode mode = look.object.Mode;
  // A guard that reads through a reader of its own sees another tree than the walk would.
  if (s.Guard.Reader) return s.Guard.CheckInspected(ctx, look.path, mode, false, entries, real);
  bool unfinished = false;
  if (Error err = s.Guard.CheckInspectedUpTo(ctx, look.path, mode, kLockedBudget + 1,
                                             &unfinished, entries, real)) {
    return err;
  }
  if (!unfinished) return Error();
  // Too large for the walk under the locks: the walk outside them, which had to come, searches
  // the rest now, before anything is reserved.
  *inventoried = inventoryForSearch(s, look.path, look.object.Identity);
  if (*inventoried) return Error();
  return s.Guard.CheckInspected(ctx, look.path, mode, false, entries, real);
}

void prepareWideInventory(const Service& s, Outcome& out) {
  auto& snapshot = out.lifespans;
  if (!snapshot || !snapshot->wide || !out.Action.empty()) return;
  if (snapshot->changes) {
    // The inventory the inspection took stands while its watch saw nothing; a folder changed
    // since is inventoried again here, where it was inventoried before inspections took one.
    if (!dynamic_cast<heldWatch*>(snapshot->changes.get()) || !snapshot->changes->Check()) {
      return;
    }
    snapshot->close();
  }
  if (Error err = scanInventory(s, *snapshot, *out.Item.Identity)) out = failedMove(err, out);
}

void expectWideInventory(Outcome& out, candidate& cand) {
  std::shared_ptr<lifespanSnapshot> taken = std::move(cand.inventoried);
  if (!out.lifespans || cand.entries <= 0 ||
      static_cast<uint64_t>(cand.entries - 1) <= kLockedBudget) {
    if (taken) taken->close();
    return;
  }
  lifespanSnapshot& snapshot = *out.lifespans;
  snapshot.wide = true;
  // The inventory stands for this folder only while it is the very object, at the same real
  // location, that the settlement is about to bury.
  if (!taken || !taken->changes || snapshot.changes || !out.Item.Identity ||
      !(*out.Item.Identity == cand.identity) || !pathcheck::SamePath(taken->real, snapshot.real)) {
    if (taken) taken->close();
    return;
  }
  snapshot.changes = std::move(taken->changes);
  snapshot.inventory = std::move(taken->inventory);
  snapshot.weak = taken->weak;
  snapshot.bytes = taken->bytes;
}

namespace {

// The file IDs of `wanted` that the bounded walk under the lock finds in the folder.
Result<std::set<std::string>> walkedIdentities(const Service& s, lifespanSnapshot& snapshot,
                                               const std::set<std::string>& wanted,
                                               const ledger::Item& folder) {
  Context outer = storeContext(s);
  auto [ctx, cancel] = Context::WithTimeout(outer, s.LockedInventoryTime);
  std::set<std::string> found;
  Error err = walkBurialTree(
      s, ctx, snapshot.real, nullptr, kLockedBudget,
      [&](const fs::Identity& id) {
        if (wanted.count(id.FileID)) found.insert(id.FileID);
      },
      *folder.Identity);
  cancel();
  if (Is(err, errInspectOutsideLock) || (Is(err, ErrDeadlineExceeded) && !outer.Done())) {
    snapshot.wide = true;
    return Fail(errInspectOutsideLock);
  }
  if (err) return Fail(err);
  return found;
}

}  // namespace

Result<std::vector<ledger::Item>> currentBurialChildren(const Service& s,
                                                        const ledger::State& state,
                                                        lifespanSnapshot& snapshot,
                                                        const ledger::Item& folder) {
  // The tracked files that may lie in the folder: those on its volume.
  std::vector<const ledger::Item*> onVolume;
  for (const auto& item : state.Items) {
    if (item.ID == folder.ID || !item.IsFile()) continue;
    if (!item.Identity) {
      return Fail(Errorf("cannot verify lifespan #{} without an identity; add its path again",
                         item.ID));
    }
    if (item.Identity->Serial == folder.Identity->Serial) onVolume.push_back(&item);
  }
  // The whole inventory, where the folder's watch kept it, answers for each of them; else the
  // bounded walk looks for their IDs.
  std::optional<std::set<std::string>> walked;
  if (snapshot.changes) {
    if (Error err = snapshot.changes->Check()) return Fail(err);
    if (!snapshot.inventory) return std::vector<ledger::Item>{};
  } else {
    std::set<std::string> wanted;
    for (const ledger::Item* item : onVolume) wanted.insert(item->Identity->FileID);
    auto found = walkedIdentities(s, snapshot, wanted, folder);
    if (!found) return Fail(found.error());
    walked = std::move(*found);
  }
  // Every tracked file of a long-used ledger is looked up, tens of thousands at each burial of a
  // folder: the look-ups are shared out in parts, the answers then read in the items' order.
  if (!walked && !onVolume.empty()) snapshot.inventory->settle();
  std::vector<char> inside(onVolume.size(), 0);
  fs::EachPart(onVolume.size(), Inventory::kLookupsPerPart, Inventory::kLookupThreads,
               [&](std::size_t, std::size_t begin, std::size_t end) {
                 for (std::size_t k = begin; k < end; ++k) {
                   const std::string& id = onVolume[k]->Identity->FileID;
                   inside[k] = walked ? walked->count(id) > 0 : snapshot.inventory->contains(id);
                 }
               });
  std::vector<ledger::Item> children;
  for (std::size_t k = 0; k < onVolume.size(); ++k) {
    if (!inside[k]) continue;
    const ledger::Item* item = onVolume[k];
    if (item->ExpiresAt > snapshot.expires) {
      return Fail(Errorf("holds #{}, which has a later expiry", item->ID));
    }
    children.push_back(*item);
  }
  std::sort(children.begin(), children.end(),
            [](const ledger::Item& a, const ledger::Item& b) { return a.ID < b.ID; });
  return children;
}

Result<std::vector<ledger::Item>> commitChildLifespans(const Service& s,
                                                       const ledger::State& state,
                                                       std::string_view reason, Outcome& out) {
  if (Error err = checkChildLifespanState(s, state, out.Path, reason, out.Item)) return Fail(err);
  if (!out.Item.IsDir) return std::vector<ledger::Item>{};
  if (!out.lifespans) return Fail(Error("burial lifespan snapshot is unavailable"));
  auto real = s.FS->RealPath(out.Path);
  if (!real) return Fail(real.error());
  if (!pathcheck::SamePath(*real, out.lifespans->real)) {
    return Fail(Error("burial directory changed before commit"));
  }
  return currentBurialChildren(s, state, *out.lifespans, out.Item);
}

Error previewBurialChildren(const Service& s, const ledger::State& state, Outcome& out) {
  if (!out.lifespans) return Error();
  Error err = scanInventory(s, *out.lifespans, *out.Item.Identity);
  if (!err) {
    auto children = currentBurialChildren(s, state, *out.lifespans, out.Item);
    if (!children) err = children.error();
  }
  out.lifespans->close();
  return err;
}

}  // namespace yeld::lifecycle::internal
