// When the daemon asks for a release check: 5 seconds after the resident starts and then every
// hour, and once at the end of a one-shot round when the cache is a day old. The check itself
// belongs to the self-update component, which the program fills in (`check` and `checked_at`).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "errors/context.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::daemon {

struct UpdateChecks {
  // One unforced check with checking enabled as given; unset: no checker is installed.
  std::function<Error(const Context&, const std::string& data_dir, bool enabled)> check;
  // The cache's checkedAt; none when missing.
  std::function<std::optional<Time>(const std::string& data_dir)> checked_at;
  std::function<Time()> now;
  std::chrono::milliseconds first{5000};
  std::chrono::milliseconds every{3600000};
};

// Starts the hourly task; the callback stops it and waits for its end.
std::function<void()> StartUpdateChecks(const Context& ctx, const std::string& data_dir,
                                        const UpdateChecks& checks);
// One check at the end of --once when the cache is at least a day old.
void CheckUpdatesOnce(const std::string& data_dir, const UpdateChecks& checks);

}  // namespace yeld::daemon
