/*
 * Keeps a list of objects in the shared ledger state that automatic registration must refuse, and
 * decides when each entry ends. An entry is written with an identity, a time and, when possible, a
 * snapshot. A registration check collects the identities around the candidate, looks for listed
 * ones among them and compares each match with its snapshot. Entries leave the list either when
 * the sweep finds the object gone or changed, or when a later write is reported on it or inside
 * it. Changes to the list happen inside a store update, so the helpers that take a mutable state
 * must be called from one.
 */
#include "core/lifecycle/proposals/exemptions.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/fs/locator.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/proposals/observations.h"
#include "core/lifecycle/proposals/proposals.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/quote.h"
#include "hashing/sha256.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

namespace {

// The root counts too, so a folder with 4095 objects below it still fits and one with 4096 does
// not.
constexpr std::size_t kTreeLimit = 4096;

// Where exemptions compare identities, the volume serial number and file ID suffice.
bool sameObject(const fs::Identity& a, const fs::Identity& b) {
  // Volume is left out of the comparison, so two identities that differ only there count as the
  // same object.
  return a.Serial == b.Serial && a.FileID == b.FileID;
}

// For a file both Tree values are empty, so size and modification time decide. For a folder the
// tree hash also covers what lies inside.
bool sameWatchSnapshot(const fs::WatchSnapshot& a, const fs::WatchSnapshot& b) {
  return sameObject(a.Identity, b.Identity) && a.Size == b.Size && a.Modified == b.Modified &&
         a.Tree == b.Tree;
}

Result<fs::WatchSnapshot> observeShallow(const Service& s, const std::string& path) {
  auto observed = s.FS->ObserveWatch(path, false);
  if (!observed) return Fail(observed.error());
  // The observation may hold something open. Releasing it here means the caller gets plain data
  // and has nothing to clean up.
  if (observed->Release) observed->Release();
  return observed->Snapshot;
}

// Sorting makes the result independent of the order in which the file system lists names. The tree
// hash depends on this: the same folder must give the same digest each time.
Result<std::vector<std::string>> sortedNames(const Service& s, const std::string& path,
                                             const fs::Identity& id) {
  auto dir = s.FS->OpenBurialDirectory(path, id);
  if (!dir) return Fail(dir.error());
  std::vector<std::string> names;
  Error err;
  while (true) {
    const std::size_t before = names.size();
    err = (*dir)->ReadNames(256, names);
    // A read that adds no names marks the end of the folder. The loop leaves on an error as well,
    // so the directory is still closed below, and the read error is reported ahead of a close
    // error.
    if (err || names.size() == before) break;
  }
  Error closed = (*dir)->Close();
  if (err) return Fail(err);
  if (closed) return Fail(closed);
  std::sort(names.begin(), names.end());
  return names;
}

// One observer serves one walk. The hash and the count run on through all recursive calls, so the
// limit applies to the whole tree and not to each folder.
struct treeObserver {
  const Service& s;
  hashing::Sha256 hash;
  std::size_t count = 0;

  Result<fs::WatchSnapshot> visit(const std::string& path, const std::string& rel) {
    const Context ctx = storeContext(s);
    if (ctx.Done()) return Fail(ctx.Err());
    if (++count > kTreeLimit) {
      return Fail(Error("folder stability observation exceeds 4096 objects; retry or spare it"));
    }
    auto snapshot = observeShallow(s, path);
    if (!snapshot) return Fail(snapshot.error());
    const auto& id = snapshot->Identity;
    // Each object is hashed before its children, with its path relative to the root. A folder that
    // was moved as a whole therefore keeps its relative names in the digest. The time used here is
    // the object's own, because the maximum over the children is taken only afterwards.
    hash.Update(fmt::format(
        "{} {{{} {} {}}} {} {}\n", Quote(rel), id.Volume, id.Serial, id.FileID, snapshot->Size,
        std::chrono::duration_cast<std::chrono::nanoseconds>(snapshot->Modified.time_since_epoch())
            .count()));
    if (!snapshot->Directory) return snapshot;
    auto names = sortedNames(s, path, id);
    if (!names) return Fail(names.error());
    for (const auto& name : *names) {
      const std::string child = pathutil::Join({path, name});
      if (Error err = pathutil::Unchanged(child)) return Fail(err);
      auto seen = visit(child, rel == "." ? name : pathutil::Join({rel, name}));
      if (!seen) return Fail(seen.error());
      // Passes the newest time upwards, so the root ends with the latest modification in the tree.
      // With a folder at 10:00 and a file inside at 10:05, the folder's snapshot says 10:05.
      snapshot->Modified = std::max(snapshot->Modified, seen->Modified);
    }
    return snapshot;
  }
};

using scopeMap = std::map<std::pair<uint64_t, std::string>, std::string>;

std::pair<uint64_t, std::string> keyOf(const fs::Identity& id) { return {id.Serial, id.FileID}; }

// The candidate at its real path, every folder above it and, for a folder, everything inside.
Result<scopeMap> automaticScope(const Service& s, const std::string& path,
                                const fs::Identity& identity) {
  auto real = s.FS->RealPath(path);
  if (!real) return Fail(real.error());
  auto found = s.FS->IdentifyFollowing(*real);
  if (!found) return Fail(found.error());
  // The path may lead to another object by now. Going on would answer for an object the caller did
  // not ask about.
  if (!sameObject(*found, identity)) return Fail(Error("automatic candidate identity changed; retry"));
  scopeMap scope;
  scope[keyOf(*found)] = *real;
  for (std::string folder = pathutil::Parent(*real);; folder = pathutil::Parent(folder)) {
    auto id = s.FS->IdentifyFollowing(folder);
    if (!id) return Fail(id.error());
    // Emplace keeps the first path stored for an identity, so the candidate's own entry and
    // earlier finds are not overwritten, for example by a second hard link to the same file.
    scope.emplace(keyOf(*id), folder);
    // The root is its own parent. The test comes after the insertion so that the root is included
    // before the loop stops.
    if (pathutil::Parent(folder) == folder) break;
  }
  const Context ctx = storeContext(s);
  std::vector<std::string> pending{*real};
  while (!pending.empty()) {
    const std::string entry = std::move(pending.back());
    pending.pop_back();
    if (ctx.Done()) return Fail(ctx.Err());
    if (Error err = pathutil::Unchanged(entry)) return Fail(err);
    auto id = s.FS->IdentifyFollowing(entry);
    if (!id) return Fail(id.error());
    scope.emplace(keyOf(*id), entry);
    auto inspected = s.FS->Inspect(entry);
    if (!inspected) return Fail(inspected.error());
    // A symbolic link adds the identity of its target but is not descended into, which keeps the
    // walk inside the candidate and out of link cycles.
    if ((inspected->Mode & fs::ModeDir) == 0 || (inspected->Mode & fs::ModeSymlink) != 0) continue;
    auto names = sortedNames(s, entry, inspected->Identity);
    if (!names) return Fail(names.error());
    for (const auto& name : *names) pending.push_back(pathutil::Join({entry, name}));
  }
  return scope;
}

// Whether the kept object at `path` is as it was kept; a missing snapshot never counts as
// changed.
Result<bool> automaticObjectUnchanged(const Service& s, const ledger::AutoExemption& exemption,
                                      const std::string& path) {
  if (!exemption.Snapshot) return true;
  const fs::WatchSnapshot& kept = *exemption.Snapshot;
  // A kept folder without a tree hash is compared by its own size and time alone, since a fresh
  // tree hash could never equal the empty one. Files take the other branch and get an empty Tree
  // there. If the object now has another identity or type, that branch gives an error, not
  // "changed".
  Result<fs::WatchSnapshot> now_seen =
      kept.Directory && kept.Tree.empty()
          ? observeShallow(s, path)
          : observeObjectTree(s, path, exemption.Identity, kept.Directory);
  if (!now_seen) return Fail(now_seen.error());
  return sameWatchSnapshot(kept, *now_seen);
}

void spareObject(const Service& s, ledger::State& state, const fs::Identity* identity,
                 const std::string& path) {
  if (!identity) return;
  ledger::AutoExemption exemption;
  exemption.Identity = *identity;
  exemption.KeptAt = now(s);
  if (auto shallow = observeShallow(s, path)) {
    std::optional<fs::WatchSnapshot> snapshot = *shallow;
    if (shallow->Directory) {
      auto tree = observeObjectTree(s, path, *identity, true);
      // A folder whose tree can't be read in full, for example because it is over the limit, gets
      // no snapshot at all. The shallow one would miss changes deeper inside.
      snapshot = tree ? std::optional(*tree) : std::nullopt;
    }
    // The path may have been taken over by another object in the meantime. Its snapshot is
    // discarded, but the exemption for the given identity is still stored.
    if (snapshot && sameObject(snapshot->Identity, *identity)) exemption.Snapshot = *snapshot;
  }
  for (auto& present : state.AutoExemptions) {
    if (sameObject(present.Identity, *identity)) {
      // Replacing the entry in place keeps one exemption per object and moves KeptAt forward, so
      // writes observed before the latest sparing no longer end it.
      present = std::move(exemption);
      return;
    }
  }
  state.AutoExemptions.push_back(std::move(exemption));
}

void forgetReceipt(const Service& s, ledger::State& state, const ledger::Item& item) {
  auto receipt = state.AutoReceipt(item.ID);
  // An item without a receipt was not registered automatically, so nothing is remembered for it.
  // Plain files lose their receipt but take the last branch below and leave no rejection.
  if (!receipt) return;
  std::erase_if(state.AutoReceipts, [&](const ledger::AutoReceipt& r) { return r.ID == item.ID; });
  ledger::Candidate c;
  c.Path = item.Path;
  if (item.Kind == kKindContainer && item.Container) {
    c.Kind = item.Kind;
    c.Container = item.Container;
  } else if (!item.Kind.empty() && item.External) {
    c.Kind = item.Kind;
    c.External = item.External;
  } else {
    return;
  }
  ledger::Proposal rejected;
  rejected.Project = receipt->Project;
  rejected.Session = receipt->Session;
  rejected.Candidates = {c};
  rememberRejectedLeftovers(state, now(s), rejected);
}

}  // namespace

Result<fs::WatchSnapshot> observeObjectTree(const Service& s, const std::string& path,
                                            const fs::Identity& expected, bool folder) {
  treeObserver observer{s, {}, 0};
  auto root = observer.visit(path, ".");
  if (!root) return Fail(root.error());
  // Checked after the walk, on what was really observed: the path must still lead to the expected
  // object, and it must be a folder or not, as the caller says.
  if (!sameObject(root->Identity, expected) || root->Directory != folder) {
    return Fail(Error("watch observation identity changed"));
  }
  if (folder) root->Tree = hashing::HexDigest(observer.hash.Finish());
  return root;
}

void spareAutomaticObject(const Service& s, ledger::State& state, const fs::Identity* identity,
                          const std::string& path) {
  spareObject(s, state, identity, path);
}

Result<bool> AutomaticExempt(const Service& s, const ledger::State& state,
                             const std::string& path, const fs::Identity& identity) {
  std::optional<scopeMap> scope;
  for (const auto& exemption : state.AutoExemptions) {
    // Skipping other serial numbers first avoids the costly walk below. The scope is built at most
    // once per call, when the first exemption with a matching serial number needs it.
    if (exemption.Identity.Serial != identity.Serial) continue;
    if (!scope) {
      auto built = automaticScope(s, path, identity);
      if (!built) return Fail(built.error());
      scope = std::move(*built);
    }
    auto found = scope->find(keyOf(exemption.Identity));
    if (found == scope->end()) continue;
    auto unchanged = automaticObjectUnchanged(s, exemption, found->second);
    if (!unchanged) return Fail(unchanged.error());
    // One unchanged match is enough. A changed one is only passed over, since the state is
    // constant here and removal is left to the sweep or an observed write.
    if (*unchanged) return true;
  }
  return false;
}

Error pruneAutomaticExemptions(const Service& s) {
  auto hot = s.Store.ReadHot();
  if (!hot) return hot.error();
  if (hot->AutoExemptions.empty()) return Error();
  std::vector<ledger::Event> events;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    // Emptied at the start so that the events describe one run, should the update call this
    // function more than once.
    events.clear();
    const Time at = now(s);
    // Where a kept object was last seen, for a search by identity: the path of a folder
    // policy's exemption written for the same object (the last one written).
    std::map<std::pair<uint64_t, std::string>, std::string> seen;
    for (const auto& w : state.WatchExemptions) {
      if (!w.Path.empty()) seen[{w.Identity.Serial, w.Identity.FileID}] = w.Path;
    }
    std::vector<ledger::AutoExemption> kept;
    for (auto& exemption : state.AutoExemptions) {
      auto last = seen.find({exemption.Identity.Serial, exemption.Identity.FileID});
      const std::string where = last == seen.end() ? "" : last->second;
      auto located = fs::LocateNear(*s.FS, exemption.Identity, {"", where});
      if (!located) {
        // Not found is a definite answer, so the exemption is dropped. Other lookup errors keep
        // it, because a passing failure must not expose an object the user wanted to keep.
        if (Is(located.error(), fs::ErrNotFound)) continue;
        // Without lookup by identity only a write observation ends an exemption.
        if (!Is(located.error(), fs::ErrUnsupported)) {
          events.push_back(ledger::Event{at, "automatic-exemption-retry", 0, "",
                                         located.error().Message()});
        }
        kept.push_back(exemption);
        continue;
      }
      auto unchanged = automaticObjectUnchanged(s, exemption, *located);
      Error failed = unchanged ? Error() : unchanged.error();
      ledger::AutoExemption next = exemption;
      // A folder kept with only a shallow snapshot gets its tree hash here, once the shallow
      // comparison has shown no change. If the tree can't be taken, the old entry stays and an
      // event is recorded for a later try.
      if (!failed && *unchanged && exemption.Snapshot && exemption.Snapshot->Directory &&
          exemption.Snapshot->Tree.empty()) {
        auto tree = observeObjectTree(s, *located, exemption.Identity, true);
        if (tree) {
          next.Snapshot = *tree;
        } else {
          failed = tree.error();
          next = exemption;
        }
      }
      if (failed) {
        events.push_back(
            ledger::Event{at, "automatic-exemption-retry", 0, *located, failed.Message()});
        kept.push_back(exemption);
        continue;
      }
      if (*unchanged) kept.push_back(std::move(next));
    }
    state.AutoExemptions = std::move(kept);
    return Error();
  });
  // The events are recorded after the update has returned, and also when it failed. Both errors
  // reach the caller.
  Error recorded = events.empty() ? Error() : s.Store.RecordCommitted(std::move(events));
  return internal::joinErr(err, recorded);
}

Error ObserveAutomaticWrite(const Service& s, const ledger::Observation& observation) {
  auto hot = s.Store.ReadHot();
  if (!hot) return hot.error();
  if (hot->AutoExemptions.empty()) return Error();
  return s.Store.UpdateHot([&](ledger::State& state) -> Error {
    if (Error err = CheckObservation(s, &observation)) return err;
    // The folders above the written path, identified once for all exemptions that need them.
    std::optional<std::vector<fs::Identity>> above;
    auto folders_above = [&]() -> Result<const std::vector<fs::Identity>*> {
      if (!above) {
        std::vector<fs::Identity> ids;
        const std::string path = pathutil::Clean(observation.Path);
        // The written object itself is not in this list; its identity is compared separately
        // below. If the path is the root, the loop does not run.
        for (std::string folder = pathutil::Parent(path); folder != path;
             folder = pathutil::Parent(folder)) {
          auto id = s.FS->IdentifyFollowing(folder);
          if (!id) return Fail(id.error());
          ids.push_back(*id);
          if (pathutil::Parent(folder) == folder) break;
        }
        above = std::move(ids);
      }
      return &*above;
    };
    std::vector<ledger::AutoExemption> kept;
    for (const auto& exemption : state.AutoExemptions) {
      // A write at exactly KeptAt counts as earlier and changes nothing; only a strictly later one
      // can end the exemption.
      if (observation.ObservedAt <= exemption.KeptAt) {
        kept.push_back(exemption);
        continue;
      }
      if (observation.Identity && sameObject(*observation.Identity, exemption.Identity)) continue;
      // Nothing can lie inside a kept file, so the folders are looked up only for a kept folder or
      // when a missing snapshot leaves the type unknown.
      if (!exemption.Snapshot || exemption.Snapshot->Directory) {
        auto ids = folders_above();
        // Returning here leaves the list as it was, since the state is assigned only after the
        // loop has finished.
        if (!ids) return ids.error();
        const bool inside = std::any_of((*ids)->begin(), (*ids)->end(), [&](const fs::Identity& id) {
          return sameObject(id, exemption.Identity);
        });
        if (inside) continue;
      }
      kept.push_back(exemption);
    }
    state.AutoExemptions = std::move(kept);
    return Error();
  });
}

Error MarkReceiptsTold(const Service& s, const std::vector<int64_t>& ids) {
  if (ids.empty()) return Error();
  // IDs without a receipt have no effect, and repeated ones collapse in the set.
  const std::set<int64_t> told(ids.begin(), ids.end());
  return s.Store.UpdateHot([&](ledger::State& state) -> Error {
    for (auto& receipt : state.AutoReceipts) {
      if (told.contains(receipt.ID)) receipt.Told = true;
    }
    return Error();
  });
}

void forgetAutoReceipt(const Service& s, ledger::State& state, const ledger::Item& item) {
  forgetReceipt(s, state, item);
}

// Must run before code that goes through these four slots. Write observation and the marking of
// receipts are not handed over here.
void InstallAutomaticExemptions(Service& s) {
  s.automatic.prune = pruneAutomaticExemptions;
  s.automatic.spare = spareAutomaticObject;
  s.automatic.forget = forgetAutoReceipt;
  s.automatic.exempt = AutomaticExempt;
}

}  // namespace yeld::lifecycle
