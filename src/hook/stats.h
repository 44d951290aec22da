// What `yeld stats --json` and the MCP tool "stats" report: the lifecycle's summary, then the
// delete guard's counts.
#pragma once

#include "core/lifecycle/model/service_schema.h"
#include "hook/guard_log.h"
#include "jsonio/codec.h"

namespace yeld::hook {

struct StatsRecord : lifecycle::Summary {
  Counts DeleteGuard;
};

}  // namespace yeld::hook

namespace yeld::jsonio {

// The summary's fields, then the delete guard's counts.
template <>
struct Schema<hook::StatsRecord> {
  static constexpr auto fields = std::tuple_cat(
      Schema<lifecycle::Service::Summary>::fields,
      std::tuple{Field("deleteGuard", &hook::StatsRecord::DeleteGuard)});
};

}  // namespace yeld::jsonio
