// Settling one item: what happens to its object now. Every check runs in a fixed order against
// the object as found on disk; the first that decides ends the settlement. An outcome with an
// action leaves the object where it was.
#include <fmt/format.h>

#include "core/guard/guard.h"
#include "core/fs/locator.h"
#include "core/ledger/audit.h"
#include "core/lifecycle/burial/internal.h"
#include "core/lifecycle/burial/vanished.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal {

namespace {

// Shared by preview and real attempts, and also the detail of the audit event that a real attempt
// records.
constexpr std::string_view kInGraveyard =
    "recovery warning: tracked object is in the graveyard without a verified manifest; see yeld "
    "doctor";

// An empty out.Action with no out.err means that no check has decided yet. The moved flag travels
// beside the outcome so that the "moved from" detail is written only after the guard has passed.
struct Target {
  bool moved = false;
  Outcome out;
};

Target settlementTarget(const Service& s, const ledger::Item& item) {
  Target t;
  t.out.Item = item;
  t.out.Path = item.Path;
  // locate dereferences item.Identity without testing it, so an item that has none must end here.
  if (!item.Identity) {
    t.out.Action = std::string(kRefused);
    t.out.Detail = "record has no file identity; add the path again";
    return t;
  }
  Located loc = locate(s, item);
  if (!loc.action.empty()) {
    t.out.Action = loc.action;
    t.out.Detail = loc.detail;
    return t;
  }
  t.out.Path = loc.path;
  auto inspected = s.FS->Inspect(loc.path);
  if (!inspected) {
    t.out = failedMove(inspected.error(), t.out);
    return t;
  }
  // Locating and inspecting are separate looks at the disk. Comparing identities again catches an
  // object that was swapped in at loc.path between the two.
  if (!(inspected->Identity == *item.Identity)) {
    t.out = failedMove(Error("settlement target changed before inspection"), t.out);
    return t;
  }
  // The flag is only raised here, never cleared. A directory recorded as a file therefore counts
  // as a directory in every later check, including the choice between bin and graveyard.
  if (inspected->Mode & fs::ModeDir) t.out.Item.IsDir = true;
  t.moved = loc.moved;
  return t;
}

// Suggests "yeld reap" only if the graveyard root for this path is among the known ones; with an
// empty list the loop finds nothing and the answer names the original bury command.
std::string retryCommandFor(const Service& s, const std::string& path,
                            const std::vector<std::string>& known) {
  std::string root = graveyardRoot(s, path);
  for (const auto& r : known) {
    if (pathcheck::SamePath(root, r)) return "yeld reap";
  }
  return fmt::format("the original yeld bury command for {}", Quote(path));
}

std::string snapshotBurialRetry(const Service& s, const std::string& path,
                                const std::vector<resolvedGraveyardRoot>& roots) {
  std::vector<std::string> known;
  for (const auto& r : roots) known.push_back(r.path);
  return retryCommandFor(s, path, known);
}

std::string pendingBurialRetry(const Service& s, const std::string& path,
                               const ledger::State& state) {
  return retryCommandFor(s, path, graveyardRoots(s, {}, state));
}

// A preview that passes ends with an Action filled in. A real attempt returns with Action still
// empty, which settle reads as leave to go on and move the object.
Outcome finishSettlementPreparation(const Service& s, bool preview, std::string_view reason,
                                    std::vector<resolvedGraveyardRoot>& roots,
                                    const ledger::State& state, bool given, Outcome out) {
  bool recycles = recycleMode(s) && !out.Item.IsDir;
  if (preview) {
    if (Error err = previewBurialChildren(s, state, out)) return failedMove(err, out);
    // The hold works on a copy, so nothing it writes can reach the state the caller passed in.
    ledger::State scratch = state;
    auto hold = holdWatchForMove(s, scratch, out.Path, reason, out.Item);
    if (!hold) return failedMove(hold.error(), out);
    // The result can succeed and still hold no function, hence the second test. It is called at
    // once because a preview has no move to wait for.
    if (*hold) (*hold)();
    out.Action = std::string(recycles ? kRecycled : kBuried);
    return out;
  }
  if (!recycles) {
    // A caller that gave the state is answered from the roots it resolved; otherwise the roots are
    // worked out from the state just read.
    out.retryCommand = given ? snapshotBurialRetry(s, out.Path, roots)
                             : pendingBurialRetry(s, out.Path, state);
  }
  return out;
}

}  // namespace

// The bin is taken from the volume of the path itself, so an object on D: is compared with the bin
// on D: and not with that of another drive.
bool inRecycleBin(const std::string& path) {
  std::string bin = pathutil::Join({pathutil::VolumeRoot(path), "$Recycle.Bin"});
  return pathcheck::IsInside(path, bin);
}

// Requires item.Identity to be set. An empty action means loc.path holds the object; with an
// action, path stays empty and only action and detail count.
Located locate(const Service& s, const ledger::Item& item, RecycleBinIndex* bins) {
  Located loc;
  if (Error err = pathutil::WholeObject(item.Path)) {
    loc.action = std::string(kRetry);
    loc.detail = err.Message();
    return loc;
  }
  auto there = s.FS->Identify(item.Path);
  // An object still at its recorded path needs no search. A different object there, or none, falls
  // through to the look-up by identity.
  if (there && *there == *item.Identity) {
    loc.path = item.Path;
    return loc;
  }
  if (!there) {
    if (Is(there.error(), fs::ErrUnsafeToRecycle)) {
      loc.action = std::string(kRefused);
      loc.detail = there.error().Message();
      return loc;
    }
    if (!Is(there.error(), fs::ErrNotFound)) {
      loc.action = std::string(kRetry);
      loc.detail = there.error().Message();
      return loc;
    }
  }
  // Kept for the case where the search fails: it then separates an object that vanished from one
  // whose path was taken by another.
  const bool empty = !there.has_value();
  auto found = fs::LocateNear(*s.FS, *item.Identity, {item.Project, item.Path});
  if (found) {
    // Tested before recordablePath, so that an object in the bin counts as vanished even if its
    // name there could not be recorded.
    if (inRecycleBin(*found)) {
      loc.action = std::string(kVanished);
      loc.detail = "already in the Recycle Bin";
      return loc;
    }
    // Renamed to a name the ledger cannot hold: nothing may move under a path that would be
    // recorded as other bytes, and the commit of such a path would fail the whole sweep.
    if (Error err = recordablePath(*found)) {
      loc.action = std::string(kRefused);
      loc.detail = err.Message();
      return loc;
    }
    loc.path = *found;
    // SamePath decides rather than string equality, so another spelling of the same path is not
    // reported as a move.
    loc.moved = !pathcheck::SamePath(*found, item.Path);
    return loc;
  }
  // Where the volume cannot look an object up by its identity, what stands at the recorded path
  // decides, as when the look-up finds nothing: retrying could never learn more.
  if (Is(found.error(), fs::ErrNotFound) || Is(found.error(), fs::ErrUnsupported)) {
    if (empty) {
      loc.action = std::string(kVanished);
      if (foundInRecycleBin(s, item, bins)) loc.detail = "already in the Recycle Bin";
    } else {
      loc.action = std::string(kReplaced);
      loc.detail = "a different object now sits at this path";
    }
    return loc;
  }
  loc.action = std::string(Is(found.error(), fs::ErrUnsafeToRecycle) ? kRefused : kRetry);
  loc.detail = found.error().Message();
  return loc;
}

// Only a RefusedError is final. Any other guard error says nothing about the object itself, so the
// item is left for a later try.
Outcome settlementGuardFailure(const Error& err, Outcome out) {
  out.Action = std::string(As<guard::RefusedError>(err) ? kRefused : kRetry);
  out.Detail = err.Message();
  return out;
}

// Decides without moving anything. When given is null it reads the ledger itself and runs the
// guard check; a given state skips both.
Outcome prepareSettlement(const Service& s, bool preview, std::string_view reason,
                          std::vector<resolvedGraveyardRoot>& roots, const ledger::State* given,
                          const ledger::Item& item, const containedPassed* passed) {
  Target target = settlementTarget(s, item);
  Outcome out = std::move(target.out);
  if (!out.Action.empty() || out.err) return out;

  // Declared outside the branch because the reference named state below points into it until the
  // function returns.
  std::optional<ledger::State> read;
  if (!given) {
    auto state = s.Store.Read();
    if (!state) return ledgerOutcome(state.error(), out);
    read = std::move(*state);
  }
  const ledger::State& state = given ? *given : *read;

  if (insideGraveyard(s, roots, out.Path)) {
    out.Action = std::string(kRetry);
    out.Detail = std::string(kInGraveyard);
    // A preview leaves no audit event. If recording fails, the outcome carries the error as well
    // as the retry.
    if (!preview) {
      out.err = s.Store.Record(
          {ledger::Event{now(s), "recovery warning", item.ID, out.Path, out.Detail}});
    }
    return out;
  }
  if (reason == kReasonExpired && item.Automatic() && (preview || recycleMode(s))) {
    auto [action, detail] = recheckAutomatic(s, out.Path, out.Item);
    if (!action.empty()) {
      out.Action = action;
      out.Detail = detail;
      return out;
    }
  }
  if (!given) {
    if (Error err = s.Guard.CheckContext(Context::Background(), out.Path, item.Force)) {
      return settlementGuardFailure(err, out);
    }
  }
  if (target.moved) out.Detail = "moved from " + item.Path;
  // IsDir here is what was found on disk. An expired watch folder becomes a proposal, so the quota
  // and child checks below are not reached for it.
  if (reason == kReasonExpired && item.Source == "watch" && out.Item.IsDir) {
    return proposeWatchBurial(s, preview, out);
  }
  auto [settled, quota] = checkBurialQuota(s, preview, reason, out);
  // When settled is true, quota is the final answer; otherwise it is the outcome to carry on with.
  if (settled) return quota;
  out = std::move(quota);
  auto snapshot = preflightChildLifespans(s, state, out.Path, reason, out.Item, passed);
  if (!snapshot) return failedMove(snapshot.error(), out);
  out.lifespans = *snapshot;
  return finishSettlementPreparation(s, preview, reason, roots, state, given != nullptr, out);
}

// Repeats the checks inside a ledger update, since the state may have changed after
// prepareSettlement read it. The object goes to the bin only after that update has succeeded.
Outcome recyclePrepared(const Service& s, std::string_view reason, Outcome out) {
  Error updated = s.Store.UpdateGraveyard([&](ledger::State& state) -> Error {
    if (ledger::PendingAuditCount(&state) >= ledger::kAuditBacklogLimit) {
      return ledger::ErrAuditBacklogFull;
    }
    if (auto rev = burialRevision(s, state, reason, out.Item); !rev) return rev.error();
    if (Error err = checkChildLifespanState(s, state, out.Path, reason, out.Item)) {
      // The callback writes to the captured out, and the code after the update reads that Action
      // to tell a refusal of this item from a failure of the ledger.
      out = failedMove(err, out);
      return err;
    }
    return Error();
  });
  if (updated) {
    // A refused or retried item is a per-item outcome, not a failure of the whole call.
    if (out.Action == kRetry || out.Action == kRefused) return out;
    return ledgerOutcome(updated, out);
  }
  if (Error err = s.FS->Recycle(out.Path, *out.Item.Identity)) return failedMove(err, out);
  out.Action = std::string(kRecycled);
  return out;
}

Outcome settle(const Service& s, bool preview, std::string_view reason,
               std::vector<resolvedGraveyardRoot>& roots, const ledger::Item& item) {
  // Expired watch items go to the graveyard even in recycle mode. Only a copy of the service is
  // switched, and the nested call does not enter this branch again because the copy is no longer
  // in recycle mode.
  if (reason == kReasonExpired && item.Source == "watch" && recycleMode(s)) {
    Service graves = s;
    graves.options.Mode = "graveyard";
    return settle(graves, preview, reason, roots, item);
  }
  Outcome out = prepareSettlement(s, preview, reason, roots, nullptr, item);
  // A successful preview ends here too, because its Action is already "buried" or "recycled";
  // nothing below runs for it.
  if (!out.Action.empty() || out.err) return out;
  if (recycleMode(s) && !out.Item.IsDir) return recyclePrepared(s, reason, std::move(out));
  return moveToGrave(s, reason, std::move(out));
}

}  // namespace yeld::lifecycle::internal
