// The burial directory inventory: which tracked items lie inside a folder about to be buried.
// The walk goes by handle, pinned to identities. Under the ledger's locks it is bounded (256
// entries, 50 ms); when the bound is reached the whole tree is inventoried outside the locks
// under a change watch, and the check under the lock only asks the watch.
#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/lifecycle/burial/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

constexpr uint64_t kLockedBudget = 256;

}  // namespace

void prepareWideInventory(const Service& s, Outcome& out) {
  auto& snapshot = out.lifespans;
  if (!snapshot || !snapshot->wide || snapshot->changes || !out.Action.empty()) return;
  if (Error err = scanInventory(s, *snapshot, *out.Item.Identity)) out = failedMove(err, out);
}

void expectWideInventory(Outcome& out, int64_t searched) {
  if (out.lifespans && searched > 0 && static_cast<uint64_t>(searched - 1) > kLockedBudget) {
    out.lifespans->wide = true;
  }
}

namespace {

// The file IDs to consult: the whole inventory when it exists, else those of `wanted` that the
// bounded walk found.
Result<std::set<std::string>> containedIdentities(const Service& s, lifespanSnapshot& snapshot,
                                                  const std::set<std::string>& wanted,
                                                  const ledger::Item& folder) {
  if (snapshot.changes) {
    if (Error err = snapshot.changes->Check()) return Fail(err);
    std::set<std::string> found;
    if (!snapshot.inventory) return found;
    for (const auto& id : wanted) {
      if (snapshot.inventory->count(id)) found.insert(id);
    }
    return found;
  }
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
  std::set<std::string> wanted;
  for (const auto& item : state.Items) {
    if (item.ID == folder.ID || !item.IsFile()) continue;
    if (!item.Identity) {
      return Fail(Errorf("cannot verify lifespan #{} without an identity; add its path again",
                         item.ID));
    }
    if (item.Identity->Serial == folder.Identity->Serial) wanted.insert(item.Identity->FileID);
  }
  auto found = containedIdentities(s, snapshot, wanted, folder);
  if (!found) return Fail(found.error());
  std::vector<ledger::Item> children;
  for (const auto& item : state.Items) {
    if (item.ID == folder.ID || !item.IsFile() || !item.Identity) continue;
    if (item.Identity->Serial != folder.Identity->Serial) continue;
    if (!found->count(item.Identity->FileID)) continue;
    if (item.ExpiresAt > snapshot.expires) {
      return Fail(Errorf("holds #{}, which has a later expiry", item.ID));
    }
    children.push_back(item);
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
