/*
 * Works out how much longer a watched file must stay quiet, as durations and as texts.
 */
#include "core/ledger/stability.h"

#include <algorithm>
#include <chrono>

#include "core/lifespan/lifespan.h"

namespace yeld::ledger {

using namespace std::chrono_literals;

std::optional<Stability> WatchStatus(const ledger::Item& item, Time now, Duration stable_window) {
  if (item.Source != "watch" || !item.Kind.empty() || item.IsDir || !item.Watch ||
      IsZero(item.Watch->StableSince)) {
    return std::nullopt;
  }
  const Duration window = stable_window > Duration::zero() ? stable_window : Duration(600s);
  Stability s;
  s.StableWindow = lifespan::DurationText(window);
  s.StableAt = item.Watch->StableSince + window;
  Duration quiet = s.StableAt - now;
  if (quiet < Duration::zero()) quiet = Duration::zero();
  // With StableSince 10:00:00, a 600 s window and now 10:08:30.2, 89.8 s remain and round up to
  // 90, so an unfinished wait never shows as zero.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(quiet);
  s.QuietFor = lifespan::DurationText(secs);
  s.Window = window;
  s.Quiet = secs;
  // The later time wins; one already past becomes now.
  s.NextCheck = std::max(item.ExpiresAt, item.NextAttempt);
  if (s.NextCheck < now) s.NextCheck = now;
  return s;
}

}  // namespace yeld::ledger
