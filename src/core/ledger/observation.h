// An agent's write, reported by a hook and queued in the data directory until the
// automatic-registration engine decides on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/fs/fs.h"
#include "core/ledger/records.h"
#include "errors/error.h"
#include "jsonio/codec.h"
#include "timeutil/time.h"

namespace yeld::ledger {

struct Observation {
  std::string Path;  // absolute
  std::string Host;
  std::string Event;
  std::string Project;
  std::string Session;  // required
  std::string Token;    // unique per observation; required
  std::optional<fs::Identity> Identity;
  Time ObservedAt{};  // required
  int64_t Attempts = 0;
  std::string LastError;  // at most 256 bytes

  friend bool operator==(const Observation&, const Observation&) = default;
};

// The queue report.
struct ObservationQueueStatus {
  int64_t Pending = 0;
  int64_t Dead = 0;
  int64_t Partial = 0;
  int64_t Invalid = 0;
  Time Oldest{};

  friend bool operator==(const ObservationQueueStatus&, const ObservationQueueStatus&) = default;
};

// "invalid queued observation": every content problem of a queue file wraps it.
extern const Error ErrInvalidQueuedObservation;

}  // namespace yeld::ledger

namespace yeld::jsonio {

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
  static constexpr auto fields = std::tuple{
      Field("pending", &T::Pending),
      Field("dead", &T::Dead),
      Field("partial", &T::Partial),
      Field("invalid", &T::Invalid),
      Field("oldest", &T::Oldest, kOmitZero),
  };
};

}  // namespace yeld::jsonio
