// `yeld stats` (alias `eulogy`): what the system has done: tracked items, the graveyard and its
// limit, the lifetime counters and the delete guard's counts.
#pragma once

#include <memory>
#include <string>

#include "cli/command/command.h"
#include "core/lifecycle/model/service_schema.h"

namespace yeld::cli::stats {

struct DeleteGuardCounts {
  int64_t Denied = 0;
  int64_t Buried = 0;
  int64_t Oversized = 0;
};

// The counts of delete-guard.jsonl in the data directory: denial records, the burial counts of
// burial records, and lines over 8 MiB (skipped). A missing log counts zero.
Result<DeleteGuardCounts> ReadCounts(const std::string& data_dir);

struct StatsRecord : lifecycle::Summary {
  DeleteGuardCounts DeleteGuard;
};

std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::stats

namespace yeld::jsonio {

template <>
struct Schema<cli::stats::DeleteGuardCounts> {
  using T = cli::stats::DeleteGuardCounts;
  static constexpr auto fields = std::tuple{
      Field("denied", &T::Denied),
      Field("buried", &T::Buried),
      Field("oversized", &T::Oversized),
  };
};

// The summary's fields, then the delete guard's counts.
template <>
struct Schema<cli::stats::StatsRecord> {
  static constexpr auto fields = std::tuple_cat(
      Schema<lifecycle::Service::Summary>::fields,
      std::tuple{Field("deleteGuard", &cli::stats::StatsRecord::DeleteGuard)});
};

}  // namespace yeld::jsonio
