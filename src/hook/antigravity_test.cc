// The Antigravity dialect: the event from the command line, one local workspace, writes inside it.
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// Builds a payload from raw JSON pieces. The workspaces are already quoted elements joined by
// commas, the tool is a whole object, and rest holds further members without a leading comma. With
// "/w" quoted as the only workspace, the result is
// {"conversationId":"c1","workspacePaths":["/w"]}.
std::string payload(std::string_view workspaces, std::string_view tool = "", std::string_view rest = "") {
  std::string out = std::string(R"({"conversationId":"c1","workspacePaths":[)") + std::string(workspaces) + "]";
  if (!tool.empty()) out += std::string(R"(,"toolCall":)") + std::string(tool);
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

// Walks each exit of Decode. A row holds a label, the payload, the expected event or error and the
// invocation's event, which the first row leaves out.
TEST(AntigravityDecodeTest, Events) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("antigravity");
  ASSERT_TRUE(adapter);
  // In the pair, dir comes before sub, so the row for the deepest workspace fails if the first
  // match is simply kept.
  const std::string one = J(n.dir), both = J(n.dir) + "," + J(n.sub);
  // The target goes through J, which adds the quotes and escapes that a Windows path needs; the
  // tool name is inserted as it is and must need no escaping.
  auto write = [&](std::string_view tool, std::string_view target) {
    return std::string(R"({"name":")") + std::string(tool) + std::string(R"(","args":{"TargetFile":)") + J(target) + "}}";
  };
  // The run_command row can expect D:\w on every platform because pre-tool directories are not
  // converted, while the WSL row expects the native form since session workspaces are. The
  // view_file row has a CommandLine but expects no command, as only run_command fills it, and
  // expects an empty session without an error. The failed write uses a target inside the
  // workspace, so only its error field can cause the skip.
  ExpectDecoded(*adapter, "antigravity", {
      {"no --event", payload(one), {.error = "skip"}},
      {"another event", payload(one), {.error = "skip"}, "Notification"},
      {"pre-invocation", payload(one), {.name = "Context", .host_event = "PreInvocation", .session = "antigravity:c1", .cwd = n.dir},
       "PreInvocation"},
      {"run_command", payload(one, R"({"name":"run_command","args":{"CommandLine":"rm -rf x","Cwd":"D:\\w"}})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "antigravity:c1", .cwd = "D:\\w", .tool = "run_command",
        .command = "rm -rf x", .skip = "antigravity: local execution shell is not confirmed"}, "PreToolUse"},
      {"pre-tool needs no session", R"({"toolCall":{"name":"view_file","args":{"CommandLine":"x"}}})",
       {.name = "PreToolUse", .host_event = "PreToolUse", .tool = "view_file",
        .skip = "antigravity: local execution shell is not confirmed"}, "PreToolUse"},
      {"no conversation", std::string(R"({"workspacePaths":[)") + one + "]}", {.error = "antigravity payload lacks a stable conversation id"}, "Stop"},
      {"two workspaces", payload(both), {.error = "skip"}, "SessionStart"},
      {"a foreign workspace", payload(J(n.foreign_dir)), {.error = "skip"}, "SessionStart"},
      {"a WSL workspace", payload(J(n.wsl_dir)), {.name = "SessionStart", .host_event = "SessionStart", .session = "antigravity:c1",
       .cwd = n.wsl_native}, "SessionStart"},
      {"stop", payload(one), {.name = "Stop", .host_event = "Stop", .session = "antigravity:c1", .cwd = n.dir}, "Stop"},
      {"the deepest workspace", payload(both, write("write_to_file", n.sub_file)),
       {.name = "PostToolUse", .host_event = "PostToolUse", .session = "antigravity:c1", .cwd = n.sub, .tool = "write_to_file",
        .paths = {n.sub_file}, .defer = true}, "PostToolUse"},
      {"a target that is the workspace itself", payload(one, write("replace_file_content", n.dir)),
       {.name = "PostToolUse", .host_event = "PostToolUse", .session = "antigravity:c1", .cwd = n.dir,
        .tool = "replace_file_content", .paths = {n.dir}, .defer = true}, "PostToolUse"},
      {"outside every workspace", payload(one, write("write_to_file", n.other_file)), {.error = "skip"}, "PostToolUse"},
      {"a failed write", payload(one, write("write_to_file", n.file), R"("error":"denied")"), {.error = "skip"}, "PostToolUse"},
      {"another tool", payload(one, write("view_file", n.file)), {.error = "skip"}, "PostToolUse"},
      {"a relative target", payload(one, write("write_to_file", "a.txt")), {.error = "skip"}, "PostToolUse"},
  });
}

// Covers both shapes of context step and the events whose context must be dropped.
TEST(AntigravityEncodeTest, StepsAllowAndEmptyObjects) {
  auto adapter = AdapterOf("antigravity");
  ASSERT_TRUE(adapter);
  // The third argument of Named sets DeferContext, as a decoded write would have it. The first row
  // passes a context over the limit and expects the capped text, so it also checks that Encode
  // applies the cap. The stop row sets Continue as well, which this dialect has no output for.
  ExpectEncoded(*adapter, {
      {"start", Named("SessionStart", "SessionStart"), Result{.Context = LongContext()},
       "{\"injectSteps\":[{\"ephemeralMessage\":\"" + CappedJSON() + "\"}]}\n"},
      {"pre-invocation", Named("Context", "PreInvocation"), Result{.Context = "c"},
       "{\"injectSteps\":[{\"ephemeralMessage\":\"c\"}]}\n"},
      {"pre-invocation without context", Named("Context", "PreInvocation"), Result{}, "{}\n"},
      {"a write", Named("PostToolUse", "PostToolUse", true), Result{.Context = "c"}, "{}\n"},
      {"stop", Named("Stop", "Stop"), Result{.Context = "c", .Continue = true}, "{}\n"},
      {"pre-tool", Named("PreToolUse", "PreToolUse"), Result{.Context = "c"}, "{\"decision\":\"allow\"}\n"},
      // The host's payload never lets the guard judge, and it has no deny form of ours.
      {"pre-tool deny", Named("PreToolUse", "PreToolUse"), Result{.Deny = true, .Reason = "r"}, "{\"decision\":\"allow\"}\n"},
  });
  // Fallback looks at the event name alone, so an event with nothing else set is enough, and a
  // default one gets the empty object.
  EXPECT_EQ(adapter->Fallback(Named("PreToolUse")), "{\"decision\":\"allow\"}\n");
  EXPECT_EQ(adapter->Fallback(Event{}), "{}\n");
}

}  // namespace
}  // namespace yeld::hook
