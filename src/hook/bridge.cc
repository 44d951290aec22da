// The bridge protocol and the hosts that speak it. A plugin of the system's own turns a host's
// callbacks into one request; the system cannot see how such a host runs its tools, so the
// request carries the plugin's assertions and nothing is inferred beyond them.
#include "hook/bridge.h"

#include "errors/quote.h"
#include "hook/dialect.h"
#include "hook/json.h"
#include "hook/paths.h"

namespace yeld::hook {

namespace {

// Accepts a lower-case letter followed by lower-case letters, digits or hyphens: "pi" and "a-2"
// pass, while "", "2a" and "Pi" fail. "finish" and "audit" fit the pattern but are refused.
bool validHostName(std::string_view name) {
  // The empty check must stay first, because name[0] is read right after it.
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return name != "finish" && name != "audit";
}

// Keeps the order but drops paths without a native form, so the result can be shorter than the
// input or empty. It does not check that a path is absolute.
std::vector<std::string> nativePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (auto native = NativePath(p)) out.push_back(std::move(*native));
  }
  return out;
}

// Completes a pre-tool event, which is never failed here: doubts are recorded in SkipReason.
// References are filled only when the working directory was confirmed.
Event bridgePreToolEvent(bool confirmed, Event e, const BridgeRequest& req) {
  if (confirmed) e.References = nativePaths(req.Paths);
  // This check runs last and replaces an earlier reason. An unconfirmed request with the shell
  // "zsh" therefore reports the shell, not the file system.
  if (e.Shell != "bash" && e.Shell != "powershell") e.SkipReason = "bridge: shell syntax not confirmed";
  return e;
}

// A host's own callbacks over the bridge: which normalised event each stands for and what its
// shell and write tools are.
struct callback {
  // host_event is the host's own callback name, and name is the normalised event that a request
  // from it must carry.
  std::string_view host_event, name;
  // True forces the context to be deferred; false leaves the choice to the request.
  bool defer = false;
};

// The views do not own their text, so it must outlive the adapter; BridgeAgents passes string
// literals. The label is the prefix of error messages and skip reasons.
struct bridgeHost {
  std::string_view agent, invocation_error, label;
  std::vector<callback> callbacks;
  std::string_view shell_tool;
  std::vector<std::string_view> write_tools;
};

// Narrows the common decoding to the callbacks and tools of one host. Encode and Fallback are
// inherited unchanged.
class hostBridgeAdapter : public BridgeAdapter {
 public:
  explicit hostBridgeAdapter(bridgeHost host) : host_(std::move(host)) {}

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    // Compared before the payload is parsed, so a wrong invocation gets this error even when the
    // payload is malformed.
    if (inv.Agent != host_.agent) return Fail(Error(std::string(host_.invocation_error)));
    auto decoded = BridgeAdapter::Decode(payload, inv);
    if (!decoded) return decoded;
    // A reference into the result, so the changes below are part of what is returned.
    Event& e = *decoded;
    const callback* cb = nullptr;
    for (const callback& c : host_.callbacks) {
      // The loop has no break, so a repeated host_event would take its last entry. Each table in
      // BridgeAgents lists a callback once.
      if (c.host_event == e.HostEvent) cb = &c;
    }
    // An unlisted callback is skipped quietly, but a listed one under the wrong event is an error:
    // Cline's beforeTool sent as "Stop" gives "Cline beforeTool requires PreToolUse".
    if (cb == nullptr) return Fail(ErrEventSkipped);
    if (e.Name != cb->name) return Fail(Errorf("{} {} requires {}", host_.label, cb->host_event, cb->name));
    // A tool other than the host's shell tool keeps its event but gets a skip reason, which
    // replaces one set by the base decoder.
    if (e.Name == "PreToolUse" && e.Tool != host_.shell_tool) {
      e.SkipReason = std::string(host_.label) + ": unsupported shell tool";
    }
    if (e.Name == "PostToolUse" &&
        std::find(host_.write_tools.begin(), host_.write_tools.end(), e.Tool) == host_.write_tools.end()) {
      return Fail(ErrEventSkipped);
    }
    // Only ever sets the flag, so a request that declared no context delivery stays deferred.
    if (cb->defer) e.DeferContext = true;
    return decoded;
  }

 private:
  bridgeHost host_;
};

// Adds two rules to the common decoding without a callback table, so tool names and the other
// callback names are not checked here.
class openclawAdapter : public BridgeAdapter {
 public:
  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    auto decoded = BridgeAdapter::Decode(payload, inv);
    if (!decoded) return decoded;
    if (decoded->Name == "Context" && decoded->HostEvent != "before_prompt_build") {
      return Fail(Error("OpenClaw context requires before_prompt_build"));
    }
    // Deferred whatever the request says about delivery, which leaves Context as the event that
    // can hand over notices.
    if (decoded->Name == "PostToolUse" || decoded->Name == "SessionStart") decoded->DeferContext = true;
    return decoded;
  }
};

constexpr std::string_view kNoSkill = "Skill installation and ownership are not implemented for this agent";

// Builds one entry of the agent list. The seven Support arguments share a type, so the compiler
// cannot notice two that are swapped; keep them in the order guard, writes, start, stop, end,
// context, MCP.
Agent agent(std::string name, std::shared_ptr<const Adapter> adapter, Support guard, Support writes,
            Support start, Support stop, Support end, Support context, Support mcp) {
  Agent a;
  a.Name = std::move(name);
  a.Adapter = std::move(adapter);
  Capabilities& c = a.Capabilities;
  c.DeleteGuard = std::move(guard);
  c.WriteObservation = std::move(writes);
  c.SessionStart = std::move(start);
  c.Stop = std::move(stop);
  c.SessionEnd = std::move(end);
  c.Context = std::move(context);
  c.MCP = std::move(mcp);
  c.Skill = none(std::string(kNoSkill));
  return a;
}

}  // namespace

// Checks the envelope before any other field is used and returns an empty Error when it is
// acceptable. The version comes first, since the remaining fields have a known meaning only for
// version 1.
Error validateBridgeRequest(std::string_view host, std::string_view event, const BridgeRequest& req) {
  if (req.Version != 1) return Errorf("unsupported bridge version {}", req.Version);
  // The name must be well formed and equal to the invocation's, so the agent that later goes into
  // the session id has passed both tests.
  if (!validHostName(host) || host != req.Agent) {
    return Errorf("bridge agent {} does not match invocation {}", Quote(req.Agent), Quote(host));
  }
  if (!oneOf(req.Event, {"SessionStart", "PreToolUse", "PostToolUse", "Context", "Stop", "SessionEnd"})) {
    return Errorf("unsupported bridge event {}", Quote(req.Event));
  }
  // Without an event on the invocation the request's own event decides; otherwise the two must
  // agree.
  if (!event.empty() && event != req.Event) return Error("bridge event conflicts with invocation");
  return Error();
}

// Decodes one request into an event. Pre-tool events tolerate missing evidence and carry a skip
// reason instead, while for other events the same gap is an error.
yeld::Result<Event> BridgeAdapter::Decode(std::string_view payload, const Invocation& inv) const {
  // Drops a UTF-8 byte order mark, which is not part of the JSON text.
  if (payload.starts_with("\xEF\xBB\xBF")) payload.remove_prefix(3);
  BridgeRequest req;
  if (Error err = jsonio::Unmarshal(payload, req)) return Fail(err);
  if (Error err = validateBridgeRequest(inv.Agent, inv.Event, req)) return Fail(err);
  Event e;
  e.Name = req.Event;
  e.HostEvent = req.HostEvent;
  e.Tool = req.Tool;
  e.Session = hostSession(req.Agent, req.Session);
  e.Cwd = req.Cwd;
  e.Source = req.Source;
  e.Command = req.Command;
  e.Shell = req.Shell;
  e.SkipReason = req.SkipReason;
  // The sense is inverted: a plugin that cannot deliver context gets a deferred event, and Encode
  // then leaves the context out.
  e.DeferContext = !req.ContextDelivery;
  const std::optional<std::string> cwd = NativePath(req.Cwd);
  // All three are needed: the plugin's claim to be local, a native form of the directory, and that
  // form being local and absolute. The order also keeps an empty cwd from being dereferenced.
  const bool confirmed = req.Local && cwd && LocalAbs(*cwd);
  if (!confirmed) {
    if (e.Name != "PreToolUse") return Fail(Error("bridge requires a confirmed local absolute working directory"));
    e.SkipReason = "bridge: local filesystem not confirmed";
  }
  // Leaves before the session check, so a pre-tool event needs no session id, and its Cwd keeps
  // the spelling of the request.
  if (e.Name == "PreToolUse") return bridgePreToolEvent(confirmed, std::move(e), req);
  if (!e.SkipReason.empty()) return Fail(Errorf("bridge event skipped: {}", e.SkipReason));
  if (e.Session.empty()) return Fail(Error("bridge payload lacks a stable session id"));
  // cwd holds a value here, because an unconfirmed request has already returned as a failure or as
  // a pre-tool event.
  e.Cwd = *cwd;
  if (e.Name == "PostToolUse") {
    // Success is optional, and a missing value counts as false: a write is recorded only when the
    // plugin says it succeeded.
    if (!req.Success.value_or(false)) return Fail(Error("bridge write success not confirmed"));
    e.Paths = nativePaths(req.Paths);
  }
  return e;
}

// Answers with the version and only those members that the event allows. Stop and SessionEnd match
// neither branch, so their answer is the bare version whatever the result holds.
yeld::Result<std::string> BridgeAdapter::Encode(const Event& event, const Result& result) const {
  JSONObject answer;
  answer.Int("version", 1);
  if (event.Name == "PreToolUse") {
    // The reason goes out only with a denial, and only if it is not empty.
    if (result.Deny) answer.Bool("deny", true).StringIfSet("reason", result.Reason);
    if (result.Continue) answer.Bool("continue", true);
  } else if (oneOf(event.Name, {"SessionStart", "PostToolUse", "Context"})) {
    // Deferral holds back the context alone; Continue is still reported.
    if (!event.DeferContext) answer.StringIfSet("context", result.Context);
    if (result.Continue) answer.Bool("continue", true);
  }
  return EncodeJSON(answer);
}

// The same bare version that Encode gives for a result with nothing to say, so it neither denies
// nor continues.
std::string BridgeAdapter::Fallback(const Event&) const { return "{\"version\":1}\n"; }

// Pairs each bridge host with its adapter and support levels. Hosts with a callback table get
// their own adapter, and the levels should agree with what that table lets through.
std::vector<Agent> BridgeAgents() {
  // No callback here forces deferral, so the request's delivery flag alone decides whether context
  // is sent.
  auto cline = std::make_shared<hostBridgeAdapter>(bridgeHost{
      "cline", "Cline adapter requires the cline invocation", "Cline",
      {{"beforeRun", "SessionStart"}, {"beforeTool", "PreToolUse"}, {"afterTool", "PostToolUse"},
       {"afterRun", "Stop"}, {"onDispose", "SessionEnd"}},
      "run_commands", {"editor", "edit_file", "apply_patch"}});
  // on_session_end stands for Stop and no callback stands for SessionEnd, so a SessionEnd request
  // fails to decode. That matches the "none" level given for it below.
  auto hermes = std::make_shared<hostBridgeAdapter>(bridgeHost{
      "hermes", "Hermes adapter requires the hermes invocation", "Hermes",
      {{"on_session_start", "SessionStart", true}, {"pre_tool_call", "PreToolUse"},
       {"post_tool_call", "PostToolUse", true}, {"pre_llm_call", "Context"}, {"on_session_end", "Stop"}},
      "terminal", {"write_file", "patch"}});
  // Session start and writes are always deferred, which leaves the chat transform callback to
  // deliver notices as Context.
  auto kilocode = std::make_shared<hostBridgeAdapter>(bridgeHost{
      "kilocode", "Kilo adapter requires the kilocode invocation", "Kilo",
      {{"session.created", "SessionStart", true}, {"tool.execute.before", "PreToolUse"},
       {"tool.execute.after", "PostToolUse", true}, {"experimental.chat.system.transform", "Context"},
       {"session.idle", "Stop"}, {"session.deleted", "SessionEnd"}},
      "bash", {"write", "edit", "apply_patch"}});
  // Shared by omp, opencode and pi. It has no callback table, so HostEvent is passed on unchecked
  // and no tool is filtered by name.
  auto plain = std::make_shared<BridgeAdapter>();

  std::vector<Agent> out;
  out.push_back(agent(
      "cline", cline,
      limited("SDK/CLI/Kanban beforeTool skip/reason; YELD_CLINE_LOCAL_SHELL=bash or powershell requires user-verified local executor"),
      limited("successful editor/edit_file/apply_patch with local executor assertion; VS Code/JetBrains plugins excluded"),
      limited("beforeRun snapshot once per stable session; local executor assertion required"),
      limited("afterRun maps to silent Stop"), limited("setup ctx.onDispose maps to silent SessionEnd"),
      limited("beforeRun/afterTool appendContext"),
      limited("user data/settings/cline_mcp_settings.json; project MCP manual configuration")));
  // The only entry here without session-end support.
  out.push_back(agent(
      "hermes", hermes,
      limited("global Python plugin; cached LocalEnvironment proves local Bash; first call without backend evidence is skipped"),
      limited("post_tool_call observes successful local writes without acknowledging notices; pre_llm_call delivers them"),
      limited("on_session_start takes a snapshot without acknowledging notices"),
      limited("on_session_end maps to silent Stop after each run_conversation; requires local backend evidence"),
      none("on_session_end is a turn callback; final teardown is not handled"),
      limited("pre_llm_call Context bridge delivers pending notices with context_delivery=true"),
      limited("global config.yaml mcp_servers; project scope requires global registration")));
  out.push_back(agent(
      "kilocode", kilocode,
      limited("current PluginModule tool-error veto; YELD_KILOCODE_LOCAL_SHELL=bash or powershell requires user-verified local executor"),
      limited("tool.execute.after observes successful official file-tool args without acknowledging notices"),
      limited("session.created takes a snapshot without acknowledging notices"),
      limited("session.idle maps to silent Stop"),
      limited("session.deleted handles explicit persistent-session deletion only; ordinary cleanup uses Stop"),
      limited("experimental.chat.system.transform Context bridge with context_delivery=true"),
      limited("current kilo.json[c] local mcp entries; ambiguous layered files require manual consolidation; legacy .kilocode MCP is separate")));
  out.push_back(agent(
      "omp", plain,
      limited("Shared Pi bridge v1; tool_call uses block/reason with verified local shell metadata; plugin wiring pending"),
      limited("Successful tool_result write/edit parameters; plugin must provide normalized edit paths"),
      limited("session_start requires stable sessionManager identity; snapshot taken even when context delivery is unavailable"),
      limited("session_stop is main-session idle; agent_end is observation-only; both map to silent Stop"),
      limited("session_shutdown has a 2-second parallel budget; silent bridge result and background handoff required"),
      limited("tool_result.additionalContext can deliver passive notices; plugin delivery pending"),
      limited("Native mcp.json; default profile only in this phase; Pi/OMP shared paths need ownership receipts during installation")));
  // The context level names before_prompt_build, the one callback from which openclawAdapter
  // accepts a Context event.
  out.push_back(agent(
      "openclaw", std::make_shared<openclawAdapter>(),
      limited("before_tool_call requires confirmed local shell exec; remote, sandbox and Code Mode are skipped"),
      limited("after_tool_call observes successful local writes and leaves notices pending"),
      limited("session_start takes a snapshot without acknowledging notices"),
      limited("agent_end maps to silent Stop"),
      limited("session_end maps to silent SessionEnd; shutdown shares a 2-second drain budget and requires background handoff"),
      limited("before_prompt_build requires allowConversationAccess=true and allowPromptModification not false"),
      limited("Official mcp.servers stdio entries; Gateway ownership and native/WSL/remote target require phase-two installation checks")));
  out.push_back(agent(
      "opencode", plain,
      limited("Bridge v1 only; V1 tool.execute.before / V2 execute.before require verified local shell metadata; plugin denial uses Tool.Error"),
      limited("Successful write/edit/apply_patch parameters only; plugin path extraction and context delivery remain to be wired"),
      limited("session.created snapshots normally; observation-only callbacks leave notices pending"),
      limited("session.idle maps to silent Stop; plugin lifecycle wiring pending"),
      limited("session.deleted is persistent-session deletion, not process exit; ordinary cleanup uses Stop"),
      limited("Bridge context_delivery must reflect a model-visible channel; pending notices delivered by the next eligible callback; plugin wiring pending"),
      limited("Official local mcp entries in JSON/JSONC; installation belongs to phase two")));
  out.push_back(agent(
      "pi", plain,
      limited("Bridge v1 only; tool_call uses block/reason after confirmed local shell evidence; plugin wiring pending"),
      limited("Successful tool_result write/edit input.path only; plugin extraction and model-visible result delivery pending"),
      limited("session_start needs a stable sessionManager id; snapshot taken even when passive context delivery is unavailable"),
      limited("agent_settled is final idle; older agent_end is only a run boundary; both require silent Stop"),
      limited("session_shutdown maps to silent SessionEnd; plugin background handoff pending"),
      limited("tool_result content or sendMessage without triggerTurn; callback must explicitly confirm delivery capability"),
      limited("Current Pi supports native mcp.json; installation belongs to phase two")));
  return out;
}

}  // namespace yeld::hook
