// The JSON forms of the registration records: the decisions `rules check` and `rules apply`
// print, and the session snapshot file.
#pragma once

#include <tuple>

#include "core/ledger/records_schema.h"
#include "jsonio/codec.h"
#include "registration/engine.h"

namespace yeld::jsonio {

template <>
struct Schema<registration::Decision> {
  using T = registration::Decision;
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path),
      Field("unit", &T::Unit, kOmitEmpty),
      Field("lifespan", &T::Lifespan, kOmitEmpty),
      Field("rule", &T::Rule, kOmitEmpty),
      Field("action", &T::Action),
      Field("reason", &T::Reason, kOmitEmpty),
      Field("warning", &T::Warning, kOmitEmpty),
      Field("item", &T::Item, kOmitEmpty),
  };
};

template <>
struct Schema<registration::Snapshot> {
  using T = registration::Snapshot;
  static constexpr auto fields = std::tuple{
      Field("project", &T::Project),
      Field("session", &T::Session),
      Field("at", &T::At),
      Field("paths", &T::Paths),
      Field("git", &T::Git, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
