// Keeping pending proposals honest: candidates that were deleted, lie under a regenerable name
// or are now tracked by Git are withdrawn; a project proven deleted loses its proposals, one
// merely out of reach keeps them. Nothing is registered here but by the tiers at the end.
#include <map>
#include <set>

#include "core/lifecycle/proposals/proposals.h"
#include "errors/quote.h"
#include "pathutil/pathutil.h"
#include "project/project.h"
#include "registration/engine.h"

namespace yeld::registration {

namespace {

bool refreshed(std::string_view kind) {
  return kind != lifecycle::kKindWatchPolicy && kind != lifecycle::kKindWatchBurial &&
         kind != lifecycle::kKindContainer && kind != lifecycle::kKindGraveyardQuota;
}

}  // namespace

Error NewProposalProjectError(std::string project, Error err) {
  return Error::Typed(ProposalProjectError{std::move(project), std::move(err)});
}

Error accessibleProposalProject(const lifecycle::Service& svc, const std::string& project) {
  auto found = svc.FS->Inspect(project);
  if (!found) {
    return Wrapf(found.error(), "proposal project {} is unavailable; retry later", Quote(project));
  }
  if ((found->Mode & fs::ModeDir) == 0 || (found->Mode & fs::ModeSymlink) != 0) {
    return Errorf("proposal project {} is not a directory; retry later", Quote(project));
  }
  if (auto git = svc.FS->Inspect(pathutil::Join({project, ".git"})); !git) {
    return Wrapf(git.error(), "proposal project {} has unavailable Git metadata; retry later",
                 Quote(project));
  }
  return Error();
}

Error Engine::RefreshProposals() {
  auto state = Svc.Store.ReadHot();
  if (!state) return state.error();
  std::map<std::string, std::vector<ledger::Proposal>> groups;
  for (const ledger::Proposal& p : state->Proposals) {
    if (refreshed(p.Kind)) groups[p.Project].push_back(p);
  }
  std::vector<Error> errs;
  for (const auto& [project, proposals] : groups) {
    for (Error& e : refreshProjectProposals(proposals)) errs.push_back(std::move(e));
  }
  errs.push_back(AutoApprovePending());
  return Join(errs);
}

std::vector<Error> Engine::refreshProjectProposals(const std::vector<ledger::Proposal>& proposals) {
  const std::string& project = proposals.front().Project;
  if (Error inaccessible = accessibleProposalProject(Svc, project)) {
    return pruneDeletedProposals(proposals, inaccessible);
  }
  std::vector<Error> errs;
  std::vector<std::string> paths;
  std::set<std::string> stale;
  for (const ledger::Proposal& p : proposals) {
    for (const ledger::Candidate& c : p.Candidates) {
      // An external resource's path is only its display text: there is no file to look at.
      if (!c.IsFile()) continue;
      paths.push_back(c.Path);
      if (!NeverAutomatic(project, c.Path).empty()) {
        stale.insert(c.Path);
        continue;
      }
      auto found = Svc.FS->Inspect(c.Path);
      if (found) continue;
      if (Is(found.error(), fs::ErrNotFound)) {
        stale.insert(c.Path);
      } else {
        errs.push_back(found.error());
      }
    }
  }
  if (!paths.empty()) {
    // One Git question for the whole project, stale paths included.
    const project::Project repo{project, Tools};
    auto [tracked, err] = repo.TrackedBatch(paths);
    if (err) {
      errs.push_back(NewProposalProjectError(project, err));
      return errs;
    }
    for (std::size_t i = 0; i < paths.size() && i < tracked.size(); ++i) {
      if (tracked[i]) stale.insert(paths[i]);
    }
  }
  for (const ledger::Proposal& p : proposals) {
    std::vector<ledger::Candidate> gone;
    for (const ledger::Candidate& c : p.Candidates) {
      if (c.IsFile() && stale.count(c.Path)) gone.push_back(c);
    }
    if (gone.empty()) continue;
    if (Error err = lifecycle::pruneProposal(Svc, gone, lifecycle::kPruneVanished, nullptr, p)) {
      errs.push_back(err);
    }
  }
  return errs;
}

std::vector<Error> Engine::pruneDeletedProposals(const std::vector<ledger::Proposal>& proposals,
                                                 const Error& inaccessible) {
  const std::string& project = proposals.front().Project;
  auto deleted = lifecycle::ProposalProjectDeleted(Svc, project);
  if (!deleted || !*deleted) {
    // Merely out of reach (an unplugged drive, a locked folder): the proposals stay.
    return {NewProposalProjectError(project,
                                    Join({inaccessible, deleted ? Error() : deleted.error()}))};
  }
  std::vector<Error> errs;
  for (const ledger::Proposal& p : proposals) {
    if (Error err = lifecycle::PruneDeletedProposal(Svc, p)) errs.push_back(err);
  }
  return errs;
}

}  // namespace yeld::registration
