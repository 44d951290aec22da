// MiniMax Code: in the user's scope up to three local native plugins in the default profile's
// plugins folder (the hooks, an MCP relay and the skill), each a complete plugin folder whose
// manifest is written after its other files and removed before them; the user enables each with
// mcode. In a project only a host-named block in AGENTS.md and the shared velmoria entry of
// .mcp.json.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "errors/quote.h"
#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/mcptoml.h"
#include "integrate/blocks/pathrules.h"
#include "integrate/blocks/rules.h"
#include "integrate/blocks/skill.h"
#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/plugin_payload.h"
#include "integrate/payloads/payloads.h"
#include "jsonio/writer.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

// One string serves as agent name, asset owner, name of the AGENTS.md block, owner of the shared
// MCP entry and last word of the hook command, so a change here changes all of them together.
constexpr std::string_view kHost = "minimax-code";
constexpr std::string_view kMCPManifest =
    R"({"schemaVersion":1,"mcpServers":{"velmoria":{"type":"stdio","command":"node","args":["./mcp.mjs"]}}})"
    "\n";

// Every platform choice below goes through this one test: the refused characters, the hook key and
// the wording of messages.
bool posix() { return blocks::HostPathRules() == blocks::PathRules::kPOSIX; }

// Plans and reads go through assets, while folder is the root that bundle paths are built on and
// checked against.
struct Profile {
  Scope assets;  // the bundle files are project files of the profile's volume
  std::string folder;
};

// Each global plan starts here, so a profile folder that can't be resolved ends the plan before
// any change is made up.
Result<Profile> minimaxGlobalRoot(const Scope& scope) {
  userdirs::Dir d = userdirs::MiniMaxProfileDir(HostEnv(), "");
  if (d.err) return Fail(d.err);
  return Profile{blocks::NativeSpecialScope(scope, d.path), d.path};
}

// A bundle-relative path ("hooks/hooks.json") under folder, in the host's separators.
std::string under(const std::string& folder, std::string_view relative) {
  std::string out = folder;
  size_t i = 0;
  // The bound includes the end so that the last segment is joined too. For "hooks/hooks.json", 16
  // characters long, i goes 0, 6, 17: "hooks" is joined first, then "hooks.json", and 17 ends the
  // loop.
  while (i <= relative.size()) {
    size_t slash = relative.find('/', i);
    if (slash == std::string_view::npos) slash = relative.size();
    out = Join(out, std::string(relative.substr(i, slash - i)));
    i = slash + 1;
  }
  return out;
}

// Builds the bundle's plugin.json by editing the shared template, so fields not named in the edits
// come from the template as they are.
Result<std::string> manifest(const std::string& bundle, const std::string& capability) {
  static const std::map<std::string, std::string, std::less<>> files{
      {"hooks", "hooks/hooks.json"}, {"mcpServers", "velmoria.mcp.json"}, {"skills", "skills/velmoria/SKILL.md"}};
  // The capability is both the lookup key and the manifest member that gets edited, so a new kind
  // of bundle needs a row in this map first.
  auto file = files.find(capability);
  if (file == files.end()) return Fail(Errorf("unsupported MiniMax capability {}", Quote(capability)));
  auto bytes = payloads::Read(payloads::kMiniMaxManifestPath);
  if (!bytes) return Fail(bytes.error());
  // For the "hooks" capability the same member is edited twice and the later edit has to win:
  // first [], then ["hooks/hooks.json"]. For the other two the first of these edits leaves hooks
  // as an empty list, so keep this order.
  const ConfigEdit edits[] = {
      {{"name"}, EncodeString(bundle)},
      {{"hooks"}, "[]"},
      {{capability}, fmt::format("[{}]", EncodeString(file->second))},
  };
  return EditConfig(*bytes, "json", edits);
}

// Turns a planned change into one that leaves the file in place. The delete flag and both pointers
// are cleared with the action, so that nothing of the earlier plan stays in the change.
void retained(Change& c, std::string_view text) {
  c.Action = "preserve";
  c.del = false;
  c.asset = nullptr;
  c.relocated = nullptr;
  c.Described(Describe(std::string(text)));
}

// Runs on the finished asset plan and lets the manifest's own outcome decide: it either holds back
// the removal of the whole bundle or carries the steps the user has to take in mcode.
Error miniMaxBundleDetails(Plan& changes, const std::string& manifestPath, const std::string& bundle,
                           const std::string& capability, bool uninstall) {
  auto isManifest = [&](const Change& c) { return c.Path == manifestPath; };
  auto m = std::find_if(changes.begin(), changes.end(), isManifest);
  if (m == changes.end()) return Errorf("{}: the bundle manifest is missing from the plan", manifestPath);
  // A manifest that the planner would not remove keeps its bundle whole. Removing the other files
  // would leave a manifest that points at files which are gone.
  if (uninstall && m->Action == "preserve") {
    for (Change& c : changes) {
      if (c.existed) retained(c, "MiniMax activation manifest is unverified; bundle retained");
    }
    // Changes for files that were not there have nothing to retain, so they leave the plan.
    std::erase_if(changes, [](const Change& c) { return !c.existed; });
    return Error();
  }
  // On install a preserved manifest keeps the description the planner gave it, as the activation
  // steps belong to a manifest that was written.
  if (m->Action == "preserve") return Error();
  m->Described(Describe(
      "Local native bundle; mcode plugin marketplace upgrade, then mcode plugin enable %s@local; verify mcode plugin "
      "list --json; stop active sessions before refresh/uninstall because hooks use immutable cached snapshots",
      {bundle}));
  if (uninstall) {
    m->Described(Describe("Owned local bundle removed; refresh mcode plugin marketplace upgrade after active sessions "
                          "stop; host runtime caches are retained"));
  } else if (capability == "mcpServers") {
    // Appended, not described anew, so that the activation steps set above stay in front. Only
    // this bundle needs node, because its manifest starts mcp.mjs with it.
    m->Appended(Describe(posix() ? "; node must be available in the host PATH; the relay pins yeld without a shell"
                                 : "; node must be available in the host PATH; the relay pins yeld.exe without a shell"));
  }
  return Error();
}

// The common path of the hook, MCP and skill bundles. Keys of files are bundle-relative with
// forward slashes; the icon and manifest are added here, so callers pass just what is special to
// their bundle. Any failure returns an empty plan with the error.
Planned planMiniMaxBundle(const Profile& profile, const std::string& bundle, const std::string& capability,
                          std::map<std::string, std::string> files, bool uninstall) {
  const std::string folder = Join(Join(profile.folder, "plugins"), bundle);
  auto text = manifest(bundle, capability);
  if (!text) return {{}, text.error()};
  files["icon.png"] = std::string(payloads::MiniMaxIcon());
  std::vector<ManagedAsset> assets;
  // The reference is not const because each content is moved into its asset; files is a by-value
  // copy, so the caller loses nothing.
  for (auto& [relative, content] : files) {
    assets.push_back({under(folder, relative), fmt::format("minimax-{}:{}", bundle, relative), std::string(kHost), "1",
                      std::move(content)});
  }
  // Sorted before the manifest is added, because ".minimax-plugin" would otherwise come ahead of
  // "icon.png" and the manifest has to stay last.
  std::sort(assets.begin(), assets.end(), [](const ManagedAsset& a, const ManagedAsset& b) { return a.Path < b.Path; });
  ManagedAsset m{under(folder, ".minimax-plugin/plugin.json"), fmt::format("minimax-{}:manifest", bundle),
                 std::string(kHost), "1", std::move(*text)};
  m.Activation = true;
  assets.push_back(std::move(m));
  // The backup name of each file is checked along with the file itself. The MCP bundle has five
  // files, so ten paths must lie inside the profile folder before anything is planned.
  std::vector<std::string> paths;
  for (const ManagedAsset& a : assets) {
    paths.push_back(a.Path);
    paths.push_back(a.Path + ".bak");
  }
  if (Error err = CheckInside(profile.assets, profile.folder, paths)) return {{}, err};
  auto planned = PlanManagedAssets(profile.assets, uninstall, assets);
  if (!planned) return {{}, planned.error()};
  // The manifest was pushed last, so assets.back() is its path; adding another asset after it
  // would break this lookup.
  if (Error err = miniMaxBundleDetails(*planned, assets.back().Path, bundle, capability, uninstall)) {
    return {{}, err};
  }
  return {std::move(*planned), Error()};
}

// An install without the guard keeps a guard an earlier install put into the hook file; else the
// file goes without its PreToolUse group.
Result<std::string> miniMaxOptionalGuard(const Profile& profile, const std::string& bytes) {
  const std::string installed = under(Join(Join(profile.folder, "plugins"), "velmoria"), "hooks/hooks.json");
  Read current = ReadIntegrationChange(profile.assets, installed);
  // A failed read ends the install. Treating it as "no file" would drop a guard that may be there.
  if (current.err) return Fail(current.err);
  if (current.change.existed) {
    auto plain = ConfigJSON(current.change.orig, "json");
    // An installed hook file that doesn't parse is an error for the same reason: whether it holds
    // a guard can't be told.
    if (!plain) return Fail(Error(fmt::format("{}: {}", installed, plain.error().Message()), {plain.error()}));
    auto guard = blocks::ConfigMember(*plain, std::vector<std::string>{"hooks", "PreToolUse"});
    if (!guard) return Fail(guard.error());
    // What is kept is the presence of the guard, not its old text: the new bytes go back
    // unchanged, with their own PreToolUse group and the current command.
    if (*guard) return bytes;
  }
  ConfigEdit drop;
  drop.Path = {"hooks", "PreToolUse"};
  drop.Remove = true;
  return EditConfig(bytes, "json", std::span(&drop, 1));
}

Error checkExecutable(const std::string& executable) {
  // Inside the double quotes of the hook command: cmd.exe expands the first set on Windows, sh
  // the second on Linux.
  const std::string_view refused = posix() ? std::string_view("%!\"&|^<>`$\\\0\r\n", 14)
                                           : std::string_view("%!\"&|^<>`$\0\r\n", 13);
  // The character list alone is not enough: "bin/yeld" and "/opt/cairnbox/bin/other" hold none of
  // these characters and are turned down by the first test.
  if (!blocks::IsYeldMCP(executable, std::vector<std::string>{"mcp"}) ||
      executable.find_first_of(refused) != std::string::npos) {
    return Error(posix() ? "MiniMax command requires a literal absolute yeld path without shell expansion characters"
                         : "MiniMax commandWindows requires a literal absolute yeld.exe path without cmd.exe expansion "
                           "characters");
  }
  return Error();
}

// Works in stages: the file must be strict JSON, an existing velmoria entry must have a recorded
// owner, then the entry is planned, and last the ownership shared with other hosts. A missing file
// skips the first two stages.
Planned planMiniMaxProjectMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  if (!pathutil::IsAbs(scope.Project)) return {{}, Error("MiniMax Code requires an absolute project directory")};
  const std::string file = Join(scope.Project, ".mcp.json");
  Read first = ReadIntegrationChange(scope, file);
  if (first.err) return {{}, first.err};
  if (first.change.existed) {
    const std::string& bytes = first.change.orig;
    // The cheap tests come first and the parse last. A file of only "\n" fails the second test,
    // and a comment fails the "json" parse. This holds for removal as well, so such a file is left
    // untouched either way.
    const bool strict = !bytes.starts_with("\xEF\xBB\xBF") && bytes.find_first_not_of(" \t\r\n") != std::string::npos &&
                        jsonio::ValidUTF8(bytes) && ConfigJSON(bytes, "json");
    if (!strict) {
      return {{first.change}, Errorf("{}: MiniMax requires nonempty strict UTF-8 JSON without BOM or comments; file "
                                     "retained",
                                     file)};
    }
    // Only an install may have to adopt an entry, so removal skips the ownership question here and
    // leaves it to the shared plan.
    if (!uninstall) {
      auto plain = ConfigJSON(bytes, "json");
      // plain is used without a test because strict already required the same bytes to parse.
      auto member = blocks::ConfigMember(*plain, std::vector<std::string>{"mcpServers", "velmoria"});
      if (!member) return {{first.change}, member.error()};
      if (*member) {
        Read owners = ReadSharedReceipt(scope, file + ".velmoria-owners");
        if (owners.err) return {{first.change}, owners.err};
        // An entry without a receipt may belong to another host or be typed by hand, so it is
        // reported and not taken over.
        if (!owners.change.existed) {
          return {{first.change}, Errorf("{}: existing velmoria registration has no shared owner receipt; coordinate "
                                         "its current host before adopting it",
                                         file)};
        }
      }
    }
  }
  // Strict JSON by now, so it is edited as JSON with comments would be: the user's layout stays.
  Read r = blocks::PlanMCPConfig(scope, file, {"jsonc", {"mcpServers"}, blocks::CommandArgsMCP()}, executable, uninstall);
  if (r.err) return {{r.change}, r.err};
  auto shared = PlanSharedMCP(scope, r.change, std::string(kHost), "jsonc", uninstall);
  if (!shared) return {{r.change}, shared.error()};
  for (Change& c : *shared) {
    // The shared plan can hold changes for other paths too; these keep their own descriptions.
    if (c.Path != file) continue;
    // The planned change is set against the first read, because that is the content the strictness
    // and ownership checks looked at.
    if (Error err = blocks::NativeSpecialOriginal(c, first.change)) return {{}, err};
    if (c.Action != "preserve") {
      c.Described(Describe("Project MCP requires MiniMax's digest-bound project approval; Cairnbox does not grant trust"));
    }
  }
  return {std::move(*shared), Error()};
}

}  // namespace

// In a project this plans just the rule block, and globally the hook bundle. The global path fills
// the hook template in three steps: command, platform key, then the optional guard.
Planned PlanMiniMax(const Scope& scope, const Commands& commands, bool uninstall) {
  if (!scope.Global) {
    if (!pathutil::IsAbs(scope.Project)) return {{}, Error("MiniMax Code requires an absolute project directory")};
    Read block = PlanPluginRules(scope, Join(scope.Project, "AGENTS.md"), std::string(kHost), uninstall);
    if (!block.err) {
      block.change.Described(Describe("Project AGENTS.md only; native hooks load from MINIMAX_DATA_DIR/plugins; use a "
                                      "global installation for hooks"));
      // A project plan installs no hooks, so a request for the guard is answered with the command
      // that does it globally.
      if (scope.GuardRM && !uninstall) {
        block.change.Appended(Describe("; install PreToolUse with yeld init -g --agent minimax-code --guard-rm"));
      }
    }
    return {{block.change}, block.err};
  }
  auto profile = minimaxGlobalRoot(scope);
  if (!profile) return {{}, profile.error()};
  std::string command;
  // Removal leaves command empty and skips the check, so a bundle can be removed even when the
  // present executable path would be refused.
  if (!uninstall) {
    if (Error err = checkExecutable(commands.Executable)) return {{}, err};
    command = fmt::format("\"{}\" hook {}", commands.Executable, kHost);
    // The command is tested against the same recognizer that identifies yeld's own hook commands,
    // so a command it would not recognize is never planned.
    if (!blocks::OwnedHookCommand(command, kHost, {})) return {{}, Error("invalid MiniMax hook command")};
  }
  auto tmpl = payloads::Read(payloads::kMiniMaxHooksPath);
  if (!tmpl) return {{}, tmpl.error()};
  std::string hooks(*tmpl);
  // The placeholder includes its JSON quotes, since EncodeString brings its own. Replacing only
  // the inner text would leave the quotes doubled.
  const std::string placeholder = "\"__YELD_COMMAND_WINDOWS__\"", encoded = EncodeString(command);
  // The search goes on behind the inserted text, so a command is not scanned for the placeholder
  // again.
  for (size_t at = hooks.find(placeholder); at != std::string::npos; at = hooks.find(placeholder, at + encoded.size())) {
    hooks.replace(at, placeholder.size(), encoded);
  }
  // The host runs commandWindows on Windows and command elsewhere.
  if (posix()) {
    const std::string key = "\"commandWindows\":";
    // Going on from the same position can't loop, because the shorter "command": put there does
    // not contain the key being searched.
    for (size_t at = hooks.find(key); at != std::string::npos; at = hooks.find(key, at)) {
      hooks.replace(at, key.size(), "\"command\":");
    }
  }
  // Runs last, so that a guard kept from an earlier install already carries the new command and
  // key.
  if (!scope.GuardRM && !uninstall) {
    auto kept = miniMaxOptionalGuard(*profile, hooks);
    if (!kept) return {{}, kept.error()};
    hooks = std::move(*kept);
  }
  return planMiniMaxBundle(*profile, "velmoria", "hooks", {{"hooks/hooks.json", hooks}}, uninstall);
}

Planned PlanMiniMaxMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  if (!scope.Global) return planMiniMaxProjectMCP(scope, executable, uninstall);
  auto profile = minimaxGlobalRoot(scope);
  if (!profile) return {{}, profile.error()};
  std::string runtime;
  if (!uninstall) {
    // Being absolute is enough here: this path goes into JSON and not into a shell command line,
    // so the hook's character list does not apply.
    if (!pathutil::IsAbs(executable)) {
      return {{}, Error(posix() ? "MiniMax MCP requires an absolute yeld path" : "MiniMax MCP requires an absolute yeld.exe path")};
    }
    // runtime.json holds the program path and its arguments, such as
    // {"command":"/opt/new/bin/yeld","args":["mcp"]}. When yeld moves, this is the file of the
    // bundle whose content changes.
    auto entry = blocks::CommandArgsMCP().Encode(executable, std::nullopt);
    if (!entry) return {{}, entry.error()};
    runtime = *entry + "\n";
  }
  auto relay = payloads::Read(payloads::kMiniMaxRelayPath);
  if (!relay) return {{}, relay.error()};
  return planMiniMaxBundle(*profile, "velmoria-mcp", "mcpServers",
                           {{"velmoria.mcp.json", std::string(kMCPManifest)},
                            {"mcp.mjs", std::string(*relay)},
                            {"runtime.json", runtime}},
                           uninstall);
}

// Project scope yields a manual instruction as its error and no changes, for install and removal
// alike.
Planned PlanMiniMaxSkill(const Scope& scope, bool uninstall) {
  if (!scope.Global) {
    return {{}, blocks::Manual("MiniMax project Skill discovery is unverified; use the global velmoria-skill local "
                               "plugin with the selected MINIMAX_DATA_DIR")};
  }
  auto profile = minimaxGlobalRoot(scope);
  if (!profile) return {{}, profile.error()};
  return planMiniMaxBundle(*profile, "velmoria-skill", "skills",
                           {{"skills/velmoria/SKILL.md", std::string(blocks::SkillText())}}, uninstall);
}

void RegisterMiniMax() {
  Agent a;
  a.Name = std::string(kHost);
  a.Method = kPlugin;
  // Without a registered hook gateway for this host, the capabilities keep their default value.
  if (auto gateway = hook::Lookup(kHost)) a.Capabilities = gateway->Capabilities;
  a.Plan = PlanMiniMax;
  a.PlanMCP = PlanMiniMaxMCP;
  a.PlanSkill = PlanMiniMaxSkill;
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
