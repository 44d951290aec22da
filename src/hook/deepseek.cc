// The DeepSeek harness dialect, registered as "deepseek-harness". The harness's Claude-style
// hook bridge and a write observer of the system's own (a bridge request, told apart by its
// "version") both arrive here. Local execution is never read from a payload: the user attests it
// in the hook's environment.
#include <algorithm>

#include "hook/bridge.h"
#include "hook/dialect.h"
#include "hook/dialects.h"
#include "hook/paths.h"
#include "pathutil/pathutil.h"

namespace yeld::hook {

namespace {

struct discriminator {
  // Stays 0 when the payload has no "version", so a missing key and an explicit 0 both lead to the
  // Claude-style road and other numbers to the bridge.
  std::int64_t Version = 0;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
template <>
struct Schema<hook::discriminator> {
  static constexpr auto fields = std::tuple{Field("version", &hook::discriminator::Version)};
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

constexpr std::string_view kHost = "deepseek-harness";

bool attestedLocal(const Invocation& inv) { return envOf(inv).Get("YELD_DEEPSEEK_LOCAL") == "1"; }

// A plain local drive path, spelled as the system reads it.
bool deepseekWindowsPath(std::string_view path) {
  // The length 3 is needed: the set begins with a NUL, and a view made from the bare literal would
  // end there and be empty.
  if (!DriveAbs(path) || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return false;
  }
  std::string spelled(path);
  // Slashes are turned only where the separator is a backslash, so there C:/work is checked as
  // C:\work.
  if (pathutil::Separator() == '\\') std::replace(spelled.begin(), spelled.end(), '/', '\\');
  return !pathutil::Unchanged(spelled);
}

// Admits one kind of bridge request, an attested local write or edit of a single file, and skips
// the rest before BridgeAdapter sees it. BridgeAdapter then decodes the payload a second time,
// which is where a missing session turns into an error.
yeld::Result<Event> deepseekBridgeEvent(std::string_view payload, const Invocation& inv) {
  BridgeRequest req;
  if (Error err = jsonio::Unmarshal(payload, req)) return Fail(err);
  // The size test has to come before Paths[0], which would be out of range on an empty list.
  const bool write = req.Event == "PostToolUse" && req.HostEvent == "tools/result" &&
                     oneOf(req.Tool, {"write", "edit"}) && attestedLocal(inv) && req.Local &&
                     req.Paths.size() == 1 && deepseekWindowsPath(req.Cwd) &&
                     deepseekWindowsPath(req.Paths[0]);
  if (!write) return Fail(ErrEventSkipped);
  auto e = BridgeAdapter().Decode(payload, inv);
  if (e) e->DeferContext = true;
  return e;
}

// Runs its tests in turn, a later skip reason replacing an earlier one, so a refused workdir is
// what gets reported even when the shell was not confirmed either.
Event deepseekPreToolEvent(bool local, Event e, const jsonio::Value& tool_input, const Invocation& inv) {
  e.Command = NonEmptyString(tool_input, "command");
  if (e.Tool == "bash") {
    e.Shell = "bash";
  } else if (e.Tool == "pwsh") {
    e.Shell = "powershell";
  } else {
    e.SkipReason = "deepseek-harness: unsupported native shell tool";
  }
  // An unset variable equals the empty Shell of an unknown tool, so an attested "run" keeps the
  // reason above; with the variable set to powershell it gets this one instead.
  if (!local || envOf(inv).Get("YELD_DEEPSEEK_SHELL") != e.Shell) {
    e.SkipReason = "deepseek-harness: local backend and shell are not confirmed";
  }
  // Asks for presence, not content: "workdir":"" is refused instead of being taken as the call's
  // own directory.
  if (Member(tool_input, "workdir") != nullptr) {
    const std::string dir = NonEmptyString(tool_input, "workdir");
    // A path such as \tmp has a root but names no drive, so the directory it means is not certain.
    const bool rooted = (dir.starts_with('/') && !DriveAbs(dir)) || dir.starts_with('\\');
    if (dir.empty() || rooted || (dir.find(':') != std::string::npos && !deepseekWindowsPath(dir))) {
      e.SkipReason = "deepseek-harness: unsupported workdir";
    } else {
      e.Cwd = LocalAbs(dir) ? dir : pathutil::Join({e.Cwd, dir});
    }
  }
  return e;
}

class deepseekAdapter : public Adapter {
 public:
  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    discriminator d;
    if (Error err = jsonio::Unmarshal(payload, d)) return Fail(err);
    if (d.Version != 0) return deepseekBridgeEvent(payload, inv);
    claudeShaped in;
    if (Error err = jsonio::Unmarshal(payload, in)) return Fail(err);
    if (!inv.Event.empty() && inv.Event != in.Event) {
      return Fail(Error("deepseek-harness: conflicting event names"));
    }
    Event e;
    // HostEvent keeps the host's spelling after Name becomes "Context" below; Encode needs it to
    // name the event in its answer.
    e.Name = e.HostEvent = in.Event;
    e.Tool = in.ToolName;
    e.Cwd = in.Cwd;
    e.Source = in.Source;
    if (!oneOf(e.Name, {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"})) {
      return Fail(ErrEventSkipped);
    }
    e.Session = hostSession(kHost, in.SessionID);
    const bool local = attestedLocal(inv) && deepseekWindowsPath(in.Cwd);
    // Comes before the local check, so an unattested pre-tool event goes on with a skip reason
    // while the other events are dropped.
    if (e.Name == "PreToolUse") {
      return deepseekPreToolEvent(local, std::move(e), in.ToolInput.value(), inv);
    }
    if (!local || e.Session.empty()) return Fail(ErrEventSkipped);
    if (e.Name == "SessionStart") {
      e.DeferContext = true;
    } else if (e.Name != "Stop") {
      // UserPromptSubmit and PostToolUse end up here. A PostToolUse on this road therefore reports
      // no written file and serves only to deliver context.
      e.Name = "Context";
    }
    return e;
  }

  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    // Tested by host event, since a bridge write is named PostToolUse. Passing an empty Result
    // keeps any pending context out of the bridge's answer.
    if (event.HostEvent == "tools/result") return BridgeAdapter().Encode(event, Result{});
    if (event.Name == "Context") {
      if (event.DeferContext || result.Context.empty()) return std::string();
      return claudeContext(event.HostEvent, result.Context);
    }
    if (event.Name == "PreToolUse" && result.Deny) return claudeDeny(result.Reason);
    return std::string();
  }

  std::string Fallback(const Event&) const override { return {}; }
};

}  // namespace

Agent DeepSeekAgent() {
  Agent a;
  a.Name = std::string(kHost);
  a.Adapter = std::make_shared<deepseekAdapter>();
  Capabilities& c = a.Capabilities;
  c.DeleteGuard = limited(
      "fcc0ad46 official Claude bridge; native bash/pwsh only after YELD_DEEPSEEK_LOCAL=1 and "
      "YELD_DEEPSEEK_SHELL=bash or powershell attest the actual local backend");
  c.WriteObservation = limited(
      "Native tools/result observer requires isError=false, write/edit result.value.path and "
      "same-host filesystem mapping; official PostToolUse is context-only");
  c.SessionStart = limited("Official bridge is detached/best effort; snapshot can miss the first write; context deferred");
  c.Stop = limited("Silent turn-stopping hook; local backend attestation required");
  c.SessionEnd = none("Official bridge has no SessionEnd event");
  c.Context = limited("Awaited UserPromptSubmit/PostToolUse deliver pending notices; local backend attestation required");
  c.MCP = limited("Owned dsh-mcp-client overlay; explicit --patch or profile bundle activation required");
  c.Skill = limited("DSH_HOME/skills or project .dsh/skills with dsh-skill-filesystem default roots enabled");
  return a;
}

}  // namespace yeld::hook
