// The proposal store: creating and extending proposals from candidates, the marks of told
// sessions, project consent and the read-only helpers.
#include "core/lifecycle/proposals/proposals.h"

#include <algorithm>

#include "core/lifecycle/proposals/observations.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"

namespace yeld::lifecycle {

namespace {

bool isContainer(const ledger::Candidate& c) {
  return c.Kind == kKindContainer && c.Container.has_value();
}

// The long-name, cleaned form of a path that proposals store.
Result<std::string> proposalPath(const Service& s, const std::string& path) {
  auto long_path = s.FS->LongPath(path);
  if (!long_path) return Fail(long_path.error());
  return pathutil::Clean(long_path->Path);
}

// Whether a "leftovers" candidate may not be proposed: tracked already, or offered in another
// session's proposal of the project and not in this session's.
bool leftoverUnavailable(const Service& s, const ledger::State& state, std::string_view project,
                         std::string_view session, const ledger::Candidate& c) {
  for (const auto& item : state.Items) {
    if (!item.IsFile() || !item.Identity || !pathcheck::SamePath(item.Path, c.Path)) continue;
    auto found = s.FS->Identify(c.Path);
    if (found && found->Serial == item.Identity->Serial && found->FileID == item.Identity->FileID) {
      return true;
    }
  }
  for (const auto& p : state.Proposals) {
    if (p.Kind != kKindLeftovers || !pathcheck::SamePath(p.Project, project)) continue;
    bool holds = std::any_of(p.Candidates.begin(), p.Candidates.end(),
                             [&](const ledger::Candidate& other) { return sameCandidate(other, c); });
    if (!holds) continue;
    if (p.Session == session) return false;
    return true;
  }
  return false;
}

}  // namespace

std::string candidateKey(const ledger::Candidate& c) {
  if (isContainer(c)) {
    const auto& id = *c.Container;
    if (id.Target && (!id.Target->Endpoint.empty() || !id.Target->DaemonID.empty())) {
      return "docker:" + id.Target->Endpoint + "/" + id.Target->DaemonID + "/" + id.ID;
    }
    return "docker:" + id.ID;
  }
  if (!c.Kind.empty() && c.External) return c.External->Key;
  return ledger::ProjectKey(c.Path);
}

bool sameCandidate(const ledger::Candidate& a, const ledger::Candidate& b) {
  if (a.Kind.empty() && b.Kind.empty()) return pathcheck::SamePath(a.Path, b.Path);
  return a.Kind == b.Kind && candidateKey(a) == candidateKey(b);
}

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
  for (int i = static_cast<int>(state.Proposals.size()) - 1; i >= 0; --i) {
    const auto& p = state.Proposals[static_cast<std::size_t>(i)];
    if (p.Kind != kind || !pathcheck::SamePath(p.Project, project)) continue;
    if (per_session && p.Session != session) continue;
    return i;
  }
  return -1;
}

int64_t mergeProposalCandidates(ledger::State& state, ledger::Proposal& proposal,
                                const std::vector<ledger::Candidate>& candidates) {
  for (const auto& c : proposal.Candidates) proposal.CandidateSeq = std::max(proposal.CandidateSeq, c.Rev);
  const bool per_session = proposal.Kind == kKindLeftovers || proposal.Kind == kKindContainer;
  int64_t added = 0;
  for (const auto& candidate : candidates) {
    if (pendingContainer(state, candidate)) continue;
    if (per_session &&
        state.LeftoverRejected(proposal.Project, proposal.Session, candidateKey(candidate))) {
      continue;
    }
    ledger::Candidate fresh = candidate;
    fresh.Rev = ++proposal.CandidateSeq;
    auto present = std::find_if(proposal.Candidates.begin(), proposal.Candidates.end(),
                                [&](const ledger::Candidate& c) { return sameCandidate(c, fresh); });
    if (present != proposal.Candidates.end()) {
      *present = std::move(fresh);
      continue;
    }
    proposal.Candidates.push_back(std::move(fresh));
    ++added;
  }
  proposal.Candidates.SetPresent();
  return added;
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
  std::string folder = project;
  if (!folder.empty()) {
    auto cleaned = proposalPath(s, folder);
    if (!cleaned) return Fail(cleaned.error());
    folder = *cleaned;
  }
  std::vector<ledger::Candidate> fresh = candidates;
  for (auto& c : fresh) {
    if (!c.IsFile()) continue;
    auto cleaned = proposalPath(s, c.Path);
    if (!cleaned) return Fail(cleaned.error());
    c.Path = *cleaned;
  }
  Proposed out;
  Error err = s.Store.UpdateHot([&](ledger::State& state) -> Error {
    out = Proposed{};
    if (observation) {
      if (Error check = CheckObservation(s, observation)) return check;
      if (state.ObservationCompleted(observation)) return Error();
    }
    std::vector<ledger::Candidate> offered = fresh;
    if (kind == kKindLeftovers) {
      std::erase_if(offered, [&](const ledger::Candidate& c) {
        return state.LeftoverPathRejected(folder, c.Path) ||
               leftoverUnavailable(s, state, folder, session, c);
      });
      if (offered.empty()) return Error();
    }
    int index = matchingProposalIndex(state, kind, folder, session);
    bool created = false;
    const int64_t next_id = state.NextID;
    if (index < 0) {
      auto id = state.TakeID();
      if (!id) return id.error();
      ledger::Proposal p;
      p.ID = *id;
      p.Kind = kind;
      p.Project = folder;
      p.Session = session;
      p.CreatedAt = now(s);
      p.Candidates.SetPresent();
      state.Proposals.push_back(std::move(p));
      index = static_cast<int>(state.Proposals.size()) - 1;
      created = true;
    }
    auto& proposal = state.Proposals[static_cast<std::size_t>(index)];
    const int64_t added = mergeProposalCandidates(state, proposal, offered);
    if (created && added == 0) {
      // Nothing is kept, so nothing is written: the counter stays where it was too.
      state.Proposals.erase(state.Proposals.begin() + index);
      state.NextID = next_id;
      return Error();
    }
    out.proposal = proposal;
    out.created = created;
    out.added = added;
    if (observation) state.RememberObservation(observation, now(s));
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
        flags.push_back(true);
        continue;
      }
      auto& notified = state.Proposals[static_cast<std::size_t>(index)].Notified;
      const bool told = std::find(notified.begin(), notified.end(), session) != notified.end();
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
  if (found == state->Projects.end()) return std::string();
  return found->second.Consent;
}

Result<std::vector<ledger::Item>> DueWithin(const Service& s, const std::string& project,
                                            Duration window) {
  auto state = s.Store.ReadHot();
  if (!state) return Fail(state.error());
  const Time deadline = now(s) + window;
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  };
  const std::string wanted = lower(project);
  std::vector<ledger::Item> due;
  for (const auto& item : state->Items) {
    const bool mine = item.Project.empty() ? pathcheck::IsInside(item.Path, project)
                                           : lower(item.Project) == wanted;
    if (!mine || item.Source == "mktemp" || item.ExpiresAt >= deadline) continue;
    due.push_back(item);
  }
  return due;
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
