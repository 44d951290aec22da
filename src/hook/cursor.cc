// The Cursor dialect, registered as "cursor". Its payloads carry no trustworthy statement of the
// shell or of where a command runs, so every pre-tool event is handed on with a skip reason.
// Written files come from "afterFileEdit"; pending notices go out in the answer to "postToolUse",
// which is therefore the normalised "Context". Background agents are ignored.
#include "hook/delivery.h"
#include "hook/dialect.h"
#include "hook/dialects.h"
#include "hook/json.h"
#include "hook/notices.h"
#include "hook/paths.h"

namespace yeld::hook {

namespace {

// Holds the fields of all the handled events together. A key the payload lacks leaves its member
// at the default, so an agent counts as foreground unless the payload says otherwise.
struct cursorInput {
  std::string Event, Conversation, Cwd;
  std::vector<std::string> Roots;
  bool Background = false;
  std::string Tool, Command;
  jsonObject Input;
  std::string Path;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
template <>
struct Schema<hook::cursorInput> {
  using T = hook::cursorInput;
  static constexpr auto fields = std::tuple{
      Field("hook_event_name", &T::Event),          Field("conversation_id", &T::Conversation),
      Field("cwd", &T::Cwd),                        Field("workspace_roots", &T::Roots),
      Field("is_background_agent", &T::Background), Field("tool_name", &T::Tool),
      Field("command", &T::Command),                Field("tool_input", &T::Input),
      Field("file_path", &T::Path)};
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

// The last gate for every handled event except the pre-tool ones. It expects Name and Session to
// be set, and fills in the native directory and, for an edit, the one written path. A background
// agent, a missing conversation or a directory that is not local and absolute ends in a skip, not
// an error.
yeld::Result<Event> cursorLocalEvent(Event e, const cursorInput& in) {
  if (in.Background || e.Session.empty()) return Fail(ErrEventSkipped);
  std::string dir = in.Cwd;
  // One workspace root can stand in for a missing directory. With two there is no telling which
  // applies, so dir stays empty and the event is skipped.
  if (dir.empty() && in.Roots.size() == 1) dir = in.Roots[0];
  std::optional<std::string> cwd = NativePath(dir);
  if (!cwd || !LocalAbs(*cwd)) return Fail(ErrEventSkipped);
  e.Cwd = std::move(*cwd);
  if (e.Name == "PostToolUse") {
    // The path must be absolute by itself: "a.txt" is not joined to the directory but drops the
    // event.
    std::optional<std::string> path = NativePath(in.Path);
    if (!path || !LocalAbs(*path)) return Fail(ErrEventSkipped);
    e.Paths = {std::move(*path)};
  }
  return e;
}

class cursorAdapter : public Adapter {
 public:
  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    cursorInput in;
    if (Error err = jsonio::Unmarshal(payload, in)) return Fail(err);
    // Compared exactly, case included, and only when the command line names an event.
    if (!inv.Event.empty() && inv.Event != in.Event) return Fail(Error("cursor: conflicting event names"));
    Event e;
    e.HostEvent = in.Event;
    e.Cwd = in.Cwd;
    e.Tool = in.Tool;
    const std::string_view host = in.Event;
    if (host == "sessionStart") {
      e.Name = "SessionStart";
      e.DeferContext = true;
    } else if (host == "preToolUse") {
      e.Name = "PreToolUse";
      // The command comes from tool_input here and a top-level "command" is ignored;
      // beforeShellExecution does the reverse.
      e.Command = NonEmptyString(in.Input.value(), "command");
    } else if (host == "beforeShellExecution") {
      e.Name = "PreToolUse";
      e.Command = in.Command;
    } else if (host == "postToolUse") {
      // Under the name PostToolUse, cursorLocalEvent would demand an absolute file path and skip
      // the event without one.
      e.Name = "Context";
    } else if (host == "afterFileEdit") {
      e.Name = "PostToolUse";
      e.DeferContext = true;
    } else if (host == "stop") {
      e.Name = "Stop";
    } else if (host == "sessionEnd") {
      e.Name = "SessionEnd";
    } else {
      return Fail(ErrEventSkipped);
    }
    e.Session = hostSession("cursor", in.Conversation);
    // Returns ahead of cursorLocalEvent, so a pre-tool event is passed on even without a session
    // or a local directory, and its Cwd stays as the payload spelled it.
    if (e.Name == "PreToolUse") {
      e.SkipReason = "cursor: actual shell and local execution are not supplied by the hook protocol";
      return e;
    }
    return cursorLocalEvent(std::move(e), in);
  }

  // Both pre-tool events carry a skip reason, so no answer denies.
  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    // Decode defers each SessionStart and PostToolUse it makes, so of its events only Context gets
    // an answer here.
    if (oneOf(event.Name, {"SessionStart", "PostToolUse", "Context"}) && !event.DeferContext &&
        !result.Context.empty()) {
      return EncodeJSON(JSONObject().String("additional_context", capContext(result.Context)));
    }
    return std::string();
  }

  std::string Fallback(const Event&) const override { return {}; }
};

}  // namespace

// The levels follow from the adapter, so a change to Decode or Encode may need one here:
// DeleteGuard is none, for instance, because each pre-tool event leaves Decode with a skip reason.
Agent CursorAgent() {
  Agent a;
  a.Name = "cursor";
  a.Adapter = std::make_shared<cursorAdapter>();
  Capabilities& c = a.Capabilities;
  c.DeleteGuard = none("Shell has no trustworthy shell/locality metadata; no pre hook should be installed");
  c.WriteObservation = limited("afterFileEdit observes local paths; postToolUse only delivers pending context, without inferring write paths");
  c.SessionStart = limited("Fire-and-forget callback; snapshot can race first write; local foreground, one root or explicit cwd");
  c.Stop = supportedLevel();
  c.SessionEnd = supportedLevel();
  c.Context = limited("Pending notices delivered through postToolUse additional_context; asynchronous sessionStart and afterFileEdit leave them unacknowledged");
  c.MCP = none("Installation is a separate phase");
  c.Skill = none("Installation is a separate phase");
  return a;
}

}  // namespace yeld::hook
