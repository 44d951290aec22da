// The decisions page: open proposals with the fingerprint of what the user is shown, the items
// automatic registration handled, and decisions bound to those fingerprints.
#include <fmt/format.h>

#include "core/ledger/audit.h"
#include "core/lifecycle/proposals/proposals.h"
#include "core/lifecycle/quota/decisions.h"
#include "core/lifespan/lifespan.h"
#include "gui/api.h"

namespace yeld::gui {

namespace {

// Results are kept even when there is an error, so the page can show what was done before it. The
// code is set only when a proposal no longer matches what was reviewed, which lets the page tell
// that case from other failures without reading the message.
ProposalReply proposalReply(lifecycle::ProposalResults done) {
  ProposalReply reply;
  reply.Results = std::move(done.results);
  if (done.err) {
    reply.Error = done.err.Message();
    if (Is(done.err, lifecycle::ErrProposalChanged)) {
      reply.ErrorCode = std::string(lifecycle::kProposalChangedCode);
    }
  }
  return reply;
}

// Wraps the single result as a list of one, so quota decisions get the same error text and code as
// the others.
ProposalReply quotaReply(std::pair<lifecycle::ProposalResult, Error> done) {
  lifecycle::ProposalResults all;
  all.results.push_back(std::move(done.first));
  all.err = std::move(done.second);
  return proposalReply(std::move(all));
}

}  // namespace

Result<ProposalList> API::Proposals() {
  std::lock_guard lock(mu_);
  // Read through the long-lived service, so the list does not depend on service() succeeding
  // below.
  auto state = deps_.Service->Store.Inspect();
  ProposalList list;
  if (state) {
    for (auto& p : lifecycle::ExistingProposals(*deps_.Service->FS, state->Proposals)) {
      ReviewedProposal view;
      for (const auto& c : p.Candidates) {
        if (!c.IsFile()) {
          // One candidate that is not a file blocks the whole proposal; the first one found names
          // the kind.
          view.Blocked = fmt::format("{} candidates cannot be approved by this version", c.Kind);
          break;
        }
      }
      // Must come before the move on the next line, which empties p.
      view.Fingerprint = lifecycle::ProposalFingerprint(p);
      view.Proposal = std::move(p);
      list.Proposals.push_back(std::move(view));
    }
    list.Handled = state->AutoHandled();
  }
  // The options come from the current service when there is one, otherwise from the long-lived
  // one. The pointer may refer into svc, which lives until the return.
  const lifecycle::Service* from = deps_.Service;
  auto svc = service();
  if (svc) from = &*svc;
  list.Mode = from->options.ProposalMode.empty() ? "off" : from->options.ProposalMode;
  list.GraveMaxBytes = from->options.GraveyardMaxBytes;
  if (!state) return Fail(state.error());
  return list;
}

Result<ProposalReply> API::Approve(const std::vector<std::string>& ids,
                                   const std::vector<std::string>& fingerprints) {
  std::lock_guard lock(mu_);
  // Bad references reject the call, while a service that cannot be built is reported inside the
  // reply.
  if (Error err = requireRefs(ids)) return Fail(err);
  auto svc = service();
  if (!svc) {
    ProposalReply reply;
    reply.Error = svc.error().Message();
    return reply;
  }
  // The engine is built for this call's service but takes Trust and Tools from the long-lived
  // engine.
  registration::Engine engine = registration::Engine::For(*svc);
  engine.Trust = deps_.Engine->Trust;
  engine.Tools = deps_.Engine->Tools;
  return proposalReply(engine.ApproveReviewed(ids, fingerprints));
}

Result<ProposalReply> API::Reject(const std::vector<std::string>& ids,
                                  const std::vector<std::string>& fingerprints) {
  std::lock_guard lock(mu_);
  if (Error err = requireRefs(ids)) return Fail(err);
  // Uses the long-lived service directly, so a proposal can be rejected even while service()
  // fails.
  return proposalReply(lifecycle::RejectReviewed(*deps_.Service, ids, fingerprints));
}

Result<ProposalReply> API::PurgeQuotaProposal(const std::string& id,
                                              const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  auto svc = service();
  if (!svc) {
    ProposalReply reply;
    reply.Error = svc.error().Message();
    return reply;
  }
  return quotaReply(lifecycle::PurgeQuotaProposal(*svc, id, fingerprint));
}

Result<ProposalReply> API::ExtendQuotaProposal(const std::string& id,
                                               const std::string& fingerprint,
                                               const std::string& lifespan) {
  std::lock_guard lock(mu_);
  // Parsed before the service is requested, so a malformed duration rejects the call whatever
  // state the service is in.
  auto by = lifespan::ParseDuration(lifespan);
  if (!by) return Fail(by.error());
  auto svc = service();
  if (!svc) {
    ProposalReply reply;
    reply.Error = svc.error().Message();
    return reply;
  }
  return quotaReply(lifecycle::ExtendQuotaProposal(*svc, id, fingerprint, *by));
}

}  // namespace yeld::gui
