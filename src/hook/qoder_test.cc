// The Qoder, Lingma and ZCode dialects.
#include "hook/codex.h"
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// Checks the three dialects through their registered adapters, with tables of payloads against
// expected events and of results against expected output. payload builds the common JSON envelope,
// and each row adds only the members it is about. Expected paths come from Native(), and rows that
// depend on the platform choose their expectation at run time, so the same tables serve Windows
// and POSIX. A row's optional last string is the event name of the invocation, used to provoke a
// conflict with the payload.
std::string payload(std::string_view event, std::string_view rest = "", std::string_view cwd = Native().dir) {
  std::string out = std::string(R"({"hook_event_name":")") + std::string(event) + std::string(R"(","session_id":"s","cwd":)") + J(cwd);
  // The separator is added only when members follow, because a trailing comma would make the JSON
  // invalid.
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

TEST(QoderDecodeTest, QoderAndLingma) {
  const NativeForms& n = Native();
  // "edit_file" is chosen because the hosts disagree on it: Qoder records the write and Lingma
  // skips it. The same text serves both tables.
  const std::string edit = std::string(R"("tool_name":"edit_file","tool_input":{"file_path":)") + J(n.file) + "}";
  // Off Windows a shell call from an absolute directory runs bash here; on Windows nothing says
  // which shell runs it.
  const bool windows = platform::WindowsPaths();
  // Both names share one adapter class, but the name enters the session prefix, the skip reason
  // and the conflict message, so each expectation is built from it.
  for (std::string agent : {"qoder", "qoder-cn"}) {
    SCOPED_TRACE(agent);
    auto adapter = AdapterOf(agent);
    ASSERT_TRUE(adapter);
    const std::string unconfirmed = agent + ": execution shell and local backend are not confirmed";
    // The error "skip" stands for an event that is dropped rather than failed. The two shell rows
    // expect "bash" and no skip reason off Windows; the row with directory "w" expects the
    // unconfirmed reason on every platform, since a relative directory never names a shell. The
    // "Read" row has a command in its input yet expects none in the event, because only the listed
    // shell tools yield one.
    ExpectDecoded(*adapter, agent, {
        {"start", payload("SessionStart"), {.name = "SessionStart", .host_event = "SessionStart", .session = agent + ":s", .cwd = n.dir}},
        {"prompt", payload("UserPromptSubmit"), {.name = "Context", .host_event = "UserPromptSubmit", .session = agent + ":s", .cwd = n.dir}},
        {"an edit", payload("PostToolUse", edit),
         {.name = "PostToolUse", .host_event = "PostToolUse", .session = agent + ":s", .cwd = n.dir, .tool = "edit_file",
          .paths = {n.file}, .defer = true}},
        {"a relative edit", payload("PostToolUse", R"("tool_name":"Write","tool_input":{"file_path":"a.txt"})"), {.error = "skip"}},
        {"a terminal", payload("PreToolUse", R"("tool_name":"run_in_terminal","tool_input":{"command":"rm x"})"),
         {.name = "PreToolUse", .host_event = "PreToolUse", .session = agent + ":s", .cwd = n.dir, .tool = "run_in_terminal",
          .command = "rm x", .shell = windows ? "" : "bash", .skip = windows ? unconfirmed : ""}},
        {"a Bash call", payload("PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"rm x"})"),
         {.name = "PreToolUse", .host_event = "PreToolUse", .session = agent + ":s", .cwd = n.dir, .tool = "Bash",
          .command = "rm x", .shell = windows ? "" : "bash", .skip = windows ? unconfirmed : ""}},
        {"a relative directory", payload("PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"rm x"})", "w"),
         {.name = "PreToolUse", .host_event = "PreToolUse", .session = agent + ":s", .cwd = "w", .tool = "Bash",
          .command = "rm x", .skip = unconfirmed}},
        {"another tool", payload("PreToolUse", R"("tool_name":"Read","tool_input":{"command":"rm x"})"),
         {.name = "PreToolUse", .host_event = "PreToolUse", .session = agent + ":s", .cwd = n.dir, .tool = "Read",
          .skip = unconfirmed}},
        {"conflicting events", payload("Stop"), {.error = agent + " event conflicts with invocation"}, "SessionEnd"},
        {"no session", std::string(R"({"hook_event_name":"Stop","cwd":)") + J(n.dir) + "}", {.error = "skip"}},
    });
  }
  auto lingma = AdapterOf("lingma");
  ASSERT_TRUE(lingma);
  // Session start and end are absent from Lingma's event names and so are skipped. Its prompt is
  // decoded but deferred, unlike Qoder's, and "search_replace" shows that a write is still
  // recorded although "edit_file" is not.
  ExpectDecoded(*lingma, "lingma", {
      {"start", payload("SessionStart"), {.error = "skip"}},
      {"end", payload("SessionEnd"), {.error = "skip"}},
      {"prompt", payload("UserPromptSubmit"),
       {.name = "Context", .host_event = "UserPromptSubmit", .session = "lingma:s", .cwd = n.dir, .defer = true}},
      {"an edit_file", payload("PostToolUse", edit), {.error = "skip"}},
      {"a search_replace", payload("PostToolUse", std::string(R"("tool_name":"search_replace","tool_input":{"file_path":)") + J(n.file) + "}"),
       {.name = "PostToolUse", .host_event = "PostToolUse", .session = "lingma:s", .cwd = n.dir, .tool = "search_replace",
        .paths = {n.file}, .defer = true}},
  });
}

TEST(QoderDecodeTest, ZCode) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("zcode");
  ASSERT_TRUE(adapter);
  // Builds an ApplyPatch result that succeeds by default. A row replaces `rest` to supply a null
  // response or an error, and so tests the success check apart from the patch text.
  auto patch = [&](std::string_view text, std::string_view rest = R"("tool_response":{"ok":true})") {
    return payload("PostToolUse", std::string(R"("tool_name":"ApplyPatch","tool_input":{"patch_text":)") + J(text) + "}," + std::string(rest));
  };
  // The rows follow the order of decoding. Aliases come first: equal objects pass despite
  // different spacing and member order, while 1 against 1.0 is a conflict. Then come the patches,
  // where the relative "src/a.ts" is resolved against the directory and an absolute entry is kept.
  // A patch that only deletes is skipped, but an Environment ID must surface its own message. The
  // failed calls use a patch that would otherwise name a file, so only the response or the error
  // can cause the skip.
  ExpectDecoded(*adapter, "zcode", {
      {"camel-case keys", std::string(R"({"hookEventName":"Stop","sessionId":"s","cwd":)") + J(n.dir) + "}",
       {.name = "Stop", .host_event = "Stop", .session = "zcode:s", .cwd = n.dir}},
      {"toolName against tool_name", payload("PreToolUse", R"("toolName":"Write","tool_name":"Edit")"),
       {.error = "zcode: conflicting toolName and tool_name"}},
      {"the same tool twice", payload("PreToolUse", R"("toolName":"Bash","tool_name":"Bash","toolInput":{"a":1,"command":"ls"},"tool_input":{ "command" : "ls","a":1 })"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "zcode:s", .cwd = n.dir, .tool = "Bash", .command = "ls",
        .skip = "zcode: actual Bash shell and local execution backend are not confirmed"}},
      {"numbers by their text", payload("Stop", R"("stopHookActive":1,"stop_hook_active":1.0)"),
       {.error = "zcode: conflicting stopHookActive and stop_hook_active"}},
      {"not an object", "[1]", {.error = "json: cannot unmarshal array into a value of type object"}},
      {"a patch", patch("*** Begin Patch\n*** Add File: src/a.ts\n+x\n*** Update File: " + n.file + "\n*** End Patch\n"),
       {.name = "PostToolUse", .host_event = "PostToolUse", .session = "zcode:s", .cwd = n.dir, .tool = "ApplyPatch",
        .paths = {n.sub_file, n.file}}},
      {"a patch that only deletes", patch("*** Begin Patch\n*** Delete File: a.txt\n*** End Patch\n"), {.error = "skip"}},
      {"a patch in another environment", patch("*** Begin Patch\n*** Environment ID: e\n*** Add File: a\n"),
       {.error = "apply_patch skipped: Environment ID cannot be verified as local"}},
      {"a null response", patch("*** Add File: a\n", R"("tool_response":null)"), {.error = "skip"}},
      {"an error", patch("*** Add File: a\n", R"("tool_response":{},"error":"failed")"), {.error = "skip"}},
      {"a write", payload("PostToolUse", std::string(R"("toolName":"Write","toolInput":{"file_path":)") + J(n.file) + R"(},"toolResponse":{})"),
       {.name = "PostToolUse", .host_event = "PostToolUse", .session = "zcode:s", .cwd = n.dir, .tool = "Write", .paths = {n.file}}},
      {"a relative write", payload("PostToolUse", R"("tool_name":"Write","tool_input":{"file_path":"a.txt"},"tool_response":{})"),
       {.error = "skip"}},
      {"session end", payload("SessionEnd"), {.error = "skip"}},
      {"conflicting events", payload("Stop"), {.error = "zcode: event conflicts with invocation"}, "PreToolUse"},
  });
}

TEST(QoderEncodeTest, ContextUnderTheHostsEventName) {
  auto qoder = AdapterOf("qoder"), lingma = AdapterOf("lingma"), zcode = AdapterOf("zcode");
  ASSERT_TRUE(qoder && lingma && zcode);
  // Continue is set to show that it leaves no trace in these dialects' output: the expected JSON
  // holds only the event name and the context.
  const Result context{.Context = "c", .Continue = true};
  const Result deny{.Deny = true, .Reason = "r"};
  // Shared by Qoder and ZCode, whose prompt answers must match byte for byte, including the final
  // newline.
  const std::string prompt = "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\",\"additionalContext\":\"c\"}}\n";
  // Context is given to the write and stop rows too, so their empty output proves that the event
  // suppresses it and not a lack of text. The start row names no host event and passes a long
  // context, which is expected back in capped form.
  ExpectEncoded(*qoder, {
      {"prompt", Named("Context", "UserPromptSubmit"), context, prompt},
      {"start", Named("SessionStart"), Result{.Context = LongContext()},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"" + CappedJSON() + "\"}}\n"},
      {"write", Named("PostToolUse", "PostToolUse"), context, ""},
      {"stop", Named("Stop", "Stop"), context, ""},
      // Claude's deny form, for the shell calls the guard judges (none on Windows).
      {"pre-tool deny", Named("PreToolUse", "PreToolUse"), deny,
       platform::WindowsPaths()
           ? ""
           : "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"r\"}}\n"},
      {"pre-tool", Named("PreToolUse", "PreToolUse"), Result{}, ""},
  });
  // The same inputs that make Qoder speak must leave Lingma silent, whatever the platform.
  ExpectEncoded(*lingma, {
      {"prompt", Named("Context", "UserPromptSubmit"), context, ""},
      {"pre-tool deny", Named("PreToolUse", "PreToolUse"), deny, ""},
  });
  // ZCode differs from Qoder in two rows: a write does carry context, and a denial yields nothing
  // even off Windows.
  ExpectEncoded(*zcode, {
      {"prompt", Named("Context", "UserPromptSubmit"), context, prompt},
      {"write", Named("PostToolUse", "PostToolUse"), context,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"additionalContext\":\"c\"}}\n"},
      {"stop", Named("Stop", "Stop"), context, ""},
      {"pre-tool deny", Named("PreToolUse", "PreToolUse"), deny, ""},
  });
}

}  // namespace
}  // namespace yeld::hook
