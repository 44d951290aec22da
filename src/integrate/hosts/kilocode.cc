// Kilo Code: the self-contained plugin module in the Kilo folder's plugin, the marked instruction
// block in its rules (a project's in .kilocode/rules), the rules file listed in the active
// kilo.json[c]'s instructions (user scope), and the MCP entry as a command array in that file.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/quote.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/rules.h"
#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/plugin_payload.h"
#include "integrate/payloads/payloads.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

// PlanKiloCode puts this text in both Detail and display of the plugin change. A test compares its
// first 27 characters, up to and including the space after the semicolon, so rewording the opening
// needs a matching change there.
constexpr std::string_view kKiloPluginDetail =
    "current Kilo PluginModule; guard/local observation require YELD_KILOCODE_LOCAL_SHELL=bash or powershell "
    "after verifying the executor; legacy Kilo reads project rules only";

// Pairs the Kilo folder with the scope that path checks run against. The two differ at project
// scope: root is the project's .kilo, while bounded is built from the whole project folder.
struct KiloRoot {
  std::string root;
  Scope bounded;
};

// User scope takes the folder from userdirs and passes on its error; project scope derives it from
// scope.Project and can fail only while the scope is being bounded.
Result<KiloRoot> kiloCodeRoot(const Scope& scope) {
  if (scope.Global) {
    userdirs::Dir dir = userdirs::KiloCodeDir(HostEnv());
    if (dir.err) return Fail(dir.err);
    auto bounded = blocks::BoundedAgentScope(scope, dir.path);
    if (!bounded) return Fail(bounded.error());
    return KiloRoot{dir.path, *bounded};
  }
  // Bounding by .kilo instead would leave out .kilocode/rules and a kilo.json at the project's top
  // level, and both are planned through this scope.
  auto bounded = blocks::BoundedAgentScope(scope, scope.Project);
  if (!bounded) return Fail(bounded.error());
  return KiloRoot{Join(scope.Project, ".kilo"), *bounded};
}

// The one existing kilo.json or kilo.jsonc, else kilo.json in the root.
Result<std::string> kiloCodeConfigPath(const Scope& scope, const KiloRoot& kilo) {
  // The order matters: the first candidate is the path returned when no file exists, and the
  // conflict message names files in this order.
  std::vector<std::string> candidates{Join(kilo.root, "kilo.json"), Join(kilo.root, "kilo.jsonc")};
  if (!scope.Global) {
    candidates.push_back(Join(scope.Project, "kilo.json"));
    candidates.push_back(Join(scope.Project, "kilo.jsonc"));
  }
  std::string found;
  for (const std::string& c : candidates) {
    // The check covers the .bak path as well and comes before the file is examined, so a path
    // outside the scope is refused even when nothing exists there.
    if (Error err = CheckInside(kilo.bounded, kilo.bounded.Project, {c, c + ".bak"})) return Fail(err);
    std::error_code ec;
    auto st = std::filesystem::symlink_status(c, ec);
    // A missing file may set ec too, so not_found is let through here and skipped below.
    // symlink_status does not follow links, so a dangling link still counts as a configuration.
    if (ec && st.type() != std::filesystem::file_type::not_found) {
      return Fail(Errorf("examine {}: {}", Quote(c), ec.message()));
    }
    if (st.type() == std::filesystem::file_type::not_found) continue;
    // With two files present the code does not choose between them. For example, kilo.json and
    // kilo.jsonc in the same folder stop the plan, whatever they contain.
    if (!found.empty()) {
      return Fail(Errorf("multiple Kilo configurations ({}, {}); consolidate Velmoria entries in the active "
                         "kilo.json[c] before installing",
                         found, c));
    }
    found = c;
  }
  return found.empty() ? candidates[0] : found;
}

// Gives the spelling used in instructions, so that lookup, insertion and removal compare equal
// strings: C:\k\rules\velmoria.md becomes C:/k/rules/velmoria.md.
std::string forwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The rules file listed in instructions; listed already, it is removed only while the rules
// file still holds the managed block.
Read planKiloCodeInstructions(const Scope& bounded, const std::string& config, const std::string& rules,
                              bool uninstall) {
  Read read = ReadIntegrationChange(bounded, config);
  if (read.err) return read;
  auto json = ConfigJSON(read.change.orig, "jsonc");
  if (!json) return {read.change, Errorf("{}: {}", config, json.error().Message())};
  const std::vector<std::string> path{"instructions"};
  auto member = blocks::ConfigMember(*json, path);
  if (!member) return {read.change, member.error()};
  std::vector<std::string> list;
  if (*member) {
    // Parsing without exceptions gives a discarded value on bad text, which fails is_array like
    // any other wrong type. A member that is present but null is refused too; only an absent
    // member counts as an empty list.
    nlohmann::json value = nlohmann::json::parse(**member, nullptr, false);
    bool ok = value.is_array() && std::all_of(value.begin(), value.end(), [](auto& v) { return v.is_string(); });
    if (!ok) return {read.change, Errorf("{}: instructions must be an array of paths", config)};
    for (auto& v : value) list.push_back(v.template get<std::string>());
  }
  const std::string entry = forwardSlashes(rules);
  bool listed = std::find(list.begin(), list.end(), entry) != list.end();
  if (!listed) {
    // Nothing of ours is listed, so uninstall returns the change as read, with no edit.
    if (uninstall) return read;
    list.push_back(entry);
  } else {
    // The plan is made before anything is applied, so during uninstall the rules file on disk
    // should still hold its block. If it doesn't, the entry may be the user's own and the plan
    // fails.
    Read r = ReadIntegrationChange(bounded, rules);
    if (r.err) return {read.change, r.err};
    if (r.change.orig.find(blocks::kRuleBegin) == std::string::npos) {
      return {read.change, Errorf("{}: instruction reference has no owned rules block; left untouched", config)};
    }
    // Removes every equal entry, so duplicates go together. On a repeated install the list stays
    // as it was.
    if (uninstall) std::erase(list, entry);
  }
  ConfigEdit edit;
  edit.Path = path;
  edit.Value = nlohmann::json(list).dump();
  // Passes along the member's text as read above, or an empty optional if it was absent, as the
  // value the edit expects to find.
  edit.CheckExpected = true;
  edit.Expected = *member;
  return PlanConfigEdits(bounded, config, "jsonc", {edit});
}

}  // namespace

// Plans the rule, then the plugin, then at user scope the config entry. Failure at any step
// returns an error in place of the full plan, so callers must check err before applying changes.
Planned PlanKiloCode(const Scope& scope, const Commands& commands, bool uninstall) {
  auto kilo = kiloCodeRoot(scope);
  if (!kilo) return {{}, kilo.error()};
  std::string rules = scope.Global ? Join(Join(kilo->root, "rules"), "velmoria.md")
                                   : Join(Join(Join(scope.Project, ".kilocode"), "rules"), "velmoria.md");
  Read rule = blocks::PlanAgentRule(kilo->bounded, rules, InstructionText(), uninstall);
  if (rule.err) return {{rule.change}, rule.err};

  std::string plugin = Join(Join(kilo->root, "plugin"), "velmoria.ts");
  auto tmpl = payloads::Read(payloads::kKiloCodePath);
  if (!tmpl) return {{}, tmpl.error()};
  std::string content(*tmpl);
  // Only install needs the executable filled into the template; uninstall hands over the raw
  // template as content.
  if (!uninstall) {
    auto filled = PluginPayload(kilo->bounded, plugin, *tmpl, commands.Executable);
    if (!filled) return {{}, filled.error()};
    content = std::move(*filled);
  }
  auto assets = PlanManagedAssets(kilo->bounded, uninstall, {{plugin, "kilocode-plugin", "kilocode", "1", content}});
  if (!assets) return {{}, assets.error()};
  Plan files;
  for (Change c : *assets) {
    // Matched by path, so any other change among the assets keeps its own description.
    if (c.Path == plugin) {
      c.Detail = std::string(kKiloPluginDetail);
      c.display = Describe(std::string(kKiloPluginDetail));
    }
    files.push_back(std::move(c));
  }
  files.push_back(std::move(rule.change));
  if (!scope.Global) return {files, Error()};

  auto config = kiloCodeConfigPath(scope, *kilo);
  if (!config) return {{}, config.error()};
  Read instructions = planKiloCodeInstructions(kilo->bounded, *config, rules, uninstall);
  if (instructions.err) return {{instructions.change}, instructions.err};
  // On install the config change gets a later phase than the plugin, so instructions does not name
  // a rules file that is still to be written.
  auto ordered = OrderManagedInstallation(files, {instructions.change}, uninstall);
  if (!ordered) return {{}, ordered.error()};
  return {*ordered, Error()};
}

// Unlike the instructions entry, this edits the config at project scope as well; with no config
// present the target is .kilo/kilo.json.
Planned PlanKiloCodeMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto kilo = kiloCodeRoot(scope);
  if (!kilo) return {{}, kilo.error()};
  auto config = kiloCodeConfigPath(scope, *kilo);
  if (!config) return {{}, config.error()};
  blocks::MCPConfigTarget target{"jsonc", {"mcp"}, blocks::CommandArrayMCP()};
  Read r = blocks::PlanMCPConfig(kilo->bounded, *config, target, executable, uninstall);
  if (r.err) return {{r.change}, r.err};
  return {{r.change}, Error()};
}

void RegisterKiloCode() {
  Agent a;
  a.Name = "kilocode";
  a.Method = kPlugin;
  // Copying the gateway's capabilities replaces the whole struct, so Skill has to be set after
  // this line.
  if (auto gateway = hook::Lookup("kilocode")) a.Capabilities = gateway->Capabilities;
  a.Capabilities.Skill =
      hook::Support{hook::SupportLevel::kSupported, "Shared .agents/skills at user and project scope", {}, {}};
  a.Plan = PlanKiloCode;
  a.PlanMCP = PlanKiloCodeMCP;
  a.PlanSkill = HostSkillPlanner(a.Name);
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
