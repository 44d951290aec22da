// Docker containers as tracked items: registered with a lifespan, stopped when it runs out (the
// writable layer kept), started again by resurrection and removed after retention. Every engine
// action is journaled as an intent first, so that a process killed half-way leaves what the next
// sweep, resurrection or purge settles.
#pragma once

#include <memory>
#include <string>

#include "core/extres/extres.h"
#include "core/ledger/records.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/tracking/register.h"

namespace yeld::lifecycle {

// The steps a service carries for the kind "container", over its provider (null: the engine is
// unavailable to every step), and for the kinds of the other providers (Podman and nerdctl
// containers), each over its own.
std::shared_ptr<const ExternalSteps> ContainerSteps(
    std::shared_ptr<const extres::Provider> provider,
    std::vector<std::shared_ptr<const extres::Provider>> resources = {});

// Gives a container (a name or ID) a lifespan. The item is returned beside an audit failure
// that followed its commit.
std::pair<std::optional<ledger::Item>, Error> AddContainer(const Service& s, const std::string& ref,
                                                           const AddOptions& options);

// Gives a resource of a provider kind (a Podman or nerdctl container's name or ID) a lifespan.
std::pair<std::optional<ledger::Item>, Error> AddExternal(const Service& s, std::string_view kind,
                                                          const std::string& ref,
                                                          const AddOptions& options);

// The registration half of the two above, for an identity already observed: every check
// against the ledger is made inside the one update that writes it. With OnlyNew, a container
// already tracked keeps its item, which is returned.
std::pair<std::optional<ledger::Item>, Error> RegisterContainer(const Service& s,
                                                                const ledger::docker::Identity& id,
                                                                const AddOptions& options);
std::pair<std::optional<ledger::Item>, Error> RegisterExternal(const Service& s, std::string_view kind,
                                                               const extres::Credential& cred,
                                                               const AddOptions& options);

// One approved container or resource candidate of a proposal: checked against its engine once
// more, then registered with its suggested lifespan. `results` holds exactly one result (the
// candidate's path and the item, or the error text); `failed` and `err` say whether and why it
// did not go in. A non-empty `autoClass` marks an automatic approval.
struct CandidateApproval {
  std::vector<ItemResult> results;
  bool failed = false;
  Error err;
};
CandidateApproval ApproveContainer(const Service& s, const ledger::Proposal& proposal,
                                   const ledger::Candidate& candidate, const std::string& autoClass);
CandidateApproval ApproveExternal(const Service& s, const ledger::Proposal& proposal,
                                  const ledger::Candidate& candidate, const std::string& autoClass);

}  // namespace yeld::lifecycle
