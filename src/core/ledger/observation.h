// An agent's write, reported by a hook and queued in the data directory until the
// automatic-registration engine decides on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/fs/fs.h"
#include "core/ledger/records.h"
#include "errors/error.h"
#include "jsonio/timefmt.h"
#include "jsonio/types.h"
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
