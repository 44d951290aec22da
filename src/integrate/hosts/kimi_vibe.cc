// Kimi and Vibe: hooks as marked TOML blocks (neither can carry the delete guard), Kimi's MCP
// entry in its mcp.json, Vibe's as a second marked block in its config.toml.
#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/mcptoml.h"
#include "integrate/blocks/rules.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/tomlblock/tomlblock.h"

namespace yeld::integrate::hosts {
namespace {

// Blank input gives an empty string. PlanKimi uses this to see what a command really starts with:
// "  & yeld" becomes "& yeld".
std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

// The block's one key holds exactly the two tables test accepts, each once.
bool ownsHooks(const toml::table& block, const std::string& host,
               const std::function<std::string(const toml::table&)>& kind) {
  // An extra top-level key means someone has added to the block, so it no longer counts as ours.
  if (block.size() != 1) return false;
  const toml::array* hooks = block.get_as<toml::array>("hooks");
  if (!hooks || hooks->size() != 2) return false;
  std::vector<std::string> seen;
  for (auto&& e : *hooks) {
    const toml::table* t = e.as_table();
    if (!t) return false;
    auto cmd = t->get_as<std::string>("command");
    // A missing or non-string command, or one that is not recognised for this host, disqualifies
    // the whole block and not just this entry.
    if (!cmd || !blocks::OwnedHookCommand(cmd->get(), host, {})) return false;
    std::string k = kind(*t);
    // With exactly two entries, requiring kinds that are non-empty and distinct forces both
    // expected hooks to be there. Two Stop entries fail on the second, as "Stop" is already in
    // seen.
    if (k.empty() || std::find(seen.begin(), seen.end(), k) != seen.end()) return false;
    seen.push_back(k);
  }
  return true;
}

// A missing key and a value that is not a string both give "", so comparing the result with a
// non-empty name simply fails.
std::string str(const toml::table& t, std::string_view key) {
  auto v = t.get_as<std::string>(key);
  return v ? v->get() : "";
}

blocks::TOMLHookAdapter kimiAdapter() {
  blocks::TOMLHookAdapter a;
  a.agent = "kimi";
  a.block = "kimi-hooks";
  a.detail =
      "Kimi CLI Beta: silent Stop/SessionEnd only; no verified start baseline, write observation, delete guard or "
      "context delivery; project AGENTS.md and --skill provide instructions";
  a.unmarked = "unmarked Kimi Velmoria hook; review it manually";
  // Values are raw TOML text, hence the inner quotes around Stop, while 5 stays a number. The owns
  // callback sees parsed values and compares without quotes, so an event renamed here must be
  // renamed there too.
  a.entries = {{{"event", "'Stop'"}, {"timeout", "5"}}, {{"event", "'SessionEnd'"}, {"timeout", "5"}}};
  a.owns = [](const toml::table& t) {
    // Only the command and the event decide ownership; a user who changes timeout still has a
    // block that is recognised.
    return ownsHooks(t, "kimi", [](const toml::table& e) {
      std::string ev = str(e, "event");
      return ev == "Stop" || ev == "SessionEnd" ? ev : "";
    });
  };
  return a;
}

blocks::TOMLHookAdapter vibeAdapter() {
  blocks::TOMLHookAdapter a;
  a.agent = "vibe";
  a.block = "vibe-hooks";
  a.detail = "Vibe post_tool write observation and silent post_agent; no start/end snapshot; project hooks require trust";
  a.unmarked = "conflicting unmarked Vibe hook; review it manually";
  // Single quotes make a TOML literal string, so the backslash reaches the pattern unchanged. It
  // matches edit and file_system.write_file, but not edit_all, because both ends are anchored.
  a.entries = {{{"name", "'velmoria-write'"},
                {"type", "'post_tool'"},
                {"match", "'re:^(file_system\\.)?(write_file|edit)$'"},
                {"timeout", "5"},
                {"strict", "false"}},
               {{"name", "'velmoria-stop'"}, {"type", "'post_agent'"}, {"match", "'*'"}, {"timeout", "5"}, {"strict", "false"}}};
  a.names = {"velmoria-write", "velmoria-stop"};
  a.owns = [](const toml::table& t) {
    return ownsHooks(t, "vibe", [](const toml::table& e) -> std::string {
      std::string name = str(e, "name"), type = str(e, "type");
      // Name and type must agree as a pair: velmoria-write with type post_agent returns "" and
      // makes ownsHooks reject the block.
      if ((name == "velmoria-write" && type == "post_tool") || (name == "velmoria-stop" && type == "post_agent")) {
        return name;
      }
      return "";
    });
  };
  return a;
}

Result<Scope> userFolderScope(const Scope& scope, const std::string& file) {
  return blocks::NativeSpecialScope(scope, file);
}

Result<std::string> vibeRoot(const Scope& scope) {
  if (!scope.Global) return Join(scope.Project, ".vibe");
  return UserDir("vibe");
}

// Kimi and Vibe both plan project instructions through here and target the same AGENTS.md, so the
// host name is passed along to tell their requests apart.
Planned sharedRules(const Scope& scope, const std::string& host, bool uninstall) {
  std::string path = Join(scope.Project, "AGENTS.md");
  if (Error err = InsideProject(scope, {path})) return {{}, err};
  std::string_view text = InstructionText();
  // Uninstall needs no text to write, so it goes ahead even when none is built in.
  if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
  auto plan = blocks::PlanSharedAgentRules(scope, path, host, text, uninstall);
  if (!plan) return {{}, plan.error()};
  return {*plan, Error()};
}

}  // namespace

Planned PlanKimi(const Scope& scope, const Commands& commands, bool uninstall) {
  // The guard is refused only on install. Uninstall with the flag set must still work, or hooks
  // already in place could not be removed.
  if (scope.GuardRM && !uninstall) {
    return {{}, Error("delete guard for Kimi is unavailable: the Beta payload does not attest kaos runtime locality")};
  }
  // Project scope ends here with instructions alone; the hook block is planned only for the user's
  // config.toml.
  if (!scope.Global) return sharedRules(scope, "kimi", uninstall);
  auto root = UserDir("kimi");
  if (!root) return {{}, root.error()};
  const std::string& command = commands.Native;
  if (!uninstall) {
    bool windows = blocks::HostPathRules() == blocks::PathRules::kWindows;
    // The command must run as written, so a PowerShell call such as & "C:\x\yeld.exe" hook kimi is
    // refused on every platform. On Windows % and ! are refused as well, since cmd.exe can expand
    // them as variables. Uninstall skips the check because it installs no command.
    if (!blocks::OwnedHookCommand(command, "kimi", {}) || trimmed(command).starts_with("& ") ||
        (windows && command.find_first_of("%!") != std::string::npos)) {
      return {{}, Error(windows ? "hooks for Kimi on Windows require a literal cmd.exe-compatible yeld hook kimi command"
                                : "hooks for Kimi require a literal yeld hook kimi command")};
    }
  }
  std::string file = Join(*root, "config.toml");
  auto s = userFolderScope(scope, file);
  if (!s) return {{}, s.error()};
  Read r = kimiAdapter().plan(*s, file, command, uninstall);
  if (r.err) return {{}, r.err};
  return {{r.change}, Error()};
}

// User scope edits mcp.json in the Kimi folder. Project scope plans no change: both install and
// uninstall return manual steps in the error slot, so callers must not take the empty change list
// for success.
Planned PlanKimiMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  if (!scope.Global) {
    std::string path = Join(Join(scope.Project, ".kimi"), "mcp.json");
    if (uninstall) {
      return {{},
              blocks::Manual("Kimi project MCP is manually loaded: remove mcpServers.velmoria from the file passed to "
                             "--mcp-config-file after verifying command is yeld and args is [\"mcp\"]; review the "
                             "launch flag separately")};
    }
    // Doubled braces are literal ones in fmt. For /usr/bin/yeld the result is
    // {"mcpServers":{"velmoria":{"args":["mcp"],"command":"/usr/bin/yeld"}}}, with EncodeString
    // supplying the quotes and escapes around the path.
    std::string snippet = fmt::format(R"({{"mcpServers":{{"velmoria":{{"args":["mcp"],"command":{}}}}}}})",
                                      EncodeString(executable));
    return {{},
            blocks::Manual(fmt::format("Kimi project MCP needs an explicit launch flag: merge {} into {} after checking "
                                       "ownership, then start kimi --mcp-config-file {}; ordinary project MCP files are "
                                       "not auto-loaded",
                                       snippet, path, Quote(path)))};
  }
  auto root = UserDir("kimi");
  if (!root) return {{}, root.error()};
  std::string file = Join(*root, "mcp.json");
  auto s = userFolderScope(scope, file);
  if (!s) return {{}, s.error()};
  Read r = blocks::PlanMCPConfig(*s, file, {"", {"mcpServers"}, blocks::CommandArgsMCP()}, executable, uninstall);
  // The change is returned along with any error, so err decides whether it may be used.
  return {{r.change}, r.err};
}

// Plans the hooks first in both scopes, then adds instructions: a separate prompt file for the
// user, or the shared AGENTS.md for a project.
Planned PlanVibe(const Scope& scope, const Commands& commands, bool uninstall) {
  if (scope.GuardRM && !uninstall) {
    return {{}, Error("delete guard for Vibe is unavailable: native payload does not attest shell/runtime locality")};
  }
  auto root = vibeRoot(scope);
  if (!root) return {{}, root.error()};
  std::string command = commands.Native;
  if (!uninstall) {
    auto words = blocks::ShellWords(command);
    if (!words || !blocks::OwnedHookCommand(command, "vibe", {})) return {{}, Error("invalid Vibe hook command")};
    std::string exe = (*words)[0];
    // The test runs on the word after splitting, so quoting does not help: "C:/Program
    // Files/yeld.exe" becomes one word that still contains a space, and is refused.
    if (exe.find_first_of(" \t&|;<>()`$\"'!%") != std::string::npos) {
      return {{}, Error("hook launcher for Vibe can be Git Bash or PowerShell: use a space-free yeld.exe path without "
                        "shell metacharacters, or a verified yeld on PATH; current executable requires manual "
                        "launcher-specific quoting")};
    }
    // An unquoted backslash is an escape character in Git Bash, while forward slashes work there
    // and in PowerShell. C:\tools\yeld.exe thus ends up as C:/tools/yeld.exe hook vibe, rebuilt
    // from the bare path without any original quoting.
    std::replace(exe.begin(), exe.end(), '\\', '/');
    command = exe + " hook vibe";
  }
  std::string file = Join(*root, "hooks.toml");
  Scope s = scope;
  // User scope swaps in a scope made for this file, which the prompt asset below also uses.
  // Project scope keeps the caller's scope and must instead prove that the file lies inside the
  // project.
  if (scope.Global) {
    s = blocks::NativeSpecialScope(scope, file);
  } else if (Error err = InsideProject(scope, {file})) {
    return {{}, err};
  }
  Read hooks = vibeAdapter().plan(s, file, command, uninstall);
  if (hooks.err) return {{}, hooks.err};
  if (scope.Global) {
    // An optional prompt beside the hooks; Vibe's own config.toml is not edited to select it.
    std::string_view text = InstructionText();
    if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
    ManagedAsset prompt{Join(Join(*root, "prompts"), "velmoria.md"), "vibe-prompt", "vibe", "1", std::string(text)};
    auto assets = PlanManagedAssets(s, uninstall, {prompt});
    if (!assets) return {{hooks.change}, assets.error()};
    Plan out{hooks.change};
    for (Change& c : *assets) {
      // A preserved file keeps the description it came with; the activation hint is only for
      // changes that act on the prompt.
      if (c.Action != "preserve") {
        c.Described(Describe(
            "optional prompt; manual activation: review prompts/velmoria.md and select system_prompt_id = "
            "\"velmoria\" in Vibe config.toml, or incorporate its text into the selected prompt"));
      }
      out.push_back(std::move(c));
    }
    return {out, Error()};
  }
  Planned rules = sharedRules(scope, "vibe", uninstall);
  // Hooks go ahead of the instructions. If sharedRules failed, its error stays in the result and
  // the hook change is listed beside it.
  rules.changes.insert(rules.changes.begin(), hooks.change);
  return rules;
}

// Looks for a conflicting server entry first, then plans the marked block. The conflict check
// applies to uninstall as well, so an unmarked velmoria entry stops both directions.
Planned PlanVibeMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto root = vibeRoot(scope);
  if (!root) return {{}, root.error()};
  std::string file = Join(*root, "config.toml");
  Scope s = scope.Global ? blocks::NativeSpecialScope(scope, file) : scope;
  if (!scope.Global) {
    if (Error err = InsideProject(scope, {file})) return {{}, err};
  }
  auto base = blocks::NativeSpecialTOMLBase(s, file, "vibe-mcp");
  if (!base) return {{}, base.error()};
  if (const toml::node* servers = base->rest.get("mcp_servers")) {
    if (!servers->is_array()) return {{}, Errorf("{}: mcp_servers must be an array", file)};
    for (auto&& e : *servers->as_array()) {
      const toml::table* t = e.as_table();
      // An array element that is not a table is refused with the same message. A server without a
      // name passes, because str returns "" for it.
      if (!t || str(*t, "name") == "velmoria") return {{}, Errorf("{}: unmarked velmoria MCP entry; review it manually", file)};
    }
  }
  if (!uninstall && !blocks::IsYeldMCP(executable, std::vector<std::string>{"mcp"})) {
    return {{}, Error("invalid Velmoria MCP executable")};
  }
  TOMLBlock spec;
  spec.ID = "vibe-mcp";
  // What is written here must satisfy Owned below, or the next run would not recognise its own
  // block. A change to name, transport or args has to be made in both places.
  spec.Body = fmt::format("[[mcp_servers]]\nargs = ['mcp']\ncommand = {}\nname = 'velmoria'\ntransport = 'stdio'\n",
                          blocks::TOMLString(executable));
  // Accepts a block with exactly one server that has our name, stdio transport and a recognised
  // command line. Further keys, such as an env table added by the user, do not affect the answer.
  spec.Owned = [](const toml::table& block) {
    if (block.size() != 1) return false;
    const toml::array* list = block.get_as<toml::array>("mcp_servers");
    if (!list || list->size() != 1 || !list->get(0)->is_table()) return false;
    const toml::table& t = *list->get(0)->as_table();
    if (str(t, "name") != "velmoria" || str(t, "transport") != "stdio") return false;
    auto cmd = t.get_as<std::string>("command");
    const toml::array* args = t.get_as<toml::array>("args");
    if (!cmd || !args) return false;
    std::vector<std::string> argv;
    for (auto&& a : *args) {
      // A non-string argument could not be compared as part of a command line, so it ends the
      // check.
      if (!a.is_string()) return false;
      argv.push_back(std::string(*a.value<std::string>()));
    }
    // type may be absent, but a string there must agree with the stdio transport.
    if (auto type = t.get_as<std::string>("type"); type && type->get() != "stdio") return false;
    return blocks::IsYeldMCP(cmd->get(), argv);
  };
  // Targets only the command value within the existing text, so the rest of the block is not
  // rebuilt from Body.
  spec.Refresh = [executable](std::string_view existing) {
    return RefreshTOMLString(existing, {"mcp_servers"}, "command", executable);
  };
  spec.Remove = uninstall;
  Read r = PlanTOMLBlock(s, file, spec);
  if (r.err) return {{}, r.err};
  // The file was read once for the conflict check and again for the plan. Comparing the planned
  // change with the first read ties both to the same original.
  if (Error err = blocks::NativeSpecialOriginal(r.change, base->read)) return {{}, err};
  return {{r.change}, Error()};
}

void RegisterKimiAndVibe() {
  for (const char* name : {"kimi", "vibe"}) {
    auto gateway = hook::Lookup(name);
    Agent a;
    a.Name = name;
    a.Method = kNativeHook;
    if (gateway) a.Capabilities = gateway->Capabilities;
    // Only Kimi replaces the Skill entry; Vibe keeps whatever the gateway lookup supplied, or the
    // default if there was none.
    if (std::string_view(name) == "kimi") {
      a.Capabilities.Skill = hook::Support{hook::SupportLevel::kLimited,
                                           "Shared .agents/skills; user ~/.config/agents/skills takes precedence "
                                           "unless merge_all_available_skills is enabled",
                                           {},
                                           {}};
      a.Plan = PlanKimi;
      a.PlanMCP = PlanKimiMCP;
    } else {
      a.Plan = PlanVibe;
      a.PlanMCP = PlanVibeMCP;
    }
    // Must come before the move below, since the planner is made from a.Name.
    a.PlanSkill = HostSkillPlanner(a.Name);
    RegisterAgent(std::move(a));
  }
}

}  // namespace yeld::integrate::hosts
