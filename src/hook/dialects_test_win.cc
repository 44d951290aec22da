// The Windows rules of the dialects that Linux paths cannot show: POSIX paths are another
// machine's view, so they are refused or dropped.
#include "hook/dialect_test.h"

namespace yeld::hook {
namespace {

using namespace testing;

// The hosts differ in how much one foreign path costs. For minimax-code a foreign directory or
// written file skips the event, for zcode one such file skips the whole patch, and for pi that
// path alone is dropped.
TEST(DialectsWinTest, POSIXPathsAreAnotherMachines) {
  // The share shows the limit of the rule: a UNC path is absolute on Windows, so it is kept as
  // \\server\share\a.txt.
  ExpectDecoded(*AdapterOf("minimax-code"), "minimax-code", {
      {"a WSL directory", R"({"hook_event_name":"Stop","session_id":"s","cwd":"/mnt/c/w"})", {.error = "skip"}},
      {"a POSIX write", R"({"hook_event_name":"PostToolUse","session_id":"s","cwd":"C:\\w","tool_name":"edit",)"
                        R"("tool_input":{"file_path":"/tmp/a"},"tool_response":{"content":["x"],"details":{"diff":""}}})",
       {.error = "skip"}},
      {"a share", R"({"hook_event_name":"PostToolUse","session_id":"s","cwd":"C:\\w","tool_name":"edit",)"
                  R"("tool_input":{"file_path":"\\\\server\\share\\a.txt"},"tool_response":{"content":["x"],"details":{"diff":""}}})",
       {.name = "PostToolUse", .host_event = "PostToolUse", .session = "minimax-code:s", .cwd = "C:\\w", .tool = "edit",
        .paths = {"\\\\server\\share\\a.txt"}}},
  });
  // The environment declares a local bash, which is where the expected shell comes from. The
  // foreign workdir then gives a decoded event with a skip reason, not a skipped decoding.
  const procrun::MapEnv attested{{"YELD_DEEPSEEK_LOCAL", "1"}, {"YELD_DEEPSEEK_SHELL", "bash"}};
  ExpectDecoded(*AdapterOf("deepseek-harness"), "deepseek-harness", {
      {"a POSIX workdir", R"({"hook_event_name":"PreToolUse","cwd":"C:\\p","tool_name":"bash","tool_input":{"workdir":"/tmp"}})",
       {.name = "PreToolUse", .host_event = "PreToolUse", .cwd = "C:\\p", .tool = "bash", .shell = "bash",
        .skip = "deepseek-harness: unsupported workdir"}},
  }, &attested);
  // The relative a.txt would be local by itself, yet it does not save the patch.
  ExpectDecoded(*AdapterOf("zcode"), "zcode", {
      {"a patch naming a POSIX file", R"({"hook_event_name":"PostToolUse","session_id":"s","cwd":"C:\\p","tool_name":"ApplyPatch",)"
                                      R"("tool_input":{"patch_text":"*** Add File: a.txt\n*** Add File: /home/u/x\n"},"tool_response":{}})",
       {.error = "skip"}},
  });
  // The mounted path becomes D:\x\y, /tmp/a is left out, and notes.txt stays relative, as decoding
  // does not join it to the directory.
  ExpectDecoded(*AdapterOf("pi"), "pi", {
      {"a write naming a POSIX file", R"({"version":1,"agent":"pi","event":"PostToolUse","local":true,"session":"s","cwd":"C:\\p",)"
                                      R"("success":true,"paths":["/mnt/d/x/y","/tmp/a","notes.txt"],"context_delivery":true})",
       {.name = "PostToolUse", .session = "pi:s", .cwd = "C:\\p", .paths = {"D:\\x\\y", "notes.txt"}}},
  });
}

}  // namespace
}  // namespace yeld::hook
