// What the system has installed in each agent host and how well the host is supported, found
// without changing anything: the host's integration is planned as an installation would plan it,
// as a read-only preview, and its ownership receipts are read. `yeld init --show`, `yeld doctor`
// and `yeld uninstall` share one inspector per listing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "hook/hook.h"
#include "i18n/localizer.h"
#include "integrate/hosts/registry.h"
#include "setup/planner.h"

namespace yeld::setup {

// The values of AgentStatus::Installation.
inline constexpr std::string_view kInstalled = "installed";      // everything in place
inline constexpr std::string_view kMissing = "missing";          // nothing of ours there
inline constexpr std::string_view kOutdated = "outdated";        // ours there, not current
inline constexpr std::string_view kManual = "manual";            // steps by hand; ours present
inline constexpr std::string_view kUnavailable = "unavailable";  // nothing automatic here
inline constexpr std::string_view kUnknown = "unknown";          // the inspection failed

struct AgentStatus {
  hook::Capabilities Capabilities;
  std::string Installation;
  std::string Detail;  // localised explanation printed after the agent's name
};

class AgentInspector {
 public:
  // scope is used as given: give it an inspection cache (Scope::ForInspection) so that every
  // plan is a read-only preview and the agents of one listing share what was read.
  AgentInspector(i18n::Localizer loc, Scope scope, ProgramPath executable = {});

  // The agent's status in the inspector's scope:
  // - "installed" ("integration is current"): the installation preview changes nothing;
  // - "missing": it would change something and the removal preview finds nothing of ours
  //   ("integration is missing"), or a manual host with nothing of ours present ("not installed;
  //   manual setup required: " and the steps);
  // - "outdated" ("integration is outdated or incomplete"): it would change something and
  //   something of ours is there to remove;
  // - "manual": manual steps are needed and something of ours is present (ManualStatusDetail);
  // - "unavailable": no automatic target in this scope, or only the hook gateway knows the
  //   host ("installer not available").
  // With the scope's MCP or Skill flag the extensions count too. The error "unknown agent %q"
  // for a name neither table knows; planner, path and receipt errors are returned as they are,
  // and the status beside an error means nothing.
  Result<AgentStatus> Inspect(const std::string& agent);

  // Whether anything of the system's integration of the agent exists in the scope (a pending
  // removal of the hooks, MCP entry or skill, or a receipt naming the agent). The flag stays
  // meaningful beside the error, which joins every removal-preview failure ("inspect %s
  // removal: %w") and every receipt read error other than a missing file.
  struct Presence {
    bool present = false;
    Error err;
  };
  Presence Present(const std::string& agent);

  // The hook command lines for the agent, the program's path looked up once per inspector; its
  // failure is returned for every agent.
  Result<integrate::hosts::Commands> CommandsFor(const std::string& agent);

  const Scope& scope() const { return scope_; }
  const i18n::Localizer& localizer() const { return loc_; }

 private:
  Result<AgentStatus> manual(const std::string& agent, AgentStatus status, const std::string& steps);

  i18n::Localizer loc_;
  Scope scope_;
  ProgramPath executable_;
  std::optional<Result<std::string>> program_;
};

// The nine capability lines ("delete guard: supported; ...") joined by a line break and two
// blanks, in the localizer's language.
std::string CapabilityText(const i18n::Localizer& loc, const hook::Capabilities& capabilities);

// "Host=..., Version=..." from the target's non-empty fields; without a localizer the labels
// stay "宿主", "发行版", "版本" and "作用域". Empty when all four are empty.
std::string TargetText(const i18n::Localizer* loc, const hook::Target& target);

// The summary text of an Installation value ("installed, current", "not installed", ...).
std::string InstallationSummary(const i18n::Localizer& loc, std::string_view installation);

// "manual steps required: <steps>\nNext: complete these steps in the host; ...".
std::string ManualStatusDetail(const i18n::Localizer& loc, const std::string& steps);

// The agent listing of `init --show`: with summary, the installation summary and then either the
// hint line or (Verbose) every agent's capability details; without, every agent's status and
// details. Every agent is listed even when one fails ("unknown" with the error); the first
// error is returned after everything was written. A scope without an inspection cache is given
// one.
Error ShowAgents(const Planner& planner, const i18n::Localizer& loc, const std::vector<std::string>& agents,
                 bool summary, const Scope& scope, const std::function<Error(std::string_view)>& write);

}  // namespace yeld::setup
