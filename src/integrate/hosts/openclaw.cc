// OpenClaw: a complete plugin folder (the bridge-based payload, its runtime settings and the two
// manifests) that the user enables in the OpenClaw Control UI; every edit of the Gateway's own
// configuration, and the whole removal, is a manual step, since its activation cannot be verified.
#include <fmt/format.h>

#include "integrate/blocks/mcp.h"
#include "integrate/blocks/pathrules.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/plugin_payload.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

// The Gateway's own system: the steps name Windows only where the Gateway runs there.
bool posix() { return blocks::HostPathRules() == blocks::PathRules::kPOSIX; }

Change manualStep(const std::string& path, std::string format, std::vector<DescriptionArg> args) {
  Change c;
  c.Path = path;
  c.Action = "preserve";
  c.Manual = true;
  c.display = Describe(std::move(format), std::move(args));
  c.Detail = c.display->Text();
  return c;
}

Result<std::string> openClawRoot(const Scope& scope) {
  if (!scope.Global) {
    if (!pathutil::IsAbs(scope.Project)) return Fail(Error("OpenClaw installation needs an absolute workspace"));
    return Join(scope.Project, ".openclaw");
  }
  userdirs::Dir dir = userdirs::OpenClawDir(HostEnv());
  if (dir.err) return Fail(dir.err);
  return dir.path;
}

}  // namespace

Planned PlanOpenClaw(const Scope& scope, const Commands& commands, bool uninstall) {
  auto root = openClawRoot(scope);
  if (!root) return {{}, root.error()};
  userdirs::Dir config = userdirs::OpenClawConfigFile(HostEnv());
  if (config.err) return {{}, config.err};
  const std::string folder = Join(Join(*root, "extensions"), "velmoria");
  if (uninstall) {
    return {{manualStep(config.path,
                        "manual unregistration required: in the OpenClaw Control UI for %s disable "
                        "plugins.entries.velmoria, remove velmoria from plugins.allow and remove any %s entry from "
                        "plugins.load.paths, then reload the Gateway yourself; JSON5 activation cannot be verified "
                        "automatically, so plugin files and receipts under %s are retained; after verifying disabled "
                        "state they may be removed manually",
                        {config.path, folder, folder})},
            Error()};
  }
  auto payload = PlanPlugin(scope, *root, "openclaw", "openclaw-plugin", payloads::kOpenClawPath,
                            "extensions/velmoria/index.ts", commands.Executable, false);
  if (!payload) return {{}, payload.error()};
  Plan out = *payload;
  for (std::string_view name : {std::string_view("package.json"), std::string_view("openclaw.plugin.json")}) {
    auto bytes = payloads::Read(fmt::format("plugins/openclaw/{}", name));
    if (!bytes) return {{}, bytes.error()};
    const std::string file = Join(folder, std::string(name));
    if (Error err = CheckInside(scope, *root, {file, file + ".velmoria-asset"})) return {{}, err};
    ManagedAsset asset{file, fmt::format("openclaw-{}", name), "openclaw", "1", std::string(*bytes)};
    asset.Activation = true;
    auto planned = PlanManagedAssets(scope, false, {asset});
    if (!planned) return {{}, planned.error()};
    out.insert(out.end(), planned->begin(), planned->end());
  }
  std::string format =
      posix() ? "manual activation required for native local Gateway: in the OpenClaw Control UI configuration "
                "editor set plugins.entries.velmoria.enabled=true; add velmoria to plugins.allow if an allowlist "
                "exists; confirm discovery of %s with openclaw plugins list, then reload the Gateway yourself; JSON5 "
                "is left unchanged; a remote Gateway requires its own executable and environment bridge"
              : "manual activation required for native local Windows Gateway: in the OpenClaw Control UI "
                "configuration editor set plugins.entries.velmoria.enabled=true; add velmoria to plugins.allow if an "
                "allowlist exists; confirm discovery of %s with openclaw plugins list, then reload the Gateway "
                "yourself; JSON5 is left unchanged; WSL/remote Gateway requires its own executable and environment "
                "bridge";
  Change step = manualStep(config.path, format, {folder});
  if (scope.Global) {
    // Appended rather than joined, so that each part is shown translated.
    step.Appended(Describe("; global workspace rules have no unique target: add Cairnbox instructions to the active "
                           "agent workspace AGENTS.md manually"));
  } else {
    Read block = PlanPluginRules(scope, Join(scope.Project, "AGENTS.md"), "openclaw", false);
    if (block.err) return {{block.change}, block.err};
    out.push_back(block.change);
  }
  out.push_back(std::move(step));
  return {out, Error()};
}

Planned PlanOpenClawMCP(const Scope&, const std::string& executable, bool uninstall) {
  userdirs::Dir config = userdirs::OpenClawConfigFile(HostEnv());
  if (config.err) return {{}, config.err};
  std::shared_ptr<const Description> inner;
  if (uninstall) {
    inner = Describe(posix() ? "remove mcp.servers.velmoria only after verifying command is yeld and args is [\"mcp\"]"
                             : "remove mcp.servers.velmoria only after verifying command is yeld.exe and args is [\"mcp\"]");
  } else {
    auto entry = blocks::CommandArgsMCP().Encode(executable, std::nullopt);
    if (!entry) return {{}, entry.error()};
    inner = Describe("set mcp.servers.velmoria to %s only if absent or owned by Cairnbox", {*entry});
  }
  return {{manualStep(config.path,
                      posix() ? "manual MCP step required: in the OpenClaw Control UI for %s, %s; Gateway owns this "
                                "JSON5 state; confirm native local execution, then reload it yourself; project MCP "
                                "activation also uses this Gateway configuration"
                              : "manual MCP step required: in the OpenClaw Control UI for %s, %s; Gateway owns this "
                                "JSON5 state; confirm native local Windows execution, then reload it yourself; "
                                "project MCP activation also uses this Gateway configuration",
                      {config.path, inner})},
          Error()};
}

void RegisterOpenClaw() {
  Agent a;
  a.Name = "openclaw";
  a.Method = kPlugin;
  if (auto gateway = hook::Lookup("openclaw")) a.Capabilities = gateway->Capabilities;
  hook::Capabilities& c = a.Capabilities;
  c.Skill = hook::Support{hook::SupportLevel::kSupported,
                          "Shared workspace .agents/skills; default-state user .agents/skills; isolated state uses "
                          "OPENCLAW_STATE_DIR/skills",
                          {},
                          {}};
  c.DeleteGuard.Detail =
      "before_tool_call block/blockReason; manual Gateway activation plus YELD_OPENCLAW_LOCAL=1 and "
      "YELD_OPENCLAW_SHELL required; Code Mode skipped";
  c.Stop.Detail = "agent_end maps to silent Stop after local backend attestation";
  c.SessionEnd.Detail = "session_end maps to silent SessionEnd with a 1.2-second subprocess budget";
  c.MCP.Detail = "Manual Control UI mcp.servers entry; JSON5 and Gateway ownership prevent automatic edits";
  a.Plan = PlanOpenClaw;
  a.PlanMCP = PlanOpenClawMCP;
  a.PlanSkill = HostSkillPlanner(a.Name);
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
