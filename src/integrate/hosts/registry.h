// The table of AI coding hosts the system can install itself into: each entry names a host, how
// it is integrated, its capability record (taken from the hook gateway) and the planners of its
// hooks, MCP entry and skill. The table is filled once, on first use, and only read afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/hook.h"
#include "integrate/engine/engine.h"
#include "procrun/env.h"

namespace yeld::i18n {
class Localizer;
}

namespace yeld::integrate::hosts {

using IntegrationMethod = std::string;
// The methods' texts, constants that need no code at start.
inline constexpr std::string_view kNativeHook = "原生 hook";
inline constexpr std::string_view kPlugin = "插件";
inline constexpr std::string_view kRulesAndMCP = "只有规则和 MCP";

// The hook command lines of one host.
struct Commands {
  std::string Native;      // the program quoted for the host's own shell, then "hook <host>"
  std::string POSIX;       // the WSL form of a Windows drive path; empty elsewhere
  std::string Executable;  // the program's absolute path
};

// The hook command lines for the program at executable. On Linux the path is written in double
// quotes for sh, so a path holding a character sh would read inside them is refused.
Result<Commands> MakeCommands(std::string_view executable, std::string_view host);

// A plan and the error beside it: on error the changes are the files as read.
struct Planned {
  Plan changes;
  Error err;
};

// One host. Every planner only reads: it returns the changes Apply would make, or an error with
// nothing to apply. An error that blocks::AsManual recognises is a step the user carries out by
// hand (its text is the whole instructions), not a failure of the set-up; a change with Manual
// set carries such steps inside a plan. Planning the same files twice gives the same plan, and a
// plan applied and planned again has nothing pending.
struct Agent {
  std::string Name;
  IntegrationMethod Method;
  hook::Capabilities Capabilities;
  // The host's hooks, plugin or rules; always set.
  std::function<Planned(const Scope&, const Commands&, bool uninstall)> Plan;
  // The "velmoria" MCP server entry running executable with the argument "mcp"; empty when the
  // host has no MCP planner.
  std::function<Planned(const Scope&, const std::string& executable, bool uninstall)> PlanMCP;
  // The skill; empty when the host has no skill planner (its Capabilities.Skill says why).
  std::function<Planned(const Scope&, bool uninstall)> PlanSkill;
};

// Adds an entry; an empty name, a missing Plan or a name already present ends the program.
void RegisterAgent(Agent agent);
// The entry of that name (a copy), or nothing; the table is complete on first use and never
// changes afterwards, so any thread may call these.
std::optional<Agent> LookupAgent(std::string_view name);
// Every entry by name in byte order.
std::vector<Agent> Agents();

// The change of the system's config.toml declaring the shell of a host whose hook events do not
// name one (codex, codebuddy, codebuddy-ide, minimax-code), for an installation with the delete
// guard to append to its plan: already declared, inferred and inserted, or (nothing to infer
// from) an unchanged change marked Manual and Implicit with the step; nothing for other hosts.
// A declaration is never overwritten, and uninstall leaves it.
std::optional<Planned> PlanShellDeclaration(const Scope& scope, std::string_view host);
// The declaration's state for the status listing and doctor: empty text for hosts without one
// of their own (codex included); warn when it is missing.
struct ShellDeclarationStatus {
  std::string text;
  bool warn = false;
  Error err;
};
ShellDeclarationStatus ShellDeclarationStatusFor(const i18n::Localizer* localizer, std::string_view host);

// The environment the planners read the hosts' folders from (the process's unless a test
// gives its own).
const procrun::Env& HostEnv();
void SetHostEnv(const procrun::Env* env);

// The instruction text every host's rules carry, and the digests of its earlier versions.
std::string_view InstructionText();
const std::vector<std::string>& EarlierInstructionDigests();

}  // namespace yeld::integrate::hosts
