// Sign-in start and scheduled runs of the daemon. Two things keep it working without a user
// starting it: the runner ("Velmoria Runner"), which runs `yeldd --once` every five minutes (every
// hour when the login start exists) and at sign-in, and the login start of one data directory,
// which starts the resident at sign-in. On Windows these are Task Scheduler tasks registered
// through schtasks with the task XML below, and the light sign-in start is a Run value; on Linux
// they are systemd user units (a timer with its service, and a service) where a user manager runs,
// and the light sign-in start is an XDG autostart entry.
//
// Nothing that is not provably this installation's is changed or removed: a unit, entry or task
// whose text differs from what this installation writes is preserved and reported.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/daemon.h"
#include "errors/error.h"
#include "procrun/env.h"
#include "procrun/procrun.h"
#include "timeutil/time.h"

namespace yeld::app::schedule {

inline constexpr std::string_view kRunnerName = "Velmoria Runner";

// No systemd user manager runs: there is no runner and no supervised login start.
extern const Error ErrNoUserManager;  // "no systemd user manager runs for this user"

// "Velmoria-" and the first 16 bytes of the SHA-256 of the cleaned data directory (upper-cased
// where names ignore case), in lower-case hexadecimal.
std::string startupName(const std::string& data_dir);
// startupName + " Resident".
std::string LoginTaskName(const std::string& data_dir);

// ---- Task Scheduler definitions (pure text).

std::string xmlText(std::string_view text);
// "PT1H" for an hour or more, else "PT<minutes>M".
std::string taskIntervalText(std::chrono::minutes interval);
// The runner definition; config_dir may be empty (then only --home is passed).
std::string taskXMLInterval(const std::string& daemon, const std::string& data_dir,
                            const std::string& config_dir, const std::string& account,
                            const Civil& start, std::chrono::minutes interval);
std::string loginTaskXML(const std::string& daemon, const std::string& data_dir,
                         const std::string& config_dir, const std::string& sid);
// The text of Triggers/TimeTrigger/StartBoundary, empty when absent.
std::string taskStartBoundary(std::string_view xml);

// ---- systemd user units and the XDG autostart entry (pure text).

// One ExecStart argument: quoted, with \ and " escaped and % and $ doubled.
std::string systemdQuote(std::string_view arg);
// One Exec argument of a desktop entry: quoted, with ", `, $ and \ escaped and % doubled.
std::string desktopQuote(std::string_view arg);

inline constexpr std::string_view kRunnerService = "velmoria-runner.service";
inline constexpr std::string_view kRunnerTimer = "velmoria-runner.timer";
// The resident's unit of a data directory: the lower-cased startup name and "-resident.service".
std::string residentUnitName(const std::string& data_dir);

std::string runnerServiceUnit(const std::string& daemon, const std::string& data_dir,
                              const std::string& config_dir);
std::string runnerTimerUnit(std::chrono::minutes interval);
std::string residentServiceUnit(const std::string& daemon, const std::string& data_dir,
                                const std::string& config_dir);
std::string autostartEntry(const std::string& daemon, const std::string& data_dir,
                           const std::string& config_dir);

// ---- The platform's scheduler.

struct Ops {
  // Runs systemctl (Linux) or schtasks (Windows) with the arguments; the replaceable runner that
  // tests put in place of the real program.
  std::function<procrun::Output(const std::vector<std::string>& args)> run;
  // The environment the folders are read from.
  const procrun::Env* env = nullptr;
  // The current user as the task definitions name it (Windows).
  std::function<Result<std::string>()> account;
  std::function<Result<std::string>()> sid;
  std::function<Time()> now;
  // The daemon program beside the running program (DaemonPath) and the running program.
  std::function<Result<std::string>()> daemon_path;
  std::function<Result<std::string>()> self;
};
Ops& ops();

// Registers the runner, or brings an owned runner to the current interval.
Error InstallSchedule(const std::string& data_dir);
// Removes the runner when it is this installation's.
Error RemoveSchedule(const std::string& data_dir);
// The runner as this system's scheduler names it: the task's name on Windows, the systemd timer
// on Linux.
std::string RunnerName();
// What `daemon enable` sets up, in the words of this system: its help line.
std::string EnableSummary();
// The runner's command line as its task or unit writes it.
std::string RunnerCommandLine(const std::string& daemon, const std::string& data_dir,
                              const std::string& config_dir);
// The removal preview: one line, possibly with a second, indented one.
std::string PreviewScheduleRemoval(const std::string& data_dir);
bool ScheduleInstalled();
// schtasks' output as UTF-8: it writes UTF-16, or text in the console's code page.
std::string schtasksText(std::string_view bytes);
// The runner's command line, with the error "scheduled task is disabled" when it is installed
// but would not run; an empty line and "not installed" when it is absent.
struct Target {
  std::string line;
  Error err;
};
Target ScheduleTarget();
// Whether the runner is enabled and its --home names the data directory.
bool ScheduleServes(const std::string& data_dir);
// The --home value of a runner's arguments (the program first), when they hold nothing but
// --once, --home and --config-dir, in either flag form; empty otherwise.
std::string runnerHome(const std::vector<std::string>& args);

// The login start of the data directory when it exists and is this installation's; not
// installed when absent; an error when one exists that cannot be verified.
Result<LoginTask> installedLoginTask(const std::string& data_dir, const std::string& daemon,
                                     const std::string& config_dir);
// Runs the login start (the daemon control's task runner).
Error runLoginTask(const std::vector<std::string>& args, std::string* output);

// Turns the supervised sign-in start on (retiring the light one) or off (removing both).
Error SetAutostart(const std::string& data_dir, bool enable);
// The command line that starts the daemon at sign-in for the data directory, or empty.
std::string Autostart(const std::string& data_dir);
// The light sign-in start as it is and as it would be set: for the enable and disable previews.
struct AutostartPlan {
  std::string name;
  std::string before;  // empty when absent
  std::string after;   // empty when removing
  bool pending = false;
};
Result<AutostartPlan> PlanAutostart(const std::string& data_dir, bool set);

// Whether the light sign-in start is a Run value (Windows) rather than an autostart entry.
bool LightStartIsRunValue();

// Puts the login-task check and runner into the daemon control's operations.
void Wire();

// Makes sure a daemon will sweep and purge the data directory after something was registered or
// buried: nothing when one runs or the scheduled runner serves it, else one is started. True when
// this call started it. The commands (through cli::cmdutil) and the MCP tools call it.
Result<bool> EnsureDaemon(const std::string& data_dir);

}  // namespace yeld::app::schedule
