// The Copilot dialect: its native and compatible envelopes.
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// Writes the camelCase envelope around rest, which must be bare key and value pairs without
// braces. An empty event leaves "hook_event_name" out altogether, so that a case can name the
// event on the command line or nowhere.
std::string native(std::string_view event, std::string_view rest, std::string_view cwd = Native().dir) {
  std::string out = "{";
  if (!event.empty()) out += std::string(R"("hook_event_name":")") + std::string(event) + R"(",)";
  // J returns the directory with its quotes already on, so none are written around it here.
  out += std::string(R"("sessionId":"s1","cwd":)") + J(cwd);
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

// Differs from native in the session key, "session_id" for "sessionId", and in writing the event
// name even when it is empty. Swapping one helper for the other therefore changes which envelope a
// case tests.
std::string compatible(std::string_view event, std::string_view rest, std::string_view cwd = Native().dir) {
  std::string out = std::string(R"({"hook_event_name":")") + std::string(event) + std::string(R"(","session_id":"s1","cwd":)") + J(cwd);
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

TEST(CopilotDecodeTest, Envelopes) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("copilot");
  ASSERT_TRUE(adapter);
  // The path goes in as n.wsl_file and is expected back as n.file, so the case passes only if the
  // adapter converts it. The result type matters too: a create that reports "failure" is expected
  // to be skipped.
  const std::string created = std::string(R"("toolName":"create","toolArgs":{"path":)") + J(n.wsl_file) + R"(},"toolResult":{"resultType":"success"})";
  // A fourth element, where present, is the event named on the command line; "no event at all"
  // repeats the payload before it without that element and is skipped. Nulls count differently by
  // envelope: "tool_input":null beside preToolUse makes a mixed envelope, while null "toolResult"
  // and "sessionId" beside a compatible Stop are ignored. In "compatible Write" the empty
  // "file_path" gives way to "path", hence b.txt.
  ExpectDecoded(*adapter, "copilot", {
      {"null", "null", {.error = "copilot: expected an object"}},
      {"event from the command line", native("", created),
       {.name = "PostToolUse", .host_event = "postToolUse", .session = "copilot:s1", .cwd = n.dir, .tool = "create",
        .paths = {n.file}}, "postToolUse"},
      {"no event at all", native("", created), {.error = "skip"}},
      {"conflicting events", native("agentStop", ""), {.error = "copilot: conflicting event names"}, "sessionEnd"},
      {"agent stop", native("agentStop", ""), {.name = "Stop", .host_event = "agentStop", .session = "copilot:s1", .cwd = n.dir}},
      {"another event", native("PreCompact", ""), {.error = "skip"}},
      {"mixed", native("preToolUse", R"("tool_name":"bash")"), {.error = "copilot: mixed envelopes"}},
      {"mixed by a null tool_input", native("preToolUse", R"("tool_input":null)"), {.error = "copilot: mixed envelopes"}},
      {"a null from the other envelope", compatible("Stop", R"("toolResult":null,"sessionId":null)"),
       {.name = "Stop", .host_event = "Stop", .session = "copilot:s1", .cwd = n.dir}},
      {"arguments as a string", native("preToolUse", R"("toolName":"bash","toolArgs":"{\"command\":\"rm -rf x\"}")"),
       {.name = "PreToolUse", .host_event = "preToolUse", .session = "copilot:s1", .cwd = n.dir, .tool = "bash",
        .command = "rm -rf x", .shell = "bash"}},
      {"arguments as a string of a list", native("preToolUse", R"("toolName":"bash","toolArgs":"[1]")"),
       {.error = "copilot tool arguments: json: cannot unmarshal array into a value of type object"}},
      {"native powershell", native("preToolUse", R"("toolName":"powershell","toolArgs":{"command":"ls"})"),
       {.name = "PreToolUse", .host_event = "preToolUse", .session = "copilot:s1", .cwd = n.dir, .tool = "powershell",
        .command = "ls", .shell = "powershell"}},
      {"native bash elsewhere", native("preToolUse", R"("toolName":"bash","toolArgs":{"command":"ls"})", n.foreign_dir),
       {.name = "PreToolUse", .host_event = "preToolUse", .session = "copilot:s1", .cwd = n.foreign_dir, .tool = "bash",
        .command = "ls", .skip = "copilot: local working directory not confirmed"}},
      {"compatible Bash", compatible("PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"ls"})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "copilot:s1", .cwd = n.dir, .tool = "Bash",
        .command = "ls", .skip = "copilot: shell syntax not confirmed for Bash"}},
      {"a failed create", native("postToolUse", R"("toolName":"create","toolArgs":{"path":"a"},"toolResult":{"resultType":"failure"})"),
       {.error = "skip"}},
      {"compatible Write", compatible("PostToolUse", R"("tool_name":"Write","tool_input":{"file_path":"","path":"b.txt"},"tool_result":{"result_type":"success"})"),
       {.name = "PostToolUse", .host_event = "PostToolUse", .session = "copilot:s1", .cwd = n.dir, .tool = "Write",
        .paths = {"b.txt"}}},
      {"compatible edit is not a compatible tool name", compatible("PostToolUse", R"("tool_name":"view","tool_input":{"path":"b"},"tool_result":{"result_type":"success"})"),
       {.error = "skip"}},
      {"start elsewhere", compatible("SessionStart", "", n.foreign_dir), {.error = "skip"}},
      {"start without a session", std::string(R"({"hook_event_name":"sessionStart","cwd":)") + J(n.dir) + "}", {.error = "skip"}},
  });
}

// Both envelopes share the normalised name, so the cases tell them apart by the spelling of the
// host event: "preToolUse" is native, "PreToolUse" compatible.
TEST(CopilotEncodeTest, TheEnvelopeDecidesADenial) {
  auto adapter = AdapterOf("copilot");
  ASSERT_TRUE(adapter);
  const Result deny{.Deny = true, .Reason = LongContext()};
  // The reason is expected in full, unlike the long context, which is compared with CappedJSON. J
  // escapes it as the answer must, and its outer quotes are stripped because the expected text
  // brings its own.
  const std::string reason = [] {
    const std::string quoted = J(LongContext());
    // Dropping one character at each end takes the size minus two: a quoted "ab" has four
    // characters, and substr(1, 2) leaves ab.
    return quoted.substr(1, quoted.size() - 2);
  }();
  // The third argument of Named marks an event as deferred. With it the context "c" is withheld,
  // though the compatible write just before passes the same context on.
  ExpectEncoded(*adapter, {
      {"native deny, the reason whole", Named("PreToolUse", "preToolUse"), deny,
       "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"" + reason + "\"}\n"},
      // A compatible pre-tool event always carries a skip reason; a denial of one is not passed on.
      {"compatible deny", Named("PreToolUse", "PreToolUse"), deny, ""},
      {"native start", Named("SessionStart", "sessionStart"), Result{.Context = LongContext()},
       "{\"additionalContext\":\"" + CappedJSON() + "\"}\n"},
      {"compatible write", Named("PostToolUse", "PostToolUse"), Result{.Context = "c"}, "{\"additionalContext\":\"c\"}\n"},
      {"deferred", Named("PostToolUse", "postToolUse", true), Result{.Context = "c"}, ""},
      {"stop", Named("Stop", "agentStop"), Result{.Context = "c", .Continue = true}, ""},
      {"end", Named("SessionEnd", "SessionEnd"), Result{.Context = "c"}, ""},
      {"allow", Named("PreToolUse", "preToolUse"), Result{.Context = "c"}, ""},
  });
}

}  // namespace
}  // namespace yeld::hook
