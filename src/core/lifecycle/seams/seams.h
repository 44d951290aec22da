// The seams of the subsystems not built yet (folder watches, the graveyard size limit, automatic registration's exemptions, external resources). Each answers what the engine
// asks with the neutral answer for plain files and folders and refuses what it cannot check yet;
// each file says which subsystem will fill it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/fs.h"
#include "core/ledger/state.h"
#include "core/lifecycle/model/model.h"
#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {


// Folder watches.
void dropWatchBurial(ledger::State& state, int64_t item_id);
Result<fs::Release> holdWatchForMove(const Service& s, ledger::State& state,
                                     const std::string& path, std::string_view reason,
                                     const ledger::Item& item);
Error prepareWatchVerification(const Service& s, ledger::State& state, preparedBurial& p,
                               std::string_view reason);
Error checkWatchOriginalDownload(const Service& s, const preparedBurial& p);
bool verifyWatchMovement(const Service& s, ledger::State& state, preparedBurial& p);
Error checkWatchBurialReview(const Service& s, ledger::State& state,
                             const ledger::Proposal& proposal);
Outcome proposeWatchBurial(const Service& s, bool preview, Outcome out);
// Inside a rejection's update, before the proposal is removed.
void rejectWatchBurial(const Service& s, ledger::State& state, Time at,
                       const ledger::Proposal& proposal);
Error checkWatchedFolders(const Service& s, const ledger::State& state, const std::string& path,
                          const fs::Identity* identity, bool is_dir);
Error checkWatchScope(const Service& s, const ledger::State& state, const std::string& path,
                      std::string_view reason, const ledger::Item& item);
// The graveyard size limit: the steps come from the quota library through Service::Quota; the
// proposal bookkeeping is answered here.
Error applyBuryQuota(const Service& s, std::vector<GraveResult>& results);
void dropQuotaProposal(ledger::State& state, int64_t item_id, const fs::Identity* identity);
std::pair<bool, Outcome> checkBurialQuota(const Service& s, bool preview, std::string_view reason,
                                          Outcome out);
bool awaitingQuotaDecision(const ledger::State& state, int64_t limit, const ledger::Item& item);
// Inside a rejection's update, before the proposal is removed.
void rejectQuotaProposal(const Service& s, ledger::State& state, Time at,
                         const ledger::Proposal& proposal);
// The graveyard size limit after a sweep (a preview only projects it).
std::pair<std::vector<Outcome>, Error> applySweepQuota(const Service& s,
                                                       std::vector<Outcome> outcomes,
                                                       bool preview);
// Registration.
Error pruneAutomaticExemptions(const Service& s);
void spareAutomaticObject(const Service& s, ledger::State& state, const fs::Identity& identity,
                          const std::string& path);
void forgetAutoReceipt(const Service& s, ledger::State& state, const ledger::Item& item);
// Folder watches: an exemption in the watch `watchID` and, with an identity, in every watch
// whose folder is the object's parent or a folder above it.
void spareWatchObject(const Service& s, ledger::State& state, int64_t watchID,
                      const fs::Identity* identity, const std::string& path,
                      std::string_view reason);
// External resources: each sweep takes the items of its kinds out of the snapshot.
std::pair<std::vector<Outcome>, Error> sweepContainers(const Service& s, ledger::State& snapshot,
                                                       bool preview);
std::pair<std::vector<Outcome>, Error> sweepDockerVolumes(const Service& s,
                                                          ledger::State& snapshot, bool preview,
                                                          const std::set<int64_t>& skip);
std::pair<std::vector<Outcome>, Error> sweepExternal(const Service& s, ledger::State& snapshot,
                                                     bool preview);
Outcome stopContainer(const Service& s, bool preview, std::string_view reason,
                      const ledger::Item& item);
Outcome settleDockerVolume(const Service& s, bool preview, std::string_view reason,
                           const ledger::Item& item);
Outcome stopExternal(const Service& s, bool preview, std::string_view reason,
                     const ledger::Item& item);
// External resources: the purge of a buried container, Docker volume or other provider
// resource; each fills the result and returns only a run-ending error.
Error purgeContainer(const Service& s, GraveResult& result, bool dryRun);
Error purgeDockerVolume(const Service& s, GraveResult& result, bool dryRun);
Error purgeExternal(const Service& s, GraveResult& result, bool dryRun);
// The provider's check before an external item's lifespan changes.
Error checkExternalMutation(const Service& s, const ledger::State& state, const ledger::Item& item);
// Registration.
Result<bool> AutomaticExempt(const Service& s, const ledger::State& state,
                             const std::string& path, const fs::Identity& identity);
}  // namespace yeld::lifecycle::internal
