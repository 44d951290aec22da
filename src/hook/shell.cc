// Which shell runs an agent's command, for hosts that do not say.
#include "config/config.h"
#include "hook/codex.h"
#include "hook/notices.h"
#include "hook/pipeline.h"

namespace yeld::hook {

namespace {

// "C:\w" and "c:/w" pass. "C:w" fails because it depends on the drive's current folder, and
// "\\host\share" because it has no drive letter.
bool nativeDrivePath(std::string_view path) {
  if (path.size() < 3) return false;
  const char letter = path[0];
  const bool ascii = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  return ascii && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// A missing value or one of another type matches neither true nor false, so callers must handle
// absence themselves.
bool isBool(const jsonio::Value* v, bool want) {
  return v != nullptr && v->type() == jsonio::Type::kBool && v->AsBool() == want;
}

// Present with a value other than null and the empty text.
bool setValue(const jsonio::Value* v) {
  if (v == nullptr || v->IsNull()) return false;
  return !(v->type() == jsonio::Type::kString && v->AsString().empty());
}

}  // namespace

// Takes the path rule from the running platform; the longer overload has it as a parameter, so
// both rules can be exercised on one system.
void declareShell(const jsonio::Value& payload, const jsonio::Value& tool_input, Event& event) {
  declareShell(payload, tool_input, event, platform::WindowsPaths());
}

// Ends with either Shell set to "uncertain" or a SkipReason, and the first failed check decides
// the reason. Command is filled in before the checks, so a skipped event carries it too.
void declareShell(const jsonio::Value& payload, const jsonio::Value& tool_input, Event& event,
                  bool windows_paths) {
  event.Command = NonEmptyString(tool_input, "command");
  if (windows_paths && !nativeDrivePath(event.Cwd)) {
    event.SkipReason = "shell declaration requires a native Windows working directory";
    return;
  }
  if (!windows_paths && !event.Cwd.starts_with('/')) {
    event.SkipReason = "shell declaration requires an absolute working directory";
    return;
  }
  const jsonio::Value* remote = Member(payload, "remote");
  const jsonio::Value* local = Member(payload, "local");
  // A flag of another type proves nothing about where the call runs.
  const bool remote_unproven = remote != nullptr && !remote->IsNull() && !isBool(remote, false);
  // In the payload a null flag counts as absent; in the tool input below it is refused.
  const bool local_unproven = local != nullptr && !local->IsNull() && !isBool(local, true);
  if (remote_unproven || local_unproven || !NonEmptyString(payload, "backend").empty() ||
      !NonEmptyString(payload, "execution_backend").empty() ||
      !NonEmptyString(payload, "environment_id").empty()) {
    event.SkipReason = "execution backend cannot be verified as the declared local runtime";
    return;
  }
  // An empty "cwd" or a null "workdir" overrides nothing and passes; "D:\other" is refused even
  // though it is a local path.
  for (std::string_view key : {"backend", "execution_backend", "environment_id", "cwd", "workdir"}) {
    if (setValue(Member(tool_input, key))) {
      event.SkipReason = "tool execution override is outside the declared local runtime";
      return;
    }
  }
  if (const jsonio::Value* v = Member(tool_input, "local"); v != nullptr && !isBool(v, true)) {
    event.SkipReason = "tool execution is not local";
    return;
  }
  if (const jsonio::Value* v = Member(tool_input, "remote"); v != nullptr && !isBool(v, false)) {
    event.SkipReason = "tool execution may be remote";
    return;
  }
  // Not a final answer: configureAgentGuard looks for exactly this value and may replace it with
  // the shell the owner declared.
  event.Shell = "uncertain";
}

// Must run after declareShell, whose Shell and SkipReason it tests. A shell that is already known
// is never overwritten.
Error configureAgentGuard(std::string_view agent, Event& event, const procrun::Env& env) {
  if (event.Name != "PreToolUse" || event.NoticeOnly || event.Shell != "uncertain" ||
      !event.SkipReason.empty()) {
    return Error();
  }
  // Loaded only past the check above, so a broken configuration fails just the events that need
  // it.
  config::Loaded loaded = config::Load(env);
  if (loaded.err) return loaded.err;
  std::string key(agent);
  // This one tool has its own configuration key, so the same agent can have two different shells
  // declared.
  if (key == "codebuddy" && event.Tool == "execute_command") key = "codebuddy-ide";
  const std::string declared = loaded.Config.WindowsShell(key);
  // Without a declaration the shell stays "uncertain" and no error is returned.
  if (!declared.empty()) {
    event.Shell = declared;
    event.ShellDeclared = true;
  }
  return Error();
}

}  // namespace yeld::hook
