// `yeld uninstall`: takes the system's integrations (global and the current Git project's) and
// background services (the scheduled runner, the sign-in start, the running daemon) and the
// folder policies off the machine for the current data directory; with --purge-data it also
// purges every grave and removes the files of the data directory the system provably owns.
// Everything is planned and printed first, and applied only once confirmed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/schedule/schedule.h"
#include "shellint/shellint.h"
#include "cli/cmdutil/cmdutil.h"
#include "cli/command/command.h"
#include "core/ledger/state.h"
#include "core/lifecycle/graves/pending_graves.h"
#include "core/lifecycle/model/service.h"
#include "integrate/engine/engine.h"

namespace yeld::cli::uninstall {

// The outside operations, replaceable in tests.
struct Dependencies {
  cmdutil::Executable executable;
  std::function<std::string(const std::string& data_dir)> previewSchedule;
  std::function<Error(const std::string& data_dir)> removeSchedule;
  // The sign-in start of the data directory planned off; fails for one another installation owns.
  std::function<Result<app::schedule::AutostartPlan>(const std::string& data_dir)> planStartup;
  std::function<Error(const std::string& data_dir)> removeStartup;
  std::function<Error(const std::string& data_dir)> stop;
};
Dependencies DefaultDependencies();

std::unique_ptr<Command> NewCmd();
std::unique_ptr<Command> newCmd(Dependencies deps);

// Everything the command will do, collected before anything is printed.
struct Integration {
  std::string scope;  // "global" or the project's root
  std::vector<std::string> agents;
  integrate::Plan changes;
};
struct Plan {
  const procrun::Env* env = nullptr;
  lifecycle::Service svc;
  ledger::State state;
  std::vector<lifecycle::PendingGrave> pending;
  std::string config;
  std::string schedule;
  std::vector<Integration> integrations;
  std::optional<app::schedule::AutostartPlan> startup;
  // The file managers' menu entries planned off, their receipts among them.
  integrate::Plan menu;
  // Explorer's menu keys planned off (Windows).
  shellint::RegistryChanges menuRegistry;
  // The tray's Run value (Windows) as planned away: deleted by compare-and-swap under the Run
  // key's lock before the login task goes.
  shellint::RegistryChanges runValue;
  // The folders recorded as carrying the system's label.
  std::vector<std::string> labels;
  std::string language;
};

// The data half (data.cc).
std::string DataSection(const i18n::Localizer& loc, const Plan& plan, bool purge);
Error PreflightData(const i18n::Localizer& loc, const Plan& plan, Output& out);
Error PurgeData(const i18n::Localizer& loc, const Plan& plan, Output& out);

}  // namespace yeld::cli::uninstall
