// What the dialects share: the JSON records of their payloads, the conservative decoding of
// Claude-shaped payloads, and Claude's answer shape.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hook/hook.h"
#include "hook/notices.h"
#include "jsonio/codec.h"
#include "jsonio/value.h"
#include "procrun/env.h"

namespace yeld::hook {

// A JSON object kept as its text: empty when absent or null; any other type fails the decoding.
struct jsonObject {
  std::string bytes;
  // The object, viewing bytes (which must outlive it); an empty object when absent.
  jsonio::Value value() const;
};

// The value of the first key whose value is a text of at least one byte; empty when none is.
std::string firstString(const jsonio::Value& object, std::initializer_list<std::string_view> keys);

// The host's prefix, ":" and its identifier, normalised; empty when the identifier is.
std::string hostSession(std::string_view prefix, std::string_view id);

// The environment a dialect reads: the invocation's, else the process's.
const procrun::Env& envOf(const Invocation& inv);

bool oneOf(std::string_view value, std::initializer_list<std::string_view> set);

// {"hookSpecificOutput":{"hookEventName":..,"additionalContext":..}} and a line feed, the context
// cut to the budget.
std::string claudeContext(std::string_view event_name, std::string_view context);
// {"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",
// "permissionDecisionReason":..}} and a line feed, the reason cut to the budget.
std::string claudeDeny(std::string_view reason);

// ---- The conservative decoding of Claude-shaped payloads, for hosts that say neither which
// shell nor which machine runs a tool.

// The keys every such payload has.
struct claudeShaped {
  std::string SessionID, Cwd, Event, Source, ToolName;
  jsonObject ToolInput;
};

struct guardedRules {
  // The normalised name of a host event; nullopt skips the event.
  std::function<std::optional<std::string>(std::string_view)> name;
  std::string session_prefix;
  std::vector<std::string> shell_tools;  // tools whose "command" is taken
  bool every_tool_is_shell = false;
  std::string skip_text;         // why the delete guard stays out of every pre-tool event
  std::string conflict;          // the invocation names another event
  std::string missing_session;   // empty: an event without a session is skipped silently
  // The working directory must already be this machine's absolute form (no WSL mount); it is
  // kept as sent.
  bool cwd_as_sent = false;
};

// Fills the event from the payload: the names, the session, for a pre-tool event the command
// and the skip text; for every other event a session and a local absolute working directory,
// which becomes Cwd in its native form. What a dialect does beyond that (written files,
// deferred context) follows the call.
yeld::Result<Event> guardedEvent(const claudeShaped& in, const jsonio::Value& tool_input,
                                 const Invocation& inv, const guardedRules& rules);

// A name table: the host's names mapped to the normalised ones.
std::function<std::optional<std::string>(std::string_view)> names(
    std::initializer_list<std::pair<std::string_view, std::string_view>> table);

Support level(SupportLevel level, std::string detail = {});
inline Support limited(std::string detail = {}) { return level(SupportLevel::kLimited, std::move(detail)); }
inline Support supportedLevel(std::string detail = {}) { return level(SupportLevel::kSupported, std::move(detail)); }
inline Support none(std::string detail = {}) { return level(SupportLevel::kNone, std::move(detail)); }

}  // namespace yeld::hook

namespace yeld::jsonio {

template <>
struct Codec<hook::jsonObject> {
  static constexpr std::string_view kName = "object";
  static bool Empty(const hook::jsonObject& v) { return v.bytes.empty(); }
  static void Write(Writer& w, const hook::jsonObject& v) {
    if (v.bytes.empty()) {
      w.Null();
    } else {
      w.Raw(v.bytes);
    }
  }
  static Error Read(Decoder& d, const Value& j, hook::jsonObject& v) {
    if (j.IsNull()) {
      v.bytes.clear();
      return Error();
    }
    if (j.type() != Type::kObject) return d.TypeError(j, kName);
    v.bytes.assign(j.raw());
    return Error();
  }
  // Anything but an object or null is left to the full parse, which names the type error.
  static bool Stream(Reader& r, hook::jsonObject& v) {
    if (r.TryNull()) {
      v.bytes.clear();
      return true;
    }
    if (r.Peek() != '{') return false;
    std::string_view raw;
    if (!r.Skip(&raw)) return false;
    v.bytes.assign(raw);
    return true;
  }
};

template <>
struct Schema<hook::claudeShaped> {
  using T = hook::claudeShaped;
  static constexpr auto fields =
      std::tuple{Field("session_id", &T::SessionID), Field("cwd", &T::Cwd),
                 Field("hook_event_name", &T::Event), Field("source", &T::Source),
                 Field("tool_name", &T::ToolName), Field("tool_input", &T::ToolInput)};
};

}  // namespace yeld::jsonio
