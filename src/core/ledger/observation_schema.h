// The JSON field tables of queued observations and the queue status.
#pragma once

#include "core/ledger/observation.h"
#include "core/ledger/records_schema.h"
#include "jsonio/codec.h"

namespace yeld::jsonio {

// The four members written whatever they hold, path, session, token and observedAt, are the ones
// validateObservation demands; the others are left out when empty, so an observation never retried
// has no attempts or lastError.
template <>
struct Schema<ledger::Observation> {
  using T = ledger::Observation;
  static constexpr auto fields = std::tuple{
      Field("path", &T::Path),
      Field("host", &T::Host, kOmitEmpty),
      Field("event", &T::Event, kOmitEmpty),
      Field("project", &T::Project, kOmitEmpty),
      Field("session", &T::Session),
      Field("token", &T::Token),
      Field("identity", &T::Identity, kOmitEmpty),
      Field("observedAt", &T::ObservedAt),
      Field("attempts", &T::Attempts, kOmitEmpty),
      Field("lastError", &T::LastError, kOmitEmpty),
  };
};

template <>
struct Schema<ledger::ObservationQueueStatus> {
  using T = ledger::ObservationQueueStatus;
  // The counts are written even at zero; only oldest can be missing, when InspectObservations
  // found nothing to date.
  static constexpr auto fields = std::tuple{
      Field("pending", &T::Pending),
      Field("dead", &T::Dead),
      Field("partial", &T::Partial),
      Field("invalid", &T::Invalid),
      Field("oldest", &T::Oldest, kOmitZero),
  };
};

}  // namespace yeld::jsonio
