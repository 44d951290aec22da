// Droid (Factory), whose hooks may live in one of three files; Trae in its two editions, which
// must not both own hooks in one file; and Antigravity, whose hooks, rules and manifest are one
// plugin bundle of owned files. None can carry the delete guard.
#include <fmt/format.h>

#include <filesystem>

#include "integrate/blocks/adapter.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/mcptoml.h"
#include "integrate/blocks/rules.h"
#include "integrate/configedit/configedit.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

// Text of nothing but blanks, tabs and line ends gives an empty string. Once a first other
// character is found a last one must exist too, so the second search needs no check.
std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

Planned fromResult(Result<Plan> r) {
  if (!r) return {{}, r.error()};
  return {std::move(*r), Error()};
}

Result<std::string> droidRoot(const Scope& scope) {
  if (!scope.Global) {
    if (!pathutil::IsAbs(scope.Project)) return Fail(Error("droid requires an absolute project directory"));
    return Join(scope.Project, ".factory");
  }
  userdirs::Dir d = userdirs::DroidDir(HostEnv());
  if (d.err) return Fail(d.err);
  return d.path;
}

// Describes what yeld registers with Droid: three session events on install. PreToolUse and
// PostToolUse are listed for uninstall alone, so removal also covers those events although install
// does not add them.
blocks::HookAdapter droidAdapter() {
  blocks::HookAdapter a;
  a.unsupportedGuard =
      "delete guard for Droid is unsupported: Execute does not identify its shell/backend; no PreToolUse hook was "
      "installed";
  a.config.Host = "droid";
  a.config.Format = "json";
  for (const char* e : {"SessionStart", "Stop", "SessionEnd"}) a.config.Registrations.push_back({e, "", ""});
  a.eventsAccepted = true;
  a.uninstallRegistrations = {{"PreToolUse", "", ""}, {"PostToolUse", "", ""}};
  a.handler = blocks::NativeHookHandler(R"({"type":"command","timeout":5})", false);
  return a;
}

}  // namespace

// Reads all three possible hook files, picks one for install, then plans the hooks and the
// AGENTS.md block. A request for the delete guard is refused before any file is read. The early
// checks return an empty plan with their error, so a problem in one file leaves all of them
// untouched.
Planned PlanDroid(const Scope& scope, const Commands& commands, bool uninstall) {
  blocks::HookAdapter adapter = droidAdapter();
  if (Error err = blocks::RejectUnsupportedGuard(scope, uninstall, adapter.unsupportedGuard)) return {{}, err};
  auto root = droidRoot(scope);
  if (!root) return {{}, root.error()};
  // The order is relied on below: indexes 0 and 1 are the dedicated hook files and index 2 is
  // settings.json, which has a different shape.
  const std::vector<std::string> files{Join(*root, "hooks.json"), Join(Join(*root, "hooks"), "hooks.json"),
                                       Join(*root, "settings.json")};
  std::vector<Change> reads;
  bool settingsHooks = false;
  for (size_t i = 0; i < files.size(); ++i) {
    Read r = ReadIntegrationChange(scope, files[i]);
    if (r.err) return {{}, r.err};
    if (Error err = blocks::NonemptyConfig(r.change)) return {{}, err};
    auto plain = ConfigJSON(r.change.orig, "json");
    if (!plain) return {{}, Error(fmt::format("{}: {}", files[i], plain.error().Message()), {plain.error()})};
    // settings.json also holds other settings, so it counts as a hook file just when its hooks
    // object has entries. {"hooks":{}} does not count, {"hooks":{"Stop":[]}} does, and
    // {"hooks":[]} is an error because the value is not an object.
    if (i == 2) {
      auto doc = ParseObject(*plain);
      if (const std::string* h = doc ? doc->get("hooks") : nullptr) {
        auto hooks = ParseObject(*h);
        if (!hooks || blocks::JSONKind(*h) != '{') return {{}, Errorf("{}: hooks must be an object", files[i])};
        settingsHooks = !hooks->empty();
      }
    }
    reads.push_back(std::move(r.change));
  }
  // The nested hooks/hooks.json is chosen just when it exists and the top-level file does not.
  // With both or neither present the choice is index 0, so a first install creates hooks.json.
  size_t selected = !reads[0].existed && reads[1].existed ? 1 : 0;
  if (settingsHooks) {
    // Install refuses to choose when settings.json has hooks and a dedicated file exists as well,
    // since an added hook could end up in a file the loader ignores. Uninstall goes on, because it
    // plans all three files and needs no choice.
    if (!uninstall && (reads[0].existed || reads[1].existed)) {
      return {{}, Errorf("hook declarations for Droid coexist in {} and {}; loader precedence differs by version: "
                         "consolidate the effective events with Droid /hooks into one file before retrying; all files "
                         "left untouched",
                         files[selected], files[2])};
    }
    selected = 2;
  }
  auto config = adapter.hooks(scope, {commands.Native, commands.POSIX, commands.Executable}, uninstall);
  if (!config) return {{}, config.error()};
  Plan out;
  for (size_t i = 0; i < files.size(); ++i) {
    // On install the files not chosen enter the plan as they were read, without edits. On
    // uninstall this branch is skipped for each index, so yeld's hooks are looked for in every one
    // of the three places.
    if (!uninstall && i != selected) {
      out.push_back(reads[i]);
      continue;
    }
    blocks::HookConfig c = *config;
    // settings.json keeps its events under a hooks key beside other settings and so takes the
    // grouped shape; the two dedicated files take the root shape.
    c.Shape = i == 2 ? "grouped" : "root";
    Read planned = blocks::PlanHookConfig(scope, files[i], c, uninstall);
    if (planned.err) return {{}, planned.err};
    // PlanHookConfig returns its own view of the file. The choice above rests on the earlier read,
    // so if the file appeared, vanished or changed in between, that choice may be stale and
    // planning stops with a request to retry.
    if (planned.change.existed != reads[i].existed || planned.change.orig != reads[i].orig) {
      return {{}, Errorf("{} changed while planning Droid hooks; retry", files[i])};
    }
    planned.change.phase = uninstall ? 0 : 1;
    out.push_back(std::move(planned.change));
  }
  std::string_view text = InstructionText();
  // An empty instruction text blocks install, which would write an empty block, but not uninstall,
  // which has to remove the block whatever the text is.
  if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
  auto rules = blocks::PlanHookRules(scope, Join(*root, "AGENTS.md"), text, {}, uninstall);
  if (!rules) return {{}, rules.error()};
  out.insert(out.end(), rules->begin(), rules->end());
  return {out, Error()};
}

Planned PlanDroidMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto root = droidRoot(scope);
  if (!root) return {{}, root.error()};
  return fromResult(blocks::PlanNonemptyMCP(scope, Join(*root, "mcp.json"), "json", {"mcpServers"},
                                            blocks::CommandArgsMCP("stdio"), executable, uninstall));
}

namespace {

// In project scope both editions give the same .trae folder, which is why the conflict check below
// is needed. In user scope the edition "trae" also takes in the trae-cn folder if it exists;
// asking for trae-cn gives that one folder alone.
Result<std::vector<std::string>> traeDirectories(const Scope& scope, const std::string& name) {
  if (!scope.Global) return std::vector<std::string>{Join(scope.Project, ".trae")};
  auto first = UserDir(name);
  if (!first) return Fail(first.error());
  std::vector<std::string> out{*first};
  if (name != "trae") return out;
  auto second = UserDir("trae-cn");
  if (!second) return Fail(second.error());
  std::error_code ec;
  // symlink_status does not follow links, so a trae-cn that is a symbolic link is refused like a
  // plain file instead of being followed to another place. A missing path may come back as an
  // error code or as the type not_found; both mean that just the first folder is used.
  auto st = std::filesystem::symlink_status(*second, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(Errorf("{}: {}", *second, ec.message()));
  }
  if (st.type() == std::filesystem::file_type::not_found) return out;
  if (st.type() != std::filesystem::file_type::directory) return Fail(Errorf("{} must be a regular directory", *second));
  out.push_back(*second);
  return out;
}

// A missing version is accepted. A present one is compared as raw JSON text, so the number 1
// passes while "1" in quotes and 1.0 are refused. A parse failure is reported with the same
// message.
Error traeVersion(const Change& read) {
  auto plain = ConfigJSON(read.orig, "json");
  auto doc = plain ? ParseObject(*plain) : Result<Object>(Fail(plain.error()));
  const std::string* v = doc ? doc->get("version") : nullptr;
  if (!doc || (v && *v != "1")) return Errorf("{}: supported Trae hooks version is 1", read.Path);
  return Error();
}

// Looks for a hook of the other edition in the file both may share. It walks events, groups and
// handlers and stops at the first handler the other edition owns. A file without hooks has no
// conflict.
Error traeVariantConflict(const Change& read, const std::string& other) {
  auto plain = ConfigJSON(read.orig, "json");
  if (!plain) return plain.error();
  auto doc = ParseObject(*plain);
  if (!doc) return doc.error();
  const std::string* h = doc->get("hooks");
  if (!h) return Error();
  auto hooks = ParseObject(*h);
  if (!hooks) return Error(fmt::format("{}: {}", read.Path, hooks.error().Message()), {hooks.error()});
  blocks::HookConfig owner;
  owner.Host = other;
  // These are the two events planTraeHooks registers, so a handler under another event is not
  // looked at. Event lists, groups and handlers that do not parse are skipped here, whereas a
  // hooks value that is not an object is an error.
  for (const char* event : {"SessionStart", "Stop"}) {
    const std::string* list = hooks->get(event);
    if (!list) continue;
    auto groups = blocks::ArrayElements(*list);
    if (!groups) continue;
    for (const auto& g : *groups) {
      auto group = ParseObject(g);
      const std::string* hs = group ? group->get("hooks") : nullptr;
      auto handlers = hs ? blocks::ArrayElements(*hs) : Result<std::vector<std::string>>(Fail(Error("")));
      if (!handlers) continue;
      for (const auto& handler : *handlers) {
        if (owner.owns(handler)) {
          return Errorf("{}: {} already owns hooks here; use that variant or explicitly uninstall it before switching",
                        read.Path, other);
        }
      }
    }
  }
  return Error();
}

// Plans hooks.json in one folder for one edition. The file is read first, and the conflict and
// version checks run on that read before the hooks are merged, so a file of an unsupported version
// is not edited, on uninstall either.
Result<Change> planTraeHooks(const Scope& scope, const std::string& folder, const std::string& host,
                             const std::string& command, bool uninstall) {
  std::string cmd = trimmed(command);
  // In PowerShell a line that starts with a quoted string is an expression that prints the string;
  // the call operator makes it run. "C:\bin\yeld.exe" hook trae therefore becomes &
  // "C:\bin\yeld.exe" hook trae, while an unquoted command stays as it is.
  if (blocks::HostPathRules() == blocks::PathRules::kWindows && (cmd.starts_with('"') || cmd.starts_with('\''))) {
    cmd = "& " + cmd;
  }
  std::string file = Join(folder, "hooks.json");
  Scope s = scope.Global ? blocks::NativeSpecialScope(scope, file) : scope;
  Read first = ReadIntegrationChange(s, file);
  if (first.err) return Fail(first.err);
  // Uninstall skips this check: removing one edition's own hooks must stay possible while the
  // other edition has hooks in the same file.
  if (!uninstall) {
    if (Error err = traeVariantConflict(first.change, host == "trae" ? "trae-cn" : "trae")) return Fail(err);
  }
  if (Error err = traeVersion(first.change)) return Fail(err);
  blocks::HookAdapter a;
  a.config.Host = host;
  a.config.Shape = "grouped";
  a.config.Format = "json";
  // The same value traeVersion accepts, so a file given this default passes the version check on
  // the next run.
  a.config.Defaults = R"({"version":1})";
  a.config.Registrations = {{"SessionStart", "", ""}, {"Stop", "", ""}};
  a.handler = blocks::NativeHookHandler(R"({"type":"command","timeout":5})", false);
  auto config = a.hooks(s, {cmd, "", ""}, uninstall);
  if (!config) return Fail(config.error());
  Read planned = blocks::PlanHookConfig(s, file, *config, uninstall);
  if (planned.err) return Fail(planned.err);
  // Both the conflict and the version check judged the first read, so the later plan is checked
  // against it before it is returned.
  if (Error err = blocks::NativeSpecialOriginal(planned.change, first.change)) return Fail(err);
  planned.change.Described(Describe(
      "%s: SessionStart context/snapshot and silent Stop; write observation and delete guard unavailable", {host}));
  return planned.change;
}

}  // namespace

// Plans one change per folder. If planning fails for the second folder, the change already made
// for the first is dropped with it, so the two editions are not left half installed.
Planned PlanTrae(const Scope& scope, const std::string& name, const Commands& commands, bool uninstall) {
  if (scope.GuardRM && !uninstall) {
    return {{}, Errorf("{} delete guard is unavailable: RunCommand does not identify the execution shell", name)};
  }
  auto folders = traeDirectories(scope, name);
  if (!folders) return {{}, folders.error()};
  Plan out;
  for (size_t i = 0; i < folders->size(); ++i) {
    // A second folder appears just for the edition "trae" in user scope, and it is the trae-cn
    // one, so its hooks are registered under that name.
    std::string host = i == 0 ? name : "trae-cn";
    std::string command = commands.Native;
    if (i > 0) {
      if (!uninstall && !blocks::OwnedHookCommand(command, "trae", {})) return {{}, Errorf("invalid {} hook command", name)};
      command = trimmed(command);
      // The gateway passed a command for trae, which the second folder must not reuse. "hook trae"
      // is 9 characters long, so "/opt/yeld" hook trae is cut back to "/opt/yeld" with its
      // trailing space, and then gets hook trae-cn. On install the ownership check above has
      // already confirmed the command belongs to trae.
      if (command.ends_with("hook trae")) command.resize(command.size() - 9);
      command += "hook trae-cn";
    }
    auto change = planTraeHooks(scope, (*folders)[i], host, command, uninstall);
    if (!change) return {{}, change.error()};
    out.push_back(std::move(*change));
  }
  return {out, Error()};
}

// User scope does not plan a file: both directions return a manual instruction as the error.
// Project scope edits .trae/mcp.json, the same file for both editions.
Planned PlanTraeMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  if (scope.Global) {
    if (uninstall) {
      return {{}, blocks::Manual("Trae global MCP requires a manual step: Settings > MCP > Raw configuration (JSON), "
                                 "open mcp.json and remove mcpServers.velmoria only after verifying command is yeld and "
                                 "args is [\"mcp\"]")};
    }
    // The doubled braces are fmt escapes, so the user sees {"args":["mcp"],"command":"/opt/yeld"}
    // with the path encoded as a JSON string, ready to paste.
    return {{}, blocks::Manual(fmt::format(
                    "Trae global MCP location is unverified: Settings > MCP > Raw configuration (JSON), open mcp.json "
                    "and add mcpServers.velmoria = {{\"args\":[\"mcp\"],\"command\":{}}} after checking the name is "
                    "unused; command paths containing spaces require host verification",
                    EncodeString(executable)))};
  }
  // Applies to install alone, so an entry can still be removed when the current yeld path contains
  // a space.
  if (!uninstall && executable.find_first_of(" \t\r\n") != std::string::npos) {
    return {{}, Error("documented MCP command for Trae must be space-free: choose a verified yeld path without spaces, "
                      "enable Settings > MCP > project-level MCP, then retry")};
  }
  std::string file = Join(Join(scope.Project, ".trae"), "mcp.json");
  Read r = blocks::PlanMCPConfig(scope, file, {"json", {"mcpServers"}, blocks::CommandArgsMCP()}, executable, uninstall);
  if (r.err) return {{}, r.err};
  r.change.Described(Describe("Trae project MCP; requires Settings > MCP > project-level MCP enabled"));
  return {{r.change}, Error()};
}

namespace {

Result<std::string> antigravityRoot(const Scope& scope) {
  if (!scope.Global) return Join(scope.Project, ".agents");
  userdirs::Dir d = userdirs::AntigravityDir(HostEnv());
  if (d.err) return Fail(d.err);
  return d.path;
}

const std::string kAntigravityManifest =
    "{\n  \"name\": \"velmoria\",\n  \"version\": \"1.0.0\",\n  \"description\": \"Cairnbox, the trash bin & lifespan "
    "guard for AI coding agents: restorable file lifespans, session context and silent turn cleanup.\"\n}\n";

// Renders the hook file with one handler per event. The event name is added to the command, so the
// Stop entry runs the native command followed by --event Stop. The full command is encoded after
// that, so quotes around the executable are escaped inside the JSON string.
std::string antigravityHooks(const std::string& native) {
  auto handler = [&](const char* event) {
    return fmt::format(R"([{{"type": "command", "command": {}, "timeout": 5}}])",
                       EncodeString(fmt::format("{} --event {}", native, event)));
  };
  return fmt::format("{{\n  \"velmoria\": {{\n    \"enabled\": true,\n    \"SessionStart\": {},\n    \"Stop\": {}\n  }}\n}}\n",
                     handler("SessionStart"), handler("Stop"));
}

}  // namespace

// Plans the plugin bundle as three owned files. Install requires a recognised hook command and a
// non-empty instruction text; uninstall checks neither, so removal does not depend on them.
Planned PlanAntigravity(const Scope& scope, const Commands& commands, bool uninstall) {
  if (scope.GuardRM && !uninstall) {
    return {{}, Error("delete guard for Antigravity is unavailable: the native payload does not identify a local "
                      "execution shell")};
  }
  auto root = antigravityRoot(scope);
  if (!root) return {{}, root.error()};
  if (!uninstall && !blocks::OwnedHookCommand(commands.Native, "antigravity", {})) {
    return {{}, Error("invalid Antigravity hook command")};
  }
  std::string_view text = InstructionText();
  if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
  std::string bundle = Join(Join(*root, "plugins"), "velmoria");
  std::string manifest = Join(bundle, "plugin.json");
  std::vector<ManagedAsset> assets{
      {Join(bundle, "hooks.json"), "antigravity-hooks", "antigravity", "1", antigravityHooks(commands.Native)},
      {Join(Join(bundle, "rules"), "AGENTS.md"), "antigravity-rules", "antigravity", "1", std::string(text)},
      {manifest, "antigravity-plugin", "antigravity", "1", kAntigravityManifest, true},
  };
  Scope s = scope.Global ? blocks::NativeSpecialScope(scope, *root) : scope;
  auto plan = PlanManagedAssets(s, uninstall, assets);
  if (!plan) return {{}, plan.error()};
  if (uninstall) {
    bool unverified = false;
    for (const Change& c : *plan) {
      // Looks at the manifest and at its ownership receipt, since a doubt about either means the
      // manifest stays. An edited hooks.json or rules file alone does not hold back the removal of
      // the others.
      if (c.Action == "preserve" && (c.Path == manifest || c.Path == ManagedAssetReceiptPath(manifest))) unverified = true;
    }
    if (unverified) {
      // If the manifest stays, planned removals in the bundle are turned into preserve; otherwise
      // the plugin would remain declared while its hooks and rules were gone.
      for (Change& c : *plan) {
        if (c.Action != "remove") continue;
        c.Action = "preserve";
        c.del = false;
        c.Described(Describe("bundle retained because activation manifest ownership is unverified"));
      }
    }
  }
  // Runs after the retention step and skips preserved files, so the reason for keeping them is not
  // overwritten by the general text.
  for (Change& c : *plan) {
    if (c.Action == "preserve") continue;
    c.Described(Describe(
        "Antigravity native bundle; SessionStart/Stop require one local workspace; PostToolUse deferred delivery "
        "unavailable; review enablement in /plugins"));
  }
  return {std::move(*plan), Error()};
}

// The server entry goes into mcp_config.json directly under the root, outside the plugin bundle,
// so hooks and MCP are installed and removed independently.
Planned PlanAntigravityMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto root = antigravityRoot(scope);
  if (!root) return {{}, root.error()};
  std::string file = Join(*root, "mcp_config.json");
  Scope s = scope.Global ? blocks::NativeSpecialScope(scope, *root) : scope;
  Read r = blocks::PlanMCPConfig(s, file, {"json", {"mcpServers"}, blocks::CommandArgsMCP()}, executable, uninstall);
  if (r.err) return {{}, r.err};
  return {{r.change}, Error()};
}

// Registers four agents. The helper fills in the name, the method and the gateway's capabilities,
// or leaves the defaults if there is no gateway; the capability lines after it then override
// single entries, so they must follow the call.
void RegisterDroidTraeAntigravity() {
  auto base = [](const char* name) {
    Agent a;
    a.Name = name;
    a.Method = kNativeHook;
    if (auto gateway = hook::Lookup(name)) a.Capabilities = gateway->Capabilities;
    return a;
  };
  Agent droid = base("droid");
  droid.Capabilities.MCP = hook::Support{hook::SupportLevel::kSupported, ".factory/mcp.json; local stdio", {}, {}};
  droid.Capabilities.Skill = hook::Support{
      hook::SupportLevel::kSupported,
      "Shared .agents/skills at user and project scope; owned previous host-specific copies migrate", {}, {}};
  droid.Plan = PlanDroid;
  droid.PlanMCP = PlanDroidMCP;
  droid.PlanSkill = HostSkillPlanner(droid.Name);
  RegisterAgent(std::move(droid));
  for (const char* name : {"trae", "trae-cn"}) {
    Agent trae = base(name);
    trae.Capabilities.Skill = hook::Support{
        hook::SupportLevel::kLimited,
        "User .trae/skills or .trae-cn/skills; international project .trae/skills; CN shared project .agents/skills "
        "requires enabling the shared-directory setting",
        {},
        {}};
    // The lambda holds its own copy of the edition name, which lets one PlanTrae serve both
    // registrations. PlanTraeMCP needs no such wrapper, because its result does not depend on the
    // edition.
    std::string edition = name;
    trae.Plan = [edition](const Scope& s, const Commands& c, bool u) { return PlanTrae(s, edition, c, u); };
    trae.PlanMCP = PlanTraeMCP;
    trae.PlanSkill = HostSkillPlanner(trae.Name);
    RegisterAgent(std::move(trae));
  }
  Agent antigravity = base("antigravity");
  antigravity.Capabilities.Skill = hook::Support{
      hook::SupportLevel::kSupported, "User ~/.gemini/config/skills; shared project .agents/skills", {}, {}};
  antigravity.Plan = PlanAntigravity;
  antigravity.PlanMCP = PlanAntigravityMCP;
  antigravity.PlanSkill = HostSkillPlanner(antigravity.Name);
  RegisterAgent(std::move(antigravity));
}

}  // namespace yeld::integrate::hosts
