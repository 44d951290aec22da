// The Antigravity dialect, registered as "antigravity". The event comes on the command line; the
// payload says nothing about where a command runs, so the delete guard never acts here, and
// session events need exactly one local workspace.
#include "core/pathcheck/pathcheck.h"
#include "hook/delivery.h"
#include "hook/dialect.h"
#include "hook/dialects.h"
#include "hook/json.h"
#include "hook/paths.h"

namespace yeld::hook {

namespace {

// Args stays a generic JSON object because the keys depend on the tool: run_command is read for
// CommandLine and Cwd, the write tools for TargetFile.
struct antigravityToolCall {
  std::string Name;
  jsonObject Args;
};

// The payload fields the decoder uses. The event name is not among them, since it comes from the
// invocation. A non-empty ToolError marks a write that failed.
struct antigravityInput {
  std::string Session;
  std::vector<std::string> Workspaces;
  antigravityToolCall ToolCall;
  std::string ToolError;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
template <>
struct Schema<hook::antigravityToolCall> {
  using T = hook::antigravityToolCall;
  static constexpr auto fields = std::tuple{Field("name", &T::Name), Field("args", &T::Args)};
};
template <>
struct Schema<hook::antigravityInput> {
  using T = hook::antigravityInput;
  static constexpr auto fields =
      std::tuple{Field("conversationId", &T::Session), Field("workspacePaths", &T::Workspaces),
                 Field("toolCall", &T::ToolCall), Field("error", &T::ToolError)};
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

// Converts a path to its native form and keeps it only if that form is local and absolute.
// Anything else gives nullopt; a relative path is not resolved against a workspace.
std::optional<std::string> localAbsolute(std::string_view path) {
  std::optional<std::string> native = NativePath(path);
  if (!native || !LocalAbs(*native)) return std::nullopt;
  return native;
}

// Turns a successful write into an event whose Cwd is the deepest workspace holding the target. A
// failed write, another tool, an unusable target or a target outside the listed workspaces is
// skipped.
yeld::Result<Event> antigravityWriteEvent(Event e, const antigravityInput& in, const jsonio::Value& args) {
  e.DeferContext = true;
  if (!in.ToolError.empty() ||
      !oneOf(e.Tool, {"write_to_file", "replace_file_content", "multi_replace_file_content"})) {
    return Fail(ErrEventSkipped);
  }
  const std::optional<std::string> target = localAbsolute(NonEmptyString(args, "TargetFile"));
  if (!target) return Fail(ErrEventSkipped);
  std::optional<std::string> best;
  for (const std::string& w : in.Workspaces) {
    const std::optional<std::string> candidate = localAbsolute(w);
    // One unusable workspace does not spoil the others; the event is skipped only if none of them
    // holds the target.
    if (!candidate) continue;
    if (!pathcheck::SamePath(*target, *candidate) && !pathcheck::IsInside(*target, *candidate)) continue;
    // Candidates that reach this point all hold the target, so the longer path is the deeper one.
    // With /w and /w/sub and the target /w/sub/a.txt, /w/sub wins in either list order.
    if (!best || candidate->size() > best->size()) best = candidate;
  }
  if (!best) return Fail(ErrEventSkipped);
  e.Cwd = std::move(*best);
  e.Paths = {*target};
  return e;
}

class antigravityAdapter : public Adapter {
 public:
  // Decodes in a fixed order: event name, pre-tool events, conversation id, writes, then the
  // single-workspace rule for whatever is left.
  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    antigravityInput in;
    if (Error err = jsonio::Unmarshal(payload, in)) return Fail(err);
    Event e;
    e.Name = e.HostEvent = inv.Event;
    e.Tool = in.ToolCall.Name;
    // Only Name is normalised; HostEvent keeps "PreInvocation".
    if (e.Name == "PreInvocation") {
      e.Name = "Context";
    } else if (!oneOf(e.Name, {"SessionStart", "PreToolUse", "PostToolUse", "Stop"})) {
      return Fail(ErrEventSkipped);
    }
    e.Session = hostSession("antigravity", in.Session);
    const jsonio::Value args = in.ToolCall.Args.value();
    // Pre-tool events return before the id and workspace checks, so they decode even without a
    // conversation id. The command and its directory are passed on as the payload spells them.
    if (e.Name == "PreToolUse") {
      if (e.Tool == "run_command") {
        e.Command = NonEmptyString(args, "CommandLine");
        e.Cwd = NonEmptyString(args, "Cwd");
      }
      e.SkipReason = "antigravity: local execution shell is not confirmed";
      return e;
    }
    if (e.Session.empty()) return Fail(Error("antigravity payload lacks a stable conversation id"));
    if (e.Name == "PostToolUse") return antigravityWriteEvent(std::move(e), in, args);
    std::optional<std::string> workspace;
    // With several workspaces nothing tells which one the session belongs to, so zero, two or more
    // are skipped. Writes escape this rule because their target picks the workspace.
    if (in.Workspaces.size() == 1) workspace = localAbsolute(in.Workspaces[0]);
    if (!workspace) return Fail(ErrEventSkipped);
    e.Cwd = std::move(*workspace);
    return e;
  }

  // Every pre-tool event carries a skip reason, so no answer denies.
  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    // Only these two events can carry context. Other events, a deferred one or an empty context
    // get the same answer as Fallback.
    if ((event.Name == "SessionStart" || event.Name == "Context") && !event.DeferContext &&
        !result.Context.empty()) {
      JSONObject step;
      step.String("ephemeralMessage", capContext(result.Context));
      return EncodeJSON(JSONObject().Objects("injectSteps", {step}));
    }
    return Fallback(event);
  }

  // A pre-tool call is answered with an explicit allow, any other event with an empty object.
  std::string Fallback(const Event& event) const override {
    return event.Name == "PreToolUse" ? "{\"decision\":\"allow\"}\n" : "{}\n";
  }
};

}  // namespace

// These levels restate limits that Decode and Encode enforce, so a change to either side needs the
// other checked.
Agent AntigravityAgent() {
  Agent a;
  a.Name = "antigravity";
  a.Adapter = std::make_shared<antigravityAdapter>();
  Capabilities& c = a.Capabilities;
  c.DeleteGuard = none("Payload does not attest local execution shell across CLI/App/IDE");
  c.WriteObservation = limited("Successful TargetFile writes observed; notices wait for SessionStart or PreInvocation");
  c.SessionStart = limited("Exactly one local workspace");
  c.Stop = limited("Exactly one local workspace; neutral output");
  c.SessionEnd = none("No native SessionEnd event");
  c.Context = limited("SessionStart/PreInvocation injectSteps in one local workspace; PostToolUse output ignored");
  c.MCP = supportedLevel();
  c.Skill = none("Plugin rules supported; Skill installation is not implemented for this agent");
  return a;
}

}  // namespace yeld::hook
