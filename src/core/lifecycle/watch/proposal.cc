// Watch-burial proposals: an expired watched folder is offered to the user with what it holds,
// re-checked against what was reviewed when it is approved, and exempted when rejected.
#include <algorithm>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ledger/watchfilter.h"
#include "core/lifecycle/watch/internal.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle::internal::watches {

namespace {

// The slash keeps the pair unambiguous: serial 7 with file ID "ab" gives "7/ab", and the serial
// adds only digits before it.
std::string objectKey(const fs::Identity& id) {
  return std::to_string(id.Serial) + "/" + id.FileID;
}

// Gathers the review and the total size of one object tree. It holds references to the service and
// state and a plain pointer to the policy, so it must not outlive them. The policy may be null.
struct burialWalk {
  burialWalk(const Service& service, const ledger::State& st, const ledger::WatchPolicy* p)
      : s(service), state(st), policy(p) {
    // The exemptions are gathered once: a folder of many objects is not compared with every
    // exemption object by object.
    for (const auto& e : state.WatchExemptions) {
      // These exemptions belong to one policy, so another policy's entries are passed over, and a
      // null policy takes none. An entry without a file ID is left out because it names no
      // particular object.
      if (policy && e.WatchID == policy->ID && !e.Identity.FileID.empty()) {
        exempt.insert(objectKey(e.Identity));
      }
    }
    // Automatic exemptions count whichever policy owns the item, even when no policy was found.
    for (const auto& e : state.AutoExemptions) {
      if (!e.Identity.FileID.empty()) exempt.insert(objectKey(e.Identity));
    }
  }

  const Service& s;
  const ledger::State& state;
  const ledger::WatchPolicy* policy;
  ledger::WatchBurialReview review;
  int64_t size = 0;
  std::unordered_set<std::string> exempt;

  bool kept(const fs::Identity& id) const {
    return !id.FileID.empty() && exempt.count(objectKey(id)) > 0;
  }

  // Walks depth first and gives up at the first error, so a review is never built from a partly
  // read tree. Folders are not counted: a root holding a.txt and sub/b.txt ends with Files at 2
  // and the two sizes added up.
  Error visit(const std::string& path, bool root) {
    // Asked again for each object, so a walk of a large tree stops soon after the context reports
    // an error.
    if (Error err = storeContext(s).Err()) return err;
    auto inspected = s.FS->Inspect(path);
    if (!inspected) return inspected.error();
    // Applies to the root and to subfolders as well as files. A kept folder is still walked, so
    // its contents are counted too.
    if (kept(inspected->Identity)) review.Kept.push_back(path);
    // A directory that is also a symlink or irregular counts as a single file and is not entered,
    // which keeps the walk from following a link out of the tree.
    const bool folder = (inspected->Mode & fs::ModeDir) != 0 &&
                        (inspected->Mode & (fs::ModeSymlink | fs::ModeIrregular)) == 0;
    if (!folder) {
      auto observation = s.FS->ObserveWatch(path, false);
      int64_t bytes = 0;
      if (observation) {
        bytes = observation->Snapshot.Size;
        // Only the size is needed, so the observation is let go before the walk moves on.
        if (observation->Release) observation->Release();
      } else if ((inspected->Mode & fs::ModeSymlink) == 0) {
        // A symlink that cannot be observed still counts as a file, with 0 bytes; for anything
        // else the failure ends the walk.
        return observation.error();
      }
      review.Files++;
      size += bytes;
      // Only counted for the rule text; a protected extension down here does not stop the
      // proposal.
      if (policy && !policy->IgnoreExts.empty() &&
          ledger::WatchMatchesIgnoreExt(path, policy->IgnoreExts)) {
        review.IgnoredExtFiles++;
      }
      return Error();
    }
    (void)root;
    auto names = listFolder(s, path);
    if (!names) return names.error();
    for (const auto& name : *names) {
      if (Error err = visit(pathutil::Join({path, name}), false)) return err;
    }
    return Error();
  }
};

// Sorts an error into an outcome: a guard refusal or an unsafe-to-recycle error is refused,
// everything else may be retried. The other fields of the outcome pass through unchanged.
Outcome failed(const Error& err, Outcome out) {
  bool refused = Is(err, fs::ErrUnsafeToRecycle) || As<guard::RefusedError>(err) != nullptr;
  out.Action = std::string(refused ? kRefused : kRetry);
  out.Detail = err.Message();
  return out;
}

}  // namespace

std::string formatWatchBurialRule(const ledger::WatchBurialReview& review) {
  std::string rule;
  if (review.Kept.empty()) {
    rule = fmt::format("已到期，批准后下葬；{} 个文件；饶过或复活过的对象：无", review.Files);
  } else {
    std::string kept;
    for (size_t i = 0; i < review.Kept.size(); ++i) {
      // The separator goes before every path but the first, so paths a and b give "a、b".
      if (i > 0) kept += "、";
      kept += review.Kept[i];
    }
    rule = fmt::format("已到期，批准后下葬；{} 个文件；包含饶过或复活过的对象：{}", review.Files,
                       kept);
  }
  if (review.IgnoredExtFiles > 0) {
    rule += fmt::format("；目录内含 {} 个命中保护扩展名的文件（扩展名白名单仅匹配顶层条目）",
                        review.IgnoredExtFiles);
  }
  return rule;
}

// Walks the folder as it is now and builds the proposal from it. ID, CreatedAt and Notified stay
// unset; callers fill them in before they compare or store the result.
Result<ledger::Proposal> watchBurialProposal(const Service& s, const ledger::State& state,
                                             const std::string& path, const ledger::Item& item) {
  // Stays null when the item's policy is gone. The walk then knows only automatic exemptions and
  // counts no ignored extensions.
  const ledger::WatchPolicy* policy = nullptr;
  for (const auto& w : state.Watches) {
    if (w.ID == item.WatchID) policy = &w;
  }
  burialWalk walk(s, state, policy);
  walk.review.ItemID = item.ID;
  walk.review.ItemRev = item.Rev;
  if (item.Identity) walk.review.Identity = *item.Identity;
  if (Error err = walk.visit(path, true)) return Fail(err);
  ledger::Proposal p;
  p.Kind = "watch-burial";
  p.WatchID = item.WatchID;
  p.Project = item.Project;
  p.CandidateSeq = static_cast<uint64_t>(item.Rev);
  ledger::Candidate c;
  c.Rev = static_cast<uint64_t>(item.Rev);
  c.Path = path;
  c.Lifespan = "expired";
  c.Size = walk.size;
  c.Rule = formatWatchBurialRule(walk.review);
  p.Candidates.push_back(std::move(c));
  p.WatchBurial = walk.review;
  return p;
}

// Finds the item a proposal speaks of, and fails with ErrProposalChanged unless proposal and item
// both still match the review. A review made at Rev 3 no longer holds once the item is at Rev 4.
// The item is returned as a copy.
Result<ledger::Item> watchBurialItem(const ledger::State& state, const ledger::Proposal& proposal) {
  if ((proposal.Kind != "watch-burial" && proposal.Kind != "graveyard-quota") ||
      !proposal.WatchBurial || proposal.Candidates.size() != 1) {
    return Fail(ErrProposalChanged);
  }
  int stored = state.ProposalIndex(proposal.ID);
  // What the user reviewed must be exactly what is stored.
  if (stored < 0 || !(state.Proposals[stored] == proposal)) return Fail(ErrProposalChanged);
  const auto& review = *proposal.WatchBurial;
  int index = state.Index(review.ItemID);
  if (index < 0) return Fail(ErrProposalChanged);
  const ledger::Item& item = state.Items[index];
  if (item.Rev != review.ItemRev || !item.Identity || !(*item.Identity == review.Identity) ||
      !item.IsDir || item.Source != "watch" || item.WatchID != proposal.WatchID) {
    return Fail(ErrProposalChanged);
  }
  return item;
}

// Walks the folder again and compares it with what was reviewed. When a file was added, say 3
// became 4, the fresh content replaces the stored proposal in the state and ErrProposalChanged is
// returned, so the old review cannot be used for approval.
Error checkWatchBurialReview(const Service& s, ledger::State& state,
                             const ledger::Proposal& proposal) {
  auto item = watchBurialItem(state, proposal);
  if (!item) return item.error();
  auto fresh = watchBurialProposal(s, state, proposal.Candidates[0].Path, *item);
  if (!fresh) return fresh.error();
  // Cannot be negative here: watchBurialItem has already found this ID, and the walk in between
  // only reads the state.
  int stored = state.ProposalIndex(proposal.ID);
  // The fresh proposal is of the "watch-burial" kind, so a quota proposal can be compared, and
  // updated, by its burial review alone.
  if (proposal.Kind == "graveyard-quota") {
    if (*fresh->WatchBurial == *proposal.WatchBurial) return Error();
    state.Proposals[stored].WatchBurial = fresh->WatchBurial;
    return ErrProposalChanged;
  }
  // Carried over so that these fields do not make an unchanged folder look different.
  fresh->ID = proposal.ID;
  fresh->CreatedAt = proposal.CreatedAt;
  fresh->Notified = proposal.Notified;
  if (*fresh == proposal) return Error();
  state.Proposals[stored] = *fresh;
  return ErrProposalChanged;
}

// The folder is walked on a state read beforehand, outside the ledger update, so the update has to
// check the item and its scope again before it stores anything.
Outcome proposeWatchBurial(const Service& s, bool preview, Outcome out) {
  auto state = s.Store.Read();
  if (!state) {
    out.err = state.error();
    return out;
  }
  if (Error err = checkWatchScope(s, *state, out.Path, kReasonExpired, out.Item)) {
    return failed(err, out);
  }
  auto proposal = watchBurialProposal(s, *state, out.Path, out.Item);
  if (!proposal) return failed(proposal.error(), out);
  out.Action = std::string(kProposed);
  out.Detail = proposal->Candidates[0].Rule;
  // A preview reports the rule but stores no proposal and takes no ID.
  if (preview) return out;
  Error err = s.Store.UpdateHot([&](ledger::State& st) -> Error {
    // Between the read and this update the item may have gone, been revised or stopped being due;
    // the outcome is then a skip.
    int index = st.Index(out.Item.ID);
    if (index < 0 || st.Items[index].Rev != out.Item.Rev || !st.Items[index].Due(now(s))) {
      return ErrLifespanChanged;
    }
    if (Error scope = checkWatchScope(s, st, out.Path, kReasonExpired, out.Item)) return scope;
    for (auto& existing : st.Proposals) {
      if (existing.Kind == "watch-burial" && existing.WatchBurial &&
          existing.WatchBurial->ItemID == out.Item.ID) {
        // An item's existing proposal is refreshed in place, so repeated runs do not pile up
        // proposals or use up IDs, and its Notified value survives.
        ledger::Proposal next = *proposal;
        next.ID = existing.ID;
        next.CreatedAt = existing.CreatedAt;
        next.Notified = existing.Notified;
        if (!(next == existing)) existing = std::move(next);
        return Error();
      }
    }
    auto id = st.TakeID();
    if (!id) return id.error();
    proposal->ID = *id;
    proposal->CreatedAt = now(s);
    st.Proposals.push_back(*proposal);
    return Error();
  });
  if (Is(err, ErrLifespanChanged)) {
    out.Action = std::string(kSkipped);
    out.Detail = err.Message();
    return out;
  }
  if (err) {
    if (As<guard::RefusedError>(err) || Is(err, fs::ErrUnsafeToRecycle)) return failed(err, out);
    out.err = err;
  }
  return out;
}

// Leaves "graveyard-quota" proposals alone, even those whose review names the same item.
void dropWatchBurial(ledger::State& state, int64_t item_id) {
  std::erase_if(state.Proposals, [&](const ledger::Proposal& p) {
    return p.Kind == "watch-burial" && p.WatchBurial && p.WatchBurial->ItemID == item_id;
  });
}

}  // namespace yeld::lifecycle::internal::watches

namespace yeld::lifecycle {

void RejectWatchBurial(ledger::State& state, Time at, const ledger::Proposal& proposal) {
  // The proposal goes first, so it is dropped even when the item has vanished or changed and no
  // exemption is recorded.
  std::erase_if(state.Proposals, [&](const ledger::Proposal& p) { return p.ID == proposal.ID; });
  if (!proposal.WatchBurial) return;
  int index = state.Index(proposal.WatchBurial->ItemID);
  if (index < 0 || !state.Items[index].Identity) return;
  // A copy, so the identity pointer handed to spareWatch does not point into state.Items.
  const ledger::Item item = state.Items[index];
  if (!(*item.Identity == proposal.WatchBurial->Identity)) return;
  internal::watches::spareWatch(state, proposal.WatchID, &*item.Identity, item.Path, "rejected",
                                at);
  state.Items.erase(state.Items.begin() + index);
}

}  // namespace yeld::lifecycle
