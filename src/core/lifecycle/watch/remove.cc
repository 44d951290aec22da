// Removing folder policies, and the exclusions a removed nested policy leaves in the policies
// that enclose it until the user clears them.
#include <algorithm>

#include "core/lifecycle/watch/internal.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

using namespace internal::watches;

namespace {

// The index holds only until Watches is next changed; -1 means no such policy.
int policyAt(const ledger::State& state, int64_t id) {
  for (size_t i = 0; i < state.Watches.size(); ++i) {
    if (state.Watches[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// Raises the revision; an approved policy stays approved.
void raiseKeepingConsent(ledger::WatchPolicy& w) {
  // Read before the revision moves, since approval is tied to it. Rev 4 approved at 4 becomes 5
  // and 5; Rev 4 approved at 2 becomes 5 and stays at 2.
  const bool approved = WatchApproved(w);
  w.Rev++;
  if (approved) w.ApprovedRev = w.Rev;
}

// Whether a folder above `path` has `identity`; the error that ended the search, if any.
std::pair<bool, Error> watchAncestor(const Service& s, const std::string& path,
                                     const fs::Identity& identity) {
  // Begins at the parent, so `path` itself is not compared: /a/b/c looks at /a/b, /a and /, where
  // Dir returns its own input and the loop ends. Comparing identities also finds a folder that is
  // known by another path.
  std::string dir = pathutil::Dir(path);
  for (;;) {
    auto id = s.FS->IdentifyFollowing(dir);
    if (!id) return {false, id.error()};
    if (sameObject(*id, identity)) return {true, Error()};
    std::string parent = pathutil::Dir(dir);
    if (parent == dir) return {false, Error()};
    dir = std::move(parent);
  }
}

// Enclosing policies get their exclusion before the removed policy's items, proposals and
// exemptions are dropped.
void removeWatch(const Service& s, ledger::State& state, int index) {
  // A copy, because its ID and path are still needed while the state is being changed.
  const ledger::WatchPolicy p = state.Watches[index];
  for (auto& w : state.Watches) {
    if (w.ID == p.ID) continue;
    auto [found, err] = watchAncestor(s, p.Path, w.Identity);
    // A folder above that cannot be identified might be w's: exclude rather than hand p's
    // folder silently to an enclosing policy.
    bool encloses = found || err || pathcheck::IsInside(p.Path, w.Path);
    if (!encloses) continue;
    // An exclusion carries the removed policy's ID. If it is already there, nothing is added and
    // the revision stays as it is.
    bool present = std::any_of(w.Exclusions.begin(), w.Exclusions.end(),
                               [&](const ledger::WatchExclusion& e) { return e.ID == p.ID; });
    if (present) continue;
    w.Exclusions.push_back(ledger::WatchExclusion{p.ID, p.Path, p.Identity});
    raiseKeepingConsent(w);
  }
  std::erase_if(state.Items, [&](const ledger::Item& item) { return item.WatchID == p.ID; });
  dropWatchProposals(state, p.ID);
  std::erase_if(state.WatchExemptions,
                [&](const ledger::WatchExemption& e) { return e.WatchID == p.ID; });
  state.Watches.erase(state.Watches.begin() + policyAt(state, p.ID));
}

}  // namespace

// `exclusion` is the ID of the nested policy that was removed, not a position in the list.
// Clearing it raises the enclosing policy's revision but keeps its approval.
Error ClearWatchExclusion(const Service& s, int64_t policy, int64_t exclusion) {
  return s.Store.UpdateHot([&](ledger::State& state) -> Error {
    int index = policyAt(state, policy);
    if (index < 0) return Errorf("no folder policy #{}", policy);
    ledger::WatchPolicy& w = state.Watches[index];
    auto it = std::find_if(w.Exclusions.begin(), w.Exclusions.end(),
                           [&](const ledger::WatchExclusion& e) { return e.ID == exclusion; });
    if (it == w.Exclusions.end()) {
      return Errorf("no exclusion #{} on policy #{}", exclusion, policy);
    }
    w.Exclusions.erase(it);
    raiseKeepingConsent(w);
    return Error();
  });
}

// An existing folder is matched by identity, so the spelling of the path does not matter. A
// missing one has no identity to compare and is matched by path, alias or real path.
Error RemoveWatch(const Service& s, const std::string& path) {
  auto long_path = s.FS->LongPath(path);
  if (!long_path) return long_path.error();
  const std::string& lp = long_path->Path;
  auto real = s.FS->RealPath(lp);
  bool missing = false;
  fs::Identity identity;
  if (auto id = s.FS->Identify(lp)) {
    identity = *id;
  } else if (Is(id.error(), fs::ErrNotFound)) {
    missing = true;
  } else {
    // Only a folder known to be missing may be matched by path; another failure says nothing about
    // whether it exists.
    return id.error();
  }
  return s.Store.UpdateHot([&](ledger::State& state) -> Error {
    int match = -1;
    for (size_t i = 0; i < state.Watches.size(); ++i) {
      const auto& w = state.Watches[i];
      bool matches =
          missing ? (w.Path == lp ||
                     std::find(w.Aliases.begin(), w.Aliases.end(), lp) != w.Aliases.end() ||
                     (real && w.Path == *real))
                  : sameObject(w.Identity, identity);
      if (!matches) continue;
      // Two matching policies are refused rather than guessed between, before anything is changed.
      if (match >= 0) return Error("ambiguous folder policy; remove by ID");
      match = static_cast<int>(i);
    }
    if (match < 0) {
      return Errorf("no folder policy for {}; yeld watch --remove-id can remove stale policies",
                    lp);
    }
    removeWatch(s, state, match);
    return Error();
  });
}

// Needs no path, so it also reaches a policy that RemoveWatch finds ambiguous or cannot match.
Error RemoveWatchID(const Service& s, int64_t id) {
  return s.Store.UpdateHot([&](ledger::State& state) -> Error {
    int index = policyAt(state, id);
    if (index < 0) return Errorf("no folder policy #{}", id);
    removeWatch(s, state, index);
    return Error();
  });
}

}  // namespace yeld::lifecycle
