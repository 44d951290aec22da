// ZCode: process hooks and the MCP entry in its one JSON configuration file per scope, the
// host-named block in AGENTS.md and a skill of its own. ZCode parses the file as plain JSON, so
// a file with a byte-order mark or nothing in it is left alone, and it runs project hooks only
// once the user has granted them, which the project plan says how to do.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/adapter.h"
#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/mcptoml.h"
#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/plugin_payload.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The strict first read and the later plan of a configuration file both use this, so they look at
// it under the same scope.
Scope planningScope(const Scope& scope, const std::string& path) {
  return scope.Global ? blocks::NativeSpecialScope(scope, path) : scope;
}

Result<std::string> zcodeDir() {
  userdirs::Dir d = userdirs::ZCodeDir(HostEnv());
  if (d.err) return Fail(d.err);
  return d.path;
}

// Lists the configuration files to work on. An installation gets exactly one path: zcode.json when
// neither project file exists, the existing one when there is one, and an error when there are
// two, since choosing between them is left to the user. A relative project is refused in both
// directions.
Result<std::vector<std::string>> zcodeConfigPaths(const Scope& scope, bool uninstall) {
  if (scope.Global) {
    auto dir = zcodeDir();
    if (!dir) return Fail(dir.error());
    return std::vector<std::string>{pathutil::Join({*dir, "cli", "config.json"})};
  }
  if (!pathutil::IsAbs(scope.Project)) return Fail(Error("ZCode requires an absolute project root"));
  const std::vector<std::string> candidates{pathutil::Join({scope.Project, "zcode.json"}),
                                            pathutil::Join({scope.Project, ".zcode", "config.json"})};
  // Returned before the search, so a removal covers both files, even in a project where an
  // installation would be refused.
  if (uninstall) return candidates;
  std::vector<std::string> existing;
  for (const auto& c : candidates) {
    Read r = ReadIntegrationChange(scope, c);
    if (r.err) return Fail(r.err);
    if (r.change.existed) existing.push_back(c);
  }
  if (existing.size() == 2) {
    return Fail(Error("ZCode has both zcode.json and .zcode/config.json: consolidate the intended hook/MCP "
                      "declarations into one project configuration before retrying; no layers changed"));
  }
  return existing.empty() ? std::vector<std::string>{candidates[0]} : existing;
}

// Formats a path for messages: hooks and enabled become [hooks enabled].
std::string memberPath(const std::vector<std::string>& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) out += (i ? " " : "") + path[i];
  return out + "]";
}

// The file as read, refused when ZCode's own strict reader could not read it.
Read zcodeConfig(const Scope& scope, const std::string& path) {
  Read r = ReadIntegrationChange(planningScope(scope, path), path);
  // A missing file is not an error; it comes back with existed false and the planners may create
  // it.
  if (r.err || !r.change.existed) return r;
  const std::string& bytes = r.change.orig;
  // Applies to removals too, since the planners call this in either direction.
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos || std::string_view(bytes).starts_with(kBOM)) {
    return {r.change, Errorf("{}: ZCode JSON.parse requires nonempty UTF-8 JSON without BOM; left untouched", path)};
  }
  auto plain = ConfigJSON(bytes, "json");
  if (!plain) return {r.change, plain.error()};
  for (const std::vector<std::string>& member : {std::vector<std::string>{"hooks", "enabled"},
                                                 std::vector<std::string>{"features", "mcp"}}) {
    // Three outcomes: a member that is not there is fine, one that cannot be looked up is refused,
    // and one that is there must be a boolean. The value is raw JSON text, so a quoted "true" does
    // not equal true and is refused.
    auto value = blocks::ConfigMember(*plain, member);
    if (value && !*value) continue;
    if (!value || (**value != "true" && **value != "false")) {
      return {r.change, Errorf("{}: {} must be a boolean; left untouched", path, memberPath(member))};
    }
  }
  return r;
}

blocks::HookAdapter zcodeAdapter() {
  blocks::HookAdapter a;
  a.config.Host = "zcode";
  a.config.Shape = "grouped";
  a.config.Container = std::vector<std::string>{"hooks", "events"};
  a.config.EnableMember = {"hooks", "enabled"};
  // Only PostToolUse is narrowed to certain tools; the other events have an empty matcher.
  a.config.Registrations = {
      {"SessionStart", "", ""}, {"UserPromptSubmit", "", ""}, {"PostToolUse", "Write|Edit|ApplyPatch", ""}, {"Stop", "", ""}};
  // Listed for removal only: an installation adds no PreToolUse hook, but a removal looks for one
  // under that event.
  a.uninstallRegistrations = {{"PreToolUse", "", ""}};
  // Executable and arguments are separate members, so no shell quoting is needed, only JSON
  // encoding of the path. The doubled braces are fmt's escape for literal ones. The arguments must
  // stay the same as those PlanZCode hands to OwnedHookExec.
  a.handler = [](const blocks::HookCommands& c, const std::string&) -> Result<std::string> {
    return fmt::format(R"({{"args":["hook","zcode"],"command":{},"timeoutMs":5000,"type":"process"}})",
                       EncodeString(c.Executable));
  };
  return a;
}

// Quotes for a POSIX shell, so that a project path can be pasted into the trust commands. An
// apostrophe closes the quotes, is added in double quotes and opens them again: it's becomes
// 'it'"'"'s'. An empty string becomes a pair of quotes.
std::string quotePOSIX(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

constexpr std::string_view kHooksDetail =
    "ZCode CLI process hooks; timeoutMs=5000; Stop silent; no SessionEnd or verified delete guard";
// Has three %s places, all for the quoted project root; PlanZCode must pass as many arguments as
// there are places.
constexpr std::string_view kTrustNote =
    "Project hooks require trust review (Bash): zcode hooks trust review --workspace %s --json; review the commands, "
    "then zcode hooks trust grant --workspace %s --hook-digest <digest-from-review>; zcode hooks trust status "
    "--workspace %s --json; repeat after declaration/executable changes and create a new session (skipped "
    "SessionStart is not replayed)";
constexpr std::string_view kMCPDetail =
    "ZCode CLI stdio MCP; hooks.enabled unchanged; existing enabled:false is preserved (set "
    "mcp.servers.velmoria.enabled=true to activate); user servers override same-name project servers";
constexpr std::string_view kSkillDetail =
    "ZCode skill file only; to activate, set features.skill=true and skills.enabled=true in the intended runtime "
    "config, review per-skill overrides/name conflicts, then start a new process and run zcode skills list --cwd "
    "<project> --json to verify the velmoria source";

// Builds on the common command and args codec: ownership is taken over as it is, while encoding
// also sets the type and makes sure that enabled is present.
blocks::MCPEntryCodec zcodeMCP() {
  blocks::MCPEntryCodec base = blocks::CommandArgsMCP("stdio");
  blocks::MCPEntryCodec c;
  c.Owned = base.Owned;
  // Holds its own copy of base, because the codec is used after this function has returned.
  c.Encode = [base](std::string_view executable, const std::optional<std::string>& current) -> Result<std::string> {
    auto encoded = base.Encode(executable, current);
    if (!encoded) return encoded;
    auto entry = ParseObject(*encoded);
    if (!entry) return Fail(entry.error());
    entry->set("type", EncodeString("stdio"));
    // A value the entry already has is kept, so a server the user switched off stays off; without
    // one it becomes true. Anything but a boolean stops the plan.
    if (const std::string* enabled = entry->get("enabled")) {
      if (*enabled != "true" && *enabled != "false") return Fail(Error("ZCode MCP enabled must be a boolean"));
    } else {
      entry->set("enabled", "true");
    }
    return entry->MarshalJSON();
  };
  return c;
}

}  // namespace

// Plans the hook configuration for each path and then the block in AGENTS.md. Any failure returns
// an empty plan, so hooks are not planned without their rules or the other way round.
Planned PlanZCode(const Scope& scope, const Commands& commands, bool uninstall) {
  if (scope.GuardRM && !uninstall) {
    return {{}, Error("ZCode delete guard is limited: Bash can run Git Bash, CMD or legacy-shell and hook input does "
                      "not identify the selection; use yeld rm/bury explicitly or yeld mcp until a verified "
                      "shell/backend contract is available; no PreToolUse hook installed")};
  }
  auto paths = zcodeConfigPaths(scope, uninstall);
  if (!paths) return {{}, paths.error()};
  // The command about to be written goes through the ownership test first, so an executable that
  // the test does not recognise is refused before any file is planned.
  if (!uninstall && !blocks::OwnedHookExec(commands.Executable, std::vector<std::string>{"hook", "zcode"}, "zcode", {})) {
    return {{}, Errorf("ZCode process hooks require a fixed absolute {} path",
                       blocks::HostPathRules() == blocks::PathRules::kPOSIX ? "yeld" : "yeld.exe")};
  }
  auto config = zcodeAdapter().hooks(scope, {commands.Native, commands.POSIX, commands.Executable}, uninstall);
  if (!config) return {{}, config.error()};
  std::shared_ptr<const Description> note;
  // Trust is asked for project hooks only, so a user installation or a removal leaves note empty
  // and the later steps skip it.
  if (!uninstall && !scope.Global) {
    const std::string root = quotePOSIX(scope.Project);
    note = Describe(std::string(kTrustNote), {root, root, root});
  }
  Plan plan;
  for (const auto& path : *paths) {
    Read first = zcodeConfig(scope, path);
    if (first.err) return {{}, first.err};
    Read planned = blocks::PlanHookConfig(planningScope(scope, path), path, *config, uninstall);
    if (planned.err) return {{}, planned.err};
    // PlanHookConfig is given the path, not the bytes checked above, so its change is held against
    // the first read before it is accepted.
    if (Error err = blocks::NativeSpecialOriginal(planned.change, first.change)) return {{}, err};
    planned.change.Described(Describe(std::string(kHooksDetail)));
    if (note) planned.change.Appended(Describe("; %s", {note}));
    // Lower phases are written first. An installation puts the configuration after changes of
    // phase 0, and a removal puts it before them.
    planned.change.phase = uninstall ? -1 : 1;
    plan.push_back(std::move(planned.change));
  }
  // A project's AGENTS.md sits in its root, not in .zcode. The root is known to be absolute by
  // now, because zcodeConfigPaths has refused any other.
  Result<std::string> agents = scope.Global ? zcodeDir() : Result<std::string>(scope.Project);
  if (!agents) return {{}, agents.error()};
  *agents = Join(*agents, "AGENTS.md");
  Read rules = PlanPluginRules(planningScope(scope, *agents), *agents, "zcode", uninstall);
  if (rules.err) return {{}, rules.err};
  // Here the trust note becomes the description itself, whereas the configuration change has it
  // added after its own text.
  if (note) rules.change.Described(note);
  plan.push_back(std::move(rules.change));
  return {plan, Error()};
}

// Writes the server under mcp.servers in the same files as the hooks, with the same strict first
// read. The MCP feature switch is a separate matter, touched only on an explicit request.
Planned PlanZCodeMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto paths = zcodeConfigPaths(scope, uninstall);
  if (!paths) return {{}, paths.error()};
  Plan plan;
  for (const auto& path : *paths) {
    Read first = zcodeConfig(scope, path);
    if (first.err) return {{}, first.err};
    const Scope s = planningScope(scope, path);
    blocks::MCPConfigTarget target{"json", {"mcp", "servers"}, zcodeMCP()};
    Read planned = blocks::PlanMCPConfig(s, path, target, executable, uninstall);
    if (planned.err) return {{}, planned.err};
    if (Error err = blocks::NativeSpecialOriginal(planned.change, first.change)) return {{}, err};
    Change& c = planned.change;
    if (!uninstall) {
      // Without an explicit request features.mcp is left alone, so a refresh cannot switch on a
      // feature the user has turned off.
      if (scope.MCP) {
        const ConfigEdit feature{{"features", "mcp"}, "true"};
        // The flag has to go on top of the planned server entry, so the edit starts from the new
        // bytes. If the entry was already right there are none to build on, and the original is
        // used; a missing flag is then still added.
        const std::string& current = c.Action == "unchanged" ? c.orig : c.data;
        auto edited = EditConfig(current, "json", std::span(&feature, 1));
        if (!edited) return {{}, Error(fmt::format("{}: {}", path, edited.error().Message()), {edited.error()})};
        SetIntegrationData(c, *edited);
      }
      // The text is set after the edit, and the suffix tells the user which of the two cases
      // applied.
      c.Described(Describe(std::string(kMCPDetail)));
      c.Appended(Describe(scope.MCP ? "; features.mcp enabled by explicit --mcp"
                                    : "; features.mcp unchanged during implicit refresh; use explicit --mcp to enable it"));
    }
    plan.push_back(std::move(c));
  }
  return {plan, Error()};
}

// ZCode has a skill folder of its own, so there is one owner and no shared receipt to update. For
// a project /p the file is /p/.zcode/skills/velmoria/SKILL.md.
Planned PlanZCodeSkill(const Scope& scope, bool uninstall) {
  std::string root;
  if (scope.Global) {
    auto dir = zcodeDir();
    if (!dir) return {{}, dir.error()};
    root = *dir;
  } else {
    if (!pathutil::IsAbs(scope.Project)) return {{}, Error("ZCode skills require an absolute project root")};
    root = Join(scope.Project, ".zcode");
  }
  const std::string file = pathutil::Join({root, "skills", "velmoria", "SKILL.md"});
  ManagedAsset asset{file, "zcode-velmoria-skill", "zcode", "1", std::string(payloads::SkillMarkdown())};
  auto planned = PlanManagedAssets(planningScope(scope, file), uninstall, {asset});
  if (!planned) return {{}, planned.error()};
  if (!uninstall) {
    for (Change& c : *planned) {
      // Only the skill file gets the activation hint. Changes to other paths keep their text, and
      // so does a preserved file, whose own reason must stay readable.
      if (c.Path == file && c.Action != "preserve") c.Described(Describe(std::string(kSkillDetail)));
    }
  }
  return {*planned, Error()};
}

void RegisterZCode() {
  auto gateway = hook::Lookup("zcode");
  // The capabilities are copied from the hook registry, so the zcode adapter must be known there
  // before this runs. A missing one is a mistake in the program, not in the user's setup, hence
  // the abort where the planners would return an error.
  if (!gateway) {
    std::fprintf(stderr, "integrate: missing hook adapter: zcode\n");
    std::abort();
  }
  Agent a;
  a.Name = "zcode";
  a.Method = kNativeHook;
  a.Capabilities = gateway->Capabilities;
  a.Plan = PlanZCode;
  a.PlanMCP = PlanZCodeMCP;
  a.PlanSkill = PlanZCodeSkill;
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
