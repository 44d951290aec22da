// Contained lifespans and burial guards: a folder is never buried while it holds a tracked item
// that should outlive it, an item whose burial is half done is not touched, and an object that
// already lies in the graveyard is not treated as live.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/guard/guard.h"
#include "core/ledger/store.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/graves/grave_manifest.h"
#include "core/lifecycle/graves/graves.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/graves/restore_intents.h"
#include "core/lifecycle/model/references.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

Error checkChildLifespanState(const Service& s, const ledger::State& state,
                              const std::string& path, std::string_view reason,
                              const ledger::Item& item) {
  const fs::Identity* identity = item.Identity ? &*item.Identity : nullptr;
  if (Error err = checkWatchedFolders(s, state, path, identity, item.IsDir)) return err;
  if (Error err = checkWatchScope(s, state, path, reason, item)) return err;
  if (reason == kReasonExpired && item.Automatic() && identity) {
    auto exempt = AutomaticExempt(s, state, path, *identity);
    if (!exempt) return Error("cannot verify watch exemption; retry: " + exempt.error().Message());
    if (*exempt) return Error("automatic expiry paused: kept by resurrect or spare until its next write");
  }
  return Error();
}

namespace {

// Where the file system cannot find an object by its identity, a tracked object is looked for
// only at its recorded path, resolved; it can lie in the folder only when the folder its path
// names resolves inside the folder, or to it. Each such parent folder is resolved once for all
// the items recorded in it, and all of them together (FS::RealPaths, which may share the work
// out), so a folder is checked against the whole ledger in a look per parent folder rather than
// one per item, and without waiting on each look in turn. A name that is itself a link may
// resolve elsewhere, but a link is not what the folder's burial would take: the check by
// identity at the commit looks for the objects themselves in the folder.
class recordedParents {
 public:
  enum verdict { kMaybe, kOutside };

  recordedParents(const Service& s, const std::string& real) : s_(s), real_(real) {}
  // Asks for the parent folder of an item recorded at this path to be resolved by resolve(),
  // and answers where its verdict will stand. The parent folder is Dir of the text before the
  // last name, so paths that share that text share the answer; the text is the caller's, which
  // outlives this.
  const verdict* want(std::string_view path) {
    auto [it, fresh] = seen_.try_emplace(pathutil::Split(path).first, kMaybe);
    if (fresh) {
      keys_.push_back(it->first);
      folders_.push_back(pathutil::Dir(path));
    }
    return &it->second;
  }
  // Resolves every parent folder wanted since the last call. Parent folders that share the
  // folder they lie in are looked at through it first: where that folder does not exist (or is
  // no folder), none of them can, and they are answered by that one look, without an error made
  // for each. Every other one is resolved itself, as it would be without the first look.
  void resolve() {
    if (folders_.empty()) return;
    std::vector<std::size_t> ask;
    ask.reserve(folders_.size());
    std::vector<std::string> above;
    std::vector<std::size_t> aboveOf(folders_.size(), SIZE_MAX);
    {
      std::unordered_map<std::string, std::size_t> aboveAt;
      std::vector<std::size_t> sharing;
      for (std::size_t i = 0; i < folders_.size(); ++i) {
        std::string up = pathutil::Dir(folders_[i]);
        if (up == folders_[i]) continue;
        auto [it, fresh] = aboveAt.try_emplace(std::move(up), above.size());
        if (fresh) {
          above.push_back(it->first);
          sharing.push_back(0);
        }
        aboveOf[i] = it->second;
        ++sharing[it->second];
      }
      // A folder above only one of them would be a look more, not one fewer.
      std::vector<std::size_t> renumbered(above.size(), SIZE_MAX);
      std::vector<std::string> shared;
      for (std::size_t k = 0; k < above.size(); ++k) {
        if (sharing[k] < 2) continue;
        renumbered[k] = shared.size();
        shared.push_back(std::move(above[k]));
      }
      above = std::move(shared);
      for (std::size_t& k : aboveOf) {
        if (k != SIZE_MAX) k = renumbered[k];
      }
    }
    std::vector<bool> absent(above.size(), false);
    if (!above.empty()) {
      std::vector<Result<std::string>> looked = s_.FS->RealPaths(above);
      for (std::size_t k = 0; k < above.size(); ++k) {
        absent[k] = !looked[k] && graves::notExist(looked[k].error());
      }
    }
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      if (aboveOf[i] != SIZE_MAX && absent[aboveOf[i]]) {
        seen_.find(keys_[i])->second = kOutside;
        continue;
      }
      ask.push_back(i);
      rest.push_back(std::move(folders_[i]));
    }
    std::vector<Result<std::string>> resolved;
    if (!rest.empty()) resolved = s_.FS->RealPaths(rest);
    for (std::size_t n = 0; n < ask.size(); ++n) {
      const Result<std::string>& r = resolved[n];
      verdict& v = seen_.find(keys_[ask[n]])->second;
      if (!r) {
        v = graves::notExist(r.error()) ? kOutside : kMaybe;
      } else if (pathcheck::SamePath(*r, real_) || pathcheck::IsInside(*r, real_)) {
        v = kMaybe;
      } else {
        v = kOutside;
      }
    }
    keys_.clear();
    folders_.clear();
  }
  // Whether the item whose parent's verdict stands there certainly lies outside the folder;
  // its parent was wanted and resolved.
  static bool outside(const verdict* v) { return *v == kOutside; }

 private:
  const Service& s_;
  const std::string& real_;
  std::unordered_map<std::string_view, verdict> seen_;
  std::vector<std::string_view> keys_;
  std::vector<std::string> folders_;
};

// Whether the item is looked for in the folder: not an external one, nor the folder itself,
// and, with an identity, on the folder's volume.
bool mayHold(const ledger::Item& item, const ledger::Item& folder) {
  if (!item.Kind.empty() || item.ID == folder.ID) return false;
  return !item.Identity || (folder.Identity && item.Identity->Serial == folder.Identity->Serial);
}

}  // namespace

Error preflightContained(const Service& s, const ledger::State& state, const std::string& real,
                         Time cutoff, const ledger::Item& folder) {
  // Each item is located by its identity first; the parent folders of those the file system
  // cannot find that way are resolved together before the items are judged in their order.
  // What the items' own locating answers is kept only where it is an answer: where the file
  // system locates nothing by identity, that is no item at all.
  recordedParents parents(s, real);
  // Where each item the file system cannot locate by identity finds its parent's verdict.
  std::vector<const recordedParents::verdict*> unsupported(state.Items.size(), nullptr);
  std::vector<Result<std::string>> located;
  for (std::size_t i = 0; i < state.Items.size(); ++i) {
    const ledger::Item& item = state.Items[i];
    if (!mayHold(item, folder) || !item.Identity) continue;
    Result<std::string> found = s.FS->Locate(*item.Identity);
    if (!found && Is(found.error(), fs::ErrUnsupported)) {
      unsupported[i] = parents.want(item.Path);
    } else {
      located.push_back(std::move(found));
    }
  }
  parents.resolve();
  std::size_t next = 0;
  for (std::size_t i = 0; i < state.Items.size(); ++i) {
    // An item whose parent folder lies outside is passed over without a look at its record.
    const recordedParents::verdict* parent = unsupported[i];
    if (parent && recordedParents::outside(parent)) continue;
    const ledger::Item& item = state.Items[i];
    if (!mayHold(item, folder)) continue;
    Result<std::string> current;
    if (item.Identity) {
      if (parent) {
        current = LocateKnown(s, item.Path, *item.Identity);
        // Where objects cannot be found by identity and the recorded path no longer holds this
        // one, the inventory of the folder, which matches entries by identity, still finds it.
        if (!current && Is(current.error(), fs::ErrUnsupported)) continue;
      } else {
        current = std::move(located[next++]);
      }
    } else {
      current = s.FS->RealPath(item.Path);
    }
    if (!current) {
      if (Is(current.error(), fs::ErrNotFound)) continue;
      return Errorf("could not locate #{}: {}", item.ID, current.error().Message());
    }
    if (!pathcheck::IsInside(*current, real)) continue;
    if (item.ExpiresAt > cutoff) return Errorf("holds #{}, which has a later expiry", item.ID);
    if (!item.Identity) return Errorf("contained #{} lacks an identity", item.ID);
  }
  return Error();
}

std::optional<containedPassed> passContainedAhead(const Service& s, const ledger::State& state,
                                                  const ledger::Item& item) {
  if (!item.IsDir) return std::nullopt;
  auto real = s.FS->RealPath(item.Path);
  if (!real) return std::nullopt;
  containedPassed passed{item.ID, item.Identity, item.Path, *real, now(s)};
  if (preflightContained(s, state, passed.real, passed.cutoff, item)) return std::nullopt;
  return passed;
}

Result<std::shared_ptr<lifespanSnapshot>> preflightChildLifespans(
    const Service& s, const ledger::State& state, const std::string& path,
    std::string_view reason, const ledger::Item& item, const containedPassed* passed) {
  if (Error err = checkChildLifespanState(s, state, path, reason, item)) return Fail(err);
  if (!item.IsDir) return std::shared_ptr<lifespanSnapshot>();
  auto real = s.FS->RealPath(path);
  if (!real) return Fail(real.error());
  Time cutoff = reason == kReasonBury ? now(s) : item.ExpiresAt;
  // Only a later cutoff lets an item go that the earlier one let go.
  const bool stands = passed && reason == kReasonBury && passed->folderID == item.ID &&
                      passed->identity == item.Identity && passed->path == path &&
                      passed->real == *real && passed->cutoff <= cutoff;
  if (!stands) {
    if (Error err = preflightContained(s, state, *real, cutoff, item)) return Fail(err);
  }
  auto snapshot = std::make_shared<lifespanSnapshot>();
  snapshot->real = *real;
  snapshot->expires = cutoff;
  return snapshot;
}

namespace {

bool jsonName(std::string_view name) {
  if (name.size() < 5) return false;
  std::string ext(name.substr(name.size() - 5));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".json";
}

Result<std::vector<std::string>> listFolder(const Service& s, const std::string& path) {
  auto id = s.FS->Identify(path);
  if (!id) return Fail(id.error());
  auto dir = s.FS->OpenBurialDirectory(path, *id);
  if (!dir) return Fail(dir.error());
  std::vector<std::string> names;
  Error err = eachBurialEntry(**dir, [&](const std::string& name) {
    names.push_back(name);
    return Error();
  });
  Error closed = (*dir)->Close();
  if (err) return Fail(err);
  if (closed) return Fail(closed);
  std::sort(names.begin(), names.end());
  return names;
}

Error alreadyBuried(const std::string& path, const std::string& id) {
  ReferenceError ref;
  ref.Kind = std::string(kRefAlreadyBuried);
  ref.Ref = path;
  ref.BurialID = id;
  ref.cause = guard::Refuse(path, "already in the graveyard; first use yeld resurrect " + id);
  return Error::Typed(std::move(ref));
}

}  // namespace

Error checkBurying(const Service& s, const ledger::Item& item) {
  std::string volume =
      item.Identity ? item.Identity->Volume : pathutil::VolumeRoot(item.Path);
  std::string root = graveyardRoot(s, volume);
  auto names = listFolder(s, root);
  if (!names) {
    const fs::Identity* identity = item.Identity ? &*item.Identity : nullptr;
    if (missingOnOnlineVolume(s, root, names.error(), identity)) return Error();
    return Wrapf(names.error(), "check burial for #{}", item.ID);
  }
  const std::string prefix = fmt::format("{}-", item.ID);
  const ledger::State none;
  for (const auto& name : *names) {
    if (!jsonName(name)) continue;
    if (name.starts_with(prefix)) {
      return Errorf("#{} is being buried; yeld reap finishes it, then yeld resurrect {}", item.ID,
                    item.ID);
    }
    const std::string manifest = pathutil::Join({root, name});
    PendingGrave pending = inspectManifest(s, root, manifest, none);
    if (!pending.Burial) {
      // A manifest removed since the folder was listed belonged to a burial that has ended
      // (committed, or cleaned up) in another process: nothing of it is pending any more.
      if (auto there = s.FS->Identify(manifest); !there && graves::notExist(there.error())) {
        continue;
      }
      return Errorf("check burial for #{}: {}", item.ID, pending.Error);
    }
    for (const auto& child : pending.Burial->Children) {
      bool same = child.ID == item.ID ||
                  (child.Identity && item.Identity && *child.Identity == *item.Identity);
      if (same) {
        return Errorf("#{} is being buried with #{}; yeld reap finishes it, then yeld resurrect {}",
                      item.ID, pending.Burial->ID, pending.Burial->ID);
      }
    }
  }
  return Error();
}

buriedLook lookBuried(const Service& s, const std::string& path, const fs::Identity* identity) {
  buriedLook look;
  if (identity) {
    look.there = s.FS->Identify(path);
    if (!*look.there || !(**look.there == *identity)) return look;
  }
  look.real = s.FS->RealPath(path);
  return look;
}

std::vector<std::optional<buriedLook>> lookBuriedAll(
    const Service& s, const std::vector<std::pair<const std::string*, const fs::Identity*>>& paths,
    const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& each) {
  std::vector<std::optional<buriedLook>> looks(paths.size());
  // The paths with an identity to compare are looked at in runs, each run on one thread: where
  // the file system takes an object's identity and real location in one look, together, folder
  // by folder; elsewhere each path as lookBuried looks at it. As there, the real location is kept
  // only for an object still standing at its path.
  constexpr std::size_t kRun = 48;
  std::vector<std::size_t> compared;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].first && paths[i].second) compared.push_back(i);
  }
  each((compared.size() + kRun - 1) / kRun, [&](std::size_t r) {
    const std::size_t begin = r * kRun;
    const std::size_t end = std::min(compared.size(), begin + kRun);
    std::vector<std::string> spelt;
    spelt.reserve(end - begin);
    for (std::size_t k = begin; k < end; ++k) spelt.push_back(*paths[compared[k]].first);
    std::optional<std::vector<fs::FS::IdentifiedPath>> identified = s.FS->IdentifyInFolders(spelt);
    for (std::size_t k = begin; k < end; ++k) {
      const auto [path, identity] = paths[compared[k]];
      buriedLook& look = looks[compared[k]].emplace();
      if (!identified) {
        look = lookBuried(s, *path, identity);
        continue;
      }
      fs::FS::IdentifiedPath& found = (*identified)[k - begin];
      const bool same = found.identity && *found.identity == *identity;
      look.there = std::move(found.identity);
      if (same) look.real = std::move(*found.real);
    }
  });
  // The paths without an identity: their real locations, together.
  std::vector<std::size_t> wanted;
  std::vector<std::string> real;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i].first || paths[i].second) continue;
    looks[i].emplace();
    wanted.push_back(i);
    real.push_back(*paths[i].first);
  }
  std::vector<Result<std::string>> found = s.FS->RealPaths(real);
  for (std::size_t k = 0; k < wanted.size(); ++k) looks[wanted[k]]->real = std::move(found[k]);
  return looks;
}

// `taken` is the look already taken, or null to take it once the burials have been compared.
Error checkBuried(const Service& s, ledger::State& state, const std::string& path,
                  const fs::Identity* identity, std::vector<resolvedGraveyardRoot>& roots,
                  const buriedLook* taken) {
  if (ledger::GraveyardMayMatch(state, path, identity)) {
    if (Error err = s.Store.LoadGraveyard(state)) return err;
  }
  for (const auto& burial : state.Burials) {
    bool by_identity = identity && burial.Identity && *burial.Identity == *identity;
    bool by_path = !by_identity && pathcheck::SamePath(burial.Path, path);
    if (!by_identity && !by_path) continue;
    std::string hint = pendingRestoreHint(burial);
    if (!hint.empty()) return guard::Refuse(path, hint);
    if (by_identity) return alreadyBuried(path, std::to_string(burial.ID));
  }
  std::optional<buriedLook> fresh;
  if (!taken) fresh = lookBuried(s, path, identity);
  const buriedLook& look = taken ? *taken : *fresh;
  Result<std::string> current;
  if (look.real) {
    current = *look.real;
  } else {
    // Another object stands at the path (the look has no real location only then).
    current = s.FS->Locate(*identity);
    // Without a look-up by identity nothing more can be learned about where it went; the
    // burials were matched by identity above.
    if (!current && Is(current.error(), fs::ErrUnsupported)) return Error();
  }
  if (!current) {
    if (Is(current.error(), fs::ErrNotFound)) return Error();
    return Wrap(current.error(), "check current burial location");
  }
  if (!insideGraveyard(s, roots, *current)) return Error();
  if (Error err = s.Store.LoadGraveyard(state)) return err;
  for (const auto& burial : state.Burials) {
    auto grave = s.FS->RealPath(burial.Grave);
    if (!grave) continue;
    if (pathcheck::SamePath(*grave, *current) || pathcheck::IsInside(*current, *grave)) {
      return alreadyBuried(path, std::to_string(burial.ID));
    }
  }
  return alreadyBuried(path, "<id> (yeld reap and yeld graveyard show pending recovery)");
}

}  // namespace yeld::lifecycle::internal
