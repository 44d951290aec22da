// The Copilot dialect, registered as "copilot". Copilot speaks in two envelopes: its native one
// (camel-case keys and events) and a compatible one that mimics Claude-style hooks. Only the
// native envelope's shell tools name their shell, so only their commands reach the delete guard;
// a payload that mixes the envelopes is refused.
#include "hook/delivery.h"
#include "hook/dialect.h"
#include "hook/dialects.h"
#include "hook/json.h"
#include "hook/notices.h"
#include "hook/paths.h"

namespace yeld::hook {

namespace {

// The two envelopes spell the same result key differently, and a schema belongs to a type, so each
// spelling needs a struct of its own.
struct compatibleResult {
  std::string Type;
};
struct nativeResult {
  std::string Type;
};

// Holds the fields of both envelopes side by side, so that `Decode` can see when a payload uses
// keys of both. The optionals keep an absent key apart from an empty string, which that check
// relies on. Event, Cwd and Source are shared by the two.
struct copilotInput {
  std::string Event;
  std::optional<std::string> Session, NativeSession;
  std::string Cwd, Source;
  std::optional<std::string> Tool, NativeTool;
  jsonio::Raw Input, NativeInput;
  std::optional<compatibleResult> ToolResult;
  std::optional<nativeResult> NativeToolResult;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
template <>
struct Schema<hook::compatibleResult> {
  static constexpr auto fields = std::tuple{Field("result_type", &hook::compatibleResult::Type)};
};
template <>
struct Schema<hook::nativeResult> {
  static constexpr auto fields = std::tuple{Field("resultType", &hook::nativeResult::Type)};
};
template <>
struct Schema<hook::copilotInput> {
  using T = hook::copilotInput;
  // Both spellings are read in one pass, before the envelope is known. The event name has a single
  // key, so a payload without it depends on the name given by the invocation.
  static constexpr auto fields = std::tuple{
      Field("hook_event_name", &T::Event), Field("session_id", &T::Session),
      Field("sessionId", &T::NativeSession), Field("cwd", &T::Cwd),
      Field("source", &T::Source),         Field("tool_name", &T::Tool),
      Field("toolName", &T::NativeTool),   Field("tool_input", &T::Input),
      Field("toolArgs", &T::NativeInput),  Field("tool_result", &T::ToolResult),
      Field("toolResult", &T::NativeToolResult)};
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

struct envelopeEvent {
  std::string_view name;
  bool native;
};

// The exact spelling of the event selects the envelope: "preToolUse" is native, "PreToolUse"
// compatible, and both become "PreToolUse". "agentStop" is the one whose common name, "Stop",
// differs in more than its first letter.
std::optional<envelopeEvent> envelopeOf(std::string_view host_event) {
  static constexpr std::pair<std::string_view, envelopeEvent> table[] = {
      {"SessionStart", {"SessionStart", false}}, {"PreToolUse", {"PreToolUse", false}},
      {"PostToolUse", {"PostToolUse", false}},   {"Stop", {"Stop", false}},
      {"SessionEnd", {"SessionEnd", false}},     {"sessionStart", {"SessionStart", true}},
      {"preToolUse", {"PreToolUse", true}},      {"postToolUse", {"PostToolUse", true}},
      {"agentStop", {"Stop", true}},             {"sessionEnd", {"SessionEnd", true}}};
  for (const auto& [host, e] : table) {
    if (host == host_event) return e;
  }
  return std::nullopt;
}

// The tool's arguments as the text of a JSON object ("" for none). Copilot may send them as an
// object or as a JSON string that holds one.
yeld::Result<std::string> copilotArguments(const jsonio::Raw& input) {
  if (input.empty()) return std::string();
  std::string text = input.bytes;
  // A leading quote means the arguments arrive as a JSON string. It is unwrapped here, and the
  // text inside is parsed again below like arguments sent directly.
  if (text.starts_with('"')) {
    auto literal = jsonio::Parse(text);
    if (!literal) return Fail(literal.error());
    text = literal->AsString();
    // The string holds JSON that the host wrote itself, with a lone surrogate as its escape as
    // the payload may have one.
    if (std::optional<std::string> mended = ReplaceLoneSurrogates(text)) text = std::move(*mended);
  }
  auto object = jsonio::Parse(text);
  Error err;
  if (!object) {
    err = object.error();
  } else if (object->IsNull()) {
    // A JSON null, sent directly or inside the string, means no arguments and is not an error.
    // Arrays, numbers and other types fail with a type error.
    return std::string();
  } else if (object->type() != jsonio::Type::kObject) {
    err = jsonio::Decoder().TypeError(*object, "object");
  } else {
    return text;
  }
  return Fail(Wrap(err, "copilot tool arguments"));
}

// Turns a finished tool call into an event with one written path. A failed call is skipped, as is
// a tool other than the four named here or a path without a native form. The capitalised tools may
// name their file under either of two keys, the lower-case ones under "path" alone.
yeld::Result<Event> copilotWriteEvent(const jsonio::Value& args, bool success, Event e) {
  if (!success) return Fail(ErrEventSkipped);
  std::string path;
  if (e.Tool == "Edit" || e.Tool == "Write") {
    path = firstString(args, {"file_path", "path"});
  } else if (e.Tool == "edit" || e.Tool == "create") {
    path = firstString(args, {"path"});
  } else {
    return Fail(ErrEventSkipped);
  }
  std::optional<std::string> native = NativePath(path);
  if (!native) return Fail(ErrEventSkipped);
  e.Paths = {std::move(*native)};
  return e;
}

// `Encode` sees the event but not the payload, so the envelope is worked out again from the host's
// event name. This is why `Decode` must leave HostEvent as the host spelled it.
bool nativeEnvelope(const Event& e) {
  auto env = envelopeOf(e.HostEvent);
  return env && env->native;
}

class copilotAdapter : public Adapter {
 public:
  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    auto root = jsonio::Parse(payload);
    if (!root) return Fail(root.error());
    if (root->IsNull()) return Fail(Error("copilot: expected an object"));
    copilotInput in;
    if (Error err = jsonio::Decode(*root, in)) return Fail(err);
    // The payload's own name comes first and the invocation's fills in for a missing one. If both
    // are given they must agree, or the payload is refused.
    const std::string host_event = in.Event.empty() ? inv.Event : in.Event;
    if (!inv.Event.empty() && inv.Event != host_event) return Fail(Error("copilot: conflicting event names"));
    Event e;
    e.HostEvent = host_event;
    e.Cwd = in.Cwd;
    e.Source = in.Source;
    const std::optional<envelopeEvent> env = envelopeOf(host_event);
    // An event outside the table is skipped before the envelope check, so mixed keys count as an
    // error only for known events.
    if (!env) return Fail(ErrEventSkipped);
    e.Name = std::string(env->name);

    // One key of the other envelope is enough to refuse the payload, even if it holds an empty
    // string. With "preToolUse", for instance, a "tool_name" makes it mixed.
    const bool other_used =
        env->native ? (in.Session || in.Tool || !in.Input.empty() || in.ToolResult)
                    : (in.NativeSession || in.NativeTool || !in.NativeInput.empty() || in.NativeToolResult);
    if (other_used) return Fail(Error("copilot: mixed envelopes"));
    const std::optional<std::string>& session = env->native ? in.NativeSession : in.Session;
    const std::optional<std::string>& tool = env->native ? in.NativeTool : in.Tool;
    // A missing result becomes an empty type, which is not "success", so a write without a
    // reported outcome is skipped later on.
    const std::string result_type = env->native ? (in.NativeToolResult ? in.NativeToolResult->Type : "")
                                                : (in.ToolResult ? in.ToolResult->Type : "");
    if (session) e.Session = hostSession("copilot", *session);
    if (tool) e.Tool = *tool;
    auto args_text = copilotArguments(env->native ? in.NativeInput : in.Input);
    if (!args_text) return Fail(args_text.error());
    const jsonObject kept{*args_text};
    const jsonio::Value args = kept.value();

    const std::optional<std::string> cwd = NativePath(in.Cwd);
    const bool local = cwd && LocalAbs(*cwd);
    // Handled before the check on session and directory below: a tool call about to run still
    // yields an event, with a skip reason where it can't be judged. On this path Cwd stays as the
    // host wrote it.
    if (e.Name == "PreToolUse") {
      e.Command = NonEmptyString(args, "command");
      // The directory is tested first, so its reason is the one given when the shell is unknown as
      // well.
      if (!local) {
        e.SkipReason = "copilot: local working directory not confirmed";
      } else if (env->native && e.Tool == "bash") {
        e.Shell = "bash";
      } else if (env->native && e.Tool == "powershell") {
        e.Shell = "powershell";
      } else {
        // Also taken by compatible tools with a shell-like name: "Bash" from that envelope does
        // not establish which shell will run the command.
        e.SkipReason = "copilot: shell syntax not confirmed for " + e.Tool;
      }
      return e;
    }
    // The remaining events are tied to a session and a local directory, so without either there is
    // nothing to record. From here on Cwd holds the native form.
    if (e.Session.empty() || !local) return Fail(ErrEventSkipped);
    e.Cwd = *cwd;
    if (e.Name == "PostToolUse") return copilotWriteEvent(args, result_type == "success", std::move(e));
    return e;
  }

  // The envelope decides: only a native pre-tool event can be denied, since a compatible one
  // always carries a skip reason and its host reads no deny form of ours.
  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    if (event.Name == "PreToolUse" && result.Deny && nativeEnvelope(event)) {
      return EncodeJSON(JSONObject()
                            .String("permissionDecision", "deny")
                            .StringIfSet("permissionDecisionReason", result.Reason));
    }
    // Context goes out for these two events alone, and not when it is deferred. It is capped
    // before it is encoded.
    if ((event.Name == "PostToolUse" || event.Name == "SessionStart") && !event.DeferContext &&
        !result.Context.empty()) {
      return EncodeJSON(JSONObject().String("additionalContext", capContext(result.Context)));
    }
    // An empty answer means there is nothing to tell the host. A denial on a compatible pre-tool
    // event ends here too.
    return std::string();
  }

  // No substitute answer is offered, whatever the event.
  std::string Fallback(const Event&) const override { return {}; }
};

}  // namespace

Agent CopilotAgent() {
  Agent a;
  a.Name = "copilot";
  a.Adapter = std::make_shared<copilotAdapter>();
  // A reference into `a`, so the assignments below fill the agent that is returned.
  Capabilities& c = a.Capabilities;
  // These levels describe what `Decode` lets through: a shell is set for native bash and
  // powershell only, and `copilotWriteEvent` accepts four tools. If either changes, the wording
  // here has to follow.
  c.DeleteGuard = limited("Native bash/powershell only; compatible Bash and VS Code run_in_terminal have no reliable shell identity");
  c.WriteObservation = limited("Successful create/edit and compatible Write/Edit only");
  c.SessionStart = supportedLevel();
  c.Stop = supportedLevel();
  c.SessionEnd = limited("CLI /clear only in the current harness; detached callback");
  c.Context = limited("Current CLI/VS Code harness top-level additionalContext");
  c.MCP = none("Installation is a separate phase");
  c.Skill = none("Installation is a separate phase");
  return a;
}

}  // namespace yeld::hook
