// The hooks of a native-hook host as data: its folder, its hook file and that file's layout, how
// one handler looks, whether it can carry the delete guard and which instruction file takes the
// rule block. plan turns it into the host's changes; the helpers are shared by hosts whose
// planners are their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/mcp.h"
#include "integrate/engine/engine.h"

namespace yeld::integrate::blocks {

struct HookCommands {
  std::string Native, POSIX, Executable;
};

using HandlerRenderer = std::function<Result<std::string>(const HookCommands&, const std::string& event)>;
using RulesPlanner = std::function<Result<Plan>(const Scope&, const std::string& folder, const Change& hooks,
                                                bool uninstall)>;

struct HookAdapter {
  std::function<Result<std::string>(const Scope&)> directory;
  std::string file;
  std::string unsupportedGuard;
  HookConfig config;
  bool eventsAccepted = false;  // owned commands may carry --event with a registered event
  std::vector<HookRegistration> uninstallRegistrations;
  std::string guardEvent;
  HandlerRenderer handler;
  std::function<Error(const Change&)> check;
  std::string rules;
  bool rulesAtProjectRoot = false;
  RulesPlanner planRules;
  // The instruction text of the rule block.
  std::function<std::string_view()> text;

  Result<Plan> plan(const Scope& scope, const HookCommands& commands, bool uninstall) const;
  Result<HookConfig> hooks(const Scope& scope, const HookCommands& commands, bool uninstall) const;
};

Error RejectUnsupportedGuard(const Scope& scope, bool uninstall, const std::string& refusal);
Error NonemptyConfig(const Change& read);
// The PowerShell call form ("& " in front) on Windows; a POSIX shell runs the line as it is.
std::string PowershellHookCommand(std::string_view command, PathRules rules = HostPathRules());
Error HookVersion(const std::string& host, const Change& planned);
Result<Plan> PlanHookRules(const Scope& scope, const std::string& path, std::string_view text, Plan hooks,
                           bool uninstall);
Result<Plan> PlanNonemptyMCP(const Scope& scope, const std::string& path, const std::string& format,
                             const std::vector<std::string>& serverPath, const MCPEntryCodec& codec,
                             const std::string& executable, bool uninstall);
Error CheckPlannedOriginal(const Plan& planned, const Change& first);
// A handler made from template (raw JSON object) with "command" set to the native command, its
// members in name order.
HandlerRenderer NativeHookHandler(std::string templ, bool powershell);
// An object's members in byte order of their names, compact.
std::string SortedObject(const Object& object);

}  // namespace yeld::integrate::blocks
