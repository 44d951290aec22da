// `yeld stats` (alias `eulogy`): what the system has done: tracked items, the graveyard and its
// limit, the lifetime counters and the delete guard's counts.
#pragma once

#include <memory>
#include <string>

#include "cli/command/command.h"
#include "core/lifecycle/model/service_schema.h"
#include "hook/guard_log.h"

namespace yeld::cli::stats {

using DeleteGuardCounts = ::yeld::hook::Counts;

struct StatsRecord : lifecycle::Summary {
  DeleteGuardCounts DeleteGuard;
};

std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::stats

namespace yeld::jsonio {

// The summary's fields, then the delete guard's counts.
template <>
struct Schema<cli::stats::StatsRecord> {
  static constexpr auto fields = std::tuple_cat(
      Schema<lifecycle::Service::Summary>::fields,
      std::tuple{Field("deleteGuard", &cli::stats::StatsRecord::DeleteGuard)});
};

}  // namespace yeld::jsonio
