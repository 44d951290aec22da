// The bridge protocol and its seven hosts.
#include "hook/bridge.h"

#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// A request for the host, with the members given after the fixed ones.
std::string req(std::string_view agent, std::string_view event, std::string_view rest = "") {
  // The agent and event are spliced in without escaping, so callers pass plain names. For
  // req("pi", "Stop") the result is {"version":1,"agent":"pi","event":"Stop"}.
  std::string out = R"({"version":1,"agent":")" + std::string(agent) + R"(","event":")" + std::string(event) + "\"";
  // The rest is raw JSON member text without a leading comma. An empty rest must add no comma,
  // because a trailing one would make the payload invalid JSON.
  if (!rest.empty()) out += "," + std::string(rest);
  return out + "}";
}

// The three assertions that events other than pre-tool ones need before they are accepted: local
// is true, a session and a working directory. Tests append further members to this fragment, each
// with its own leading comma. The session "s1" comes back prefixed with the host, as "pi:s1".
std::string local(const std::string& cwd = Native().dir) { return R"("local":true,"session":"s1","cwd":)" + J(cwd); }

// Covers the two ways an unconfirmed request ends. A pre-tool event still decodes, carrying a skip
// reason, while a start or a write with the same gap is an error. The first rows fail on version,
// agent or event before any such assertion matters; an absent version is read as 0 and refused
// like any other wrong number.
TEST(BridgeDecodeTest, ValidationAndAssertions) {
  const NativeForms& n = Native();
  BridgeAdapter bridge;
  // Shared by the declined and the confirmed pre-tool rows, so that the differences in their
  // results come from the members added after it.
  const std::string shell_bash = local() + R"(,"shell":"bash","command":"ls","tool":"bash")";
  // A row holds a label, the payload, the expected event or error and, in one row, the event the
  // invocation names. Paths of a pre-tool event arrive as refs, those of a write as paths; in
  // both, empty entries vanish and the WSL form becomes native, so [wsl_file, "", "b"] gives
  // {file, "b"}. When local is false, session, directory and refs stay empty although the command
  // and shell are kept. Context is deferred unless the request sends context_delivery as true.
  ExpectDecoded(bridge, "pi", {
      {"version 2", R"({"version":2,"agent":"pi","event":"Stop"})", {.error = "unsupported bridge version 2"}},
      {"no version", R"({"agent":"pi","event":"Stop"})", {.error = "unsupported bridge version 0"}},
      {"capitalised agent", req("Pi", "Stop"), {.error = R"(bridge agent "Pi" does not match invocation "pi")"}},
      {"unknown event", req("pi", "Notification"), {.error = R"(unsupported bridge event "Notification")"}},
      {"event against the invocation", req("pi", "Stop", local()), {.error = "bridge event conflicts with invocation"}, "PreToolUse"},
      {"pre-tool, not local", req("pi", "PreToolUse", R"("local":false,"shell":"bash","command":"rm -rf x","paths":["a"])"),
       {.name = "PreToolUse", .command = "rm -rf x", .shell = "bash", .skip = "bridge: local filesystem not confirmed",
        .defer = true}},
      {"pre-tool, cmd syntax", req("pi", "PreToolUse", local() + R"(,"shell":"cmd","paths":[)" + J(n.wsl_file) + R"(,"","b"])"),
       {.name = "PreToolUse", .session = "pi:s1", .cwd = n.dir, .shell = "cmd", .skip = "bridge: shell syntax not confirmed",
        .refs = {n.file, "b"}, .defer = true}},
      {"pre-tool, the plugin declines", req("pi", "PreToolUse", shell_bash + R"(,"skip_reason":"sandboxed","context_delivery":true)"),
       {.name = "PreToolUse", .session = "pi:s1", .cwd = n.dir, .tool = "bash", .command = "ls", .shell = "bash",
        .skip = "sandboxed"}},
      {"pre-tool, confirmed", req("pi", "PreToolUse", shell_bash + R"(,"host_event":"tool_call")"),
       {.name = "PreToolUse", .host_event = "tool_call", .session = "pi:s1", .cwd = n.dir, .tool = "bash",
        .command = "ls", .shell = "bash", .defer = true}},
      {"start the plugin declines", req("pi", "SessionStart", local() + R"(,"skip_reason":"sandboxed")"),
       {.error = "bridge event skipped: sandboxed"}},
      {"start from WSL", req("pi", "SessionStart", local(n.wsl_dir) + R"(,"source":"resume","context_delivery":true)"),
       {.name = "SessionStart", .session = "pi:s1", .cwd = n.wsl_native, .source = "resume"}},
      {"start elsewhere", req("pi", "SessionStart", local(n.foreign_dir)),
       {.error = "bridge requires a confirmed local absolute working directory"}},
      {"start not asserted local", req("pi", "SessionStart", R"("session":"s1","cwd":)" + J(n.dir)),
       {.error = "bridge requires a confirmed local absolute working directory"}},
      {"start without a session", req("pi", "SessionStart", R"("local":true,"cwd":)" + J(n.dir)),
       {.error = "bridge payload lacks a stable session id"}},
      {"write without success", req("pi", "PostToolUse", local() + R"(,"paths":["a"])"),
       {.error = "bridge write success not confirmed"}},
      {"write that failed", req("pi", "PostToolUse", local() + R"(,"success":false,"paths":["a"])"),
       {.error = "bridge write success not confirmed"}},
      {"write", req("pi", "PostToolUse", local() + R"(,"success":true,"tool":"write","paths":[)" + J(n.wsl_file) + R"(,"","notes.txt"])"),
       {.name = "PostToolUse", .session = "pi:s1", .cwd = n.dir, .tool = "write", .paths = {n.file, "notes.txt"}, .defer = true}},
  });
}

// Agreement between request and invocation is not enough: the name must also be one of the
// bridge's hosts.
TEST(BridgeDecodeTest, TheInvocationsHostMustBeValid) {
  BridgeRequest r;
  r.Version = 1;
  r.Event = "Stop";
  // The agent is set to the same string as the host on each turn, so an equality check alone would
  // accept all four. "Pi" shows that the match respects case, and the empty name is refused too.
  for (std::string host : {"finish", "audit", "Pi", ""}) {
    r.Agent = host;
    EXPECT_EQ(validateBridgeRequest(host, "", r).Message(),
              "bridge agent \"" + host + "\" does not match invocation \"" + host + "\"");
  }
  // Only the agent changes here, with version and event as before, which shows that the refusals
  // above came from the name. An Error tests true when it holds a failure, so EXPECT_FALSE means
  // the request was accepted.
  r.Agent = "pi";
  EXPECT_FALSE(validateBridgeRequest("pi", "Stop", r));
}

// Rules that single hosts add to the common protocol, chosen by the host_event member, which names
// the plugin's callback.
TEST(BridgeDecodeTest, HostCallbacks) {
  const std::string n = local();
  struct hostCases {
    std::string agent;
    std::vector<DecodeCase> cases;
  };
  // A callback can tie a request to one event: Cline's beforeTool must come as PreToolUse, and
  // Hermes' on_session_end as Stop, not SessionEnd. Hosts also differ in when context can be
  // delivered. With context_delivery true, Hermes still defers after a write and OpenClaw still
  // defers at the start, but neither defers for Stop or for before_prompt_build respectively. omp
  // takes an arbitrary callback name, and opencode's Stop needs none.
  const hostCases hosts[] = {
      {"cline",
       {{"before a tool, as Stop", req("cline", "Stop", n + R"(,"host_event":"beforeTool")"),
         {.error = "Cline beforeTool requires PreToolUse"}},
        {"after a read", req("cline", "PostToolUse", n + R"(,"host_event":"afterTool","tool":"read_file","success":true)"),
         {.error = "skip"}},
        {"before a read", req("cline", "PreToolUse", n + R"(,"host_event":"beforeTool","tool":"read_file","shell":"bash")"),
         {.name = "PreToolUse", .host_event = "beforeTool", .session = "cline:s1", .cwd = Native().dir,
          .tool = "read_file", .shell = "bash", .skip = "Cline: unsupported shell tool", .defer = true}},
        {"an unknown callback", req("cline", "Stop", n + R"(,"host_event":"onIdle")"), {.error = "skip"}},
        {"dispose", req("cline", "SessionEnd", n + R"(,"host_event":"onDispose")"),
         {.name = "SessionEnd", .host_event = "onDispose", .session = "cline:s1", .cwd = Native().dir, .defer = true}}}},
      {"hermes",
       {{"session end is a stop", req("hermes", "Stop", n + R"(,"host_event":"on_session_end","context_delivery":true)"),
         {.name = "Stop", .host_event = "on_session_end", .session = "hermes:s1", .cwd = Native().dir}},
        {"no SessionEnd callback", req("hermes", "SessionEnd", n + R"(,"host_event":"on_session_end")"),
         {.error = "Hermes on_session_end requires Stop"}},
        {"a write defers context", req("hermes", "PostToolUse", n + R"(,"host_event":"post_tool_call","tool":"write_file","success":true,"context_delivery":true,"paths":["a.txt"])"),
         {.name = "PostToolUse", .host_event = "post_tool_call", .session = "hermes:s1", .cwd = Native().dir,
          .tool = "write_file", .paths = {"a.txt"}, .defer = true}}}},
      {"kilocode",
       {{"deleted session", req("kilocode", "SessionEnd", n + R"(,"host_event":"session.deleted")"),
         {.name = "SessionEnd", .host_event = "session.deleted", .session = "kilocode:s1", .cwd = Native().dir, .defer = true}},
        {"another callback", req("kilocode", "Stop", n + R"(,"host_event":"session.updated")"), {.error = "skip"}}}},
      {"openclaw",
       {{"context from another callback", req("openclaw", "Context", n + R"(,"host_event":"before_agent_start","context_delivery":true)"),
         {.error = "OpenClaw context requires before_prompt_build"}},
        {"prompt build", req("openclaw", "Context", n + R"(,"host_event":"before_prompt_build","context_delivery":true)"),
         {.name = "Context", .host_event = "before_prompt_build", .session = "openclaw:s1", .cwd = Native().dir}},
        {"start defers", req("openclaw", "SessionStart", n + R"(,"context_delivery":true)"),
         {.name = "SessionStart", .session = "openclaw:s1", .cwd = Native().dir, .defer = true}}}},
      {"omp", {{"any callback", req("omp", "Stop", n + R"(,"host_event":"whatever")"),
                {.name = "Stop", .host_event = "whatever", .session = "omp:s1", .cwd = Native().dir, .defer = true}}}},
      {"opencode", {{"no callback", req("opencode", "Stop", n),
                     {.name = "Stop", .session = "opencode:s1", .cwd = Native().dir, .defer = true}}}},
  };
  // The trace puts the host's name into a failure message, since row labels alone do not tell it.
  // The adapter must be asserted before it is dereferenced below.
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.agent);
    auto adapter = AdapterOf(h.agent);
    ASSERT_TRUE(adapter);
    ExpectDecoded(*adapter, h.agent, h.cases);
  }
  // Request and invocation agree on hermes here, so the general host check has nothing to object
  // to. The refusal comes from the Cline adapter itself, which serves its own host only.
  auto cline = AdapterOf("cline");
  auto wrong = cline->Decode(req("hermes", "Stop", n), Invocation{"hermes", ""});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Cline adapter requires the cline invocation");
}

// The event decides which result fields reach the plugin; a field that has no place in that event
// is dropped silently.
TEST(BridgeEncodeTest, ResultFieldsByEvent) {
  BridgeAdapter bridge;
  // Sets a reason, a context and the continue flag, but no denial, so each row that uses it shows
  // which fields its event lets through.
  const Result both{.Reason = "r", .Context = "c <a> & d", .Continue = true};
  // The same result gives only "continue" for PreToolUse, context and "continue" for SessionStart,
  // and the bare version for Stop. SessionEnd drops even a denial. The row without delivery sets
  // the deferral flag on its event, and the context then disappears. Angle brackets and ampersands
  // are written unescaped, and every answer ends with a newline.
  ExpectEncoded(bridge, {
      {"deny", Named("PreToolUse"), Result{.Deny = true, .Reason = "use `yeld bury x`"},
       "{\"version\":1,\"deny\":true,\"reason\":\"use `yeld bury x`\"}\n"},
      {"allow", Named("PreToolUse"), Result{.Context = "notice"}, "{\"version\":1}\n"},
      {"allow and continue", Named("PreToolUse"), both, "{\"version\":1,\"continue\":true}\n"},
      {"start", Named("SessionStart"), both, "{\"version\":1,\"context\":\"c <a> & d\",\"continue\":true}\n"},
      {"start without delivery", Named("SessionStart", "", true), Result{.Context = "c"}, "{\"version\":1}\n"},
      {"context", Named("Context"), Result{.Context = "c"}, "{\"version\":1,\"context\":\"c\"}\n"},
      {"stop", Named("Stop"), both, "{\"version\":1}\n"},
      {"end", Named("SessionEnd"), Result{.Deny = true, .Reason = "r"}, "{\"version\":1}\n"},
  });
  // A default event is enough here, so the fallback works even when decoding never produced a
  // usable event.
  EXPECT_EQ(bridge.Fallback(Event{}), "{\"version\":1}\n");
}

}  // namespace
}  // namespace yeld::hook
