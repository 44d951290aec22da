// The proposal store: creating and extending proposals from candidates, the marks of told
// sessions, project consent and the read-only helpers.
#include "core/lifecycle/proposals/proposals.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/lifecycle/proposals/observations.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

namespace {

// Both the kind and the container data are needed; callers dereference `Container` on the strength
// of this answer.
bool isContainer(const ledger::Candidate& c) {
  return c.Kind == kKindContainer && c.Container.has_value();
}

// The long-name, cleaned form of a path that proposals store.
Result<std::string> proposalPath(const Service& s, const std::string& path) {
  auto long_path = s.FS->LongPath(path);
  if (!long_path) return Fail(long_path.error());
  return pathutil::Clean(long_path->Path);
}

// What decides whether "leftovers" candidates may be proposed, gathered once per update: the
// tracked files by path, and which sessions' leftovers proposals of the project hold what.
struct leftoverIndex {
  std::string project, session;
  // A multimap, since several tracked items may share one path with different identities, and a
  // match with any of them counts.
  std::multimap<std::string, fs::Identity> tracked;  // by ProjectKey of the path
  std::map<std::string, std::pair<bool, bool>> held;  // key -> (this session, another session)

  leftoverIndex(const ledger::State& state, std::string_view project, std::string_view session)
      : project(project), session(session) {
    for (const auto& item : state.Items) {
      if (item.IsFile() && item.Identity) tracked.emplace(ledger::ProjectKey(item.Path), *item.Identity);
    }
    for (const auto& p : state.Proposals) {
      for (const auto& c : p.Candidates) learn(p, c);
    }
  }
  // A candidate that a proposal holds, as the index's project sees it.
  void learn(const ledger::Proposal& p, const ledger::Candidate& c) {
    if (p.Kind != kKindLeftovers || !pathcheck::SamePath(p.Project, project)) return;
    // A key seen for the first time starts as (false, false). The flags are only ever raised, so
    // learning the same candidate twice does no harm.
    auto& [mine, other] = held[objectKey(c)];
    (p.Session == session ? mine : other) = true;
  }
  // Tracked already (the object at the path is the pinned one), or offered in another session's
  // proposal of the project and in none of this session's.
  bool unavailable(const Service& s, const ledger::Candidate& c) const {
    // The file system is asked only when the path is tracked at all. If the object can't be
    // identified, no pin matches and the decision falls to the holders below.
    if (c.IsFile()) {
      auto [first, last] = tracked.equal_range(ledger::ProjectKey(c.Path));
      if (first != last) {
        auto found = s.FS->Identify(c.Path);
        for (auto it = first; found && it != last; ++it) {
          if (found->Serial == it->second.Serial && found->FileID == it->second.FileID) return true;
        }
      }
    }
    // Flags (false, true) make the candidate unavailable, while (true, true) leave it available,
    // so a session can still refresh what its own proposal already holds.
    auto holders = held.find(objectKey(c));
    return holders != held.end() && holders->second.second && !holders->second.first;
  }
};

// A container is keyed by its ID alone, without endpoint or daemon, unlike in candidateKey: ID
// "abc" reached through two endpoints is one pending resource here. Files get no key, so the same
// file may stand in several proposals.
std::optional<std::string> pendingKey(const ledger::Candidate& c) {
  if (isContainer(c)) return "docker\n" + c.Container->ID;
  if (!c.Kind.empty() && c.External) return c.Kind + "\n" + c.External->Key;
  return std::nullopt;
}

// The external resources of every proposal, and each proposal's objects by position, so that
// each new candidate costs one look-up. Kept up to date by the merges of one update.
struct mergeIndex {
  std::optional<std::set<std::string>> pending;
  std::map<int64_t, std::map<std::string, std::size_t>> present;  // by proposal number

  // Built on first use by scanning the proposals once; after that mergeCandidates must add each
  // key it appends, or a later request could offer the same resource twice.
  std::set<std::string>& pendingOf(const ledger::State& state) {
    if (!pending) {
      pending.emplace();
      for (const auto& p : state.Proposals) {
        for (const auto& c : p.Candidates) {
          if (auto key = pendingKey(c)) pending->insert(*key);
        }
      }
    }
    return *pending;
  }
  std::map<std::string, std::size_t>& presentOf(ledger::Proposal& proposal) {
    auto [it, fresh] = present.try_emplace(proposal.ID);
    if (fresh) {
      // Lifts the counter to the highest revision in the list before new ones are given out. With
      // a counter of 0 and revisions 3 and 5 it becomes 5, so the next candidate gets 6 and can't
      // be mistaken for an older one.
      for (const auto& c : proposal.Candidates) {
        proposal.CandidateSeq = std::max(proposal.CandidateSeq, c.Rev);
      }
      for (std::size_t i = 0; i < proposal.Candidates.size(); ++i) {
        // If an object is listed twice, emplace keeps its first position, and that is the entry
        // later merges replace.
        it->second.emplace(objectKey(proposal.Candidates[i]), i);
      }
    }
    return it->second;
  }
};

// Adds new objects at the end and replaces known ones in place, each with a new revision. If the
// proposal holds A (revision 1) and B (2) with the counter at 2, merging A and C puts A at
// position 0 with revision 3, appends C with revision 4 and returns 1.
int64_t mergeCandidates(ledger::State& state, ledger::Proposal& proposal,
                        const std::vector<ledger::Candidate>& candidates, mergeIndex& index) {
  std::map<std::string, std::size_t>& present = index.presentOf(proposal);
  std::set<std::string>& pending = index.pendingOf(state);
  const bool per_session = proposal.Kind == kKindLeftovers || proposal.Kind == kKindContainer;
  int64_t added = 0;
  for (const auto& candidate : candidates) {
    const auto external = pendingKey(candidate);
    // A resource pending in any proposal, this one included, is skipped outright: its entry is not
    // replaced and its revision stays.
    if (external && pending.contains(*external)) continue;
    // Rejections are looked up by project and session, so they are consulted just for the kinds
    // that keep one proposal per session.
    if (per_session &&
        state.LeftoverRejected(proposal.Project, proposal.Session, candidateKey(candidate))) {
      continue;
    }
    ledger::Candidate fresh = candidate;
    fresh.Rev = ++proposal.CandidateSeq;
    // The size before the append is the position a new object will get; for a known object emplace
    // ignores it and returns the stored position.
    const auto [at, is_new] = present.emplace(objectKey(fresh), proposal.Candidates.size());
    if (!is_new) {
      proposal.Candidates[at->second] = std::move(fresh);
      continue;
    }
    // Recorded at once, so a second candidate for the same resource later in this list or batch is
    // skipped.
    if (external) pending.insert(*external);
    proposal.Candidates.push_back(std::move(fresh));
    ++added;
  }
  proposal.Candidates.SetPresent();
  return added;
}

}  // namespace

std::string candidateKey(const ledger::Candidate& c) {
  if (isContainer(c)) {
    const auto& id = *c.Container;
    // One of the two is enough for the long form, and an empty one leaves its slot blank: endpoint
    // "e", no daemon and ID "abc" give "docker:e//abc".
    if (id.Target && (!id.Target->Endpoint.empty() || !id.Target->DaemonID.empty())) {
      return "docker:" + id.Target->Endpoint + "/" + id.Target->DaemonID + "/" + id.ID;
    }
    return "docker:" + id.ID;
  }
  if (!c.Kind.empty() && c.External) return c.External->Key;
  return ledger::ProjectKey(c.Path);
}

// The kind comes first with a line break after it, so objects of different kinds stay apart even
// when their keys are equal.
std::string objectKey(const ledger::Candidate& c) {
  return c.Kind + "\n" + (c.IsFile() ? ledger::ProjectKey(c.Path) : candidateKey(c));
}

bool sameCandidate(const ledger::Candidate& a, const ledger::Candidate& b) {
  if (a.Kind.empty() && b.Kind.empty()) return pathcheck::SamePath(a.Path, b.Path);
  return a.Kind == b.Kind && candidateKey(a) == candidateKey(b);
}

// Scans the whole state on each call and needs no index. Containers are compared by ID alone,
// other resources by kind and key; a file candidate gets no for an answer before the scan.
bool pendingContainer(const ledger::State& state, const ledger::Candidate& c) {
  const bool container = isContainer(c);
  const bool external = !container && !c.Kind.empty() && c.External.has_value();
  if (!container && !external) return false;
  for (const auto& p : state.Proposals) {
    for (const auto& other : p.Candidates) {
      if (container && other.Container && other.Container->ID == c.Container->ID) return true;
      if (external && other.Kind == c.Kind && other.External &&
          other.External->Key == c.External->Key) {
        return true;
      }
    }
  }
  return false;
}

int matchingProposalIndex(const ledger::State& state, std::string_view kind,
                          std::string_view project, std::string_view session) {
  const bool per_session = kind == kKindLeftovers || kind == kKindContainer;
  // Goes from the newest position back, so the latest of several matches is extended. With no
  // proposals the loop starts at -1 and is not entered.
  for (int i = static_cast<int>(state.Proposals.size()) - 1; i >= 0; --i) {
    const auto& p = state.Proposals[static_cast<std::size_t>(i)];
    if (p.Kind != kind || !pathcheck::SamePath(p.Project, project)) continue;
    // Leftovers and container proposals belong to one session; the other kinds are shared by the
    // sessions of a project.
    if (per_session && p.Session != session) continue;
    return i;
  }
  return -1;
}

// Builds its indexes for this one call, which scans the proposals again each time; a batch shares
// one mergeIndex instead.
int64_t mergeProposalCandidates(ledger::State& state, ledger::Proposal& proposal,
                                const std::vector<ledger::Candidate>& candidates) {
  mergeIndex index;
  return mergeCandidates(state, proposal, candidates, index);
}

Result<Proposed> Propose(const Service& s, const std::string& kind, const std::string& project,
                         const std::string& session,
                         const std::vector<ledger::Candidate>& candidates) {
  return ProposeObserved(s, kind, project, session, candidates, nullptr);
}

Result<Proposed> ProposeObserved(const Service& s, const std::string& kind,
                                 const std::string& project, const std::string& session,
                                 const std::vector<ledger::Candidate>& candidates,
                                 const ledger::Observation* observation) {
  // A batch of one. The outer error is that of the update, the inner one that of the request, and
  // `front` exists because ProposeEach answers each request.
  auto each = ProposeEach(s, {ProposalRequest{kind, project, session, candidates, observation}});
  if (!each) return Fail(each.error());
  return std::move(each->front());
}

namespace {

// A request with its project and file candidates in the form the proposals keep.
Result<ProposalRequest> cleanedRequest(const Service& s, const ProposalRequest& request) {
  // Works on a copy. An empty project stays empty, and the first path that can't be converted
  // fails the whole request, so no partly cleaned request reaches the merge.
  ProposalRequest out = request;
  if (!out.project.empty()) {
    auto cleaned = proposalPath(s, out.project);
    if (!cleaned) return Fail(cleaned.error());
    out.project = *cleaned;
  }
  for (auto& c : out.candidates) {
    if (!c.IsFile()) continue;
    auto cleaned = proposalPath(s, c.Path);
    if (!cleaned) return Fail(cleaned.error());
    c.Path = *cleaned;
  }
  return out;
}

// What the requests of one update share: the merge indexes and the leftover indexes of the
// projects and sessions asked about, each built once and kept up to date as requests merge.
struct batchIndex {
  mergeIndex merge;
  std::vector<leftoverIndex> leftovers;

  // Projects are compared by exact text, so another spelling merely builds a second index; `learn`
  // uses SamePath and keeps both up to date. The returned reference holds until the next call, as
  // adding an index may move the others.
  leftoverIndex& leftoversOf(const ledger::State& state, std::string_view project,
                             std::string_view session) {
    for (leftoverIndex& index : leftovers) {
      if (index.project == project && index.session == session) return index;
    }
    return leftovers.emplace_back(state, project, session);
  }
  // The candidates a proposal gained from its position `from` on.
  void learn(const ledger::Proposal& p, std::size_t from) {
    for (leftoverIndex& index : leftovers) {
      for (std::size_t i = from; i < p.Candidates.size(); ++i) index.learn(p, p.Candidates[i]);
    }
  }
};

// The proposal without its candidates: what an answer carries until its batch is done.
ledger::Proposal proposalHead(ledger::Proposal& p) {
  // Moving the candidates out before the copy and back afterwards keeps a long list from being
  // copied just to be dropped.
  auto candidates = std::move(p.Candidates);
  ledger::Proposal head = p;
  p.Candidates = std::move(candidates);
  return head;
}

// One request inside the update; an error leaves the state as it was.
Error proposeInState(const Service& s, ledger::State& state, const ProposalRequest& request,
                     batchIndex& batch, Proposed& out) {
  const ledger::Observation* observation = request.observation;
  const std::string& folder = request.project;
  if (observation) {
    // The check runs inside the update, right before the merge, so a path that changed since the
    // hook adds nothing. An observation already acted on leaves `out` empty, which is a success
    // with proposal number 0.
    if (Error check = CheckObservation(s, observation)) return check;
    if (state.ObservationCompleted(observation)) return Error();
  }
  std::vector<ledger::Candidate> offered = request.candidates;
  if (request.kind == kKindLeftovers) {
    const leftoverIndex& index = batch.leftoversOf(state, folder, request.session);
    std::erase_if(offered, [&](const ledger::Candidate& c) {
      return state.LeftoverPathRejected(folder, c.Path) || index.unavailable(s, c);
    });
    if (offered.empty()) return Error();
  }
  int index = matchingProposalIndex(state, request.kind, folder, request.session);
  bool created = false;
  // Saved before TakeID so that the number can be given back if the new proposal ends up empty.
  const int64_t next_id = state.NextID;
  if (index < 0) {
    auto id = state.TakeID();
    if (!id) return id.error();
    ledger::Proposal p;
    p.ID = *id;
    p.Kind = request.kind;
    p.Project = folder;
    p.Session = request.session;
    p.CreatedAt = now(s);
    p.Candidates.SetPresent();
    state.Proposals.push_back(std::move(p));
    index = static_cast<int>(state.Proposals.size()) - 1;
    created = true;
  }
  // Taken after the possible push_back, which could move the elements and leave an earlier
  // reference dangling.
  auto& proposal = state.Proposals[static_cast<std::size_t>(index)];
  const std::size_t before = proposal.Candidates.size();
  const int64_t added = mergeCandidates(state, proposal, offered, batch.merge);
  // Reached when every candidate was skipped as pending or rejected, or none was given. The new
  // proposal is the last element, so erasing it shifts no other position. An existing proposal
  // with nothing added stays, since its entries may have been refreshed.
  if (created && added == 0) {
    // Nothing is kept, so nothing is written: the counter stays where it was too, and the
    // number may be taken again by the next request.
    batch.merge.present.erase(proposal.ID);
    state.Proposals.erase(state.Proposals.begin() + index);
    state.NextID = next_id;
    return Error();
  }
  // Starting at the old size is enough: entries replaced in place keep their object key, which the
  // indexes already know.
  batch.learn(proposal, before);
  out.proposal = proposalHead(proposal);
  out.created = created;
  out.added = added;
  // Reached only when a proposal took the candidates; the earlier returns leave the observation
  // unrecorded, so it can be tried again.
  if (observation) state.RememberObservation(observation, now(s));
  return Error();
}

}  // namespace

Result<std::vector<Result<Proposed>>> ProposeEach(const Service& s,
                                                  const std::vector<ProposalRequest>& requests) {
  std::vector<Result<ProposalRequest>> cleaned;
  cleaned.reserve(requests.size());
  // Paths are resolved before the update starts, which keeps these file system calls out of it. A
  // failure keeps its place in the list, so answers line up with requests.
  for (const ProposalRequest& r : requests) cleaned.push_back(cleanedRequest(s, r));
  std::vector<Result<Proposed>> out;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    // Starting from empty keeps one answer per request even if the callback is run again.
    out.clear();
    batchIndex batch;
    for (const auto& request : cleaned) {
      if (!request) {
        out.push_back(Fail(request.error()));
        continue;
      }
      Proposed one;
      if (Error failed = proposeInState(s, state, *request, batch, one)) {
        out.push_back(Fail(failed));
      } else {
        out.push_back(std::move(one));
      }
    }
    // The last answer about each proposal carries its candidates as the batch left them; a
    // copy per answer would cost the square of a batch that grows one proposal.
    std::set<int64_t> given;
    // Going backwards, the first answer met for a number is the last one given. For answers about
    // 7, 7 and 8, the third and second get candidates and the first is left without. Failed
    // answers and those with number 0 are passed over.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      if (!*it || (*it)->proposal.ID == 0 || !given.insert((*it)->proposal.ID).second) continue;
      const int at = state.ProposalIndex((*it)->proposal.ID);
      if (at >= 0) (*it)->proposal.Candidates = state.Proposals[static_cast<std::size_t>(at)].Candidates;
    }
    // Failed requests are reported in their own answers; returning an error here would give up the
    // merges of the others too.
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<bool>> MarkNotifiedBatch(const Service& s, const std::vector<int64_t>& ids,
                                            const std::string& session) {
  std::vector<bool> flags;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    flags.clear();
    for (int64_t id : ids) {
      const int index = state.ProposalIndex(id);
      if (index < 0) {
        // A missing proposal counts as told, so the caller has nothing to announce.
        flags.push_back(true);
        continue;
      }
      auto& notified = state.Proposals[static_cast<std::size_t>(index)].Notified;
      const bool told = std::find(notified.begin(), notified.end(), session) != notified.end();
      // The mark is visible to the rest of the loop: a number listed twice gives false, then true
      // for a session not told before.
      if (!told) notified.push_back(session);
      flags.push_back(told);
    }
    return Error();
  });
  if (err) return Fail(err);
  return flags;
}

Result<bool> MarkNotified(const Service& s, int64_t id, const std::string& session) {
  auto flags = MarkNotifiedBatch(s, {id}, session);
  if (!flags) return Fail(flags.error());
  return flags->front();
}

Result<std::string> Consent(const Service& s, const std::string& project) {
  auto state = s.Store.ReadHot();
  if (!state) return Fail(state.error());
  auto found = state->Projects.find(ledger::ProjectKey(project));
  // A project the ledger doesn't know gives an empty text, not an error; errors are left to a
  // failed read.
  if (found == state->Projects.end()) return std::string();
  return found->second.Consent;
}

std::vector<ledger::Item> DueWithin(const ledger::State& state, std::string_view project,
                                    Time deadline) {
  const std::string key = ledger::ProjectKey(project);
  // Strictly below the project's folder, in the keys' spelling.
  auto inside = [&](const std::string& path) {
    // A shared prefix is not enough: for the key "/w/app", "/w/app2/x" fails because "2" follows
    // the prefix, while "/w/app/x" passes. The folder itself fails on length. A key that ends in a
    // separator, such as a root, needs no further one.
    if (path.size() <= key.size() || path.compare(0, key.size(), key) != 0) return false;
    if (!key.empty() && pathutil::IsSeparator(key.back())) return true;
    return pathutil::IsSeparator(path[key.size()]);
  };
  std::vector<ledger::Item> due;
  for (const ledger::Item& item : state.Items) {
    // An item with a project is judged by that project alone, even if its path lies inside this
    // one.
    const bool mine = item.Project.empty() ? item.IsFile() && inside(ledger::ProjectKey(item.Path))
                                           : ledger::ProjectKey(item.Project) == key;
    // The deadline is exclusive: an item that expires exactly then is left out.
    if (!mine || item.Source == "mktemp" || item.ExpiresAt >= deadline) continue;
    due.push_back(item);
  }
  return due;
}

Result<std::vector<ledger::Item>> DueWithin(const Service& s, const std::string& project,
                                            Duration window) {
  auto state = s.Store.ReadHot();
  if (!state) return Fail(state.error());
  return DueWithin(*state, project, now(s) + window);
}

std::vector<ledger::Proposal> ExistingProposals(fs::FS& fsys,
                                                std::vector<ledger::Proposal> proposals) {
  std::vector<ledger::Proposal> out;
  out.reserve(proposals.size());
  for (auto& p : proposals) {
    jsonio::List<ledger::Candidate> kept;
    kept.SetPresent();
    for (auto& c : p.Candidates) {
      if (c.IsFile()) {
        auto found = fsys.Inspect(c.Path);
        // Only a definite not-found drops the candidate. Other failures, such as a denied access,
        // keep it, because they don't show that the file is gone.
        if (!found && Is(found.error(), fs::ErrNotFound)) continue;
      }
      kept.push_back(std::move(c));
    }
    if (kept.empty()) continue;
    p.Candidates = std::move(kept);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace yeld::lifecycle
