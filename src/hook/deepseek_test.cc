// The DeepSeek harness dialect: its Claude-style road, its bridge road and the user's attestation.
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// The directory and session are fixed; cases that need another directory or no session write the
// payload by hand.
std::string claudeStyle(std::string_view event, std::string_view rest = "") {
  std::string out = std::string(R"({"hook_event_name":")") + std::string(event) + std::string(R"(","session_id":"s1","cwd":)") + J(Native().dir);
  if (!rest.empty()) out += ",";
  out += rest;
  return out + "}";
}

// Puts a comma before rest unconditionally, so rest must not be empty. Keys in rest follow the
// fixed ones, and "bridge other callback" uses that to give "host_event" a second time. The
// request itself claims to be local here, so that claim is not what gets a case refused.
std::string bridgeWrite(std::string_view rest) {
  return R"({"version":1,"agent":"deepseek-harness","event":"PostToolUse","host_event":"tools/result","local":true,"cwd":)" +
         J(Native().dir) + "," + std::string(rest) + "}";
}

// Runs the adapter under three environments: attested with a shell, wrongly attested, and attested
// without a shell. The payloads barely differ between them, so a changed outcome comes from the
// environment.
TEST(DeepSeekDecodeTest, AttestedAndUnattested) {
  const NativeForms& n = Native();
  auto adapter = AdapterOf("deepseek-harness");
  ASSERT_TRUE(adapter);
  const std::string write_path = std::string(R"("paths":[)") + J(n.file) + "]";
  // The attested shell is powershell, so pwsh calls pass without a skip reason, while bash,
  // although a supported tool, is refused for not matching.
  const procrun::MapEnv attested{{"YELD_DEEPSEEK_LOCAL", "1"}, {"YELD_DEEPSEEK_SHELL", "powershell"}};
  // "bridge two paths" names one file twice, because the adapter counts entries and does not
  // compare them. "bridge without session" meets the adapter's own conditions and fails in
  // BridgeAdapter, hence an error and not a skip. "bridge write" asks for context delivery and is
  // deferred all the same. A refused workdir leaves cwd at n.dir, while "build" is joined to it
  // and n.sub replaces it.
  ExpectDecoded(*adapter, "deepseek-harness", {
      {"bridge pre-tool", R"({"version":1,"agent":"deepseek-harness","event":"PreToolUse","host_event":"tools/result","tool":"write","local":true})",
       {.error = "skip"}},
      {"bridge other callback", bridgeWrite(std::string(R"("host_event":"tools/call","tool":"write","session":"s",)") + write_path),
       {.error = "skip"}},
      {"bridge other tool", bridgeWrite(std::string(R"("tool":"bash","session":"s","success":true,)") + write_path), {.error = "skip"}},
      {"bridge two paths", bridgeWrite(std::string(R"("tool":"edit","session":"s","success":true,"paths":[)") + J(n.file) + "," + J(n.file) + "]"),
       {.error = "skip"}},
      {"bridge relative path", bridgeWrite(R"("tool":"edit","session":"s","success":true,"paths":["a.txt"])"), {.error = "skip"}},
      {"bridge without session", bridgeWrite(std::string(R"("tool":"write","success":true,)") + write_path),
       {.error = "bridge payload lacks a stable session id"}},
      {"bridge write", bridgeWrite(std::string(R"("tool":"edit","session":"s","success":true,"context_delivery":true,)") + write_path),
       {.name = "PostToolUse", .host_event = "tools/result", .session = "deepseek-harness:s", .cwd = n.dir,
        .tool = "edit", .paths = {n.file}, .defer = true}},
      {"version 0 is Claude-style", std::string(R"({"version":0,"hook_event_name":"Stop","session_id":"s1","cwd":)") + J(n.dir) + "}",
       {.name = "Stop", .host_event = "Stop", .session = "deepseek-harness:s1", .cwd = n.dir}},
      {"prompt", claudeStyle("UserPromptSubmit"),
       {.name = "Context", .host_event = "UserPromptSubmit", .session = "deepseek-harness:s1", .cwd = n.dir}},
      {"post-tool gives context", claudeStyle("PostToolUse", R"("tool_name":"write")"),
       {.name = "Context", .host_event = "PostToolUse", .session = "deepseek-harness:s1", .cwd = n.dir, .tool = "write"}},
      {"start defers", claudeStyle("SessionStart", R"("source":"startup")"),
       {.name = "SessionStart", .host_event = "SessionStart", .session = "deepseek-harness:s1", .cwd = n.dir,
        .source = "startup", .defer = true}},
      {"no session", std::string(R"({"hook_event_name":"Stop","cwd":)") + J(n.dir) + "}", {.error = "skip"}},
      {"elsewhere", std::string(R"({"hook_event_name":"Stop","session_id":"s","cwd":)") + J(n.foreign_dir) + "}", {.error = "skip"}},
      {"notification", claudeStyle("Notification"), {.error = "skip"}},
      {"conflicting events", claudeStyle("Stop"), {.error = "deepseek-harness: conflicting event names"}, "PreToolUse"},
      {"attested pwsh", claudeStyle("PreToolUse", R"("tool_name":"pwsh","tool_input":{"command":"Remove-Item x"})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "deepseek-harness:s1", .cwd = n.dir,
        .tool = "pwsh", .command = "Remove-Item x", .shell = "powershell"}},
      {"another shell than attested", claudeStyle("PreToolUse", R"("tool_name":"bash","tool_input":{"command":"ls"})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "deepseek-harness:s1", .cwd = n.dir,
        .tool = "bash", .command = "ls", .shell = "bash", .skip = "deepseek-harness: local backend and shell are not confirmed"}},
      {"relative workdir", claudeStyle("PreToolUse", R"("tool_name":"pwsh","tool_input":{"workdir":"build"})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "deepseek-harness:s1", .cwd = n.dir + (n.dir[0] == '/' ? "/build" : "\\build"),
        .tool = "pwsh", .shell = "powershell"}},
      {"absolute workdir", claudeStyle("PreToolUse", std::string(R"("tool_name":"pwsh","tool_input":{"workdir":)") + J(n.sub) + "}"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "deepseek-harness:s1", .cwd = n.sub,
        .tool = "pwsh", .shell = "powershell"}},
      {"rooted workdir", claudeStyle("PreToolUse", R"("tool_name":"pwsh","tool_input":{"workdir":"\\tmp"})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "deepseek-harness:s1", .cwd = n.dir,
        .tool = "pwsh", .shell = "powershell", .skip = "deepseek-harness: unsupported workdir"}},
      {"workdir with a colon", claudeStyle("PreToolUse", R"("tool_name":"pwsh","tool_input":{"workdir":"ssh:host"})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "deepseek-harness:s1", .cwd = n.dir,
        .tool = "pwsh", .shell = "powershell", .skip = "deepseek-harness: unsupported workdir"}},
      {"empty workdir", claudeStyle("PreToolUse", R"("tool_name":"pwsh","tool_input":{"workdir":""})"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "deepseek-harness:s1", .cwd = n.dir,
        .tool = "pwsh", .shell = "powershell", .skip = "deepseek-harness: unsupported workdir"}},
  }, &attested);

  // Only exactly "1" attests; an unset shell equals no shell at all.
  const procrun::MapEnv unattested{{"YELD_DEEPSEEK_LOCAL", "true"}, {"YELD_DEEPSEEK_SHELL", "bash"}};
  // With no shell variable the lookup gives an empty string, the same as the Shell of an unknown
  // tool. That equality is what the last table depends on.
  const procrun::MapEnv no_shell{{"YELD_DEEPSEEK_LOCAL", "1"}};
  // Without attestation the start, prompt, stop and bridge write are dropped, but the pre-tool
  // event is still handed on with a skip reason. Its shell matches the variable, bash, so the
  // reason comes from the local value "true" alone.
  ExpectDecoded(*adapter, "deepseek-harness", {
      {"start", claudeStyle("SessionStart"), {.error = "skip"}},
      {"prompt", claudeStyle("UserPromptSubmit"), {.error = "skip"}},
      {"stop", claudeStyle("Stop"), {.error = "skip"}},
      {"bridge write", bridgeWrite(std::string(R"("tool":"edit","session":"s","success":true,)") + write_path), {.error = "skip"}},
      {"pre-tool", claudeStyle("PreToolUse", R"("tool_name":"bash")"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "deepseek-harness:s1", .cwd = n.dir,
        .tool = "bash", .shell = "bash", .skip = "deepseek-harness: local backend and shell are not confirmed"}},
  }, &unattested);
  // Under the first environment the same "run" call would get the "not confirmed" reason, because
  // that later test overwrites the one for an unsupported tool.
  ExpectDecoded(*adapter, "deepseek-harness", {
      {"unsupported tool", claudeStyle("PreToolUse", R"("tool_name":"run")"),
       {.name = "PreToolUse", .host_event = "PreToolUse", .session = "deepseek-harness:s1", .cwd = n.dir,
        .tool = "run", .skip = "deepseek-harness: unsupported native shell tool"}},
  }, &no_shell);
}

TEST(DeepSeekEncodeTest, Answers) {
  auto adapter = AdapterOf("deepseek-harness");
  ASSERT_TRUE(adapter);
  // Deferred, as Decode leaves a bridge write, and used again below for the fallback.
  Event write = Named("PostToolUse", "tools/result", true);
  // The bridge write answers with its version alone, and the context "c" given to it does not
  // appear. The prompt's answer names the host event, UserPromptSubmit, although the normalised
  // name is Context. A long context and a long denial reason are both expected capped. A stop
  // stays silent even with Continue set.
  ExpectEncoded(*adapter, {
      {"bridge write", write, Result{.Context = "c"}, "{\"version\":1}\n"},
      {"prompt", Named("Context", "UserPromptSubmit"), Result{.Context = LongContext()},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\",\"additionalContext\":\"" + CappedJSON() + "\"}}\n"},
      {"deferred", Named("Context", "PostToolUse", true), Result{.Context = "c"}, ""},
      {"empty", Named("Context", "PostToolUse"), Result{}, ""},
      {"deny", Named("PreToolUse", "PreToolUse"), Result{.Deny = true, .Reason = LongContext()},
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
       "\"permissionDecisionReason\":\"" + CappedJSON() + "\"}}\n"},
      {"allow", Named("PreToolUse", "PreToolUse"), Result{.Context = "c"}, ""},
      {"start", Named("SessionStart", "SessionStart"), Result{.Context = "c"}, ""},
      {"stop", Named("Stop", "Stop"), Result{.Context = "c", .Continue = true}, ""},
  });
  EXPECT_EQ(adapter->Fallback(write), "");
}

}  // namespace
}  // namespace yeld::hook
