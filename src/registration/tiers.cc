// The proposal mode's tiers: what goes in without asking ("created" in mode tiered, everything
// in mode auto, a session's own containers), decided when a unit is observed and again for
// every pending proposal at each refresh.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/lifecycle/proposals/proposals.h"
#include "core/pathcheck/pathcheck.h"
#include "pathutil/pathutil.h"
#include "project/project.h"
#include "registration/engine.h"
#include "registration/internal.h"

namespace yeld::registration {

namespace stdfs = std::filesystem;

namespace {

// Limits how many objects one check asks a birth time for, the top folder included.
constexpr int kMaxBirthWalk = 5000;
// A birth slightly before the snapshot still counts: for a snapshot at 10:00:05, anything born
// from 10:00:03 on is new.
constexpr Duration kBirthSlack = std::chrono::seconds(2);

// Only ASCII letters are folded; other bytes stay as they are. Paths that differ in case alone
// count as the same even where the file system tells them apart, so the result is for comparing,
// not for opening files.
std::string lowerClean(std::string_view p) {
  std::string s = pathutil::Clean(p);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string modeOf(const lifecycle::Service& s) {
  std::string mode = s.Proposals();
  return mode.empty() ? "off" : mode;
}

// A project without an entry gives "", which is not "declined", so the mode alone decides for it.
std::string consentOf(const ledger::State& state, const std::string& project) {
  auto it = state.Projects.find(ledger::ProjectKey(project));
  return it == state.Projects.end() ? "" : it->second.Consent;
}

// Containers match by candidateKey, plain paths by cleaned text, other kinds by the credential's
// key. A candidate that lacks its container identity or credential matches nothing.
bool sameAutoCandidate(const ledger::Candidate& a, const ledger::Candidate& b) {
  if (a.Kind == "container" || b.Kind == "container") {
    return a.Kind == b.Kind && a.Container && b.Container &&
           lifecycle::candidateKey(a) == lifecycle::candidateKey(b);
  }
  if (a.Kind.empty() && b.Kind.empty()) return lowerClean(a.Path) == lowerClean(b.Path);
  return a.Kind == b.Kind && a.External && b.External && a.External->Key == b.External->Key;
}

// Whether every object of the tree at path was born at or after `earliest`; links are not
// followed, and a tree of more than kMaxBirthWalk objects never counts as new.
bool bornAfter(const std::string& path, Time earliest) {
  int visited = 0;
  const auto born = [&](const std::string& p) {
    // Counted before the test, so the 5000th object may pass and the 5001st fails. An object
    // without a birth time counts as old.
    if (++visited > kMaxBirthWalk) return false;
    auto at = internal::BirthTime(p);
    return at && *at >= earliest;
  };
  if (!born(path)) return false;
  std::error_code ec;
  const stdfs::directory_entry top(stdfs::u8path(path), ec);
  if (ec) return false;
  // is_directory follows links, so a link to a folder needs the second test to be judged by its
  // own birth time alone. An error in finding the type gives false.
  if (!top.is_directory(ec) || top.is_symlink(ec)) return !ec;
  stdfs::recursive_directory_iterator it(stdfs::u8path(path), ec), end;
  // A failed increment also ends the loop, so reaching the end doesn't prove that the whole tree
  // was seen; the final return tests ec for that.
  for (; !ec && it != end; it.increment(ec)) {
    const auto u8 = it->path().u8string();
    if (!born(std::string(u8.begin(), u8.end()))) return false;
  }
  return !ec;
}

}  // namespace

// Path tests come first and the walk over the tree last, since one listed path settles the matter
// without reading any birth time.
bool createdIn(const std::string& project, const std::string& path,
               const registration::Snapshot& snap) {
  if (!snap.Git) return false;
  const std::string root = lowerClean(project);
  const std::string target = lowerClean(path);
  if (!pathcheck::IsInside(target, root)) return false;
  if (snap.Paths) {
    for (const std::string& listed : *snap.Paths) {
      // Overlap in either direction rules the path out. With /r/a/old listed, /r/a is refused
      // because it holds older work; with /r/a listed, /r/a/new is refused because the snapshot
      // can't say what the folder held.
      const std::string l = lowerClean(listed);
      if (l == target || pathcheck::IsInside(l, target) || pathcheck::IsInside(target, l)) {
        return false;
      }
    }
  }
  // The walk takes the path as given: the lower-cased form may not exist on a case-sensitive file
  // system.
  return bornAfter(path, snap.At - kBirthSlack);
}

// A snapshot that is missing or can't be read means "not created", so doubt never registers a file
// as the session's own.
bool Engine::createdThisSession(const std::string& root, const std::string& session,
                                const std::string& path) {
  auto project = pathutil::LongAbs(root);
  if (!project) return false;
  auto snap = ReadSnapshot(SnapshotPath(Svc.Store.Home, *project, session));
  if (!snap) return false;
  return createdIn(*project, path, *snap);
}

// Returns the class under which the unit goes in at once, or "" when it may not. "created" is
// tried before "auto", so in mode auto a new file still gets the more exact class.
std::string Engine::directClass(const std::string& root, const std::string& unit,
                                const Options& options) {
  const std::string mode = modeOf(Svc);
  if (mode == "ask" || mode == "off") return "";
  if (options.Written && createdThisSession(root, options.Session, unit)) return "created";
  if (mode == "auto") return "auto";
  return "";
}

// The proposal and the state come from a single read and so agree. An unknown ID is no error but
// leaves found false; the state is moved only after the loop, which still refers into it.
Result<Engine::Pending> Engine::pendingProposal(int64_t id) {
  auto state = Svc.Store.ReadHot();
  if (!state) return Fail(state.error());
  Pending out;
  for (const ledger::Proposal& p : state->Proposals) {
    if (p.ID == id) {
      out.proposal = p;
      out.found = true;
      break;
    }
  }
  out.state = std::move(*state);
  return out;
}

// Returns the candidates that may go in without asking and their class; an empty list leaves the
// proposal waiting. A declined project gets nothing, whatever the mode.
std::pair<std::vector<ledger::Candidate>, std::string> Engine::autoCandidates(
    const ledger::Proposal& proposal, const ledger::State& state) {
  const std::string mode = modeOf(Svc);
  if (mode == "ask" || mode == "off") return {};
  if (consentOf(state, proposal.Project) == "declined") return {};
  if (proposal.Kind == lifecycle::kKindOnboard || proposal.Kind == lifecycle::kKindLarge) {
    if (mode != "auto") return {};
    return {std::vector<ledger::Candidate>(proposal.Candidates.begin(), proposal.Candidates.end()),
            "auto"};
  }
  // Unlike the kinds above, a session's containers go in under mode tiered as well as auto.
  if (proposal.Kind == lifecycle::kKindContainer) {
    return {sessionContainers(proposal, state), "container"};
  }
  return {};  // leftovers always wait for the user
}

std::vector<ledger::Candidate> Engine::sessionContainers(const ledger::Proposal& proposal,
                                                         const ledger::State& state) {
  // The proposal's project must still be found at the same root, or none of its containers is
  // taken.
  auto found = project::FindContext(lifecycle::storeContext(Svc), proposal.Project, Tools);
  if (!found || !found->found || lowerClean(found->Project.Root) != lowerClean(proposal.Project)) {
    return {};
  }
  std::vector<ledger::Candidate> out;
  for (const ledger::Candidate& c : proposal.Candidates) {
    // Without a reason nothing ties the container to the session, so it waits for the user.
    if (c.Kind.empty() || c.Reason.empty()) continue;
    bool elsewhere = false;
    // A container named in two proposals can't be credited to one of them. Each sees the other, so
    // it waits in both.
    for (const ledger::Proposal& other : state.Proposals) {
      if (other.ID == proposal.ID) continue;
      for (const ledger::Candidate& o : other.Candidates) {
        if (sameAutoCandidate(c, o)) {
          elsewhere = true;
          break;
        }
      }
      if (elsewhere) break;
    }
    if (!elsewhere) out.push_back(c);
  }
  return out;
}

// Chooses from a plain read, claims the proposal, then approves only what still matches. It
// returns the proposal as it then stands, or nullopt once it is gone.
std::pair<std::optional<ledger::Proposal>, Error> Engine::autoApprove(int64_t id) {
  auto read = pendingProposal(id);
  if (!read) return {std::nullopt, read.error()};
  if (!read->found) return {std::nullopt, Error()};
  const ledger::Proposal as_read = read->proposal;
  auto [chosen, cls] = autoCandidates(as_read, read->state);
  if (chosen.empty()) return {as_read, Error()};
  auto claimed = lifecycle::ClaimProposalAuto(Svc, fmt::format("#{}", id));
  if (!claimed) {
    // Another decision is running; the next refresh tries again.
    if (Is(claimed.error(), lifecycle::ErrProposalBusy)) return {as_read, Error()};
    return {as_read, claimed.error()};
  }
  // Gives the claim back on every return below, with or without an error.
  struct Release {
    lifecycle::ProposalRelease fn;
    ~Release() { fn(); }
  } release{claimed->release};
  ledger::Proposal selected = claimed->proposal;
  selected.Candidates.clear();
  for (const ledger::Candidate& c : claimed->proposal.Candidates) {
    const bool match = std::any_of(chosen.begin(), chosen.end(), [&](const ledger::Candidate& a) {
      // The proposal may change between the read and the claim. A candidate whose Rev moved on,
      // say from 1 to 2, was not the one chosen and is left out.
      return a.Rev == c.Rev && sameAutoCandidate(a, c);
    });
    if (match) selected.Candidates.push_back(c);
  }
  std::vector<Error> errs;
  if (!selected.Candidates.empty()) {
    sets_.clear();
    Locations locations;
    CandidateApproval approval = approveCandidates(locations, cls, selected);
    errs.push_back(approval.err);
    // Runs even when the approval reported an error, so the ledger still learns the outcome for
    // each candidate.
    errs.push_back(lifecycle::ResolveProposal(Svc, selected, approval.kept));
  }
  // Resolving may have shortened or removed the proposal, so the caller gets a new read and not
  // the claimed copy.
  auto again = pendingProposal(id);
  if (!again) {
    errs.push_back(again.error());
    return {std::nullopt, Join(errs)};
  }
  if (!again->found) return {std::nullopt, Join(errs)};
  return {again->proposal, Join(errs)};
}

// Walks the IDs of one read while autoApprove reads afresh for each, so a proposal settled
// meanwhile is passed over without an error. One failure doesn't stop the rest; each is bound to
// its project and joined at the end.
Error Engine::AutoApprovePending() {
  if (modeOf(Svc) == "ask") return Error();
  auto state = Svc.Store.ReadHot();
  if (!state) return state.error();
  std::vector<Error> errs;
  for (const ledger::Proposal& p : state->Proposals) {
    if (p.Kind == lifecycle::kKindWatchPolicy || p.Kind == lifecycle::kKindWatchBurial ||
        p.Kind == lifecycle::kKindGraveyardQuota) {
      continue;
    }
    auto [_, err] = autoApprove(p.ID);
    if (err) {
      errs.push_back(
          NewProposalProjectError(p.Project, Wrapf(err, "auto-approve proposal #{}", p.ID)));
    }
  }
  return Join(errs);
}

std::pair<std::optional<Notice>, Error> Engine::settleNotice(Error err, Notice notice) {
  auto [proposal, approve_err] = autoApprove(notice.Proposal.ID);
  Error joined = Join({err, approve_err});
  // With no proposal left there is nothing to ask the user, so the notice is dropped while the
  // errors still go back.
  if (!proposal) return {std::nullopt, joined};
  notice.Proposal = *proposal;
  return {notice, joined};
}

}  // namespace yeld::registration
