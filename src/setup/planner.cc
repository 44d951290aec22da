/*
 * Plans the changes that install or remove agent integrations, and applies them. IntegrationPlan
 * plans an agent's hooks and hands the list to PlanExtensions, which appends the MCP and skill
 * changes; IntegrationPlans does this for several agents and composes the result. Planning marks
 * each change with Extension, Implicit and Manual, and the apply functions group by these marks:
 * an implicit refresh that fails during an installation leads to a warning, an explicit change
 * that fails leads to an error. The remaining functions word the state of the delete guard.
 */
#include "setup/planner.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "errors/quote.h"
#include "hook/hook.h"
#include "hook/log.h"
#include "i18n/format.h"
#include "integrate/blocks/hooksjson.h"
#include "integrate/blocks/rules.h"
#include "integrate/engine/compose.h"
#include "integrate/hosts/registry.h"
#include "procrun/procrun.h"

namespace yeld::setup {
namespace {

namespace hosts = integrate::hosts;

constexpr std::string_view kRefreshSkipped = "warning: implicit refresh skipped: ";
constexpr std::string_view kClaudeMCPOutdated =
    "warning: Claude user MCP registration is outdated; implicit refresh skipped; manual replacement is not atomic";
constexpr std::string_view kSkillSkipped = "跳过：这个 agent 没有 skill 目录";

std::string text(const i18n::Localizer* loc, std::string_view id) {
  // A planner without a localizer still gives messages, in English.
  return loc ? loc->Text(id) : i18n::NewLocalizer(i18n::Language("en")).Text(id);
}

// Makes an entry that carries a message and no file change. Its path is a label such as "claude
// mcp", and the action "preserve" makes Settled true for it, so it does not look like pending
// work.
Change extensionChange(const std::string& agent, const std::string& kind) {
  Change c;
  c.Path = fmt::format("{} {}", agent, kind);
  c.Extension = kind;
  c.Action = "preserve";
  return c;
}

bool available(const hosts::Agent& agent, const std::string& kind) {
  if (kind == "mcp") return agent.PlanMCP && agent.Capabilities.MCP.Level != hook::SupportLevel::kNone;
  return agent.PlanSkill && agent.Capabilities.Skill.Level != hook::SupportLevel::kNone;
}

// Calls the planner without testing that it is set, so available must have returned true for the
// same agent and kind.
hosts::Planned planKind(const hosts::Agent& agent, const std::string& kind, const Scope& scope,
                        const std::string& program, bool uninstall) {
  if (kind == "mcp") return agent.PlanMCP(scope, program, uninstall);
  return agent.PlanSkill(scope, uninstall);
}

}  // namespace

std::vector<std::string> AgentNames() {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  // The host table fills the hook gateway's dialects on first use.
  std::vector<hosts::Agent> table = hosts::Agents();
  for (const hook::Agent& a : hook::Agents()) {
    if (seen.insert(a.Name).second) names.push_back(a.Name);
  }
  for (const hosts::Agent& a : table) {
    if (seen.insert(a.Name).second) names.push_back(a.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string DisplayName(std::string_view agent) {
  if (agent == "claude") return "Claude Code";
  if (agent == "codex") return "Codex";
  return std::string(agent);
}

// The shared test for "nothing left to do": the inspector uses it to tell current, missing and
// outdated apart, and PlanExtensions uses it to see whether an extension is installed.
bool Settled(const Change& change) { return change.Action == "unchanged" || change.Action == "preserve"; }

Result<std::string> Planner::Program() const {
  if (Executable) return Executable();
  return procrun::SelfExecutable();
}

Result<Plan> Planner::IntegrationPlans(const std::vector<std::string>& agents, bool uninstall,
                                       const Scope& scope) const {
  Plan all;
  for (const std::string& name : agents) {
    auto plan = IntegrationPlan(name, uninstall, scope);
    // The first agent that fails discards the whole list, so a partial plan is never returned. The
    // name is put in front because the error itself need not say which agent it concerns.
    if (!plan) return Fail(Wrapf(plan.error(), "{}", name));
    all.insert(all.end(), std::make_move_iterator(plan->begin()), std::make_move_iterator(plan->end()));
  }
  return integrate::ComposeAgentChanges(all);
}

Result<Plan> Planner::IntegrationPlan(const std::string& name, bool uninstall, const Scope& scope) const {
  auto agent = hosts::LookupAgent(name);
  if (!agent) return Fail(Error(i18n::Sprintf(text(Loc, "cli.init.agent_has_no_installer"), name)));
  // Only an installation is refused. A removal has to remain possible for a host without a delete
  // guard.
  if (scope.GuardRM && !uninstall && agent->Capabilities.DeleteGuard.Level == hook::SupportLevel::kNone) {
    return Fail(Error(i18n::Sprintf(text(Loc, "cli.init.guard_rm_is_unsupported"),
                                    i18n::HostText(Loc, agent->Capabilities.DeleteGuard.Detail))));
  }
  auto program = Program();
  if (!program) return Fail(program.error());
  auto commands = hosts::MakeCommands(*program, name);
  if (!commands) return Fail(commands.error());
  hosts::Planned planned = agent->Plan(scope, *commands, uninstall);
  Plan plan;
  // Manual steps become an entry in the plan and not an error, so the agent's extensions and the
  // other agents are still planned.
  if (const integrate::ManualSteps* steps = integrate::blocks::AsManual(planned.err)) {
    Change c;
    c.Path = name;
    c.Action = "preserve";
    c.Manual = true;
    c.Detail = steps->Steps;
    plan.push_back(std::move(c));
  } else if (planned.err) {
    return Fail(planned.err);
  } else {
    plan = std::move(planned.changes);
  }
  // The delete guard of a host whose events do not name their shell needs it declared.
  if (scope.GuardRM && !uninstall) {
    if (auto shell = hosts::PlanShellDeclaration(scope, name)) {
      if (shell->err) return Fail(shell->err);
      plan.insert(plan.end(), shell->changes.begin(), shell->changes.end());
    }
  }
  return PlanExtensions(std::move(plan), name, uninstall, scope);
}

Result<Plan> Planner::PlanExtensions(Plan changes, const std::string& name, bool uninstall,
                                     const Scope& scope) const {
  auto agent = hosts::LookupAgent(name);
  if (!agent) return Fail(Error(i18n::Sprintf(text(Loc, "cli.init.agent_has_no_installer"), name)));
  for (const std::string kind : {"mcp", "skill"}) {
    if (kind == "skill" && SkipSkill) continue;
    const bool requested = kind == "mcp" ? scope.MCP : scope.Skill;
    // An extension is planned when its flag is set, on every uninstall, and in a global
    // installation, where without the flag it is only refreshed. A project installation without
    // the flag leaves it alone.
    if (!requested && !uninstall && !scope.Global) continue;
    if (!available(*agent, kind)) {
      const hook::Support& support = kind == "mcp" ? agent->Capabilities.MCP : agent->Capabilities.Skill;
      // A requested MCP entry that the host does not support fails the plan, while a missing skill
      // directory only leaves a note.
      if (requested && kind == "mcp") {
        return Fail(Error(i18n::Sprintf(text(Loc, "cli.init.is_unsupported"), name, kind,
                                        i18n::HostText(Loc, support.Detail))));
      }
      if (requested) {
        Change c;
        c.Path = fmt::format("{} skill", name);
        // Being implicit keeps this note out of the manual steps that AgentInspector::Inspect
        // lists, and so from turning the agent's status into a manual one.
        c.Implicit = true;
        c.Manual = true;
        c.Detail = std::string(kSkillSkipped);
        changes.push_back(std::move(c));
      }
      continue;
    }
    auto program = Program();
    if (!program) return Fail(program.error());
    const bool implicit = !requested && !uninstall;
    if (implicit) {
      // A refresh must not add an extension that is not there yet. The removal preview answers
      // that first: if it finds nothing to remove, the kind is skipped.
      hosts::Planned probe = planKind(*agent, kind, scope, *program, true);
      // Where removal would need work by hand, the probe cannot tell what is installed, so no
      // refresh is attempted.
      if (integrate::blocks::AsManual(probe.err)) continue;
      if (probe.err) {
        Change c = extensionChange(name, kind);
        c.Implicit = true;
        c.Detail = fmt::format("{}{}", kRefreshSkipped, probe.err.Message());
        changes.push_back(std::move(c));
        continue;
      }
      bool installed = false;
      // For the skill of these two hosts only the action "remove" on the first change counts as
      // installed. Any other pending change would pass the general test below but does not pass
      // here.
      if (kind == "skill" && (name == "claude" || name == "codex")) {
        installed = !probe.changes.empty() && probe.changes.front().Action == "remove";
      } else {
        installed = std::any_of(probe.changes.begin(), probe.changes.end(),
                                [](const Change& c) { return !Settled(c); });
      }
      if (!installed) continue;
    }
    hosts::Planned planned = planKind(*agent, kind, scope, *program, uninstall);
    if (const integrate::ManualSteps* steps = integrate::blocks::AsManual(planned.err)) {
      Change c = steps->ApplyTo(extensionChange(name, kind));
      c.Manual = true;
      changes.push_back(std::move(c));
      continue;
    }
    if (planned.err) {
      // Only an extension that was asked for fails the plan. On uninstall the error becomes the
      // detail of a preserved entry, so the other parts can still be removed; on a refresh it
      // becomes a warning.
      if (!uninstall && requested) return Fail(planned.err);
      Change c = extensionChange(name, kind);
      c.Implicit = !uninstall;
      c.Detail = uninstall ? planned.err.Message() : fmt::format("{}{}", kRefreshSkipped, planned.err.Message());
      changes.push_back(std::move(c));
      continue;
    }
    for (Change& c : planned.changes) {
      c.Extension = kind;
      if (implicit) c.Implicit = true;
      // The pending change is turned into a warning. With the action "preserve" it counts as
      // settled, and the detail tells the user to replace the registration by hand. A registration
      // requested with the flag is not affected.
      if (c.Implicit && kind == "mcp" && name == "claude" && scope.Global && !Settled(c)) {
        c.Action = "preserve";
        c.display.reset();
        c.Detail = std::string(kClaudeMCPOutdated);
      }
      // A removal whose detail says that something was preserved is given the matching action, so
      // that Settled holds for it as well.
      if (uninstall && c.Detail.find("preserved") != std::string::npos) c.Action = "preserve";
      changes.push_back(std::move(c));
    }
  }
  return changes;
}

std::string Planner::SkillTarget(const std::string& name, const Scope& given) const {
  auto agent = hosts::LookupAgent(name);
  const std::string skipped = i18n::Sprintf(text(Loc, "cli.init.no_skill_directory"), name);
  if (!agent || !agent->PlanSkill) return skipped;
  Scope scope = given;
  if (!scope.inspection) scope.inspection = std::make_shared<integrate::Inspection>();
  // A removal preview is enough to learn where the skill file would lie, and it is never applied
  // here. If no change names a SKILL.md, the answer is the same as for a host without a skill
  // directory.
  hosts::Planned planned = agent->PlanSkill(scope, true);
  if (planned.err) return i18n::Sprintf(text(Loc, "cli.init.agent_skill"), name, planned.err.Message());
  for (const Change& c : planned.changes) {
    if (c.Path.ends_with("SKILL.md")) return fmt::format("{} Agent Skill → {}", name, c.Path);
  }
  return skipped;
}

namespace {

struct Applier {
  std::vector<std::string> backups;
  Error apply(const Plan& plan) {
    if (plan.empty()) return Error();
    integrate::Applied applied = integrate::ApplyWithBackups(plan);
    // Backups are recorded before the error is returned, so those made by a call that then failed
    // are kept in the list too.
    backups.insert(backups.end(), applied.backups.begin(), applied.backups.end());
    return applied.err;
  }
};

// Copies the matching changes in their original order, so the order set by planning still holds
// within each group.
Plan group(const Plan& changes, const std::function<bool(const Change&)>& keep) {
  Plan out;
  for (const Change& c : changes) {
    if (keep(c)) out.push_back(c);
  }
  return out;
}

}  // namespace

Error ApplyIntegrationPlan(const Plan& changes, bool uninstall, const ApplyHooks& hooks,
                           const i18n::Localizer& loc) {
  Applier applier;
  if (uninstall) {
    std::vector<Error> errs;
    // Each group is applied even if an earlier one failed, so a problem with the hooks does not
    // keep the MCP entry or the skill from being removed. The empty kind selects the changes that
    // belong to no extension.
    for (const std::string kind : {"", "mcp", "skill"}) {
      errs.push_back(applier.apply(group(changes, [&](const Change& c) { return c.Extension == kind; })));
    }
    return Join(std::move(errs));
  }
  // Explicit changes go first, in one group, and their error alone decides the result. Implicit
  // refreshes follow only if that succeeded, one group per kind, so a failed MCP refresh neither
  // stops the skill refresh nor makes the installation fail.
  Error result = applier.apply(group(changes, [](const Change& c) { return !c.Implicit; }));
  if (!result) {
    for (const std::string kind : {"mcp", "skill"}) {
      Error err = applier.apply(
          group(changes, [&](const Change& c) { return c.Implicit && c.Extension == kind; }));
      if (err && hooks.warn) {
        hooks.warn(i18n::Sprintf(loc.Text("cli.init.warning_implicit_refresh_failed"), kind, err.Message()));
      }
    }
  }
  // This also runs after a failure, since the changes applied before it may have left backups. A
  // problem here only gives a warning and does not alter the result.
  if (!applier.backups.empty() && hooks.expireBackups) {
    if (Error err = hooks.expireBackups(applier.backups); err && hooks.warn) {
      hooks.warn(i18n::Sprintf(loc.Text("cli.init.warning_backups_kept_without_a_lifespan"), err.Message()));
    }
  }
  return result;
}

Error ApplyUninstall(const Plan& changes, const ApplyHooks& hooks, const i18n::Localizer& loc) {
  std::vector<Error> errs;
  // Manual entries cannot be applied, so they are filtered out first. Explicit ones then come back
  // as an error, because the removal is not complete until someone has done those steps.
  errs.push_back(ApplyIntegrationPlan(group(changes, [](const Change& c) { return !c.Manual; }), true, hooks, loc));
  if (std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.Manual && !c.Implicit; })) {
    errs.push_back(Error(loc.Text("cli.init.manual_agent_removal_steps_remain_see_the")));
  }
  // This gets the unfiltered list, so manual entries are taken into account as well.
  errs.push_back(integrate::PreservedError(changes));
  return Join(std::move(errs));
}

GuardLine DeleteGuardStatus(const i18n::Localizer& loc, bool registered, bool complete,
                            const procrun::Env& env) {
  const std::string registration = loc.Text(registered ? "cli.init.guard_registered" : "cli.init.guard_opt_in");
  const std::string coverage = loc.Text(complete     ? "cli.init.guard_complete"
                                        : registered ? "cli.init.guard_incomplete"
                                                     : "cli.init.guard_none");
  std::vector<std::string> switches;
  // Only the exact value 0 is listed as a switch; an unset variable or any other value is not.
  if (env.Get("YELD_GUARD_RM") == "0") switches.push_back("YELD_GUARD_RM=0");
  if (hook::Disabled(env)) switches.push_back("YELD_DISABLED");
  const std::string environment =
      switches.empty() ? loc.Text("cli.init.guard_active")
                       : fmt::format("{}{}", loc.Text("cli.init.guard_disabled_by"), fmt::join(switches, ", "));
  GuardLine line;
  line.text = i18n::Sprintf(loc.Text("cli.init.guard_status"), registration, coverage, environment);
  // Attention is raised only for a registered guard that is incomplete or switched off. With
  // YELD_GUARD_RM=0 a registered guard is flagged, while an unregistered one is not, since nothing
  // was expected to protect the user there.
  line.attention = registered && (!switches.empty() || !complete);
  return line;
}

GuardLine DeleteGuardStatusOf(const i18n::Localizer& loc, const Plan& plan, const std::string& agent,
                              const procrun::Env& env) {
  integrate::blocks::GuardStatus st = integrate::blocks::GuardRMStatus(plan, agent);
  return DeleteGuardStatus(loc, st.registered, st.complete, env);
}

}  // namespace yeld::setup
