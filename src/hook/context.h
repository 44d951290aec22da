// The fixed texts the gateway tells an agent about a project: items about to expire, graves of
// earlier sessions, open proposals, automatic registrations and files left to sort, each with
// the `yeld` command that acts on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/state.h"
#include "hook/delivery.h"
#include "hook/sessions.h"
#include "timeutil/time.h"

namespace yeld::hook {

// The path relative to the base with forward slashes ("." for the base itself); the path
// unchanged when it does not lie at or below the base.
std::string rel(std::string_view base, std::string_view path);

// RFC 3339 to the second, as the texts show stored times.
std::string textTime(Time t);

std::string expiringContext(const std::vector<ledger::Item>& items, std::string_view root,
                            std::string_view mode, Time now);

bool burialInProject(std::string_view root, const ledger::Burial& burial);
// The restorable graves of earlier sessions in the project; empty when there are none.
std::string graveSessionContext(const std::vector<ledger::Burial>& burials, std::string_view root,
                                std::string_view session, Time now);

std::string listCandidates(const ledger::Proposal& proposal);
std::string describeProposal(std::string_view status, const ledger::Proposal& proposal);
// The consent recorded for the proposal's project ("" when none).
std::string consentOf(const ledger::State& state, std::string_view project);
// Adds the proposal's announcement by the budget rule; when it fits, the proposal is told.
void appendProposal(delivery& d, std::string_view status, const ledger::Proposal& proposal);
// The proposals with their vanished file candidates removed, and those left with none dropped.
std::vector<ledger::Proposal> ExistingProposals(std::vector<ledger::Proposal> proposals);

// Whether a receipt is for the session, or for the project at root when the event is in one.
bool receiptConcerns(const ledger::AutoReceipt& r, std::string_view root, std::string_view session,
                     bool project);
std::vector<ledger::AutoHandled> untoldReceipts(std::string_view root, std::string_view session,
                                                bool project, const ledger::State& state);
std::string describeReceipts(const std::vector<ledger::AutoHandled>& entries,
                             std::string_view root, Time now);
void appendReceipts(delivery& d, const std::vector<ledger::AutoHandled>& entries,
                    std::string_view root, Time now);

std::string listCleanup(const std::vector<CleanupFile>& files, std::string_view root);
std::string cleanupQuestion(const std::vector<CleanupFile>& files, std::string_view root);
std::string earlierCleanupNotice(const std::vector<CleanupFile>& files, std::string_view root);

}  // namespace yeld::hook
