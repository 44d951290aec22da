// Qoder in its two editions, and Lingma, whose hooks live in settings layers of the same form:
// JSON with comments, settings.json and, in a project, settings.local.json, the last existing one
// taking the hooks. Each Qoder edition has a user folder of its own, but both read the project's
// .qoder, so there the two converge on one set of hooks, rule file, skill and MCP entry, each
// recorded with the editions that own it. None of the three can carry the delete guard.
#include <fmt/format.h>

#include "integrate/blocks/adapter.h"
#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/mcptoml.h"
#include "integrate/blocks/rules.h"
#include "integrate/blocks/skill.h"
#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "pathutil/pathutil.h"

namespace yeld::integrate::hosts {
namespace {

// Builds the plans that install or remove yeld's hooks, rule file, skill and MCP entry for three
// hosts, and registers them as agents. Each planner finds the host's folder through
// qoderDirectory, reads the settings layers there with qoderConfig, picks one target layer, and
// returns Changes for a caller to apply. Reads come before planning, and a planned change is
// checked against the earlier read of its layer, so the choice of target and the edit rest on the
// same contents. A failure comes back as an error with an empty change list, so a refused request
// never carries half a plan.
constexpr std::string_view kQoderFrontMatter = "---\ntrigger: always_on\n---\n\n";
constexpr std::string_view kLingmaGuard =
    "delete guard for Lingma is limited: run_in_terminal/Bash do not attest the shell/backend; no PreToolUse hook "
    "installed";

// For a user scope the result depends on the path, so it is worked out again for each file
// planned. A project scope passes through unchanged.
Scope planningScope(const Scope& scope, const std::string& path) {
  return scope.Global ? blocks::NativeSpecialScope(scope, path) : scope;
}

// A failed Result becomes a Planned with no changes, the same form the planners use for their own
// errors.
Planned fromResult(Result<Plan> r) {
  if (!r) return {{}, r.error()};
  return {std::move(*r), Error()};
}

// Strips spaces, tabs and line ends from both ends and leaves inner ones: for "  a b \n" the first
// kept index is 2 and the last is 4, so three characters, "a b", are returned.
std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  // Blank input must leave here, because substr throws when its start is npos. Past this line some
  // character is kept, so the second search finds one too.
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

// The edition's (or Lingma's) folder: its user folder, or .qoder / .lingma in the project.
Result<std::string> qoderDirectory(const Scope& scope, const std::string& host) {
  // A user scope returns before Project is looked at, so only a project scope needs an absolute
  // Project. Below, any host but lingma gets .qoder, which is how the two editions meet in one
  // folder.
  if (scope.Global) return UserDir(host);
  if (!pathutil::IsAbs(scope.Project)) return Fail(Errorf("{} requires an absolute project directory", host));
  return Join(scope.Project, host == "lingma" ? ".lingma" : ".qoder");
}

// One settings layer as read: a file that exists must hold something and read as JSON with
// comments.
Read qoderConfig(const Scope& scope, const std::string& path) {
  // The checks go from cheap to strict: the read itself, then a file with nothing in it, then the
  // syntax. On a later failure the change is still returned beside the error, so callers must test
  // err before using it.
  Read r = ReadIntegrationChange(planningScope(scope, path), path);
  if (r.err) return r;
  if (Error err = blocks::NonemptyConfig(r.change)) return {r.change, err};
  // An absent layer is a valid result, with existed false. It has no text to parse, and the
  // callers use the flag to choose their target.
  if (!r.change.existed) return r;
  // The converted text serves only as a syntax check and is dropped. Callers that need to look
  // inside convert orig again.
  auto plain = ConfigJSON(r.change.orig, "jsonc");
  if (!plain) return {r.change, plain.error()};
  return r;
}

// Used for both editions. The matcher on PostToolUse names the writing tools, and the empty
// matchers leave the other events unfiltered. PreToolUse alone carries the true flag, and the
// golden tests expect no group for it after an install.
blocks::HookAdapter qoderAdapter(const std::string& host) {
  blocks::HookAdapter a;
  a.config.Host = host;
  a.config.Shape = "grouped";
  a.config.Format = "jsonc";
  a.config.Registrations = {{"SessionStart", "", ""},
                            {"UserPromptSubmit", "", ""},
                            {"PostToolUse", "Write|Edit|create_file|search_replace|edit_file", ""},
                            {"Stop", "", ""},
                            {"SessionEnd", "", ""},
                            {"PreToolUse", "", "", true}};
  a.handler = blocks::NativeHookHandler(R"({"type":"command","timeout":5})", false);
  return a;
}

// Differs from Qoder's set: no session events, no edit_file in the matcher, and UserPromptSubmit
// flagged true like PreToolUse. The tests expect only PostToolUse and Stop to be written. The
// guard message is set here as well as checked in PlanLingma.
blocks::HookAdapter lingmaAdapter() {
  blocks::HookAdapter a;
  a.unsupportedGuard = std::string(kLingmaGuard);
  a.config.Host = "lingma";
  a.config.Shape = "grouped";
  a.config.Format = "jsonc";
  a.config.Registrations = {{"UserPromptSubmit", "", "", true},
                            {"PostToolUse", "Write|Edit|create_file|search_replace", ""},
                            {"Stop", "", ""},
                            {"PreToolUse", "", "", true}};
  a.handler = blocks::NativeHookHandler(R"({"type":"command","timeout":5})", false);
  return a;
}

// A layer holding a hook of the Chinese edition's own, from before the editions shared the
// project's hooks.
Error qoderProjectConflict(const Change& layer) {
  // A value that lacks the expected shape counts as no conflict and is passed over. Text that is
  // not JSON with comments does not depend on this check, because qoderConfig has refused such a
  // layer before.
  auto plain = ConfigJSON(layer.orig, "jsonc");
  if (!plain) return Error();
  auto doc = ParseObject(*plain);
  const std::string* h = doc ? doc->get("hooks") : nullptr;
  if (!h) return Error();
  auto hooks = ParseObject(*h);
  if (!hooks) return Error();
  // Ownership is asked for qoder-cn by name. A shared project hook runs "hook qoder" even when the
  // Chinese edition installed it, so a repeated install does not trip over its own entry.
  blocks::HookConfig cn;
  cn.Host = "qoder-cn";
  for (const auto& event : hooks->keys()) {
    // The walk follows hooks > event > group > hooks > handler, as in {"hooks": {"Stop":
    // [{"hooks": [{"command": "..."}]}]}}. An element of another shape is skipped and its
    // neighbours are still searched.
    auto groups = blocks::ArrayElements(*hooks->get(event));
    if (!groups) continue;
    for (const auto& g : *groups) {
      auto group = ParseObject(g);
      const std::string* hs = group ? group->get("hooks") : nullptr;
      if (!hs) continue;
      auto handlers = blocks::ArrayElements(*hs);
      if (!handlers) continue;
      for (const auto& handler : *handlers) {
        if (cn.owns(handler)) {
          return Errorf("{} contains an independent qoder-cn hook; review/remove that registration before switching "
                        "to the shared qoder project hook",
                        layer.Path);
        }
      }
    }
  }
  return Error();
}

// The hook entries of every settings layer in dir: the target layer (the last that exists) gets
// them, the others lose any owned entry.
Result<Plan> qoderHookLayers(const Scope& scope, const std::string& dir, const std::string& host,
                             const std::string& command, bool uninstall) {
  // Order matters: the loop below lets a later existing layer replace an earlier one as target.
  // With neither file present target stays 0, so settings.json is the one created; with
  // settings.local.json present it becomes 1.
  std::vector<std::string> layers{Join(dir, "settings.json")};
  if (!scope.Global) layers.push_back(Join(dir, "settings.local.json"));
  std::vector<Change> reads;
  size_t target = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    Read r = qoderConfig(scope, layers[i]);
    if (r.err) return Fail(r.err);
    if (r.change.existed) target = i;
    reads.push_back(std::move(r.change));
  }
  blocks::HookAdapter adapter = host == "lingma" ? lingmaAdapter() : qoderAdapter(host);
  // One hook configuration is built for all layers. What differs per layer is only whether it is
  // put in or taken out.
  auto config = adapter.hooks(scope, {command, "", ""}, uninstall);
  if (!config) return Fail(config.error());
  Plan out;
  for (size_t i = 0; i < layers.size(); ++i) {
    // Both editions arrive here as "qoder" in a project, so either one's install is stopped by an
    // old qoder-cn hook in any layer. Removal skips the check, or such a hook would block it.
    if (!uninstall && !scope.Global && host == "qoder") {
      if (Error err = qoderProjectConflict(reads[i])) return Fail(err);
    }
    // The last argument asks for removal. On an install with target 1 it is true for settings.json
    // and false for settings.local.json, so hooks move to the new layer instead of running from
    // both.
    Read planned = blocks::PlanHookConfig(planningScope(scope, layers[i]), layers[i], *config, uninstall || i != target);
    if (planned.err) return Fail(planned.err);
    // The planner is given a path, not the text read above, so its change is compared with that
    // first read. Otherwise the target could have been chosen from other contents than those being
    // edited.
    if (Error err = blocks::NativeSpecialOriginal(planned.change, reads[i])) return Fail(err);
    planned.change.phase = uninstall ? -40 : 20;
    planned.change.Described(Describe(
        "%s: successful writes are deferred to a later prompt; guard unavailable; restart the IDE and review CLI "
        "folder trust; explicit --settings can override these files",
        {host}));
    out.push_back(std::move(planned.change));
  }
  return out;
}

// Two names run through this function: edition, which is recorded as the owner, and host, which
// the written hook command carries. They differ only for qoder-cn in a project.
Planned planQoder(const Scope& scope, const std::string& edition, const Commands& commands, bool uninstall) {
  // Only an install is refused. A removal with the guard flag set goes on, so the flag cannot keep
  // old hooks in place.
  if (scope.GuardRM && !uninstall) {
    return {{}, Errorf("{} delete guard is limited: the hook does not identify its execution shell/backend; no "
                       "PreToolUse hook installed",
                       edition)};
  }
  auto dir = qoderDirectory(scope, edition);
  if (!dir) return {{}, dir.error()};
  const std::string host = scope.Global ? edition : "qoder";
  std::string command = commands.Native;
  if (!uninstall) {
    // The command is checked against the edition it was made for, so this must come before the
    // rewrite to the shared name.
    if (!blocks::OwnedHookCommandArgs(commands.Native, edition, {})) {
      return {{}, Errorf("invalid {} hook command", edition)};
    }
    // Trimming first lets the suffix match despite trailing blanks. For qoder-cn in a project, the
    // 13 characters of "hook qoder-cn" are cut from the end and "hook qoder" is added; the quoted
    // executable in front stays untouched.
    command = trimmed(command);
    const std::string tail = "hook " + edition;
    if (command.ends_with(tail)) command.resize(command.size() - tail.size());
    command += "hook " + host;
  }
  auto hooks = qoderHookLayers(scope, *dir, host, command, uninstall);
  if (!hooks) return {{}, hooks.error()};
  // In a project the hooks serve both editions, so their removal must wait until no owner is left:
  // the edition is passed as owner along with the marker. User folders are separate, so no marker
  // is planned there.
  if (!scope.Global) {
    ManagedAsset marker{Join(*dir, "velmoria-hooks.owners"), "qoder-hooks", edition, "1",
                        "Velmoria qoder-hooks shared registration\n"};
    auto shared = PlanSharedRegistration(scope, uninstall, marker, *hooks, {edition});
    if (!shared) return {{}, shared.error()};
    hooks = std::move(shared);
  }
  std::string_view text = InstructionText();
  // Missing text stops only an install, which would otherwise write a rule holding nothing but
  // front matter. Removal goes on without it.
  if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
  const std::string rule = pathutil::Join({*dir, "rules", "velmoria.md"});
  ManagedAsset asset{rule, "qoder-velmoria-rule", edition, "1", std::string(kQoderFrontMatter) + std::string(text)};
  auto assets = PlanManagedAssets(planningScope(scope, rule), uninstall, {asset});
  if (!assets) return {{}, assets.error()};
  Plan out = std::move(*assets);
  out.insert(out.end(), hooks->begin(), hooks->end());
  return {std::move(out), Error()};
}

Planned planQoderMCP(const Scope& scope, const std::string& executable, const std::string& edition, bool uninstall) {
  auto dir = qoderDirectory(scope, edition);
  if (!dir) return {{}, dir.error()};
  std::vector<std::string> layers{Join(*dir, "settings.json")};
  // The project's .mcp.json lies in the project root, not in .qoder, and sits between the two
  // settings files in this list. The index 1 below relies on that position.
  if (!scope.Global) layers = {Join(*dir, "settings.json"), Join(scope.Project, ".mcp.json"), Join(*dir, "settings.local.json")};
  std::vector<Change> reads;
  size_t target = scope.Global ? 0 : 1;
  int holders = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    Read r = qoderConfig(scope, layers[i]);
    if (r.err) return {{}, r.err};
    if (r.change.existed) {
      auto plain = ConfigJSON(r.change.orig, "jsonc");
      if (!plain) return {{}, plain.error()};
      auto member = blocks::ConfigMember(*plain, std::vector<std::string>{"mcpServers", "velmoria"});
      if (!member) return {{}, Error(fmt::format("{}: {}", layers[i], member.error().Message()), {member.error()})};
      // An existing entry draws the target to its own layer, so it is updated in place rather than
      // added a second time. An entry in settings.local.json gives holders 1 and target 2; with no
      // entry, a project keeps target 1, .mcp.json.
      if (*member) {
        ++holders;
        target = i;
      }
    }
    reads.push_back(std::move(r.change));
  }
  // With two holders, target would merely name the last one, and a removal would leave the other
  // behind. Both directions therefore stop.
  if (holders > 1) {
    return {{}, Errorf("{} MCP velmoria exists in multiple layers; review settings.json, .mcp.json and "
                       "settings.local.json before installation or removal",
                       edition)};
  }
  const Scope s = planningScope(scope, layers[target]);
  // In a project an entry already present may belong to another host, so an install takes it over
  // only if the receipt beside the file exists, such as .mcp.json.velmoria-owners. User scope and
  // removal do not ask for it.
  if (!uninstall && !scope.Global && holders == 1) {
    Read receipt = ReadSharedReceipt(s, layers[target] + ".velmoria-owners");
    if (receipt.err) return {{}, receipt.err};
    if (!receipt.change.existed) {
      return {{}, Errorf("{} already has velmoria without a shared ownership receipt; another host may use it, so "
                         "review its owners before adopting it",
                         layers[target])};
    }
  }
  Read entry = blocks::PlanMCPConfig(s, layers[target], {"jsonc", {"mcpServers"}, blocks::CommandArgsMCP("")},
                                     executable, uninstall);
  if (entry.err) return {{}, entry.err};
  Plan shared{entry.change};
  // An entry that is to be preserved is passed on alone. Any other change goes through
  // PlanSharedMCP with the edition as its owner, which may replace it by several changes.
  if (entry.change.Action != "preserve") {
    auto planned = PlanSharedMCP(s, entry.change, edition, "jsonc", uninstall);
    if (!planned) return {{}, planned.error()};
    shared = std::move(*planned);
  }
  if (Error err = blocks::CheckPlannedOriginal(shared, reads[target])) return {{}, err};
  Plan out;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (i == target) {
      out.insert(out.end(), shared.begin(), shared.end());
    } else {
      // Layers that are not edited go into the plan as they were read, so it lists every file the
      // choice of target rested on.
      out.push_back(reads[i]);
    }
  }
  return {std::move(out), Error()};
}

// Also serves Lingma. In a project both editions reach the same .qoder/skills with the same id,
// and differ only in the host passed along.
Planned planQoderSkill(const Scope& scope, const std::string& host, const std::string& id, bool uninstall) {
  auto dir = qoderDirectory(scope, host);
  if (!dir) return {{}, dir.error()};
  return fromResult(blocks::PlanSkillAsset(scope, Join(*dir, "skills"), id, host, blocks::SkillText(), uninstall));
}

}  // namespace

Planned PlanLingma(const Scope& scope, const Commands& commands, bool uninstall) {
  if (Error err = blocks::RejectUnsupportedGuard(scope, uninstall, std::string(kLingmaGuard))) return {{}, err};
  if (!uninstall && !blocks::OwnedHookCommandArgs(commands.Native, "lingma", {})) {
    return {{}, Error("invalid Lingma hook command")};
  }
  auto dir = qoderDirectory(scope, "lingma");
  if (!dir) return {{}, dir.error()};
  auto hooks = qoderHookLayers(scope, *dir, "lingma", commands.Native, uninstall);
  if (!hooks) return {{}, hooks.error()};
  // Replaces the text qoderHookLayers set on each change, which speaks of Qoder's folder trust and
  // --settings.
  for (Change& c : *hooks) {
    c.Described(Describe(
        "Lingma: successful writes leave notices pending; inspect yeld proposals manually; no verified model-context "
        "channel, start/end snapshot or delete guard; restart the IDE"));
  }
  std::string_view text = InstructionText();
  if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
  // At user scope no rule file is planned. The step becomes a Manual change whose Path is a label
  // for the reader, not a file, and whose action is "preserve"; code that applies plans must not
  // treat it as a path.
  if (scope.Global) {
    Change manual;
    manual.Path = "Lingma project rules (UI)";
    manual.Action = "preserve";
    manual.Manual = true;
    if (uninstall) {
      manual.Described(Describe(
          "Personal Settings > Rules: remove only the velmoria rule you manually added; retain all other rules and "
          "metadata"));
    } else {
      manual.Described(Describe(
          "Lingma only documents project rules: Personal Settings > Rules > Add > velmoria > Always; paste the "
          "following instructions in each intended project (no global rule path assumed):\n%s",
          {std::string(text)}));
    }
    hooks->push_back(std::move(manual));
    return {std::move(*hooks), Error()};
  }
  // Unlike Qoder's rule, the text goes in without front matter; the user selects the Always mode
  // in the IDE, as the description below tells.
  ManagedAsset rule{pathutil::Join({*dir, "rules", "velmoria.md"}), "lingma-velmoria-rule", "lingma", "1",
                    std::string(text)};
  auto assets = PlanManagedAssets(scope, uninstall, {rule});
  if (!assets) return {{}, assets.error()};
  if (!uninstall) {
    for (Change& c : *assets) {
      // The path test keeps the message off any other change in the asset plan, and a preserved
      // rule does not claim to have been installed.
      if (c.Path == rule.Path && c.Action != "preserve") {
        c.Described(Describe(
            "Rule text installed; in Personal Settings > Rules select velmoria and Always; activation metadata/real-host "
            "loading are not verified and user edits are preserved"));
      }
    }
  }
  return fromResult(OrderManagedInstallation(*assets, *hooks, uninstall));
}

// Both directions return their instructions as a Manual error with no changes, so callers must
// test with blocks::AsManual before treating err as a failure. The scope is unnamed because the
// steps are the same for user and project.
Planned PlanLingmaMCP(const Scope&, const std::string& executable, bool uninstall) {
  if (uninstall) {
    return {{}, blocks::Manual(fmt::format("Lingma MCP location is unverified: Personal Settings > MCP Servers, edit "
                                           "custom JSON and remove only mcpServers.velmoria after checking {} and args "
                                           "[\"mcp\"]",
                                           blocks::HostPathRules() == blocks::PathRules::kPOSIX ? "yeld" : "yeld.exe"))};
  }
  auto entry = blocks::CommandArgsMCP("").Encode(executable, std::nullopt);
  if (!entry) return {{}, entry.error()};
  return {{}, blocks::Manual(fmt::format("Lingma IDE/plugin MCP requires a manual step: Personal Settings > MCP Servers "
                                         "> Add > custom JSON; add mcpServers.velmoria = {} after checking the name is "
                                         "unused; no physical path was assumed",
                                         *entry))};
}

void RegisterQoderAndLingma() {
  // Each lambda copies edition, because it is called long after the loop variable is gone.
  for (std::string edition : {"qoder", "qoder-cn"}) {
    Agent a;
    a.Name = edition;
    a.Method = kNativeHook;
    if (auto gateway = hook::Lookup(edition)) a.Capabilities = gateway->Capabilities;
    // Must follow the line above, which replaces the whole Capabilities value and would wipe a
    // Skill set earlier.
    a.Capabilities.Skill = hook::Support{
        hook::SupportLevel::kSupported,
        "User config root skills (QODER_CONFIG_DIR / QODERCN_CONFIG_DIR); shared project .qoder/skills", {}, {}};
    a.Plan = [edition](const Scope& s, const Commands& c, bool u) { return planQoder(s, edition, c, u); };
    a.PlanMCP = [edition](const Scope& s, const std::string& e, bool u) { return planQoderMCP(s, e, edition, u); };
    a.PlanSkill = [edition](const Scope& s, bool u) { return planQoderSkill(s, edition, "qoder-skill", u); };
    RegisterAgent(std::move(a));
  }
  Agent a;
  a.Name = "lingma";
  a.Method = kNativeHook;
  if (auto gateway = hook::Lookup("lingma")) a.Capabilities = gateway->Capabilities;
  a.Capabilities.Skill = hook::Support{hook::SupportLevel::kSupported, ".lingma/skills at user and project scope", {}, {}};
  a.Plan = PlanLingma;
  a.PlanMCP = PlanLingmaMCP;
  // Lingma reuses the Qoder skill planner; the host name leads it to Lingma's folder and the id of
  // its own keeps the asset distinct.
  a.PlanSkill = [](const Scope& s, bool u) { return planQoderSkill(s, "lingma", "lingma-skill", u); };
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
