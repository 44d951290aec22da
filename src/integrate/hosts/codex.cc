// Codex: hooks in hooks.json and the instruction block in AGENTS.md.
#include <fmt/format.h>

#include "integrate/blocks/hookconfig.h"
#include "integrate/blocks/hooksjson.h"
#include "integrate/blocks/jsonraw.h"
#include "integrate/blocks/rules.h"
#include "integrate/engine/assets.h"
#include "integrate/hosts/families.h"

namespace yeld::integrate::hosts {
namespace {

constexpr std::string_view kCodexWrites = "apply_patch|Edit|Write";
// Both the ownership test and the preservation note walk this list, so a command field added here
// is recognised by both.
std::vector<std::string> codexFields() { return {"command", "commandWindows"}; }

// An empty Windows form or a zero timeout leaves its member out instead of writing a blank value.
// With no Windows form and timeout 3, the handler has type, command and timeout.
std::string handler(std::string_view command, std::string_view windows, int timeout) {
  Object h;
  h.set("type", EncodeString("command"));
  h.set("command", EncodeString(command));
  if (!windows.empty()) h.set("commandWindows", EncodeString(windows));
  if (timeout) h.set("timeout", std::to_string(timeout));
  return h.MarshalJSON();
}

blocks::HookConfig ownership() {
  blocks::HookConfig config;
  config.Host = "codex";
  config.CommandFields = codexFields();
  return config;
}

// A handler that is not ours but one of whose commands, alone, runs our hook.
std::string preservationNote(std::string_view raw) {
  // Text that isn't an object gets no note, and a field that is absent or isn't a string is passed
  // over, so one usable field is enough.
  auto obj = ParseObject(raw);
  if (!obj) return "";
  for (const auto& field : codexFields()) {
    const std::string* v = obj->get(field);
    if (!v) continue;
    auto cmd = blocks::StringValue(*v);
    if (cmd && blocks::OwnedHookCommand(*cmd, "codex", {})) return "保留：含非石冢匣子命令";
  }
  return "";
}

}  // namespace

Planned PlanCodex(const Scope& scope, const std::string& command, const std::string& windowsForm,
                  bool uninstall) {
  std::string hooksFile, agents;
  if (scope.Global) {
    auto root = UserDir("codex");
    if (!root) return {{}, root.error()};
    hooksFile = Join(*root, "hooks.json");
    agents = Join(*root, "AGENTS.md");
  } else {
    hooksFile = Join(Join(scope.Project, ".codex"), "hooks.json");
    agents = Join(scope.Project, "AGENTS.md");
    // Only project paths are checked against the project folder; the user's folder was resolved by
    // UserDir.
    if (Error err = InsideProject(scope, {hooksFile, agents})) return {{}, err};
  }
  std::string_view text = InstructionText();
  // Removal goes on without the text, since it has nothing to write.
  if (!uninstall && text.empty()) return {{}, Error("the instruction text is not built into this program")};
  std::string windows = windowsForm;
  // PowerShell needs the call operator to run a quoted path, which it would otherwise read as a
  // string. The prefix test keeps a form that already has it from getting a second one.
  if (!windows.empty() && !windows.starts_with("& ")) windows = "& " + windows;
  auto pre = blocks::GraveNoticeCommand(scope, hooksFile, "codex", command);
  if (!pre) return {{}, pre.error()};
  std::string preWindows = windows;
  // A changed command means the notice form was chosen for this scope, so the Windows form gets
  // the matching flag; otherwise both stay as the other events have them.
  if (*pre != command && !preWindows.empty()) preWindows += " --notice-only";
  std::vector<blocks::HookEvent> events = {
      {"SessionStart", "", handler(command, windows, 0)},
      {"PostToolUse", std::string(kCodexWrites), handler(command, windows, 0)},
      {"Stop", "", handler(command, windows, 0)},
      {"SessionEnd", "", handler(command, windows, 3)},
      {"PreToolUse", ".*", handler(*pre, preWindows, 0)},
  };
  const blocks::HookConfig config = ownership();
  Read hooks = blocks::PlanHooks(
      scope, hooksFile, events, [&](std::string_view h) { return config.owns(h); }, preservationNote, uninstall);
  // The hooks change is returned with the error, so the caller can still tell which file it
  // concerns.
  if (hooks.err) return {{hooks.change}, hooks.err};
  hooks.change.phase = uninstall ? 41 : 1;
  auto rules = blocks::PlanSharedAgentRules(scope, agents, "codex", text, uninstall);
  if (!rules) return {{hooks.change}, rules.error()};
  Plan plan{hooks.change};
  plan.insert(plan.end(), rules->begin(), rules->end());
  return {plan, Error()};
}

}  // namespace yeld::integrate::hosts
