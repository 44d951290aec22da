// The DeepSeek harness: two self-contained bundles its plugin loader understands, which the user
// activates with dsh (the system never edits the harness's profiles): the hooks bundle (a hook
// file for the harness's official Claude-style hook bridge, a write observer of our own and the
// patch that names both) and the MCP bundle (one row starting yeld mcp). Beside them a
// host-named block in AGENTS.md and the skill. Every file is planned as a project file, the user
// scope's on the DeepSeek folder's volume.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/mcp.h"
#include "integrate/blocks/mcptoml.h"
#include "integrate/blocks/pathrules.h"
#include "integrate/blocks/skill.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "integrate/hosts/plugin_payload.h"
#include "integrate/payloads/payloads.h"
#include "pathutil/pathutil.h"
#include "procrun/procrun.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

constexpr std::string_view kHost = "deepseek-harness";
// Anchored at both ends, so as a regular expression it matches exactly bash or pwsh; a longer tool
// name such as bash_output does not match.
constexpr std::string_view kGuardMatcher = "^(bash|pwsh)$";

bool posix() { return blocks::HostPathRules() == blocks::PathRules::kPOSIX; }

// The three planners below call this first, so a bad scope ends planning before any file is
// considered. Project scope needs an absolute directory and gives its .dsh folder: /work/app
// becomes /work/app/.dsh. User scope takes the folder, or the error, from userdirs.
Result<std::string> deepseekRoot(const Scope& scope) {
  if (!scope.Global) {
    if (!pathutil::IsAbs(scope.Project)) return Fail(Error("DeepSeek installation needs an absolute project directory"));
    return Join(scope.Project, ".dsh");
  }
  userdirs::Dir d = userdirs::DeepSeekDir(HostEnv());
  if (d.err) return Fail(d.err);
  return d.path;
}

// A path the user pastes into the shell: a single-quoted literal of sh on Linux, of PowerShell
// on Windows.
std::string literal(std::string_view path) {
  return posix() ? procrun::QuotePOSIX(path) : procrun::QuotePowerShell(path);
}

// The hook command: PowerShell's call operator on Windows, the path in double quotes for sh on
// Linux.
Result<std::string> hookCommand(const std::string& executable) {
  // The MCP ownership check serves here as a test of the executable: the argument list is fixed,
  // so the path alone decides. A relative bin/yeld or an absolute path to another program is
  // refused before a command is built.
  if (!blocks::IsYeldMCP(executable, std::vector<std::string>{"mcp"})) {
    return Fail(Error(posix() ? "DeepSeek requires an absolute yeld path" : "DeepSeek requires an absolute yeld.exe path"));
  }
  std::string command;
  if (posix()) {
    // A failed MakeCommands leaves command empty, and the check below turns that into the literal
    // command error.
    auto c = MakeCommands(executable, kHost);
    if (c) command = c->Native;
  } else {
    command = fmt::format("& {} hook {}", procrun::QuotePowerShell(executable), kHost);
  }
  // The length 5 is needed because the set holds a NUL: built from the bare literal, the view
  // would end after the dollar sign and lose NUL, CR and LF. Backquote and dollar are refused
  // because sh still expands them inside double quotes, so /opt/$x/yeld would run a different
  // path. The finished command must also pass as this host's own hook command.
  if (command.empty() || command.find_first_of(std::string_view("`$\0\r\n", 5)) != std::string::npos ||
      !blocks::OwnedHookCommand(command, kHost, {})) {
    return Fail(Error(posix() ? "DeepSeek requires a literal yeld hook deepseek-harness command"
                              : "DeepSeek requires a literal PowerShell yeld hook deepseek-harness command"));
  }
  return command;
}

// Turns the packaged hook template into registrations. The command is put into the template text,
// the text is parsed, and the first handler of each event's first group is copied out as JSON. On
// uninstall the caller passes an empty command, and the template is still read and parsed.
Result<blocks::HookConfig> deepseekHookConfig(const std::string& command, bool guard) {
  auto tmpl = payloads::Read(payloads::kDeepSeekHooksPath);
  if (!tmpl) return Fail(tmpl.error());
  std::string text(*tmpl);
  // The placeholder includes its surrounding quotes because EncodeString brings quotes of its own;
  // matching the bare word would leave the command quoted twice. The search resumes behind the
  // inserted text, so a command that itself contained the placeholder could not make the loop run
  // forever.
  const std::string placeholder = "\"__YELD_COMMAND__\"", encoded = EncodeString(command);
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + encoded.size())) {
    text.replace(at, placeholder.size(), encoded);
  }
  // With exceptions turned off a syntax error comes back as a discarded value, which is reported
  // as an Error like the other failures here.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Errorf("{}: not a JSON object", payloads::kDeepSeekHooksPath));
  // Each level is tested before it is indexed, because operator[] on this non-const document would
  // insert a null for a missing key instead of failing. A missing event, an empty group list or an
  // empty handler list all leave h null and give the error that names the event.
  auto first = [&](const char* event) -> Result<std::string> {
    const nlohmann::json* h = nullptr;
    if (doc.contains("hooks") && doc["hooks"].contains(event) && doc["hooks"][event].is_array() &&
        !doc["hooks"][event].empty() && doc["hooks"][event][0].contains("hooks") &&
        doc["hooks"][event][0]["hooks"].is_array() && !doc["hooks"][event][0]["hooks"].empty()) {
      h = &doc["hooks"][event][0]["hooks"][0];
    }
    if (!h) return Fail(Errorf("{}: no {} handler", payloads::kDeepSeekHooksPath, event));
    return h->dump();
  };
  blocks::HookConfig c;
  c.Host = std::string(kHost);
  c.Shape = "grouped";
  c.Format = "json";
  for (const char* event : {"SessionStart", "UserPromptSubmit", "PostToolUse", "Stop"}) {
    auto handler = first(event);
    if (!handler) return Fail(handler.error());
    c.Registrations.push_back({event, "", *handler});
  }
  // The guard reuses the Stop handler and adds the tool matcher. The loop above has already
  // returned if Stop had no handler, so the dereference below holds. The registration is listed
  // even without the guard, with the last field true: a fresh install then gets no PreToolUse,
  // while a guard installed earlier stays in the file.
  auto stop = first("Stop");
  c.Registrations.push_back({"PreToolUse", std::string(kGuardMatcher), *stop, !guard});
  return c;
}

// Makes removal all or nothing. Each change that concerns a file on disk, or that had an action
// other than unchanged, becomes preserve and loses its deletion, asset and relocation data, so
// applying it does not delete the file. Example: with an edited hooks.json, the planned removal of
// package.json also turns into preserve.
void retainBundle(Plan& changes) {
  for (Change& c : changes) {
    if (c.Action == "unchanged" && !c.existed) continue;
    c.Action = "preserve";
    c.del = false;
    c.asset = nullptr;
    c.relocated = nullptr;
    c.Described(Describe("Bundle contains an unowned or edited file; all bundle assets retained for manual removal"));
  }
  // Entries skipped above, unchanged and not on disk, still lack the preserve action and are
  // dropped here, so the plan does not claim to keep files that do not exist.
  std::erase_if(changes, [](const Change& c) { return c.Action != "preserve"; });
}

// The activation instructions on every change of a bundle, or the whole bundle kept when one of
// its files cannot be removed.
void deepseekActivation(Plan& changes, const std::string& folder, const std::string& package, bool uninstall) {
  // Must run on the finished asset plan, since it reads the final actions. One preserved file is
  // enough to keep the whole bundle; without that, its other files would go while the user's
  // profile might still name the bundle.
  if (uninstall && std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.Action == "preserve"; })) {
    retainBundle(changes);
    return;
  }
  // Both paths are quoted for pasting: on Linux a folder /home/u/it's becomes '/home/u/it'\''s'.
  // In the install texts below the first %s takes the patch file and the second the folder, so the
  // order of the arguments must follow the sentence.
  const std::string patch = literal(Join(folder, "cordis.patch.yml")), bundle = literal(folder);
  std::shared_ptr<const Description> d;
  if (uninstall) {
    d = Describe("Managed files only; external activation remains manual. Before removal stop the affected host, remove "
                 "this --patch argument, or run dsh plugin --profile NAME remove %s for every profile that registered "
                 "it. Keep provider rows and other plugins unchanged.",
                 {package});
  } else if (package == "velmoria-deepseek-mcp") {
    // The MCP bundle needs neither the hook bridge nor the YELD_DEEPSEEK variables, so its text
    // leaves those steps out.
    d = Describe("Export only; activation unverified. dsh --profile NAME --patch %s (before app arguments), or dsh plugin "
                 "--profile NAME add %s and restart; select one velmoria MCP bundle per process. dsh-mcp-client uses "
                 "native stdio. Profile/home patches replace entire row configs; keep the velmoria server name unique.",
                 {patch, bundle});
  } else if (posix()) {
    d = Describe("Export only; activation unverified. For DSH 0.2.2-rc.1 install the matching official bridge with dsh "
                 "plugin --profile NAME add @deepseek-ai/dsh-hooks-claude-code@0.2.2-rc.1, then dsh --profile NAME "
                 "--patch %s (before app arguments), or dsh plugin --profile NAME add %s and restart. Select one bundle "
                 "per process. Bundle < profile < home < CLI patch precedence; later rows replace the entire config. "
                 "Keep velmoria row IDs unique. Verify all observed tools use the local filesystem and ctx.shell uses "
                 "bash, then export YELD_DEEPSEEK_LOCAL=1 and YELD_DEEPSEEK_SHELL=bash. Exported hook commands are "
                 "POSIX shell command lines.",
                 {patch, bundle});
  } else {
    d = Describe("Export only; activation unverified. For DSH 0.2.2-rc.1 install the matching official bridge with dsh "
                 "plugin --profile NAME add @deepseek-ai/dsh-hooks-claude-code@0.2.2-rc.1, then dsh --profile NAME "
                 "--patch %s (before app arguments), or dsh plugin --profile NAME add %s and restart. Select one bundle "
                 "per process. Bundle < profile < home < CLI patch precedence; later rows replace the entire config. "
                 "Keep velmoria row IDs unique. Verify all observed tools use the local Windows filesystem and ctx.shell "
                 "uses PowerShell, then set $env:YELD_DEEPSEEK_LOCAL='1' and $env:YELD_DEEPSEEK_SHELL='powershell'. "
                 "Exported hook commands require PowerShell; custom bash compositions need manually reviewed hook "
                 "launcher commands and YELD_DEEPSEEK_SHELL=bash.",
                 {patch, bundle});
  }
  // A preserved change keeps its own description, which says why the file was left alone; the
  // activation steps would hide that reason.
  for (Change& c : changes) {
    if (c.Action != "preserve") c.Described(d);
  }
}

// Replaces each occurrence of from, which must not be empty, because an empty pattern would match
// again after every insertion and the loop would not end. Text that was just inserted is not
// searched again.
std::string replaced(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Builds the four files of the hooks bundle and plans them as managed assets. Install checks the
// hook command first, so a refused executable leaves no partial plan. Uninstall skips that check
// and the merge of hooks.json, so the executable need not qualify for removal.
Result<Plan> planDeepSeekAssets(const Scope& assets, const std::string& folder, const Commands& commands, bool guard,
                                bool uninstall) {
  std::string command;
  if (!uninstall) {
    auto c = hookCommand(commands.Executable);
    if (!c) return Fail(c.error());
    command = *c;
  }
  auto config = deepseekHookConfig(command, guard);
  if (!config) return Fail(config.error());
  const std::string hooksPath = Join(folder, "hooks.json"), observerPath = Join(folder, "index.ts");
  Read hooks;
  std::string hookBytes;
  if (!uninstall) {
    // The registrations are planned against the hooks.json on disk, and the outcome becomes the
    // asset's content. For an unchanged file the original bytes are taken, so the asset is byte
    // for byte what is already there and a repeated install has nothing to write.
    hooks = blocks::PlanHookConfig(assets, hooksPath, *config, false);
    if (hooks.err) return Fail(hooks.err);
    hookBytes = hooks.change.Action == "unchanged" ? hooks.change.orig : hooks.change.data;
  }
  auto patch = payloads::Read(payloads::kDeepSeekPatchPath);
  if (!patch) return Fail(patch.error());
  // EncodeString supplies the double quotes, so the template holds bare placeholders here, unlike
  // the hook template. A JSON string is also a valid double-quoted YAML scalar, which keeps
  // backslashes in Windows paths intact.
  std::string patchText = replaced(std::string(*patch), "__YELD_HOOKS__", EncodeString(hooksPath));
  patchText = replaced(std::move(patchText), "__YELD_OBSERVER__", EncodeString(observerPath));
  patchText = replaced(std::move(patchText), "__YELD_EXECUTABLE__", EncodeString(commands.Executable));
  auto observer = payloads::PluginTemplate(payloads::kDeepSeekObserverPath);
  if (!observer) return Fail(observer.error());
  auto manifest = payloads::Read(payloads::kDeepSeekPackagePath);
  if (!manifest) return Fail(manifest.error());
  const std::string owner(kHost);
  std::vector<ManagedAsset> list{
      {hooksPath, "deepseek-hooks", owner, "1", hookBytes},
      {observerPath, "deepseek-observer", owner, "1", *observer},
      {Join(folder, "cordis.patch.yml"), "deepseek-hook-overlay", owner, "1", patchText, true},
      {Join(folder, "package.json"), "deepseek-hook-bundle", owner, "1", std::string(*manifest), true},
  };
  auto planned = PlanManagedAssets(assets, uninstall, list);
  if (!planned) return Fail(planned.error());
  if (!uninstall) {
    // hooks.json has been planned twice by now, by PlanHookConfig for its content and by
    // PlanManagedAssets as an asset. Both results go to one check, and its error ends planning,
    // because the content rests on the first result.
    for (const Change& c : *planned) {
      if (c.Path == hooksPath) {
        if (Error err = blocks::NativeSpecialOriginal(c, hooks.change)) return Fail(err);
      }
    }
  }
  return planned;
}

// Plans the two-file MCP bundle, with both files generated here rather than read from a template.
// Install refuses an executable that is not an absolute yeld path; uninstall uses the given path
// as it is, with the fixed argument mcp.
Result<Plan> planDeepSeekMCP(const Scope& assets, const std::string& root, const std::string& executable,
                             bool uninstall) {
  nlohmann::ordered_json command = executable, args = nlohmann::json::array({"mcp"});
  if (!uninstall) {
    if (!blocks::IsYeldMCP(executable, std::vector<std::string>{"mcp"})) {
      return Fail(Error(posix() ? "DeepSeek MCP requires an absolute yeld path"
                                : "DeepSeek MCP requires an absolute yeld.exe path"));
    }
    // The command and arguments pass through the shared MCP encoder and are parsed back, so this
    // row holds the same values as an entry that encoder writes for another host.
    auto entry = blocks::CommandArgsMCP().Encode(executable, std::nullopt);
    if (!entry) return Fail(entry.error());
    nlohmann::json e = nlohmann::json::parse(*entry, nullptr, false);
    command = e["command"];
    args = e["args"];
  }
  // Compact, keys in sorted order, no HTML escaping: what nlohmann's plain map writes.
  nlohmann::json row = {{"id", "velmoria-deepseek-mcp"},
                        {"name", "@deepseek-ai/dsh-mcp-client"},
                        {"config", {{"serverName", "velmoria"}, {"transport", "stdio"}, {"command", command}, {"args", args}}}};
  // The overlay is an array with one object whose insert key holds the row: [{"insert":[{...}]}].
  // The explicit array calls keep nlohmann from reading the nested braces differently. JSON is
  // also valid YAML, so the text can go into a .yml file.
  nlohmann::json overlay = nlohmann::json::array({{{"insert", nlohmann::json::array({row})}}});
  nlohmann::json manifest = {{"dsh", {{"bundle", {{"patch", "./cordis.patch.yml"}}}}},
                             {"engines", {{"dsh", "0.2.2-rc.1"}}},
                             {"name", "velmoria-deepseek-mcp"},
                             {"private", true},
                             {"version", "1.0.0"}};
  const std::string folder = Join(root, "velmoria-mcp"), owner(kHost);
  std::vector<ManagedAsset> list{
      {Join(folder, "cordis.patch.yml"), "deepseek-mcp-overlay", owner, "1", overlay.dump() + "\n", true},
      {Join(folder, "package.json"), "deepseek-mcp-bundle", owner, "1", manifest.dump() + "\n", true},
  };
  auto planned = PlanManagedAssets(assets, uninstall, list);
  if (!planned) return Fail(planned.error());
  deepseekActivation(*planned, folder, "velmoria-deepseek-mcp", uninstall);
  return planned;
}

Planned fromResult(Result<Plan> r) {
  if (!r) return {{}, r.error()};
  return {std::move(*r), Error()};
}

}  // namespace

// Plans the hooks bundle and the AGENTS.md block, then joins them in the order
// OrderManagedInstallation gives for install or removal. Activation text is set on the bundle
// before the join, so the AGENTS.md change keeps its own description and is not kept back when the
// bundle is.
Planned PlanDeepSeek(const Scope& scope, const Commands& commands, bool uninstall) {
  auto root = deepseekRoot(scope);
  if (!root) return {{}, root.error()};
  const Scope assets = blocks::NativeSpecialScope(scope, *root);
  const std::string folder = Join(*root, "velmoria-hooks");
  auto bundle = planDeepSeekAssets(assets, folder, commands, scope.GuardRM, uninstall);
  if (!bundle) return {{}, bundle.error()};
  // In project scope the block goes into AGENTS.md at the project root, not inside .dsh; in user
  // scope it sits directly in the DeepSeek folder.
  const std::string rules = Join(scope.Global ? *root : scope.Project, "AGENTS.md");
  Read rule = PlanPluginRules(assets, rules, std::string(kHost), uninstall);
  if (rule.err) return {{rule.change}, rule.err};
  deepseekActivation(*bundle, folder, "velmoria-deepseek-hooks", uninstall);
  return fromResult(OrderManagedInstallation(*bundle, {rule.change}, uninstall));
}

Planned PlanDeepSeekMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto root = deepseekRoot(scope);
  if (!root) return {{}, root.error()};
  return fromResult(planDeepSeekMCP(blocks::NativeSpecialScope(scope, *root), *root, executable, uninstall));
}

Planned PlanDeepSeekSkill(const Scope& scope, bool uninstall) {
  auto root = deepseekRoot(scope);
  if (!root) return {{}, root.error()};
  ManagedAsset skill{pathutil::Join({*root, "skills", "velmoria", "SKILL.md"}), "deepseek-skill", std::string(kHost), "1",
                     std::string(blocks::SkillText())};
  return fromResult(PlanManagedAssets(blocks::NativeSpecialScope(scope, *root), uninstall, {skill}));
}

void RegisterDeepSeek() {
  Agent a;
  a.Name = std::string(kHost);
  a.Method = kPlugin;
  // If the lookup finds no gateway for this host, the agent is still registered, with default
  // capabilities.
  if (auto gateway = hook::Lookup(kHost)) a.Capabilities = gateway->Capabilities;
  a.Plan = PlanDeepSeek;
  a.PlanMCP = PlanDeepSeekMCP;
  a.PlanSkill = PlanDeepSeekSkill;
  RegisterAgent(std::move(a));
}

}  // namespace yeld::integrate::hosts
