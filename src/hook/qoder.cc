// The Qoder dialect, registered as "qoder" and "qoder-cn"; Lingma's, registered as "lingma"; and
// ZCode's, registered as "zcode". Claude-shaped payloads with a prompt event ("UserPromptSubmit",
// the normalised "Context") and Claude's answers under the host's own event names. None names the
// shell or backend of a tool, so the delete guard never acts; written files are trusted only from
// named file tools, as absolute local paths. ZCode's camel-case keys are folded onto the
// snake-case ones first. Where agents' paths are POSIX paths, Qoder's shell tools run bash on the
// machine that runs its hooks: a call from an absolute working directory is judged as bash and a
// deletion denied in Claude's form.
#include <map>

#include "hook/dialect.h"
#include "hook/dialects.h"
#include "hook/json.h"
#include "hook/notices.h"
#include "hook/paths.h"
#include "pathutil/pathutil.h"

namespace yeld::hook {

namespace {

// Turns the hook payloads of three related hosts into Events and turns Results back into the
// hosts' JSON answers. QoderAgents builds one Agent per host name; each adapter fixes its rules in
// its constructor and only reads them afterwards. Decode unmarshals the payload, lets guardedEvent
// apply those rules, and sends PostToolUse on to a function that accepts or skips the write and
// fills in Paths. Encode ends in the shared qoderAnswer, except where the Qoder adapter silences a
// Lingma prompt or writes a denial. ZCode payloads pass through normalizeZCodeAliases before they
// are unmarshalled.
struct zcodeInput : claudeShaped {
  jsonio::Raw Response, ErrorValue;
};

}  // namespace
}  // namespace yeld::hook

namespace yeld::jsonio {
// A specialisation has to be declared in a namespace enclosing the template and before the first
// use that would instantiate it, which is why yeld::hook is closed here and reopened below, ahead
// of the adapters.
template <>
struct Schema<hook::zcodeInput> {
  using T = hook::zcodeInput;
  // The two extra fields stay raw so that zcodeWriteEvent can tell an absent value from a literal
  // null.
  static constexpr auto fields =
      std::tuple_cat(Schema<hook::claudeShaped>::fields,
                     std::tuple{Field("tool_response", &T::Response), Field("error", &T::ErrorValue)});
};
}  // namespace yeld::jsonio

namespace yeld::hook {

namespace {

// Qoder's answer: context only at a session's start or a prompt, under the host's event name.
std::string qoderAnswer(const Event& event, const Result& result, bool post_tool) {
  // Only the ZCode adapter passes post_tool as true; for Qoder and Lingma a tool result never
  // carries context.
  const bool carries = event.Name == "SessionStart" || event.Name == "Context" ||
                       (post_tool && event.Name == "PostToolUse");
  // The empty string matters beyond this file: runEvent closes the delivery without acknowledging
  // it, so text that was held back is not recorded as told.
  if (!carries || event.DeferContext || result.Context.empty()) return {};
  // The host must see its own event name: a prompt has Name "Context" but is answered as
  // "UserPromptSubmit". The normalised name serves only when HostEvent is empty.
  return claudeContext(event.HostEvent.empty() ? event.Name : event.HostEvent, result.Context);
}

class qoderAdapter : public Adapter {
 public:
  qoderAdapter(std::string agent, bool windows_paths) : agent_(std::move(agent)), windows_(windows_paths) {
    const bool lingma = agent_ == "lingma";
    if (lingma) {
      // Lingma's table has no SessionStart or SessionEnd, so those payloads decode as skipped
      // events.
      rules_.name = names({{"PreToolUse", "PreToolUse"}, {"PostToolUse", "PostToolUse"}, {"Stop", "Stop"},
                           {"UserPromptSubmit", "Context"}});
    } else {
      rules_.name = names({{"SessionStart", "SessionStart"}, {"PreToolUse", "PreToolUse"},
                           {"PostToolUse", "PostToolUse"}, {"Stop", "Stop"}, {"SessionEnd", "SessionEnd"},
                           {"UserPromptSubmit", "Context"}});
    }
    rules_.session_prefix = agent_;
    rules_.shell_tools = {"Bash", "run_in_terminal"};
    // This is the reason a PreToolUse event carries by default for staying unguarded; Decode
    // clears it when it can name the shell.
    rules_.skip_text = agent_ + ": execution shell and local backend are not confirmed";
    rules_.conflict = agent_ + " event conflicts with invocation";
  }

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    claudeShaped in;
    if (Error err = jsonio::Unmarshal(payload, in)) return Fail(err);
    const jsonio::Value input = in.ToolInput.value();
    auto e = guardedEvent(in, input, inv, rules_);
    if (!e) return e;
    if (e->Name == "PostToolUse") return writeEvent(std::move(*e), input);
    // Encode says nothing at a Lingma prompt, so the event is marked as deferring its context too.
    if (e->Name == "Context" && agent_ == "lingma") e->DeferContext = true;
    // All four conditions must hold before the shell is named. With "rm x" off Windows, Qoder in
    // "/w" is judged as bash, while in "w" it keeps the skip reason, because a relative directory
    // does not show that the call runs on this machine.
    if (e->Name == "PreToolUse" && guarded() && !e->Command.empty() && e->Cwd.starts_with('/')) {
      e->Shell = "bash";
      e->SkipReason.clear();
    }
    return e;
  }

  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    if (agent_ == "lingma" && event.Name == "Context") return std::string();
    // Must agree with Decode on guarded(). Where the guard does not apply, a denial falls through
    // to qoderAnswer, which returns nothing for PreToolUse.
    if (event.Name == "PreToolUse" && result.Deny && guarded()) return claudeDeny(result.Reason);
    return qoderAnswer(event, result, false);
  }

  std::string Fallback(const Event&) const override { return {}; }

 private:
  yeld::Result<Event> writeEvent(Event e, const jsonio::Value& input) const {
    // The tool names are an allow list: a tool not named here is skipped even if its input has a
    // file_path. "edit_file" counts for both Qoder names but not for Lingma.
    const bool tool = oneOf(e.Tool, {"Edit", "Write", "create_file", "search_replace"}) ||
                      (e.Tool == "edit_file" && agent_ != "lingma");
    if (!tool) return Fail(ErrEventSkipped);
    std::optional<std::string> path = NativePath(firstString(input, {"file_path"}));
    // A relative path is skipped rather than joined to the working directory, so "a.txt" never
    // becomes a recorded path.
    if (!path || !LocalAbs(*path)) return Fail(ErrEventSkipped);
    auto abs = pathutil::Abs(*path);
    if (!abs) return Fail(ErrEventSkipped);
    e.Paths = {std::move(*abs)};
    // A tool result never carries context for these hosts; it waits for a start or a prompt.
    e.DeferContext = true;
    return e;
  }

  // Whether the delete guard judges this host's shell calls: Qoder's, off Windows.
  bool guarded() const { return !windows_ && agent_ != "lingma"; }

  std::string agent_;
  bool windows_;
  guardedRules rules_;
};

// ---- ZCode.

// Whether two JSON values are the same value: white space and the order of object members do
// not count, the text of numbers does (1 and 1.0 differ).
bool sameJSON(const jsonio::Value& a, const jsonio::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case jsonio::Type::kNull:
      return true;
    case jsonio::Type::kBool:
    case jsonio::Type::kNumber:
      // Comparing the source text keeps 1 and 1.0 apart and avoids any rounding of large numbers.
      return a.raw() == b.raw();
    case jsonio::Type::kString:
      return a.AsString() == b.AsString();
    case jsonio::Type::kArray:
      if (a.items().size() != b.items().size()) return false;
      // Order counts in arrays, unlike in objects: [1,2] and [2,1] differ.
      for (size_t i = 0; i < a.items().size(); ++i) {
        if (!sameJSON(a.items()[i], b.items()[i])) return false;
      }
      return true;
    case jsonio::Type::kObject: {
      // A repeated key counts once, with its last value.
      auto members = [](const jsonio::Value& v) {
        // The map borrows its keys and value pointers from the JSON value, so it must not outlive
        // `a` and `b`.
        std::map<std::string_view, const jsonio::Value*> out;
        for (const auto& m : v.members()) out[m.key] = &m.value;
        return out;
      };
      const auto x = members(a), y = members(b);
      // Equal sizes, together with every key of `x` being found in `y`, prove that the key sets
      // match. {"a":1,"a":2} equals {"a":2}, since both reduce to one member.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        auto it = y.find(key);
        if (it == y.end() || !sameJSON(*value, *it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// The payload with each alias key's value copied onto its canonical key.
yeld::Result<std::string> normalizeZCodeAliases(std::string_view payload) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"hookEventName", "hook_event_name"}, {"sessionId", "session_id"},
      {"toolName", "tool_name"},            {"toolInput", "tool_input"},
      {"toolResponse", "tool_response"},    {"toolCallId", "tool_use_id"},
      {"agentName", "agent_type"},          {"mode", "permission_mode"},
      {"stopHookActive", "stop_hook_active"}, {"transcriptPath", "transcript_path"}};
  auto root = jsonio::Parse(payload);
  if (!root) return Fail(root.error());
  // A null payload is treated as an object without members, so the later steps decide what to do
  // with an event that has no fields.
  if (root->IsNull()) return std::string("{}");
  if (root->type() != jsonio::Type::kObject) return Fail(jsonio::Decoder().TypeError(*root, "object"));
  std::string out(root->raw());
  std::string appended;
  for (const auto& [alias, canonical] : kAliases) {
    const jsonio::Value* a = Member(*root, alias);
    const jsonio::Value* c = Member(*root, canonical);
    // Both spellings may be present if they agree; a disagreement fails the whole event instead of
    // preferring one. An agreeing pair is still appended, which repeats the same value.
    if (a != nullptr && c != nullptr && !sameJSON(*a, *c)) {
      return Fail(Errorf("zcode: conflicting {} and {}", alias, canonical));
    }
    if (a == nullptr) continue;
    // Appended last, the canonical copy wins over any earlier spelling of the key.
    appended += ',';
    AppendJSONString(appended, canonical);
    appended += ':';
    // The raw text is copied, so nested input and the spelling of numbers survive unchanged.
    appended += a->raw();
  }
  if (appended.empty()) return out;
  // Each appended member starts with a comma, so dropping the brace leaves room to continue the
  // object: {"sessionId":"s"} becomes {"sessionId":"s","session_id":"s"}. The alias itself stays
  // in place.
  out.pop_back();  // the closing brace
  const bool empty_object = root->members().empty();
  out += empty_object ? appended.substr(1) : appended;
  out += '}';
  return out;
}

yeld::Result<Event> zcodeWriteEvent(Event e, const zcodeInput& in, const jsonio::Value& input) {
  // Only a successful tool call counts as a write. The response must be present and not null,
  // though {} is enough, and the error must be absent or null.
  if (in.Response.empty() || in.Response.bytes == "null") return Fail(ErrEventSkipped);
  if (!in.ErrorValue.empty() && in.ErrorValue.bytes != "null") return Fail(ErrEventSkipped);
  std::vector<std::string> candidates;
  if (e.Tool == "Write" || e.Tool == "Edit") {
    std::optional<std::string> path = NativePath(firstString(input, {"file_path"}));
    // A single-file tool must give an absolute path; only patch entries may be relative.
    if (!path || !LocalAbs(*path)) return Fail(ErrEventSkipped);
    candidates.push_back(std::move(*path));
  } else if (e.Tool == "ApplyPatch") {
    auto named = localPatchPaths(firstString(input, {"patch_text"}));
    // The patch reader's own error is passed on rather than turned into a skip, so its reason is
    // kept.
    if (!named) return Fail(named.error());
    candidates = std::move(*named);
  } else {
    return Fail(ErrEventSkipped);
  }
  for (const std::string& candidate : candidates) {
    std::optional<std::string> native = NativePath(candidate);
    // One path that cannot be trusted puts the whole patch in doubt.
    if (!native) return Fail(ErrEventSkipped);
    // Decode has already made Cwd absolute, so "src/a.ts" in "/w" becomes "/w/src/a.ts". An
    // absolute entry is used as it is.
    const std::string joined = LocalAbs(*native) ? *native : pathutil::Join({e.Cwd, *native});
    auto abs = pathutil::Abs(joined);
    if (!abs) return Fail(abs.error());
    e.Paths.push_back(std::move(*abs));
  }
  // A patch that names no written file, such as one that only deletes, leaves nothing to observe.
  if (e.Paths.empty()) return Fail(ErrEventSkipped);
  return e;
}

class zcodeAdapter : public Adapter {
 public:
  zcodeAdapter() {
    rules_.name = names({{"SessionStart", "SessionStart"}, {"PreToolUse", "PreToolUse"},
                         {"PostToolUse", "PostToolUse"}, {"Stop", "Stop"}, {"UserPromptSubmit", "Context"}});
    rules_.session_prefix = "zcode";
    rules_.shell_tools = {"Bash"};
    rules_.skip_text = "zcode: actual Bash shell and local execution backend are not confirmed";
    rules_.conflict = "zcode: event conflicts with invocation";
  }

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    auto folded = normalizeZCodeAliases(payload);
    if (!folded) return Fail(folded.error());
    zcodeInput in;
    if (Error err = jsonio::Unmarshal(*folded, in)) return Fail(err);
    const jsonio::Value input = in.ToolInput.value();
    auto e = guardedEvent(in, input, inv, rules_);
    // PreToolUse returns before the directory is resolved and so keeps the Cwd that guardedEvent
    // gave it. No shell is named for it here, so the skip reason stands.
    if (!e || e->Name == "PreToolUse") return e;
    auto cwd = pathutil::Abs(e->Cwd);
    if (!cwd) return Fail(cwd.error());
    e->Cwd = std::move(*cwd);
    if (e->Name == "PostToolUse") return zcodeWriteEvent(std::move(*e), in, input);
    return e;
  }

  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    // The denial in `result` is not looked at: PreToolUse does not carry context, so its answer is
    // empty.
    return qoderAnswer(event, result, true);
  }

  std::string Fallback(const Event&) const override { return {}; }

 private:
  guardedRules rules_;
};

}  // namespace

std::vector<Agent> QoderAgents() {
  std::vector<Agent> out;
  // Read once and used for both the adapter and the capability text, so that what is declared and
  // what the adapter does cannot diverge.
  const bool windows = platform::WindowsPaths();
  for (std::string name : {"qoder", "qoder-cn", "lingma"}) {
    const bool lingma = name == "lingma";
    Agent a;
    a.Name = name;
    a.Adapter = std::make_shared<qoderAdapter>(name, windows);
    Capabilities& c = a.Capabilities;
    // This condition is the negation of qoderAdapter::guarded(); change the two together.
    c.DeleteGuard = windows || lingma
                        ? limited("Claude JSON deny is documented; Bash/run_in_terminal do not attest shell/backend, so no guard is installed")
                        : supportedLevel("Bash/run_in_terminal run bash on this machine; Claude JSON deny");
    c.Skill = none("Skill installation is not implemented for this agent");
    if (!lingma) {
      c.WriteObservation = limited("Documented successful PostToolUse with file_path for Write/Edit/create_file/search_replace/edit_file; local Windows paths only");
      c.SessionStart = limited("CLI and current 12-event IDE reference; older IDE versions may not emit SessionStart");
      c.Stop = supportedLevel("Silent turn finish");
      c.SessionEnd = limited("CLI/current IDE event; best effort on host termination");
      c.Context = limited("Post feedback is deferred to SessionStart/UserPromptSubmit");
      c.MCP = limited("CLI user settings.json and project .mcp.json; IDE/plugin MCP location requires its settings UI");
    } else {
      c.WriteObservation = limited("Successful PostToolUse for Write/Edit/create_file/search_replace with file_path");
      c.SessionStart = none("No SessionStart in the documented five-event Lingma IDE protocol");
      c.Stop = limited("Silent turn finish; no session-start snapshot");
      c.SessionEnd = none("No SessionEnd in the documented five-event Lingma IDE protocol");
      c.Context = none("Post notices remain unacknowledged; UserPromptSubmit context output is disabled; inspect yeld proposals manually");
      c.MCP = limited("Manual IDE/plugin Settings > MCP Servers > custom JSON configuration");
    }
    // `c` refers into `a`, so every capability has to be set before this move.
    out.push_back(std::move(a));
  }
  Agent z;
  z.Name = "zcode";
  z.Adapter = std::make_shared<zcodeAdapter>();
  Capabilities& c = z.Capabilities;
  c.Target = Target{"ZCode", "standalone CLI / local Windows", "a9fe401eede6e6e5e01be9048679c206fe6f02d9", "user/project"};
  c.DeleteGuard = limited("Claude JSON deny supported; Bash may use Git Bash, CMD or legacy shell without payload attestation, so no PreToolUse hook installed; use yeld rm/bury explicitly");
  c.WriteObservation = supportedLevel("Successful Write/Edit file_path and ApplyPatch patch_text; local Windows paths");
  c.SessionStart = limited("Project hooks need digest-bound review/grant; skipped SessionStart is not replayed, create a new session after approval");
  c.Stop = supportedLevel("Silent background finish");
  c.SessionEnd = none("Not in ZCode's seven-event protocol");
  c.Context = supportedLevel("SessionStart/UserPromptSubmit and successful PostToolUse additionalContext");
  c.MCP = limited("mcp.servers plus features.mcp; user server names override project names");
  c.Skill = limited("User/project .zcode/skills; features.skill and skills.enabled plus per-skill overrides control loading; verify with zcode skills list --cwd <project> --json in a new process");
  out.push_back(std::move(z));
  return out;
}

}  // namespace yeld::hook
