// The Gemini CLI dialect, registered as "gemini", and Droid's, registered as "droid". Neither
// payload names the shell or backend of a tool. Where agents' paths are POSIX paths, Gemini CLI
// runs its shell tool and its hooks through bash -c on one machine, so a shell call from an
// absolute working directory is judged as bash and a deletion denied; on Windows the delete
// guard never acts, nor ever for Droid. Gemini CLI reports written files for its two file tools
// when the result shows success, and is the one host whose neutral answer is an empty object;
// Droid takes no tool results at all.
#include "hook/delivery.h"
#include "hook/dialect.h"
#include "hook/dialects.h"
#include "hook/json.h"
#include "hook/paths.h"
#include "pathutil/posix.h"

namespace yeld::hook {

namespace {

struct geminiResponse {
  jsonio::Raw LLMContent, ErrorValue;
};

struct geminiInput : claudeShaped {
  std::optional<geminiResponse> Response;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
template <>
struct Schema<hook::geminiResponse> {
  using T = hook::geminiResponse;
  static constexpr auto fields = std::tuple{Field("llmContent", &T::LLMContent), Field("error", &T::ErrorValue)};
};
template <>
struct Schema<hook::geminiInput> {
  using T = hook::geminiInput;
  static constexpr auto fields = std::tuple_cat(Schema<hook::claudeShaped>::fields,
                                                std::tuple{Field("tool_response", &T::Response)});
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

bool present(const jsonio::Raw& raw) { return !raw.empty() && raw.bytes != "null"; }

yeld::Result<Event> geminiWriteEvent(Event e, const geminiInput& in, const jsonio::Value& input) {
  if (!in.Response || !present(in.Response->LLMContent) || present(in.Response->ErrorValue) ||
      !oneOf(e.Tool, {"write_file", "replace"})) {
    return Fail(ErrEventSkipped);
  }
  std::optional<std::string> path = NativePath(firstString(input, {"file_path"}));
  if (!path) return Fail(ErrEventSkipped);
  e.Paths = {std::move(*path)};
  return e;
}

class geminiAdapter : public Adapter {
 public:
  explicit geminiAdapter(bool windows_paths) : windows_(windows_paths) {
    rules_.name = names({{"SessionStart", "SessionStart"}, {"BeforeTool", "PreToolUse"},
                         {"AfterTool", "PostToolUse"}, {"AfterAgent", "Stop"}, {"SessionEnd", "SessionEnd"}});
    rules_.session_prefix = "gemini";
    rules_.every_tool_is_shell = true;
    rules_.skip_text = "gemini: tool shell and sandbox backend are not confirmed by hook input";
    rules_.conflict = "gemini: conflicting event names";
  }

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    geminiInput in;
    if (Error err = jsonio::Unmarshal(payload, in)) return Fail(err);
    const jsonio::Value input = in.ToolInput.value();
    auto e = guardedEvent(in, input, inv, rules_);
    if (e && e->Name == "PostToolUse") return geminiWriteEvent(std::move(*e), in, input);
    if (e && e->Name == "PreToolUse" && !windows_ && e->Tool == "run_shell_command") {
      // The tool's own directory is relative to the session's.
      std::string cwd = e->Cwd;
      if (std::string dir = firstString(input, {"dir_path", "directory"}); !dir.empty()) {
        cwd = dir.starts_with('/') ? dir : pathutil::posix::Join({cwd, dir});
      }
      if (e->Cwd.starts_with('/')) {
        e->Cwd = pathutil::posix::Clean(cwd);
        e->Shell = "bash";
        e->SkipReason.clear();
      }
    }
    return e;
  }

  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    if (event.Name == "PreToolUse" && result.Deny) {
      return EncodeJSON(JSONObject().String("decision", "deny").String("reason", capContext(result.Reason)));
    }
    if ((event.Name == "SessionStart" || event.Name == "PostToolUse") && !result.Context.empty() &&
        !event.DeferContext) {
      return claudeContext(event.HostEvent, result.Context);
    }
    return Fallback(event);
  }

  std::string Fallback(const Event&) const override { return "{}\n"; }

 private:
  bool windows_;
  guardedRules rules_;
};

class droidAdapter : public Adapter {
 public:
  droidAdapter() {
    rules_.name = names({{"SessionStart", "SessionStart"}, {"PreToolUse", "PreToolUse"},
                         {"Stop", "Stop"}, {"SessionEnd", "SessionEnd"}});
    rules_.session_prefix = "droid";
    rules_.every_tool_is_shell = true;
    rules_.skip_text = "droid: Execute does not identify the actual shell/backend";
    rules_.conflict = "droid: conflicting event names";
  }

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    claudeShaped in;
    if (Error err = jsonio::Unmarshal(payload, in)) return Fail(err);
    return guardedEvent(in, in.ToolInput.value(), inv, rules_);
  }

  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    if (event.Name == "SessionStart" && !event.DeferContext && !result.Context.empty()) {
      return claudeContext(event.HostEvent, result.Context);
    }
    return std::string();
  }

  std::string Fallback(const Event&) const override { return {}; }

 private:
  guardedRules rules_;
};

Capabilities installationLater(Capabilities c) {
  c.MCP = none("Installation is a separate phase");
  c.Skill = none("Installation is a separate phase");
  return c;
}

}  // namespace

std::vector<Agent> GeminiAgents() {
  Agent gemini;
  gemini.Name = "gemini";
  const bool windows = platform::WindowsPaths();
  gemini.Adapter = std::make_shared<geminiAdapter>(windows);
  Capabilities g;
  g.DeleteGuard =
      windows ? none("run_shell_command does not expose actual shell/backend; no pre hook should be installed")
              : supportedLevel("run_shell_command runs through bash -c on this machine; decision deny with the reason");
  g.WriteObservation = limited("write_file/replace with a tool_response and no error");
  g.SessionStart = supportedLevel();
  g.Stop = supportedLevel();
  g.SessionEnd = limited("Best effort; host does not await completion");
  g.Context = supportedLevel("SessionStart/AfterTool hookSpecificOutput.additionalContext");
  gemini.Capabilities = installationLater(g);

  Agent droid;
  droid.Name = "droid";
  droid.Adapter = std::make_shared<droidAdapter>();
  Capabilities d;
  d.DeleteGuard = none("Execute does not identify the actual shell/backend; no pre hook should be installed");
  d.WriteObservation = none("Official tool_response success shapes for Create/Edit/ApplyPatch are not fixed; PostToolUse skipped");
  d.SessionStart = supportedLevel();
  d.Stop = supportedLevel();
  d.SessionEnd = supportedLevel();
  d.Context = limited("SessionStart only; PostToolUse skipped");
  droid.Capabilities = installationLater(d);
  return {gemini, droid};
}

}  // namespace yeld::hook
