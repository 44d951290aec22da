// Daemon control from the other programs' side: the daemon's instance names, whether it runs and
// has finished starting, whether it is healthy, starting it (through the supervised login task
// when one is installed, otherwise directly) and waiting for health, detached one-off runs, and
// stopping it with a check that it ended cleanly. Control goes through the instance mutex, the
// supervisor events, marker files in the data directory and the daemon's process receipts,
// never through its pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/instance.h"
#include "errors/error.h"
#include "timeutil/time.h"

namespace yeld::app {

inline constexpr std::string_view kStopFile = "yeldd.stop";
inline constexpr std::string_view kPausedFile = "yeldd.paused";
inline constexpr std::string_view kProcessFile = "yeldd.process.json";
inline constexpr std::string_view kSupervisorFile = "yeldd.supervisor.json";
inline constexpr std::string_view kSupervisionFile = "yeldd.supervision.json";
inline constexpr std::string_view kDaemonLog = "yeldd.log";

// The health window after a launch or a login-task run.
inline constexpr std::chrono::milliseconds kHealthWindow{5000};

// The process receipt the daemon writes when its start-up is done and when it ends.
struct DaemonProcess {
  uint32_t PID = 0;
  uint64_t Created = 0;
  bool Closed = false;
  std::string Error;
};

// The supervisor's record of its launches.
struct Supervision {
  bool Open = false;
  bool Abandoned = false;
  std::vector<Time> Failures;
  std::string Reason;
  Time LastAttempt{};
  std::optional<int64_t> LastExitCode;
  bool LaunchFailed = false;
};

// "Local\Velmoria-yeldd-<SID>-<32 hex>" on Windows; on Linux the same form with the uid, whose
// lock file is named without the "Local\" namespace: "Velmoria-yeldd-<uid>-<32 hex>.lock".
Result<std::string> DaemonMutexName(const std::string& data_dir);

// The arguments that follow every mode flag given to yeldd: --home and the data directory, then
// --config-dir and the configuration directory when it can be determined.
std::vector<std::string> DaemonArgs(const std::string& data_dir);

// True when the instance mutex exists and can be opened; any failure gives false.
bool Running(const std::string& data_dir);
// Whether yeldd.paused exists.
Result<bool> Paused(const std::string& data_dir);
// Pauses (writes yeldd.paused, owner-only, and wakes a supervisor waiting out its backoff so it
// sees the pause at once) or resumes (removes the marker). The window and the tray both pause
// through this.
Error SetPaused(const std::string& data_dir, bool paused);
// yeldd(.exe) next to the running program, or "<file> not found next to <program>". The
// end-to-end tests run the programs from one folder and keep the daemon away with
// YELD_TEST_NO_DAEMON=1, which makes this fail as if it were missing.
Result<std::string> DaemonPath();
// Whether an installed, owned login task serves this data directory.
bool ResidentEnabled(const std::string& data_dir);

// Does nothing when a daemon runs; otherwise starts it (startAt with DaemonPath()).
Error Start(const std::string& data_dir);
Error startAt(const std::string& data_dir, const std::string& daemon_path);

// A detached one-round daemon (--once), and a detached daemon with any first argument.
Error RunOnce(const std::string& data_dir);
Error runDaemonFlag(const std::string& data_dir, const std::string& first);
// The running program again, detached, with exactly these arguments.
Error SpawnSelf(const std::vector<std::string>& args);

// Stop the supervisor and the resident and check that the resident ended cleanly.
Error Stop(const std::string& data_dir);
// Whether a supervisor or resident was running and has been stopped.
Result<bool> stopForHandoff(const std::string& data_dir);

// Whether the event named by the mutex name and suffix exists; when set, sets it.
Result<bool> signalSupervisor(const std::string& data_dir, std::string_view suffix, bool set);
// Appends "<local RFC 3339 time> supervisor: <error>" to yeldd.log; never fails.
void logSupervisionFailure(const std::string& data_dir, const Error& err);

// Whether a daemon exists and has finished starting, waiting up to timeout for it to finish.
Result<bool> waitDaemonStartup(const std::string& data_dir, std::chrono::milliseconds timeout);
// Nothing when the resident is healthy, else the reason.
Error checkResidentHealth(const std::string& data_dir);
// The resident's receipt when it describes a live process.
Result<DaemonProcess> residentProcessAlive(const std::string& data_dir);
// Probes health until it holds (confirmed once more 150 ms later) or window has passed. A
// positive pid names the launched child, whose end cuts the wait short.
Error waitResidentHealthy(const std::string& data_dir, std::chrono::milliseconds window,
                          uint32_t pid);

// One line describing a supervision problem, empty when there is none.
Result<std::string> SupervisorProblem(const std::string& data_dir);

// Reading and writing the daemon's records (the daemon writes them through these too).
Result<DaemonProcess> ReadDaemonProcess(const std::string& path);
Error WriteDaemonProcess(const std::string& path, const DaemonProcess& receipt);
Result<Supervision> ReadSupervision(const std::string& path);
// Compact JSON, written durably.
Error WriteSupervision(const std::string& path, const Supervision& record);

// ---------------------------------------------------------------------------------------------
// Seams. The operations below are held in one place so that tests, and the subsystems that
// arrive later (the scheduled tasks, the daemon's pipe), can replace them.

struct LoginTask {
  bool installed = false;
  std::string name;  // the task's name when installed
};

// The daemon's listing over its pipe, used by the health probe: an error that wraps
// ErrIPCUnavailable means the pipe could not be reached at all.
using ListFunc = std::function<Result<std::string>(const std::string& data_dir,
                                                   std::chrono::milliseconds timeout)>;
extern const Error ErrIPCUnavailable;  // "velmoria resident IPC unavailable"

// The daemon's rendered listing over its pipe within `timeout`; a pipe out of reach is an error
// that wraps ErrIPCUnavailable.
Result<std::string> ResidentList(const std::string& data_dir, const std::string& language,
                                 bool json, Duration stable_window,
                                 std::chrono::milliseconds timeout);

struct Ops {
  std::function<Result<platform::MutexWait>(const platform::ObjectName&, std::chrono::milliseconds)>
      wait_mutex = platform::WaitMutex;
  std::function<Error(const std::string& data_dir)> health = checkResidentHealth;
  std::function<Result<std::unique_ptr<platform::Process>>(const std::string&,
                                                           const std::vector<std::string>&)>
      start_detached = platform::StartDetached;
  // The login-task check and runner of the scheduled tasks.
  std::function<Result<LoginTask>(const std::string& data_dir, const std::string& daemon_path,
                                  const std::string& config_dir)>
      login_task;
  std::function<Error(const std::vector<std::string>& args, std::string* output)> run_task;
  ListFunc list;
};

// The operations in force (tests replace members and put them back).
Ops& ops();

}  // namespace yeld::app
