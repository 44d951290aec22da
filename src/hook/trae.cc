// The Trae dialect, registered as "trae" and "trae-cn", and Kimi CLI's, registered as "kimi".
// Claude-shaped payloads that name neither the shell nor the machine of a tool: the delete guard
// never acts, session events need a local working directory, and write results are not trusted.
#include "hook/dialect.h"
#include "hook/dialects.h"

namespace yeld::hook {

namespace {

// Claude's shape with the context capped; the continue flag is not passed on.
std::string traeAnswer(const Event& event, const Result& result) {
  // A denial is the only answer to PreToolUse. Context goes out for the other two events unless it
  // is deferred, and everything else yields an empty answer.
  if (event.Name == "PreToolUse" && result.Deny) return claudeDeny(result.Reason);
  if ((event.Name == "PostToolUse" || event.Name == "SessionStart") && !result.Context.empty() &&
      !event.DeferContext) {
    return claudeContext(event.Name, result.Context);
  }
  return {};
}

// Serves both Trae names with the same rules; only the session prefix differs, which is the
// agent's own name.
class traeAdapter : public Adapter {
 public:
  explicit traeAdapter(std::string agent) : agent_(std::move(agent)) {
    // SessionEnd is left out here, in line with the level TraeAgents reports for it; Kimi's table
    // has it.
    rules_.name = names({{"SessionStart", "SessionStart"}, {"PreToolUse", "PreToolUse"},
                         {"PostToolUse", "PostToolUse"}, {"Stop", "Stop"}});
    // Reads the member, not the parameter, which has already been moved from at this point.
    rules_.session_prefix = agent_;
    rules_.shell_tools = {"RunCommand"};
    rules_.skip_text = "trae: tool execution shell is not confirmed";
    rules_.conflict = "trae event conflicts with invocation";
    rules_.missing_session = "trae payload lacks a stable session id";
  }

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    claudeShaped in;
    if (Error err = jsonio::Unmarshal(payload, in)) return Fail(err);
    // The event name is known only after this call, so PostToolUse is dropped afterwards. A
    // failure of the call itself is returned unchanged, because the check below looks at the event
    // only on success.
    auto e = guardedEvent(in, in.ToolInput.value(), inv, rules_);
    // Trae's write results are not trusted.
    if (e && e->Name == "PostToolUse") return Fail(ErrEventSkipped);
    return e;
  }

  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    return traeAnswer(event, result);
  }

  std::string Fallback(const Event&) const override { return {}; }

 private:
  std::string agent_;
  guardedRules rules_;
};

// Differs from Trae in three ways: it accepts SessionEnd, marks the context of a session start as
// deferred, and answers PreToolUse only.
class kimiAdapter : public Adapter {
 public:
  kimiAdapter() {
    rules_.name = names({{"SessionStart", "SessionStart"}, {"PreToolUse", "PreToolUse"},
                         {"PostToolUse", "PostToolUse"}, {"Stop", "Stop"}, {"SessionEnd", "SessionEnd"}});
    rules_.session_prefix = "kimi";
    rules_.shell_tools = {"Shell"};
    rules_.skip_text = "kimi: tool runtime locality is not confirmed";
    rules_.conflict = "kimi event conflicts with invocation";
    rules_.missing_session = "kimi payload lacks a stable session id";
  }

  yeld::Result<Event> Decode(std::string_view payload, const Invocation& inv) const override {
    claudeShaped in;
    if (Error err = jsonio::Unmarshal(payload, in)) return Fail(err);
    auto e = guardedEvent(in, in.ToolInput.value(), inv, rules_);
    // Returns early because the lines below read and change the event, which exists only on
    // success.
    if (!e) return e;
    // Kimi sends this event for failed tools as well, as the WriteObservation text below notes, so
    // it does not prove that a write happened.
    if (e->Name == "PostToolUse") return Fail(ErrEventSkipped);
    // The snapshot is taken; Kimi discards what a hook prints there.
    if (e->Name == "SessionStart") e->DeferContext = true;
    return e;
  }

  yeld::Result<std::string> Encode(const Event& event, const Result& result) const override {
    // With the other events cut off here, traeAnswer can return only a denial or nothing, never
    // context.
    if (event.Name != "PreToolUse") return std::string();
    return traeAnswer(event, result);
  }

  std::string Fallback(const Event&) const override { return {}; }

 private:
  guardedRules rules_;
};

}  // namespace

// Lists trae, trae-cn and kimi in that order. The levels describe what the adapters above do, so a
// change to Decode or Encode usually needs one here too.
std::vector<Agent> TraeAgents() {
  std::vector<Agent> out;
  for (std::string name : {"trae", "trae-cn"}) {
    Agent a;
    a.Name = name;
    // Each name gets an adapter of its own, since the adapter stores the name as its session
    // prefix.
    a.Adapter = std::make_shared<traeAdapter>(name);
    // A reference into the agent, so every level must be set before the agent is moved into the
    // list.
    Capabilities& c = a.Capabilities;
    c.DeleteGuard = none("RunCommand payload does not identify the execution shell; passed through");
    // Matches Decode, which turns each PostToolUse into ErrEventSkipped.
    c.WriteObservation = none("Write/Edit success and path schema not documented; PostToolUse skipped");
    c.SessionStart = supportedLevel();
    c.Stop = supportedLevel();
    c.SessionEnd = none("No documented SessionEnd event");
    c.Context = limited("SessionStart only; write observation is unavailable");
    c.MCP = limited("Project .trae/mcp.json requires project MCP enabled; global configuration requires the settings UI");
    c.Skill = none("Skill installation is not implemented for this agent");
    out.push_back(std::move(a));
  }
  Agent kimi;
  kimi.Name = "kimi";
  kimi.Adapter = std::make_shared<kimiAdapter>();
  Capabilities& c = kimi.Capabilities;
  c.DeleteGuard = none("Beta hook payload does not attest the kaos tool runtime locality");
  c.WriteObservation = none("kimi-cli 9ab1286b PostToolUse includes ToolError and discards hook output");
  // Limited because Decode defers the context: the snapshot is taken, but the notices are not
  // shown and so stay unacknowledged.
  c.SessionStart = limited("Beta event takes a local snapshot without acknowledging notices");
  c.Stop = limited("Beta hook; silent background finish using the session snapshot when available");
  c.SessionEnd = limited("Beta hook schema; silent final finish");
  // Matches Encode, which returns an empty text for everything but PreToolUse.
  c.Context = none("Context output is disabled; notices remain unacknowledged");
  c.MCP = limited("kimi-cli ~/.kimi/mcp.json; project configs require an explicit launch flag");
  c.Skill = limited("kimi-cli ~/.kimi/skills, independent of KIMI_SHARE_DIR");
  out.push_back(std::move(kimi));
  return out;
}

}  // namespace yeld::hook
