// QoderWork, Roo Code and Windsurf: instruction rules and an MCP entry only, no hooks. Where a
// host's file locations depend on its version or its settings window the steps are handed over.
#include <fmt/format.h>

#include "integrate/blocks/mcp.h"
#include "integrate/blocks/rules.h"
#include "integrate/hosts/families.h"

namespace yeld::integrate::hosts {
namespace {

hook::Support support(hook::SupportLevel level, std::string detail) { return {level, std::move(detail), {}, {}}; }

// A change that touches no file: Path holds a label for the listing instead of a real path, and
// the steps travel as the description.
Change manualChange(std::string label, std::shared_ptr<const Description> steps) {
  Change c;
  c.Path = std::move(label);
  c.Action = "preserve";
  c.Manual = true;
  c.Described(std::move(steps));
  return c;
}

// Plans one rule file, bounded to root. PlanRoo comes here in both scopes, PlanWindsurf only for a
// project, because its global branch returns earlier.
Planned ruleFile(const Scope& scope, const std::string& root, const std::string& file, bool uninstall) {
  Scope bounded = scope;
  // The flags are cleared on a copy, so a global rule is bounded without the delete guard, MCP
  // entry or skill that the same request may also ask for; the caller's scope keeps them.
  if (scope.Global) {
    bounded.GuardRM = bounded.MCP = bounded.Skill = false;
  }
  auto s = blocks::BoundedAgentScope(bounded, root);
  if (!s) return {{}, s.error()};
  std::string_view text = InstructionText();
  // Only an installation needs the text. An uninstall goes on without it, so an existing rule can
  // still be planned for removal.
  if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
  Read r = blocks::PlanAgentRule(*s, file, text, uninstall);
  return {{r.change}, r.err};
}

}  // namespace

Planned PlanQoderWork(const Scope& scope, const Commands&, bool uninstall) {
  // A plain Error and not blocks::Manual, so this counts as a failure and not as steps for the
  // user. With uninstall set the flag is ignored, and the removal steps are still given.
  if (scope.GuardRM && !uninstall) {
    return {{}, Error("QoderWork delete guard is limited: requires #35's managed exit-code wrapper (validated deny to "
                      "exit 2 + stderr, errors to exit 0); no hooks installed")};
  }
  if (uninstall) {
    // The steps are a Manual change inside a successful plan here, whereas PlanQoderWorkMCP
    // returns its steps as the error beside an empty plan. Callers have to handle both forms.
    return {{manualChange("QoderWork task instructions (manual)",
                          Describe("No QoderWork hooks or persistent rules were installed. Remove only the Cairnbox text "
                                   "previously pasted into a task or a rule you created manually"))},
            Error()};
  }
  return {{manualChange("QoderWork task instructions (manual)",
                        Describe("QoderWork persistent rule location is unverified. Paste these instructions into a "
                                 "local task prompt; this is manual context, not automatic registration:\n%s",
                                 {std::string(InstructionText())}))},
          Error()};
}

Planned PlanQoderWorkMCP(const Scope&, const std::string& executable, bool uninstall) {
  if (uninstall) {
    return {{}, blocks::Manual("QoderWork MCP target is unverified: open the MCP configuration through this installed "
                               "version's MCP/connector UI; remove only velmoria after verifying command yeld and args "
                               "[\"mcp\"]; no automatic change was made")};
  }
  // The entry is encoded only to be shown in the message. If the executable cannot be encoded,
  // that error is returned in place of the steps, so the user is never given a half-built entry to
  // paste.
  auto entry = blocks::CommandArgsMCP().Encode(executable, std::nullopt);
  if (!entry) return {{}, entry.error()};
  return {{}, blocks::Manual(fmt::format(
                  "QoderWork MCP target/schema is unverified: open its MCP/connector UI, choose a custom local stdio "
                  "server named velmoria, command {}, args [\"mcp\"]; if the UI accepts mcpServers JSON, use velmoria = "
                  "{} after checking for a name collision; no file was written",
                  executable, *entry))};
}

Planned PlanRoo(const Scope& scope, const Commands&, bool uninstall) {
  // Tested before the scope is looked at, so the guard is refused for global and project
  // installations alike.
  if (scope.GuardRM && !uninstall) {
    return {{}, Error("rules are the only supported integration for Roo Code; --guard-rm has no verified runtime hook")};
  }
  std::string folder;
  if (scope.Global) {
    auto root = UserDir("roo");
    if (!root) return {{}, root.error()};
    folder = *root;
  } else {
    // For the project /w/app the folder is /w/app/.roo and the rule file
    // /w/app/.roo/rules/velmoria.md.
    folder = Join(scope.Project, ".roo");
  }
  // The bounding root differs from the folder in project scope: it is the project itself, with
  // .roo below it. In global scope the user folder is both the root and the parent of rules.
  return ruleFile(scope, scope.Global ? folder : scope.Project, Join(Join(folder, "rules"), "velmoria.md"), uninstall);
}

Planned PlanRooMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  // The global settings file depends on the active editor and profile, so no path is built and
  // both directions become manual steps.
  if (scope.Global) {
    return {{}, blocks::ManualAgentMCP("Roo Code",
                                       "the Roo Code MCP panel > Edit Global MCP (mcp_settings.json for the active "
                                       "editor/profile)",
                                       executable, uninstall)};
  }
  auto s = blocks::BoundedAgentScope(scope, scope.Project);
  if (!s) return {{}, s.error()};
  // The entry goes below the mcpServers key of the project's .roo/mcp.json, in the same
  // command-and-args form that PlanQoderWorkMCP prints for pasting.
  Read r = blocks::PlanMCPConfig(*s, Join(Join(scope.Project, ".roo"), "mcp.json"),
                                 {"json", {"mcpServers"}, blocks::CommandArgsMCP()}, executable, uninstall);
  return {{r.change}, r.err};
}

Planned PlanWindsurf(const Scope& scope, const Commands&, bool uninstall) {
  const std::string begin(blocks::kRuleBegin), end(blocks::kRuleEnd);
  // Both directions are manual in global scope. The begin and end markers are quoted in the steps
  // so that the user can later find exactly the block that was pasted and leave the other rules
  // alone.
  if (scope.Global) {
    if (uninstall) {
      return {{}, blocks::Manual(fmt::format(
                      "Windsurf global rules: open Cascade > Customizations > Rules > Global; remove only the standalone "
                      "block from {} through {}; retain all surrounding rules; automatic removal is unavailable",
                      begin, end))};
    }
    // The end marker follows the text with no line break between them, so it stands on a line of
    // its own only when the instruction text ends with one.
    return {{}, blocks::Manual(fmt::format(
                    "Windsurf global rules: open Cascade > Customizations > Rules > Global; append the following block "
                    "while retaining existing rules; the active client's global file location requires manual "
                    "verification and no file was installed:\n{}\n{}{}\n",
                    begin, InstructionText(), end))};
  }
  // Reached in project scope only; a global request has already returned its manual steps.
  if (scope.GuardRM && !uninstall) {
    return {{}, Error("project rules are the only supported integration for Windsurf; --guard-rm has no verified legacy "
                      "hook protocol")};
  }
  return ruleFile(scope, scope.Project, Join(scope.Project, ".windsurfrules"), uninstall);
}

// Scope is ignored: global and project requests get the same manual steps, since the raw
// configuration is opened from within the client.
Planned PlanWindsurfMCP(const Scope&, const std::string& executable, bool uninstall) {
  return {{}, blocks::ManualAgentMCP("Windsurf",
                                     "Cascade > MCP Servers > Configure > View raw config for the active client (verify "
                                     "Windsurf versus Devin before editing)",
                                     executable, uninstall)};
}

// Runs inside the registry's one-time fill, so it may add entries but must not look one up. The
// capability details are plain text that nothing here compares with the planners: a change to what
// a planner refuses or writes, such as the --guard-rm refusals, needs the matching record changed
// by hand.
void RegisterRulesHosts() {
  using L = hook::SupportLevel;
  Agent qw;
  qw.Name = "qoderwork";
  qw.Method = kRulesAndMCP;
  qw.Capabilities.DeleteGuard = support(L::kLimited, "Global hooks only; exit-2 denial needs the #35 wrapper; no native hook installed");
  qw.Capabilities.WriteObservation = support(L::kNone, "Write-observation hook and wrapper are not installed");
  // The chained assignment gives each of the three events its own copy of the record, so one can
  // later be changed alone.
  qw.Capabilities.SessionStart = qw.Capabilities.Stop = qw.Capabilities.SessionEnd =
      support(L::kNone, "Documented event, not installed");
  qw.Capabilities.Context = support(L::kLimited, "Manual task instructions only; persistent rules are not installed");
  qw.Capabilities.MCP = support(L::kLimited, "Manual stdio configuration; physical target and this host version's schema require UI verification");
  qw.Capabilities.Skill = support(L::kLimited, "User ~/.qoderwork/skills; project scope requires a user installation");
  qw.Plan = PlanQoderWork;
  qw.PlanMCP = PlanQoderWorkMCP;
  // Reads the name, so it has to come before the entry is moved into RegisterAgent. It consults
  // the skill table and not the registry, which keeps it usable during the fill.
  qw.PlanSkill = HostSkillPlanner(qw.Name);
  RegisterAgent(std::move(qw));

  Agent roo;
  roo.Name = "roo";
  roo.Method = kRulesAndMCP;
  // One record serves the delete guard and all four other hook events, because this host gets
  // rules and no runtime hooks.
  roo.Capabilities.DeleteGuard = roo.Capabilities.WriteObservation = roo.Capabilities.SessionStart =
      roo.Capabilities.Stop = roo.Capabilities.SessionEnd = support(L::kNone, "rules only; runtime hooks are not installed");
  roo.Capabilities.Context = support(L::kLimited, "global/project .roo/rules/velmoria.md");
  roo.Capabilities.MCP = support(L::kLimited, "project .roo/mcp.json; global Edit Global MCP manual steps");
  roo.Capabilities.Skill = support(L::kSupported, "Shared .agents/skills at user and project scope");
  roo.Plan = PlanRoo;
  roo.PlanMCP = PlanRooMCP;
  roo.PlanSkill = HostSkillPlanner(roo.Name);
  RegisterAgent(std::move(roo));

  Agent ws;
  ws.Name = "windsurf";
  ws.Method = kRulesAndMCP;
  ws.Capabilities.DeleteGuard = ws.Capabilities.WriteObservation = ws.Capabilities.SessionStart =
      ws.Capabilities.Stop = ws.Capabilities.SessionEnd = support(L::kNone, "legacy Windsurf project rules only");
  ws.Capabilities.Context = support(L::kLimited, "project .windsurfrules; global rules manual");
  ws.Capabilities.MCP = support(L::kLimited, "manual raw config in the active client; Devin is a separate target");
  // The reverse of QoderWork: here the project skill is planned automatically and the user-wide
  // one is left to the user.
  ws.Capabilities.Skill = support(L::kLimited, "Project .windsurf/skills; user directory requires active-client verification");
  ws.Plan = PlanWindsurf;
  ws.PlanMCP = PlanWindsurfMCP;
  ws.PlanSkill = HostSkillPlanner(ws.Name);
  RegisterAgent(std::move(ws));
}

}  // namespace yeld::integrate::hosts
