// Approving a container or resource candidate of a proposal: the engine is asked once more
// whether the candidate is what was proposed, and only then is it registered, with the lifespan
// the proposal suggested. Nothing is written before the check and the lifespan both pass.
#include <fmt/format.h>

#include "core/ledger/validate.h"
#include "core/lifecycle/extres/containers.h"
#include "core/lifecycle/extres/internal.h"
#include "core/lifespan/lifespan.h"

namespace yeld::lifecycle {

namespace {

// What the two approval paths do differently.
struct twin {
  // May be null; both approval functions return the unavailable error before verify dereferences
  // it.
  const extres::Provider* provider;
  Error unavailable, notFound, identityChanged;
};

// The same error goes into the item's result as text and into the approval as a whole, so either
// can be read alone.
CandidateApproval refuse(const ledger::Candidate& c, const Error& err) {
  CandidateApproval out;
  ItemResult r;
  r.Ref = c.Path;
  r.Error = err.Message();
  out.results.push_back(std::move(r));
  out.failed = true;
  out.err = err;
  return out;
}

// The verdict of the engine on the credential, as the twin's errors; the credential to register
// when it is accepted.
Result<extres::Credential> verify(const Service& s, const twin& t, const extres::Credential& cred) {
  // The credential's own validity is settled before the provider is asked about the resource.
  if (Error err = t.provider->Validate(cred)) return Fail(err);
  auto [seen, err] = t.provider->Verify(storeContext(s), cred);
  if (err) return Fail(err);
  switch (seen.Verdict) {
    case extres::Verdict::Present:
    case extres::Verdict::Reclaimed:
      // Reclaimed is accepted like Present. When the provider hands back an updated credential,
      // that one is passed on instead of the proposed one.
      return seen.Updated ? *seen.Updated : cred;
    case extres::Verdict::NotFound:
      return Fail(t.notFound);
    case extres::Verdict::Identity:
      return Fail(t.identityChanged);
    default:
      // Any other verdict counts as unavailable, so an unclear answer is neither an approval nor a
      // claim that the resource is gone.
      return Fail(t.unavailable);
  }
}

// The lifespan runs from the approval, not from the proposal: 24 hours approved at 10:00 end at
// 10:00 the next day. An empty autoClass marks a manual approval, which gives proposal 7 the note
// "approved #7".
AddOptions approvalOptions(const Service& s, const ledger::Proposal& proposal, Duration lifespan,
                           const std::string& autoClass) {
  AddOptions o;
  o.ExpiresAt = now(s) + lifespan;
  o.OnlyNew = true;
  o.Source = "proposal";
  o.Note = autoClass.empty() ? fmt::format("approved #{}", proposal.ID)
                             : fmt::format("auto-approved #{} ({})", proposal.ID, autoClass);
  o.Project = proposal.Project;
  o.Session = NormalizeSession(proposal.Session);
  o.AutoClass = autoClass;
  return o;
}

// The item decides the outcome, not the error. Without an item the candidate is refused, with a
// general message if no error came; with one, the approval stands and failed stays false even when
// an error is passed along.
CandidateApproval registered(const ledger::Candidate& c,
                             std::pair<std::optional<ledger::Item>, Error> added) {
  auto& [item, err] = added;
  if (!item) return refuse(c, err ? err : Error("candidate was not registered"));
  CandidateApproval out;
  ItemResult r;
  r.Ref = c.Path;
  r.Item = std::move(item);
  out.results.push_back(std::move(r));
  out.err = err;  // an audit failure after the commit
  return out;
}

}  // namespace

// Each check returns before RegisterContainer is reached, so a refusal at any step registers
// nothing.
CandidateApproval ApproveContainer(const Service& s, const ledger::Proposal& proposal,
                                   const ledger::Candidate& c, const std::string& autoClass) {
  const twin t{containers::provider(s), docker::ErrDockerUnavailable, docker::ErrContainerNotFound,
               docker::ErrIdentityChanged};
  if (!t.provider) return refuse(c, t.unavailable);
  // A candidate of another kind, or without a valid identity, is refused as changed before the
  // provider is asked.
  if (c.Kind != "container" || !c.Container || !c.Container->Valid()) return refuse(c, t.identityChanged);
  auto cred = verify(s, t, docker::EncodeContainerCredential(*c.Container));
  if (!cred) return refuse(c, cred.error());
  ledger::docker::Identity id = *c.Container;
  // The verified credential replaces the proposed identity only if it decodes to a valid one;
  // otherwise the proposed identity is registered.
  if (auto updated = docker::DecodeContainerCredential(*cred); updated && updated->Valid()) id = *updated;
  auto lifespan = lifespan::ParseDuration(c.Lifespan);
  if (!lifespan) return refuse(c, lifespan.error());
  return registered(c, RegisterContainer(s, id, approvalOptions(s, proposal, *lifespan, autoClass)));
}

CandidateApproval ApproveExternal(const Service& s, const ledger::Proposal& proposal,
                                  const ledger::Candidate& c, const std::string& autoClass) {
  // The provider is looked up by the candidate's kind; a service without External gives null and
  // ends as unavailable.
  const twin t{s.External ? s.External->resources.Get(c.Kind).get() : nullptr, extres::ErrResourceUnavailable,
               extres::ErrResourceNotFound, extres::ErrResourceIdentityChanged};
  if (!t.provider) return refuse(c, t.unavailable);
  if (!c.External || !ledger::ValidExternalCredential(c.Kind, *c.External)) return refuse(c, t.identityChanged);
  auto verified = verify(s, t, *c.External);
  if (!verified) return refuse(c, verified.error());
  extres::Credential cred = *c.External;
  // The verified credential must also be valid for this kind before it is registered; failing
  // that, the proposed one, already checked above, is used.
  if (ledger::ValidExternalCredential(c.Kind, *verified)) cred = *verified;
  auto lifespan = lifespan::ParseDuration(c.Lifespan);
  // An unreadable lifespan refuses the candidate even though the resource was verified, as there
  // would be no expiry to register.
  if (!lifespan) return refuse(c, lifespan.error());
  return registered(c, RegisterExternal(s, c.Kind, cred, approvalOptions(s, proposal, *lifespan, autoClass)));
}

}  // namespace yeld::lifecycle
