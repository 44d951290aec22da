// Pi and OMP: one bridge-based extension (which finds out at load time which host loaded it) with
// each host's own runtime settings, a host-named block in AGENTS.md, and the mcp.json entry the
// two share, removed only with its last owner.
#include "integrate/blocks/mcp.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/plugin_payload.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate::hosts {
namespace {

Result<std::string> piHostDir(const Scope& scope, const std::string& host) {
  if (!scope.Global) {
    if (!pathutil::IsAbs(scope.Project)) return Fail(Errorf("{} installation needs an absolute project root", host));
    return Join(scope.Project, "." + host);
  }
  return UserDir(host);
}

Planned planPiHost(const Scope& scope, const std::string& host, const Commands& commands, bool uninstall) {
  auto root = piHostDir(scope, host);
  if (!root) return {{}, root.error()};
  auto payload = PlanPlugin(scope, *root, host, "pi-omp-extension", payloads::kPiPath, "extensions/velmoria.ts",
                            commands.Executable, uninstall);
  if (!payload) return {{}, payload.error()};
  Read block = PlanPluginRules(scope, Join(scope.Global ? *root : scope.Project, "AGENTS.md"), host, uninstall);
  if (block.err) return {{block.change}, block.err};
  auto ordered = OrderManagedInstallation(*payload, {block.change}, uninstall);
  if (!ordered) return {{}, ordered.error()};
  return {*ordered, Error()};
}

Planned planPiMCP(const Scope& scope, const std::string& executable, const std::string& host, bool uninstall) {
  auto root = piHostDir(scope, host);
  if (!root) return {{}, root.error()};
  std::string file = Join(*root, "mcp.json");
  std::string owners = file + ".velmoria-owners";
  for (const std::string& f : {file, owners}) {
    if (Error err = CheckInside(scope, *root, {f, f + ".bak", f + ".velmoria-asset"})) return {{}, err};
  }
  blocks::MCPConfigTarget target{"json", {"mcpServers"}, blocks::CommandArgsMCP()};
  Read r = blocks::PlanMCPConfig(scope, file, target, executable, uninstall);
  if (r.err) return {{r.change}, r.err};
  auto shared = PlanSharedMCP(scope, r.change, host, "json", uninstall);
  if (!shared) return {{r.change}, shared.error()};
  return {*shared, Error()};
}

void registerPiHost(const std::string& host) {
  Agent a;
  a.Name = host;
  a.Method = kPlugin;
  if (auto gateway = hook::Lookup(host)) a.Capabilities = gateway->Capabilities;
  hook::Capabilities& c = a.Capabilities;
  const bool omp = host == "omp";
  c.DeleteGuard.Detail = omp ? "tool_call block/reason; requires YELD_OMP_LOCAL=1 and YELD_OMP_SHELL=bash or powershell "
                               "after verifying the backend"
                             : "tool_call block/reason; requires YELD_PI_LOCAL=1 and YELD_PI_SHELL=bash or powershell "
                               "after verifying the backend";
  c.WriteObservation.Detail = omp ? "Successful local write/edit tool_result; requires YELD_OMP_LOCAL=1; passive "
                                    "additionalContext; apply_patch is skipped"
                                  : "Successful local write/edit tool_result; requires YELD_PI_LOCAL=1; passive "
                                    "content delivery; apply_patch is skipped";
  c.SessionStart.Detail = omp ? "session_start uses stable sessionManager id and passive sendMessage; local backend "
                                "attestation required"
                              : "session_start uses stable sessionManager id and passive sendMessage with "
                                "triggerTurn:false; local backend attestation required";
  c.Stop.Detail = omp ? "agent_end and main-session session_stop map to silent Stop"
                      : "agent_end and agent_settled map to silent Stop; local backend attestation required";
  c.SessionEnd.Detail = "session_shutdown maps to silent SessionEnd with a 1.2-second subprocess budget";
  c.Context.Detail = omp ? "tool_result.additionalContext and session_start sendMessage with triggerTurn:false"
                         : "Passive tool_result content and session_start sendMessage";
  c.MCP = hook::Support{hook::SupportLevel::kSupported,
                        omp ? "Native user/project mcp.json; default profile with shared Pi/OMP ownership"
                            : "Native user/project mcp.json with shared Pi/OMP ownership",
                        {},
                        {}};
  c.Skill = omp ? hook::Support{hook::SupportLevel::kLimited,
                                "Shared .agents/skills; user discovery requires the agents provider enabled", {}, {}}
                : hook::Support{hook::SupportLevel::kSupported, "Shared .agents/skills at user and project scope", {}, {}};
  a.Plan = [host](const Scope& s, const Commands& commands, bool uninstall) {
    return planPiHost(s, host, commands, uninstall);
  };
  a.PlanMCP = [host](const Scope& s, const std::string& executable, bool uninstall) {
    return planPiMCP(s, executable, host, uninstall);
  };
  a.PlanSkill = HostSkillPlanner(a.Name);
  RegisterAgent(std::move(a));
}

}  // namespace

void RegisterPiAndOMP() {
  registerPiHost("pi");
  registerPiHost("omp");
}

}  // namespace yeld::integrate::hosts
