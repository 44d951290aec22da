// Hermes: in the user's scope a Python plugin in the Hermes data folder, switched on in its
// config.yaml (plugins.enabled), the MCP server there (mcp_servers) and the skill. Both edits of
// config.yaml may have to create parent members, so each carries a small parents receipt that
// says whether they were there before; removal takes away only the empty parents this system
// made. In a project Hermes gets the shared AGENTS.md block and the shared skill only.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/pathrules.h"
#include "integrate/blocks/rules.h"
#include "integrate/blocks/skill.h"
#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/plugin_payload.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

// Bridges the two error styles used here: the blocks helpers return a Result, while the planners
// bound to an Agent return a Planned. A failure gives an empty change list, so no half-built plan
// leaves with an error.
Planned fromResult(Result<Plan> r) {
  if (!r) return {{}, r.error()};
  return {std::move(*r), Error()};
}

// The folder comes from the host environment on each call. An unexpanded HERMES_HOME such as
// "~/hermes" ends here as an error, before a path is built from it.
Result<std::string> hermesRoot() {
  userdirs::Dir d = userdirs::HermesDir(HostEnv());
  if (d.err) return Fail(d.err);
  return d.path;
}

// Absolute file paths, not folders: with root /h, plugin is /h/plugins/velmoria/__init__.py,
// manifest is the plugin.yaml beside it and config is /h/config.yaml.
struct HermesPaths {
  std::string root, plugin, manifest, config;
};

// Returns the narrowed scope together with the paths, and derives the paths from bounded->Project
// rather than from the raw root. Callers should plan with this scope, not the one they were given,
// so that the boundary and the paths agree.
Result<std::pair<Scope, HermesPaths>> hermesUser(const Scope& scope) {
  auto root = hermesRoot();
  if (!root) return Fail(root.error());
  auto bounded = blocks::BoundedAgentScope(scope, *root);
  if (!bounded) return Fail(bounded.error());
  const std::string folder = pathutil::Join({bounded->Project, "plugins", "velmoria"});
  return std::pair{*bounded, HermesPaths{bounded->Project, Join(folder, "__init__.py"), Join(folder, "plugin.yaml"),
                                         Join(bounded->Project, "config.yaml")}};
}

// The caller decides the content: the filled-in plugin for an install, the raw template for a
// removal.
ManagedAsset pluginAsset(const HermesPaths& p, std::string content) {
  return ManagedAsset{p.plugin, "hermes-plugin", "hermes", "1", std::move(content)};
}
// Used twice: PlanHermes installs it, and verifyOwnedEnablement builds it again to decode the
// receipt of the installed manifest. A change to its path, kind, owner or version therefore also
// affects how existing receipts are recognised.
ManagedAsset manifestAsset(const HermesPaths& p) {
  ManagedAsset a{p.manifest, "hermes-plugin", "hermes", "1", ""};
  if (auto bytes = payloads::Read(payloads::kHermesManifestPath)) a.Content = std::string(*bytes);
  a.Activation = true;
  return a;
}

// The enabled plugin names as read: absent is an empty list; anything but a list of strings is
// refused.
Result<std::pair<std::vector<std::string>, std::optional<std::string>>> enabledPlugins(const std::string& path,
                                                                                      std::string_view bytes) {
  // The YAML is turned into JSON first, so the member lookup and the type checks below need to
  // know one format only. Errors are prefixed with the path, because the message reaches the user
  // without other context.
  auto plain = ConfigJSON(bytes, "yaml");
  if (!plain) return Fail(Error(fmt::format("{}: {}", path, plain.error().Message()), {plain.error()}));
  auto member = blocks::ConfigMember(*plain, std::vector<std::string>{"plugins", "enabled"});
  if (!member) return Fail(Error(fmt::format("{}: {}", path, member.error().Message()), {member.error()}));
  std::vector<std::string> names;
  // Absent and null differ. With no plugins.enabled the result is an empty list and no raw text;
  // "enabled:" with nothing after it is present as null and is refused below.
  if (!*member) return std::pair{names, std::optional<std::string>()};
  // Parsing without exceptions yields a discarded value on bad input. Its is_array is false, so it
  // ends in the same refusal as a wrong type.
  nlohmann::json v = nlohmann::json::parse(**member, nullptr, false);
  bool ok = v.is_array();
  if (ok) {
    for (const auto& e : v) {
      if (!e.is_string()) {
        ok = false;
        break;
      }
      names.push_back(e.get<std::string>());
    }
  }
  if (!ok) return Fail(Errorf("{}: plugins.enabled must be an array of plugin names", path));
  // The raw member text travels with the names, since planHermesEnabled passes it on as the
  // expected old value of its edit.
  return std::pair{names, *member};
}

// An enablement already listed is this system's only when the installed manifest's receipt says so.
Error verifyOwnedEnablement(const Scope& bounded, const HermesPaths& p) {
  // The name in the list does not say who put it there, so the proof is taken from the manifest:
  // its receipt must exist, decode as valid for manifestAsset and name hermes among its owners. If
  // one of these fails, the entry counts as the user's.
  Read receipt = ReadAssetReceipt(bounded, p.manifest);
  if (receipt.err) return receipt.err;
  if (receipt.change.existed) {
    auto [decoded, valid] = DecodeAssetReceipt(receipt.change.orig, manifestAsset(p));
    if (valid && std::find(decoded.owners.begin(), decoded.owners.end(), "hermes") != decoded.owners.end()) {
      return Error();
    }
  }
  return Errorf("{}: velmoria plugin enablement has no verified receipt; left untouched", p.config);
}

// Four cases. Not listed: a removal has nothing to do, an install appends the name, so ["other"]
// becomes ["other","velmoria"]. Listed and verified: an install returns the unchanged read, a
// removal drops the name. The list is replaced as a whole, with the other names kept in their
// order.
Read planHermesEnabled(const Scope& bounded, const HermesPaths& p, bool uninstall) {
  Read r = ReadIntegrationChange(bounded, p.config);
  if (r.err) return r;
  auto enabled = enabledPlugins(p.config, r.change.orig);
  if (!enabled) return {r.change, enabled.error()};
  std::vector<std::string> names = enabled->first;
  const bool listed = std::find(names.begin(), names.end(), "velmoria") != names.end();
  if (!listed) {
    if (uninstall) return r;
    names.push_back("velmoria");
  } else {
    // Checked for installs too. Accepting a hand-typed entry here would let a later removal take
    // away something the user wrote.
    if (Error err = verifyOwnedEnablement(bounded, p)) return {r.change, err};
    if (!uninstall) return r;
    // Takes out duplicates as well: ["velmoria","other","velmoria"] becomes ["other"].
    std::erase(names, std::string("velmoria"));
  }
  ConfigEdit edit;
  edit.Path = {"plugins", "enabled"};
  edit.Value = nlohmann::json(names).dump();
  // Ties the edit to the text the decision was based on; Expected is empty when the member was
  // absent, which is distinct from an empty list.
  edit.CheckExpected = true;
  edit.Expected = enabled->second;
  return PlanConfigEdits(bounded, p.config, "yaml", {edit});
}

// Whether the container (and, for the hooks, plugins.enabled) existed before the first edit.
std::string hermesParentState(std::string_view before, const std::string& container, const std::string& kind) {
  // Both start as false, and enabled_existed stays false for the mcp kind, where removal does not
  // look at it. For the hooks, "model: x" gives false and false, while a file with "plugins:
  // enabled: []" gives true and true.
  bool containerExisted = false, enabledExisted = false;
  if (auto plain = ConfigJSON(before, "yaml")) {
    // Two tests in one: m says the lookup worked, *m says the member is there.
    if (auto m = blocks::ConfigMember(*plain, std::vector<std::string>{container}); m && *m) containerExisted = true;
    if (kind == "hooks") {
      if (auto m = blocks::ConfigMember(*plain, std::vector<std::string>{"plugins", "enabled"}); m && *m) {
        enabledExisted = true;
      }
    }
  }
  // The doubled braces are fmt's escape for literal ones, and bools print as true or false, so the
  // text is valid JSON that removeHermesParents can parse.
  return fmt::format(R"({{"container_existed":{},"enabled_existed":{}}})", containerExisted, enabledExisted);
}

// A member removed when it means exactly empty; the bytes and whether it went.
Result<std::pair<std::string, bool>> removeEmptyHermesMember(const std::string& bytes,
                                                             const std::vector<std::string>& path,
                                                             std::string_view empty) {
  // The test is on meaning, not spelling, through SameConfigJSON. A member that is absent or still
  // holds something gives back the same bytes and false, which is not an error.
  auto plain = ConfigJSON(bytes, "yaml");
  if (!plain) return Fail(plain.error());
  auto member = blocks::ConfigMember(*plain, path);
  if (!member) return Fail(member.error());
  if (!*member || !SameConfigJSON(**member, empty)) return std::pair{bytes, false};
  ConfigEdit drop;
  drop.Path = path;
  drop.Remove = true;
  auto edited = EditConfig(bytes, "yaml", std::span(&drop, 1));
  if (!edited) return Fail(edited.error());
  return std::pair{*edited, true};
}

// Works from the inside out, on the change itself. Once velmoria is gone, a receipt of false and
// false first drops the empty enabled list, which leaves plugins empty, and then drops plugins.
// The other order would find plugins still holding enabled and leave it behind.
Error removeHermesParents(std::string_view receipt, const std::string& container, const std::string& kind,
                          Change& config) {
  nlohmann::json state = nlohmann::json::parse(receipt, nullptr, false);
  // is_object has to come first, as indexing a JSON array by key throws. A missing key is inserted
  // as null by operator[], fails is_boolean and is refused like a wrong type.
  if (!state.is_object() || !state["container_existed"].is_boolean() || !state["enabled_existed"].is_boolean()) {
    return Errorf("{}: the parents receipt cannot be read", config.Path);
  }
  // Starts from the bytes this plan is about to write, if it writes any. Starting from orig in
  // that case would bring the removed entry back.
  std::string bytes = config.Action == "update" || config.Action == "create" ? config.data : config.orig;
  bool removed = false;
  if (kind == "hooks" && !state["enabled_existed"].get<bool>()) {
    auto r = removeEmptyHermesMember(bytes, {"plugins", "enabled"}, "[]");
    if (!r) return r.error();
    bytes = r->first;
    removed = removed || r->second;
  }
  if (!state["container_existed"].get<bool>()) {
    auto r = removeEmptyHermesMember(bytes, {container}, "{}");
    if (!r) return r.error();
    bytes = r->first;
    removed = removed || r->second;
  }
  // Without a removed parent the change keeps the action and data it came with.
  if (removed && bytes != config.orig) SetIntegrationData(config, bytes);
  return Error();
}

// The config.yaml change with the parents receipt of its kind beside it, the change first.
Result<Plan> planHermesConfigParents(const Scope& bounded, const std::string& kind, Change config, bool uninstall) {
  // Each kind has its own receipt file next to the config, such as
  // config.yaml.velmoria-hermes-hooks, so the plugin and the MCP server can be removed separately
  // and in either order.
  const std::string container = kind == "hooks" ? "plugins" : "mcp_servers";
  ManagedAsset marker{config.Path + ".velmoria-hermes-" + kind, "hermes-config-" + kind, "hermes", "1", ""};
  auto current = ReadSharedAsset(bounded, marker);
  if (!current) return Fail(current.error());
  // An existing receipt is carried over word for word. Computing it anew on a second install would
  // see the plugins member made by the first, record it as the user's and leave it behind on
  // removal.
  marker.Content = current->file.existed ? current->file.orig : hermesParentState(config.orig, container, kind);
  auto planned = PlanSharedRegistration(bounded, uninstall, marker, {config}, {"hermes"});
  if (!planned) return Fail(planned.error());
  // Without a receipt nothing tells who made the parents, so they stay.
  if (uninstall && current->file.existed) {
    bool preserved = false;
    // A preserved change on a path other than the config also keeps the parents, and a preserved
    // config change is skipped below.
    for (const Change& c : *planned) preserved = preserved || (c.Path != config.Path && c.Action == "preserve");
    if (!preserved) {
      for (Change& c : *planned) {
        if (c.Path != config.Path || c.Action == "preserve") continue;
        if (Error err = removeHermesParents(current->file.orig, container, kind, c)) return Fail(err);
      }
    }
  }
  // Two passes put the config first whatever order the planner returned. The first pass copies, so
  // the list is still whole when the second moves the rest out.
  Plan out;
  for (Change& c : *planned) {
    if (c.Path == config.Path) out.insert(out.begin(), c);
  }
  for (Change& c : *planned) {
    if (c.Path != config.Path) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// A project gets the rules block alone. The user scope runs in steps: fill the template, plan both
// plugin files, plan the enablement, attach the parents receipt, then merge it all into one plan.
// An error at any step returns no changes.
Planned PlanHermes(const Scope& scope, const Commands& commands, bool uninstall) {
  if (!scope.Global) {
    auto bounded = blocks::BoundedAgentScope(scope, scope.Project);
    if (!bounded) return {{}, bounded.error()};
    // Refused for installs only; a removal that still carries the guard flag must be able to take
    // the rules out.
    if (scope.GuardRM && !uninstall) {
      return {{}, Error("project scope for Hermes supports rules only; install the Python hook with --global --agent "
                        "hermes --guard-rm")};
    }
    std::string_view text = InstructionText();
    if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
    return fromResult(blocks::PlanSharedAgentRules(scope, Join(scope.Project, "AGENTS.md"), "hermes", text, uninstall));
  }
  auto user = hermesUser(scope);
  if (!user) return {{}, user.error()};
  const auto& [bounded, p] = *user;
  auto tmpl = payloads::Read(payloads::kHermesPluginPath);
  if (!tmpl) return {{}, tmpl.error()};
  std::string content(*tmpl);
  // Removal skips the filling, so it does not depend on a valid executable path.
  if (!uninstall) {
    auto filled = PluginPayload(bounded, p.plugin, *tmpl, commands.Executable);
    if (!filled) return {{}, filled.error()};
    content = std::move(*filled);
  }
  auto assets = PlanManagedAssets(bounded, uninstall, {pluginAsset(p, content), manifestAsset(p)});
  if (!assets) return {{}, assets.error()};
  Read enabled = planHermesEnabled(bounded, p, uninstall);
  if (enabled.err) return {{}, enabled.err};
  if (!uninstall) {
    enabled.change.Described(Describe(
        "Hermes loads the Python plugin in its own runtime; only a verified local LocalEnvironment Bash backend is "
        "observed; first-use, remote, sandbox and background tools are skipped; restart Hermes to load the plugin"));
  }
  auto parents = planHermesConfigParents(bounded, "hooks", std::move(enabled.change), uninstall);
  if (!parents) return {{}, parents.error()};
  // The enablement is the registration: written after the plugin files, taken out before them.
  Plan out = std::move(*assets);
  for (Change& c : *parents) {
    if (c.Path == p.config) {
      // Only the config change gets a phase here; the receipt beside it keeps the one it was
      // planned with.
      c.phase = uninstall ? -40 : 20;
      // Gives up the whole plan. Going on would delete the plugin files while config.yaml still
      // lists velmoria as enabled.
      if (uninstall && c.Action == "preserve") {
        return {{}, Errorf("plugin registration could not be removed: {}", c.Detail)};
      }
    }
    out.push_back(std::move(c));
  }
  return {std::move(out), Error()};
}

Planned PlanHermesMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  if (!scope.Global) {
    // Returned as a Manual error, which callers can tell from a real failure with blocks::AsManual
    // and show as instructions. It applies to installs and removals alike.
    return {{}, blocks::Manual("Hermes has no verified project MCP discovery; use yeld init --global --agent hermes --mcp "
                               "for config.yaml mcp_servers.velmoria (add --uninstall to remove the global "
                               "registration)")};
  }
  auto user = hermesUser(scope);
  if (!user) return {{}, user.error()};
  const auto& [bounded, p] = *user;
  // Adds one velmoria entry under mcp_servers, with the executable as command and mcp as its
  // argument; other servers stay as they are.
  Read entry = blocks::PlanMCPConfig(bounded, p.config, {"yaml", {"mcp_servers"}, blocks::CommandArgsMCP("")},
                                     executable, uninstall);
  if (entry.err) return {{}, entry.err};
  return fromResult(planHermesConfigParents(bounded, "mcp", std::move(entry.change), uninstall));
}

// A project shares its skill with other hosts under .agents/skills, hence the shared planner and
// the check for an absolute root. The user scope has a folder of its own, giving
// skills/velmoria/SKILL.md under the Hermes root.
Planned PlanHermesSkill(const Scope& scope, bool uninstall) {
  if (!scope.Global) {
    if (!pathutil::IsAbs(scope.Project)) return {{}, Error("agent installation requires an absolute scope root")};
    return fromResult(blocks::PlanSharedSkill(scope, "hermes", uninstall, HostEnv()));
  }
  auto root = hermesRoot();
  if (!root) return {{}, root.error()};
  return fromResult(
      blocks::PlanSkillAsset(scope, Join(*root, "skills"), "hermes-skill", "hermes", blocks::SkillText(), uninstall));
}

void RegisterHermes() {
  Agent a;
  a.Name = "hermes";
  a.Method = kPlugin;
  // Copied first because it replaces the whole Capabilities value; done after the next statement,
  // it would wipe out the Skill support set there.
  if (auto gateway = hook::Lookup("hermes")) a.Capabilities = gateway->Capabilities;
  // The text follows the path rules of the running host. It is also what Describe translates, so a
  // new wording needs its translations too, which the Linux test checks.
  a.Capabilities.Skill = hook::Support{
      hook::SupportLevel::kLimited,
      blocks::HostPathRules() == blocks::PathRules::kPOSIX
          ? "HERMES_HOME/skills (default XDG_DATA_HOME/hermes/skills); shared project .agents/skills requires project "
            "trust"
          : "HERMES_HOME/skills (Windows default LOCALAPPDATA/hermes/skills); shared project .agents/skills requires "
            "project trust",
      {},
      {}};
  a.Plan = PlanHermes;
  a.PlanMCP = PlanHermesMCP;
  a.PlanSkill = PlanHermesSkill;
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
