// Cline: the self-contained plugin in the Cline folder's plugins, the marked instruction block in
// its rules (or a project's .clinerules file), and the MCP entry in the user's Cline settings.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/rules.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/plugin_payload.h"
#include "integrate/payloads/payloads.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

constexpr std::string_view kClinePluginDetail =
    "Cline SDK/CLI/Kanban plugin; guard and local observation require YELD_CLINE_LOCAL_SHELL=bash or "
    "powershell after verifying the executor; VS Code/JetBrains plugins are unsupported";

// A project's .clinerules when it is a regular file (looked at without following a link).
Result<bool> regularFile(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec && st.type() != std::filesystem::file_type::not_found) {
    return Fail(Errorf("examine {}: {}", Quote(path), ec.message()));
  }
  return st.type() == std::filesystem::file_type::regular;
}

}  // namespace

Planned PlanCline(const Scope& scope, const Commands& commands, bool uninstall) {
  std::string root;
  if (scope.Global) {
    auto dir = UserDir("cline");
    if (!dir) return {{}, dir.error()};
    root = *dir;
  } else {
    root = Join(scope.Project, ".cline");
  }
  auto bounded = blocks::BoundedAgentScope(scope, root);
  if (!bounded) return {{}, bounded.error()};

  std::string rules = Join(Join(root, "rules"), "velmoria.md");
  Scope rulesScope = *bounded;
  if (!scope.Global) {
    std::string clinerules = Join(scope.Project, ".clinerules");
    if (Error err = CheckInside(scope, scope.Project, {clinerules})) return {{}, err};
    auto regular = regularFile(clinerules);
    if (!regular) return {{}, regular.error()};
    if (*regular) {
      rules = clinerules;
      rulesScope = scope;
    }
  }
  Read rule = blocks::PlanAgentRule(rulesScope, rules, InstructionText(), uninstall);
  if (rule.err) return {{rule.change}, rule.err};

  std::string plugin = Join(Join(root, "plugins"), "velmoria.ts");
  auto tmpl = payloads::Read(payloads::kClinePath);
  if (!tmpl) return {{}, tmpl.error()};
  std::string content(*tmpl);
  if (!uninstall) {
    auto filled = PluginPayload(*bounded, plugin, *tmpl, commands.Executable);
    if (!filled) return {{}, filled.error()};
    content = std::move(*filled);
  }
  ManagedAsset asset{plugin, "cline-plugin", "cline", "1", content};
  auto assets = PlanManagedAssets(*bounded, uninstall, {asset});
  if (!assets) return {{}, assets.error()};
  Plan out;
  for (Change c : *assets) {
    if (c.Path == plugin) {
      c.Detail = std::string(kClinePluginDetail);
      c.display = Describe(std::string(kClinePluginDetail));
    }
    out.push_back(std::move(c));
  }
  out.push_back(std::move(rule.change));
  return {out, Error()};
}

Planned PlanClineMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  if (!scope.Global) {
    return {{}, blocks::ManualAgentMCP("Cline project scope",
                                       "Cline Settings > MCP Servers > Configure MCP Servers (user settings; "
                                       "project discovery is unverified)",
                                       executable, uninstall)};
  }
  userdirs::Dir data = userdirs::ClineDataDir(HostEnv());
  if (data.err) return {{}, data.err};
  auto bounded = blocks::BoundedAgentScope(scope, data.path);
  if (!bounded) return {{}, bounded.error()};
  std::string file = Join(Join(data.path, "settings"), "cline_mcp_settings.json");
  blocks::MCPConfigTarget target{"json", {"mcpServers"}, blocks::CommandArgsMCP()};
  Read r = blocks::PlanMCPConfig(*bounded, file, target, executable, uninstall);
  if (r.err) return {{r.change}, r.err};
  return {{r.change}, Error()};
}

void RegisterCline() {
  Agent a;
  a.Name = "cline";
  a.Method = kPlugin;
  if (auto gateway = hook::Lookup("cline")) a.Capabilities = gateway->Capabilities;
  a.Capabilities.Skill =
      hook::Support{hook::SupportLevel::kSupported, "Shared .agents/skills at user and project scope", {}, {}};
  a.Plan = PlanCline;
  a.PlanMCP = PlanClineMCP;
  a.PlanSkill = HostSkillPlanner(a.Name);
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
