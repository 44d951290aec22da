// The CodeBuddy dialect, under both of its names.
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// Builds the raw JSON of one event. The event name goes in unescaped, while J supplies the quoted
// form of the directory, so a cwd with backslashes is still valid JSON. The rest argument is a run
// of finished members without a leading comma, such as "tool_name":"Read".
std::string payload(std::string_view event, std::string_view rest = "", std::string_view cwd = Native().dir) {
  std::string out = std::string(R"({"hook_event_name":")") + std::string(event) + std::string(R"(","session_id":"s1","cwd":)") + J(cwd);
  // A comma is written only when members follow, because JSON allows none before the closing
  // brace.
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

// A PostToolUse payload around a tool call. Input and response are spliced in as JSON, not as
// strings, so passing null yields a null tool_response and passing an object yields an object.
std::string write(std::string_view tool, std::string_view input, std::string_view response) {
  return payload("PostToolUse", std::string(R"("tool_name":")") + std::string(tool) + std::string(R"(","tool_input":)") + std::string(input) +
                                    std::string(R"(,"tool_response":)") + std::string(response));
}

// An event that cannot be used fails with an error, where "skip" marks one that is dropped
// quietly. PreToolUse differs: its rows decode and carry the obstacle in .skip, beside whatever
// tool and command were found. So a foreign directory drops a Stop, yet stays in .cwd for a Bash
// call.
TEST(CodeBuddyDecodeTest, Events) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("codebuddy");
  ASSERT_TRUE(adapter);
  // The same n.file goes into the tool input and into the expected paths below, so an accepted
  // write must return the path unchanged.
  const std::string file = std::string(R"({"file_path":)") + J(n.file) + "}";
  // Shared by the write rows that must be accepted. The session expected is the payload's s1 with
  // the host's name before it.
  const Want written{.name = "PostToolUse", .host_event = "PostToolUse", .session = "codebuddy:s1", .cwd = n.dir,
                     .tool = "Write", .paths = {n.file}};
  // A write counts only if the response has success true, no is_error set, and an error that is
  // absent or null; even an empty error string drops it. An empty filePath does not conflict with
  // file_path "b.txt", which is then used as it stands, still relative. The conflicting-events row
  // has a fourth value, SessionStart, that disagrees with the payload's Stop.
  ExpectDecoded(*adapter, "codebuddy", {
      {"null", "null", {.error = "codebuddy: expected an object"}},
      {"an array", "[]", {.error = "json: cannot unmarshal array into a value of type object"}},
      {"conflicting events", payload("Stop"), {.error = "codebuddy: conflicting event names"}, "SessionStart"},
      {"prompt", payload("UserPromptSubmit"),
       {.name = "Context", .host_event = "UserPromptSubmit", .session = "codebuddy:s1", .cwd = n.dir}},
      {"notification", payload("Notification"), {.error = "skip"}},
      {"no session", std::string(R"({"hook_event_name":"Stop","cwd":)") + J(n.dir) + "}", {.error = "codebuddy: missing session id"}},
      {"elsewhere", payload("Stop", "", n.foreign_dir), {.error = "skip"}},
      {"from WSL", payload("SessionEnd", "", n.wsl_dir),
       {.name = "SessionEnd", .host_event = "SessionEnd", .session = "codebuddy:s1", .cwd = n.wsl_native}},
      {"a read", payload("PreToolUse", R"("tool_name":"Read")"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "codebuddy:s1", .cwd = n.dir, .tool = "Read",
        .skip = "unsupported tool: Read"}},
      {"a remote Bash", payload("PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"rm x","remote":true})", n.dir),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "codebuddy:s1", .cwd = n.dir, .tool = "Bash",
        .command = "rm x", .skip = "tool execution may be remote"}},
      {"a local execute_command", payload("PreToolUse", R"("tool_name":"execute_command","tool_input":{"command":"del x"})", n.dir),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "codebuddy:s1", .cwd = n.dir,
        .tool = "execute_command", .command = "del x", .shell = "uncertain"}},
      // A working directory of another machine's form says nothing of a local run.
      {"a Bash elsewhere", payload("PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"rm x"})", n.foreign_dir),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "codebuddy:s1", .cwd = n.foreign_dir, .tool = "Bash",
        .command = "rm x",
        .skip = n.dir.starts_with('/') ? "shell declaration requires an absolute working directory"
                                       : "shell declaration requires a native Windows working directory"}},
      {"a write", write("Write", file, R"({"success":true})"), written},
      {"a write with a null error", write("Write", file, R"({"success":true,"error":null})"), written},
      {"success missing", write("Write", file, R"({"ok":true})"), {.error = "skip"}},
      {"is_error", write("Write", file, R"({"success":true,"is_error":true})"), {.error = "skip"}},
      {"an empty error", write("Write", file, R"({"success":true,"error":""})"), {.error = "skip"}},
      {"no response", write("Write", file, "null"), {.error = "skip"}},
      {"filePath against file_path", write("replace_in_file", R"({"filePath":"a","file_path":"b"})", R"({"success":true})"),
       {.error = "codebuddy: conflicting filePath and file_path"}},
      {"file_path alone", write("replace_in_file", R"({"filePath":"","file_path":"b.txt"})", R"({"success":true})"),
       {.name = "PostToolUse", .host_event = "PostToolUse", .session = "codebuddy:s1", .cwd = n.dir,
        .tool = "replace_in_file", .paths = {"b.txt"}}},
      {"a URI", write("Edit", R"({"file_path":"file:///c/a.txt"})", R"({"success":true})"), {.error = "skip"}},
      {"another tool", write("Read", file, R"({"success":true})"), {.error = "skip"}},
  });
}

// Both adapters read an identical payload, so the prefix is all that keeps session s1 of one host
// apart from session s1 of the other.
TEST(CodeBuddyDecodeTest, TheTwoHostsSessionsDiffer) {
  auto cli = AdapterOf("codebuddy"), ide = AdapterOf("codebuddy-ide");
  ASSERT_TRUE(cli && ide);
  auto a = cli->Decode(payload("Stop"), Invocation{"codebuddy", ""});
  auto b = ide->Decode(payload("Stop"), Invocation{"codebuddy-ide", ""});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Session, "codebuddy:s1");
  EXPECT_EQ(b->Session, "codebuddy-ide:s1");
}

// An empty expected text means that the host is told nothing. Context is answered for the prompt
// and the write, but not for a deferred start, an allowed tool call, a stop or an end.
// hookEventName carries the host's own name: the event called Context answers as UserPromptSubmit.
// The angle brackets in the deny reason must come out unescaped, and each non-empty answer ends in
// a newline.
TEST(CodeBuddyEncodeTest, ClaudesAnswers) {
  auto adapter = AdapterOf("codebuddy");
  ASSERT_TRUE(adapter);
  ExpectEncoded(*adapter, {
      {"prompt", Named("Context", "UserPromptSubmit"), Result{.Context = "c"},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\",\"additionalContext\":\"c\"}}\n"},
      {"write", Named("PostToolUse", "PostToolUse"), Result{.Context = LongContext()},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"additionalContext\":\"" + CappedJSON() + "\"}}\n"},
      {"deferred", Named("SessionStart", "SessionStart", true), Result{.Context = "c"}, ""},
      {"deny", Named("PreToolUse", "PreToolUse"), Result{.Deny = true, .Reason = "use <yeld rm>"},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
       "\"permissionDecisionReason\":\"use <yeld rm>\"}}\n"},
      {"allow", Named("PreToolUse", "PreToolUse"), Result{.Context = "c"}, ""},
      {"stop", Named("Stop", "Stop"), Result{.Context = "c", .Continue = true}, ""},
      {"end", Named("SessionEnd", "SessionEnd"), Result{.Context = "c"}, ""},
  });
  // The fallback must be silent even for an event with no field filled in.
  EXPECT_EQ(adapter->Fallback(Event{}), "");
}

}  // namespace
}  // namespace yeld::hook
