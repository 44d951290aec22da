// The Gemini CLI and Droid dialects.
#include "hook/codex.h"
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// Feeds hook payloads to the gemini and droid adapters and compares the decoded events, then feeds
// events with results the other way and compares the exact answer text. Payloads are put together
// from an event name, a working directory and extra members, and tables pair each with the event
// or error it should give. What a Gemini shell call decodes to depends on whether the platform
// uses Windows paths, so those expectations are chosen at run time.
std::string payload(std::string_view event, std::string_view rest = "", std::string_view cwd = Native().dir) {
  std::string out = std::string(R"({"hook_event_name":")") + std::string(event) + std::string(R"(","session_id":"s1","cwd":)") + J(cwd);
  // `rest` must be complete JSON members without a leading comma or outer braces, as the comma is
  // added here and only when there is something to follow it.
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

TEST(GeminiDecodeTest, Events) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("gemini");
  ASSERT_TRUE(adapter);
  // The response is pasted in as it stands, so it must itself be a JSON value. This lets a row
  // pass a literal null to mean no response.
  auto after = [&](std::string_view tool, std::string_view response) {
    return payload("AfterTool", std::string(R"("tool_name":")") + std::string(tool) + std::string(R"(","tool_input":{"file_path":)") + J(n.file) +
                                    std::string(R"(},"tool_response":)") + std::string(response));
  };
  // Shared by the rows that must give the same event, with the error member missing or null. The
  // session is the payload's "s1" behind the dialect's prefix.
  const Want written{.name = "PostToolUse", .host_event = "AfterTool", .session = "gemini:s1", .cwd = n.dir,
                     .tool = "write_file", .paths = {n.file}};
  // The same question is asked when the adapter is built, so the expectations follow the branch it
  // really takes.
  const bool windows = platform::WindowsPaths();
  const std::string unconfirmed = "gemini: tool shell and sandbox backend are not confirmed by hook input";
  // The first row has no working directory, so its skip reason stays even off Windows: only a
  // directory starting with "/" is judged as bash. In the folder row, "/w" with "sub/../src" would
  // join to "/w/sub/../src" and clean to "/w/src". Only a missing or null error means success, so
  // false and {} are both skipped, while an empty list as content still counts as present. A
  // fourth value in a row is the event name the invocation gives, which must agree with the
  // payload's.
  ExpectDecoded(*adapter, "gemini", {
      {"before a tool", R"({"hook_event_name":"BeforeTool","tool_name":"run_shell_command","tool_input":{"command":"rm -rf x"}})",
       {.name = "PreToolUse", .host_event = "BeforeTool", .tool = "run_shell_command", .command = "rm -rf x",
        .skip = "gemini: tool shell and sandbox backend are not confirmed by hook input"}},
      // Off Windows its shell tool runs bash -c on this machine, from the session's directory or
      // the tool's own; on Windows nothing says which shell runs it.
      {"a shell call", payload("BeforeTool", R"("tool_name":"run_shell_command","tool_input":{"command":"rm -rf x"})"),
       windows ? Want{.name = "PreToolUse", .host_event = "BeforeTool", .session = "gemini:s1", .cwd = n.dir,
                      .tool = "run_shell_command", .command = "rm -rf x", .skip = unconfirmed}
               : Want{.name = "PreToolUse", .host_event = "BeforeTool", .session = "gemini:s1", .cwd = n.dir,
                      .tool = "run_shell_command", .command = "rm -rf x", .shell = "bash"}},
      {"a shell call in a folder", payload("BeforeTool", R"("tool_name":"run_shell_command","tool_input":{"command":"rm x","dir_path":"sub/../src"})"),
       windows ? Want{.name = "PreToolUse", .host_event = "BeforeTool", .session = "gemini:s1", .cwd = n.dir,
                      .tool = "run_shell_command", .command = "rm x", .skip = unconfirmed}
               : Want{.name = "PreToolUse", .host_event = "BeforeTool", .session = "gemini:s1", .cwd = n.sub,
                      .tool = "run_shell_command", .command = "rm x", .shell = "bash"}},
      {"another tool", payload("BeforeTool", R"("tool_name":"read_file","tool_input":{"command":"rm x"})"),
       {.name = "PreToolUse", .host_event = "BeforeTool", .session = "gemini:s1", .cwd = n.dir, .tool = "read_file",
        .command = "rm x", .skip = unconfirmed}},
      {"a write", after("write_file", R"({"llmContent":"ok"})"), written},
      {"a null error", after("write_file", R"({"llmContent":"ok","error":null})"), written},
      {"a false error", after("write_file", R"({"llmContent":"ok","error":false})"), {.error = "skip"}},
      {"an empty object error", after("write_file", R"({"llmContent":"ok","error":{}})"), {.error = "skip"}},
      {"null content", after("write_file", R"({"llmContent":null})"), {.error = "skip"}},
      {"no response", after("write_file", "null"), {.error = "skip"}},
      {"a shell result", after("run_shell_command", R"({"llmContent":"ok"})"), {.error = "skip"}},
      {"a relative replace", payload("AfterTool", R"("tool_name":"replace","tool_input":{"file_path":"a.txt"},"tool_response":{"llmContent":[]})"),
       {.name = "PostToolUse", .host_event = "AfterTool", .session = "gemini:s1", .cwd = n.dir, .tool = "replace", .paths = {"a.txt"}}},
      {"after the agent", payload("AfterAgent"), {.name = "Stop", .host_event = "AfterAgent", .session = "gemini:s1", .cwd = n.dir}},
      {"another name", payload("Notification"), {.error = "skip"}},
      {"no session", std::string(R"({"hook_event_name":"SessionEnd","cwd":)") + J(n.dir) + "}", {.error = "skip"}},
      {"conflicting events", payload("AfterAgent"), {.error = "gemini: conflicting event names"}, "SessionEnd"},
  });
}

TEST(DroidDecodeTest, Events) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("droid");
  ASSERT_TRUE(adapter);
  // PostToolUse has no entry in Droid's table of names, so a write is skipped whatever its tool or
  // result. An Execute call is decoded with its command but keeps its skip reason and gets no
  // shell, on every platform. The stop row shows a WSL directory turned into its native form.
  ExpectDecoded(*adapter, "droid", {
      {"a write", payload("PostToolUse", R"("tool_name":"Create","tool_input":{"file_path":"a"})"), {.error = "skip"}},
      {"stop from WSL", payload("Stop", "", n.wsl_dir), {.name = "Stop", .host_event = "Stop", .session = "droid:s1", .cwd = n.wsl_native}},
      {"execute", payload("PreToolUse", R"("tool_name":"Execute","tool_input":{"command":"rm x"})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "droid:s1", .cwd = n.dir, .tool = "Execute",
        .command = "rm x", .skip = "droid: Execute does not identify the actual shell/backend"}},
      {"no session", std::string(R"({"hook_event_name":"Stop","cwd":)") + J(n.dir) + "}", {.error = "skip"}},
      {"conflicting events", payload("Stop"), {.error = "droid: conflicting event names"}, "SessionStart"},
  });
}

TEST(GeminiEncodeTest, Answers) {
  auto gemini = AdapterOf("gemini"), droid = AdapterOf("droid");
  ASSERT_TRUE(gemini && droid);
  // Given to both adapters: Gemini's answer carries the denial and its reason, while Droid's is
  // empty, because its Encode writes text for a session start only.
  const Result deny{.Deny = true, .Reason = "r"};
  // The answer repeats the host's own event name, so a PostToolUse goes back as AfterTool. Long
  // context is cut to the cap before it is quoted. A stop gives the neutral object even when the
  // result holds context and asks to continue, since Encode has no branch for it.
  ExpectEncoded(*gemini, {
      {"start", Named("SessionStart", "SessionStart"), Result{.Context = LongContext()},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"" + CappedJSON() + "\"}}\n"},
      {"after a tool", Named("PostToolUse", "AfterTool"), Result{.Context = "c"},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"AfterTool\",\"additionalContext\":\"c\"}}\n"},
      {"after the agent", Named("Stop", "AfterAgent"), Result{.Context = "c", .Continue = true}, "{}\n"},
      {"start without context", Named("SessionStart", "SessionStart"), Result{}, "{}\n"},
      {"pre-tool deny", Named("PreToolUse", "BeforeTool"), deny, "{\"decision\":\"deny\",\"reason\":\"r\"}\n"},
      {"pre-tool", Named("PreToolUse", "BeforeTool"), Result{}, "{}\n"},
  });
  // The fallback equals the neutral answer, so the host gets valid JSON in either case.
  EXPECT_EQ(gemini->Fallback(Event{}), "{}\n");
  // Droid's neutral answer is no output at all, where Gemini's is an empty object, so the two must
  // not share expectations.
  ExpectEncoded(*droid, {
      {"start", Named("SessionStart", "SessionStart"), Result{.Context = "c"},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"c\"}}\n"},
      {"start without context", Named("SessionStart", "SessionStart"), Result{}, ""},
      {"stop", Named("Stop", "Stop"), Result{.Context = "c"}, ""},
      {"pre-tool deny", Named("PreToolUse", "PreToolUse"), deny, ""},
  });
  EXPECT_EQ(droid->Fallback(Event{}), "");
}

}  // namespace
}  // namespace yeld::hook
