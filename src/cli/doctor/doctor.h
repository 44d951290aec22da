// yeld doctor: checks the installation, the integrations into AI coding hosts, the data directory
// and the container engines without changing them, prints a short summary (or every check, or
// JSON) and writes the full result as an HTML report that the ledger buries a day later.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/schedule/schedule.h"
#include "cli/cmdutil/cmdutil.h"
#include "cli/command/command.h"
#include "core/extres/extres.h"
#include "doctor/check.h"
#include "doctor/summary.h"
#include "hook/hook.h"
#include "timeutil/time.h"

namespace yeld::cli::doctor {

// What the checks reach the platform and the application layer through; tests replace them.
struct Ops {
  std::function<Time()> now;
  // "yeld" as PATH finds it.
  std::function<Result<std::string>(const procrun::Env&)> lookPath;
  std::function<bool(const std::string& data_dir)> running;
  std::function<bool()> scheduleInstalled;
  std::function<app::schedule::Target()> scheduleTarget;
  std::function<bool(const std::string& data_dir)> scheduleServes;
  // The command that starts the daemon at sign-in, empty when none.
  std::function<std::string(const std::string& data_dir)> autostart;
  // Whether the sign-in start is this installation's verified login task or unit.
  std::function<bool(const std::string& data_dir)> supervised;
  // The light sign-in start this installation writes (or the error of planning it).
  std::function<Result<std::string>(const std::string& data_dir)> wantedStart;
  std::function<Result<std::string>(const std::string& data_dir)> supervisorProblem;
  // The container providers; empty to use the opened service's.
  std::function<std::vector<std::shared_ptr<const extres::Provider>>()> providers;
  std::function<Error(const std::string& path)> open;
};
Ops& ops();

// The inspection of the agent hosts, made once per run.
struct AgentStatus {
  std::string installation;
  std::string detail;
  hook::Capabilities capabilities;
};
struct GuardStatus {
  std::string text;
  bool attention = false;
};
class AgentInspection {
 public:
  virtual ~AgentInspection() = default;
  virtual std::pair<bool, Error> Present(const std::string& agent) = 0;
  virtual Result<AgentStatus> Inspect(const std::string& agent) = 0;
  // The delete-guard line of the host as set-up would plan it.
  virtual Result<GuardStatus> Guard(const std::string& agent) = 0;
  virtual std::string CapabilityText(const hook::Capabilities& capabilities) = 0;
};
// Every known host name, sorted.
std::vector<std::string> AgentNames();
std::unique_ptr<AgentInspection> NewAgentInspection(const i18n::Localizer& loc,
                                                    const cmdutil::Executable& executable,
                                                    const std::string& data_dir,
                                                    const procrun::Env& env);

// The ordered list of checks of one run.
std::vector<::yeld::doctor::Check> Diagnose(const ::yeld::doctor::Diagnostics& d, Time now,
                                            const cmdutil::Executable& executable,
                                            const std::vector<std::string>& agents,
                                            std::string_view version, const IO& io);

// hosts absent: every known host. version is the program's, as the report shows it.
std::unique_ptr<Command> NewCmdWithAgents(cmdutil::Executable executable,
                                          std::optional<std::vector<std::string>> hosts,
                                          std::string version);
std::unique_ptr<Command> NewCmd(std::string version);

}  // namespace yeld::cli::doctor
