// The daemon's supervisor: runs the resident as a child, restarts it 60 seconds after it fails,
// gives up after three failures within fifteen minutes (the crash budget), and ends when the
// resident ends normally, when the daemon is paused or when the stop command sets its event.
// Every decision is recorded in yeldd.supervision.json under yeldd.attempt.lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::supervisor {

inline constexpr std::string_view kAttemptLock = "yeldd.attempt.lock";
inline constexpr int kBudget = 3;
inline constexpr std::chrono::seconds kWindow{900};
inline constexpr std::chrono::milliseconds kRetryDelay{60000};

// One named event of the supervisor: its existence tells others that it is there, setting it
// (from another process) asks its creator to act. On Windows a named manual-reset event; on
// Linux a lock file held by its creator and a signal file beside it.
class Event {
 public:
  virtual ~Event() = default;
  virtual bool IsSet() = 0;
};

class Events {
 public:
  virtual ~Events() = default;
  // Creates the event "<daemon mutex name><suffix>", not set. When it exists already, nothing is
  // returned and existed is set.
  virtual Result<std::unique_ptr<Event>> Create(std::string_view suffix, bool* existed) const = 0;
  // Waits until either event is set or timeout has passed; true when one was set.
  virtual Result<bool> Wait(Event& a, Event& b, std::chrono::milliseconds timeout) const = 0;
};
// The platform's events of the data directory (inotify watches the signal files on Linux).
std::unique_ptr<Events> PlatformEvents(const std::string& data_dir);

// The resident could not be started at all; unwraps to the cause.
struct TrayLaunchError {
  Error cause;
  std::string Message() const { return "could not launch tray: " + cause.Message(); }
  std::vector<Error> Causes() const { return {cause}; }
};
// The resident ended with a non-zero exit status (-1 when it is unknown).
struct ExitStatusError {
  int code = -1;
  std::string Message() const { return "exit status " + std::to_string(code); }
};

// One run of the resident; blocks for its whole life.
using RunFunc = std::function<Error()>;

// Starts program with args and waits for it: a start failure is a TrayLaunchError, a non-zero
// status an ExitStatusError.
Error runTrayProcess(const std::string& program, const std::vector<std::string>& args);

struct Options {
  std::string data_dir;
  const Clock* clock = nullptr;    // the system's when null
  const Events* events = nullptr;  // PlatformEvents(data_dir) when null
  // The resident's run. When empty: program (the running program when empty) with --tray and
  // the daemon arguments, through runTrayProcess.
  RunFunc run;
  std::string program;
  std::chrono::milliseconds retry_delay = kRetryDelay;
};

// The --supervise mode.
Error RunSupervisor(const Options& options);
// The --managed mode: one attempt under the same budget with a resident run in this process.
Error ManagedTray(const Options& options);
// A starting resident forgets a "stopped" reason unless a supervisor's attempt holds the lock.
Error clearStoppedSupervisionReason(const std::string& data_dir);

// One attempt under yeldd.attempt.lock: what the record says before, the run, and its outcome.
Error managedAttempt(const std::string& data_dir, const Clock& clock, const RunFunc& run);

// Keeps the failures within the window before t; three or more abandon supervision.
void prune(app::Supervision& record, Time t);

}  // namespace yeld::supervisor
