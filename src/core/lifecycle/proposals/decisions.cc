// Decisions on proposals: the proposals lock, references, claims, resolution, rejection with
// its memory of rejected leftovers, pruning and the evidence that a project folder was deleted.
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/seams/seams.h"
#include "core/pathcheck/pathcheck.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

namespace {

// Counts whole records: past 256, the oldest go first.
constexpr std::size_t kMaxRejectionRecords = 256;
// Applied twice in rememberRejectedLeftovers: to the paths of one record and to the sum over all
// records.
constexpr std::size_t kMaxRejectedPaths = 4096;

Error notPending(int64_t id) { return Errorf("#{} is not a pending proposal", id); }

}  // namespace

// Calls TryLock once and turns a lock that was not acquired into ErrProposalBusy. The code here
// does not unlock when the returned callable is merely dropped, so whoever holds it has to call it
// on every way out.
Result<ProposalRelease> lockProposals(const Service& s) {
  auto lock = s.Store.TryLock(ledger::kProposalsLock);
  if (!lock) return Fail(lock.error());
  if (!lock->acquired) return Fail(ErrProposalBusy);
  // Copies of the lambda share one release function through the shared_ptr. The exchange empties
  // it before calling it, so a second call through any copy does nothing.
  auto held = std::make_shared<fileio::Release>(std::move(lock->release));
  return ProposalRelease([held] {
    if (*held) std::exchange(*held, nullptr)();
  });
}

Result<int64_t> parseProposalRef(std::string_view ref) {
  std::string_view digits = ref;
  // Drops one '#' at most; in "##12" the second one then fails the digit check.
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  int64_t id = 0;
  bool ok = !digits.empty();
  std::size_t i = 0;
  bool negative = false;
  // "+5" gives 5 and "-5" gives -5, while a sign with nothing after it is refused.
  if (ok && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    i = 1;
    ok = digits.size() > 1;
  }
  for (; ok && i < digits.size(); ++i) {
    const char ch = digits[i];
    if (ch < '0' || ch > '9') {
      ok = false;
      break;
    }
    const int d = ch - '0';
    // Tested before multiplying, because signed overflow is undefined. With id 922337203685477580,
    // digit 7 gives the limit (max - 7) / 10 = 922337203685477580 and passes; digit 8 lowers the
    // limit to 922337203685477579 and fails.
    if (!negative && id > (std::numeric_limits<int64_t>::max() - d) / 10) ok = false;
    // Negative numbers are built downwards by subtracting digits, so the smallest int64_t still
    // parses although its absolute value would not fit.
    if (negative && id < (std::numeric_limits<int64_t>::min() + d) / 10) ok = false;
    if (ok) id = negative ? id * 10 - d : id * 10 + d;
  }
  if (!ok) return Fail(Errorf("{} is not a proposal number", ref));
  return id;
}

// Takes the lock, copies the proposal out of the ledger and returns both. The proposal itself
// stays in the ledger until ResolveProposal removes what was decided, and the lock stays held
// until the caller calls the claim's release. A failure after locking releases the lock before
// returning.
Result<ProposalClaim> claimProposal(const Service& s, std::string_view ref,
                                    const ProposalCheck& check, bool explicit_claim) {
  auto id = parseProposalRef(ref);
  if (!id) return Fail(id.error());
  auto release = lockProposals(s);
  if (!release) return Fail(release.error());
  ledger::Proposal claimed;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    const int index = state.ProposalIndex(*id);
    if (index < 0) return notPending(*id);
    claimed = state.Proposals[static_cast<std::size_t>(index)];
    // The check sees the proposal as the ledger holds it now, under the lock. Its error ends the
    // update before any consent is written.
    if (check) {
      if (Error failed = check(claimed)) return failed;
    }
    // Claiming an onboard proposal explicitly counts as consent for its project and replaces any
    // earlier state under that key. An automatic claim must not get here, or consent would be
    // recorded without anyone giving it.
    if (claimed.Kind == kKindOnboard && explicit_claim) {
      state.Projects[ledger::ProjectKey(claimed.Project)] = ledger::ProjectState{"approved", now(s)};
    }
    return Error();
  });
  if (err) {
    (*release)();
    return Fail(err);
  }
  return ProposalClaim{std::move(claimed), std::move(*release)};
}

Result<ProposalClaim> ClaimProposal(const Service& s, std::string_view ref) {
  return claimProposal(s, ref, nullptr, true);
}

Result<ProposalClaim> ClaimProposalAuto(const Service& s, std::string_view ref) {
  return claimProposal(s, ref, nullptr, false);
}

// Takes candidates decided in one leftovers proposal out of the same project's other leftovers
// proposals, matching by objectKey. Without this the same object would stay pending under another
// number. Other kinds and other projects keep their candidates.
void removeLeftoverTwins(ledger::State& state, const std::vector<ledger::Candidate>& decided,
                         const ledger::Proposal& proposal) {
  if (proposal.Kind != kKindLeftovers || decided.empty()) return;
  std::set<std::string> objects;
  for (const auto& d : decided) objects.insert(objectKey(d));
  // Runs from the back, since erasing a proposal shifts only the ones after it, and those have
  // been visited.
  for (int i = static_cast<int>(state.Proposals.size()) - 1; i >= 0; --i) {
    auto& other = state.Proposals[static_cast<std::size_t>(i)];
    if (other.ID == proposal.ID || other.Kind != kKindLeftovers ||
        !pathcheck::SamePath(other.Project, proposal.Project)) {
      continue;
    }
    std::erase_if(other.Candidates,
                  [&](const ledger::Candidate& c) { return objects.contains(objectKey(c)); });
    if (other.Candidates.empty()) state.Proposals.erase(state.Proposals.begin() + i);
  }
}

// Removes what the claim's holder has decided: the claimed candidates minus those in remaining,
// each at its claimed revision. With a@1, b@2 and c@3 claimed and c remaining, a@1 and b@2 are
// handled; if b has become b@4 meanwhile, only a is removed.
Error ResolveProposal(const Service& s, const ledger::Proposal& claimed,
                      const std::vector<ledger::Candidate>& remaining) {
  std::map<std::string, uint64_t> handled;
  for (const auto& c : claimed.Candidates) handled[candidateKey(c)] = c.Rev;
  for (const auto& c : remaining) handled.erase(candidateKey(c));
  return s.Store.UpdateHot([&](ledger::State& state) -> Error {
    const int index = state.ProposalIndex(claimed.ID);
    if (index < 0) return Errorf("#{} is no longer pending", claimed.ID);
    auto& proposal = state.Proposals[static_cast<std::size_t>(index)];
    std::vector<ledger::Candidate> removed;
    std::erase_if(proposal.Candidates, [&](const ledger::Candidate& c) {
      auto found = handled.find(candidateKey(c));
      // A different Rev means the stored candidate is not the one that was claimed, so the
      // decision does not cover it and it stays.
      if (found == handled.end() || found->second != c.Rev) return false;
      // Only candidates really erased are collected, so one that stays here is not removed from
      // the twin proposals either.
      removed.push_back(c);
      return true;
    });
    // After this erase the reference `proposal` is no longer valid, which is why the twin pass is
    // given `claimed`. The index is still right because only candidates have been erased so far.
    if (proposal.Candidates.empty()) state.Proposals.erase(state.Proposals.begin() + index);
    removeLeftoverTwins(state, removed, claimed);
    return Error();
  });
}

// Keeps one record per project and session. An existing record is taken out, extended and put back
// at the end with the new time, so rejecting again also makes its older paths outlive records that
// were newer before.
void rememberRejectedLeftovers(ledger::State& state, Time at, const ledger::Proposal& rejected) {
  auto& list = state.LeftoverRejections;
  int found = -1;
  for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
    const auto& r = list[static_cast<std::size_t>(i)];
    if (r.Session == rejected.Session && pathcheck::SamePath(r.Project, rejected.Project)) {
      found = i;
      break;
    }
  }
  ledger::LeftoverRejection record;
  if (found >= 0) {
    record = std::move(list[static_cast<std::size_t>(found)]);
    // The moved-from entry has to go, or the record would be listed and counted twice.
    list.erase(list.begin() + found);
  } else {
    record.Project = ledger::ProjectKey(rejected.Project);
    record.Session = rejected.Session;
  }
  record.At = at;
  record.Paths.SetPresent();
  // Keys compare as paths; their project-key form makes that one set lookup each.
  std::set<std::string> known;
  for (const auto& p : record.Paths) known.insert(ledger::ProjectKey(p));
  for (const auto& c : rejected.Candidates) {
    std::string key = candidateKey(c);
    if (known.insert(ledger::ProjectKey(key)).second) record.Paths.push_back(std::move(key));
  }
  // The trimming below drops from the front, so the older records must stand oldest first. The new
  // record is appended after the sort and is therefore last whatever its time.
  std::stable_sort(list.begin(), list.end(),
                   [](const ledger::LeftoverRejection& a, const ledger::LeftoverRejection& b) {
                     return a.At < b.At;
                   });
  // New paths are appended, so cutting at the front keeps the latest: of 5000 paths the first 904
  // go.
  if (record.Paths.size() > kMaxRejectedPaths) {
    record.Paths.erase(record.Paths.begin(),
                       record.Paths.end() - static_cast<std::ptrdiff_t>(kMaxRejectedPaths));
  }
  list.push_back(std::move(record));
  std::size_t total = 0;
  for (const auto& r : list) total += r.Paths.size();
  std::size_t drop = 0;
  // Drops whole records until both limits hold. The new record always survives, because alone it
  // is one record with at most 4096 paths. With 256 older records of one path each, the list has
  // 257 entries and one drop is enough.
  while (drop < list.size() &&
         (list.size() - drop > kMaxRejectionRecords || total > kMaxRejectedPaths)) {
    total -= list[drop].Paths.size();
    ++drop;
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Applies the effect that a rejection has for the proposal's kind, then removes the proposal. The
// index must be valid for the state passed in; kinds without a branch are only removed.
void recordProposalRejection(const Service& s, ledger::State& state, int index,
                             ProposalResult&) {
  // A copy is needed, since the steps below change and erase entries of state.Proposals while its
  // fields are still read.
  const ledger::Proposal proposal = state.Proposals[static_cast<std::size_t>(index)];
  const Time at = now(s);
  if (proposal.Kind == kKindWatchPolicy) {
    for (auto& policy : state.Watches) {
      if (policy.ID == proposal.WatchID) policy.Consent = "declined";
    }
  } else if (proposal.Kind == kKindWatchBurial) {
    internal::rejectWatchBurial(s, state, at, proposal);
  } else if (proposal.Kind == kKindGraveyardQuota) {
    internal::rejectQuotaProposal(s, state, at, proposal);
  } else if (proposal.Kind == kKindLeftovers || proposal.Kind == kKindContainer) {
    rememberRejectedLeftovers(state, at, proposal);
  }
  // Looked up again by ID because the kind handlers get the whole state, so the old index cannot
  // be relied on.
  const int current = state.ProposalIndex(proposal.ID);
  if (current >= 0) state.Proposals.erase(state.Proposals.begin() + current);
  removeLeftoverTwins(state, proposal.Candidates, proposal);
  if (proposal.Kind == kKindOnboard) {
    state.Projects[ledger::ProjectKey(proposal.Project)] = ledger::ProjectState{"declined", at};
  }
}

// Holds one lock for the whole list but updates the ledger once per reference. A bad reference or
// refused check is written to its own result and the loop goes on. A failed update ends the loop:
// err is set, the results so far are returned, and rejections already stored stay.
ProposalResults reject(const Service& s, const std::vector<std::string>& refs,
                       const RejectCheck& check) {
  ProposalResults out;
  auto release = lockProposals(s);
  if (!release) {
    out.err = release.error();
    return out;
  }
  bool queued = false;
  for (std::size_t position = 0; position < refs.size(); ++position) {
    ProposalResult result;
    result.Ref = refs[position];
    auto id = parseProposalRef(refs[position]);
    if (!id) {
      result.Error = id.error().Message();
      out.results.push_back(std::move(result));
      continue;
    }
    Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
      // Resetting the result first lets the callback start clean if it is run more than once.
      result.Proposal = ledger::Proposal{};
      result.Error.clear();
      result.ErrorCode.clear();
      const int index = state.ProposalIndex(*id);
      if (index < 0) {
        result.Error = notPending(*id).Message();
        // Reports success on purpose: an error returned from here would arrive in err and stop the
        // references that follow.
        return Error();
      }
      result.Proposal = state.Proposals[static_cast<std::size_t>(index)];
      if (result.Proposal.Kind == kKindWatchBurial) {
        if (Error stale = internal::checkWatchBurialReview(s, state, result.Proposal)) {
          result.Error = stale.Message();
          return Error();
        }
      }
      if (check) {
        if (Error failed = check(result.Proposal, position)) {
          result.Error = failed.Message();
          // Only ErrProposalChanged gets a code, so callers can tell it from other refusals
          // without reading the message.
          if (Is(failed, ErrProposalChanged)) result.ErrorCode = std::string(kProposalChangedCode);
          return Error();
        }
      }
      recordProposalRejection(s, state, index, result);
      return Error();
    });
    if (err) {
      out.err = err;
      (*release)();
      return out;
    }
    if (result.Error.empty() && result.Proposal.Kind == kKindGraveyardQuota) queued = true;
    out.results.push_back(std::move(result));
  }
  (*release)();
  // A rejected quota decision leaves its "canceled" line in the ledger's outbox; it goes to the
  // audit log now rather than with some later change.
  if (queued) out.err = internal::joinErr(out.err, s.Store.FlushAudit());
  return out;
}

ProposalResults Reject(const Service& s, const std::vector<std::string>& refs) {
  return reject(s, refs, nullptr);
}

// Takes candidates out of a pending proposal without a decision on them. The optional check runs
// after locking and before the update, so its error leaves the ledger as it was.
Error pruneProposal(const Service& s, const std::vector<ledger::Candidate>& candidates,
                    std::string_view reason, const std::function<Error()>& check,
                    const ledger::Proposal& proposal) {
  if (candidates.empty()) return Error();
  auto release = lockProposals(s);
  if (!release) return release.error();
  if (check) {
    if (Error failed = check()) {
      (*release)();
      return failed;
    }
  }
  std::map<std::string, uint64_t> wanted;
  // Matches on the plain Path together with Rev. If a path is listed twice, the last revision
  // counts.
  for (const auto& c : candidates) wanted[c.Path] = c.Rev;
  std::vector<ledger::Event> events;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    events.clear();
    const int index = state.ProposalIndex(proposal.ID);
    // A proposal that is already gone leaves nothing to prune, which is success without an event.
    if (index < 0) return Error();
    auto& stored = state.Proposals[static_cast<std::size_t>(index)];
    // The ID alone is not enough: if the stored project or kind differs from the caller's copy,
    // nothing is touched.
    if (stored.Project != proposal.Project || stored.Kind != proposal.Kind) return Error();
    const Time at = now(s);
    std::erase_if(stored.Candidates, [&](const ledger::Candidate& c) {
      auto found = wanted.find(c.Path);
      if (found == wanted.end() || found->second != c.Rev) return false;
      events.push_back(ledger::Event{at, "proposal-pruned", stored.ID, c.Path, std::string(reason)});
      return true;
    });
    if (stored.Candidates.empty()) {
      // Built before the erase, because `stored` is no longer valid afterwards.
      events.push_back(ledger::Event{
          at, "proposal-withdrawn", stored.ID, stored.Project,
          fmt::format("automatically withdrawn: no candidates remain; {}", reason)});
      state.Proposals.erase(state.Proposals.begin() + index);
    }
    return Error();
  });
  if (err) {
    (*release)();
    return err;
  }
  // Events are recorded only once the ledger update has succeeded, and still under the lock. If
  // recording fails, the error is returned although the candidates are already removed.
  Error recorded = events.empty() ? Error() : s.Store.RecordCommitted(std::move(events));
  (*release)();
  return recorded;
}

Error PruneProposal(const Service& s, const ledger::Proposal& proposal,
                    const std::vector<ledger::Candidate>& candidates) {
  return pruneProposal(s, candidates, kPruneVanished, nullptr, proposal);
}

Error PruneDeletedProposal(const Service& s, const ledger::Proposal& proposal) {
  if (proposal.Kind == kKindWatchPolicy || proposal.Kind == kKindWatchBurial ||
      proposal.Kind == kKindContainer || proposal.Kind == kKindGraveyardQuota) {
    return Errorf("proposal kind {} does not use project deletion evidence", Quote(proposal.Kind));
  }
  // Every candidate is named at the revision the caller saw, so one stored with another revision
  // stays.
  const std::vector<ledger::Candidate> all(proposal.Candidates.begin(), proposal.Candidates.end());
  // The lambda runs inside pruneProposal with the lock held, so deletion is established at pruning
  // time and not when the caller read the proposal.
  return pruneProposal(
      s, all, kPruneProjectDeleted,
      [&]() -> Error {
        auto deleted = ProposalProjectDeleted(s, proposal.Project);
        if (!deleted) return deleted.error();
        if (!*deleted) {
          return Errorf("proposal project {} is available again; retry later",
                        Quote(proposal.Project));
        }
        return Error();
      },
      proposal);
}

namespace {

// The symlink bit rules an entry out even if the directory bit is set as well.
bool ordinaryDirectory(const fs::Inspection& found) {
  return (found.Mode & fs::ModeDir) != 0 && (found.Mode & fs::ModeSymlink) == 0;
}

}  // namespace

// Shows that a folder can really be opened and read, not just that it exists. The open is given
// the identity just inspected, which ties it to that same directory.
Error readableProposalDirectory(const Service& s, const std::string& folder) {
  auto found = s.FS->Inspect(folder);
  if (!found) return found.error();
  if (!ordinaryDirectory(*found)) return Errorf("directory {} is not ordinary", Quote(folder));
  auto dir = s.FS->OpenBurialDirectory(folder, found->Identity);
  if (!dir) return dir.error();
  std::vector<std::string> names;
  Error read = (*dir)->ReadNames(1, names);
  Error closed = (*dir)->Close();
  // The directory is closed before either error is looked at, and a read error wins over a close
  // error.
  if (read) return read;
  return closed;
}

// Returns true only on positive evidence, and false only when the project was found. Whatever
// leaves doubt is an error, so that an unavailable volume is not taken for a deleted project.
Result<bool> ProposalProjectDeleted(const Service& s, const std::string& project) {
  auto present = s.FS->Inspect(project);
  if (present) return false;
  if (!Is(present.error(), fs::ErrNotFound)) return Fail(present.error());
  if (!pathutil::IsAbs(project)) return Fail(Error("project path is not absolute"));
  if (Error err = pathutil::Unchanged(project)) return Fail(err);
  const std::string root = pathutil::VolumeRoot(project);
  // Paths on a volume that is not available can look missing too, so the root must be identified
  // and readable before absence means anything.
  auto root_id = s.FS->Identify(root);
  if (!root_id) return Fail(Wrap(root_id.error(), "volume unavailable"));
  if (Error err = readableProposalDirectory(s, root)) return Fail(err);
  std::string nearest;
  std::string folder = pathutil::Parent(project);
  // Climbs from the project's parent to the volume root. For /w/proj/deeper/still with proj gone,
  // deeper and proj are skipped as not found and /w becomes nearest; the climb still goes on so
  // that each higher ancestor is checked as well.
  while (true) {
    auto found = s.FS->Inspect(folder);
    if (!found) {
      // Missing folders are expected only below the nearest existing one. Once that is known, a
      // missing ancestor contradicts it and is an error.
      if (!Is(found.error(), fs::ErrNotFound) || !nearest.empty()) return Fail(found.error());
    } else {
      if (nearest.empty()) nearest = folder;
      if (!ordinaryDirectory(*found)) {
        return Fail(Errorf("ancestor {} is not an ordinary directory", Quote(folder)));
      }
    }
    const std::string parent = pathutil::Parent(folder);
    // Stops after the root has been inspected, or where Parent yields the same path, which would
    // otherwise loop forever.
    if (pathcheck::SamePath(parent, folder) || pathcheck::SamePath(folder, root)) break;
    folder = parent;
  }
  if (nearest.empty()) nearest = root;
  auto nearest_id = s.FS->Identify(nearest);
  if (!nearest_id) return Fail(nearest_id.error());
  // Another serial means the nearest folder lies on a different volume from the root, so the
  // checks made on the root say nothing about it.
  if (nearest_id->Serial != root_id->Serial) {
    return Fail(Errorf("ancestor {} is on a different volume", Quote(nearest)));
  }
  if (Error err = readableProposalDirectory(s, nearest)) return Fail(err);
  // Looks once more, since the project may have come back while the ancestors were being checked.
  auto again = s.FS->Inspect(project);
  if (again) return false;
  if (Is(again.error(), fs::ErrNotFound)) return true;
  return Fail(again.error());
}

}  // namespace yeld::lifecycle
