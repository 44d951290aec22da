// CodeBuddy, as a command-line program (codebuddy) and as an IDE (codebuddy-ide). Both run the
// same `hook codebuddy` command, so they share one set of hooks in settings.json, one block in
// CODEBUDDY.md and, where their folders coincide, one skill: whichever is installed first writes
// them, the other adds itself as an owner, and the last owner's removal takes them out. The
// command-line program's MCP entry goes into the first MCP file that exists; the IDE's, and the
// program's legacy runtime state, are steps for the user.
#include <algorithm>
#include <cctype>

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
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

// Git Bash is the CLI's shell on Windows only.
constexpr std::string_view kHooksDetail =
    "CodeBuddy CLI/IDE shared hooks; CLI requires Git Bash and /hooks review; IDE project settings override user "
    "settings; delete guard requires the host's agent_shells declaration (bash or powershell); undeclared commands "
    "pass through";
constexpr std::string_view kHooksDetailLinux =
    "CodeBuddy CLI/IDE shared hooks; CLI requires /hooks review; IDE project settings override user settings; delete "
    "guard requires the host's agent_shells declaration (bash or powershell); undeclared commands pass through";

bool posix() { return blocks::HostPathRules() == blocks::PathRules::kPOSIX; }

Planned fromResult(Result<Plan> r) {
  if (!r) return {{}, r.error()};
  return {std::move(*r), Error()};
}

Scope workingScope(const Scope& scope, const std::string& path) {
  return scope.Global ? blocks::NativeSpecialScope(scope, path) : scope;
}

Result<std::string> userFolder(const std::string& host) {
  userdirs::Dir d = host == "codebuddy-ide" ? userdirs::CodeBuddyIDEDir(HostEnv()) : userdirs::CodeBuddyDir(HostEnv());
  if (d.err) return Fail(d.err);
  return d.path;
}

Result<std::string> codeBuddyDirectory(const Scope& scope, const std::string& host) {
  if (scope.Global) return userFolder(host);
  if (!pathutil::IsAbs(scope.Project)) return Fail(Error("CodeBuddy requires an absolute project directory"));
  return Join(scope.Project, ".codebuddy");
}

// The file as read; an existing one with nothing in it is left alone.
Read codeBuddyConfig(const Scope& scope, const std::string& path) {
  Read r = ReadIntegrationChange(workingScope(scope, path), path);
  if (r.err) return r;
  if (r.change.existed) {
    std::string_view body = r.change.orig;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return {r.change, Errorf("{} is empty; left untouched", path)};
    }
  }
  return r;
}

// The executable in double quotes with forward slashes, as JSON writes a string.
std::string quotedExecutable(std::string_view executable) {
  std::string path(executable);
  std::replace(path.begin(), path.end(), '\\', '/');
  return EncodeString(path);
}

// Whether any handler of the settings is this system's for one of the hosts.
bool codeBuddyHasHooks(std::string_view settings, const std::vector<std::string>& hosts) {
  auto plain = ConfigJSON(settings, "jsonc");
  if (!plain) return false;
  auto doc = ParseObject(*plain);
  const std::string* h = doc ? doc->get("hooks") : nullptr;
  if (!h) return false;
  auto events = ParseObject(*h);
  if (!events) return false;
  for (const std::string& host : hosts) {
    blocks::HookConfig owner;
    owner.Host = host;
    for (const auto& event : events->keys()) {
      auto groups = blocks::ArrayElements(*events->get(event));
      if (!groups) continue;
      for (const auto& g : *groups) {
        auto group = ParseObject(g);
        const std::string* hs = group ? group->get("hooks") : nullptr;
        auto handlers = hs ? blocks::ArrayElements(*hs) : Result<std::vector<std::string>>(Fail(Error("")));
        if (!handlers) continue;
        for (const auto& handler : *handlers) {
          if (owner.owns(handler)) return true;
        }
      }
    }
  }
  return false;
}

bool sameFolder(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(a);
  lower(b);
  return pathutil::Clean(a) == pathutil::Clean(b);
}

// The command-line program merges the user's hooks with a project's, so a project installation
// beside a user installation would run every hook twice. The user settings as read, to be
// checked again when the plan is applied, or nothing when the folders are one.
Result<std::optional<Change>> codeBuddyGlobalCheck(const Scope& scope, const std::string& host, const std::string& folder,
                                                   bool uninstall) {
  if (uninstall || scope.Global || host != "codebuddy") return std::optional<Change>();
  auto user = userFolder("codebuddy");
  if (!user) return Fail(user.error());
  if (sameFolder(*user, folder)) return std::optional<Change>();
  const std::string settings = Join(*user, "settings.json");
  Scope bounded = scope;
  bounded.Global = false;
  bounded.Project = pathutil::VolumeRoot(settings);
  Read r = codeBuddyConfig(bounded, settings);
  if (r.err) return Fail(r.err);
  if (r.change.existed) {
    auto plain = ConfigJSON(r.change.orig, "jsonc");
    if (!plain) return Fail(Error(fmt::format("{}: {}", settings, plain.error().Message()), {plain.error()}));
    if (codeBuddyHasHooks(r.change.orig, {"codebuddy", "codebuddy-ide"})) {
      return Fail(Errorf("CodeBuddy CLI merges user and project hooks: {} already registers Velmoria; keep the user "
                         "installation or uninstall it before installing project hooks",
                         settings));
    }
  }
  return std::optional<Change>(r.change);
}

blocks::HookConfig codeBuddyHooks(const Scope& scope, const std::string& command) {
  blocks::HookConfig c;
  c.Host = "codebuddy";
  c.Shape = "grouped";
  c.Format = "jsonc";
  c.Registrations = {{"SessionStart", "", ""}, {"PostToolUse", "Write|Edit|MultiEdit", ""}, {"UserPromptSubmit", "", ""},
                     {"Stop", "", ""},         {"SessionEnd", "", ""},
                     {"PreToolUse", "", "", !scope.GuardRM}};
  auto handler = blocks::NativeHookHandler(R"({"type":"command","timeout":5})", false);
  for (auto& r : c.Registrations) r.Handler = *handler({command, "", ""}, r.Event);
  return c;
}

Planned planCodeBuddy(const Scope& scope, const std::string& host, const Commands& commands, bool uninstall) {
  auto folder = codeBuddyDirectory(scope, host);
  if (!folder) return {{}, folder.error()};
  auto userSettings = codeBuddyGlobalCheck(scope, host, *folder, uninstall);
  if (!userSettings) return {{}, userSettings.error()};
  const std::string settings = Join(*folder, "settings.json");
  const Scope s = workingScope(scope, settings);
  Read first = codeBuddyConfig(scope, settings);
  if (first.err) return {{}, first.err};
  const std::string command = quotedExecutable(commands.Executable) + " hook codebuddy";
  if (!uninstall) {
    if (!pathutil::IsAbs(commands.Executable) || !blocks::OwnedHookCommand(command, "codebuddy", {})) {
      return {{}, Errorf("CodeBuddy hooks need a literal absolute {} path", posix() ? "yeld" : "yeld.exe")};
    }
    if (first.change.existed && codeBuddyHasHooks(first.change.orig, {"codebuddy-ide"})) {
      return {{}, Errorf("{}: remove the separate codebuddy-ide registration before installing shared hooks", settings)};
    }
  }
  Read hooks = blocks::PlanHookConfig(s, settings, codeBuddyHooks(scope, command), uninstall);
  if (hooks.err) return {{}, hooks.err};
  if (Error err = blocks::NativeSpecialOriginal(hooks.change, first.change)) return {{}, err};
  hooks.change.Described(Describe(std::string(posix() ? kHooksDetailLinux : kHooksDetail)));
  std::string_view text = InstructionText();
  if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
  const std::string rules = Join(scope.Global ? *folder : scope.Project, "CODEBUDDY.md");
  Read block = blocks::PlanAgentRule(workingScope(scope, rules), rules, text, uninstall);
  if (block.err) return {{}, Errorf("{} has invalid UTF-8 or ambiguous Velmoria markers; left untouched", rules)};
  Plan registration;
  if (*userSettings) registration.push_back(**userSettings);
  registration.push_back(std::move(hooks.change));
  registration.push_back(std::move(block.change));
  ManagedAsset marker{Join(*folder, ".velmoria-hooks"), "codebuddy-hooks", host, "1",
                      "Velmoria shared registration: codebuddy-hooks\n"};
  return fromResult(PlanSharedRegistration(s, uninstall, marker, registration, {host}));
}

Planned planCodeBuddyMCPFile(const Scope& scope, const std::string& file, const std::string& owner,
                             const std::string& executable, bool uninstall) {
  if (!pathutil::IsAbs(file)) return {{}, Error("CodeBuddy MCP needs an explicit absolute configuration file")};
  const Scope s = workingScope(scope, file);
  Read first = codeBuddyConfig(scope, file);
  if (first.err) return {{}, first.err};
  Read entry = blocks::PlanMCPConfig(s, file, {"jsonc", {"mcpServers"}, blocks::CommandArgsMCP("")}, executable,
                                     uninstall);
  if (entry.err) return {{}, entry.err};
  Plan planned{entry.change};
  if (entry.change.Action != "preserve") {
    auto shared = PlanSharedMCP(s, entry.change, owner, "jsonc", uninstall);
    if (!shared) return {{}, shared.error()};
    planned = std::move(*shared);
  }
  if (Error err = blocks::CheckPlannedOriginal(planned, first.change)) return {{}, err};
  return {std::move(planned), Error()};
}

}  // namespace

Planned PlanCodeBuddyMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto folder = codeBuddyDirectory(scope, "codebuddy");
  if (!folder) return {{}, folder.error()};
  std::vector<std::string> candidates;
  if (scope.Global) {
    userdirs::Dir legacy = userdirs::CodeBuddyLegacyMCP(HostEnv());
    if (legacy.err) return {{}, legacy.err};
    candidates = {Join(*folder, ".mcp.json"), Join(*folder, "mcp.json"), legacy.path};
  } else {
    candidates = {Join(scope.Project, ".mcp.json"), Join(scope.Project, "mcp.json")};
  }
  std::vector<Change> reads;
  size_t target = 0;
  bool found = false;
  for (size_t i = 0; i < candidates.size() && !found; ++i) {
    Read r = codeBuddyConfig(scope, candidates[i]);
    if (r.err) return {{}, r.err};
    if (r.change.existed) {
      target = i;
      found = true;
    }
    reads.push_back(std::move(r.change));
  }
  if (scope.Global && found && target == 2) {
    Change manual = reads[2];
    manual.Action = "preserve";
    manual.Manual = true;
    if (uninstall) {
      manual.Described(Describe(std::string(
          posix() ? "Legacy CodeBuddy runtime state is not edited: in /mcp remove only the user-scoped velmoria server "
                    "after verifying command is yeld and args is [mcp]"
                  : "Legacy CodeBuddy runtime state is not edited: in /mcp remove only the user-scoped velmoria server "
                    "after verifying command is yeld.exe and args is [mcp]")));
    } else {
      manual.Described(Describe(
          "Legacy CodeBuddy runtime state is not edited: inspect the velmoria server with /mcp; if the name is unused, "
          "run codebuddy mcp add --scope user velmoria -- %s mcp; retain existing server options when refreshing, and "
          "do not create a higher-priority .mcp.json that hides existing services",
          {quotedExecutable(executable)}));
    }
    return {{std::move(manual)}, Error()};
  }
  // The files found missing are read again when the plan is applied: one that appears meanwhile
  // would take precedence over the file written.
  Plan out;
  for (size_t i = 0; i < reads.size(); ++i) {
    if (i != target) out.push_back(reads[i]);
  }
  Planned file = planCodeBuddyMCPFile(scope, candidates[target], "codebuddy", executable, uninstall);
  if (file.err) return file;
  out.insert(out.end(), file.changes.begin(), file.changes.end());
  return {std::move(out), Error()};
}

Planned PlanCodeBuddyIDEMCP(const Scope&, const std::string& executable, bool uninstall) {
  if (uninstall) {
    return {{}, blocks::Manual(fmt::format("CodeBuddy IDE/plugin MCP: open Settings > MCP > configuration, verify the "
                                           "velmoria command is {} with args [mcp], then remove only "
                                           "mcpServers.velmoria; the global/profile file location is not verified",
                                           posix() ? "yeld" : "yeld.exe"))};
  }
  Object entry;
  entry.set("args", R"(["mcp"])");
  entry.set("command", EncodeString(executable));
  return {{}, blocks::Manual(fmt::format("CodeBuddy IDE/plugin MCP: open Settings > MCP > configuration (plugin: MCP "
                                         "Server > edit settings.json), then add mcpServers.velmoria = {} after "
                                         "checking the name is unused; automatic profile discovery is unavailable",
                                         entry.MarshalJSON()))};
}

Planned PlanCodeBuddySharedSkill(const Scope& scope, const std::string& host, bool uninstall) {
  auto folder = codeBuddyDirectory(scope, host);
  if (!folder) return {{}, folder.error()};
  const std::string file = pathutil::Join({*folder, "skills", "velmoria", "SKILL.md"});
  ManagedAsset asset{file, "codebuddy-skill", host, "1", std::string(blocks::SkillText())};
  return fromResult(PlanManagedAssets(workingScope(scope, file), uninstall, {asset}));
}

void RegisterCodeBuddy() {
  for (std::string host : {"codebuddy", "codebuddy-ide"}) {
    Agent a;
    a.Name = host;
    a.Method = kNativeHook;
    if (auto gateway = hook::Lookup(host)) a.Capabilities = gateway->Capabilities;
    a.Capabilities.MCP = hook::Support{
        hook::SupportLevel::kLimited,
        "CLI first-existing JSONC MCP; legacy runtime state and IDE/plugin profile targets require manual selection",
        {},
        {}};
    a.Capabilities.Skill = hook::Support{
        hook::SupportLevel::kLimited, ".codebuddy/skills with shared owner receipts; host trust/enablement remains manual",
        {}, {}};
    a.Plan = [host](const Scope& s, const Commands& c, bool u) { return planCodeBuddy(s, host, c, u); };
    if (host == "codebuddy") {
      a.PlanMCP = PlanCodeBuddyMCP;
    } else {
      a.PlanMCP = PlanCodeBuddyIDEMCP;
    }
    a.PlanSkill = [host](const Scope& s, bool u) { return PlanCodeBuddySharedSkill(s, host, u); };
    RegisterAgent(std::move(a));
  }
}

}  // namespace yeld::integrate::hosts
