// Protection of live items inside a grave being purged. Before a purge begins, a folder grave's
// tree is inventoried under a change watch and compared with every tracked path item; while it
// is deleted, each deletion step (a file's grave: all its steps at once) runs under the shared
// store.lock against the set of tracked file IDs on the grave's volume, rebuilt whenever
// store.json changed, so an item registered in the middle of a purge is still protected.
#include <fmt/format.h>

#include <memory>

#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/purge/internal.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

using graves::fsOf;

namespace {

Error withoutIdentity(const ledger::Item& item) {
  return Errorf("cannot exclude active item #{} without an identity", item.ID);
}

}  // namespace

void purgeInventory::close() {
  if (snapshot) snapshot->close();
  snapshot.reset();
}

Result<std::optional<purgeInventory>> inspectPurgeTree(const Service& s,
                                                       const ledger::Burial& burial,
                                                       const ledger::State& state) {
  auto seen = fsOf(s).Inspect(burial.Grave);
  if (!seen) return Fail(seen.error());
  if (!burial.Identity || !(seen->Identity == *burial.Identity)) {
    return Fail(fs::ErrUnsafeToRecycle);
  }
  if (!burial.IsDir && (seen->Mode & fs::ModeDir) == 0) return std::optional<purgeInventory>();
  purgeInventory inventory;
  inventory.root = seen->Identity;
  // Without tracked items there is nothing to compare, and the tree is not walked.
  if (!state.Items.empty()) {
    inventory.snapshot.emplace();
    inventory.snapshot->real = burial.Grave;
    if (Error err = scanInventory(s, *inventory.snapshot, seen->Identity)) {
      inventory.close();
      return Fail(err);
    }
  }
  return std::optional<purgeInventory>(std::move(inventory));
}

Error protect(const purgeInventory* inventory, const std::vector<ledger::Item>& items) {
  if (!inventory) return Error();
  const Inventory* inside = inventory->snapshot ? inventoryOf(*inventory->snapshot) : nullptr;
  for (const ledger::Item& item : items) {
    if (!item.Kind.empty()) continue;
    if (!item.Identity) return withoutIdentity(item);
    if (item.Identity->Serial != inventory->root.Serial) continue;
    if (!inventory->snapshot) {
      return Error("active lifespans changed; retry directory inspection");
    }
    if (item.Identity->FileID == inventory->root.FileID ||
        (inside && inside->contains(item.Identity->FileID))) {
      return Errorf("grave contains protected active item #{}", item.ID);
    }
  }
  return inventory->snapshot ? checkSnapshot(*inventory->snapshot) : Error();
}

Error purgeProtection(const Service& s, const ledger::Burial& burial, const ledger::State& state) {
  auto tree = inspectPurgeTree(s, burial, state);
  if (!tree) return tree.error();
  if (!*tree) return Error();
  purgeInventory& inventory = **tree;
  Error err = s.Store.ViewItems(
      [&](const std::vector<ledger::Item>& items) { return protect(&inventory, items); });
  inventory.close();
  return err;
}

Error resumePurgePlan(const Service& s, fs::PurgePlan& plan, const ledger::Burial& burial) {
  if (!plan.Stage.empty()) return Error();
  auto names = graves::listDirectory(fsOf(s), pathutil::Dir(burial.Grave));
  if (!names) return names.error();
  auto fresh = newPurgeIntent(s, "");
  if (!fresh) return fresh.error();
  plan.Stage = fresh->Stage;
  return Error();
}

Error purgeVerified(const Service& s, const ledger::Burial& burial, purgeGuards* guards,
                    std::vector<std::string> allowHardlinksIn) {
  if (!burial.GraveID || !burial.Identity) {
    return Errorf("the burial record lacks the identities needed to verify its grave");
  }
  const uint64_t serial = burial.GraveID->Serial;
  purgeGuards own;
  if (!guards) guards = &own;
  auto [entry, fresh] = guards->bySerial.try_emplace(serial);
  if (fresh) {
    entry->second.ids = std::make_shared<fs::ProtectedIDs>();
    entry->second.items = s.Store.GuardItems(
        [ids = entry->second.ids, serial](const std::vector<ledger::Item>& all) -> Error {
          fs::ProtectedIDs rebuilt;
          for (const ledger::Item& item : all) {
            if (!item.Kind.empty()) continue;
            if (!item.Identity) return withoutIdentity(item);
            if (item.Identity->Serial == serial) rebuilt.insert(item.Identity->FileID);
          }
          *ids = std::move(rebuilt);
          return Error();
        });
  }
  std::shared_ptr<fs::ProtectedIDs> protectedIDs = entry->second.ids;
  ledger::ItemsGuard items = entry->second.items;

  fs::PurgePlan plan;
  plan.Name = pathutil::Base(burial.Grave);
  plan.Object = *burial.Identity;
  if (burial.PurgeIntent) plan.Stage = burial.PurgeIntent->Stage;
  plan.AllowHardlinksIn = std::move(allowHardlinksIn);
  // Each step runs while store.lock is held shared: no tracked item can be committed between
  // the moment the set was confirmed current and the deletion it allows.
  plan.Guard = [items, protectedIDs](const fs::GuardStep& step) {
    return items([&] { return step(*protectedIDs); });
  };
  if (Error err = resumePurgePlan(s, plan, burial)) return err;
  auto purge = [&]() -> Error {
    if (Error err = plan.WithObject(burial.Identity->FileID, false, nullptr)) return err;
    return fsOf(s).PurgeGrave(pathutil::Dir(burial.Grave), *burial.GraveID, std::move(plan));
  };
  if (burial.IsDir) return purge();
  // A file's grave goes in a few short steps: they all run within one hold of the guard, so that
  // from the check of the set to the last step no tracked item can be committed, as with a hold
  // per step, without taking store.lock and reading store.json's facts again for each. A folder's
  // grave may take long to remove: each of its steps holds the guard on its own, and no
  // registration waits for the whole tree.
  return items([&]() -> Error {
    plan.Guard = [protectedIDs](const fs::GuardStep& step) { return step(*protectedIDs); };
    return purge();
  });
}

}  // namespace yeld::lifecycle::internal
