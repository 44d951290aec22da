// `yeld hook <agent>` for every host beside Claude Code: a harmless command is let through in the
// host's own answer, the neutral answer follows invalid input (logged) and ignored events (not
// logged), a session event reaches the gateway, and a deletion is denied where the host can deny.
// Every call exits 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "hook_support.h"

namespace yeld::e2e {
namespace {

// The hook.log line of a payload the dialect refused.
std::string refused(const std::string& agent, const std::string& message, const std::string& hint = "unknown") {
  // Both texts go in as they stand, not through Literal, so a regular expression character in
  // either would act as one. In the rows below the hint follows --event when it disagrees with the
  // payload, as Stop does where the payload says PreToolUse.
  return agent + R"(: input: ")" + message + R"("; event_hint=")" + hint + "\"";
}

// The parser's own wording is left open with .+, but input_prefix repeats the payload, so this
// fits only rows that send oops. The hint is fixed to unknown, which is why a row that passes
// --event spells its line out instead.
std::string notJSON(const std::string& agent) { return agent + R"(: input: ".+"; event_hint="unknown" input_prefix="oops")"; }

// The environment of the rows that expect an audit line. Rows that need further variables carry
// this one in their own list.
const std::vector<std::string> kAudit = {"YELD_HOOK_AUDIT=1"};

// The audit line of an event that reached the gateway from the work folder.
std::string handled(const Home& h, const std::string& event, const std::string& session) {
  // The whole line passes through Literal because the work folder and <nil> are meant as plain
  // text. The event is the gateway's name, not always the host's: UserPromptSubmit is expected as
  // Context. Paths and context are fixed at 0, so a row that reports a file has to write its own
  // line.
  return Literal(event + " session=" + session + " cwd=" + h.work() + " paths=0 context=0 err=<nil>");
}

// A Claude-shaped payload from the work folder.
std::string claudeShaped(const Home& h, const std::string& event, const std::string& rest = "") {
  // Q brings its own quotes, so none are written around the folder. The object stays open here for
  // the optional members.
  std::string out = R"({"hook_event_name":")" + event + R"(","session_id":"s1","cwd":)" + Q(h.work());
  // The rest comes without a leading comma. Adding one for an empty rest would leave a trailing
  // comma, and the row would then exercise the refusal of invalid JSON instead of its event.
  if (!rest.empty()) out += "," + rest;
  return out + "}";
}

// Agents that share one versioned envelope. The table is filled in two steps, first the rows
// written by hand and then one shell row per agent, and runs in a single pass at the end.
TEST(HookDialectsTest, Bridge) {
  Home h;
  // Fills in the members the rows have in common. Unlike claudeShaped it writes the comma before
  // the rest unconditionally, so the rest must not be empty.
  auto request = [&](const std::string& agent, const std::string& rest) {
    return R"({"version":1,"agent":")" + agent + R"(","local":true,"session":"s1","cwd":)" + Q(h.work()) + "," + rest + "}";
  };
  // The neutral answer here is not silence but an object with the version, expected for accepted,
  // ignored and refused input alike.
  const std::string none = "{\"version\":1}\n";
  // A row gives its name, the arguments after hook, the payload and the expected output, then
  // optionally the hook.log lines, the environment and the audit lines. An empty {} holds the
  // place of the log lines when later columns follow. The version 2 row names an event in its
  // payload, yet its hint stays unknown. The bare session s1 comes back with the agent in front,
  // as cline:s1.
  std::vector<HookCase> cases = {
      {"version 2", {"cline"}, R"({"version":2,"agent":"cline","event":"Stop"})", none,
       {refused("cline", "unsupported bridge version 2")}},
      {"not JSON", {"cline"}, "oops", none, {notJSON("cline")}},
      {"a read after a tool", {"cline"},
       request("cline", R"("event":"PostToolUse","host_event":"afterTool","tool":"read_file","success":true)"), none},
      {"the event against --event", {"cline", "--event", "PreToolUse"}, request("cline", R"("event":"Stop","host_event":"afterRun")"),
       none, {refused("cline", "bridge event conflicts with invocation", "PreToolUse")}},
      {"a session's start", {"cline"},
       request("cline", R"("event":"SessionStart","host_event":"beforeRun","context_delivery":true)"), none, {}, kAudit,
       {handled(h, "SessionStart", "cline:s1")}},
      {"a stop", {"pi"}, request("pi", R"("event":"Stop","host_event":"agent_settled")"), none, {}, kAudit,
       {handled(h, "Stop", "pi:s1")}},
  };
  // The event is PreToolUse for every pair; what differs is the callback name each host reports in
  // host_event. Some hosts share a name, so the agent has to be part of the row.
  const std::pair<std::string, std::string> shells[] = {
      {"cline", "beforeTool"}, {"hermes", "pre_tool_call"}, {"kilocode", "tool.execute.before"},
      {"omp", "tool_call"},    {"openclaw", "before_tool_call"}, {"opencode", "tool.execute.before"},
      {"pi", "tool_call"}};
  // Tool and shell stay bash throughout, so a failing row points at the agent or its callback
  // name.
  for (const auto& [agent, callback] : shells) {
    cases.push_back({agent + " runs a harmless command", {agent},
                     request(agent, R"("event":"PreToolUse","host_event":")" + callback +
                                        R"(","tool":"bash","shell":"bash","command":"ls -la")"),
                     none});
  }
  // This has to follow the loop, or the shell rows would be left out of the run.
  ExpectHooks(h, cases);
}

// This agent takes two envelopes, and the answer follows the envelope: a Claude-shaped payload
// gets empty output, a bridge payload gets the version object.
TEST(HookDialectsTest, DeepSeekHarness) {
  Home h;
  // The first two variables attest a local run and its shell; the third turns on the audit. The
  // unattested row leaves out all three and expects the same empty output as its attested twin.
  const std::vector<std::string> attested = {"YELD_DEEPSEEK_LOCAL=1", "YELD_DEEPSEEK_SHELL=bash", "YELD_HOOK_AUDIT=1"};
  // The refusal holds the agent's name twice, once as the prefix of the log line and once inside
  // the message itself. The bridge write names one file, so its audit line says paths=1 and cannot
  // come from handled.
  ExpectHooks(h, {
      {"a harmless command", {"deepseek-harness"},
       claudeShaped(h, "PreToolUse", R"("tool_name":"bash","tool_input":{"command":"ls -la"})"), "", {}, attested},
      {"not JSON", {"deepseek-harness"}, "oops", "", {notJSON("deepseek-harness")}},
      {"a notification", {"deepseek-harness"}, claudeShaped(h, "Notification"), "", {}, attested},
      {"unattested", {"deepseek-harness"}, claudeShaped(h, "SessionStart"), ""},
      {"a session's start", {"deepseek-harness"}, claudeShaped(h, "SessionStart"), "", {}, attested,
       {handled(h, "SessionStart", "deepseek-harness:s1")}},
      {"a prompt", {"deepseek-harness"}, claudeShaped(h, "UserPromptSubmit"), "", {}, attested,
       {handled(h, "Context", "deepseek-harness:s1")}},
      {"the event against --event", {"deepseek-harness", "--event", "PreToolUse"}, claudeShaped(h, "Stop"), "",
       {refused("deepseek-harness", "deepseek-harness: conflicting event names", "PreToolUse")}},
      {"a bridge write", {"deepseek-harness"},
       R"({"version":1,"agent":"deepseek-harness","event":"PostToolUse","host_event":"tools/result","tool":"write",)"
       R"("local":true,"session":"s1","success":true,"cwd":)" + Q(h.work()) + R"(,"paths":[)" + Q(h.work() + "/a.txt") + "]}",
       "{\"version\":1}\n", {}, attested,
       {Literal("PostToolUse session=deepseek-harness:s1 cwd=" + h.work() + " paths=1 context=0 err=<nil>")}},
  });
}

// These payloads carry no event name, so --event alone says what happened. Without it the call is
// expected to end in the plain neutral answer.
TEST(HookDialectsTest, Antigravity) {
  Home h;
  // Before a tool the neutral answer is an explicit decision, even for invalid input. The other
  // events answer with an empty object.
  const std::string allow = "{\"decision\":\"allow\"}\n";
  // The folder arrives as a list. With its one entry the audit line is expected to show that entry
  // as cwd.
  const std::string workspace = R"({"conversationId":"c1","workspacePaths":[)" + Q(h.work()) + "]}";
  // The conversation id takes the place of a session id, so c1 is audited as antigravity:c1. The
  // last row has neither a conversation nor a workspace, and the refusal names the conversation.
  ExpectHooks(h, {
      {"a harmless command", {"antigravity", "--event", "PreToolUse"},
       R"({"conversationId":"c1","toolCall":{"name":"run_command","args":{"CommandLine":"ls -la","Cwd":)" + Q(h.work()) + "}}}",
       allow},
      {"not JSON before a tool", {"antigravity", "--event", "PreToolUse"}, "oops", allow,
       {R"(antigravity: input: ".+"; event_hint="PreToolUse" input_prefix="oops")"}},
      {"no --event", {"antigravity"}, workspace, "{}\n"},
      {"a session's start", {"antigravity", "--event", "SessionStart"}, workspace, "{}\n", {}, kAudit,
       {handled(h, "SessionStart", "antigravity:c1")}},
      {"before an invocation", {"antigravity", "--event", "PreInvocation"}, workspace, "{}\n", {}, kAudit,
       {handled(h, "Context", "antigravity:c1")}},
      {"no conversation", {"antigravity", "--event", "Stop"}, R"({"workspacePaths":[]})", "{}\n",
       {refused("antigravity", "antigravity payload lacks a stable conversation id", "Stop")}},
  });
}

TEST(HookDialectsTest, CodeBuddy) {
  Home h;
  // The loop variable is a std::string, not auto, because the list holds character arrays and the
  // row names are built with agent + text.
  for (std::string agent : {"codebuddy", "codebuddy-ide"}) {
    // null is valid JSON, so it gets past the parser and is refused for not being an object, with
    // no event to hint at. The message says codebuddy for both agents, while the prefix of the log
    // line and the session keep the full agent name.
    ExpectHooks(h, {
        {agent + " runs a harmless command", {agent},
         claudeShaped(h, "PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"ls -la"})"), ""},
        {agent + " gets null", {agent}, "null", "", {refused(agent, "codebuddy: expected an object")}},
        {agent + " gets a notification", {agent}, claudeShaped(h, "Notification"), ""},
        {agent + " starts a session", {agent}, claudeShaped(h, "SessionStart"), "", {}, kAudit,
         {handled(h, "SessionStart", agent + ":s1")}},
        {agent + " gets a prompt without a session", {agent}, R"({"hook_event_name":"UserPromptSubmit"})", "",
         {refused(agent, "codebuddy: missing session id", "UserPromptSubmit")}},
    });
  }
}

// Two envelopes are in play: one with names such as sessionId and toolName, and the Claude-shaped
// one with underscores. Members of both in one payload are refused.
TEST(HookDialectsTest, Copilot) {
  Home h;
  // In the first row toolArgs is a string that holds JSON, not an object, hence the escaped
  // quotes. The last payload has no event name; --event supplies sessionStart, which is audited as
  // SessionStart.
  ExpectHooks(h, {
      {"a harmless command", {"copilot"},
       R"({"hook_event_name":"preToolUse","sessionId":"s1","cwd":)" + Q(h.work()) +
           R"(,"toolName":"bash","toolArgs":"{\"command\":\"ls -la\"}"})",
       ""},
      {"mixed envelopes", {"copilot"}, R"({"hook_event_name":"preToolUse","tool_name":"bash"})", "",
       {refused("copilot", "copilot: mixed envelopes", "preToolUse")}},
      {"not JSON", {"copilot"}, "oops", "", {notJSON("copilot")}},
      {"another event", {"copilot"}, claudeShaped(h, "PreCompact"), ""},
      {"a session's start by --event", {"copilot", "--event", "sessionStart"},
       R"({"sessionId":"s1","cwd":)" + Q(h.work()) + "}", "", {}, kAudit, {handled(h, "SessionStart", "copilot:s1")}},
  });
}

TEST(HookDialectsTest, Cursor) {
  Home h;
  // The members common to the rows, without a closing brace. Each row puts them last and closes
  // the object itself.
  const std::string at = R"("conversation_id":"c1","cwd":)" + Q(h.work());
  // Event names are matched by case: Stop with a capital gets the empty answer and no refusal is
  // listed for it. A finished tool call is audited as Context, not under the host's own event
  // name.
  ExpectHooks(h, {
      {"a harmless command", {"cursor"}, R"({"hook_event_name":"beforeShellExecution","command":"ls -la",)" + at + "}", ""},
      {"not JSON", {"cursor"}, "oops", "", {notJSON("cursor")}},
      {"Stop in capitals", {"cursor"}, R"({"hook_event_name":"Stop",)" + at + "}", ""},
      {"a session's start", {"cursor"}, R"({"hook_event_name":"sessionStart",)" + at + "}", "", {}, kAudit,
       {handled(h, "SessionStart", "cursor:c1")}},
      {"after a tool", {"cursor"}, R"({"hook_event_name":"postToolUse","tool_name":"Read",)" + at + "}", "", {}, kAudit,
       {handled(h, "Context", "cursor:c1")}},
  });
}

TEST(HookDialectsTest, TraeAndKimi) {
  Home h;
  // The agents run the same rows, and only the name of the shell tool differs between them.
  const std::pair<std::string, std::string> shells[] = {{"trae", "RunCommand"}, {"trae-cn", "RunCommand"}, {"kimi", "Shell"}};
  for (const auto& [agent, tool] : shells) {
    // Refusal messages name the family, log prefixes and sessions the agent. For trae-cn the
    // expected line starts with trae-cn: input: and goes on with "trae payload lacks a stable
    // session id".
    const std::string family = agent == "kimi" ? "kimi" : "trae";
    ExpectHooks(h, {
        {agent + " runs a harmless command", {agent},
         claudeShaped(h, "PreToolUse", R"("tool_name":")" + tool + R"(","tool_input":{"command":"ls -la"})"), ""},
        {agent + " gets invalid JSON", {agent}, "oops", "", {notJSON(agent)}},
        {agent + " starts a session", {agent}, claudeShaped(h, "SessionStart"), "", {}, kAudit,
         {handled(h, "SessionStart", agent + ":s1")}},
        {agent + " gets a notification", {agent}, claudeShaped(h, "Notification"), ""},
        {agent + " gets no session", {agent}, R"({"hook_event_name":"Stop"})", "",
         {refused(agent, family + " payload lacks a stable session id", "Stop")}},
        {agent + " gets the event against --event", {agent, "--event", "Stop"}, claudeShaped(h, "PreToolUse"), "",
         {refused(agent, family + " event conflicts with invocation", "Stop")}},
    });
  }
  ExpectHooks(h, {{"trae ends no session", {"trae"}, claudeShaped(h, "SessionEnd"), ""},
                  {"kimi ends a session", {"kimi"}, claudeShaped(h, "SessionEnd"), ""}});
}

// Both agents take the Claude-shaped envelope, but their neutral answers differ: an empty object
// for gemini, no output for droid. gemini has event names of its own, and AfterAgent is audited as
// Stop.
TEST(HookDialectsTest, GeminiAndDroid) {
  Home h;
  ExpectHooks(h, {
      {"gemini runs a harmless command", {"gemini"},
       claudeShaped(h, "BeforeTool", R"("tool_name":"run_shell_command","tool_input":{"command":"ls -la"})"), "{}\n"},
      {"gemini gets an unknown event", {"gemini"}, claudeShaped(h, "Notification"), "{}\n"},
      {"gemini gets invalid JSON", {"gemini"}, "oops", "{}\n", {notJSON("gemini")}},
      {"gemini starts a session", {"gemini"}, claudeShaped(h, "SessionStart"), "{}\n", {}, kAudit,
       {handled(h, "SessionStart", "gemini:s1")}},
      {"gemini's agent stops", {"gemini"}, claudeShaped(h, "AfterAgent"), "{}\n", {}, kAudit, {handled(h, "Stop", "gemini:s1")}},
      {"gemini gets the event against --event", {"gemini", "--event", "SessionEnd"}, claudeShaped(h, "AfterAgent"), "{}\n",
       {refused("gemini", "gemini: conflicting event names", "SessionEnd")}},
      {"droid runs a harmless command", {"droid"},
       claudeShaped(h, "PreToolUse", R"("tool_name":"Execute","tool_input":{"command":"ls -la"})"), ""},
      {"droid gets a tool result", {"droid"}, claudeShaped(h, "PostToolUse"), ""},
      {"droid gets invalid JSON", {"droid"}, "oops", "", {notJSON("droid")}},
      {"droid starts a session", {"droid"}, claudeShaped(h, "SessionStart"), "", {}, kAudit,
       {handled(h, "SessionStart", "droid:s1")}},
  });
}

TEST(HookDialectsTest, QoderLingmaAndZCode) {
  Home h;
  // Here the refusal message carries the full agent name, so qoder-cn is not shortened the way
  // trae-cn is.
  for (std::string agent : {"qoder", "qoder-cn", "lingma"}) {
    ExpectHooks(h, {
        {agent + " runs a harmless command", {agent},
         claudeShaped(h, "PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"ls -la"})"), ""},
        {agent + " gets invalid JSON", {agent}, "oops", "", {notJSON(agent)}},
        {agent + " gets a prompt", {agent}, claudeShaped(h, "UserPromptSubmit"), "", {}, kAudit,
         {handled(h, "Context", agent + ":s1")}},
        {agent + " gets the event against --event", {agent, "--event", "Stop"}, claudeShaped(h, "PreToolUse"), "",
         {refused(agent, agent + " event conflicts with invocation", "Stop")}},
    });
  }
  // zcode is given both spellings of its members. The conflict row sends toolName as Bash and
  // tool_name as Edit, so the refusal rests on the two values disagreeing.
  ExpectHooks(h, {
      {"zcode runs a harmless command", {"zcode"},
       R"({"hookEventName":"PreToolUse","sessionId":"s1","toolName":"Bash","toolInput":{"command":"ls -la"}})", ""},
      {"zcode gets toolName against tool_name", {"zcode"}, claudeShaped(h, "PreToolUse", R"("toolName":"Bash","tool_name":"Edit")"),
       "", {refused("zcode", "zcode: conflicting toolName and tool_name", "PreToolUse")}},
      {"zcode gets invalid JSON", {"zcode"}, "oops", "", {notJSON("zcode")}},
      {"zcode starts a session", {"zcode"}, claudeShaped(h, "SessionStart"), "", {}, kAudit,
       {handled(h, "SessionStart", "zcode:s1")}},
      {"zcode ends no session", {"zcode"}, claudeShaped(h, "SessionEnd"), ""},
  });
}

// The event names are the host's own: post_agent is audited as Stop, and SessionStart gets the
// empty answer. The hint of a refusal keeps the host's spelling, post_agent.
TEST(HookDialectsTest, Vibe) {
  Home h;
  ExpectHooks(h, {
      {"a harmless command", {"vibe"}, claudeShaped(h, "pre_tool", R"("tool_name":"bash","tool_input":{"command":"ls -la"})"), ""},
      {"not JSON", {"vibe"}, "oops", "", {notJSON("vibe")}},
      {"a session's start", {"vibe"}, claudeShaped(h, "SessionStart"), ""},
      {"the end of a turn", {"vibe"}, claudeShaped(h, "post_agent"), "", {}, kAudit, {handled(h, "Stop", "vibe:s1")}},
      {"no session", {"vibe"}, R"({"hook_event_name":"post_agent"})", "",
       {refused("vibe", "vibe payload lacks a stable session id", "post_agent")}},
  });
}

TEST(HookDialectsTest, MiniMaxCode) {
  Home h;
  // No shell is declared in this test's configuration. The harmless command gets empty output all
  // the same, which is also what a declared shell gives in the denial test below.
  ExpectHooks(h, {
      {"a harmless command", {"minimax-code"},
       claudeShaped(h, "PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"ls -la"})"), ""},
      {"not JSON", {"minimax-code"}, "oops", "", {notJSON("minimax-code")}},
      {"a session's start", {"minimax-code"}, claudeShaped(h, "SessionStart"), "", {}, kAudit,
       {handled(h, "SessionStart", "minimax-code:s1")}},
      {"a notification", {"minimax-code"}, claudeShaped(h, "Notification"), ""},
      {"the event against --event", {"minimax-code", "--event", "SessionEnd"}, claudeShaped(h, "Stop"), "",
       {refused("minimax-code", "minimax-code: conflicting event names", "SessionEnd")}},
  });
}

// One shell call per host, as the host sends it before the tool runs: a deletion is denied in the
// host's own form where the host can deny (and recorded as denied), passed through where it
// cannot; the harmless command and invalid input get the host's neutral answer.
TEST(HookDialectsTest, EveryHostDeniesADeletionWhereItCan) {
  // One home serves all the hosts, so the guard's record file and the build folder carry over from
  // call to call. That is why each call below is measured against what was there before it.
  Home h;
  // No yeld on the search path: the guard names the program by its path.
  h.Set("PATH", "/usr/bin:/bin");
  // CodeBuddy and MiniMax Code run a declared shell only; on Linux an absolute working
  // directory attests a local run.
  h.Config("[agent_shells]\ncodebuddy = \"bash\"\ncodebuddy-ide = \"bash\"\nminimax-code = \"bash\"\n");
  // The canonical path is absolute and free of symbolic links, and it throws if the binary does
  // not exist. The single quotes make it one word in a shell command.
  const std::string exe = "'" + std::filesystem::canonical(YELD_BINARY).string() + "'";
  // Output is compared as a whole string, so this sentence, the order of the keys in the answers
  // below and their final newline must all match exactly.
  const std::string reason = "Cairnbox's delete guard is on: `" + exe + " rm -rf build` provides restorable "
                             "deletion; `" + exe + " resurrect` restores graveyard entries.";
  const std::string claude_deny = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":)" +
                                  Q(reason) + "}}\n";
  const std::string bridge_deny = R"({"version":1,"deny":true,"reason":)" + Q(reason) + "}\n";
  const std::string copilot_deny = R"({"permissionDecision":"deny","permissionDecisionReason":)" + Q(reason) + "}\n";
  const std::string gemini_deny = R"({"decision":"deny","reason":)" + Q(reason) + "}\n";

  using Payload = std::function<std::string(const std::string& command)>;
  // Builds a function from command to payload, so that one row can serve both the deletion and the
  // harmless command. The names are captured by copy because the arguments are temporaries gone by
  // the time the row is used; h outlives the table and is captured by reference.
  auto bridge = [&](const std::string& agent, const std::string& callback, const std::string& tool) -> Payload {
    return [=, &h](const std::string& command) {
      return R"({"version":1,"agent":")" + agent + R"(","local":true,"session":"s1","cwd":)" + Q(h.work()) +
             R"(,"event":"PreToolUse","host_event":")" + callback + R"(","tool":")" + tool +
             R"(","shell":"bash","command":)" + Q(command) + "}";
    };
  };
  // An empty cwd stands for the work folder. The drive rows pass C:\w instead, to see the deletion
  // let through for agents that deny it from the work folder.
  auto claudeLike = [&](const std::string& event, const std::string& tool, const std::string& cwd = "") -> Payload {
    return [=, &h](const std::string& command) {
      return R"({"hook_event_name":")" + event + R"(","session_id":"s1","cwd":)" + Q(cwd.empty() ? h.work() : cwd) +
             R"(,"tool_name":")" + tool + R"(","tool_input":{"command":)" + Q(command) + "}}";
    };
  };
  // The default for env lets most rows stop at the neutral answer.
  const struct {
    std::string host;               // the agent, then what sets the row apart
    std::vector<std::string> args;  // after the agent
    Payload payload;
    std::string deny;     // empty: the host cannot deny, the deletion passes through
    std::string neutral;  // the answer to the harmless command and to invalid input
    std::vector<std::string> env = {};
  } cases[] = {
      {"cline", {}, bridge("cline", "beforeTool", "run_commands"), bridge_deny, "{\"version\":1}\n"},
      {"hermes", {}, bridge("hermes", "pre_tool_call", "terminal"), bridge_deny, "{\"version\":1}\n"},
      {"kilocode", {}, bridge("kilocode", "tool.execute.before", "bash"), bridge_deny, "{\"version\":1}\n"},
      {"omp", {}, bridge("omp", "tool_call", "bash"), bridge_deny, "{\"version\":1}\n"},
      {"openclaw", {}, bridge("openclaw", "before_tool_call", "exec"), bridge_deny, "{\"version\":1}\n"},
      {"opencode", {}, bridge("opencode", "tool.execute.before", "bash"), bridge_deny, "{\"version\":1}\n"},
      {"pi", {}, bridge("pi", "tool_call", "bash"), bridge_deny, "{\"version\":1}\n"},
      {"deepseek-harness", {}, claudeLike("PreToolUse", "bash"), claude_deny, "",
       {"YELD_DEEPSEEK_LOCAL=1", "YELD_DEEPSEEK_SHELL=bash"}},
      {"antigravity", {"--event", "PreToolUse"},
       [&](const std::string& command) {
         return R"({"conversationId":"c1","toolCall":{"name":"run_command","args":{"CommandLine":)" + Q(command) +
                R"(,"Cwd":)" + Q(h.work()) + "}}}";
       },
       "", "{\"decision\":\"allow\"}\n"},
      {"codebuddy", {}, claudeLike("PreToolUse", "Bash"), claude_deny, ""},
      {"codebuddy-ide", {}, claudeLike("PreToolUse", "execute_command"), claude_deny, ""},
      {"copilot native", {},
       [&](const std::string& command) {
         // Q is applied twice: the inner call makes the command a JSON string, the outer one turns
         // the whole object into a string. For ls, {"command":"ls"} is sent as
         // "{\"command\":\"ls\"}".
         return R"({"hook_event_name":"preToolUse","sessionId":"s1","cwd":)" + Q(h.work()) +
                R"(,"toolName":"bash","toolArgs":)" + Q(R"({"command":)" + Q(command) + "}") + "}";
       },
       copilot_deny, ""},
      // The compatible envelope names no shell: never denied, whatever its answer could hold.
      {"copilot compatible", {}, claudeLike("PreToolUse", "bash"), "", ""},
      {"cursor", {},
       [&](const std::string& command) {
         return R"({"hook_event_name":"beforeShellExecution","conversation_id":"c1","cwd":)" + Q(h.work()) +
                R"(,"command":)" + Q(command) + "}";
       },
       "", ""},
      {"trae", {}, claudeLike("PreToolUse", "RunCommand"), "", ""},
      {"trae-cn", {}, claudeLike("PreToolUse", "RunCommand"), "", ""},
      {"kimi", {}, claudeLike("PreToolUse", "Shell"), "", ""},
      // On Linux Gemini CLI and Qoder run their shell tools through bash on this machine.
      {"gemini", {}, claudeLike("BeforeTool", "run_shell_command"), gemini_deny, "{}\n"},
      {"droid", {}, claudeLike("PreToolUse", "Execute"), "", ""},
      {"qoder", {}, claudeLike("PreToolUse", "Bash"), claude_deny, ""},
      {"qoder-cn", {}, claudeLike("PreToolUse", "run_in_terminal"), claude_deny, ""},
      {"lingma", {}, claudeLike("PreToolUse", "Bash"), "", ""},
      {"zcode", {},
       [&](const std::string& command) {
         return R"({"hookEventName":"PreToolUse","sessionId":"s1","cwd":)" + Q(h.work()) +
                R"(,"toolName":"Bash","toolInput":{"command":)" + Q(command) + "}}";
       },
       "", ""},
      {"vibe", {}, claudeLike("pre_tool", "bash"), "", ""},
      {"minimax-code", {}, claudeLike("PreToolUse", "Bash"), claude_deny, ""},
      // A drive path is no directory of this machine.
      {"codebuddy drive", {}, claudeLike("PreToolUse", "Bash", "C:\\w"), "", ""},
      {"minimax-code drive", {}, claudeLike("PreToolUse", "Bash", "C:\\w"), "", ""},
  };
  const std::string guard_log = h.data() + "/delete-guard.jsonl";
  // The file need not exist before the first denial, so a missing one counts as empty and the
  // first comparison starts from length 0.
  auto records = [&] { return h.Exists(guard_log) ? h.Read(guard_log) : std::string(); };
  // The target of the deletion is a real file, so the check at the end can tell whether it was
  // touched.
  h.File("build/out.o", "object");
  for (const auto& c : cases) {
    // Cuts the host at its first space, so "copilot native" runs as copilot. Without a space find
    // returns npos, and substr then keeps the whole name.
    const std::string agent = c.host.substr(0, c.host.find(' '));
    std::vector<std::string> args = {"hook", agent};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Expectations for the three calls. A host with an empty deny gets its neutral answer to the
    // deletion too and must leave no denied record. Only the invalid input adds a line to
    // hook.log.
    const struct {
      std::string what, payload, out;
      bool denied = false;
      size_t logged = 0;  // lines added to hook.log
    } calls[] = {
        {"rm -rf build", c.payload("rm -rf build"), c.deny.empty() ? c.neutral : c.deny, !c.deny.empty()},
        {"ls", c.payload("ls"), c.neutral},
        {"invalid input", "oops", c.neutral, false, 1},
    };
    for (const auto& call : calls) {
      const std::string what = c.host + ": " + call.what;
      // The record file grows across hosts, so an earlier denial would otherwise be taken for this
      // call's.
      const std::string before = records();
      const HookRan r = Hook(h, args, call.payload, c.env);
      EXPECT_EQ(r.code, 0) << what;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(r.out, call.out) << what;
      // Relies on the file only being appended to: substr throws if it has become shorter than
      // before.
      const std::string added = records().substr(before.size());
      // Comparing against call.denied checks both directions: a denial must be recorded, and a
      // call let through must not be. The kind and the command have to stand next to each other in
      // this order.
      EXPECT_EQ(added.find(R"("kind":"denied","command":"rm -rf build")") != std::string::npos, call.denied)
          << what << ": " << added;
      // An ASSERT, because the next step reads log[0]. A wrong count ends the test here, and the
      // hosts further down are not run.
      ASSERT_EQ(r.log.size(), call.logged) << what << ": " << ::testing::PrintToString(r.log);
      if (call.logged == 1) {
        // Only the start is compared, since the rest of the line differs by host: a row that
        // passes --event, for one, has another hint.
        EXPECT_TRUE(r.log[0].starts_with(agent + ": input: ")) << what << ": " << r.log[0];
      }
    }
  }
  // Checked once after all hosts: denied or passed through, the hook only answers and the command
  // itself is never run here.
  EXPECT_EQ(h.Read(h.work() + "/build/out.o"), "object") << "the hook itself deletes nothing";
}

}  // namespace
}  // namespace yeld::e2e
