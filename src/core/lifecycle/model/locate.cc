// Look-ups of known objects: where an object with a recorded identity is now, and the ancestors
// a burial records for its object.
#include <fmt/format.h>

#include "core/lifecycle/model/model.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

Result<std::string> LocateKnown(const Service& s, const std::string& hint,
                                const fs::Identity& identity) {
  auto found = s.FS->Locate(identity);
  // Only an unsupported lookup falls through to the hint; any other failure is final.
  if (found || !Is(found.error(), fs::ErrUnsupported)) return found;
  auto there = s.FS->Identify(hint);
  if (!there) {
    // A missing hint proves only that the object is not there, so the unsupported error is
    // returned instead of "not found", which would claim that it is gone.
    if (Is(there.error(), fs::ErrNotFound)) return Fail(found.error());
    return Fail(there.error());
  }
  if (!(*there == identity)) return Fail(found.error());
  return s.FS->RealPath(hint);
}

namespace {

// Each thread has its own current scope, so the caches need no lock.
thread_local ParentChainScope* currentChain = nullptr;

}  // namespace

// Scopes nest: each remembers the one it replaces and restores it when destroyed, so they must end
// in reverse order on the thread that created them.
ParentChainScope::ParentChainScope() : outer_(currentChain) { currentChain = this; }
ParentChainScope::~ParentChainScope() { currentChain = outer_; }

Result<CapturedParents> captureParents(const Service& s, const std::string& path) {
  CapturedParents r;
  std::string folder = pathutil::Parent(path);
  if (currentChain != nullptr) {
    // Paths in the same folder share one whole chain, so a second file there costs no file system
    // call.
    auto found = currentChain->chains.find(folder);
    if (found != currentChain->chains.end()) {
      r.parents = found->second;
      r.path = pathutil::Join({r.parents.front().Path, pathutil::Base(path)});
      return r;
    }
  }
  const std::string first = folder;
  jsonio::List<ledger::BurialParent> parents;
  parents.SetPresent();
  for (;;) {
    const ledger::BurialParent* known = nullptr;
    if (currentChain != nullptr) {
      auto found = currentChain->known.find(folder);
      if (found != currentChain->known.end()) known = &found->second;
    }
    if (known != nullptr) {
      parents.push_back(*known);
    } else {
      // Inspect shows whether the folder's own entry is a link, while IdentifyFollowing identifies
      // what it leads to. The record needs both.
      auto inspected = s.FS->Inspect(folder);
      if (!inspected) return Fail(inspected.error());
      auto identity = s.FS->IdentifyFollowing(folder);
      if (!identity) return Fail(identity.error());
      parents.push_back(
          ledger::BurialParent{folder, *identity, (inspected->Mode & fs::ModeSymlink) != 0});
      // Single folders are cached too: after /a/b/x, a path /a/c/y inspects only /a/c and reuses
      // /a and the root.
      if (currentChain != nullptr) currentChain->known.emplace(folder, parents.back());
    }
    std::string up = pathutil::Parent(folder);
    // The root is its own parent, which ends the climb after the root has been recorded.
    if (up == folder) break;
    folder = std::move(up);
  }
  r.parents = ledger::ParentChain(std::move(parents));
  if (currentChain != nullptr) currentChain->chains.emplace(first, r.parents);
  r.path = pathutil::Join({r.parents.front().Path, pathutil::Base(path)});
  return r;
}

}  // namespace yeld::lifecycle::internal
