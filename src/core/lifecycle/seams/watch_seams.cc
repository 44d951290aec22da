// What the burial engine asks of folder watches, answered by the folder-watch library.
#include "core/lifecycle/seams/seams.h"
#include "core/lifecycle/watch/steps.h"
#include "core/lifecycle/watch/watch.h"

namespace yeld::lifecycle::internal {

// Works on the caller's state in place and saves nothing itself. rejectQuotaProposal calls it
// before looking the item up, so the ID may no longer be in the state.
void dropWatchBurial(ledger::State& state, int64_t item_id) {
  // The watches:: qualifier matters: without it the name would find this function again and
  // recurse without end.
  watches::dropWatchBurial(state, item_id);
}

Result<fs::Release> holdWatchForMove(const Service& s, ledger::State& state,
                                     const std::string& path, std::string_view reason,
                                     const ledger::Item& item) {
  // The Release goes straight to the caller in the result; nothing here keeps or runs it.
  return watches::holdWatchForMove(s, state, path, reason, item);
}

Error prepareWatchVerification(const Service& s, ledger::State& state, preparedBurial& p,
                               std::string_view reason) {
  return watches::prepareWatchVerification(s, state, p, reason);
}

Error checkWatchOriginalDownload(const Service& s, const preparedBurial& p) {
  return watches::checkWatchOriginalDownload(s, p);
}

bool verifyWatchMovement(const Service& s, ledger::State& state, preparedBurial& p) {
  // The answer is a bare bool, so a false carries no error text for the caller to report.
  return watches::verifyWatchMovement(s, state, p);
}

Error checkWatchBurialReview(const Service& s, ledger::State& state,
                             const ledger::Proposal& proposal) {
  return watches::checkWatchBurialReview(s, state, proposal);
}

// The service is unnamed because the call below does not need it, but the parameter must stay for
// the definition to match its declaration.
void rejectWatchBurial(const Service&, ledger::State& state, Time at,
                       const ledger::Proposal& proposal) {
  RejectWatchBurial(state, at, proposal);
}

Outcome proposeWatchBurial(const Service& s, bool preview, Outcome out) {
  // The outcome is moved on, so `out` must not be read after this call.
  return watches::proposeWatchBurial(s, preview, std::move(out));
}

Error checkWatchedFolders(const Service& s, const ledger::State& state, const std::string& path,
                          const fs::Identity* identity, bool is_dir) {
  return watches::checkWatchedFolders(s, state, path, identity, is_dir);
}

Error checkWatchScope(const Service& s, const ledger::State& state, const std::string& path,
                      std::string_view reason, const ledger::Item& item) {
  return watches::checkWatchScope(s, state, path, reason, item);
}

void spareWatchObject(const Service& s, ledger::State& state, int64_t watchID,
                      const fs::Identity* identity, const std::string& path,
                      std::string_view reason) {
  // The identity may be null: rejectQuotaProposal passes null for an item without one, and then
  // only the watch `watchID` can be matched.
  watches::spareWatchObject(s, state, watchID, identity, path, reason);
}

}  // namespace yeld::lifecycle::internal
