// The start-up routines of the host families and the planners they bind, one file per host.
#pragma once

#include <string>

#include "integrate/blocks/mcp.h"
#include "integrate/hosts/registry.h"

namespace yeld::integrate::hosts {

// These take nothing and return nothing. RegisterHermes shows the shape of one: it fills an Agent
// with a name, a method, capabilities and planner functions, then hands it to RegisterAgent, after
// which LookupAgent can find the host by its name.
void RegisterClaudeAndCodex();
void RegisterKimiAndVibe();
void RegisterCursorAndGemini();
void RegisterCopilot();
void RegisterCline();
void RegisterKiloCode();
void RegisterOpenCode();
void RegisterDroidTraeAntigravity();
void RegisterPiAndOMP();
void RegisterOpenClaw();
void RegisterRulesHosts();
void RegisterWorkBuddy();
void RegisterZCode();
void RegisterQoderAndLingma();
void RegisterCodeBuddy();
void RegisterHermes();
void RegisterMiniMax();
void RegisterDeepSeek();

// In the planners below, uninstall turns the same function from installing to removing, so both
// directions work from one set of arguments. A Planned carries a change list and an error side by
// side; test the error before using the changes.
Planned PlanClaudeExec(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanClaude(const Scope& scope, const std::string& command, bool uninstall);
// Takes two command strings where PlanClaude takes one. Both are plain std::string, so swapping
// command and windows compiles without a warning.
Planned PlanCodex(const Scope& scope, const std::string& command, const std::string& windows,
                  bool uninstall);
// The MCP entry of claude or codex.
Planned PlanMCP(const Scope& scope, const std::string& host, const std::string& executable,
                bool uninstall);
// Like PlanMCP, this picks its host by string. The Result holds either a path or an error and has
// to be tested before it is dereferenced.
Result<std::string> MCPPath(const Scope& scope, const std::string& host);
// From here on the hook planners take the whole Commands value, while their MCP twins take a bare
// executable path.
Planned PlanKimi(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanKimiMCP(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanVibe(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanVibeMCP(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanCopilot(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanCopilotMCP(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanDroid(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanDroidMCP(const Scope& scope, const std::string& executable, bool uninstall);
// The one planner taking Commands that also needs a name; PlanTraeMCP has no such argument.
Planned PlanTrae(const Scope& scope, const std::string& name, const Commands& commands, bool uninstall);
Planned PlanTraeMCP(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanAntigravity(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanAntigravityMCP(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanCursor(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanCursorMCP(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanGemini(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanGeminiMCP(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanCline(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanClineMCP(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanKiloCode(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanKiloCodeMCP(const Scope& scope, const std::string& executable, bool uninstall);
Planned PlanOpenCode(const Scope& scope, const Commands& commands, bool uninstall);
Planned PlanOpenCodeMCP(const Scope& scope, const std::string& executable, bool uninstall);

// Returned by value, so a caller may keep or change its codec without touching another's.
blocks::MCPEntryCodec CopilotMCP();

// The skill planner of a host whose skill is planned by the table in skills.cc; empty for others.
std::function<Planned(const Scope&, bool)> HostSkillPlanner(std::string_view host);

// The shared helpers of the planners.
Result<std::string> UserDir(std::string_view host);
// Every path and its ".bak" sibling lies inside the project.
Error InsideProject(const Scope& scope, const std::vector<std::string>& paths);
// Joins exactly two parts. For three or more, hermes.cc uses pathutil::Join, which takes a list.
std::string Join(std::string_view a, std::string_view b);

}  // namespace yeld::integrate::hosts
