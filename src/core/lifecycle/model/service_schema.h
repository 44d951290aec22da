// How the service's results are written as JSON; included only by the units that marshal them.
#pragma once

#include <tuple>

#include "core/ledger/records_schema.h"
#include "core/lifecycle/model/service.h"
#include "jsonio/codec.h"

namespace yeld::jsonio {

// Specializes the codec's Schema template for each result type, pairing a JSON key with a pointer
// to the member that holds its value. A renamed member stops compiling here while its key stays as
// it was, but a member newly added to a result stays out of the JSON until a Field names it. Each
// table is a static constexpr member, hence implicitly inline, so several units can include the
// header without duplicate definitions.
template <>
struct Schema<lifecycle::QuotaOverflow> {
  using T = lifecycle::QuotaOverflow;
  // Only proposalId may be left out; a reader can count on the path and both byte counts, even at
  // zero.
  static constexpr auto fields = std::tuple{
      Field("proposalId", &T::ProposalID, kOmitEmpty),
      Field("path", &T::Path),
      Field("itemBytes", &T::ItemBytes),
      Field("maxBytes", &T::MaxBytes),
  };
};

template <>
struct Schema<lifecycle::QuotaEvictionItem> {
  using T = lifecycle::QuotaEvictionItem;
  static constexpr auto fields = std::tuple{
      Field("id", &T::ID),
      Field("path", &T::Path),
      Field("size", &T::Size),
      Field("buriedAt", &T::BuriedAt),
  };
};

template <>
struct Schema<lifecycle::QuotaEviction> {
  using T = lifecycle::QuotaEviction;
  // purgedCount is written even at 0, whereas failedCount disappears at 0, so a reader must take
  // its absence as no failures.
  static constexpr auto fields = std::tuple{
      Field("maxBytes", &T::MaxBytes),
      Field("beforeBytes", &T::BeforeBytes),
      Field("afterBytes", &T::AfterBytes),
      Field("freedBytes", &T::FreedBytes),
      Field("purgedCount", &T::PurgedCount),
      Field("failedCount", &T::FailedCount, kOmitEmpty),
      Field("items", &T::Items, kOmitEmpty),
      Field("results", &T::Results, kOmitEmpty),
  };
};

template <>
struct Schema<lifecycle::ItemResult> {
  using T = lifecycle::ItemResult;
  // Only ref is unconditional, so an entry can carry an error without an empty action or item
  // beside it.
  static constexpr auto fields = std::tuple{
      Field("ref", &T::Ref),
      Field("action", &T::Action, kOmitEmpty),
      Field("item", &T::Item, kOmitEmpty),
      Field("error", &T::Error, kOmitEmpty),
  };
};

template <>
struct Schema<lifecycle::GraveResult> {
  using T = lifecycle::GraveResult;
  // T::QuotaOverflow and T::QuotaEviction name members here, not the lifecycle types of the same
  // names that have schemas above.
  static constexpr auto fields = std::tuple{
      Field("ref", &T::Ref),
      Field("action", &T::Action, kOmitEmpty),
      Field("burial", &T::Burial, kOmitEmpty),
      Field("path", &T::Path, kOmitEmpty),
      Field("grave", &T::Grave, kOmitEmpty),
      Field("detail", &T::Detail, kOmitEmpty),
      Field("error", &T::Error, kOmitEmpty),
      Field("warning", &T::Warning, kOmitEmpty),
      Field("recoveryCount", &T::RecoveryCount, kOmitEmpty),
      Field("recoveryOmitted", &T::RecoveryOmitted, kOmitEmpty),
      Field("quotaOverflow", &T::QuotaOverflow, kOmitEmpty),
      Field("quotaEviction", &T::QuotaEviction, kOmitEmpty),
  };
};

template <>
struct Schema<lifecycle::Outcome> {
  using T = lifecycle::Outcome;
  // Unlike in GraveResult, action and path carry no kOmitEmpty, so both keys appear even when
  // their text is empty.
  static constexpr auto fields = std::tuple{
      Field("item", &T::Item),
      Field("action", &T::Action),
      Field("path", &T::Path),
      Field("grave", &T::Grave, kOmitEmpty),
      Field("graveId", &T::GraveID, kOmitEmpty),
      Field("size", &T::Size, kOmitEmpty),
      Field("detail", &T::Detail, kOmitEmpty),
      Field("burial", &T::Burial, kOmitEmpty),
      Field("quotaOverflow", &T::QuotaOverflow, kOmitEmpty),
      Field("quotaEviction", &T::QuotaEviction, kOmitEmpty),
  };
};

// Summary is nested in Service, so naming it takes the complete class and a forward declaration
// would not do.
template <>
struct Schema<lifecycle::Service::Summary> {
  using T = lifecycle::Service::Summary;
  // With nothing buried, graves and graveBytes still appear as 0, but a graveQuotaBytes or
  // graveMaxBytes of 0 leaves no key.
  static constexpr auto fields = std::tuple{
      Field("tracked", &T::Tracked),
      Field("nextDue", &T::NextDue, kOmitEmpty),
      Field("graves", &T::Graves),
      Field("graveBytes", &T::GraveBytes),
      Field("graveQuotaBytes", &T::GraveQuotaBytes, kOmitEmpty),
      Field("graveMaxBytes", &T::GraveMaxBytes, kOmitEmpty),
      Field("quotaPendingCount", &T::QuotaPendingCount, kOmitEmpty),
      Field("nextPurge", &T::NextPurge, kOmitEmpty),
      Field("lifetime", &T::Lifetime),
  };
};

}  // namespace yeld::jsonio
