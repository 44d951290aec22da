// How far a watched file is from counting as stable, as the listings and the watch's checks
// tell it.
#pragma once

#include <optional>
#include <string>

#include "core/ledger/records.h"
#include "timeutil/time.h"

namespace yeld::ledger {

// How far a watched file is from counting as stable.
struct Stability {
  std::string StableWindow;  // a duration text such as 10m0s
  std::string QuietFor;      // the time still needed, whole seconds, such as 1m30s
  Time StableAt{};
  Time NextCheck{};
  // The same two durations, for texts that people read (LifespanText).
  Duration Window{};
  Duration Quiet{};
};

// The watch status of an item at now: present only for a file registered by a folder policy
// whose stability window has begun. A window of zero or less means 600 seconds.
std::optional<Stability> WatchStatus(const ledger::Item& item, Time now, Duration stable_window);

}  // namespace yeld::ledger
