// Cursor and Gemini CLI: hooks through the native-hook adapter, Cursor's rules as a rule file of
// its own in a project and a manual step in its settings for the user, Gemini's in GEMINI.md, and
// each one's MCP entry.
#include <fmt/format.h>

#include "integrate/blocks/adapter.h"
#include "integrate/blocks/rules.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"
#include "pathutil/pathutil.h"
#include "userdirs/agentdirs.h"

namespace yeld::integrate::hosts {
namespace {

blocks::HookCommands commandsOf(const Commands& c) { return {c.Native, c.POSIX, c.Executable}; }

// The closure holds its own copies of both names, so it stays valid in an adapter that outlives
// this call. For a project at /p with ".cursor" it gives /p/.cursor.
std::function<Result<std::string>(const Scope&)> folder(std::string host, std::string dot) {
  return [host, dot](const Scope& scope) -> Result<std::string> {
    if (scope.Global) return UserDir(host);
    if (!pathutil::IsAbs(scope.Project)) return Fail(Errorf("{} requires an absolute project directory", host));
    return Join(scope.Project, dot);
  };
}

// Cursor reads this header from the rule file; alwaysApply brings the rule into every conversation
// without a file match. The closing blank line separates it from the instruction text.
constexpr std::string_view kCursorFrontMatter =
    "---\ndescription: Cairnbox, the trash bin & lifespan guard for AI coding agents — restorable deletion and file "
    "lifespans\nalwaysApply: true\n---\n\n";

// The hooks change is passed in so that both outcomes return one complete plan. User rules live in
// Cursor's settings screen, so that scope gets a step to follow, while a project gets a file of
// its own.
Result<Plan> planCursorRules(const Scope& scope, const std::string& dir, const Change& hooks, bool uninstall) {
  std::string_view text = InstructionText();
  if (!uninstall && text.empty()) return Fail(Error("the instruction text is not built into this program"));
  if (scope.Global) {
    Change manual;
    // A label for the user rather than a path on disk, which is why the change is also marked
    // Manual.
    manual.Path = "Cursor User Rules (UI)";
    manual.Action = "preserve";
    manual.Manual = true;
    if (uninstall) {
      manual.Described(Describe(
          "Manual step in Cursor Customize > Rules > User Rules: if previously added, remove only the Cairnbox block "
          "between %s and %s; keep all other rules",
          {std::string(blocks::kRuleBegin), std::string(blocks::kRuleEnd)}));
    } else {
      // The whole block is passed as arguments, so a percent sign in the instruction text isn't
      // read as part of the format.
      manual.Described(Describe(
          "Manual step in Cursor Customize > Rules > User Rules: append this block without replacing other rules:\n%s\n%s%s",
          {std::string(blocks::kRuleBegin), std::string(text), std::string(blocks::kRuleEnd)}));
    }
    // The hooks change is kept beside the step, so a user-scope install still writes hooks.json.
    return Plan{hooks, manual};
  }
  ManagedAsset rule{Join(Join(dir, "rules"), "velmoria.mdc"), "cursor-velmoria-rule", "cursor", "1",
                    std::string(kCursorFrontMatter).append(text)};
  auto assets = PlanManagedAssets(scope, uninstall, {rule});
  if (!assets) return Fail(assets.error());
  // The ordering helper is told the direction, since the hooks and the rule file they accompany
  // are combined for install and removal alike.
  return OrderManagedInstallation(*assets, {hooks}, uninstall);
}

blocks::HookAdapter cursorAdapter() {
  blocks::HookAdapter a;
  a.directory = folder("cursor", ".cursor");
  a.file = "hooks.json";
  a.unsupportedGuard =
      "delete guard for Cursor is unsupported: hooks do not identify the actual shell/backend; no pre hook was installed";
  a.config.Host = "cursor";
  a.config.Shape = "flat";
  a.config.Format = "json";
  a.config.Defaults = R"({"version":1})";
  for (const char* e : {"sessionStart", "stop", "sessionEnd"}) a.config.Registrations.push_back({e, "", ""});
  a.eventsAccepted = true;
  // Listed for removal only: an install doesn't register these events, but entries of ours found
  // under them are taken out.
  for (const char* e : {"preToolUse", "beforeShellExecution", "postToolUse", "afterFileEdit"}) {
    a.uninstallRegistrations.push_back({e, "", ""});
  }
  a.handler = blocks::NativeHookHandler(R"({"timeout":5,"failClosed":false})", true);
  a.check = [](const Change& c) { return blocks::HookVersion("Cursor", c); };
  a.planRules = planCursorRules;
  return a;
}

blocks::HookAdapter geminiAdapter() {
  blocks::HookAdapter a;
  // The user's folder comes from GeminiDir instead of the general lookup. The global case is
  // handled here, so folder() is used just for its project branch and absolute-path check.
  a.directory = [](const Scope& scope) -> Result<std::string> {
    if (!scope.Global) return folder("gemini", ".gemini")(scope);
    userdirs::Dir d = userdirs::GeminiDir(HostEnv());
    if (d.err) return Fail(d.err);
    return d.path;
  };
  a.file = "settings.json";
  // The adapter has no guardEvent, so this text is what a request for the guard has to report.
  // BeforeTool appears below solely so that removal can find it.
  a.unsupportedGuard =
      "delete guard for Gemini is unsupported: run_shell_command does not prove its shell/backend; no BeforeTool hook "
      "was installed";
  a.config.Host = "gemini";
  a.config.Shape = "grouped";
  // The settings file may hold comments, so it is handled as jsonc, and PlanGeminiMCP must name
  // the same format for the same file.
  a.config.Format = "jsonc";
  a.config.Registrations = {{"SessionStart", "", ""}, {"AfterTool", "write_file|replace", ""}, {"AfterAgent", "", ""},
                            {"SessionEnd", "", ""}};
  a.eventsAccepted = true;
  a.uninstallRegistrations = {{"BeforeTool", "run_shell_command", ""}};
  a.handler = blocks::NativeHookHandler(R"({"type":"command","timeout":5000})", true);
  a.rules = "GEMINI.md";
  // GEMINI.md goes beside .gemini in a project, not inside it as the adapter's folder would
  // suggest.
  a.rulesAtProjectRoot = true;
  a.text = InstructionText;
  return a;
}

// Turns the adapter's result into the form agents return: a failure carries an empty plan, a
// success an empty error.
Planned fromResult(Result<Plan> r) {
  if (!r) return {{}, r.error()};
  return {std::move(*r), Error()};
}

}  // namespace

Planned PlanCursor(const Scope& scope, const Commands& commands, bool uninstall) {
  return fromResult(cursorAdapter().plan(scope, commandsOf(commands), uninstall));
}

Planned PlanGemini(const Scope& scope, const Commands& commands, bool uninstall) {
  return fromResult(geminiAdapter().plan(scope, commandsOf(commands), uninstall));
}

Planned PlanCursorMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  // Asks the adapter for the folder, so the MCP file lands next to hooks.json and a relative
  // project is refused in the same way.
  auto dir = cursorAdapter().directory(scope);
  if (!dir) return {{}, dir.error()};
  return fromResult(blocks::PlanNonemptyMCP(scope, Join(*dir, "mcp.json"), "json", {"mcpServers"},
                                            blocks::CommandArgsMCP(), executable, uninstall));
}

Planned PlanGeminiMCP(const Scope& scope, const std::string& executable, bool uninstall) {
  auto dir = geminiAdapter().directory(scope);
  if (!dir) return {{}, dir.error()};
  // This is the file that also holds the hooks. A plan made before the hooks change is applied
  // starts from older bytes, so the two should be planned and applied in turn.
  return fromResult(blocks::PlanNonemptyMCP(scope, Join(*dir, "settings.json"), "jsonc", {"mcpServers"},
                                            blocks::CommandArgsMCP(), executable, uninstall));
}

void RegisterCursorAndGemini() {
  // One row per host keeps the registration steps below identical; a new host of this family needs
  // its two planners and its support texts here.
  struct Entry {
    const char* name;
    std::function<Planned(const Scope&, const Commands&, bool)> plan;
    std::function<Planned(const Scope&, const std::string&, bool)> mcp;
    hook::SupportLevel mcpLevel;
    const char* mcpDetail;
    const char* skillDetail;
  } entries[] = {
      {"cursor", PlanCursor, PlanCursorMCP, hook::SupportLevel::kSupported, ".cursor/mcp.json; local stdio",
       "Shared .agents/skills at user and project scope; owned previous host-specific copies migrate"},
      {"gemini", PlanGemini, PlanGeminiMCP, hook::SupportLevel::kSupported,
       "mcpServers in .gemini/settings.json; shares file with hooks",
       "Shared .agents/skills; GEMINI_CLI_HOME redirects the user home; owned .gemini copies migrate"},
  };
  for (const auto& e : entries) {
    Agent a;
    a.Name = e.name;
    a.Method = kNativeHook;
    // Has to precede the MCP and Skill assignments, which replace those two members of the copied
    // value. A host without a gateway keeps default capabilities for the rest.
    if (auto gateway = hook::Lookup(e.name)) a.Capabilities = gateway->Capabilities;
    a.Capabilities.MCP = hook::Support{e.mcpLevel, e.mcpDetail, {}, {}};
    a.Capabilities.Skill = hook::Support{hook::SupportLevel::kSupported, e.skillDetail, {}, {}};
    a.Plan = e.plan;
    a.PlanMCP = e.mcp;
    a.PlanSkill = HostSkillPlanner(a.Name);
    RegisterAgent(std::move(a));
  }
}

}  // namespace yeld::integrate::hosts
