// Approving proposals: each reference is claimed under proposals.lock, its candidates are vetted
// and registered one by one (or the whole proposal is handed to the lifecycle's approver), and
// what was decided is written back before the claim is released.
#include <fmt/format.h>

#include "core/guard/guard.h"
#include "core/ledger/audit.h"
#include "core/lifecycle/approval/approve.h"
#include "core/lifecycle/extres/containers.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/tracking/register.h"
#include "core/lifespan/lifespan.h"
#include "docker/docker.h"
#include "i18n/native.h"
#include "pathutil/pathutil.h"
#include "project/project.h"
#include "registration/engine.h"
#include "registration/internal.h"

namespace yeld::registration {

namespace {

constexpr std::string_view kRulesChanged =
    "rules or trust changed during approval; review and retry";

// Finds an audit error even when other errors are joined with it, so approve also asks
// OnlyAuditErrors before it treats an error as mere audit trouble.
bool hasAudit(const Error& err) { return As<ledger::AuditError>(err) != nullptr; }

// These kinds skip the per-candidate path: neither vetCandidate nor checkApprovalRules is called
// for them here.
bool wholeProposal(std::string_view kind) {
  return kind == lifecycle::kKindWatchBurial || kind == lifecycle::kKindWatchPolicy ||
         kind == lifecycle::kKindGraveyardQuota;
}

// Only ErrProposalChanged gets a code, which lets a caller tell an outdated proposal from other
// failures without reading the message.
void setFailure(lifecycle::ProposalResult& result, const Error& err) {
  result.Error = err.Message();
  if (Is(err, lifecycle::ErrProposalChanged)) {
    result.ErrorCode = std::string(lifecycle::kProposalChangedCode);
  }
}

// A candidate's result that says why it was not registered.
lifecycle::ItemResult failed(const std::string& ref, const Error& err) {
  lifecycle::ItemResult r;
  r.Ref = ref;
  r.Error = err.Message();
  r.Err = err;
  return r;
}

// The content is compared as well as the hash, status and warning, so a difference in any one of
// them counts as a change of the rules.
bool sameFileState(const rules::FileState& a, const rules::FileState& b) {
  return a.Path == b.Path && a.Status == b.Status && a.SHA256 == b.SHA256 &&
         a.Warning == b.Warning && a.Content() == b.Content();
}

// Whether a registration refusal is for good: the guard refused, the object cannot be handled
// safely, or it is gone.
bool lasting(const lifecycle::ItemResult& r) {
  return As<guard::RefusedError>(r.Err) != nullptr || Is(r.Err, fs::ErrUnsafeToRecycle) ||
         Is(r.Err, fs::ErrNotFound);
}

}  // namespace

// Folds only A to Z: Repo equals repo, but Ü and ü stay different, since the bytes of non-ASCII
// letters in UTF-8 never fall in that range.
bool internal::SameIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  return lower(pathutil::Clean(a)) == lower(pathutil::Clean(b));
}

lifecycle::ProposalResults Engine::Approve(const std::vector<std::string>& refs) {
  return approve(refs, [this](std::size_t, const std::string& ref) {
    return lifecycle::ClaimProposal(Svc, ref);
  });
}

// Here refs[i] and fingerprints[i] belong together. Both checks come before the first claim, so
// with three refs and one empty fingerprint nothing is approved and the results stay empty.
lifecycle::ProposalResults Engine::ApproveReviewed(const std::vector<std::string>& refs,
                                                   const std::vector<std::string>& fingerprints) {
  lifecycle::ProposalResults out;
  if (refs.size() != fingerprints.size()) {
    out.err = lifecycle::ErrProposalChanged;
    return out;
  }
  for (const std::string& f : fingerprints) {
    if (f.empty()) {
      out.err = lifecycle::ErrProposalChanged;
      return out;
    }
  }
  // Holding the fingerprints by reference works because approve calls the claim only before it
  // returns.
  return approve(refs, [this, &fingerprints](std::size_t i, const std::string& ref) {
    return lifecycle::ClaimProposalReviewed(Svc, ref, fingerprints[i]);
  });
}

// Gives one result per reference, in order, and goes on after a failure. A failed claim and a
// failed whole proposal show only in their result; out.err carries errors from vetting,
// registering and saving candidates, or else the last audit error.
lifecycle::ProposalResults Engine::approve(const std::vector<std::string>& refs,
                                           const Claim& claim) {
  // The rules read first in this call are the reference for every later check in it.
  sets_.clear();
  Locations locations;
  lifecycle::ProposalResults out;
  std::vector<Error> errs;
  Error audit;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    lifecycle::ProposalResult result;
    result.Ref = refs[i];
    auto claimed = claim(i, refs[i]);
    if (!claimed) {
      setFailure(result, claimed.error());
      out.results.push_back(std::move(result));
      continue;
    }
    const ledger::Proposal& proposal = claimed->proposal;
    result.Proposal = proposal;
    if (wholeProposal(proposal.Kind)) {
      // Decided as a whole by the lifecycle; its failures stay in the result.
      const std::vector<ledger::Candidate> all(proposal.Candidates.begin(),
                                               proposal.Candidates.end());
      // A kind without an approver is given back with all its candidates and an error, so the
      // branch below reports it and leaves the proposal unresolved.
      lifecycle::Approver approver = lifecycle::proposalApprover(proposal.Kind);
      lifecycle::Approval approval =
          approver ? approver(Svc, proposal, all)
                   : lifecycle::Approval{{}, all, std::nullopt,
                                         Errorf("unknown proposal kind {}", proposal.Kind)};
      // An error that is more than audit trouble ends here without ResolveProposal, so no outcome
      // is written. Audit trouble alone keeps the results and is reported at the end of the call.
      if (approval.err && !ledger::OnlyAuditErrors(approval.err)) {
        setFailure(result, approval.err);
      } else {
        result.Results = std::move(approval.results);
        result.QuotaEviction = std::move(approval.quotaEviction);
        if (approval.err) audit = approval.err;
        // A burial withdraws its proposal itself; only a folder policy's approval leaves it.
        if (!approval.resolved) {
          if (Error resolved = lifecycle::ResolveProposal(Svc, proposal, approval.remaining)) {
            setFailure(result, resolved);
          }
        }
      }
      // Released only after the outcome is written; earlier, another approval could claim the
      // proposal with its old candidates. The continue below skips the release at the end of the
      // loop, so this one is needed.
      claimed->release();
      out.results.push_back(std::move(result));
      continue;
    }
    CandidateApproval approval = approveCandidates(locations, "", proposal);
    result.Results = std::move(approval.results);
    if (approval.err) {
      if (hasAudit(approval.err) && ledger::OnlyAuditErrors(approval.err)) {
        audit = approval.err;
      } else {
        errs.push_back(approval.err);
      }
    }
    // Writes back only the candidates still to be decided. If that fails, the registrations
    // already made stay in Results, and Remaining stays empty.
    if (Error resolved = lifecycle::ResolveProposal(Svc, proposal, approval.kept)) {
      result.Error =
          "could not save proposal outcomes; candidates remain pending: " + resolved.Message();
      errs.push_back(Error(result.Error));
    } else {
      for (const ledger::Candidate& c : approval.kept) result.Remaining.push_back(c.Path);
    }
    claimed->release();
    out.results.push_back(std::move(result));
  }
  // An audit error is reported only if no other error was collected, and a later one replaces an
  // earlier one.
  Error joined = Join(errs);
  out.err = joined ? joined : audit;
  return out;
}

// One candidate's failure does not stop the others. If A is registered, B no longer exists and C
// then meets changed rules, there are three results and kept holds only C.
Engine::CandidateApproval Engine::approveCandidates(Locations& locations, const std::string& cls,
                                                    const ledger::Proposal& proposal) {
  CandidateApproval out;
  std::vector<Error> errs;
  Error audit;
  for (const ledger::Candidate& c : proposal.Candidates) {
    OneApproval one = approveCandidate(locations, cls, proposal, c);
    for (auto& r : one.results) out.results.push_back(std::move(r));
    if (one.pending) out.kept.push_back(c);
    if (!one.err) continue;
    if (hasAudit(one.err)) {
      audit = one.err;
    } else {
      errs.push_back(one.err);
    }
  }
  Error joined = Join(errs);
  out.err = joined ? joined : audit;
  return out;
}

// Containers and other engine resources have their own approval calls and skip the path vetting.
// What those calls report as failed becomes pending here, which keeps the candidate in the
// proposal.
Engine::OneApproval Engine::approveEngineResource(const std::string& cls, const ledger::Proposal& proposal,
                                                  const ledger::Candidate& c) {
  const bool isDocker = c.Kind == "container";
  lifecycle::CandidateApproval approval = isDocker ? lifecycle::ApproveContainer(Svc, proposal, c, cls)
                                                   : lifecycle::ApproveExternal(Svc, proposal, c, cls);
  // An engine that is not running is a request to start it, in the user's language.
  const i18n::Language lang = i18n::IsSupported(UILanguage) ? UILanguage : i18n::English;
  std::optional<i18n::Key> start;
  if (isDocker && Is(approval.err, ::yeld::docker::ErrDockerUnavailable)) {
    start = i18n::StartDockerFirst;
  } else if (!isDocker && Is(approval.err, extres::ErrResourceUnavailable)) {
    if (c.Kind == "podman-container") start = i18n::StartPodmanFirst;
    if (c.Kind == "nerdctl-container") start = i18n::StartContainerdFirst;
  }
  if (start) {
    approval.err = Error(lang.Text(*start));
    for (lifecycle::ItemResult& r : approval.results) r.Error = approval.err.Message();
  }
  OneApproval out;
  out.results = std::move(approval.results);
  out.pending = approval.failed;
  out.err = approval.err;
  return out;
}

Engine::OneApproval Engine::approveCandidate(Locations& locations, const std::string& cls,
                                             const ledger::Proposal& proposal,
                                             const ledger::Candidate& c) {
  if (!c.Kind.empty()) return approveEngineResource(cls, proposal, c);
  OneApproval out;
  auto [reason, vet_err] = vetCandidate(locations, proposal, c);
  // Asked before the verdict of vetCandidate is used: a refusal based on rules that have since
  // changed would otherwise drop the candidate for good.
  if (Error rules_err = checkApprovalRules(proposal.Project)) {
    out.results.push_back(failed(c.Path, rules_err));
    out.pending = true;
    out.err = rules_err;
    return out;
  }
  if (vet_err) {
    out.results.push_back(failed(c.Path, vet_err));
    out.pending = true;
    out.err = vet_err;
    return out;
  }
  // A reason is a final answer: pending and err stay unset, so the candidate leaves the proposal
  // with only its result.
  if (!reason.empty()) {
    out.results.push_back(failed(c.Path, Error(reason)));
    return out;
  }
  // A lifespan that cannot be parsed would fail the same way on each retry, so the candidate is
  // not kept.
  auto lifespan = lifespan::ParseDuration(c.Lifespan);
  if (!lifespan) {
    out.results.push_back(failed(c.Path, lifespan.error()));
    return out;
  }
  // For proposal 12 and a rule named logs the note is "approved #12 (rule logs)", or
  // "auto-approved #12 (x) (rule logs)" when cls is x.
  std::string note = cls.empty() ? fmt::format("approved #{}", proposal.ID)
                                 : fmt::format("auto-approved #{} ({})", proposal.ID, cls);
  if (!c.Rule.empty()) note += " (rule " + c.Rule + ")";
  lifecycle::AddOptions add;
  add.ExpiresAt = now() + *lifespan;
  add.OnlyNew = true;
  add.Note = note;
  add.Source = "proposal";
  add.Project = proposal.Project;
  add.Session = lifecycle::NormalizeSession(proposal.Session);
  add.AutoClass = cls;
  // Inside the ledger update, so that a rules or trust change made after vetting stops it.
  add.BeforeCommit = [this, project = proposal.Project](ledger::State&) {
    return checkApprovalRules(project);
  };
  lifecycle::AddResults added = lifecycle::Add(Svc, {c.Path}, add);
  // An error that holds an audit error is not taken as a failed registration: the results are
  // passed on and the error goes up with them.
  if (added.err && !hasAudit(added.err)) {
    out.results.push_back(failed(c.Path, added.err));
    out.pending = true;
    out.err = added.err;
    return out;
  }
  for (const lifecycle::ItemResult& r : added.results) {
    if (!r.Error.empty() && !lasting(r)) out.pending = true;
  }
  out.results = std::move(added.results);
  out.err = added.err;
  return out;
}

// A reason means refused for good, an Error means it could not be decided and may be tried again,
// and both empty means the candidate may be registered.
std::pair<std::string, Error> Engine::vetCandidate(Locations& locations,
                                                   const ledger::Proposal& proposal,
                                                   const ledger::Candidate& c) {
  auto found_path = Svc.FS->Inspect(c.Path);
  if (!found_path) {
    if (Is(found_path.error(), fs::ErrNotFound)) return {"no longer exists", Error()};
    return {"", found_path.error()};
  }
  const bool is_dir = (found_path->Mode & fs::ModeDir) != 0;
  // From here on the real path is judged, so a link inside the project that leads out of it is
  // refused by its target.
  auto real = Svc.FS->RealPath(c.Path);
  if (!real) {
    if (Is(real.error(), fs::ErrUnsafeToRecycle)) return {real.error().Message(), Error()};
    return {"", Wrap(real.error(), "could not resolve its real location")};
  }
  auto found = project::FindContext(lifecycle::storeContext(Svc), *real, Tools);
  if (!found) return {"", Wrap(found.error(), "could not find its Git work tree")};
  if (!found->found || !internal::SameIgnoringCase(found->Project.Root, proposal.Project)) {
    return {"it is no longer inside " + proposal.Project, Error()};
  }
  const std::string& root = found->Project.Root;
  // Uses the rule set cached for this call, the kind of copy that checkApprovalRules later
  // compares with a fresh load.
  auto set = cachedRuleSet(root);
  if (!set) return {"", Wrap(set.error(), "rules")};
  auto protects = (*set)->set.Protects(*real, is_dir);
  if (!protects) return {"", Wrap(protects.error(), "could not check protection rules")};
  if (*protects) return {ErrRuleProtects().Message(), Error()};
  auto state = Svc.Store.ReadHot();
  if (!state) return {"", state.error()};
  return vetUnit(root, *real, *state, locations);
}

// Runs after vetting and again inside the ledger update. It loads the rules afresh and compares
// them with the set cached since approve cleared sets_, so an edit made between two candidates
// also stops the later ones.
Error Engine::checkApprovalRules(const std::string& project) {
  auto cached = cachedRuleSet(project);
  if (!cached) return Wrap(cached.error(), "rules");
  auto long_root = pathutil::LongAbs(project);
  if (!long_root) return Wrap(long_root.error(), "rules");
  rules::Loaded fresh = rules::Load(*long_root, Trust);
  // An edit that also breaks the fresh load (a trusted file edited is no longer trusted) is
  // still first of all a change made during the approval.
  if (!sameFileState((*cached)->state, fresh.State)) return Error(std::string(kRulesChanged));
  if (fresh.err) return Wrap(fresh.err, "rules");
  return Error();
}

}  // namespace yeld::registration
