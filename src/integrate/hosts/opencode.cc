// OpenCode: the bridge-based plugin in the OpenCode folder's plugins with its runtime settings,
// the host-named block in AGENTS.md, and the MCP entry as a command array in the one
// configuration layer there is.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "integrate/blocks/mcp.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/plugin_payload.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

Result<std::string> openCodeDir(const Scope& scope) {
  if (!scope.Global) {
    if (!pathutil::IsAbs(scope.Project)) return Fail(Error("OpenCode installation needs an absolute project root"));
    return Join(scope.Project, ".opencode");
  }
  userdirs::Dir dir = userdirs::OpenCodeDir(HostEnv());
  if (dir.err) return Fail(dir.err);
  return dir.path;
}

Result<std::string> openCodeMCPPath(const Scope& scope) {
  auto root = openCodeDir(scope);
  if (!root) return root;
  std::vector<std::string> candidates;
  if (scope.Global) {
    userdirs::Dir override = userdirs::OpenCodeConfigOverride(HostEnv());
    if (override.err) return Fail(override.err);
    if (!override.path.empty()) return override.path;
    candidates = {Join(*root, "opencode.json"), Join(*root, "opencode.jsonc")};
  } else {
    candidates = {Join(scope.Project, "opencode.json"), Join(scope.Project, "opencode.jsonc"),
                  Join(*root, "opencode.json"), Join(*root, "opencode.jsonc")};
  }
  std::vector<std::string> existing;
  for (const std::string& c : candidates) {
    Read r = ReadIntegrationChange(scope, c);
    if (r.err) return Fail(r.err);
    if (r.change.existed) existing.push_back(c);
  }
  if (existing.size() > 1) {
    return Fail(Errorf("OpenCode has multiple configuration layers [{}]; select the intended MCP layer manually to "
                       "avoid shadowing",
                       fmt::join(existing, " ")));
  }
  if (existing.size() == 1) return existing[0];
  return candidates[0];
}

}  // namespace

Planned PlanOpenCode(const Scope& scope, const Commands& commands, bool uninstall) {
  auto root = openCodeDir(scope);
  if (!root) return {{}, root.error()};
  auto payload = PlanPlugin(scope, *root, "opencode", "opencode-plugin", payloads::kOpenCodePath,
                            "plugins/velmoria.ts", commands.Executable, uninstall);
  if (!payload) return {{}, payload.error()};
  std::string rules = Join(scope.Global ? *root : scope.Project, "AGENTS.md");
  Read block = PlanPluginRules(scope, rules, "opencode", uninstall);
  if (block.err) return {{block.change}, block.err};
  auto ordered = OrderManagedInstallation(*payload, {block.change}, uninstall);
  if (!ordered) return {{}, ordered.error()};
  return {*ordered, Error()};
}

Planned PlanOpenCodeMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto path = openCodeMCPPath(scope);
  if (!path) return {{}, path.error()};
  std::string folder = pathutil::Dir(*path);
  if (Error err = CheckInside(scope, folder, {*path, *path + ".bak"})) return {{}, err};
  blocks::MCPConfigTarget target{"jsonc", {"mcp"}, blocks::CommandArrayMCP()};
  Read r = blocks::PlanMCPConfig(scope, *path, target, executable, uninstall);
  if (r.err) return {{r.change}, r.err};
  return {{r.change}, Error()};
}

void RegisterOpenCode() {
  Agent a;
  a.Name = "opencode";
  a.Method = kPlugin;
  if (auto gateway = hook::Lookup("opencode")) a.Capabilities = gateway->Capabilities;
  auto detail = [](hook::Support& s, std::string text) { s.Detail = std::move(text); };
  hook::Capabilities& c = a.Capabilities;
  detail(c.DeleteGuard,
         "V1 >=1.18.29 error / V2 Tool.Error; YELD_OPENCODE_LOCAL=1 and YELD_OPENCODE_SHELL=bash or powershell "
         "require verified local backend");
  detail(c.WriteObservation,
         "Successful write/edit result only; V1 output or V2 result content; local backend opt-in required; "
         "apply_patch is skipped");
  detail(c.SessionStart,
         "V1 session.created / V2 first prompt are observation-only; processing awaits deferred-context support");
  detail(c.Stop, "V1 session.idle / V2 experimental.idle map to silent Stop");
  detail(c.SessionEnd, "V1 session.deleted handles persistent-session deletion; V2 uses idle cleanup only");
  detail(c.Context, "V1 tool output / V2 result content; startup context awaits deferred delivery");
  c.MCP = hook::Support{hook::SupportLevel::kSupported,
                        "Native JSONC mcp command array; ambiguous layers require manual selection", {}, {}};
  c.Skill = hook::Support{hook::SupportLevel::kSupported, "Shared .agents/skills at user and project scope", {}, {}};
  a.Plan = PlanOpenCode;
  a.PlanMCP = PlanOpenCodeMCP;
  a.PlanSkill = HostSkillPlanner(a.Name);
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
