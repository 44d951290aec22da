// Claude Code: hooks in settings.json, the instruction file YELD.md and its import in CLAUDE.md.
#include <fmt/format.h>

#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/hooksjson.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/rules.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"

namespace yeld::integrate::hosts {
namespace {

constexpr std::string_view kClaudeWrites = "Write|Edit|MultiEdit|NotebookEdit";

// Claude Code runs a handler's command string through the shell, so the handler is one command
// line; it has no argument array.
std::string handler(std::string_view command, int timeout) {
  Object h;
  h.set("type", EncodeString("command"));
  h.set("command", EncodeString(command));
  if (timeout) h.set("timeout", std::to_string(timeout));
  return h.MarshalJSON();
}

}  // namespace

Planned PlanClaudeExec(const Scope& scope, const std::string& executable, bool uninstall) {
  if (!uninstall && !blocks::OwnedHookExec(executable, std::vector<std::string>{"hook", "claude"}, "claude", {})) {
    return {{}, Error("hooks for Claude require an absolute Velmoria executable path")};
  }
  std::string path = executable;
  std::replace(path.begin(), path.end(), '\\', '/');
  return PlanClaude(scope, fmt::format("\"{}\" hook claude", path), uninstall);
}

Planned PlanClaude(const Scope& scope, const std::string& command, bool uninstall) {
  std::string settings, instructions, claudeMD, importLine;
  if (scope.Global) {
    auto root = UserDir("claude");
    if (!root) return {{}, root.error()};
    settings = Join(*root, "settings.json");
    instructions = Join(*root, "YELD.md");
    claudeMD = Join(*root, "CLAUDE.md");
    importLine = "@YELD.md";
  } else {
    std::string dot = Join(scope.Project, ".claude");
    settings = Join(dot, "settings.json");
    instructions = Join(dot, "YELD.md");
    claudeMD = Join(scope.Project, "CLAUDE.md");
    importLine = "@.claude/YELD.md";
    if (Error err = InsideProject(scope, {settings, instructions, claudeMD})) return {{}, err};
  }
  std::string_view text = InstructionText();
  if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
  auto pre = blocks::GraveNoticeCommand(scope, settings, "claude", command);
  if (!pre) return {{}, pre.error()};
  blocks::HookConfig config;
  config.Host = "claude";
  config.Shape = "grouped";
  config.Format = "json";
  config.Registrations = {
      {"SessionStart", "", handler(command, 0)},
      {"PostToolUse", std::string(kClaudeWrites), handler(command, 0)},
      {"Stop", "", handler(command, 0)},
      {"SessionEnd", "", handler(command, 10)},
      {"PreToolUse", ".*", handler(*pre, 0)},
  };
  Read hooks = blocks::PlanHookConfig(scope, settings, config, uninstall);
  if (hooks.err) return {{hooks.change}, hooks.err};
  Read owned = PlanFile(scope, instructions, std::string(text), EarlierInstructionDigests(), uninstall);
  if (owned.err) return {{hooks.change, owned.change}, owned.err};
  Read reference = PlanReference(scope, claudeMD, importLine, uninstall);
  if (reference.err) return {{hooks.change, owned.change, reference.change}, reference.err};
  // YELD.md is there before anything points at it, and goes after nothing does: the import, a
  // shared registration, is applied after the rest on install and before it on removal.
  owned.change.phase = uninstall ? 2 : 0;
  hooks.change.phase = 1;
  auto referenced = PlanClaudeReference(scope, uninstall, reference.change);
  if (!referenced) return {{hooks.change, owned.change, reference.change}, referenced.error()};
  Plan plan{hooks.change, owned.change};
  plan.insert(plan.end(), referenced->begin(), referenced->end());
  return {plan, Error()};
}

}  // namespace yeld::integrate::hosts
