/*
 * Turns the payload of a Claude-shaped host into one Event and builds the JSON answers sent back.
 * At the centre is guardedEvent: the caller supplies the rules, and the payload either fills an
 * event, fails with a message from those rules, or is skipped through ErrEventSkipped. Smaller
 * helpers read texts, form session names and choose the environment. Both answer builders pass
 * their text through capContext before encoding it.
 */
#include "hook/dialect.h"

#include <algorithm>

#include "core/lifecycle/tracking/register.h"
#include "hook/delivery.h"
#include "hook/json.h"
#include "hook/notices.h"
#include "hook/paths.h"

namespace yeld::hook {

jsonio::Value jsonObject::value() const {
  if (!bytes.empty()) {
    if (auto parsed = jsonio::Parse(bytes); parsed && parsed->type() == jsonio::Type::kObject) {
      return *parsed;
    }
  }
  // Static, because the returned value views this text, which must still exist after the call.
  static const std::string empty = "{}";
  return *jsonio::Parse(empty);
}

std::string firstString(const jsonio::Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string value = NonEmptyString(object, key);
    if (!value.empty()) return value;
  }
  return {};
}

std::string hostSession(std::string_view prefix, std::string_view id) {
  // Without this check an absent identifier would yield the prefix and a colon, which looks like a
  // real session.
  if (id.empty()) return {};
  std::string session(prefix);
  session += ':';
  session += id;
  return lifecycle::NormalizeSession(session);
}

const procrun::Env& envOf(const Invocation& inv) {
  return inv.Env != nullptr ? *inv.Env : procrun::ProcessEnv();
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string claudeContext(std::string_view event_name, std::string_view context) {
  JSONObject specific;
  // The cap counts bytes before JSON escaping, so the encoded answer can be longer. A text that
  // was already capped passes unchanged.
  specific.String("hookEventName", event_name).String("additionalContext", capContext(context));
  return EncodeJSON(JSONObject().Object("hookSpecificOutput", specific));
}

std::string claudeDeny(std::string_view reason) {
  JSONObject specific;
  specific.String("hookEventName", "PreToolUse")
      .String("permissionDecision", "deny")
      .StringIfSet("permissionDecisionReason", capContext(reason));
  return EncodeJSON(JSONObject().Object("hookSpecificOutput", specific));
}

std::function<std::optional<std::string>(std::string_view)> names(
    std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  // The array behind the initializer list does not outlive the call's expression, so the closure
  // keeps its own strings. For a repeated host name the first entry wins.
  std::vector<std::pair<std::string, std::string>> copy(table.begin(), table.end());
  return [copy = std::move(copy)](std::string_view host) -> std::optional<std::string> {
    for (const auto& [from, to] : copy) {
      if (from == host) return to;
    }
    return std::nullopt;
  };
}

yeld::Result<Event> guardedEvent(const claudeShaped& in, const jsonio::Value& tool_input,
                                 const Invocation& inv, const guardedRules& rules) {
  if (!inv.Event.empty() && inv.Event != in.Event) return Fail(Error(rules.conflict));
  Event e;
  e.HostEvent = in.Event;
  e.Tool = in.ToolName;
  e.Cwd = in.Cwd;
  e.Source = in.Source;
  std::optional<std::string> name = rules.name(in.Event);
  if (!name) return Fail(ErrEventSkipped);
  e.Name = std::move(*name);
  e.Session = hostSession(rules.session_prefix, in.SessionID);
  // A pre-tool event returns from this branch, before the session and directory checks, so a
  // missing session does not keep the command from being passed on; Cwd stays as sent.
  if (e.Name == "PreToolUse") {
    const bool shell = rules.every_tool_is_shell ||
                       std::find(rules.shell_tools.begin(), rules.shell_tools.end(), in.ToolName) !=
                           rules.shell_tools.end();
    if (shell) e.Command = firstString(tool_input, {"command"});
    e.SkipReason = rules.skip_text;
    return e;
  }
  if (e.Session.empty()) {
    if (rules.missing_session.empty()) return Fail(ErrEventSkipped);
    return Fail(Error(rules.missing_session));
  }
  if (rules.cwd_as_sent) {
    // A WSL mount is another machine's view of a drive, not a directory of this one.
    if (!LocalAbs(e.Cwd) || (e.Cwd.starts_with('/') && !DriveAbs(e.Cwd))) return Fail(ErrEventSkipped);
    return e;
  }
  std::optional<std::string> cwd = NativePath(e.Cwd);
  // The converted path is tested, not the one sent, so a directory that converts but is not local
  // and absolute is skipped too.
  if (!cwd || !LocalAbs(*cwd)) return Fail(ErrEventSkipped);
  e.Cwd = std::move(*cwd);
  return e;
}

Support level(SupportLevel l, std::string detail) {
  Support s;
  s.Level = l;
  s.Detail = std::move(detail);
  return s;
}

}  // namespace yeld::hook
