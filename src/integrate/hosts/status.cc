/*
 * Works out the state of a host's skill or MCP entry by planning its removal and, where needed,
 * its installation, applying neither. InspectExtensionFor wraps the host's planner in one step
 * function and reads the plans: something to remove means installed, and nothing left to install
 * means current. Skills need the helpers above it, because a shared file may belong to other hosts
 * and a kept file may show no removal work. Hosts that need manual steps are answered before any
 * of this.
 */
#include "integrate/hosts/status.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/rules.h"
#include "integrate/engine/assets.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate::hosts {
namespace {

constexpr std::string_view kManualPrefix = "需要手动步骤 (manual steps required): ";

// Both excluded actions leave the disk as it is. For an MCP entry, one change in the removal plan
// that passes this test is taken as proof of installation.
bool pending(const Change& c) { return c.Action != "unchanged" && c.Action != "preserve"; }

// Whether a shared skill's change reads an owners receipt that lists the planning host.
bool listedOwner(const Change& c) {
  const ManagedAssetPlan& plan = *c.shared->asset;
  // Without a receipt, or with one that does not decode, the host is not an owner; neither case is
  // an error here.
  if (!plan.receipt.existed) return false;
  auto [receipt, valid] = DecodeAssetReceipt(plan.receipt.orig, plan.asset);
  return valid && std::find(receipt.owners.begin(), receipt.owners.end(), plan.asset.Owner) != receipt.owners.end();
}

// Checks both pointers that listedOwner dereferences without looking, so it must be called first.
bool sharedSkill(const Change& c) {
  return c.existed && pathutil::Base(c.Path) == "SKILL.md" && c.shared && c.shared->asset;
}

// The shared skill has several owners, so a SKILL.md that stays does not prove this host has
// none: its receipt must list the host.
bool installedSkillOwner(const Plan& removal) {
  for (const Change& c : removal) {
    if (!c.existed || pathutil::Base(c.Path) != "SKILL.md") continue;
    // A removal that deletes the file settles the question, whether the host was its last owner or
    // had it alone.
    if (c.del) return true;
    if (sharedSkill(c)) {
      if (listedOwner(c)) return true;
      continue;
    }
    if (c.asset && c.Action != "preserve" && Pending(removal)) return true;
  }
  return false;
}

// A host that keeps its skill on removal (OpenClaw, while its plugin may still be loaded) plans
// no owner work there; its installation plan still reads the receipt that names it.
bool keptSkillOwner(const Plan& removal, const std::function<Planned(bool)>& step) {
  const bool kept = std::any_of(removal.begin(), removal.end(), [](const Change& c) {
    return c.existed && c.Action == "preserve" && pathutil::Base(c.Path) == "SKILL.md" && !c.shared && !c.asset;
  });
  if (!kept) return false;
  // Planned only once a kept file was found. If this plan fails, the host counts as no owner and
  // the error is dropped.
  Planned install = step(false);
  if (install.err) return false;
  return std::any_of(install.changes.begin(), install.changes.end(),
                     [](const Change& c) { return sharedSkill(c) && listedOwner(c); });
}

}  // namespace

Result<ExtensionStatus> InspectExtensionFor(const Scope& given, const std::string& host,
                                            const std::string& kind, const std::string& executable) {
  Scope scope = given.ForInspection();
  auto agent = LookupAgent(host);
  if (!agent) return Fail(Errorf("unknown agent {}", Quote(host)));
  std::function<Planned(bool)> step;
  if (kind == "skill") {
    if (!agent->PlanSkill) return Fail(Errorf("{} skill is unsupported: {}", host, agent->Capabilities.Skill.Detail));
    // Captures by reference, so step is valid only during this call.
    step = [&](bool u) { return agent->PlanSkill(scope, u); };
  } else {
    if (!agent->PlanMCP) return Fail(Errorf("{} MCP is unsupported: {}", host, agent->Capabilities.MCP.Detail));
    step = [&](bool u) { return agent->PlanMCP(scope, executable, u); };
  }
  Planned removal = step(true);
  // Checked before removal.err is treated as a failure, because manual steps also arrive as an
  // error. A plan may instead flag single changes as manual.
  bool manual = blocks::AsManual(removal.err) != nullptr;
  for (const Change& c : removal.changes) manual = manual || c.Manual;
  if (manual) {
    // The steps shown come from the installation plan, since the user needs to know how to set the
    // host up, not how to undo it.
    Planned install = step(false);
    ExtensionStatus st;
    st.Manual = true;
    if (const auto* steps = blocks::AsManual(install.err)) {
      st.StatusText = fmt::format("{}{}", kManualPrefix, steps->Steps);
      return st;
    }
    if (install.err) return Fail(install.err);
    std::string details;
    for (const Change& c : install.changes) {
      if (!c.Manual) continue;
      if (!details.empty()) details += '\n';
      details += c.Detail;
    }
    st.StatusText = fmt::format("{}{}", kManualPrefix, details);
    return st;
  }
  if (removal.err) return Fail(removal.err);
  bool installed = false;
  if (kind == "skill") {
    installed = installedSkillOwner(removal.changes) || keptSkillOwner(removal.changes, step);
  } else {
    for (const Change& c : removal.changes) installed = installed || pending(c);
  }
  ExtensionStatus st;
  if (installed) {
    Planned install = step(false);
    if (install.err) return Fail(install.err);
    st.Installed = true;
    st.Current = !Pending(install.changes);
    st.StatusText = st.Current ? "installed, current" : "installed, outdated";
    return st;
  }
  // Nothing of this host's was found, but something was left in place. The path and reason are
  // returned as an error, since "not installed" would hide them.
  for (const Change& c : removal.changes) {
    if (c.Detail.find("preserved") != std::string::npos) return Fail(Errorf("{}: {}", c.Path, c.Detail));
  }
  st.StatusText = "not installed";
  return st;
}

}  // namespace yeld::integrate::hosts
