// Protection of live items inside a grave being purged. Before a purge begins, a folder grave's
// tree is inventoried under a change watch and compared with every tracked path item; while it
// is deleted, each deletion step (a file's grave: all its steps at once) runs under the shared
// store.lock against the set of tracked file IDs on the grave's volume, rebuilt whenever
// store.json changed, so an item registered in the middle of a purge is still protected.
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "core/fs/held_root.h"
#include "core/fs/parallel.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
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

namespace {

// The guard of the graves on the volume with this serial number, made on first use in a run.
purgeGuards::Guard& guardOf(const Service& s, purgeGuards& guards, uint64_t serial) {
  auto [entry, fresh] = guards.bySerial.try_emplace(serial);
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
  return entry->second;
}

// The deletions of file graves in a held graveyard folder share a few threads once there are
// enough of them to share.
constexpr std::size_t kDeletionThreads = 4;
constexpr std::size_t kSharedDeletions = 8;

Error lacksIdentities() {
  return Errorf("the burial record lacks the identities needed to verify its grave");
}

// Deletes the grave's object with the plan, whose guard the caller chose; through `root` when
// the caller holds the graveyard folder open.
Error runPurge(const Service& s, const ledger::Burial& burial, fs::PurgePlan plan,
               fs::HeldGraveyardRoot* root = nullptr) {
  if (Error err = resumePurgePlan(s, plan, burial)) return err;
  if (Error err = plan.WithObject(burial.Identity->FileID, false, nullptr)) return err;
  const std::string grave = pathutil::Dir(burial.Grave);
  if (root) return root->PurgeGrave(grave, *burial.GraveID, std::move(plan));
  return fsOf(s).PurgeGrave(grave, *burial.GraveID, std::move(plan));
}

fs::PurgePlan planOf(const ledger::Burial& burial, std::vector<std::string> allowHardlinksIn) {
  fs::PurgePlan plan;
  plan.Name = pathutil::Base(burial.Grave);
  plan.Object = *burial.Identity;
  if (burial.PurgeIntent) plan.Stage = burial.PurgeIntent->Stage;
  plan.AllowHardlinksIn = std::move(allowHardlinksIn);
  return plan;
}

}  // namespace

Error purgeVerified(const Service& s, const ledger::Burial& burial, purgeGuards* guards,
                    std::vector<std::string> allowHardlinksIn) {
  if (!burial.GraveID || !burial.Identity) return lacksIdentities();
  purgeGuards own;
  purgeGuards::Guard& guard = guardOf(s, guards ? *guards : own, burial.GraveID->Serial);
  std::shared_ptr<fs::ProtectedIDs> protectedIDs = guard.ids;
  ledger::ItemsGuard items = guard.items;

  fs::PurgePlan plan = planOf(burial, std::move(allowHardlinksIn));
  if (burial.IsDir) {
    // A folder's grave may take long to remove: each of its steps holds the guard on its own,
    // and no registration waits for the whole tree. Each step runs while store.lock is held
    // shared: no tracked item can be committed between the moment the set was confirmed current
    // and the deletion it allows.
    plan.Guard = [items, protectedIDs](const fs::GuardStep& step) {
      return items([&] { return step(*protectedIDs); });
    };
    return runPurge(s, burial, std::move(plan));
  }
  // A file's grave goes in a few short steps: they all run within one hold of the guard, so that
  // from the check of the set to the last step no tracked item can be committed, as with a hold
  // per step, without taking store.lock and reading store.json's facts again for each.
  return items([&]() -> Error {
    plan.Guard = [protectedIDs](const fs::GuardStep& step) { return step(*protectedIDs); };
    return runPurge(s, burial, std::move(plan));
  });
}

std::vector<char> lookAtFiles(const Service& s, std::span<const ledger::Burial* const> burials,
                              const std::function<bool(const ledger::Burial&)>& look) {
  std::vector<char> out(burials.size(), 0);
  // A root not resolved yet is resolved here, once, by the first of its graves (as its own look
  // would: a root that cannot be leaves each of its graves to its full look).
  std::map<std::string, std::string> roots;
  std::set<std::string> tried;
  for (const ledger::Burial* b : burials) {
    std::string root = graveyardRoot(s, b->Path);
    if (roots.contains(root) || !tried.insert(root).second) continue;
    if (!graveRootsScope::known(root)) (void)graveDir(s, *b);
    if (const std::string* real = graveRootsScope::known(root)) roots.emplace(root, *real);
  }
  const bool shared = burials.size() >= kSharedDeletions &&
                      dynamic_cast<fs::GraveyardRootHolder*>(&fsOf(s)) != nullptr;
  if (!shared) {
    for (std::size_t i = 0; i < burials.size(); ++i) out[i] = look(*burials[i]) ? 1 : 0;
    return out;
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<std::size_t> next{0};
  fs::EachBounded(kDeletionThreads, kDeletionThreads, [&](std::size_t) {
    std::optional<graveRootsScope> scope;
    if (std::this_thread::get_id() != caller) {
      scope.emplace();
      for (const auto& [name, real] : roots) graveRootsScope::remember(name, real);
    }
    for (std::size_t i = next.fetch_add(1); i < burials.size(); i = next.fetch_add(1)) {
      out[i] = look(*burials[i]) ? 1 : 0;
    }
  });
  return out;
}

std::vector<Error> purgeVerifiedFiles(const Service& s,
                                      std::span<const ledger::Burial* const> burials,
                                      purgeGuards& guards,
                                      const std::function<bool(std::size_t)>& more) {
  std::vector<Error> out;
  if (burials.empty() || !more(0)) return out;
  const ledger::Burial& first = *burials.front();
  // Only file graves on the first one's volume share the hold; any other goes on its own.
  auto shares = [&](const ledger::Burial& b) {
    return first.GraveID && b.GraveID && b.Identity && !b.IsDir &&
           b.GraveID->Serial == first.GraveID->Serial;
  };
  if (!shares(first)) {
    out.push_back(purgeVerified(s, first, &guards));
    for (std::size_t i = 1; i < burials.size() && more(i); ++i) {
      out.push_back(purgeVerified(s, *burials[i], &guards));
    }
    return out;
  }
  purgeGuards::Guard& guard = guardOf(s, guards, first.GraveID->Serial);
  std::shared_ptr<fs::ProtectedIDs> protectedIDs = guard.ids;
  std::vector<std::size_t> alone;  // deleted once the hold ends
  // The graveyard folder of the graves deleted so far, held open for the next one in it; one
  // that cannot be held leaves each grave to find its own.
  std::unique_ptr<fs::HeldGraveyardRoot> root;
  auto rootOf = [&](const ledger::Burial& burial) -> fs::HeldGraveyardRoot* {
    const std::string folder = pathutil::Dir(pathutil::Dir(burial.Grave));
    if (!root || root->Path() != folder) {
      root.reset();
      if (auto* holder = dynamic_cast<fs::GraveyardRootHolder*>(&fsOf(s))) {
        if (auto opened = holder->HoldGraveyardRoot(folder)) root = std::move(*opened);
      }
    }
    return root.get();
  };
  bool ran = false;
  Error held = guard.items([&]() -> Error {
    ran = true;
    // With the graveyard folder held, the graves' deletions are independent of each other and
    // mostly wait on the file system: a few threads share them. Each grave is still reached in
    // its order, and the time left is asked before it is begun, as on one thread: once the time
    // is up no later grave is begun.
    fs::HeldGraveyardRoot* shared = rootOf(first);
    const std::size_t threads = shared != nullptr && burials.size() >= kSharedDeletions
                                    ? kDeletionThreads
                                    : 1;
    out.resize(burials.size());
    std::vector<char> isAlone(burials.size(), 0);
    std::mutex mu;
    std::size_t next = 0;
    bool over = false;
    auto take = [&]() -> std::optional<std::size_t> {
      std::lock_guard lock(mu);
      if (over || next >= burials.size()) return std::nullopt;
      if (next > 0 && !more(next)) {
        over = true;
        return std::nullopt;
      }
      return next++;
    };
    auto purgeOne = [&](std::size_t i) {
      const ledger::Burial& burial = *burials[i];
      if (!shares(burial)) {
        isAlone[i] = 1;
        return;
      }
      fs::PurgePlan plan = planOf(burial, {});
      plan.Guard = [protectedIDs](const fs::GuardStep& step) { return step(*protectedIDs); };
      const bool inShared =
          threads == 1 || pathutil::Dir(pathutil::Dir(burial.Grave)) == shared->Path();
      out[i] = runPurge(s, burial, std::move(plan),
                        threads == 1 ? rootOf(burial) : (inShared ? shared : nullptr));
    };
    fs::EachBounded(threads, threads, [&](std::size_t) {
      while (auto i = take()) purgeOne(*i);
    });
    out.resize(next);
    for (std::size_t i = 0; i < next; ++i) {
      if (isAlone[i]) alone.push_back(i);
    }
    return Error();
  });
  if (!ran) return std::vector<Error>(burials.size(), held);
  for (std::size_t i : alone) out[i] = purgeVerified(s, *burials[i], &guards);
  return out;
}

}  // namespace yeld::lifecycle::internal
