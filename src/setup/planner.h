// The integration planning that `yeld init`, `yeld doctor` and `yeld uninstall` share: the known
// agent names, one composed plan of every named host's changes (hooks, rules, the MCP entry and
// the Agent Skill) for installation or removal, its application in the groups those marks make,
// and the delete-guard and skill lines that describe an integration without changing it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "i18n/localizer.h"
#include "integrate/engine/engine.h"
#include "procrun/env.h"

namespace yeld::setup {

using integrate::Change;
using integrate::Plan;
using integrate::Scope;

// The program's path; an absent function stands for the running program.
using ProgramPath = std::function<Result<std::string>()>;

// Every agent the hook gateway or the host table knows, sorted byte-wise.
std::vector<std::string> AgentNames();

// "Claude Code" for claude, "Codex" for codex, the name itself for every other agent.
std::string DisplayName(std::string_view agent);

// Whether the change leaves its file as it is ("unchanged" or "preserve").
bool Settled(const Change& change);

struct Planner {
  ProgramPath Executable;
  bool SkipSkill = false;  // --no-skill: the skill is neither installed, refreshed nor removed
  bool Verbose = false;
  // The language of the planner's own errors; English when absent.
  const i18n::Localizer* Loc = nullptr;

  Result<std::string> Program() const;

  // The named agents' plans in the order given, composed so that every file is written once.
  // An agent's failure is "<agent>: <cause>". A host that can only be set up by hand gives one
  // manual "preserve" change whose path is the agent's name and whose detail is the steps.
  Result<Plan> IntegrationPlans(const std::vector<std::string>& agents, bool uninstall,
                                const Scope& scope) const;
  // One agent's plan, not composed and without the name prefix on errors.
  Result<Plan> IntegrationPlan(const std::string& agent, bool uninstall, const Scope& scope) const;
  // changes with the agent's MCP and skill changes appended: those asked for by the scope, the
  // implicit refresh of what a user-wide installation holds, and both on removal (the skill
  // not with SkipSkill).
  Result<Plan> PlanExtensions(Plan changes, const std::string& agent, bool uninstall,
                              const Scope& scope) const;
  // "<agent> Agent Skill → <path of SKILL.md>", the skipped line for a host with no skill
  // folder, or the planner's error; no line end.
  std::string SkillTarget(const std::string& agent, const Scope& scope) const;
};

// What applying reports outside its result.
struct ApplyHooks {
  // Gives the backups an install made their lifespan; returns the failure to warn about.
  std::function<Error(const std::vector<std::string>& backups)> expireBackups;
  // A warning line (without its line end).
  std::function<void(const std::string& line)> warn;
};

// Applies an init plan. Install: the changes asked for as one plan (its failure is the result
// and no refresh is tried), then the implicit MCP and then skill refreshes, whose failures are
// only warned about; the backups made get their lifespan whatever the outcome. Uninstall: the
// host's own changes, then the MCP changes, then the skill changes, each group applied even when
// an earlier one failed, the errors joined; no lifespan. Manual changes must be left out.
Error ApplyIntegrationPlan(const Plan& changes, bool uninstall, const ApplyHooks& hooks,
                           const i18n::Localizer& loc);

// Applies an uninstall plan: every change but the manual ones, then the errors of what remains
// (manual steps left, "<path> preserved: <detail>" for each preserved change) joined.
Error ApplyUninstall(const Plan& changes, const ApplyHooks& hooks, const i18n::Localizer& loc);

struct GuardLine {
  std::string text;
  bool attention = false;  // registered but switched off or not covering every shell tool
};
// The delete-guard line of `init --show` and `doctor` from GuardRMStatus of one agent's plan:
// "registered: ...; matcher coverage: ...; current process environment: ... (agent environment
// not inspected)".
GuardLine DeleteGuardStatus(const i18n::Localizer& loc, bool registered, bool complete,
                            const procrun::Env& env);
// The same computed from an agent's plan.
GuardLine DeleteGuardStatusOf(const i18n::Localizer& loc, const Plan& plan, const std::string& agent,
                              const procrun::Env& env);

}  // namespace yeld::setup
