// WorkBuddy: rules-and-MCP only. An export folder for the user to review (the setup guide, the
// record of the sources, optionally the skill), and on request the MCP entry in its mcp.json;
// every change says what stays manual in WorkBuddy itself.
#include <fmt/format.h>

#include "integrate/blocks/mcp.h"
#include "integrate/blocks/mcptoml.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

// These texts replace a change's own Detail by way of describe. The WorkBuddy test matches the
// beginning of this one, so rewording it means changing the test too.
constexpr std::string_view kExportDetail =
    "mainland Windows WorkBuddy setup export only; hooks and automatic plugin activation unavailable; "
    "international MCP paths require separate UI verification; cloud/remote paths are outside local coverage";
constexpr std::string_view kMCPDetail =
    "mainland Windows WorkBuddy local MCP; review 插件 > MCP 服务器 > 配置 MCP and confirm service status; keep this "
    "local server disabled for cloud/remote tasks";
constexpr std::string_view kSkillDetail =
    "export only; in mainland WorkBuddy open 技能 > 添加技能 > 上传技能, review the local package, then confirm it "
    "under 已安装; no automatic activation";
constexpr std::string_view kSkillRemovalDetail =
    "remove owned export only; any WorkBuddy-imported copy requires 技能 > 已安装 > … > 卸载; other files and "
    "directories are retained";

// Finds the .workbuddy folder: below the project, or for the user wherever userdirs places it. A
// relative project is refused, as its files would depend on the current directory.
Result<std::string> workBuddyDirectory(const Scope& scope) {
  if (!scope.Global) {
    if (!pathutil::IsAbs(scope.Project)) return Fail(Error("WorkBuddy requires an absolute project directory"));
    return Join(scope.Project, ".workbuddy");
  }
  userdirs::Dir dir = userdirs::WorkBuddyDir(HostEnv());
  if (dir.err) return Fail(dir.err);
  return dir.path;
}

// User-scope files are planned as project files rooted at the folder's volume root.
Scope assetScope(const Scope& scope, const std::string& root) {
  return scope.Global ? blocks::NativeSpecialScope(scope, root) : scope;
}

void describe(Plan& plan, std::string_view detail) {
  for (Change& c : plan) {
    // A preserved change keeps its own reason. InspectExtensionFor searches Detail for "preserved"
    // to report such files, so overwriting it would turn that report into "not installed".
    if (c.Action == "preserve") continue;
    c.Detail = std::string(detail);
    c.display = Describe(std::string(detail));
  }
}

// Builds the whole list of assets before planning any of them, so one payload that cannot be read
// yields an error and no partial export. With a root of /p/.workbuddy, SETUP.md is planned at
// /p/.workbuddy/velmoria-export/SETUP.md. The payloads are read for a removal as well.
Planned planExport(const Scope& scope, const std::vector<std::pair<std::string, std::string>>& files,
                   bool uninstall, std::string_view detail) {
  auto root = workBuddyDirectory(scope);
  if (!root) return {{}, root.error()};
  std::vector<ManagedAsset> assets;
  for (const auto& [name, id] : files) {
    // The skill text is the one shared by the hosts, while other names are looked up under
    // plugins/workbuddy, so a new export file needs a payload there.
    auto bytes = name == "SKILL.md" ? Result<std::string_view>(payloads::SkillMarkdown())
                                    : payloads::Read(fmt::format("plugins/workbuddy/{}", name));
    if (!bytes) return {{}, bytes.error()};
    assets.push_back({Join(Join(*root, "velmoria-export"), name), id, "workbuddy", "1", std::string(*bytes)});
  }
  auto planned = PlanManagedAssets(assetScope(scope, *root), uninstall, assets);
  if (!planned) return {{}, planned.error()};
  describe(*planned, detail);
  return {*planned, Error()};
}

}  // namespace

Planned PlanWorkBuddy(const Scope& scope, const Commands&, bool uninstall) {
  // The guard is refused only when installing. A removal with the same scope goes ahead, so an
  // existing export can still be cleaned up.
  if (scope.GuardRM && !uninstall) {
    return {{}, Error("WorkBuddy delete guard is unsupported: consumer hook registration, deny and local execution "
                      "contracts are unverified; use --mcp for explicit local operations and review 插件 > MCP 服务器 > "
                      "配置 MCP")};
  }
  // The skill is not in this list: it has its own planner, and removing this export leaves
  // SKILL.md where it is.
  return planExport(scope,
                    {{"SETUP.md", "workbuddy-export-SETUP.md"}, {"sources.json", "workbuddy-export-sources.json"}},
                    uninstall, kExportDetail);
}

Planned PlanWorkBuddyMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  // Needed only for an entry that will be written; a removal may pass any path.
  if (!uninstall && !pathutil::IsAbs(executable)) {
    return {{}, Error("WorkBuddy MCP requires an absolute local yeld.exe path")};
  }
  auto root = workBuddyDirectory(scope);
  if (!root) return {{}, root.error()};
  const std::string file = Join(*root, "mcp.json");
  Scope s = assetScope(scope, *root);
  Read current = ReadIntegrationChange(s, file);
  if (current.err) return {{current.change}, current.err};
  if (current.change.existed) {
    std::string_view rest = current.change.orig;
    // The mark is dropped before the test for blanks, so a file of EF BB BF, a space and a newline
    // counts as empty and is refused, for removal as well as installation. A file that does not
    // exist passes and may be created.
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return {{current.change}, Errorf("{} is empty; left untouched", file)};
    }
  }
  blocks::MCPConfigTarget target{"json", {"mcpServers"}, blocks::CommandArgsMCP()};
  Read r = blocks::PlanMCPConfig(s, file, target, executable, uninstall);
  if (r.err) return {{r.change}, r.err};
  // Wrapped in a plan of one change so that describe can set its text and still skip a preserved
  // one.
  Plan out{r.change};
  describe(out, kMCPDetail);
  return {out, Error()};
}

Planned PlanWorkBuddySkill(const Scope& scope, bool uninstall) {
  return planExport(scope, {{"SKILL.md", "workbuddy-export-skill"}}, uninstall,
                    uninstall ? kSkillRemovalDetail : kSkillDetail);
}

void RegisterWorkBuddy() {
  Agent a;
  a.Name = "workbuddy";
  a.Method = kRulesAndMCP;
  const std::string none = "mainland consumer WorkBuddy callbacks are not registered; hook integration is unavailable";
  // A reference into a, so the capabilities must be filled in before a is moved into the registry
  // at the end.
  hook::Capabilities& c = a.Capabilities;
  // Only the text is set for these hooks; their support level stays at its default, unlike MCP and
  // Skill below, which state theirs.
  for (hook::Support* s : {&c.DeleteGuard, &c.WriteObservation, &c.SessionStart, &c.Stop, &c.SessionEnd}) {
    s->Detail = none;
  }
  c.Context.Detail =
      "office setup and optional SKILL.md exported for manual review; automatic rule/context loading is unavailable";
  c.MCP = hook::Support{hook::SupportLevel::kSupported,
                        "mainland Windows desktop: user/project .workbuddy/mcp.json, local command/args; "
                        "international edition requires manual configuration through its MCP UI; cloud/remote "
                        "tasks excluded",
                        {},
                        {}};
  // Uses the same text as the installation plan, so what the registry says of the skill agrees
  // with what the plan shows.
  c.Skill = hook::Support{hook::SupportLevel::kLimited, std::string(kSkillDetail), {}, {}};
  a.Plan = PlanWorkBuddy;
  a.PlanMCP = PlanWorkBuddyMCP;
  a.PlanSkill = PlanWorkBuddySkill;
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
