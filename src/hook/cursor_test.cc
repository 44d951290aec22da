// The Cursor dialect.
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// Builds a payload for conversation c1. Passing "" as cwd writes an empty string, which makes the
// adapter turn to the workspace roots; cases that need a key left out write their JSON by hand.
std::string payload(std::string_view event, std::string_view rest = "", std::string_view cwd = Native().dir) {
  std::string out = std::string(R"({"hook_event_name":")") + std::string(event) + std::string(R"(","conversation_id":"c1","cwd":)") + J(cwd);
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

TEST(CursorDecodeTest, Events) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("cursor");
  ASSERT_TRUE(adapter);
  // Repeats the adapter's text word for word, so a change of wording there has to be made here
  // too.
  const std::string skip = "cursor: actual shell and local execution are not supplied by the hook protocol";
  // The two pre-tool cases hold different commands at the top level and in tool_input, which shows
  // where each event reads: "rm -rf x" for beforeShellExecution, "ls" for preToolUse. "one root"
  // gives the WSL spelling and expects the native one, while "two roots" leaves the directory
  // undecided. The fourth element of "conflicting events" is the event named on the command line.
  ExpectDecoded(*adapter, "cursor", {
      {"Stop in capitals", payload("Stop"), {.error = "skip"}},
      {"stop", payload("stop"), {.name = "Stop", .host_event = "stop", .session = "cursor:c1", .cwd = n.dir}},
      {"conflicting events", payload("stop"), {.error = "cursor: conflicting event names"}, "sessionEnd"},
      {"shell execution", R"({"hook_event_name":"beforeShellExecution","command":"rm -rf x","tool_input":{"command":"ls"}})",
       {.name = "PreToolUse", .host_event = "beforeShellExecution", .command = "rm -rf x", .skip = skip}},
      {"pre-tool", R"({"hook_event_name":"preToolUse","tool_name":"Shell","command":"rm -rf x","tool_input":{"command":"ls"}})",
       {.name = "PreToolUse", .host_event = "preToolUse", .tool = "Shell", .command = "ls", .skip = skip}},
      {"post-tool is context", payload("postToolUse", R"("tool_name":"Write","tool_input":{"file_path":"a"})"),
       {.name = "Context", .host_event = "postToolUse", .session = "cursor:c1", .cwd = n.dir, .tool = "Write"}},
      {"start defers", payload("sessionStart"),
       {.name = "SessionStart", .host_event = "sessionStart", .session = "cursor:c1", .cwd = n.dir, .defer = true}},
      {"one root", payload("sessionStart", std::string(R"("workspace_roots":[)") + J(n.wsl_dir) + "]", ""),
       {.name = "SessionStart", .host_event = "sessionStart", .session = "cursor:c1", .cwd = n.wsl_native, .defer = true}},
      {"two roots", payload("sessionStart", std::string(R"("workspace_roots":[)") + J(n.dir) + "," + J(n.sub) + "]", ""), {.error = "skip"}},
      {"a background agent", payload("stop", R"("is_background_agent":true)"), {.error = "skip"}},
      {"no conversation", std::string(R"({"hook_event_name":"stop","cwd":)") + J(n.dir) + "}", {.error = "skip"}},
      {"an edit", payload("afterFileEdit", std::string(R"("file_path":)") + J(n.wsl_file)),
       {.name = "PostToolUse", .host_event = "afterFileEdit", .session = "cursor:c1", .cwd = n.dir, .paths = {n.file}, .defer = true}},
      {"a relative edit", payload("afterFileEdit", R"("file_path":"a.txt")"), {.error = "skip"}},
      {"an edit elsewhere", payload("afterFileEdit", std::string(R"("file_path":)") + J(n.foreign_dir)), {.error = "skip"}},
  });
}

TEST(CursorEncodeTest, OnlyContextAnswers) {
  auto adapter = AdapterOf("cursor");
  ASSERT_TRUE(adapter);
  // The long context is expected back capped. The start is built as deferred, just as Decode
  // leaves it, so its context is withheld; a stop answers nothing even with Continue set.
  ExpectEncoded(*adapter, {
      {"post-tool", Named("Context", "postToolUse"), Result{.Context = LongContext()},
       "{\"additional_context\":\"" + CappedJSON() + "\"}\n"},
      {"post-tool without context", Named("Context", "postToolUse"), Result{}, ""},
      {"start", Named("SessionStart", "sessionStart", true), Result{.Context = "c"}, ""},
      {"stop", Named("Stop", "stop"), Result{.Context = "c", .Continue = true}, ""},
      // Both pre-tool events carry a skip reason and the host takes no deny form of ours.
      {"pre-tool deny", Named("PreToolUse", "preToolUse"), Result{.Deny = true, .Reason = "r"}, ""},
  });
  // The fallback ignores its event, so a default one is enough.
  EXPECT_EQ(adapter->Fallback(Event{}), "");
}

}  // namespace
}  // namespace yeld::hook
