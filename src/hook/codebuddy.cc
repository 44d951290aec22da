// The CodeBuddy dialect, registered as "codebuddy" (the command-line agent) and "codebuddy-ide".
// Claude-style payloads and answers; the delete guard acts only through the owner's declaration
// of the agent's shell, and a write counts only when the tool's response says it succeeded.
#include "hook/dialect.h"
#include "hook/dialects.h"
#include "hook/notices.h"
#include "hook/paths.h"
#include "hook/pipeline.h"

namespace yeld::hook {

namespace {

// The tool's response is kept raw so that its shape is judged only for a write. An unexpected
// response therefore does not fail the decoding of other events.
struct codeBuddyInput : claudeShaped {
  jsonio::Raw Response;
};

// Success is optional so that an absent member can be told from false, though both lead to a skip.
// The error is kept raw because it may be of any JSON type.
struct codeBuddyResponse {
  std::optional<bool> Success;
  jsonio::Raw ErrorValue;
  bool IsError = false;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
template <>
struct Schema<hook::codeBuddyInput> {
  using T = hook::codeBuddyInput;
  // Appends tool_response to the inherited field list, so a field added to the Claude-shaped
  // schema is decoded here too.
  static constexpr auto fields = std::tuple_cat(Schema<hook::claudeShaped>::fields,
                                                std::tuple{Field("tool_response", &T::Response)});
};
template <>
struct Schema<hook::codeBuddyResponse> {
  using T = hook::codeBuddyResponse;
  static constexpr auto fields = std::tuple{Field("success", &T::Success), Field("error", &T::ErrorValue),
                                            Field("is_error", &T::IsError)};
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

// Strips the four characters JSON allows as whitespace. The result is a view into the argument, so
// the underlying bytes must outlive it.
std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Turns a finished tool call into a write event with exactly one path, or skips it. The caller has
// already checked the session and made the directory native.
yeld::Result<Event> codeBuddyWriteEvent(const jsonio::Raw& raw, Event e, const jsonio::Value& input) {
  codeBuddyResponse response;
  // A missing response and one that does not decode are treated alike: without evidence of success
  // the event is skipped, not reported as an error.
  if (raw.empty() || jsonio::Unmarshal(raw.bytes, response)) return Fail(ErrEventSkipped);
  // Only an absent error or a literal null counts as none. Since the raw text is compared,
  // {"success":true,"error":""} is skipped, because its error is an empty string and not null.
  const bool clean = response.ErrorValue.empty() || trimSpace(response.ErrorValue.bytes) == "null";
  if (!response.Success.value_or(false) || response.IsError || !clean) return Fail(ErrEventSkipped);
  std::string path;
  if (oneOf(e.Tool, {"Write", "Edit", "MultiEdit"})) {
    path = NonEmptyString(input, "file_path");
  } else if (oneOf(e.Tool, {"write_to_file", "replace_in_file"})) {
    // Both spellings are accepted, and may appear together if they agree. Differing values are an
    // error and not a skip, since choosing one could record the wrong file.
    const std::string camel = NonEmptyString(input, "filePath"), snake = NonEmptyString(input, "file_path");
    if (!camel.empty() && !snake.empty() && camel != snake) {
      return Fail(Error("codebuddy: conflicting filePath and file_path"));
    }
    path = camel.empty() ? snake : camel;
  } else {
    return Fail(ErrEventSkipped);
  }
  // Covers an empty or unusable path as well as a URI: text still containing "://" after
  // conversion does not name a local file.
  std::optional<std::string> native = NativePath(path);
  if (!native || native->find("://") != std::string::npos) return Fail(ErrEventSkipped);
  e.Paths = {std::move(*native)};
  return e;
}

class codeBuddyAdapter : public Adapter {
 public:
  explicit codeBuddyAdapter(std::string host) : host_(std::move(host)) {}

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    auto root = jsonio::Parse(payload);
    if (!root) return Fail(root.error());
    // Unlike the claude dialect, which reads a null payload as an empty event, this one refuses
    // it.
    if (root->IsNull()) return Fail(Error("codebuddy: expected an object"));
    codeBuddyInput in;
    if (Error err = jsonio::Decode(*root, in)) return Fail(err);
    // The comparison uses the host's own event name, before the renaming below, so an invocation
    // for a prompt must say "UserPromptSubmit" and not "Context".
    if (!inv.Event.empty() && inv.Event != in.Event) return Fail(Error("codebuddy: conflicting event names"));
    Event e;
    e.Name = e.HostEvent = in.Event;
    e.Tool = in.ToolName;
    e.Cwd = in.Cwd;
    e.Source = in.Source;
    // The prompt event is renamed to the gateway's "Context", while HostEvent keeps the original.
    // Encode has to reverse this. Names outside the list are skipped, not treated as errors.
    if (e.Name == "UserPromptSubmit") {
      e.Name = "Context";
    } else if (!oneOf(e.Name, {"SessionStart", "PreToolUse", "PostToolUse", "Stop", "SessionEnd"})) {
      return Fail(ErrEventSkipped);
    }
    e.Session = hostSession(host_, in.SessionID);
    const jsonio::Value input = in.ToolInput.value();
    // Returns before the session and directory checks, so a pre-tool event is still judged when
    // its session id is missing or its directory is not local. A tool that is no shell is handed
    // on with a skip reason.
    if (e.Name == "PreToolUse") {
      if (oneOf(e.Tool, {"Bash", "PowerShell", "execute_command"})) {
        declareShell(*root, input, e);
      } else {
        e.SkipReason = "unsupported tool: " + e.Tool;
      }
      return e;
    }
    // From here on the event needs a session. A missing id is an error, while a directory that is
    // not local and absolute only skips the event.
    if (e.Session.empty()) return Fail(Error("codebuddy: missing session id"));
    std::optional<std::string> cwd = NativePath(e.Cwd);
    if (!cwd || !LocalAbs(*cwd)) return Fail(ErrEventSkipped);
    e.Cwd = std::move(*cwd);
    // Runs last, so the write event inherits the normalised directory and a checked session.
    if (e.Name == "PostToolUse") return codeBuddyWriteEvent(in.Response, std::move(e), input);
    return e;
  }

  // Context goes out only for the three events listed, and not when delivery is deferred.
  // PreToolUse answers only a denial; Stop and SessionEnd are always silent, as is a context
  // attached to an allowed tool.
  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    if (oneOf(event.Name, {"SessionStart", "PostToolUse", "Context"})) {
      if (event.DeferContext || result.Context.empty()) return std::string();
      // Puts back the host's own name for the event that Decode renamed.
      return claudeContext(event.Name == "Context" ? "UserPromptSubmit" : event.Name, result.Context);
    }
    if (event.Name == "PreToolUse" && result.Deny) return claudeDeny(result.Reason);
    return std::string();
  }

  std::string Fallback(const Event&) const override { return {}; }

 private:
  std::string host_;
};

}  // namespace

std::vector<Agent> CodeBuddyAgents() {
  std::vector<Agent> out;
  // Both agents use the same adapter class, and both accept the command-line and the IDE tool
  // names. The host string separates their sessions and selects the capability texts.
  for (std::string host : {"codebuddy", "codebuddy-ide"}) {
    Agent a;
    a.Name = host;
    a.Adapter = std::make_shared<codeBuddyAdapter>(host);
    // A reference into a, so everything must be filled in before a is moved into the list at the
    // end of the loop.
    Capabilities& c = a.Capabilities;
    c.DeleteGuard = limited("Requires agent_shells." + host +
                            " = bash or powershell confirming local Windows execution; undeclared "
                            "commands and remote payloads pass through");
    c.WriteObservation = limited(
        host == "codebuddy"
            ? "CLI Write/Edit/MultiEdit file_path with explicit tool_response.success:true; native Windows paths only"
            : "Craft write_to_file/replace_in_file filePath/file_path only with explicit success:true; other IDE result envelopes are skipped");
    c.SessionStart = limited("Local SessionStart snapshot");
    c.Stop = supportedLevel("Silent Stop");
    c.SessionEnd = limited("Silent SessionEnd; background finish");
    c.Context = limited("Documented hookSpecificOutput.additionalContext on SessionStart/PostToolUse/UserPromptSubmit");
    c.MCP = limited("CLI first-existing JSONC MCP; legacy runtime state and IDE/plugin profile targets require manual selection");
    c.Skill = limited(".codebuddy/skills with shared owner receipts; host trust/enablement remains manual");
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace yeld::hook
