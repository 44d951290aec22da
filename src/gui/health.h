// The health view's probes: every look at processes, the tray, the sign-in start and the disk is
// a function value, so that a program building the back end (and its tests) can replace any of
// them; the window fills the unset ones with the defaults of this platform.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/schedule/schedule.h"
#include "errors/error.h"
#include "i18n/localizer.h"

namespace yeld::gui {

// What the vault probe found; never sent to the page.
struct VaultHealth {
  std::string Path;  // the folder reported on
  bool Writable = false;
  uint64_t FreeBytes = 0;   // free to this user on the folder's volume
  uint64_t TotalBytes = 0;  // the volume's size
  std::string Error;        // why it is not writable
};

struct HealthHooks {
  std::function<bool()> DaemonSupported;
  std::function<bool(const std::string& data_dir)> DaemonRunning;
  std::function<Error(const std::string& data_dir)> StartDaemon;
  std::function<Error(const std::string& data_dir)> StopDaemon;
  std::function<Result<std::string>(const std::string& data_dir)> SupervisorProblem;
  std::function<bool(const std::string& data_dir)> ResidentAutostart;
  std::function<bool()> TraySupported;
  std::function<bool(const std::string& data_dir)> TrayRunning;
  std::function<Error(const std::string& data_dir)> StartTray;
  std::function<VaultHealth(const std::string& data_dir, const std::string& graveyard)> ProbeVault;
  std::function<Error(const std::string& folder)> OpenDir;
  // The light sign-in start as it is and as it would be (enable false: a removal plan, which
  // reads the current entry), and carrying out the enable.
  std::function<Result<app::schedule::AutostartPlan>(const std::string& data_dir, bool enable)>
      PlanAutostart;
  std::function<Error(const std::string& data_dir)> ApplyAutostart;
};

// Every function set in `from` replaces the one in `into`.
void overlayHealthHooks(HealthHooks& into, const HealthHooks& from);

// The platform's defaults.
bool defaultDesktopSession();
bool defaultTrayRunning(const std::string& data_dir);
// The probe's failures are worded by texts (English when not given).
VaultHealth defaultProbeVault(const std::string& data_dir, const std::string& graveyard,
                              const i18n::Localizer& texts = i18n::NewLocalizer(i18n::English));
Error openDirectoryOS(const std::string& folder);

// Why a folder that still carries the system's label (or may) is not dropped from the records.
std::string ownedLabelRefusal(const std::string& dir, const i18n::Localizer& texts);

// The first parent of the cleaned path that exists as a folder; the path as given when the walk
// reaches the top.
std::string nearestExistingDir(const std::string& path);

// The target folder of the vault probe and the path it reports; the error stands for a vault
// that cannot be written.
struct VaultTarget {
  std::string target, reported;
  Error err;
};
VaultTarget resolveVaultProbeTarget(const std::string& data_dir, const std::string& graveyard,
                                    const i18n::Localizer& texts);

// The policy id of "missing_watch_dirs:<id>", a decimal above 0 printed exactly so.
Result<int64_t> parseMissingWatchActionID(const std::string& action,
                                          const i18n::Localizer& texts = i18n::NewLocalizer(i18n::English));

}  // namespace yeld::gui
