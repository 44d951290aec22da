// How decision results are written as JSON; included only by the units that marshal them.
#pragma once

#include <tuple>

#include "core/ledger/decisions_schema.h"
#include "core/lifecycle/model/service_schema.h"
#include "core/lifecycle/proposals/proposals.h"
#include "jsonio/codec.h"

namespace yeld::jsonio {

template <>
struct Schema<lifecycle::ProposalResult> {
  using T = lifecycle::ProposalResult;
  static constexpr auto fields = std::tuple{
      Field("errorCode", &T::ErrorCode, kOmitEmpty),
      Field("ref", &T::Ref),
      Field("proposal", &T::Proposal),
      Field("results", &T::Results, kOmitEmpty),
      Field("remaining", &T::Remaining, kOmitEmpty),
      Field("quotaEviction", &T::QuotaEviction, kOmitEmpty),
      Field("error", &T::Error, kOmitEmpty),
  };
};

}  // namespace yeld::jsonio
