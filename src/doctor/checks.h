// The doctor's checks that look at the installation and the data. Each takes the facts it
// judges (read by the caller through the operations that tests replace) and gives its record;
// none writes or repairs anything, and a check that cannot do its work still gives its record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/extres/extres.h"
#include "core/ledger/state.h"
#include "doctor/check.h"
#include "doctor/summary.h"
#include "timeutil/time.h"
#include "update/release.h"

namespace yeld::doctor {

// "path": the running program against the "yeld" that PATH finds.
Check CheckPath(const Diagnostics& d, const Result<std::string>& executable,
                const Result<std::string>& found,
                const std::function<Result<bool>(const std::string&, const std::string&)>& same);

// "yeldd": the daemon beside the program. The companion's path and the error go to "gui".
struct Companion {
  Check check;
  std::string path;
  Error err;
};
Companion CheckCompanion(const Diagnostics& d, const Result<std::string>& executable,
                         const std::string& daemon_name);
// "gui": the window program beside the daemon, with their versions when both are known.
Check CheckGUI(const Diagnostics& d, const Companion& daemon, const std::string& gui_name,
               const std::function<std::string(const std::string&)>& version);

// "start-menu" or "desktop": the location's shortcuts that exist, in search order, against the
// window program beside the running one.
struct ShortcutCandidate {
  std::string path, target;
};
struct ShortcutFacts {
  Result<std::vector<ShortcutCandidate>> found;
  std::string expected;
  std::function<bool(const std::string&, const std::string&)> same;
  // Why the receipt does not vouch for the shortcut; no error when it does.
  std::function<Error(const std::string& path)> receipt;
};
Check CheckShortcut(const Diagnostics& d, std::string location, const ShortcutFacts& f);

// "context-menu": the file managers' actions, as the desktop inspection found them.
struct MenuFacts {
  Error err;
  std::string state;  // "installed, current", "installed, outdated", "not installed", "unavailable"
  std::vector<std::string> paths, stale;
  // Explorer's classic menu in the registry (Windows) rather than file-manager actions, and
  // the program its commands must run.
  bool registry = false;
  std::string executable;
  // Windows: the report of the installed Explorer menu, which decides the check.
  struct WindowsMenu {
    bool installed = false, current = false, languageMismatch = false;
    // The classic menu current on Windows 11 only because developer mode is off.
    bool classicForDeveloperMode = false;
    std::string detail;
  };
  std::optional<WindowsMenu> windows;
};
Check CheckContextMenu(const Diagnostics& d, const MenuFacts& f);

// "explorer": the folder labels' settings, the folders recorded as labelled, and those that
// explorer.log names more than once.
Check CheckExplorer(const Diagnostics& d, const config::Loaded& config,
                    const Result<std::vector<std::string>>& targets, const std::string& data_dir);

// "tray-icon" and "taskbar".
std::vector<Check> CheckIcons(const Diagnostics& d, const config::Loaded& config);
// "update", always INFO.
Check CheckUpdate(const Diagnostics& d, const config::Loaded& config, const update::Cache& cache,
                  const Error& cache_err, std::string_view version);

// "runner": the scheduled runner (a systemd user timer on Linux) or a running resident.
struct RunnerFacts {
  bool running = false;
  bool installed = false;
  std::string line;  // the runner's command line
  Error lineErr;     // reading it failed, or it is disabled (disabled set)
  bool disabled = false;
  bool serves = false;
  bool timer = false;  // the runner is a systemd timer (texts name it so)
  std::string daemonName;
};
Check CheckRunner(const Diagnostics& d, const RunnerFacts& f);

// "tray-startup": the sign-in start of the daemon for this data directory.
struct StartupFacts {
  std::string login;          // the command that starts the daemon at sign-in; empty if none
  bool supervised = false;    // it is the verified login task or unit of this installation
  Result<std::string> wanted;  // the light start this installation writes, or why it cannot
  bool daemonEnable = false;  // the start is made by yeld daemon enable
};
Check CheckStartup(const Diagnostics& d, const StartupFacts& f);

// "store", "trust" and "config": a read that worked, or its error.
Check CheckStore(const Diagnostics& d, const Error& err);
Check CheckTrust(const Diagnostics& d, const Error& err);
Check CheckConfig(const Diagnostics& d, const Error& err);

// "graveyard-recovery": one grave needing attention per entry, "<manifest> (<status>)[: error]".
struct PendingEntry {
  std::string manifest;
  std::string status;
  std::string error;
};
Check CheckRecovery(const Diagnostics& d, const std::vector<PendingEntry>& pending,
                    const Error& err);

// "project-rules": no record outside a Git project or without a rules file.
struct ProjectRulesFacts {
  Error cwdErr;
  Error findErr;
  bool found = false;
  std::string status;  // the rules file's state
  Error loadErr;
};
std::optional<Check> CheckProjectRules(const Diagnostics& d, const ProjectRulesFacts& f);

// "hook-log": error lines of hook.log.1 and hook.log in [now - 24 h, now].
Check CheckHookLog(const Diagnostics& d, const std::string& data_dir, Time now);
// "hook-queue".
Check CheckHookQueue(const Diagnostics& d, const ledger::ObservationQueueStatus& status,
                     const Error& err, Time now);
// "slow-git": Git verification timeouts in audit.jsonl.1 and audit.jsonl in the last 24 hours.
Check CheckSlowGit(const Diagnostics& d, const std::string& data_dir, Time now);
// "registration-identities".
Check CheckIdentities(const Diagnostics& d, const std::vector<ledger::Event>& events,
                      const Error& err);

// "watch": the folder policies of the state (absent with its error when it was not read).
struct WatchResolution {
  Error err;
  std::vector<WatchSkipEntry> skips;
};
Check CheckWatches(const Diagnostics& d, const ledger::State* state, const Error& state_err,
                   Time now,
                   const std::function<WatchResolution(const ledger::WatchPolicy&)>& resolve);
bool AwaitingStability(const ledger::Item& item, Time now);

// "data": the data directory can be used by this account: on Linux its owner and mode, the
// sessions folder, store.lock and the daemon's socket; on Windows creation access.
Check CheckData(const Diagnostics& d, const std::string& data_dir);

// The container providers' findings, each with its localised text where there is one.
Check ProviderCheck(const Diagnostics& d, const extres::DoctorCheck& c);

// "mcp" or "skill": the extension of "claude" and "codex" in the global scope.
struct ExtensionEntry {
  std::string agent;
  bool installed = false;
  bool current = false;
  std::string status;
  Error err;
};
Check CheckExtension(const Diagnostics& d, std::string_view kind,
                     const Result<std::string>& executable,
                     const std::vector<ExtensionEntry>& entries);

// "agents": how many hosts were skipped as not present.
Check CheckSkippedAgents(const Diagnostics& d, int64_t skipped);

// A check that this system cannot make here: INFO with the reason.
Check NotAvailable(const Diagnostics& d, std::string name);

// Whether registry changes can be made in a kernel transaction: probe is the outcome of the
// transaction probe (an empty transaction rolled back).
Check CheckRegistryTransactions(const Diagnostics& d, const Error& probe);

// Splits a command line written with double quotes and backslash escapes into its arguments.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

}  // namespace yeld::doctor
