// The graveyard size limit (GraveyardMaxBytes above 0). An object larger than the whole limit
// is never moved: it stays in place and becomes a "graveyard-quota" proposal for the user's
// decision. A burial that takes the counted graves over the limit purges the oldest graves for
// good until the rest fits. Graves made by a permanent-delete decision ("quota-decision"),
// external burials and graves already being purged never count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/lifecycle/model/service.h"
#include "errors/error.h"

namespace yeld::lifecycle {

// The steps the engine, the sweep and the purge run call through Service::Quota.
std::shared_ptr<const QuotaSteps> GraveyardQuota();

// The counted graves and their bytes, read without the store lock (it may see a state about to
// change). A read failure gives 0, 0 and the error.
struct DiskUsage {
  int64_t graves = 0;
  int64_t bytes = 0;
  Error err;
};
DiskUsage GraveyardDiskUsage(const Service& s);

// The hash of the current graveyard snapshot reference, or empty text when there is none; a
// previewed eviction records the same hash, so a change of the limit confirms what it evicts.
Result<std::string> GraveyardSnapshotHash(const Service& s);

// An eviction with its error: the eviction so far comes with a failure that ended it, and
// errors made only of audit-log failures (ledger::OnlyAuditErrors) never end it.
struct EvictionRun {
  QuotaEviction eviction;
  Error err;
};
// Purges the oldest counted graves until the rest fits the service's limit; a dry run only
// says what it would purge. Holds graveyard.lock throughout.
EvictionRun EnforceGraveyardQuota(const Service& s, bool dryRun);
// As a dry run with `limit`, without any lock and without writing anything.
EvictionRun PreviewGraveyardQuotaEviction(const Service& s, int64_t limit);

// "1023 B", "1.0 KiB", "1024.0 KiB": the unit is chosen on the truncated quotient.
std::string formatQuotaBytes(int64_t n);

}  // namespace yeld::lifecycle
