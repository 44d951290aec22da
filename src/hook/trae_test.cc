// The Trae and Kimi CLI dialects, and the guarded decoding they share with later dialects.
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// Builds a payload with the fixed session s1. The template puts no quotes around cwd, so J has to
// supply them, while event and rest are pasted in raw. That is why rest must be finished JSON
// members without a leading or trailing comma.
std::string payload(std::string_view event, std::string_view rest = "", std::string_view cwd = Native().dir) {
  std::string out = std::string(R"({"hook_event_name":")") + std::string(event) + std::string(R"(","session_id":"s1","cwd":)") + J(cwd);
  // JSON forbids a comma before the closing brace, so one is added only when more members follow.
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

// Both agents run through one table because their rules differ only in the session prefix: s1
// becomes trae:s1 or trae-cn:s1. The error texts begin with trae for either agent. Where a row has
// a fourth member, it is the event the invocation names, and a payload with another event, or with
// none, is an error.
TEST(TraeDecodeTest, Events) {
  const NativeForms& n = Native();
  // The pre-tool rows share this text whatever the tool is, and even without a session or
  // directory.
  const std::string skip = "trae: tool execution shell is not confirmed";
  for (std::string agent : {"trae", "trae-cn"}) {
    SCOPED_TRACE(agent);
    auto adapter = AdapterOf(agent);
    ASSERT_TRUE(adapter);
    // The Edit row sends the same command as the RunCommand row but expects no command back, so
    // the field is filled from shell tools alone. A write is skipped when it has a session and is
    // an error when it has none, which shows that the session is checked first.
    ExpectDecoded(*adapter, agent, {
        {"session end", payload("SessionEnd"), {.error = "skip"}},
        {"start", payload("SessionStart", R"("source":"startup")"),
         {.name = "SessionStart", .host_event = "SessionStart", .session = agent + ":s1", .cwd = n.dir, .source = "startup"}},
        {"run command", payload("PreToolUse", R"("tool_name":"RunCommand","tool_input":{"command":"rm -rf x"})"),
         {.name = "PreToolUse", .host_event = "PreToolUse", .session = agent + ":s1", .cwd = n.dir, .tool = "RunCommand",
          .command = "rm -rf x", .skip = skip}},
        {"another tool", payload("PreToolUse", R"("tool_name":"Edit","tool_input":{"command":"rm -rf x"})"),
         {.name = "PreToolUse", .host_event = "PreToolUse", .session = agent + ":s1", .cwd = n.dir, .tool = "Edit", .skip = skip}},
        {"pre-tool without session or directory", R"({"hook_event_name":"PreToolUse","session_id":"","cwd":""})",
         {.name = "PreToolUse", .host_event = "PreToolUse", .skip = skip}},
        {"a write", payload("PostToolUse", R"("tool_name":"Write","tool_input":{"file_path":"a"})"), {.error = "skip"}},
        {"a write without session", std::string(R"({"hook_event_name":"PostToolUse","cwd":)") + J(n.dir) + "}",
         {.error = "trae payload lacks a stable session id"}},
        {"without session or directory", R"({"hook_event_name":"Stop"})", {.error = "trae payload lacks a stable session id"}},
        {"stop elsewhere", payload("Stop", "", n.foreign_dir), {.error = "skip"}},
        {"an event against the invocation", payload("PreToolUse"), {.error = "trae event conflicts with invocation"}, "Stop"},
        {"no event name against the invocation", R"({"session_id":"s1"})", {.error = "trae event conflicts with invocation"}, "Stop"},
    });
  }
}

// Unlike the table above, a session end is decoded here instead of skipped. A start from a WSL
// directory comes back with the native form of that directory and with defer set, while a foreign
// directory ends in a skip.
TEST(KimiDecodeTest, Events) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("kimi");
  ASSERT_TRUE(adapter);
  ExpectDecoded(*adapter, "kimi", {
      {"session end", payload("SessionEnd"), {.name = "SessionEnd", .host_event = "SessionEnd", .session = "kimi:s1", .cwd = n.dir}},
      {"start from WSL", payload("SessionStart", "", n.wsl_dir),
       {.name = "SessionStart", .host_event = "SessionStart", .session = "kimi:s1", .cwd = n.wsl_native, .defer = true}},
      {"start elsewhere", payload("SessionStart", "", n.foreign_dir), {.error = "skip"}},
      {"shell", payload("PreToolUse", R"("tool_name":"Shell","tool_input":{"command":"rm x"})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "kimi:s1", .cwd = n.dir, .tool = "Shell",
        .command = "rm x", .skip = "kimi: tool runtime locality is not confirmed"}},
      {"a write", payload("PostToolUse"), {.error = "skip"}},
      {"no session", std::string(R"({"hook_event_name":"Stop","cwd":)") + J(n.dir) + "}", {.error = "kimi payload lacks a stable session id"}},
      {"conflicting events", payload("PreToolUse"), {.error = "kimi event conflicts with invocation"}, "Stop"},
  });
}

// The long text goes in as LongContext and must come out as CappedJSON, for a start context and
// for a deny reason alike. Results with nothing to say give an empty string, not an empty JSON
// object.
TEST(TraeEncodeTest, ClaudesShapeCapped) {
  auto trae = AdapterOf("trae"), kimi = AdapterOf("kimi");
  ASSERT_TRUE(trae && kimi);
  const Result deny{.Deny = true, .Reason = LongContext()};
  const std::string denied = "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
                             "\"permissionDecisionReason\":\"" + CappedJSON() + "\"}}\n";
  ExpectEncoded(*trae, {
      {"start", Named("SessionStart", "SessionStart"), Result{.Context = LongContext()},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"" + CappedJSON() + "\"}}\n"},
      {"deny", Named("PreToolUse", "PreToolUse"), deny, denied},
      {"allow", Named("PreToolUse", "PreToolUse"), Result{.Context = "c"}, ""},
      {"stop", Named("Stop", "Stop"), Result{.Context = "c", .Continue = true}, ""},
  });
  // A start stays silent with and without deferral, so the silence does not come from the defer
  // flag. The deny must match the other dialect's byte for byte, line end included.
  ExpectEncoded(*kimi, {
      {"start", Named("SessionStart", "SessionStart", true), Result{.Context = "c"}, ""},
      {"start even undeferred", Named("SessionStart", "SessionStart"), Result{.Context = "c"}, ""},
      {"deny", Named("PreToolUse", "PreToolUse"), deny, denied},
      {"allow", Named("PreToolUse", "PreToolUse"), Result{.Context = "c"}, ""},
  });
  EXPECT_EQ(trae->Fallback(Event{}), "");
  EXPECT_EQ(kimi->Fallback(Event{}), "");
}

}  // namespace
}  // namespace yeld::hook
