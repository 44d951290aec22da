// yeld daemon: start, stop, enable and disable the background daemon of the current data
// directory, and show its state with the next expiry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/schedule/schedule.h"
#include "cli/cmdutil/cmdutil.h"
#include "cli/command/command.h"

namespace yeld::cli::daemon {

// What the command reaches the daemon control and the scheduler through; tests replace them.
struct Ops {
  std::function<bool(const std::string& data_dir)> running;
  std::function<Error(const std::string& data_dir)> start;
  std::function<Result<bool>(const std::string& data_dir)> stop;
  std::function<std::string(const std::string& data_dir)> autostart;
  std::function<Error(const std::string& data_dir, bool enable)> set_autostart;
  std::function<Result<app::schedule::AutostartPlan>(const std::string& data_dir, bool set)>
      plan_autostart;
  std::function<Error(const std::string& data_dir)> install_schedule;
  std::function<Error(const std::string& data_dir)> remove_schedule;
  std::function<bool()> schedule_installed;
  std::function<app::schedule::Target()> schedule_target;
  std::function<bool(const std::string& data_dir)> schedule_serves;
  std::function<std::string(const std::string& data_dir)> preview_removal;
  std::function<bool(const std::string& data_dir)> resident_enabled;
};
Ops& ops();

std::unique_ptr<Command> NewCmdWithExecutable(cmdutil::Executable executable);
std::unique_ptr<Command> NewCmd();

}  // namespace yeld::cli::daemon
