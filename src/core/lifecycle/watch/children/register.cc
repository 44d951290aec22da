// Registration of the children of a watched folder, decided inside one ledger update so that
// the policy, its exemptions, the existing items and the new item are one consistent change.
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/guard/guard.h"
#include "core/ledger/watchfilter.h"
#include "core/lifecycle/burial/burial.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/graveyard_roots.h"
#include "core/lifecycle/graves/recovery.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/watch/children/children.h"
#include "core/lifecycle/watch/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/context.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal;
using namespace internal::watches;

namespace {

std::string objectKey(const fs::Identity& id) {
  return std::to_string(id.Serial) + "/" + id.FileID;
}

// What one update over a batch of children resolves once: the policy in force, the folders
// the children are in, and where each object already is in the ledger.
struct batchView {
  const Service& s;
  ledger::State& state;
  const ledger::WatchPolicy* policy = nullptr;
  Error policyErr;
  std::map<std::string, Result<fs::Identity>> parents;
  std::unordered_map<std::string, int> items;
  std::set<std::string> exempt;

  batchView(const Service& service, ledger::State& st, const ledger::WatchPolicy& given)
      : s(service), state(st) {
    for (const auto& w : state.Watches) {
      if (w.ID == given.ID && w.Rev == given.Rev) policy = &w;
    }
    // In force only under the revision the user approved, not merely by the consent word.
    if (!policy || !WatchApproved(*policy)) {
      policy = nullptr;
    } else if (auto folder = WatchPath(s, *policy); !folder) {
      policyErr = folder.error();
    }
    index();
    if (policy) {
      for (const auto& e : state.WatchExemptions) {
        if (e.WatchID == policy->ID) exempt.insert(objectKey(e.Identity));
      }
    }
  }

  void index() {
    items.clear();
    for (size_t i = 0; i < state.Items.size(); ++i) {
      if (state.Items[i].Identity) items.emplace(objectKey(*state.Items[i].Identity), i);
    }
  }

  int find(const fs::Identity& id) const {
    auto it = items.find(objectKey(id));
    return it == items.end() ? -1 : it->second;
  }

  Result<fs::Identity> parentOf(const std::string& real) {
    const std::string dir = pathutil::Dir(real);
    auto it = parents.find(dir);
    if (it == parents.end()) it = parents.emplace(dir, s.FS->IdentifyFollowing(dir)).first;
    return it->second;
  }
};

// The overlap checks of a new registration against every tracked object, made for a whole
// batch of children: each tracked object is located once per batch, and each child is looked
// up among their paths in logarithmic time, where checking each child against every object
// would cost the square of the folder's size.
class overlapIndex {
 public:
  overlapIndex(const Service& s, const ledger::State& state, const fs::Identity& sample)
      {
    for (const auto& item : state.Items) {
      if (!item.Kind.empty()) continue;
      std::string compared = item.Path;
      if (item.Identity && item.Identity->Serial == sample.Serial) {
        auto located = LocateKnown(s, item.Path, *item.Identity);
        if (!located) {
          if (Is(located.error(), fs::ErrNotFound)) continue;
          if (!Is(located.error(), fs::ErrUnsupported)) {
            failed_ = Errorf("could not locate #{}: {}", item.ID, located.error().Message());
            return;
          }
        } else {
          stored_.emplace(pathutil::ComparisonPath(item.Path), item.ID);
          compared = *located;
        }
      }
      paths_.emplace(pathutil::ComparisonPath(compared), item.ID);
    }
  }

  void add(const std::string& path, int64_t id) {
    paths_.emplace(pathutil::ComparisonPath(path), id);
  }

  Error check(const candidate& c) const {
    if (failed_) return failed_;
    const std::string want = pathutil::ComparisonPath(c.path);
    if (auto it = stored_.find(want); it != stored_.end()) return conflict(c, it->second);
    // The child itself, or an object inside it.
    if (auto it = paths_.lower_bound(want); it != paths_.end()) {
      if (it->first == want || inside(it->first, want)) return conflict(c, it->second);
    }
    // A tracked folder holding the child.
    std::string dir = pathutil::Dir(want);
    for (;;) {
      if (auto it = paths_.find(dir); it != paths_.end()) return conflict(c, it->second);
      std::string parent = pathutil::Dir(dir);
      if (parent == dir) break;
      dir = std::move(parent);
    }
    return Error();
  }

 private:
  static bool inside(const std::string& path, const std::string& folder) {
    std::string prefix = folder;
    while (!prefix.empty() && pathutil::IsSeparator(prefix.back())) prefix.pop_back();
    prefix += pathutil::Separator();
    return path.starts_with(prefix);
  }
  Error conflict(const candidate& c, int64_t id) const {
    return guard::Refuse(c.path, fmt::format("conflicts with #{}, which already has a lifespan", id));
  }

  std::map<std::string, int64_t> paths_;
  std::map<std::string, int64_t> stored_;
  Error failed_;
};

Result<std::string> watchRegistrationPolicy(batchView& view, const candidate& c) {
  if (!view.policy) {
    return Fail(guard::Refuse(c.path, "folder policy changed or awaits approval"));
  }
  if (view.policyErr) return Fail(view.policyErr);
  const ledger::WatchPolicy& stored = *view.policy;
  auto real = view.s.FS->RealPath(c.path);
  if (!real) return Fail(real.error());
  auto parent = view.parentOf(*real);
  if (!parent) return Fail(parent.error());
  if (!sameObject(*parent, stored.Identity)) {
    return Fail(guard::Refuse(c.path, "not a top-level child of the watched folder"));
  }
  if (Error err = checkWatchExclusions(view.s, c.path, c.identity, stored)) return Fail(err);
  if (Error err = watches::checkWatchedFolders(view.s, view.state, c.path, &c.identity, c.isDir)) {
    return Fail(err);
  }
  return *real;
}

Result<ledger::Item> newWatchItem(const Service& s, const candidate& c,
                                  const ledger::WatchPolicy& policy,
                                  const siblingNames* siblings) {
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
  auto observation = observeWatchChild(s, c.path, c.identity, c.isDir, policy.Age, siblings);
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
                       const ledger::WatchPolicy& policy, const siblingNames* siblings) {
  ledger::Item& item = state.Items[index];
  if (item.Source != "watch" || item.WatchID != policy.ID) return errWatchObservationUnchanged;
  const std::string age = item.Watch ? item.Watch->Age : policy.Age;
  auto observation = observeWatchChild(s, c.path, c.identity, c.isDir, age, siblings);
  if (!observation) return observation.error();
  observation->release();
  const int64_t rev = item.Rev;
  if (Error err = updateWatchTiming(item, now(s), policy, observation->snapshot)) return err;
  if (item.Rev == rev) return errWatchObservationUnchanged;
  watches::dropWatchBurial(state, item.ID);
  return Error();
}

}  // namespace

std::vector<Error> RegisterWatchChildren(const Service& s, const ledger::WatchPolicy& policy,
                                         const std::vector<std::string>& paths) {
  std::vector<Error> results(paths.size());
  struct pending {
    size_t at;
    candidate c;
  };
  std::vector<pending> todo;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const std::string name = pathutil::Base(path);
    if (pathutil::IsExplorerMetadata(name)) {
      results[i] =
          guard::Refuse(path, "Explorer label infrastructure is never registered automatically");
    } else if (guard::IsSystemMetadata(name)) {
      results[i] = guard::Refuse(path, "system metadata is never registered automatically");
    } else if (isDesktopWatch(s, policy) && guard::IsDesktopShortcut(name)) {
      results[i] = guard::Refuse(path, "desktop shortcut is protected by default");
    } else if (watchDownload(path)) {
      // A download in progress is neither registered nor reported.
    } else if (insideGitMetadata(path)) {
      results[i] = guard::Refuse(path, "Git metadata is never registered automatically");
    } else if (!jsonio::ValidUTF8(path)) {
      // The ledger cannot record such a name exactly, and no later look will change that: the
      // child is passed over like any other that is never registered, rather than failing every
      // reconciliation of its folder until it is renamed.
      results[i] = guard::Refuse(
          path, "the path is not valid UTF-8, so the ledger cannot record it exactly");
    } else if (auto [inspected, err] = inspect(s, path, false); err) {
      results[i] = err;
    } else {
      todo.push_back({i, *inspected});
    }
  }
  if (todo.empty()) return results;
  // The children's folders, listed once for the download checks of all of them.
  std::map<std::string, std::optional<siblingNames>> listings;
  for (const auto& t : todo) {
    const std::string dir = pathutil::Dir(t.c.path);
    if (listings.count(dir)) continue;
    auto names = lowerNames(s, dir);
    listings.emplace(dir, names ? std::optional(*names) : std::nullopt);
  }
  auto siblingsOf = [&](const candidate& c) -> const siblingNames* {
    const auto& l = listings.at(pathutil::Dir(c.path));
    return l ? &*l : nullptr;
  };
  std::vector<ledger::Event> events;
  std::vector<bool> evented(paths.size());
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    events.clear();
    std::fill(evented.begin(), evented.end(), false);
    batchView view(s, state, policy);
    std::optional<std::vector<resolvedGraveyardRoot>> roots;
    std::optional<overlapIndex> overlaps;
    for (const auto& t : todo) {
      const candidate& c = t.c;
      Error& result = results[t.at];
      result = Error();
      auto real = watchRegistrationPolicy(view, c);
      if (!real) {
        result = real.error();
        continue;
      }
      const ledger::WatchPolicy& p = *view.policy;
      if (Error filtered = checkWatchFilter(s, *real, c.identity, c.isDir, p)) {
        if (auto dropped = dropFilteredWatchItem(s, state, p.ID, c.path, c.identity, filtered)) {
          events.push_back(*dropped);
          view.index();
        }
        result = filtered;
        continue;
      }
      if (view.exempt.count(objectKey(c.identity))) continue;
      if (int index = view.find(c.identity); index >= 0) {
        Error refreshed = refreshWatchItem(s, state, index, c, p, siblingsOf(c));
        if (!Is(refreshed, errWatchObservationUnchanged)) result = refreshed;
        continue;
      }
      if (!roots) roots = resolveGraveyardRoots(s, {c.path}, state);
      if (!c.isDir) {
        auto exempt = AutomaticExempt(s, state, c.path, c.identity);
        if (!exempt) {
          result = exempt.error();
          continue;
        }
        if (*exempt) {
          result = guard::Refuse(c.path, "kept by resurrect or spare until its next write");
          continue;
        }
      }
      if (Error buried = checkBuried(s, state, c.path, &c.identity, *roots)) {
        result = buried;
        continue;
      }
      if (!overlaps) overlaps.emplace(s, state, c.identity);
      if (Error conflict = overlaps->check(c)) {
        result = conflict;
        continue;
      }
      auto item = newWatchItem(s, c, p, siblingsOf(c));
      if (!item) {
        result = item.error();
        continue;
      }
      auto id = state.TakeID();
      if (!id) {
        result = id.error();
        continue;
      }
      item->ID = *id;
      state.Items.push_back(*item);
      view.items.emplace(objectKey(c.identity), state.Items.size() - 1);
      // A later child of the batch must not overlap this one either.
      overlaps->add(item->Path, item->ID);
      events.push_back(ledger::Event{now(s), "added", item->ID, item->Path,
                                     fmt::format("folder policy {} from {}", p.Lifespan, p.Age)});
      evented[t.at] = true;
    }
    return Error();
  });
  if (err) {
    for (const auto& t : todo) results[t.at] = err;
    return results;
  }
  if (!events.empty()) {
    if (Error audit = withoutCancel(s).Store.RecordCommitted(events)) {
      for (size_t i = 0; i < paths.size(); ++i) {
        if (evented[i]) results[i] = audit;
      }
    }
  }
  return results;
}

Error RegisterWatchChild(const Service& s, const ledger::WatchPolicy& policy,
                         const std::string& path) {
  return RegisterWatchChildren(s, policy, {path})[0];
}

}  // namespace yeld::lifecycle
