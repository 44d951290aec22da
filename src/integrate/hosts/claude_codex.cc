// The registry entries of Claude Code and Codex, and the MCP planner they share.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/claude.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/mcptoml.h"
#include "integrate/blocks/rules.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {

// Project scope yields a path inside the project, such as .mcp.json for Claude, while user scope
// depends on the host environment. A failed lookup or an unknown host is returned as an error, not
// as an empty path.
Result<std::string> MCPPath(const Scope& scope, const std::string& host) {
  if (host == "claude") {
    if (!scope.Global) return Join(scope.Project, ".mcp.json");
    userdirs::Dir d = userdirs::ClaudeMCPFile(HostEnv());
    if (d.err) return Fail(d.err);
    return d.path;
  }
  if (host == "codex") {
    if (!scope.Global) return Join(Join(scope.Project, ".codex"), "config.toml");
    auto root = UserDir("codex");
    if (!root) return Fail(root.error());
    return Join(*root, "config.toml");
  }
  return Fail(Errorf("unsupported agent {}", Quote(host)));
}

Planned PlanMCP(const Scope& scope, const std::string& host, const std::string& executable,
                bool uninstall) {
  // Removal skips this check, so an entry can still be planned for removal when the executable
  // given would not be accepted for an install.
  if (!uninstall && !blocks::IsYeldMCP(executable, std::vector<std::string>{"mcp"})) {
    return {{}, Errorf("MCP executable must be yeld or an absolute path ending in yeld.exe: {}", Quote(executable))};
  }
  auto path = MCPPath(scope, host);
  if (!path) return {{}, path.error()};
  // Claude's project file is planned as a direct JSON edit, and that change then goes through
  // PlanSharedMCP. The user file takes the other route below, because it is not edited directly.
  if (host == "claude" && !scope.Global) {
    blocks::MCPConfigTarget target{"", {"mcpServers"}, blocks::CommandArgsMCP("stdio")};
    Read r = blocks::PlanMCPConfig(scope, *path, target, executable, uninstall);
    if (r.err) return {{r.change}, r.err};
    auto shared = PlanSharedMCP(scope, r.change, "claude", "json", uninstall);
    if (!shared) return {{r.change}, shared.error()};
    return {*shared, Error()};
  }
  Read r = ReadIntegrationChange(scope, *path);
  if (r.err) return {{r.change}, r.err};
  if (host == "claude") {
    // Claude Code rewrites its user file itself; the entry is registered through its own
    // command line, run with this environment when the plan is applied.
    auto env = std::make_shared<procrun::MapEnv>(procrun::MapEnv::From(HostEnv()));
    // The closure runs after this function has returned, so it holds its own shared pointer to the
    // environment instead of a reference to a local.
    Read planned = blocks::PlanClaudeMCP(executable, uninstall, r.change,
                                         [env](const Change& c) { return blocks::ApplyClaudeMCP(c, *env); });
    return {{planned.change}, planned.err};
  }
  Read planned = blocks::PlanMCPTOML(executable, uninstall, r.change);
  return {{planned.change}, planned.err};
}

// The hook adapters for both names have to be registered before this is called, since a failed
// lookup aborts the program.
void RegisterClaudeAndCodex() {
  for (const char* name : {"claude", "codex"}) {
    auto gateway = hook::Lookup(name);
    if (!gateway) {
      std::fprintf(stderr, "integrate: missing hook adapter: %s\n", name);
      std::abort();
    }
    Agent a;
    a.Name = name;
    a.Method = kNativeHook;
    a.Capabilities = gateway->Capabilities;
    std::string host = name;
    if (host == "claude") {
      a.Plan = [](const Scope& s, const Commands& c, bool u) { return PlanClaudeExec(s, c.Executable, u); };
    } else {
      // Codex is given two command strings, the POSIX one first. When there is no POSIX form, the
      // native one takes its place and the second is left empty, so the same command is not passed
      // twice.
      a.Plan = [](const Scope& s, const Commands& c, bool u) {
        return PlanCodex(s, c.POSIX.empty() ? c.Native : c.POSIX, c.POSIX.empty() ? "" : c.Native, u);
      };
    }
    a.PlanMCP = [host](const Scope& s, const std::string& exe, bool u) { return PlanMCP(s, host, exe, u); };
    a.PlanSkill = HostSkillPlanner(a.Name);
    RegisterAgent(std::move(a));
  }
}

}  // namespace yeld::integrate::hosts
