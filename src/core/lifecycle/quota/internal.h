// The steps of the graveyard size limit, for its own files and tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "core/lifecycle/quota/quota.h"
#include "errors/error.h"

namespace yeld::lifecycle::internal {

inline constexpr std::string_view kQuotaProposalKind = "graveyard-quota";
inline constexpr std::string_view kQuotaDecisionSource = "quota-decision";
inline constexpr std::string_view kQuotaFIFO = "graveyard_capacity_fifo";
inline constexpr std::string_view kQuotaReason = "graveyard_capacity_exceeded";
// Owed audit events are delivered after every this many evicted graves.
inline constexpr int64_t kEvictionFlushEvery = 32;

// ---- Measuring (measure.cc).
// The logical bytes of the regular files of an object, links and reparse points counted as 0
// and never entered; a folder is measured strictly.
Result<int64_t> measureLocalSize(const std::string& path);
// What a grave counts toward the limit.
int64_t effectiveBurialBytes(const ledger::Burial& burial);
// Whether a burial counts at all (files and folders, quota decisions excepted).
bool countedBurial(const ledger::Burial& burial);

// ---- Texts (measure.cc).
std::string quotaProposalRule(int64_t size, int64_t limit);
std::string quotaOverflowDetail(const std::string& path, int64_t size, int64_t limit);
std::string quotaAuditDetail(int64_t size, int64_t limit, int64_t proposal);

// ---- Objects over the limit (overflow.cc).
std::pair<bool, Outcome> checkQuota(const Service& s, bool preview, std::string_view reason,
                                    Outcome out);
Result<int64_t> recordQuotaOverflow(const Service& s, const std::string& path, int64_t bytes,
                                    std::string_view reason, const ledger::Item& item);
Result<int64_t> upsertQuotaProposal(const Service& s, ledger::State& state,
                                    const std::string& path, int64_t bytes,
                                    std::string_view reason, const ledger::Item& item);

// ---- Eviction (eviction.cc).
// Byte counts summed without overflow: each grave's logical size can reach INT64_MAX.
__extension__ typedef __int128 wideBytes;
inline int64_t clampBytes(wideBytes n) {
  return n > INT64_MAX ? INT64_MAX : n < INT64_MIN ? INT64_MIN : static_cast<int64_t>(n);
}
struct quotaCandidates {
  std::vector<ledger::Burial> burials;  // oldest first, equal times by burial number
  wideBytes total = 0;
};
quotaCandidates sortedQuotaCandidates(const std::vector<ledger::Burial>& burials);
EvictionRun enforceGraveyardQuotaOnState(const Service& s, bool dryRun, int64_t limit,
                                         const ledger::State& state);
// The result of one grave, a hard error (ends the eviction) and an audit-only error.
std::tuple<GraveResult, Error, Error> evictOneQuotaBurial(const Service& s,
                                                          const std::string& blocked,
                                                          bool dryRun,
                                                          const ledger::Burial& burial,
                                                          const ledger::State& state);
ledger::State projectPurgedBurials(const std::vector<GraveResult>& results, ledger::State state);
ledger::State projectSweepBurials(const std::vector<Outcome>& outcomes, Time at,
                                  ledger::State state);
Error applyBuryEviction(const Service& s, std::vector<GraveResult>& results);
std::pair<std::vector<Outcome>, Error> applySweepEviction(const Service& s,
                                                          std::vector<Outcome> outcomes,
                                                          bool preview);
std::pair<std::vector<GraveResult>, Error> purgeRunEviction(const Service& s, bool dryRun,
                                                            const std::vector<GraveResult>& soFar);

}  // namespace yeld::lifecycle::internal
