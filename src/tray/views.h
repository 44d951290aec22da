// What the tray's menu shows of the resident, read from its cached ledger state under its step
// mutex (a fresh lock-free snapshot when the loop has not read one yet): the recent burials, the
// items due within 24 hours, the two counts of the status line and the decisions badge; and the
// one change, resurrecting a grave.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/ledger/state.h"
#include "core/lifecycle/model/service.h"
#include "daemon/resident.h"
#include "errors/error.h"
#include "notify/notify.h"
#include "timeutil/time.h"

namespace yeld::tray {

inline constexpr size_t kRows = 10;

class Views {
 public:
  // sources: what the decisions badge reads beside the ledger.
  Views(daemon::Resident& resident, notify::Sources sources);

  Result<std::vector<ledger::Burial>> RecentBurials();
  // Items due within 24 hours of now (overdue and stuck ones included), and graves.
  Result<std::pair<int64_t, int64_t>> Counts(Time now);
  // At most 10 items due within 24 hours of now, soonest first.
  Result<std::vector<ledger::Item>> Upcoming(Time now);
  // Pending decisions and recovery alerts. Worked out once per ledger read of the loop.
  Result<std::pair<int, int>> AttentionCounts();
  // Resurrects grave id; the cache is dropped whatever happens.
  std::pair<lifecycle::GraveResult, Error> Restore(int64_t id);

 private:
  struct view {
    const ledger::State* cached;
    daemon::GravesSummary graves;
    std::optional<ledger::State> snapshot;  // the state when nothing was cached
    const ledger::State& state() const { return snapshot ? *snapshot : *cached; }
  };
  Result<view> look();

  daemon::Resident& resident_;
  notify::Sources sources_;
  std::optional<std::pair<uint64_t, std::pair<int, int>>> attention_;  // per ledger read
};

}  // namespace yeld::tray
