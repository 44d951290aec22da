// The Vibe dialect, registered as "vibe". Vibe reports tool calls before and after they run and
// the end of the agent's turn, under snake_case names, and says in a field of its own whether a
// tool call succeeded. Its payload names neither the shell nor where a tool runs.
#include "hook/delivery.h"
#include "hook/dialect.h"
#include "hook/dialects.h"
#include "hook/json.h"
#include "hook/paths.h"

namespace yeld::hook {

namespace {

struct vibeInput : claudeShaped {
  std::string Status;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
template <>
struct Schema<hook::vibeInput> {
  using T = hook::vibeInput;
  static constexpr auto fields = std::tuple_cat(Schema<hook::claudeShaped>::fields,
                                                std::tuple{Field("tool_status", &T::Status)});
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

yeld::Result<Event> vibeWriteEvent(std::string_view status, Event e, const jsonio::Value& input) {
  if (status != "success" ||
      !oneOf(e.Tool, {"edit", "write_file", "file_system.edit", "file_system.write_file"})) {
    return Fail(ErrEventSkipped);
  }
  std::optional<std::string> path = NativePath(firstString(input, {"file_path"}));
  if (!path || !LocalAbs(*path)) return Fail(ErrEventSkipped);
  e.Paths = {std::move(*path)};
  return e;
}

class vibeAdapter : public Adapter {
 public:
  vibeAdapter() {
    rules_.name = names({{"pre_tool", "PreToolUse"}, {"post_tool", "PostToolUse"}, {"post_agent", "Stop"}});
    rules_.session_prefix = "vibe";
    rules_.shell_tools = {"bash", "process_start", "file_system.bash", "file_system.process_start"};
    rules_.skip_text = "vibe: execution shell and locality are not confirmed";
    rules_.conflict = "vibe event conflicts with invocation";
    rules_.missing_session = "vibe payload lacks a stable session id";
  }

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    vibeInput in;
    if (Error err = jsonio::Unmarshal(payload, in)) return Fail(err);
    const jsonio::Value input = in.ToolInput.value();
    auto e = guardedEvent(in, input, inv, rules_);
    if (!e) return e;
    e->Source.clear();
    if (e->Name == "PostToolUse") return vibeWriteEvent(in.Status, std::move(*e), input);
    return e;
  }

  // Every pre-tool event carries the skip text, so no answer denies.
  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    if (event.Name != "PostToolUse" || event.DeferContext || result.Context.empty()) return std::string();
    JSONObject specific;
    specific.String("additional_context", capContext(result.Context));
    return EncodeJSON(JSONObject().Object("hook_specific_output", specific));
  }

  std::string Fallback(const Event&) const override { return {}; }

 private:
  guardedRules rules_;
};

}  // namespace

Agent VibeAgent() {
  Agent a;
  a.Name = "vibe";
  a.Adapter = std::make_shared<vibeAdapter>();
  Capabilities& c = a.Capabilities;
  c.DeleteGuard = none("Native payload does not identify Git Bash versus PowerShell or executor locality");
  c.WriteObservation = limited("Successful local write_file/edit only; no shell output inference");
  c.SessionStart = none("No native start event; no pre-tool snapshot emulation");
  c.Stop = limited("post_agent is silent; no start snapshot for session differences");
  c.SessionEnd = none("No native end event");
  c.Context = limited("post_tool additional_context only");
  c.MCP = supportedLevel();
  c.Skill = limited("VIBE_HOME/skills; system prompts are not skills");
  return a;
}

}  // namespace yeld::hook
