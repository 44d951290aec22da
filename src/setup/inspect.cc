/*
 * Works out what is installed for an agent by comparing plans, without applying one. Inspect
 * previews an installation: if every change is settled the agent is current, otherwise a removal
 * preview decides between missing and outdated. Hosts that need work by hand go through manual,
 * which asks Present whether pending removals or ownership receipts show that something is there.
 * ShowAgents runs one inspector over the whole list, so the agents share the inspection cache and
 * the program path, and then prints the collected statuses.
 */
#include "setup/inspect.h"

#include <algorithm>

#include <fmt/format.h>

#include "errors/quote.h"
#include "i18n/format.h"
#include "integrate/blocks/rules.h"
#include "integrate/json/json.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"

namespace yeld::setup {
namespace {

namespace hosts = integrate::hosts;

// A change whose path ends in this suffix is read as an ownership receipt; a path that consists of
// the suffix alone is not.
constexpr std::string_view kReceiptSuffix = ".velmoria-asset";

// Whether a JSON array of texts holds name; false for anything else.
bool listHolds(std::string_view raw, std::string_view name) {
  // Walks the raw text one value at a time, so a match returns before later elements are looked
  // at. For ["a", "b"] and the name b, the first round decodes a and steps over the comma, and the
  // second round matches.
  const integrate::Syntax plain;
  auto pos = integrate::SkipSpace(raw, 0, plain);
  if (!pos || *pos >= raw.size() || raw[*pos] != '[') return false;
  size_t at = *pos + 1;
  while (true) {
    auto next = integrate::SkipSpace(raw, at, plain);
    // An empty array and the end after a trailing comma both stop here without a match.
    if (!next || *next >= raw.size() || raw[*next] == ']') return false;
    auto end = integrate::ScanValue(raw, *next, plain);
    if (!end) return false;
    std::string_view value = raw.substr(*next, *end - *next);
    // An element that is not a string is stepped over and does not end the search.
    if (value.starts_with('"')) {
      auto text = integrate::DecodeString(value);
      if (text && *text == name) return true;
    }
    auto after = integrate::SkipSpace(raw, *end, plain);
    if (!after || *after >= raw.size() || raw[*after] != ',') return false;
    at = *after + 1;
  }
}

// Whether a receipt among the changes lists the agent as an owner.
Result<bool> agentReceiptsPresent(const Scope& scope, const std::string& agent, const Plan& changes) {
  for (const Change& c : changes) {
    // Some changes carry a label such as "claude mcp" instead of a file path, so only absolute
    // paths are read.
    if (c.Manual || !pathutil::IsAbs(c.Path)) continue;
    if (c.Path.size() <= kReceiptSuffix.size() || !c.Path.ends_with(kReceiptSuffix)) continue;
    // Receipts may lie in the data directory, outside a project scope's root.
    integrate::Read read = integrate::ReadIntegrationChange(integrate::DataScope(scope), c.Path);
    if (read.err) return Fail(read.err);
    if (!read.change.existed) continue;
    auto object = integrate::ParseObject(read.change.orig);
    // A receipt that does not parse is no evidence of ownership and the search goes on, whereas a
    // read error above ends it.
    if (!object) continue;
    const std::string* owners = object->get("owners");
    if (owners && listHolds(*owners, agent)) return true;
  }
  return false;
}

std::string level(const i18n::Localizer& loc, hook::SupportLevel l) {
  switch (l) {
    case hook::SupportLevel::kSupported:
      return loc.Text("cli.init.supported");
    case hook::SupportLevel::kLimited:
      return loc.Text("cli.init.limited");
    default:
      return loc.Text("cli.init.unsupported");
  }
}

bool emptyTarget(const hook::Target& t) {
  return t.Host.empty() && t.Distribution.empty() && t.Version.empty() && t.Scope.empty();
}

}  // namespace

AgentInspector::AgentInspector(i18n::Localizer loc, Scope scope, ProgramPath executable)
    : loc_(std::move(loc)), scope_(std::move(scope)), executable_(std::move(executable)) {}

Result<hosts::Commands> AgentInspector::CommandsFor(const std::string& agent) {
  if (!program_) program_ = executable_ ? executable_() : procrun::SelfExecutable();
  // program_ is an optional that holds a Result: one star reaches the Result and tests it for
  // failure, two stars reach the path. A failure is stored like a success, so the lookup is not
  // tried again.
  if (!*program_) return Fail(program_->error());
  return hosts::MakeCommands(**program_, agent);
}

Result<AgentStatus> AgentInspector::Inspect(const std::string& name) {
  auto agent = hosts::LookupAgent(name);
  auto gateway = hook::Lookup(name);
  if (!agent && !gateway) return Fail(Error(i18n::Sprintf(loc_.Text("cli.init.unknown_agent"), name)));
  AgentStatus status;
  // The host table's capabilities win when both tables hold the name; the gateway's serve only a
  // name without an installer.
  status.Capabilities = agent ? agent->Capabilities : gateway->Capabilities;
  if (!agent) {
    status.Installation = kUnavailable;
    status.Detail = loc_.Text("cli.init.installer_not_available");
    return status;
  }
  auto commands = CommandsFor(name);
  if (!commands) return Fail(commands.error());
  hosts::Planned preview = agent->Plan(scope_, *commands, false);
  // Manual steps also arrive in preview.err, so they have to be recognised before the general
  // error test below. In the other order a host that needs work by hand would be reported as
  // failed.
  if (const integrate::ManualSteps* steps = integrate::blocks::AsManual(preview.err)) {
    return manual(name, std::move(status), steps->DisplaySteps(&loc_));
  }
  if (preview.err) return Fail(preview.err);
  if (preview.changes.empty()) {
    status.Installation = kUnavailable;
    status.Detail = loc_.Text("cli.init.scope_unavailable");
    return status;
  }
  Plan changes = std::move(preview.changes);
  // Without this test a global scope would bring in implicit refreshes even with neither flag set,
  // because PlanExtensions looks for those in every global installation.
  if (scope_.MCP || scope_.Skill) {
    Planner planner;
    planner.Executable = executable_;
    planner.Loc = &loc_;
    auto extended = planner.PlanExtensions(std::move(changes), name, false, scope_);
    if (!extended) return Fail(extended.error());
    changes = std::move(*extended);
  }
  std::vector<std::string> steps;
  bool automatic = false;
  for (const Change& c : changes) {
    // Implicit changes influence neither result. An "unchanged" change does set automatic: it
    // shows that an installer exists here, even if it has nothing left to do.
    if (c.Manual && !c.Implicit) {
      steps.push_back(fmt::format("{}: {}", c.Path, c.DisplayDetail(&loc_)));
    } else if (!c.Manual && !c.Implicit && c.Action != "preserve") {
      automatic = true;
    }
  }
  // One step by hand decides for the whole agent. Hooks that could be written automatically
  // together with an MCP entry that must be added by hand still give the manual outcome.
  if (!steps.empty()) return manual(name, std::move(status), fmt::format("{}", fmt::join(steps, "\n")));
  if (automatic) {
    // This looks at implicit changes as well, so a pending refresh keeps the agent from counting
    // as current.
    if (std::all_of(changes.begin(), changes.end(), Settled)) {
      status.Installation = kInstalled;
      status.Detail = loc_.Text("cli.init.integration_current");
      return status;
    }
    hosts::Planned removal = agent->Plan(scope_, *commands, true);
    if (removal.err) return Fail(removal.err);
    // A removal with nothing pending means nothing of ours is there. An empty removal plan gives
    // the same answer, since all_of holds for an empty range.
    if (std::all_of(removal.changes.begin(), removal.changes.end(), Settled)) {
      status.Installation = kMissing;
      status.Detail = loc_.Text("cli.init.integration_missing");
    } else {
      status.Installation = kOutdated;
      status.Detail = loc_.Text("cli.init.integration_outdated");
    }
    return status;
  }
  // The explicit changes that get this far are all marked "preserve". Those with a detail are
  // shown as steps; if none has one, the scope counts as unavailable.
  for (const Change& c : changes) {
    if (!c.Implicit && !c.Detail.empty()) steps.push_back(fmt::format("{}: {}", c.Path, c.DisplayDetail(&loc_)));
  }
  if (!steps.empty()) return manual(name, std::move(status), fmt::format("{}", fmt::join(steps, "\n")));
  status.Installation = kUnavailable;
  status.Detail = loc_.Text("cli.init.scope_unavailable");
  return status;
}

// The status arrives with its capabilities filled in, and only installation and detail are chosen
// here. Steps to be done by hand do not show whether someone has done them, so Present looks for
// traces. An error from it fails the inspection even if something was found.
Result<AgentStatus> AgentInspector::manual(const std::string& name, AgentStatus status, const std::string& steps) {
  Presence presence = Present(name);
  if (presence.err) return Fail(presence.err);
  if (presence.present) {
    status.Installation = kManual;
    status.Detail = ManualStatusDetail(loc_, steps);
  } else {
    status.Installation = kMissing;
    status.Detail = fmt::format("{}{}", loc_.Text("cli.init.manual_missing"), steps);
  }
  return status;
}

// Collects evidence from up to three planners, looking at both the removal and the installation
// preview of each. Errors are gathered and joined at the end, so one failing planner does not hide
// what another finds. A name without an entry in the host table gives "not present" and no error.
AgentInspector::Presence AgentInspector::Present(const std::string& name) {
  Presence out;
  auto agent = hosts::LookupAgent(name);
  if (!agent) return out;
  auto commands = CommandsFor(name);
  if (!commands) {
    out.err = commands.error();
    return out;
  }
  std::vector<std::function<hosts::Planned(bool)>> planners;
  // The lambdas refer to agent and commands by reference, which holds because planners does not
  // outlive this call.
  planners.push_back([&](bool u) { return agent->Plan(scope_, *commands, u); });
  // PlanMCP may be unset and must not be called then, so it is tested before it is wrapped;
  // PlanSkill is treated the same way.
  if (agent->PlanMCP && agent->Capabilities.MCP.Level != hook::SupportLevel::kNone) {
    planners.push_back([&](bool u) { return agent->PlanMCP(scope_, commands->Executable, u); });
  }
  if (agent->PlanSkill && agent->Capabilities.Skill.Level != hook::SupportLevel::kNone) {
    planners.push_back([&](bool u) { return agent->PlanSkill(scope_, u); });
  }
  std::vector<Error> errs;
  for (const auto& plan : planners) {
    hosts::Planned removal = plan(true);
    // Manual steps are an expected answer to a removal and not a failure. Whatever changes came
    // with them are still examined below.
    if (removal.err && !integrate::blocks::AsManual(removal.err)) {
      // The hooks, the MCP entry and the skill of one host often share a folder and so its error,
      // which the join below says once.
      errs.push_back(Error(i18n::Sprintf(loc_.Text("cli.init.inspect_removal"), name, removal.err.Message())));
    }
    for (const Change& c : removal.changes) {
      if (!c.Manual && !Settled(c)) out.present = true;
    }
    auto found = agentReceiptsPresent(scope_, name, removal.changes);
    if (!found) {
      errs.push_back(found.error());
    } else if (*found) {
      out.present = true;
    }
    hosts::Planned install = plan(false);
    // A receipt that only the installation preview names counts too. An error of that preview is
    // not reported, since failing to plan an installation says nothing about what already exists.
    if (!install.err) {
      auto again = agentReceiptsPresent(scope_, name, install.changes);
      if (!again) {
        errs.push_back(again.error());
      } else if (*again) {
        out.present = true;
      }
    }
  }
  out.err = JoinDistinct(std::move(errs));
  return out;
}

std::string TargetText(const i18n::Localizer* loc, const hook::Target& target) {
  struct Row {
    // value refers to a field of target, so the rows must not be kept beyond this call.
    const std::string& value;
    std::string_view key, id;
  };
  const Row rows[] = {{target.Host, "宿主", "cli.target.host"},
                      {target.Distribution, "发行版", "cli.target.distribution"},
                      {target.Version, "版本", "cli.target.version"},
                      {target.Scope, "作用域", "cli.target.scope"}};
  std::vector<std::string> parts;
  for (const Row& r : rows) {
    // Empty fields are left out together with their label. A target with Host "x" and Version "2"
    // and no localizer gives "宿主=x, 版本=2".
    if (r.value.empty()) continue;
    parts.push_back(fmt::format("{}={}", loc ? loc->Text(r.id) : std::string(r.key), r.value));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string CapabilityText(const i18n::Localizer& loc, const hook::Capabilities& caps) {
  const std::pair<std::string_view, const hook::Support*> rows[] = {
      {"delete guard", &caps.DeleteGuard}, {"grave notice", &caps.GraveNotice},
      {"write observation", &caps.WriteObservation}, {"session start", &caps.SessionStart},
      {"stop", &caps.Stop}, {"session end", &caps.SessionEnd}, {"context", &caps.Context},
      {"MCP", &caps.MCP}, {"skill", &caps.Skill}};
  std::vector<std::string> lines;
  for (const auto& [row, support] : rows) {
    std::string line = fmt::format("{}: {}", loc.HostText(row), level(loc, support->Level));
    if (!support->Detail.empty()) line.append("; ").append(loc.HostText(support->Detail));
    // A support without a target of its own applies to the agent's general target. The verified
    // target appended further down is a separate value and is printed as it was recorded, without
    // this fallback.
    const hook::Target& target = emptyTarget(support->Target) ? caps.Target : support->Target;
    if (std::string t = TargetText(&loc, target); !t.empty()) line.append("; ").append(t);
    if (hook::ActuallyVerified(*support)) {
      line.append(loc.Text("cli.init.verified_target"))
          .append(TargetText(&loc, support->Verification.Target))
          .append("; ")
          .append(loc.HostText(support->Verification.Evidence));
    }
    lines.push_back(std::move(line));
  }
  // Only the breaks between lines carry the indent of two blanks; the caller has to indent the
  // first line, as ShowAgents does.
  return fmt::format("{}", fmt::join(lines, "\n  "));
}

std::string InstallationSummary(const i18n::Localizer& loc, std::string_view installation) {
  if (installation == kInstalled) return loc.Text("cli.init.installed_current");
  if (installation == kMissing) return loc.Text("cli.init.not_installed");
  if (installation == kOutdated) return loc.Text("cli.init.installed_outdated_or_incomplete");
  if (installation == kManual) return loc.Text("cli.init.manual_setup_currency_unverified");
  if (installation == kUnavailable) return loc.Text("cli.init.installer_unavailable");
  // kUnknown ends here, as does a value that matches none of the constants.
  return loc.Text("cli.init.unknown");
}

std::string ManualStatusDetail(const i18n::Localizer& loc, const std::string& steps) {
  return fmt::format("{}{}{}", loc.Text("cli.init.manual_steps"), steps, loc.Text("cli.init.manual_activate"));
}

Error ShowAgents(const Planner& planner, const i18n::Localizer& loc, const std::vector<std::string>& agents,
                 bool summary, const Scope& given, const std::function<Error(std::string_view)>& write) {
  // The scope is copied so that a cache can be added without changing the caller's. The inspector
  // and the SkillTarget calls at the end then share that cache.
  Scope scope = given;
  if (!scope.inspection) scope.inspection = std::make_shared<integrate::Inspection>();
  AgentInspector inspector(loc, scope, planner.Executable);
  std::vector<AgentStatus> statuses;
  Error first;
  // Each name adds exactly one status, failed or not. The loops below index agents and statuses
  // with the same i and depend on this.
  for (const std::string& name : agents) {
    auto st = inspector.Inspect(name);
    if (st) {
      statuses.push_back(std::move(*st));
      continue;
    }
    if (!first) first = st.error();
    AgentStatus failed;
    // A failed Inspect returns no status, so the capabilities are looked up again. For a name that
    // neither table knows they keep their defaults.
    if (auto a = integrate::hosts::LookupAgent(name)) {
      failed.Capabilities = a->Capabilities;
    } else if (auto g = hook::Lookup(name)) {
      failed.Capabilities = g->Capabilities;
    }
    failed.Installation = kUnknown;
    failed.Detail = st.error().Message();
    statuses.push_back(std::move(failed));
  }
  if (summary) {
    std::string out = fmt::format("{}\n", loc.Text("cli.init.installation_summary"));
    std::vector<std::string> missing;
    for (size_t i = 0; i < agents.size(); ++i) {
      // Without Verbose the missing agents are gathered into a single line with their count; with
      // Verbose each one keeps its own line.
      if (!planner.Verbose && statuses[i].Installation == kMissing) {
        missing.push_back(agents[i]);
        continue;
      }
      out += fmt::format("  {}: {}\n", agents[i], InstallationSummary(loc, statuses[i].Installation));
    }
    if (!missing.empty()) {
      out += loc.Text("cli.init.not_installed_list",
                      {{"Count", missing.size()}, {"Names", fmt::format("{}", fmt::join(missing, ", "))}});
      out += '\n';
    }
    if (!planner.Verbose) {
      out += fmt::format("{}\n", loc.Text("cli.init.show_details_hint"));
      // A failed write ends the listing at once and outranks an earlier inspection error, which is
      // returned only after everything was written.
      if (Error err = write(out)) return err;
      return first;
    }
    out += fmt::format("{}\n", loc.Text("cli.init.capability_details"));
    if (Error err = write(out)) return err;
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    std::string out = fmt::format("{}: {}\n  {}\n", agents[i], statuses[i].Detail,
                                  CapabilityText(loc, statuses[i].Capabilities));
    out += fmt::format("{}\n", planner.SkillTarget(agents[i], scope));
    if (Error err = write(out)) return err;
  }
  return first;
}

}  // namespace yeld::setup
