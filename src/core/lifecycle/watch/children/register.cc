// Registration of the children of a watched folder, decided inside one ledger update so that
// the policy, its exemptions, the existing items and the new item are one consistent change.
#include <fmt/format.h>

#include "core/guard/guard.h"
#include "core/ledger/watchfilter.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/tracking/internal.h"
#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;
using namespace internal::watches;

namespace {

struct registrationPolicy {
  std::string real;
  ledger::WatchPolicy policy;
};

Result<registrationPolicy> watchRegistrationPolicy(const Service& s, const ledger::State& state,
                                                   const candidate& c,
                                                   const ledger::WatchPolicy& given) {
  const ledger::WatchPolicy* stored = nullptr;
  for (const auto& w : state.Watches) {
    if (w.ID == given.ID && w.Rev == given.Rev) stored = &w;
  }
  // In force only with the revision the user approved, not merely the consent word.
  if (!stored || !WatchApproved(*stored)) {
    return Fail(guard::Refuse(c.path, "folder policy changed or awaits approval"));
  }
  if (auto folder = WatchPath(s, *stored); !folder) return Fail(folder.error());
  auto real = s.FS->RealPath(c.path);
  if (!real) return Fail(real.error());
  auto parent = s.FS->IdentifyFollowing(pathutil::Dir(*real));
  if (!parent) return Fail(parent.error());
  if (!sameObject(*parent, stored->Identity)) {
    return Fail(guard::Refuse(c.path, "not a top-level child of the watched folder"));
  }
  if (Error err = checkWatchExclusions(s, c.path, c.identity, *stored)) return Fail(err);
  if (Error err = watches::checkWatchedFolders(s, state, c.path, &c.identity, c.isDir)) {
    return Fail(err);
  }
  return registrationPolicy{*real, *stored};
}

Result<ledger::Item> newWatchItem(const Service& s, const candidate& c,
                                  const ledger::WatchPolicy& policy) {
  if (!s.Owner) return Fail(Error("folder policies require Git ownership checks"));
  OwnerAnswer owner = s.Owner(c.path);
  if (owner.Err) return Fail(owner.Err);
  if (owner.Tracked) return Fail(guard::Refuse(c.path, "Git tracks it or something inside it"));
  const bool same_project = (owner.Root.empty() && policy.Project.empty()) ||
                            (!owner.Root.empty() && !policy.Project.empty() &&
                             pathcheck::SamePath(owner.Root, policy.Project));
  if (!same_project) {
    return Fail(guard::Refuse(c.path, "the folder's Git ownership changed; set its policy again"));
  }
  if (!owner.Root.empty() && s.Recheck) {
    if (Error err = s.Recheck(owner.Root, c.path, c.isDir)) return Fail(err);
  }
  auto observation = observeWatchChild(s, c.path, c.identity, c.isDir, policy.Age);
  if (!observation) return Fail(observation.error());
  struct releaser {
    fs::Release& r;
    ~releaser() {
      if (r) r();
    }
  } release{observation->release};
  std::string reason = ledger::WatchFilterSkipReason(pathutil::Base(c.path),
                                                     observation->snapshot.Size, c.isDir, policy);
  if (!reason.empty()) return Fail(guard::Refuse(c.path, reason));
  auto again = s.FS->Identify(c.path);
  if (!again) return Fail(again.error());
  if (!(*again == c.identity)) return Fail(fs::ErrUnsafeToRecycle);
  ledger::Item item;
  item.Source = "watch";
  item.Path = c.path;
  item.IsDir = c.isDir;
  item.Identity = c.identity;
  item.CreatedAt = now(s);
  item.WatchID = policy.ID;
  item.Project = owner.Root;
  if (Error err = updateWatchTiming(item, now(s), policy, observation->snapshot)) {
    return Fail(err);
  }
  return item;
}

Error refreshWatchItem(const Service& s, ledger::State& state, int index, const candidate& c,
                       const ledger::WatchPolicy& policy) {
  ledger::Item& item = state.Items[index];
  if (item.Source != "watch" || item.WatchID != policy.ID) return errWatchObservationUnchanged;
  const std::string age = item.Watch ? item.Watch->Age : policy.Age;
  auto observation = observeWatchChild(s, c.path, c.identity, c.isDir, age);
  if (!observation) return observation.error();
  observation->release();
  const int64_t rev = item.Rev;
  if (Error err = updateWatchTiming(item, now(s), policy, observation->snapshot)) return err;
  if (item.Rev == rev) return errWatchObservationUnchanged;
  watches::dropWatchBurial(state, item.ID);
  return Error();
}

}  // namespace

Error RegisterWatchChild(const Service& s, const ledger::WatchPolicy& policy,
                         const std::string& path) {
  const std::string name = pathutil::Base(path);
  if (pathutil::IsExplorerMetadata(name)) {
    return guard::Refuse(path, "Explorer label infrastructure is never registered automatically");
  }
  if (guard::IsSystemMetadata(name)) {
    return guard::Refuse(path, "system metadata is never registered automatically");
  }
  if (isDesktopWatch(s, policy) && guard::IsDesktopShortcut(name)) {
    return guard::Refuse(path, "desktop shortcut is protected by default");
  }
  if (watchDownload(path)) return Error();
  if (insideGitMetadata(path)) {
    return guard::Refuse(path, "Git metadata is never registered automatically");
  }
  auto [inspected, inspect_err] = inspect(s, path, false);
  if (inspect_err) return inspect_err;
  const candidate c = *inspected;
  std::optional<ledger::Event> event;
  Error refusal;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    event.reset();
    refusal = Error();
    auto current = watchRegistrationPolicy(s, state, c, policy);
    if (!current) return current.error();
    const ledger::WatchPolicy& p = current->policy;
    if (Error filtered = checkWatchFilter(s, current->real, c.identity, c.isDir, p)) {
      auto dropped = dropFilteredWatchItem(s, state, p.ID, c.path, c.identity, filtered);
      if (!dropped) return filtered;
      event = dropped;
      refusal = filtered;
      return Error();
    }
    for (const auto& e : state.WatchExemptions) {
      if (e.WatchID == p.ID && sameObject(e.Identity, c.identity)) {
        return errWatchObservationUnchanged;
      }
    }
    if (int index = state.FindIdentity(c.identity); index >= 0) {
      return refreshWatchItem(s, state, index, c, p);
    }
    auto roots = resolveGraveyardRoots(s, {c.path}, state);
    if (!c.isDir) {
      if (Error e = checkAutomaticNew(s, state, c, roots)) return e;
    } else if (Error e = checkNew(s, state, c, roots)) {
      return e;
    }
    auto item = newWatchItem(s, c, p);
    if (!item) return item.error();
    auto id = state.TakeID();
    if (!id) return id.error();
    item->ID = *id;
    state.Items.push_back(*item);
    event = ledger::Event{now(s), "added", item->ID, item->Path,
                          fmt::format("folder policy {} from {}", p.Lifespan, p.Age)};
    return Error();
  });
  if (Is(err, errWatchObservationUnchanged)) return Error();
  if (err) return err;
  if (event) {
    Error audit = withoutCancel(s).Store.RecordCommitted({*event});
    if (audit && !refusal) return audit;
  }
  return refusal;
}

}  // namespace yeld::lifecycle
