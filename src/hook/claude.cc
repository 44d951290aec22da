// The Claude Code dialect, registered as "claude". Claude Code names its events exactly as the
// gateway's normalised events, so the other dialects follow this one.
#include <mutex>

#include "core/lifecycle/tracking/register.h"
#include "hook/claude.h"
#include "hook/dialects.h"
#include "hook/codex.h"
#include "hook/json.h"
#include "hook/notices.h"
#include "jsonio/codec.h"

namespace yeld::hook {

namespace {

// Folds only the letters A to Z, byte by byte and without the locale; bytes outside that range
// must be equal. The length check comes first because the loop indexes both strings with one
// counter.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Support supported(std::string detail = {}) {
  Support s;
  s.Level = SupportLevel::kSupported;
  s.Detail = std::move(detail);
  return s;
}

}  // namespace

// The static is built once, on the first call, and lives until the program ends, so callers may
// keep the reference. It lets Decode read a missing tool input through the same code as a present
// one.
const jsonio::Value& emptyObject() {
  static const jsonio::Value value = [] {
    auto parsed = jsonio::Parse("{}");
    return *parsed;
  }();
  return value;
}

// A null root counts as success and leaves the record untouched, so the payload "null" decodes to
// an event without a name. Because in.ToolInput points into root, the parsed value must outlive
// the record.
Error decodeClaudeInput(const jsonio::Value& root, claudeInput& in) {
  if (root.IsNull()) return Error();
  jsonio::Decoder decoder;
  if (root.type() != jsonio::Type::kObject) return decoder.TypeError(root, "object");
  struct textField {
    std::string_view key;
    std::string* target;
  };
  const textField texts[] = {{"session_id", &in.SessionID}, {"cwd", &in.Cwd},
                             {"hook_event_name", &in.Event}, {"source", &in.Source},
                             {"tool_name", &in.ToolName}};
  auto matches = [](std::string_view field, std::string_view key) {
    return field == key || equalFoldASCII(field, key);
  };
  for (const auto& m : root.members()) {
    // The key is pushed before its value is read so that a type error can name the field, as in
    // "into field session_id". Each push is matched by the Pop below, which runs before the error
    // return as well.
    decoder.Push(m.key);
    Error err;
    bool known = false;
    for (const auto& f : texts) {
      if (matches(f.key, m.key)) {
        err = jsonio::ReadValue(decoder, m.value, *f.target);
        known = true;
        break;
      }
    }
    if (!known && matches("stop_hook_active", m.key)) {
      err = jsonio::ReadValue(decoder, m.value, in.StopHook);
    } else if (!known && matches("tool_input", m.key)) {
      // Null clears the pointer instead of failing, and Decode then uses the empty object. An
      // earlier tool_input in the same payload is forgotten as well, since members are taken in
      // document order.
      if (m.value.IsNull()) {
        in.ToolInput = nullptr;
      } else if (m.value.type() != jsonio::Type::kObject) {
        err = decoder.TypeError(m.value, "object");
      } else {
        in.ToolInput = &m.value;
      }
    }
    decoder.Pop();
    if (err) return err;
  }
  return Error();
}

// The parsed root stays a local for the whole function, since the tool input is read through a
// pointer into it. Parse errors and wrongly typed fields are passed on as failures; the invocation
// is not consulted.
yeld::Result<Event> claudeAdapter::Decode(std::string_view payload, const Invocation&) const {
  auto root = jsonio::Parse(payload);
  if (!root) return Fail(root.error());
  claudeInput in;
  if (Error err = decodeClaudeInput(*root, in)) return Fail(err);
  const jsonio::Value& tool = in.ToolInput != nullptr ? *in.ToolInput : emptyObject();
  Event e;
  e.Name = in.Event;
  e.Tool = in.ToolName;
  e.Session = lifecycle::NormalizeSession(in.SessionID);
  e.Cwd = in.Cwd;
  e.Source = in.Source;
  e.StopActive = in.StopHook;
  e.CanContinue = in.Event == "Stop";
  FileReferences refs = fileReferences(in.ToolName, tool);
  e.References = std::move(refs.paths);
  e.Writing = refs.writing;
  // Shell, command and skip reason are set only before a tool runs. Tool names are compared
  // exactly, so "bash" gets the skip reason "unsupported tool: bash". A command that is missing or
  // not a string leaves Command empty while Shell is still set.
  if (e.Name == "PreToolUse") {
    if (in.ToolName == "Bash" || in.ToolName == "PowerShell") {
      e.Shell = in.ToolName == "Bash" ? "bash" : "powershell";
      e.Command = NonEmptyString(tool, "command");
    } else {
      e.SkipReason = "unsupported tool: " + in.ToolName;
    }
  }
  // file_path wins, and notebook_path is tried only when it yields nothing. This runs for every
  // event and tool, so Paths alone does not mean that something was written; Writing tells that.
  std::string written = NonEmptyString(tool, "file_path");
  if (written.empty()) written = NonEmptyString(tool, "notebook_path");
  if (!written.empty()) e.Paths.push_back(std::move(written));
  return e;
}

yeld::Result<std::string> claudeAdapter::Encode(const Event& event, const Result& result) const {
  // Continue alone produces no output, since there would be no text to give the agent. This test
  // must come before the Stop branch, which uses the context as its reason.
  if (!result.Deny && result.Context.empty()) return std::string();
  if (event.Name == "Stop" && result.Continue) {
    return EncodeJSON(JSONObject().String("decision", "block").String("reason", result.Context));
  }
  JSONObject specific;
  specific.String("hookEventName", event.Name);
  // A denial before a tool carries its reason and leaves any context out. All other results that
  // get this far carry only the context, and an empty one is omitted.
  if (event.Name == "PreToolUse" && result.Deny) {
    specific.String("permissionDecision", "deny").StringIfSet("permissionDecisionReason", result.Reason);
  } else {
    specific.StringIfSet("additionalContext", result.Context);
  }
  return EncodeJSON(JSONObject().Object("hookSpecificOutput", specific));
}

std::string claudeAdapter::Fallback(const Event&) const { return {}; }

Agent ClaudeAgent() {
  Agent a;
  a.Name = "claude";
  a.Adapter = std::make_shared<claudeAdapter>();
  Capabilities& c = a.Capabilities;
  c.Target = Target{"Claude Code", "CLI / Windows", ">=2.1.139 (exec-form hooks)", "user/project"};
  c.DeleteGuard = supported("Bash and PowerShell tools; opt-in with --guard-rm");
  c.WriteObservation = supported();
  c.SessionStart = supported();
  c.Stop = supported();
  c.SessionEnd = supported();
  c.Context = supported(
      "SessionStart and PostToolUse; Stop asks once per session about files the agent created "
      "and left unsorted; SessionEnd stays silent");
  c.MCP = supported();
  c.Skill = supported();
  return a;
}

// May be called repeatedly and from several threads: the flag lets the registrations run once, and
// concurrent callers wait until they are done.
void RegisterDialects() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterLater({"claude"}, [] { return std::vector<Agent>{ClaudeAgent()}; });
    registerHostDialects();
    RegisterLater({"codex"}, [] { return std::vector<Agent>{CodexAgent()}; });
  });
}

}  // namespace yeld::hook
